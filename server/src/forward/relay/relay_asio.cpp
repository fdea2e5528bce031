// A relayed connection on asio: the target leg's connect, then one transfer coroutine per
// direction.
#include "forward/relay/relay_asio.h"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/limits.h"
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

}  // namespace

void RelayWorker::KeepaliveSoon(std::weak_ptr<Relay> relay) {
  if (stopped_) return;
  keepalive_due_.push_back(std::move(relay));
  if (keepalive_armed_) return;
  keepalive_armed_ = true;
  keepalive_timer_.expires_after(kTargetKeepaliveDelay);
  keepalive_timer_.async_wait([this](const asio::error_code& ec) {
    keepalive_armed_ = false;
    if (ec || stopped_) return;
    // The relays queued during the last second, however recently: each waited at most that.
    const auto due = std::move(keepalive_due_);
    keepalive_due_.clear();
    for (const auto& weak : due) {
      if (auto young = weak.lock()) young->EnableTargetKeepalive();
    }
  });
}

void RelayWorker::StopKeepalives() {
  stopped_ = true;
  keepalive_due_.clear();
  keepalive_timer_.cancel();
}

Relay::Relay(RelayWorker& worker, OutboundLegs& legs, std::shared_ptr<Owner> owner, Socket inbound,
             const RelayStart& start)
    : RelayCounts(start),
      worker_(worker),
      legs_(legs),
      owner_(std::move(owner)),
      inbound_(std::move(inbound)),
      outbound_(worker.io) {}

Relay::~Relay() {
  if (started_relay_) worker_.RelayEnded();
  if (registered_) legs_.Remove(leg_);
  owner_->RelayEnded(*this);
  LogVisitorLeft(start_.from, owner_->MappedPort(), std::chrono::steady_clock::now() - started_, ToTarget(),
                 ToVisitor());
}

void Relay::CloseFromAnyThread() {
  asio::post(worker_.io, [self = shared_from_this()] { self->Close(); });
}

void Relay::EnableTargetKeepalive() {
  if (outbound_.is_open()) EnableKeepalive(outbound_.native_handle(), start_.keepalive, UnackedData::kWait);
}

void Relay::Close() {
  asio::error_code ignored;
  inbound_.close(ignored);
  outbound_.close(ignored);
}

void Relay::Start(std::shared_ptr<Relay> self) {
  worker_.RelayStarted();
  started_relay_ = true;
  asio::co_spawn(worker_.io.get_executor(), Run(std::move(self)), asio::detached);
}

Relay::Task<void> Relay::Run(std::shared_ptr<Relay> self) {
  // Not inside the if: GCC 12 destroys the awaited coroutine too early there.
  const bool connected = co_await ConnectTarget(self);
  if (!connected) co_return;
  // The way back runs beside; this coroutine goes on as the way in. The visitor has usually
  // sent something while the target leg connected; the service, just connected, has rarely
  // answered yet, so that way starts by waiting (a wait also sees what came before it).
  asio::co_spawn(worker_.io.get_executor(), Transfer(self, outbound_, inbound_, to_visitor_, /*wait_first=*/true),
                 asio::detached);
  co_await Transfer(self, inbound_, outbound_, to_target_, /*wait_first=*/false);
}

Relay::Task<bool> Relay::ConnectTarget(const std::shared_ptr<Relay>& self) {
  const tcp::endpoint target = owner_->Target();
  asio::error_code ec;
  constexpr asio::use_awaitable_t<Executor> await;

  outbound_.open(target.protocol(), ec);
  // Set before the connect, so that the first bytes (the visitor's, or the PROXY header) leave
  // at once. Non-blocking for the transfers' own system calls; set now, the connect needs no
  // further call to make it so.
  if (!ec) {
    asio::error_code ignored;
    outbound_.set_option(tcp::no_delay(true), ignored);
    outbound_.non_blocking(true, ignored);
    inbound_.non_blocking(true, ignored);
  }
  // A target on this host may be a listener of ours (a loop the mapping table did not foresee),
  // which may accept the connection before the connect's completion runs here, even on another
  // thread. So the leg is bound to its local end first (the target's own address, which this
  // host has) and registered before it connects: the listener finds it whenever it looks.
  if (!ec && owner_->TargetOnThisHost()) {
    asio::error_code unbound;
    outbound_.bind(tcp::endpoint(target.address(), 0), unbound);
    if (!unbound) RegisterLeg(target);
  }
  asio::steady_timer watchdog(worker_.io, kTargetConnectTimeout);
  watchdog.async_wait([weak = std::weak_ptr<Relay>(self)](const asio::error_code& e) {
    // Not once the connect has finished: its completion and this may come in the same turn.
    if (auto relay = weak.lock(); relay && !e && relay->connecting_) relay->outbound_.close();
  });
  if (!ec) co_await Connect(target, ec);
  connecting_ = false;
  watchdog.cancel();
  if (owner_->Closed()) co_return false;
  if (ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      ec = asio::error::timed_out;
    }
    Log(LogLevel::kWarning, owner_->Name(), ": relay error: cannot reach ",
        FormatEndpoint(target.address(), target.port()), ": ", ec.message());
    Close();
    co_return false;
  }
  if (!registered_) RegisterLeg(target);

  // Keepalive on both legs: a visitor or a target that vanishes without a word must not hold
  // its connection (and the mapping's slot) for ever. The visitor's leg has it, and no delay,
  // from the mapping's listener already (accepted sockets inherit them).
  worker_.KeepaliveSoon(self);
  if (start_.proxy_header != 0) {
    co_await SendProxyHeader(ec);
    if (ec) {
      if (!owner_->Closed()) {
        Log(LogLevel::kWarning, owner_->Name(), ": relay error: cannot send the PROXY header: ", ec.message());
      }
      Close();
      co_return false;
    }
  }
  co_return true;
}

