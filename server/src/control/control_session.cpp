// The control session: request, admission, reply, and the wait for the client to go.
#include "control/control_session.h"

#include <array>
#include <chrono>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/limits.h"
#include "common/log.h"
#include "platform/peer_user.h"
#include "platform/socket_tuning.h"

namespace vellbrook::server {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ReadResult {
  asio::error_code error;  // asio::error::timed_out when the time ran out first
  std::size_t size = 0;
};

// Reads what is there, or waits until `until` at most.
awaitable<ReadResult> ReadSomeUntil(tcp::socket& socket, asio::mutable_buffer buffer, Clock::time_point until) {
  asio::steady_timer timer(socket.get_executor(), until);
  auto [order, read_error, size, timer_error] = co_await asio::experimental::make_parallel_group(
                                                    socket.async_read_some(buffer, asio::experimental::deferred),
                                                    timer.async_wait(asio::experimental::deferred))
                                                    .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  if (order[0] == 1) co_return ReadResult{asio::error::timed_out, 0};
  co_return ReadResult{read_error, size};
}

}  // namespace

ControlSession::ControlSession(Owner& owner, const Config& config, tcp::socket control, std::uint64_t id)
    : owner_(owner), config_(config), control_(std::move(control)), id_(id) {}

void ControlSession::RefreshKeepalive() {
  if (!closed_ && control_.is_open())
    EnableKeepalive(control_.native_handle(), config_.keepalive, UnackedData::kGiveUp);
}

std::string ControlSession::Name() const {
  std::string name = "client " + std::to_string(id_) + " (" + Unmapped(peer_).to_string();
  if (has_request_) {
    name += ", " + std::to_string(request_.mapped_port) + " -> " + FormatEndpoint(peer_, request_.local_port);
  }
  return name + ")";
}

std::optional<std::uint32_t> ControlSession::ClientUser() {
#ifdef _WIN32
  return std::nullopt;  // Windows sockets are not descriptors, and nobody is known there
#else
  return control_.is_open() ? PeerUser(control_.native_handle()) : std::nullopt;
#endif
}

awaitable<void> ControlSession::Run([[maybe_unused]] std::shared_ptr<ControlSession> self) {
  asio::error_code ec;
  const auto remote = control_.remote_endpoint(ec);
  if (ec) {
    Close("gone before it was seen");
    co_return;
  }
  peer_ = Unmapped(remote.address());
  local_ = Unmapped(control_.local_endpoint(ec).address());
  Log(LogLevel::kDebug, Name(), ": connected from ", FormatEndpoint(peer_, remote.port()));

  if (!owner_.Allowed(peer_)) {
    co_await Refuse("client not allowed");
    co_return;
  }
  EnableKeepalive(control_.native_handle(), config_.keepalive, UnackedData::kGiveUp);

  RequestParser parser;
  const auto outcome = co_await ReadRequest(parser);
  if (closed_) co_return;
  if (outcome == RequestOutcome::kTimedOut) {
    co_await Refuse("request timed out");
    co_return;
  }
  const auto request = parser.Finish();
  // A connection that failed cannot take a reply, and one that ended before a byte asked
  // for nothing. A half-close after some bytes is answered below like any request.
  const bool nothing_sent = outcome == RequestOutcome::kHalfClosed && parser.Size() == 0;
  if (outcome == RequestOutcome::kClosed || nothing_sent) {
    Close(nothing_sent ? "closed without a request" : "connection lost during the request");
    co_return;
  }
  if (!request) {
    co_await Refuse("malformed request");
    co_return;
  }
  request_ = *request;
  has_request_ = true;

  if (auto refusal = owner_.Admit(*this); !refusal.empty()) {
    co_await Refuse(refusal);
    co_return;
  }
  mapped_ = true;
  Log(LogLevel::kInfo, Name(), ": mapping opened");
  const std::string reply = "OK " + std::to_string(request_.mapped_port) + " -> " +
                            FormatEndpoint(peer_, request_.local_port) + "\n";
  co_await asio::async_write(control_, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
  if (closed_) co_return;
  if (ec) {
    Close("lost while replying: " + ec.message());
    co_return;
  }
  co_await HoldMapping(outcome == RequestOutcome::kHalfClosed);
}

awaitable<void> ControlSession::HoldMapping(bool half_closed) {
  asio::error_code ec;
  if (half_closed) {
    // Nothing more can be read, but the client may still be there, reading. The connection
    // ends when it fails: a reset, or keepalive finding the client gone.
    co_await control_.async_wait(tcp::socket::wait_error, asio::redirect_error(use_awaitable, ec));
    if (closed_) co_return;
    Close("client half-closed, then the connection ended");
    co_return;
  }
  // The mapping lasts as long as the control connection. Anything more the client sends is
  // read and dropped.
  std::array<char, 256> scratch;
  for (;;) {
    co_await control_.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
    if (closed_) co_return;
    if (ec) break;
  }
  Close(ec == asio::error::eof ? "client closed the connection" : "connection lost: " + ec.message());
}

awaitable<ControlSession::RequestOutcome> ControlSession::ReadRequest(RequestParser& parser) {
  std::array<char, kRequestBytesMax + 1> buffer;
  auto until = Clock::now() + config_.request_deadline;
  for (;;) {
    auto result = co_await ReadSomeUntil(control_, asio::buffer(buffer), until);
    if (closed_) co_return RequestOutcome::kClosed;
    if (result.error == asio::error::timed_out) {
      co_return parser.Size() == 0 ? RequestOutcome::kTimedOut : RequestOutcome::kComplete;
    }
    if (result.error == asio::error::eof) co_return RequestOutcome::kHalfClosed;
    if (result.error) co_return RequestOutcome::kClosed;
    if (!parser.Feed(std::string_view(buffer.data(), result.size))) {
      co_return RequestOutcome::kComplete;  // can no longer become valid
    }
    until = Clock::now() + config_.request_quiet;
  }
}

awaitable<void> ControlSession::Refuse(std::string_view reason) {
  // Anyone who can connect can cause refusals, so they are logged as repeated events of their
  // reason and source.
  LogRepeated(LogLevel::kWarning,
              "refused (" + std::string(reason) + ") " + AddressBlock(peer_, config_.ipv6_prefix).to_string(), Name(),
              ": refused: ", reason);
  owner_.Refused(reason);
  const std::string reply = "ERROR " + std::string(reason) + "\n";
  asio::error_code ec;
  co_await asio::async_write(control_, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
  // Let the reply arrive before the socket goes: closing with unread input would reset the
  // connection and could discard the reply at the client. Drain until the client closes.
  if (!ec && !closed_) {
    control_.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 256> scratch;
    const auto until = Clock::now() + kRefusalLinger;
    while (!closed_) {
      auto result = co_await ReadSomeUntil(control_, asio::buffer(scratch), until);
      if (result.error) break;
    }
  }
  Close("refused");
}

void ControlSession::Close(std::string_view why) {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  control_.close(ignored);
  owner_.SessionClosed(*this, why);
}

}  // namespace vellbrook::server
