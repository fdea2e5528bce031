// Questions to the server, asked on its io thread.
#include "admin/io_status_source.h"

#include "admin/io_call.h"

namespace vellbrook::server::admin {

IoStatusSource::IoStatusSource(asio::io_context& io, std::function<ServerStatus()> snapshot, Close close,
                               std::chrono::milliseconds timeout)
    : io_(io), snapshot_(std::move(snapshot)), close_(std::move(close)), timeout_(timeout) {}

std::optional<ServerStatus> IoStatusSource::Status() {
  // Copies, not `this`: a late call must not outlive its source.
  return CallOnIo(
      io_, [snapshot = snapshot_] { return snapshot(); }, timeout_);
}

StatusSource::CloseResult IoStatusSource::CloseMapping(std::uint16_t mapped_port,
                                                       std::optional<std::uint32_t> requester) {
  const auto result = CallOnIo(
      io_, [close = close_, mapped_port, requester] { return close(mapped_port, requester); }, timeout_);
  return result.value_or(CloseResult::kUnavailable);
}

}  // namespace vellbrook::server::admin