Relay::Task<void> Relay::Connect(const tcp::endpoint& target, asio::error_code& ec) {
  constexpr asio::use_awaitable_t<Executor> await;
  co_await outbound_.async_connect(target, asio::redirect_error(await, ec));
}

void Relay::RegisterLeg(const tcp::endpoint& target) {
  asio::error_code ec;
  const tcp::endpoint local = outbound_.local_endpoint(ec);
  if (ec) return;
  leg_ = {{Unmapped(local.address()), local.port()}, {Unmapped(target.address()), target.port()}};
  legs_.Add(leg_);
  registered_ = true;
}

Relay::Task<void> Relay::SendProxyHeader(asio::error_code& ec) {
  // The visitor's leg as the visitor sees it: its own address, and the mapped address it
  // reached.
  const tcp::endpoint mapped = inbound_.local_endpoint(ec);
  if (ec) co_return;
  const std::string header = start_.proxy_header == 1 ? ProxyHeaderV1(start_.from, mapped)
                                                      : ProxyHeaderV2(start_.from, mapped);
  constexpr asio::use_awaitable_t<Executor> await;
  co_await asio::async_write(outbound_, asio::buffer(header), asio::redirect_error(await, ec));
}

// One direction. Waits for readability without holding anything, then borrows a buffer from
// the thread's pool and moves data until the source has nothing more for
// now, or until it has had its turn. Each chunk is written in full before the next is read, so
// a slow reader holds the writer back through the bounded socket buffers. The end of `from`'s
// stream becomes a shutdown of `to`'s sending side.
Relay::Task<void> Relay::Transfer([[maybe_unused]] std::shared_ptr<Relay> self, Socket& from, Socket& to, Count& count,
                                  bool wait_first) {
  constexpr asio::use_awaitable_t<Executor> await;
  asio::error_code ec;
  // Otherwise the first read comes before the first wait: data may have come before this
  // coroutine ran.
  if (wait_first) co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(await, ec));
  while (!ec) {
    bool turn_over = false;
    turn_over = co_await CopyAvailable(from, to, count, ec);
    if (ec) break;
    if (turn_over) {
      // More may be waiting: the thread's other work first (other relays, a release, timers).
      co_await asio::post(worker_.io, asio::redirect_error(await, ec));
      if (ec) break;
      continue;
    }
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(await, ec));
  }

  if (ec == asio::error::eof && to.is_open() && !one_direction_ended_) {
    one_direction_ended_ = true;
    asio::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;  // the other direction goes on
  }
  // Both directions are done (closing sends the last end of stream), or one failed.
  if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
      !owner_->Closed() && LogEnabled(LogLevel::kDebug)) {
    Log(LogLevel::kDebug, owner_->Name(), ": relay from ", FormatEndpoint(From().address(), From().port()),
        " ended: ", ec.message());
  }
  Close();
}

Relay::Task<bool> Relay::CopyAvailable(Socket& from, Socket& to, Count& count, asio::error_code& ec) {
  constexpr asio::use_awaitable_t<Executor> await;
  auto buffer = worker_.buffers.Take();
  std::size_t moved = 0;
  bool turn_over = false;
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
    Add(count, n);
    moved += n;
    if (moved >= kTurn) {
      turn_over = true;
      break;
    }
  }
  if (ec == asio::error::would_block) ec.clear();
  worker_.buffers.Give(std::move(buffer));
  co_return turn_over;
}

}  // namespace vellbrook::server
