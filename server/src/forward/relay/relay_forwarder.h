// The relay forwarder: each mapped port is a listener in this process, and each connection
// accepted there is relayed to the client's service over a second connection. It works
// everywhere and needs no privilege; the visitor's address reaches the service only in a
// PROXY protocol header, for the target ports the admin chose.
//
// Threads: the relay threads share every mapped port's connections, and a connection stays on
// the thread that accepted it. On Linux each relay thread runs an event loop of its own and
// every thread watches the port's one listener exclusively, so that the kernel wakes one idle
// thread per connection (relay_listeners_linux.cpp); elsewhere the first relay thread is the
// server's own, and each has a listener of its own in one SO_REUSEPORT group where there is
// one (relay_listeners_asio.cpp). A mapping admits and counts its connections under one small
// lock, taken once when a connection arrives and once when it ends, never while data moves; so
// the caps are exact whichever thread a visitor lands on. The server's thread owns the
// mappings: opening, closing (which closes the listener on every thread before it returns, and
// asks every relay's thread to close it), counting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "common/accept_backoff.h"
#include "forward/forwarder.h"
#include "forward/relay/relay.h"

namespace vellbrook::server {

using RelaySettings = ForwardSettings;

// What all relays of a forwarder share.
struct RelayShared {
  explicit RelayShared(asio::io_context& context) : io(context) {}
  asio::io_context& io;                               // the server's: mappings live here
  OutboundLegs legs;                                  // of relays on every thread
  std::vector<std::unique_ptr<RelayWorker>> workers;  // asio: [0] runs on `io`

  void CountRefusal(const std::string& reason) {
    std::lock_guard lock(refusals_mutex);
    ++visitor_refusals[reason];
  }
  std::map<std::string, std::uint64_t> VisitorRefusals() const {
    std::lock_guard lock(refusals_mutex);
    return visitor_refusals;
  }

 private:
  mutable std::mutex refusals_mutex;
  std::map<std::string, std::uint64_t> visitor_refusals;  // by reason, since the start
};

// One mapping's listeners (one per relay thread) and its relays. Relays keep it alive until
// they have all ended. Its public functions are for the server's thread, except through
// RelayOwner.
class RelayMapping : public RelayOwner, public std::enable_shared_from_this<RelayMapping> {
 public:
  RelayMapping(RelayShared& shared, const RelaySettings& settings, const ForwardSpec& spec);

  // Opens the listeners; returns the refusal reason or an empty string. (On Linux every relay
  // thread accepts from here on.)
  std::string Listen();
  // Starts accepting on every relay thread (elsewhere than on Linux).
  void Start();
  // Closes every listener, then every relay, at once.
  void Close();

  // RelayOwner
  bool Closed() const override { return closed_.load(std::memory_order_acquire); }
  const std::string& Name() const override { return name_; }
  const asio::ip::tcp::endpoint& Target() const override { return target_; }
  std::uint16_t MappedPort() const override { return listen_.port(); }
  bool TargetOnThisHost() const override { return target_on_this_host_; }
  void RelayEnded(const Relay& relay) override;

  MappingCounters Counters() const;
  // Closes the relays that have been idle for `limit`.
  void CloseIdle(std::chrono::steady_clock::time_point now, std::chrono::seconds limit);
  // Settings read again on reload: they judge the connections that arrive from now on.
  void SetSettings(const RelaySettings& settings);

 private:
  // An admitted connection, from its accept until its relay ends.
  struct Admitted {
    std::weak_ptr<Relay> relay;
    asio::ip::address block;  // the per-visitor count it was counted under
  };
#ifdef __linux__
  // One relay thread's watch on the listener.
  struct Listener final : EventLoop::Handler {
    Listener(RelayMapping& m, RelayWorker& w) : mapping(m), worker(w) {}
    void OnEvents(std::uint32_t events) override;
    // After a failed accept, this thread stops watching the listener for a while.
    void PauseAfterFailure();
    // Lets the other threads take the next connections first while this one is the busier.
    void TakeTurns();
    RelayMapping& mapping;
    RelayWorker& worker;
    AcceptBackoff backoff;
    bool watching = false;  // on the worker's thread, but for Listen()
    bool closed = false;    // on the worker's thread
  };
  int listener_fd_ = -1;
#else
  struct Listener {
    RelayWorker& worker;
    asio::ip::tcp::acceptor acceptor;
  };

