// A relayed connection on Linux: the target leg's connect, then both directions driven by the
// legs' edge-triggered events.
#include "forward/relay/relay_linux.h"

#ifdef __linux__
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>

#include "common/log.h"
#include "common/visitor_log.h"
#include "forward/relay/proxy_header.h"
#include "platform/socket_tuning.h"

namespace vellbrook::server {
namespace {

using asio::ip::tcp;

constexpr auto kTargetKeepaliveDelay = std::chrono::seconds(1);
// A direction that always finds more to move gives its thread back after this much, so that a
// stream whose ends both keep up cannot hold the thread (and the others' relays) for ever.
constexpr std::size_t kTurn = 4 * 1024 * 1024;
// Both legs, for as long as they are open: each edge is one event. Writability only once a leg
// could not take everything (and the target leg's from the start, which tells that its connect
// is over): otherwise every change of state, a shutdown among them, would be an event as well.
constexpr std::uint32_t kLegEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// Whether a leg's events say only that data came: then a read that moves less than it could
// has emptied the socket (an end of stream or an error would stop it short, but those come
// with events of their own), and what arrives after it is a new event.
bool OnlyData(std::uint32_t events) { return (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == EPOLLIN; }

tcp::endpoint LocalEndpoint(int fd, asio::error_code& ec) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  tcp::endpoint local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ec.assign(errno, asio::error::get_system_category());
  } else if (length > local.capacity()) {
    ec = asio::error::invalid_argument;
  } else {
    std::memcpy(local.data(), &address, length);
    local.resize(length);
    ec.clear();
  }
  return local;
}

tcp::endpoint LocalEndpoint(int fd) {
  asio::error_code ignored;
  return LocalEndpoint(fd, ignored);
}

}  // namespace

tcp::endpoint AcceptedSocket::local_endpoint(asio::error_code& ec) const { return LocalEndpoint(fd_, ec); }

// ---------------------------------------------------------------------------------------------
// RelayWorker

RelayWorker::RelayWorker(std::size_t max_pipes)
    : pipes(max_pipes, std::min(max_pipes, kRelayIdlePipesPerThreadMax)),
      connecting(loop, kTargetConnectTimeout, [](Relay& relay) { relay.ConnectTimedOut(); }),
      young(loop, kTargetKeepaliveDelay, [](Relay& relay) { relay.EnableTargetKeepalive(); }) {}

// ---------------------------------------------------------------------------------------------
// RelayQueue

void RelayQueue::Add(Relay& relay) {
  Remove(relay);
  relay.queued_ = {this, last_, nullptr, EventLoop::Clock::now() + delay_};
  (last_ ? last_->queued_.next : first_) = &relay;
  last_ = &relay;
  Arm();
}

void RelayQueue::Remove(Relay& relay) {
  auto& place = relay.queued_;
  if (!place.queue) return;
  RelayQueue& queue = *place.queue;
  (place.previous ? place.previous->queued_.next : queue.first_) = place.next;
  (place.next ? place.next->queued_.previous : queue.last_) = place.previous;
  place = {};
}

void RelayQueue::Arm() {
  if (armed_ || !first_) return;
  armed_ = true;
  loop_.At(first_->queued_.due, [this] {
    armed_ = false;
    const auto now = EventLoop::Clock::now();
    while (first_ && first_->queued_.due <= now) {
      Relay& relay = *first_;
      Remove(relay);
      due_(relay);
    }
    Arm();
  });
}

// ---------------------------------------------------------------------------------------------
// Relay

Relay::Relay(RelayWorker& worker, OutboundLegs& legs, std::shared_ptr<Owner> owner, Inbound inbound,
             const RelayStart& start)
    : RelayCounts(start),
      worker_(worker),
      legs_(legs),
      owner_(std::move(owner)),
      inbound_(*this, /*target=*/false),
      outbound_(*this, /*target=*/true),
      to_target_direction_{inbound_, outbound_, to_target_},
      to_visitor_direction_{outbound_, inbound_, to_visitor_} {
  inbound_.fd = inbound.Release();
}

