// Control sessions, mappings and relays.
//
// A Session is one control connection: it reads the request, and once the request is admitted
// it owns the mapped port's listener and the relays accepted there. Closing the session (the
// client went away, it was replaced, or the server stops) closes all of these at once.
// A Relay is one relayed connection: two transfer coroutines, one per direction.
#include "server.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "log.h"
#include "request_parser.h"
#include "socket_tuning.h"

#ifdef __linux__
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace vellbrook::server {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kRefusalLinger = std::chrono::seconds(2);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

struct ReadResult {
  asio::error_code error;  // asio::error::timed_out when the time ran out first
  std::size_t size = 0;
};

// Reads what is there, or waits until `until` at most.
awaitable<ReadResult> ReadSomeUntil(tcp::socket& socket, asio::mutable_buffer buffer,
                                    Clock::time_point until) {
  asio::steady_timer timer(socket.get_executor(), until);
  auto [order, read_error, size, timer_error] =
      co_await asio::experimental::make_parallel_group(
          socket.async_read_some(buffer, asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  if (order[0] == 1) co_return ReadResult{asio::error::timed_out, 0};
  co_return ReadResult{read_error, size};
}

std::string ErrorText(const asio::error_code& ec) { return ec.message(); }

}  // namespace

// ---------------------------------------------------------------------------------------------

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket control, std::uint64_t id)
      : server_(server), control_(std::move(control)), acceptor_(server.io_), id_(id) {}

  awaitable<void> Run(std::shared_ptr<Session> self);
  void Close(std::string_view why);

  const asio::ip::address& Peer() const { return peer_; }
  const MappingRequest& Request() const { return request_; }
  bool Mapped() const { return mapped_; }
  tcp::endpoint ListenEndpoint() const { return {server_.config_.map_bind, request_.mapped_port}; }
  const asio::ip::address& LocalAddress() const { return local_; }

 private:
  friend class Server;
  friend class Relay;

  enum class RequestOutcome { kComplete, kClosed, kTimedOut };
  awaitable<RequestOutcome> ReadRequest(RequestParser& parser);
  awaitable<void> Refuse(std::string_view reason);
  awaitable<void> AcceptRelays(std::shared_ptr<Session> self);
  std::string Name() const;

  Server& server_;
  tcp::socket control_;
  tcp::acceptor acceptor_;
  std::uint64_t id_;
  asio::ip::address peer_;
  asio::ip::address local_;
  MappingRequest request_{};
  bool mapped_ = false;
  bool kernel_forwarded_ = false;  // NAT mode: the kernel carries visitors to the target
  bool closed_ = false;
  std::unordered_set<Relay*> relays_;
  std::uint64_t relays_accepted_ = 0;
  std::uint64_t bytes_to_target_ = 0;  // totals of relays that have ended
  std::uint64_t bytes_to_client_ = 0;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The relay's sockets and coroutines use the io_context's own executor type rather than
  // any_io_executor: it is smaller, and an idle relayed connection is mostly these objects.
  using Executor = asio::io_context::executor_type;
  using Socket = asio::basic_stream_socket<tcp, Executor>;
  template <typename T>
  using Task = asio::awaitable<T, Executor>;

  Relay(std::shared_ptr<Session> session, Socket inbound, const tcp::endpoint& from)
      : session_(std::move(session)),
        inbound_(std::move(inbound)),
        outbound_(session_->server_.io_),
        from_(from) {
    session_->relays_.insert(this);
  }

  ~Relay() {
    session_->relays_.erase(this);
    session_->bytes_to_target_ += to_target_;
    session_->bytes_to_client_ += to_client_;
    if (registered_) {
      auto& own = session_->server_.own_outbound_;
      auto [first, last] = own.equal_range(outbound_ends_.first);
      for (auto it = first; it != last; ++it) {
        if (it->second == outbound_ends_.second) {
          own.erase(it);
          break;
        }
      }
    }
    if (LogEnabled(LogLevel::kDebug)) {
      Log(LogLevel::kDebug, session_->Name(), ": relay from ",
          FormatEndpoint(from_.address(), from_.port()), " ended, ", to_target_, " bytes in, ",
          to_client_, " bytes back");
    }
  }

  Task<void> Run(std::shared_ptr<Relay> self);
  void Close() {
    asio::error_code ignored;
    inbound_.close(ignored);
    outbound_.close(ignored);
  }
  std::uint64_t ToTarget() const { return to_target_; }
  std::uint64_t ToClient() const { return to_client_; }

 private:
  Task<void> Transfer(std::shared_ptr<Relay> self, Socket& from, Socket& to, std::uint64_t& count);
  // Moves what `from` has now to `to`; ends when `from` has nothing more for the moment
  // (error cleared) or for good (eof or another error).
  Task<void> CopyAvailable(Socket& from, Socket& to, std::uint64_t& count, asio::error_code& ec);
#ifdef __linux__
  Task<void> SpliceAvailable(Socket& from, Socket& to, const Pipe& pipe, std::uint64_t& count,
                             asio::error_code& ec, bool& pipe_empty);
#endif

  std::shared_ptr<Session> session_;
  Socket inbound_;
  Socket outbound_;
  tcp::endpoint from_;
  std::pair<tcp::endpoint, tcp::endpoint> outbound_ends_;  // local, remote
  bool registered_ = false;
  bool one_direction_ended_ = false;
  std::uint64_t to_target_ = 0;
  std::uint64_t to_client_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Session

std::string Session::Name() const {
  std::string name = "client " + std::to_string(id_) + " (" + Unmapped(peer_).to_string();
  if (mapped_) {
    name += ", " + std::to_string(request_.mapped_port) + " -> " +
            FormatEndpoint(peer_, request_.local_port);
  }
  return name + ")";
}

awaitable<void> Session::Run(std::shared_ptr<Session> self) {
  asio::error_code ec;
  const auto remote = control_.remote_endpoint(ec);
  if (ec) {
    Close("gone before it was seen");
    co_return;
  }
  peer_ = Unmapped(remote.address());
  local_ = Unmapped(control_.local_endpoint(ec).address());
  Log(LogLevel::kDebug, Name(), ": connected from ", FormatEndpoint(peer_, remote.port()));

  if (!server_.Allowed(peer_)) {
    co_await Refuse("client not allowed");
    co_return;
  }
  EnableKeepalive(control_, server_.config_.keepalive);

  RequestParser parser;
  const auto outcome = co_await ReadRequest(parser);
  if (closed_) co_return;
  if (outcome == RequestOutcome::kTimedOut) {
    co_await Refuse("request timed out");
    co_return;
  }
  const auto request = parser.Finish();
  if (outcome == RequestOutcome::kClosed) {
    // The client ended the connection with (or without) its request: a mapping would have to
    // end at once, so none is made.
    Close(request ? "closed right after its request" : "closed without a request");
    co_return;
  }
  if (!request) {
    co_await Refuse("malformed request");
    co_return;
  }
  request_ = *request;

  if (auto refusal = server_.Admit(*this); !refusal.empty()) {
    co_await Refuse(refusal);
    co_return;
  }
  Log(LogLevel::kInfo, Name(), ": mapping opened");
  const std::string reply = "OK " + std::to_string(request_.mapped_port) + " -> " +
                            FormatEndpoint(peer_, request_.local_port) + "\n";
  co_await asio::async_write(control_, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
  if (closed_) co_return;
  if (ec) {
    Close("lost while replying: " + ErrorText(ec));
    co_return;
  }
  asio::co_spawn(control_.get_executor(), AcceptRelays(self), asio::detached);

  // The mapping lasts as long as the control connection. Anything more the client sends is
  // read and dropped.
  std::array<char, 256> scratch;
  for (;;) {
    co_await control_.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
    if (closed_) co_return;
    if (ec) break;
  }
  Close(ec == asio::error::eof ? "client closed the connection" : "connection lost: " + ErrorText(ec));
}

awaitable<Session::RequestOutcome> Session::ReadRequest(RequestParser& parser) {
  std::array<char, RequestParser::kMaxRequestBytes + 1> buffer;
  auto until = Clock::now() + server_.config_.request_deadline;
  for (;;) {
    auto result = co_await ReadSomeUntil(control_, asio::buffer(buffer), until);
    if (closed_) co_return RequestOutcome::kClosed;
    if (result.error == asio::error::timed_out) {
      co_return parser.Size() == 0 ? RequestOutcome::kTimedOut : RequestOutcome::kComplete;
    }
    if (result.error) co_return RequestOutcome::kClosed;
    if (!parser.Feed(std::string_view(buffer.data(), result.size))) {
      co_return RequestOutcome::kComplete;  // can no longer become valid
    }
    until = Clock::now() + server_.config_.request_quiet;
  }
}

awaitable<void> Session::Refuse(std::string_view reason) {
  Log(LogLevel::kWarning, Name(), ": refused: ", reason);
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

awaitable<void> Session::AcceptRelays(std::shared_ptr<Session> self) {
  for (;;) {
    Relay::Socket inbound(server_.io_);
    tcp::endpoint from;
    asio::error_code ec;
    co_await acceptor_.async_accept(inbound, from, asio::redirect_error(use_awaitable, ec));
    if (closed_) co_return;
    if (ec) {
      Log(LogLevel::kWarning, Name(), ": accept failed: ", ErrorText(ec));
      asio::steady_timer pause(server_.io_, kAcceptBackoff);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (closed_) co_return;
      continue;
    }
    if (server_.IsOwnOutbound(from, inbound)) {
      Log(LogLevel::kError, Name(), ": refused a connection from one of its own relays (loop)");
      continue;
    }
    if (relays_.size() >= server_.config_.max_connections_per_mapping) {
      Log(LogLevel::kWarning, Name(), ": refused a connection from ",
          FormatEndpoint(from.address(), from.port()), ": too many connections");
      continue;
    }
    ++relays_accepted_;
    auto relay = std::make_shared<Relay>(self, std::move(inbound), from);
    asio::co_spawn(server_.io_.get_executor(), relay->Run(relay), asio::detached);
  }
}

void Session::Close(std::string_view why) {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  control_.close(ignored);
  std::size_t kernel_flows = 0;
#ifdef __linux__
  if (kernel_forwarded_) {
    kernel_flows = server_.nat_->Release(request_.mapped_port, {peer_, request_.local_port});
  }
#endif
  if (mapped_) {
    acceptor_.close(ignored);
    if (auto it = server_.mappings_.find(request_.mapped_port);
        it != server_.mappings_.end() && it->second == this) {
      server_.mappings_.erase(it);
    }
    std::uint64_t to_target = bytes_to_target_;
    std::uint64_t to_client = bytes_to_client_;
    for (Relay* relay : std::vector<Relay*>(relays_.begin(), relays_.end())) {
      to_target += relay->ToTarget();
      to_client += relay->ToClient();
      relay->Close();
    }
    if (kernel_forwarded_) {
      Log(LogLevel::kInfo, Name(), ": mapping closed (", why, "), ", kernel_flows,
          " forwarded connections ended, ", relays_accepted_, " relayed connections, ",
          to_target, " bytes in, ", to_client, " bytes back");
    } else {
      Log(LogLevel::kInfo, Name(), ": mapping closed (", why, "), ", relays_accepted_,
          " connections, ", to_target, " bytes in, ", to_client, " bytes back");
    }
  } else {
    Log(LogLevel::kDebug, Name(), ": closed (", why, ")");
  }
  server_.sessions_.erase(this);
}

// ---------------------------------------------------------------------------------------------
// Relay

Relay::Task<void> Relay::Run(std::shared_ptr<Relay> self) {
  Server& server = session_->server_;
  const tcp::endpoint target(session_->peer_, session_->request_.local_port);
  asio::error_code ec;
  constexpr asio::use_awaitable_t<Executor> await;

  outbound_.open(target.protocol(), ec);
  // A target that never answers must not hold the connection for minutes.
#ifdef __linux__
  const int syn_retries = 3;  // about 15 s
  setsockopt(outbound_.native_handle(), IPPROTO_TCP, TCP_SYNCNT, &syn_retries, sizeof syn_retries);
#else
  asio::steady_timer watchdog(server.io_, kConnectTimeout);
  watchdog.async_wait([weak = std::weak_ptr<Relay>(self)](const asio::error_code& e) {
    if (auto relay = weak.lock(); relay && !e) relay->outbound_.close();
  });
#endif
  if (!ec) co_await outbound_.async_connect(target, asio::redirect_error(await, ec));
#ifndef __linux__
  watchdog.cancel();
#endif
  if (session_->closed_) co_return;
  if (ec) {
    if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    Log(LogLevel::kWarning, session_->Name(), ": relay error: cannot reach ",
        FormatEndpoint(target.address(), target.port()), ": ", ErrorText(ec));
    Close();
    co_return;
  }
  const tcp::endpoint local = outbound_.local_endpoint(ec);
  outbound_ends_ = {{Unmapped(local.address()), local.port()}, {Unmapped(target.address()), target.port()}};
  if (!ec) {
    server.own_outbound_.emplace(outbound_ends_);
    registered_ = true;
  }

  for (Socket* socket : {&inbound_, &outbound_}) {
    socket->set_option(tcp::no_delay(true), ec);
    socket->non_blocking(true, ec);
  }
  asio::co_spawn(server.io_.get_executor(), Transfer(self, inbound_, outbound_, to_target_),
                 asio::detached);
  asio::co_spawn(server.io_.get_executor(), Transfer(self, outbound_, inbound_, to_client_),
                 asio::detached);
}

// One direction. Waits for readability without holding anything, then borrows a pipe (Linux)
// or a buffer from the server's pools and moves data until the source has nothing more for
// now. Each chunk is written in full before the next is read, so a slow reader holds the
// writer back through the bounded socket buffers. The end of `from`'s stream becomes a
// shutdown of `to`'s sending side.
Relay::Task<void> Relay::Transfer([[maybe_unused]] std::shared_ptr<Relay> self, Socket& from,
                                  Socket& to, std::uint64_t& count) {
  constexpr asio::use_awaitable_t<Executor> await;
  asio::error_code ec;
  for (;;) {
    // Readiness may have come before this coroutine ran, so read before the first wait.
#ifdef __linux__
    PipePool& pipes = session_->server_.pipes_;
    if (Pipe pipe = pipes.Take(); pipe.Valid()) {
      bool pipe_empty = true;
      co_await SpliceAvailable(from, to, pipe, count, ec, pipe_empty);
      pipes.Give(pipe, pipe_empty);
    } else {
      co_await CopyAvailable(from, to, count, ec);
    }
#else
    co_await CopyAvailable(from, to, count, ec);
#endif
    if (ec) break;
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(await, ec));
    if (ec) break;
  }

  if (ec == asio::error::eof && to.is_open() && !one_direction_ended_) {
    one_direction_ended_ = true;
    asio::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;  // the other direction goes on
  }
  // Both directions are done (closing sends the last end of stream), or one failed.
  if (ec != asio::error::eof && ec != asio::error::operation_aborted &&
      ec != asio::error::bad_descriptor && !session_->closed_ && LogEnabled(LogLevel::kDebug)) {
    Log(LogLevel::kDebug, session_->Name(), ": relay from ",
        FormatEndpoint(from_.address(), from_.port()), " ended: ", ErrorText(ec));
  }
  Close();
}

Relay::Task<void> Relay::CopyAvailable(Socket& from, Socket& to, std::uint64_t& count,
                                       asio::error_code& ec) {
  constexpr asio::use_awaitable_t<Executor> await;
  BufferPool& pool = session_->server_.buffers_;
  auto buffer = pool.Take();
  for (;;) {
    const std::size_t n = from.read_some(asio::buffer(buffer.get(), BufferPool::kBufferSize), ec);
    if (ec) break;
    std::size_t written = to.write_some(asio::buffer(buffer.get(), n), ec);
    if (ec == asio::error::would_block) {
      written = 0;
      ec.clear();
    }
    if (!ec && written < n) {
      co_await asio::async_write(to, asio::buffer(buffer.get() + written, n - written),
                                 asio::redirect_error(await, ec));
    }
    if (ec) break;
    count += n;
  }
  if (ec == asio::error::would_block) ec.clear();
  pool.Give(std::move(buffer));
}

#ifdef __linux__
Relay::Task<void> Relay::SpliceAvailable(Socket& from, Socket& to, const Pipe& pipe,
                                         std::uint64_t& count, asio::error_code& ec,
                                         bool& pipe_empty) {
  constexpr asio::use_awaitable_t<Executor> await;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  auto system_error = [] { return asio::error_code(errno, asio::error::get_system_category()); };
  for (;;) {
    // The pipe is empty here, so "would block" can only mean that `from` has nothing.
    const ssize_t n = splice(from.native_handle(), nullptr, pipe.write_end, nullptr,
                             PipePool::kPipeSize, kFlags);
    if (n == 0) {
      ec = asio::error::eof;
      co_return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) ec = system_error();
      co_return;
    }
    pipe_empty = false;
    std::size_t pending = static_cast<std::size_t>(n);
    while (pending > 0) {
      const ssize_t m = splice(pipe.read_end, nullptr, to.native_handle(), nullptr, pending, kFlags);
      if (m > 0) {
        pending -= static_cast<std::size_t>(m);
      } else if (m < 0 && errno == EAGAIN) {
        co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(await, ec));
        if (ec) co_return;
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else {
        ec = m == 0 ? asio::error::broken_pipe : system_error();
        co_return;
      }
    }
    pipe_empty = true;
    count += static_cast<std::uint64_t>(n);
  }
}
#endif

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(asio::io_context& io, Config config) : io_(io), config_(std::move(config)) {}

Server::~Server() = default;

void Server::Start() {
#ifndef _WIN32
  // A write (or splice) into a connection its peer has reset must fail with EPIPE, not kill
  // the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  StartForwarding();
  const bool defaults = config_.listen.empty();
  std::vector<tcp::endpoint> wanted = config_.listen;
  if (defaults) {
    wanted = {tcp::endpoint(asio::ip::address_v4::any(), kDefaultControlPort),
              tcp::endpoint(asio::ip::address_v6::any(), kDefaultControlPort)};
  }
  for (const auto& endpoint : wanted) {
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    asio::error_code ec;
    OpenListener(*acceptor, endpoint, /*dual_stack=*/false, ec);
    const std::string where = FormatEndpoint(endpoint.address(), endpoint.port());
    if (ec) {
      if (defaults && endpoint.address().is_v6()) {
        Log(LogLevel::kWarning, "cannot listen on ", where, ": ", ErrorText(ec));
        continue;
      }
      throw std::system_error(ec, "cannot listen on " + where);
    }
    const auto bound = acceptor->local_endpoint();
    control_endpoints_.push_back(bound);
    Log(LogLevel::kInfo, "listening on ", FormatEndpoint(bound.address(), bound.port()));
    control_acceptors_.push_back(std::move(acceptor));
  }
  for (auto& acceptor : control_acceptors_) {
    asio::co_spawn(io_, AcceptControl(*acceptor), asio::detached);
  }
}

std::vector<tcp::endpoint> Server::ControlEndpoints() const { return control_endpoints_; }

void Server::StartForwarding() {
  if (config_.forward == ForwardMode::kRelay) {
    Log(LogLevel::kInfo, "forwarding: relay (--forward relay)");
    return;
  }
#ifdef __linux__
  std::string why_not;
  nat_ = NatForwarder::Start({config_.masquerade, config_.map_bind}, why_not);
  if (nat_) {
    Log(LogLevel::kInfo, "forwarding: ", nat_->Describe());
    return;
  }
#else
  const std::string why_not = "NAT forwarding needs Linux";
#endif
  if (config_.forward == ForwardMode::kNat) throw std::runtime_error("--forward nat: " + why_not);
  Log(LogLevel::kInfo, "forwarding: relay (", why_not, ")");
}

ForwardMode Server::Forwarding() const {
#ifdef __linux__
  if (nat_) return ForwardMode::kNat;
#endif
  return ForwardMode::kRelay;
}

void Server::Stop() {
  if (stopping_) return;
  stopping_ = true;
  asio::error_code ignored;
  for (auto& acceptor : control_acceptors_) acceptor->close(ignored);
  const std::size_t mappings = mappings_.size();
  for (Session* session : std::vector<Session*>(sessions_.begin(), sessions_.end())) {
    session->Close("server stopping");
  }
#ifdef __linux__
  nat_.reset();  // deletes our table: a clean stop leaves nothing of ours in the ruleset
#endif
  Log(LogLevel::kInfo, "stopped, ", mappings, " mappings closed");
}

awaitable<void> Server::AcceptControl(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket(io_);
    tcp::endpoint from;
    asio::error_code ec;
    co_await acceptor.async_accept(socket, from, asio::redirect_error(use_awaitable, ec));
    if (stopping_) co_return;
    if (ec) {
      Log(LogLevel::kWarning, "accept failed: ", ErrorText(ec));
      asio::steady_timer pause(io_, kAcceptBackoff);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopping_) co_return;
      continue;
    }
    if (IsOwnOutbound(from, socket)) {
      Log(LogLevel::kError, "refused a control connection from one of its own relays (loop)");
      continue;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket), next_session_id_++);
    sessions_.insert(session.get());
    asio::co_spawn(io_, session->Run(session), asio::detached);
  }
}

