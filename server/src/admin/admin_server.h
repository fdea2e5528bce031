// The admin endpoint: an HTTP server (cpp-httplib) on a thread pool of its own. It never
// touches the relaying server's state directly: it asks a StatusSource, which copies the state
// on the server's own thread, and renders the copy here.
//
// It answers only requests whose Host names the address and port the connection came in on
// (or localhost with that port), so a web page cannot reach it by DNS rebinding, and refuses a
// state-changing request from another Origin. Connections are capped at accept, and each
// request is bounded in header lines, bytes and time (see admin_server.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "admin/status.h"
#include "common/limits.h"

namespace vellbrook::server::admin {

class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // A consistent copy, or nothing when the server cannot answer in time (it is stopping).
  virtual std::optional<ServerStatus> Status() = 0;
  enum class CloseResult { kClosed, kNotFound, kForbidden, kUnavailable };
  // Ends the mapping on `mapped_port` as a release by its client would, if `requester` (the
  // user owning the requesting socket, when it is on this host; see PeerUser) may.
  virtual CloseResult CloseMapping(std::uint16_t mapped_port, std::optional<std::uint32_t> requester) = 0;
};

class BoundedHttpServer;

// Whether a Host header value names this endpoint: the address the connection came in on
// (`local_address`, IPv6 in brackets, IPv4-mapped IPv6 as IPv4) or "localhost", with
// `local_port` (which browsers leave out when it is 80).
bool HostIsOurs(std::string_view host, const std::string& local_address, int local_port);

class AdminServer {
 public:
  // `page` is the status page served at "/".
  AdminServer(StatusSource& source, std::string_view page);
  ~AdminServer();  // stops
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds (port 0: one the kernel picks) and starts serving. Returns the bound port; throws
  // std::runtime_error when the address cannot be taken.
  std::uint16_t Start(const std::string& address, std::uint16_t port);
  // Closes the listener and waits for requests in progress, which is bounded by the read and
  // keep-alive timeouts. Idempotent.
  void Stop();

 private:
  void Route();

  StatusSource& source_;
  std::string page_;
  std::unique_ptr<BoundedHttpServer> http_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace vellbrook::server::admin