Relay::~Relay() {
  // Closed on its thread normally; a relay that never started has its sockets still.
  if (!closed_) {
    if (inbound_.fd >= 0) ::close(inbound_.fd);
    if (outbound_.fd >= 0) ::close(outbound_.fd);
  }
  if (registered_) legs_.Remove(leg_);
  owner_->RelayEnded(*this);
  LogVisitorLeft(start_.from, owner_->MappedPort(), std::chrono::steady_clock::now() - started_, ToTarget(),
                 ToVisitor());
}

void Relay::CloseFromAnyThread() {
  worker_.loop.Post([self = shared_from_this()] { self->Close(); });
}

void Relay::EnableTargetKeepalive() {
  if (!closed_ && !connecting_) EnableKeepalive(outbound_.fd, start_.keepalive, UnackedData::kWait);
}

void Relay::Close() {
  if (closed_) return;
  closed_ = true;
  connecting_ = false;
  RelayQueue::Remove(*this);
  // Closing a socket also takes it out of the loop's set (no one else holds it).
  ::close(inbound_.fd);
  if (outbound_.fd >= 0) ::close(outbound_.fd);
  GiveBack(to_target_direction_);
  GiveBack(to_visitor_direction_);
  if (self_) {
    worker_.RelayClosed();
    worker_.loop.KeepUntilTurnEnds(std::move(self_));
  }
}