bool Server::Allowed(const asio::ip::address& peer) const {
  return std::any_of(config_.allow.begin(), config_.allow.end(),
                     [&](const Cidr& block) { return block.Contains(peer); });
}

template <typename Socket>
bool Server::IsOwnOutbound(const tcp::endpoint& peer, const Socket& accepted) const {
  auto [first, last] = own_outbound_.equal_range(tcp::endpoint(Unmapped(peer.address()), peer.port()));
  if (first == last) return false;
  asio::error_code ec;
  const tcp::endpoint local = accepted.local_endpoint(ec);
  if (ec) return false;
  const tcp::endpoint ours(Unmapped(local.address()), local.port());
  return std::any_of(first, last, [&](const auto& leg) { return leg.second == ours; });
}

bool Server::IsLocalAddress(const asio::ip::address& address, const Session& asking) const {
  if (address.is_loopback() || address == asking.LocalAddress()) return true;
  for (const auto& local : LocalAddresses()) {
    if (Unmapped(local) == address) return true;
  }
  return false;
}

// True when a connection to `target` would arrive at `listener`, one of this server's
// listening sockets.
static bool Reaches(const tcp::endpoint& listener, const asio::ip::address& target_address,
                    std::uint16_t target_port, bool target_is_local) {
  if (listener.port() != target_port) return false;
  const auto bound = Unmapped(listener.address());
  if (bound.is_unspecified()) return target_is_local;
  return bound == target_address;
}

