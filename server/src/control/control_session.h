// One control connection: it reads the client's request, asks the server to admit it, replies,
// and then holds the mapping for as long as the connection stays open. What a mapping is and
// how its traffic moves are the server's and its forwarder's business, not the session's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "config/config.h"
#include "control/request_parser.h"

namespace vellbrook::server {

class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  // What a session asks of the server that owns it.
  class Owner {
   public:
    virtual bool Allowed(const asio::ip::address& client) const = 0;
    // Opens the mapping the session asks for; returns the refusal reason or an empty string.
    virtual std::string Admit(ControlSession& session) = 0;
    // The session's request is refused for `reason` (counted for the metrics).
    virtual void Refused(std::string_view reason) = 0;
    // The session has closed (Mapped() tells whether it held a mapping).
    virtual void SessionClosed(ControlSession& session, std::string_view why) = 0;

   protected:
    ~Owner() = default;
  };

  ControlSession(Owner& owner, const Config& config, asio::ip::tcp::socket control, std::uint64_t id);

  asio::awaitable<void> Run(std::shared_ptr<ControlSession> self);
  // Ends the session, and with it its mapping. Idempotent.
  void Close(std::string_view why);
  // Sets the control connection's keepalive again from the config (after a reload).
  void RefreshKeepalive();

  std::uint64_t Id() const { return id_; }
  const asio::ip::address& Peer() const { return peer_; }
  // The address the client reached the server on.
  const asio::ip::address& LocalAddress() const { return local_; }
  // The user owning the client's end of the connection, when the client is on this host and
  // the system tells (see platform/peer_user.h).
  std::optional<std::uint32_t> ClientUser();
  const MappingRequest& Request() const { return request_; }
  bool Mapped() const { return mapped_; }
  // "client 3 (192.168.1.10, 1381 -> 192.168.1.10:1381)" once the request is known, for log
  // lines.
  std::string Name() const;

 private:
  // kHalfClosed: the client ended its sending side (as nc does at the end of its input) but
  // may still read.
  enum class RequestOutcome { kComplete, kHalfClosed, kClosed, kTimedOut };
  // Holds the mapping until the connection ends.
  asio::awaitable<void> HoldMapping(bool half_closed);
  asio::awaitable<RequestOutcome> ReadRequest(RequestParser& parser);
  asio::awaitable<void> Refuse(std::string_view reason);

  Owner& owner_;
  const Config& config_;
  asio::ip::tcp::socket control_;
  std::uint64_t id_;
  asio::ip::address peer_;
  asio::ip::address local_;
  MappingRequest request_{};
  bool has_request_ = false;
  bool mapped_ = false;
  bool closed_ = false;
};

}  // namespace vellbrook::server
