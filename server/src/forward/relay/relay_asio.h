// One relayed connection where the relay threads run asio (systems other than Linux): a
// visitor's connection to a mapped port, the connection it opens to the client's service (its
// target leg), and two transfer coroutines, one per direction. A relay runs on one io thread;
// it knows whoever accepted it only through RelayOwner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "common/address.h"
#include "common/limits.h"
#include "forward/relay/buffer_pool.h"
#include "forward/relay/relay_common.h"

namespace vellbrook::server {

class Relay;

// What the relays of one io thread share: the pools they borrow from while data moves, and
// the timer that gives target legs their keepalive. Used on that thread only.
class RelayWorker {
 public:
  explicit RelayWorker(asio::io_context& context) : io(context), keepalive_timer_(context) {}

  asio::io_context& io;
  BufferPool buffers{32};

  // A target leg gets its keepalive about a second after it connected: setting it takes five
  // system calls, which a relayed connection that is over by then (most short ones) is spared.
  // The visitor's leg has it from its listener already.
  void KeepaliveSoon(std::weak_ptr<Relay> relay);
  // At shutdown: no keepalive is set any more, and the timer no longer holds the thread.
  void StopKeepalives();
  // Relays started and not yet ended; read from any thread.
  std::size_t Relays() const { return relays_.load(std::memory_order_relaxed); }
  void RelayStarted() { relays_.fetch_add(1, std::memory_order_relaxed); }
  void RelayEnded() { relays_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::vector<std::weak_ptr<Relay>> keepalive_due_;
  asio::steady_timer keepalive_timer_;
  std::atomic<std::size_t> relays_{0};
  bool keepalive_armed_ = false;
  bool stopped_ = false;
};

class Relay : public RelayCounts, public std::enable_shared_from_this<Relay> {
 public:
  using Owner = RelayOwner;

  // The relay's sockets and coroutines use the io_context's own executor type rather than
  // any_io_executor: it is smaller, and an idle relayed connection is mostly these objects.
  using Executor = asio::io_context::executor_type;
  using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
  template <typename T>
  using Task = asio::awaitable<T, Executor>;
  // A visitor's accepted connection, as a relay takes it.
  using Inbound = Socket;

  // `owner` stays alive as long as the relay. `inbound` and the relay belong to `worker`'s
  // io_context; `legs` is shared by every thread.
  Relay(RelayWorker& worker, OutboundLegs& legs, std::shared_ptr<Owner> owner, Socket inbound, const RelayStart& start);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Connects the target leg, then moves data both ways until the end, on the worker's thread.
  void Start(std::shared_ptr<Relay> self);
  // Closes both legs: on the relay's own thread only (see CloseFromAnyThread).
  void Close();
  // Asks the relay's thread to close it.
  void CloseFromAnyThread();
  // Keepalive on the target leg (see RelayWorker::KeepaliveSoon); on the relay's thread.
  void EnableTargetKeepalive();

 private:
  Task<void> Run(std::shared_ptr<Relay> self);

  // Connects the target leg and sends the PROXY header if there is one; false (the relay
  // closed) if that failed. A coroutine of its own, so the connect's state is freed once it is
  // done.
  Task<bool> ConnectTarget(const std::shared_ptr<Relay>& self);
  // Enters the target leg in the register of legs, from its local end.
  void RegisterLeg(const asio::ip::tcp::endpoint& target);
  // Sends the PROXY protocol header on the target leg.
  Task<void> SendProxyHeader(asio::error_code& ec);
  // Connects the target leg; `ec` says how it went.
  Task<void> Connect(const asio::ip::tcp::endpoint& target, asio::error_code& ec);
  // One direction; `wait_first`: wait for `from` to be readable before the first read.
  Task<void> Transfer(std::shared_ptr<Relay> self, Socket& from, Socket& to, Count& count, bool wait_first);
  // Moves what `from` has now to `to`; ends when `from` has nothing more for the moment
  // (error cleared) or for good (eof or another error), or when this direction has had its turn
  // (then true: more may be waiting).
  Task<bool> CopyAvailable(Socket& from, Socket& to, Count& count, asio::error_code& ec);

  RelayWorker& worker_;
  OutboundLegs& legs_;
  std::shared_ptr<Owner> owner_;
  Socket inbound_;
  Socket outbound_;
  OutboundLegs::Leg leg_;
  bool registered_ = false;
  bool started_relay_ = false;
  bool connecting_ = true;  // until the target leg's connect has finished, well or not
  bool one_direction_ended_ = false;
};

}  // namespace vellbrook::server
