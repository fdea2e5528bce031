// The relay forwarder: each mapped port is a listener in this process, and each connection
// accepted there is relayed to the client's service over a second connection. It works
// everywhere and needs no privilege; the visitor's address reaches the service only in a
// PROXY protocol header, for the target ports the admin chose.
//
// Threads: the server's io thread owns every mapping, its listener and its admission (the caps
// count there, without a lock); each accepted connection is handed to one of the relay threads
// in turn (the first is the server's own), where its data moves. A relay tells its mapping that
// it ended by posting to the server's thread, and a mapping closes its relays by posting to
// theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "forward/forwarder.h"
#include "forward/relay/relay.h"

namespace vellbrook::server {

using RelaySettings = ForwardSettings;

// What all relays of a forwarder share.
struct RelayShared {
  explicit RelayShared(asio::io_context& context) : io(context) {}
  asio::io_context& io;                               // the server's: mappings and admission live here
  OutboundLegs legs;                                  // of relays on every thread
  std::vector<std::unique_ptr<RelayWorker>> workers;  // [0] runs on `io`
  std::size_t next_worker = 0;
  std::map<std::string, std::uint64_t> visitor_refusals;  // by reason, since the start
  // The relay thread for the next connection, in turn.
  RelayWorker& NextWorker() {
    RelayWorker& worker = *workers[next_worker];
    next_worker = (next_worker + 1) % workers.size();
    return worker;
  }
};

// One mapping's listener and its relays. Relays keep it alive until they have all ended. Only
// the server's io thread calls it, except through Relay::Owner.
class RelayMapping : public Relay::Owner, public std::enable_shared_from_this<RelayMapping> {
 public:
  RelayMapping(RelayShared& shared, const RelaySettings& settings, const ForwardSpec& spec);

  // Opens the listener; returns the refusal reason or an empty string.
  std::string Listen();
  asio::awaitable<void> AcceptRelays(std::shared_ptr<RelayMapping> self);
  // Closes the listener and every relay at once.
  void Close();
  // Logs and counts a visitor turned away (the caller closes its connection).
  // `block` is the visitor's address as its per-visitor limit counts it.
  void Refuse(const asio::ip::tcp::endpoint& visitor, const asio::ip::address& block, const std::string& reason);

  // Relay::Owner
  bool Closed() const override { return closed_.load(std::memory_order_acquire); }
  const std::string& Name() const override { return name_; }
  const asio::ip::tcp::endpoint& Target() const override { return target_; }
  std::uint16_t MappedPort() const override { return listen_.port(); }
  void RelayEnded(const Relay& relay) override;

  MappingCounters Counters() const;
  // Closes the relays that have been idle for `limit`.
  void CloseIdle(std::chrono::steady_clock::time_point now, std::chrono::seconds limit);
  // Settings read again on reload: they judge the connections that arrive from now on.
  void SetSettings(const RelaySettings& settings) { settings_ = settings; }

 private:
  // An admitted connection, from its accept until the server's thread hears that it ended.
  struct Admitted {
    std::weak_ptr<Relay> relay;
    asio::ip::address block;  // the per-visitor count it was counted under
  };
  // The relays that exist now (weak references taken on this thread).
  std::vector<std::shared_ptr<Relay>> LiveRelays() const;
  // On the server's thread: gives back the admitted connection's slots.
  void Ended(std::uint64_t id, std::uint64_t to_target, std::uint64_t to_visitor);

  RelayShared& shared_;
  RelaySettings settings_;
  std::string name_;
  asio::ip::tcp::endpoint listen_;
  asio::ip::tcp::endpoint target_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> closed_{false};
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
  std::map<std::string, std::uint64_t> VisitorRefusals() const override { return shared_.visitor_refusals; }
  bool IsOwnConnection(const asio::ip::tcp::socket& accepted, const asio::ip::tcp::endpoint& peer) const override;
  void Stop() override;
  // Settings read again on reload, for every mapping, open or to come (not the thread count).
  void SetSettings(const ForwardSettings& settings) override;
  // The relay threads, the server's own among them.
  std::size_t Threads() const { return shared_.workers.size(); }

 private:
  // Every so often, closes relayed connections that have been idle too long.
  void ArmIdleSweep();
  // Lets the relay threads run out of work and joins them.
  void JoinThreads();

  // The relay threads beyond the server's own: their io_contexts, kept running until the end.
  std::vector<std::unique_ptr<asio::io_context>> thread_io_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> thread_work_;
  std::vector<std::thread> threads_;
  RelayShared shared_;
  RelaySettings settings_;
  std::map<std::uint64_t, std::shared_ptr<RelayMapping>> mappings_;
  asio::steady_timer idle_sweep_;
  bool sweeping_ = false;
  bool stopped_ = false;
};

}  // namespace vellbrook::server