  // Accepts on one relay thread's listener, and relays there what it admits. `self` keeps the
  // mapping alive until the listener is closed.
  asio::awaitable<void> AcceptRelays(std::shared_ptr<RelayMapping> self, Listener& listener);
#endif
  // A connection accepted on `worker`'s thread: relayed there, or turned away (and closed).
  void Accepted(RelayWorker& worker, Relay::Inbound inbound, const asio::ip::tcp::endpoint& from);
  // What Admit decided: a relay, or a refusal reason (neither once the mapping closed), and the
  // visitor's block as its per-visitor limit counts it.
  struct Admission {
    std::shared_ptr<Relay> relay;
    const char* refusal = nullptr;
    asio::ip::address block;
  };
  // Counts the visitor in, or says why not.
  Admission Admit(RelayWorker& worker, Relay::Inbound& inbound, const asio::ip::tcp::endpoint& from);
  // Logs and counts a visitor turned away (the caller closes its connection).
  void Refuse(const asio::ip::tcp::endpoint& visitor, const asio::ip::address& block, const char* reason);
  // The relays that exist now.
  std::vector<std::shared_ptr<Relay>> LiveRelays() const;
  // Runs `close` on each listener's thread and returns once all have run.
  void CloseListeners();

  RelayShared& shared_;
  std::string name_;
  asio::ip::tcp::endpoint listen_;
  asio::ip::tcp::endpoint target_;
  bool target_on_this_host_;
  std::vector<std::unique_ptr<Listener>> listeners_;  // one per relay thread, in its order
  std::atomic<bool> closed_{false};

  // Admission: what every listener's thread reads and changes when a connection arrives or
  // ends, and the server's thread when it counts, reloads or closes.
  mutable std::mutex admission_;
  RelaySettings settings_;
  std::map<std::uint64_t, Admitted> relays_;              // by relay id
  std::map<asio::ip::address, std::size_t> per_visitor_;  // admitted relays by visitor block
  std::uint64_t accepted_ = 0;
  std::uint64_t ended_to_target_ = 0;  // totals of relays that have ended
  std::uint64_t ended_to_visitor_ = 0;
};

class RelayForwarder : public Forwarder {
 public:
  RelayForwarder(asio::io_context& io, RelaySettings settings);
  ~RelayForwarder() override;

  const char* Name() const override { return "relay"; }
  std::string Open(const ForwardSpec& spec) override;
  void Close(std::uint64_t id) override;
  MappingCounters Counters(std::uint64_t id) const override;
  std::map<std::string, std::uint64_t> VisitorRefusals() const override { return shared_.VisitorRefusals(); }
  std::vector<std::size_t> RelayThreadConnections() const override;
  bool IsOwnConnection(const asio::ip::tcp::socket& accepted, const asio::ip::tcp::endpoint& peer) const override;
  void Stop() override;
  // Settings read again on reload, for every mapping, open or to come (not the thread count).
  void SetSettings(const ForwardSettings& settings) override;
  // The relay threads (elsewhere than on Linux the server's own among them).
  std::size_t Threads() const { return shared_.workers.size(); }

 private:
  // Every so often, closes relayed connections that have been idle too long.
  void ArmIdleSweep();
  // Makes the relay threads and starts them.
  void StartThreads();
  // At stop: no keepalive is set any more, and each thread ends once its last relay has.
  void StopThreads();
  // Lets the relay threads run out of work and joins them.
  void JoinThreads();

#ifndef __linux__
  // The relay threads beyond the server's own: their io_contexts, kept running until the end.
  std::vector<std::unique_ptr<asio::io_context>> thread_io_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> thread_work_;
#endif
  std::vector<std::thread> threads_;
  RelayShared shared_;
  RelaySettings settings_;
  std::map<std::uint64_t, std::shared_ptr<RelayMapping>> mappings_;
  asio::steady_timer idle_sweep_;
  bool sweeping_ = false;
  bool stopped_ = false;
};

}  // namespace vellbrook::server
