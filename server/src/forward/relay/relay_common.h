// What every relayed connection has, whichever event loop moves its data: how it starts, what
// it asks of the mapping that accepted it, and the register of target legs that finds loops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "common/address.h"

namespace vellbrook::server {

// The local and remote ends of every target leg the relays have open. Linux reuses an
// ephemeral port for connections to different destinations, so a connection that comes back
// into the server is recognised by both of its ends matching a leg.
class OutboundLegs {
 public:
  using Leg = std::pair<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint>;  // local, remote
  void Add(const Leg& leg) {
    std::lock_guard lock(mutex_);
    legs_.insert(leg);
  }
  void Remove(const Leg& leg) {
    std::lock_guard lock(mutex_);
    auto [first, last] = legs_.equal_range(leg.first);
    for (auto it = first; it != last; ++it) {
      if (it->second == leg.second) {
        legs_.erase(it);
        return;
      }
    }
  }
  // Whether a connection from `peer` is one of our legs. Its local end is asked for only when
  // `peer` is the local end of a leg, which is rare.
  template <typename Socket>
  bool Contains(const asio::ip::tcp::endpoint& peer, const Socket& accepted) const;

 private:
  // Relays on every io thread add and remove legs; a connect and a close take it once each.
  mutable std::mutex mutex_;
  std::multimap<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint> legs_;
};

// How a relay starts: what it needs beyond its sockets, fixed for its lifetime.
struct RelayStart {
  std::uint64_t id = 0;                // unique within its owner
  asio::ip::tcp::endpoint from;        // the visitor
  std::chrono::seconds keepalive{60};  // for the target leg
  unsigned proxy_header = 0;           // PROXY protocol version to send first; 0: none
};

class Relay;

// What a relay is whichever event loop moves its data: how it started, the bytes it has moved
// and how long it has been idle.
class RelayCounts {
 public:
  explicit RelayCounts(const RelayStart& start) : start_(start) {}

  std::uint64_t Id() const { return start_.id; }
  // Bytes moved so far; readable from any thread.
  std::uint64_t ToTarget() const { return to_target_.load(std::memory_order_relaxed); }
  std::uint64_t ToVisitor() const { return to_visitor_.load(std::memory_order_relaxed); }
  const asio::ip::tcp::endpoint& From() const { return start_.from; }
  // Called now and then by the idle sweep (always from the same thread): true once no byte has
  // moved either way for `limit` (measured from the first sweep that saw the connection's byte
  // count unchanged, so the data path itself never reads a clock).
  bool IdleFor(std::chrono::steady_clock::time_point now, std::chrono::seconds limit) {
    const std::uint64_t bytes = ToTarget() + ToVisitor();
    if (bytes != swept_bytes_) {
      swept_bytes_ = bytes;
      quiet_since_ = now;
      return false;
    }
    return now - quiet_since_ >= limit;
  }

 protected:
  // A byte count with one writer (the relay's thread) and readers anywhere.
  using Count = std::atomic<std::uint64_t>;
  static void Add(Count& count, std::size_t n) {
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  RelayStart start_;
  Count to_target_{0};
  Count to_visitor_{0};
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

 private:
  std::uint64_t swept_bytes_ = ~std::uint64_t{0};  // both directions, at the last sweep
  std::chrono::steady_clock::time_point quiet_since_;
};

// What a relay asks of whoever accepted it (a mapping). Everything but RelayEnded is fixed
// or atomic, so a relay may ask it from any thread.
class RelayOwner {
 public:
  virtual const std::string& Name() const = 0;
  virtual const asio::ip::tcp::endpoint& Target() const = 0;
  virtual std::uint16_t MappedPort() const = 0;
  // Whether the target is one of this host's addresses (see ForwardSpec).
  virtual bool TargetOnThisHost() const = 0;
  // True once the owner closes: a relay still connecting ends without a word.
  virtual bool Closed() const = 0;
  // The relay is going away (called from its destructor: on its own thread, or on whichever
  // thread let go of it last).
  virtual void RelayEnded(const Relay& relay) = 0;

 protected:
  ~RelayOwner() = default;
};

template <typename Socket>
bool OutboundLegs::Contains(const asio::ip::tcp::endpoint& peer, const Socket& accepted) const {
  std::lock_guard lock(mutex_);
  auto [first, last] = legs_.equal_range({Unmapped(peer.address()), peer.port()});
  if (first == last) return false;
  asio::error_code ec;
  const auto local = accepted.local_endpoint(ec);
  if (ec) return false;
  const asio::ip::tcp::endpoint ours(Unmapped(local.address()), local.port());
  for (auto it = first; it != last; ++it) {
    if (it->second == ours) return true;
  }
  return false;
}

}  // namespace vellbrook::server
