// One relayed connection on Linux: a visitor's connection to a mapped port and the connection it
// opens to the client's service (its target leg), both watched edge-triggered by its relay
// thread's event loop; data moves between them through kernel pipes (splice), so it never
// enters this process. A relay lives on one relay thread; it knows whoever accepted it only
// through RelayOwner.
#pragma once
#ifdef __linux__

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include "common/limits.h"
#include "forward/relay/buffer_pool.h"
#include "forward/relay/event_loop_linux.h"
#include "forward/relay/relay_common.h"
#include "platform/splice_linux.h"

namespace vellbrook::server {

class Relay;

// Relays waiting for something a fixed time after they joined, in the order they joined: one
// timer for the first serves them all, and a relay that is done waiting earlier leaves at once,
// with no allocation either way. A relay is in one queue at most. On its loop's thread.
class RelayQueue {
 public:
  RelayQueue(EventLoop& loop, EventLoop::Clock::duration delay, void (*due)(Relay&))
      : loop_(loop), delay_(delay), due_(due) {}
  RelayQueue(const RelayQueue&) = delete;
  RelayQueue& operator=(const RelayQueue&) = delete;

  void Add(Relay& relay);
  // Takes `relay` out of the queue it is in, if any.
  static void Remove(Relay& relay);

 private:
  void Arm();

  EventLoop& loop_;
  EventLoop::Clock::duration delay_;
  void (*due_)(Relay&);
  Relay* first_ = nullptr;
  Relay* last_ = nullptr;
  bool armed_ = false;
};

// A relay thread: its event loop and what its relays share, the pools they borrow from while
// data moves and the queues of their young target legs. Used on its thread only, but for
// `loop`'s own cross-thread calls and the count of relays.
class RelayWorker {
 public:
  explicit RelayWorker(std::size_t max_pipes);

  EventLoop loop;
  BufferPool buffers{32};
  PipePool pipes;
  // A target leg whose connect has not finished within kTargetConnectTimeout is given up.
  RelayQueue connecting;
  // A target leg gets its keepalive about a second after it connected: setting it takes five
  // system calls, which a relayed connection that is over by then (most short ones) is spared.
  // The visitor's leg has it from its listener already.
  RelayQueue young;
  // Relays started and not yet closed; read from any thread.
  std::size_t Relays() const { return relays_.load(std::memory_order_relaxed); }
  void RelayStarted() { relays_.fetch_add(1, std::memory_order_relaxed); }
  void RelayClosed() { relays_.fetch_sub(1, std::memory_order_relaxed); }
  // At shutdown: no keepalive is set any more.
  void StopKeepalives() { keepalives_stopped = true; }
  bool keepalives_stopped = false;

 private:
  std::atomic<std::size_t> relays_{0};
};

// A visitor's accepted connection (non-blocking) until a relay takes it; closed if none does.
class AcceptedSocket {
 public:
  explicit AcceptedSocket(int fd) : fd_(fd) {}
  AcceptedSocket(AcceptedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  ~AcceptedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Release() { return std::exchange(fd_, -1); }
  // As OutboundLegs::Contains asks it.
  asio::ip::tcp::endpoint local_endpoint(asio::error_code& ec) const;

 private:
  int fd_;
};

class Relay : public RelayCounts, public std::enable_shared_from_this<Relay> {
 public:
  using Owner = RelayOwner;
  using Inbound = AcceptedSocket;

  // `owner` stays alive as long as the relay. `inbound` and the relay belong to `worker`;
  // `legs` is shared by every thread.
  Relay(RelayWorker& worker, OutboundLegs& legs, std::shared_ptr<Owner> owner, Inbound inbound,
        const RelayStart& start);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Connects the target leg, then moves data both ways until the end; the relay keeps itself
  // alive until then. On the worker's thread.
  void Start(std::shared_ptr<Relay> self);
  // Closes both legs: on the relay's own thread only (see CloseFromAnyThread).
  void Close();
  // Asks the relay's thread to close it.
  void CloseFromAnyThread();
  // Keepalive on the target leg (see RelayWorker::young); on the relay's thread.
  void EnableTargetKeepalive();
  // Gives up a connect that is still under way (see RelayWorker::connecting).
  void ConnectTimedOut();

 private:
  friend class RelayQueue;
  // Its place in a RelayQueue.
  struct QueuePlace {
    RelayQueue* queue = nullptr;
    Relay* previous = nullptr;
    Relay* next = nullptr;
    EventLoop::Clock::time_point due;
  };

  // One leg's events.
  struct Leg final : EventLoop::Handler {
    Leg(Relay& r, bool target) : relay(r), is_target(target) {}
    void OnEvents(std::uint32_t events) override { relay.OnEvents(is_target, events); }
    Relay& relay;
    bool is_target;
    int fd = -1;
    bool writability_watched = false;
  };
  // One direction: what is on its way from `from` to `to` sits in a pipe, or (when the thread
  // has no pipe to lend, and for the PROXY header) in a buffer.
  struct Direction {
    Direction(Leg& source, Leg& sink, Count& moved) : from(source), to(sink), count(moved) {}
    Leg& from;
    Leg& to;
    Count& count;
    Pipe pipe;
    std::size_t in_pipe = 0;
    std::unique_ptr<char[]> buffer;
    std::size_t buffered_from = 0;  // what of the buffer is still to be written
    std::size_t buffered_to = 0;
    std::size_t not_data = 0;   // of what is buffered, the PROXY header's bytes (not counted)
    bool ended = false;         // `from` has sent its end, and `to` was told
    bool turn_pending = false;  // its turn was over, and its next one is queued
  };
  enum class Moved { kWaiting, kTurnOver, kEnded, kFailed };

  void OnEvents(bool target_leg, std::uint32_t events);
  // The target leg's connect has finished (`error` 0: well).
  void Connected(int error);
  // Sends the PROXY protocol header first on the target leg; false if that failed.
  bool SendProxyHeader();
  // Moves what `d` can move now; then acts on how it went. `only_data`: the event that asks for
  // it said only that data came to `d.from` (see OnlyData).
  void Pump(Direction& d, bool only_data);
  Moved Move(Direction& d, bool only_data, int& error);
  // Ends the relay after a failure on either leg (`error`: what it was).
  void Fail(int error);
  // Writes out what `d` holds; false on a failure. `d` may still hold data after (`to` full).
  bool Flush(Direction& d, int& error);
  // From now on `leg`'s writability is an event too (it cannot take what a direction holds);
  // false with errno set if that failed.
  bool WatchWritability(Leg& leg);
  bool Holds(const Direction& d) const { return d.in_pipe > 0 || d.buffered_from < d.buffered_to; }
  void GiveBack(Direction& d);
  void RegisterLeg(const asio::ip::tcp::endpoint& target);
  void LogFailure(const char* what, int error) const;

  RelayWorker& worker_;
  QueuePlace queued_;
  OutboundLegs& legs_;
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<Relay> self_;  // while the relay runs
  Leg inbound_;
  Leg outbound_;
  Direction to_target_direction_;
  Direction to_visitor_direction_;
  OutboundLegs::Leg leg_;
  bool registered_ = false;
  bool connecting_ = false;
  std::uint32_t visitor_events_ = 0;  // what the visitor's leg reported while the target's connected
  bool closed_ = false;
};

}  // namespace vellbrook::server

#endif
