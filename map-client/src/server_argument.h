// The SERVER[:PORT] argument of vellbrook-map: a name or address, IPv6 in brackets when a port
// follows ([::1]:25565), a bare IPv6 address without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellbrook/default_ports.h"

namespace vellbrook::map_client {

inline constexpr std::uint16_t kDefaultServerPort = kDefaultControlPort;

struct ServerArgument {
  std::string host;
  std::uint16_t port = kDefaultServerPort;
  friend bool operator==(const ServerArgument&, const ServerArgument&) = default;
};

// Without a port, `default_port`.
std::optional<ServerArgument> ParseServerArgument(const std::string& text,
                                                  std::uint16_t default_port = kDefaultServerPort);

}  // namespace vellbrook::map_client
