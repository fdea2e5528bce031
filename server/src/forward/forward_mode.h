// Picks the forwarder that --forward asks for: the relay everywhere, the kernel's NAT where the
// server can manage nftables.
#pragma once

#include <memory>

#include <asio/io_context.hpp>

#include "config/config.h"
#include "forward/forwarder.h"

namespace vellbrook::server {

// The config's part that forwarders take, at start and on reload.
ForwardSettings ForwardSettingsOf(const Config& config);

// Logs the mode in use and why. Throws std::runtime_error when --forward nat cannot work here.
std::unique_ptr<Forwarder> MakeForwarder(asio::io_context& io, const Config& config);

}  // namespace vellbrook::server