void Relay::Start(std::shared_ptr<Relay> self) {
  self_ = std::move(self);
  worker_.RelayStarted();
  const tcp::endpoint target = owner_->Target();
  outbound_.fd = socket(target.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (outbound_.fd < 0) {
    LogFailure("cannot reach", errno);
    Close();
    return;
  }
  // Set before the connect, so that the first bytes (the visitor's, or the PROXY header) leave
  // at once.
  const int on = 1;
  setsockopt(outbound_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A target on this host may be a listener of ours (a loop the mapping table did not foresee),
  // which may accept the connection before the connect returns, even on another thread. So the
  // leg is bound to its local end first (the target's own address, which this host has) and
  // registered before it connects: the listener finds it whenever it looks.
  if (owner_->TargetOnThisHost()) {
    const tcp::endpoint local(target.address(), 0);
    if (bind(outbound_.fd, local.data(), static_cast<socklen_t>(local.size())) == 0) RegisterLeg(target);
  }
  // On loopback the handshake is often over before connect returns.
  const bool connected = ::connect(outbound_.fd, target.data(), static_cast<socklen_t>(target.size())) == 0;
  if (!connected && errno != EINPROGRESS) {
    LogFailure("cannot reach", errno);
    Close();
    return;
  }
  // Watched only now: an unconnected socket reports a hang-up.
  outbound_.writability_watched = true;
  if (!worker_.loop.Watch(inbound_.fd, kLegEvents, &inbound_) ||
      !worker_.loop.Watch(outbound_.fd, kLegEvents | EPOLLOUT, &outbound_)) {
    LogFailure("cannot watch its connection", errno);
    Close();
    return;
  }
  if (connected) {
    Connected(0);
  } else {
    connecting_ = true;
    worker_.connecting.Add(*this);
  }
}

void Relay::ConnectTimedOut() {
  if (connecting_) Connected(ETIMEDOUT);
}

void Relay::OnEvents(bool target_leg, std::uint32_t events) {
  if (closed_) return;
  if (connecting_) {
    // The visitor's data waits in its socket until the target leg can take it; a visitor that
    // is gone (a reset) is let go at once.
    if (!target_leg) {
      if (events & (EPOLLERR | EPOLLHUP)) Close();
      visitor_events_ |= events;
      return;
    }
    // Writable and neither failed nor closed: connected (the leg was registered for this
    // socket alone, so the event cannot be an earlier one's). Otherwise the socket says why.
    int error = 0;
    if (events & (EPOLLERR | EPOLLHUP)) {
      socklen_t length = sizeof error;
      if (getsockopt(outbound_.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0) error = ECONNRESET;
    } else if (!(events & EPOLLOUT)) {
      return;
    }
    Connected(error);
    // What the service sent at once came with this event; anything later is an event of its own.
    if (!closed_ && (events & EPOLLIN)) Pump(to_visitor_direction_, OnlyData(events));
    return;
  }
  Direction& into = target_leg ? to_target_direction_ : to_visitor_direction_;
  Direction& out_of = target_leg ? to_visitor_direction_ : to_target_direction_;
  if ((events & EPOLLOUT) && Holds(into)) Pump(into, false);
  // A direction whose turn is over has its next turn queued already.
  if (!closed_ && !out_of.turn_pending && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    Pump(out_of, OnlyData(events));
  }
  // A reset leg whose way in has ended and that has nothing to take: no read or write tells.
  if (!closed_ && (events & EPOLLERR)) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt((target_leg ? outbound_ : inbound_).fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    Fail(error != 0 ? error : ECONNRESET);
  }
}

void Relay::Connected(int error) {
  connecting_ = false;
  RelayQueue::Remove(*this);
  if (owner_->Closed()) {
    Close();
    return;
  }
  if (error != 0) {
    LogFailure("cannot reach", error);
    Close();
    return;
  }
  if (!registered_) RegisterLeg(owner_->Target());
  // Keepalive on both legs: a visitor or a target that vanishes without a word must not hold
  // its connection (and the mapping's slot) for ever. The visitor's leg has it, and no delay,
  // from the mapping's listener already (accepted sockets inherit them).
  if (!worker_.keepalives_stopped) worker_.young.Add(*this);
  if (start_.proxy_header != 0 && !SendProxyHeader()) {
    Close();
    return;
  }
  // The visitor has usually sent something while the target leg connected, and its events
  // waited for this; without one, whatever comes is an event still to come.
  if (visitor_events_ != 0) Pump(to_target_direction_, OnlyData(visitor_events_));
}

bool Relay::SendProxyHeader() {
  // The visitor's leg as the visitor sees it: its own address, and the mapped address it
  // reached.
  asio::error_code ec;
  const tcp::endpoint mapped = LocalEndpoint(inbound_.fd, ec);
  if (ec) {
    if (!owner_->Closed()) LogFailure("cannot send the PROXY header", ec.value());
    return false;
  }
  const std::string header = start_.proxy_header == 1 ? ProxyHeaderV1(start_.from, mapped)
                                                      : ProxyHeaderV2(start_.from, mapped);
  const ssize_t sent = send(outbound_.fd, header.data(), header.size(), MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(header.size())) return true;
  if (sent < 0 && errno != EAGAIN) {
    if (!owner_->Closed()) LogFailure("cannot send the PROXY header", errno);
    return false;
  }
  // A new connection's send buffer takes a header at once but under memory pressure: the rest
  // goes first once the leg can take it, not counted as relayed data.
  Direction& d = to_target_direction_;
  d.buffer = worker_.buffers.Take();
  d.buffered_from = 0;
  d.buffered_to = header.size() - static_cast<std::size_t>(sent > 0 ? sent : 0);
  std::memcpy(d.buffer.get(), header.data() + (header.size() - d.buffered_to), d.buffered_to);
  d.not_data = d.buffered_to;
  return true;
}

void Relay::RegisterLeg(const tcp::endpoint& target) {
  const tcp::endpoint local = LocalEndpoint(outbound_.fd);
  if (local.port() == 0) return;
  leg_ = {{Unmapped(local.address()), local.port()}, {Unmapped(target.address()), target.port()}};
  legs_.Add(leg_);
  registered_ = true;
}

void Relay::LogFailure(const char* what, int error) const {
  const tcp::endpoint target = owner_->Target();
  Log(LogLevel::kWarning, owner_->Name(), ": relay error: ", what, " ",
      std::string(what) == "cannot reach" ? FormatEndpoint(target.address(), target.port()) + ": " : ": ",
      std::system_category().message(error));
}

void Relay::Pump(Direction& d, bool only_data) {
  int error = 0;
  switch (Move(d, only_data, error)) {
    case Moved::kWaiting: return;
    case Moved::kTurnOver:
      // More may be waiting: the thread's other work first (other relays, a release, timers).
      d.turn_pending = true;
      worker_.loop.Post([self = shared_from_this(), &d] {
        d.turn_pending = false;
        if (!self->closed_) self->Pump(d, false);
      });
      return;
    case Moved::kEnded:
      d.ended = true;
      GiveBack(d);
      if (Direction& other = &d == &to_target_direction_ ? to_visitor_direction_ : to_target_direction_; !other.ended) {
        // The other direction goes on.
        shutdown(d.to.fd, SHUT_WR);
        return;
      }
      // Both directions are done: closing sends the last end of stream.
      Close();
      return;
    case Moved::kFailed: Fail(error); return;
  }
}

void Relay::Fail(int error) {
  if (!owner_->Closed() && LogEnabled(LogLevel::kDebug)) {
    Log(LogLevel::kDebug, owner_->Name(), ": relay from ", FormatEndpoint(From().address(), From().port()),
        " ended: ", std::system_category().message(error));
  }
  Close();
}

// Moves data until `from` has nothing more for now (with edge-triggered events the next
// arrival is a new event; `only_data`: see OnlyData), `to` can take no more (its writability is), or the direction has
// had its turn. Each chunk is written in full before the next is read, so a slow reader holds the writer back through
// the bounded socket buffers.
Relay::Moved Relay::Move(Direction& d, bool only_data, int& error) {
  std::size_t moved = 0;
  bool emptied = false;  // the last read emptied `from`
  for (;;) {
    if (!Flush(d, error)) return Moved::kFailed;
    if (Holds(d)) {
      if (WatchWritability(d.to)) return Moved::kWaiting;
      error = errno;
      return Moved::kFailed;
    }
    if (d.ended) return Moved::kWaiting;
    if (emptied) {
      GiveBack(d);
      return Moved::kWaiting;
    }
    if (moved >= kTurn) return Moved::kTurnOver;
    // A pipe is borrowed only while data moves; without one, a buffer.
    if (!d.pipe.Valid() && !d.buffer) {
      d.pipe = worker_.pipes.Take();
      if (!d.pipe.Valid()) d.buffer = worker_.buffers.Take();
    }
    std::size_t n = 0;
    if (d.pipe.Valid()) {
      asio::error_code ec;
      n = SpliceIntoPipe(d.from.fd, d.pipe, ec);
      if (ec == asio::error::eof) return Moved::kEnded;
      if (ec) {
        error = ec.value();
        return Moved::kFailed;
      }
      d.in_pipe = n;
      emptied = only_data && n < d.pipe.buffers;
    } else {
      const ssize_t got = recv(d.from.fd, d.buffer.get(), BufferPool::kBufferSize, 0);
      if (got == 0) return Moved::kEnded;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          error = errno;
          return Moved::kFailed;
        }
        n = 0;
      } else {
        n = static_cast<std::size_t>(got);
        d.buffered_from = 0;
        d.buffered_to = n;
        emptied = only_data && n < BufferPool::kBufferSize;
      }
    }
    if (n == 0) {
      GiveBack(d);
      return Moved::kWaiting;
    }
    moved += n;
  }
}

bool Relay::Flush(Direction& d, int& error) {
  while (d.in_pipe > 0) {
    asio::error_code ec;
    const std::size_t m = SpliceFromPipe(d.pipe, d.to.fd, d.in_pipe, ec);
    if (ec) {
      error = ec.value();
      return false;
    }
    if (m == 0) return true;
    d.in_pipe -= m;
    Add(d.count, m);
  }
  while (d.buffered_from < d.buffered_to) {
    const ssize_t m = send(d.to.fd, d.buffer.get() + d.buffered_from, d.buffered_to - d.buffered_from, MSG_NOSIGNAL);
    if (m < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      error = errno;
      return false;
    }
    const auto sent = static_cast<std::size_t>(m);
    d.buffered_from += sent;
    const std::size_t header = std::min(sent, d.not_data);
    d.not_data -= header;
    Add(d.count, sent - header);
  }
  return true;
}

bool Relay::WatchWritability(Leg& leg) {
  if (leg.writability_watched) return true;
  // Should the leg have become writable since, the change reports it at once.
  leg.writability_watched = worker_.loop.Rewatch(leg.fd, kLegEvents | EPOLLOUT, &leg);
  return leg.writability_watched;
}

void Relay::GiveBack(Direction& d) {
  if (d.pipe.Valid()) {
    worker_.pipes.Give(d.pipe, d.in_pipe == 0);
    d.pipe = {};
    d.in_pipe = 0;
  }
  if (d.buffer && d.buffered_from >= d.buffered_to) {
    worker_.buffers.Give(std::move(d.buffer));
    d.buffered_from = d.buffered_to = 0;
  }
}

}  // namespace vellbrook::server

#endif
