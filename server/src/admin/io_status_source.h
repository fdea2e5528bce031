// The admin endpoint's view of the running server: each question runs on the server's io
// thread (where its state lives, unlocked) and the admin thread waits for the answer a bounded
// time. So a slow or stopping server costs the endpoint a 503, never a relay a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/io_context.hpp>

#include "admin/admin_server.h"

namespace vellbrook::server::admin {

class IoStatusSource : public StatusSource {
 public:
  // Both functions run on `io`'s thread; `close` answers kClosed, kNotFound or kForbidden.
  using Close = std::function<CloseResult(std::uint16_t mapped_port, std::optional<std::uint32_t> requester)>;
  IoStatusSource(asio::io_context& io, std::function<ServerStatus()> snapshot, Close close,
                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

  std::optional<ServerStatus> Status() override;
  CloseResult CloseMapping(std::uint16_t mapped_port, std::optional<std::uint32_t> requester) override;

 private:
  asio::io_context& io_;
  std::function<ServerStatus()> snapshot_;
  Close close_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vellbrook::server::admin