bool Server::WouldLoop(const Session& session, const Session* replaced) const {
  const auto& request = session.Request();
  const bool target_local = IsLocalAddress(session.Peer(), session);
  auto into = [&](const tcp::endpoint& listener) {
    return Reaches(listener, session.Peer(), request.local_port, target_local);
  };
  // The new mapping's target is one of our listeners, the new one included...
  if (std::any_of(control_endpoints_.begin(), control_endpoints_.end(), into)) return true;
  if (into(session.ListenEndpoint())) return true;
  for (const auto& [port, other] : mappings_) {
    if (other == replaced) continue;
    if (into(other->ListenEndpoint())) return true;
    // ...or an existing mapping's target is the new listener.
    if (Reaches(session.ListenEndpoint(), other->Peer(), other->Request().local_port,
                IsLocalAddress(other->Peer(), *other))) {
      return true;
    }
  }
  return false;
}

std::string Server::Admit(Session& session) {
  const auto& request = session.Request();
  if (request.mapped_port < config_.ports_low || request.mapped_port > config_.ports_high) {
    return "port not allowed";
  }
  Session* replaced = nullptr;
  if (auto it = mappings_.find(request.mapped_port); it != mappings_.end()) {
    if (it->second->Peer() != session.Peer()) return "port in use";
    replaced = it->second;
  }
  if (WouldLoop(session, replaced)) return "mapping would loop";
  std::size_t total = 0;
  std::size_t of_client = 0;
  for (const auto& [port, other] : mappings_) {
    if (other == replaced) continue;
    ++total;
    if (other->Peer() == session.Peer()) ++of_client;
  }
  if (total >= config_.max_mappings || of_client >= config_.max_mappings_per_client) {
    return "too many mappings";
  }
  if (replaced) replaced->Close("replaced by a new request from the same address");

  asio::error_code ec;
  OpenListener(session.acceptor_, session.ListenEndpoint(), /*dual_stack=*/true, ec);
  if (ec == asio::error::address_in_use) return "port in use";
  if (ec == asio::error::access_denied) return "port not allowed";
  if (ec) return "cannot listen on the port (" + ErrorText(ec) + ")";
#ifdef __linux__
  if (nat_ && nat_->Carries(session.Peer())) {
    if (auto error = nat_->Map(request.mapped_port, {session.Peer(), request.local_port});
        !error.empty()) {
      session.acceptor_.close(ec);
      return "cannot map the port (" + error + ")";
    }
    session.kernel_forwarded_ = true;
  }
#endif
  session.mapped_ = true;
  mappings_[request.mapped_port] = &session;
  return {};
}

}  // namespace vellbrook::server
