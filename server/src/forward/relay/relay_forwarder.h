// The relay forwarder: each mapped port is a listener in this process, and each connection
// accepted there is relayed to the client's service over a second connection. It works
// everywhere and needs no privilege; the visitor's address does not reach the service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "forward/forwarder.h"
#include "forward/relay/relay.h"

namespace vellbrook::server {

using RelaySettings = ForwardSettings;

// One mapping's listener and its relays. Relays keep it alive until they have all ended.
class RelayMapping : public std::enable_shared_from_this<RelayMapping> {
 public:
  RelayMapping(RelayShared& shared, const RelaySettings& settings, const ForwardSpec& spec);

  // Opens the listener; returns the refusal reason or an empty string.
  std::string Listen();
  asio::awaitable<void> AcceptRelays(std::shared_ptr<RelayMapping> self);
  // Closes the listener and every relay at once.
  void Close();
  // Logs and counts a visitor turned away (the caller closes its connection).
  // `block` is the visitor's address as its per-visitor limit counts it.
  void Refuse(const asio::ip::tcp::endpoint& visitor, const asio::ip::address& block,
              const std::string& reason);

  bool Closed() const { return closed_; }
  const std::string& Name() const { return name_; }
  const asio::ip::tcp::endpoint& Target() const { return target_; }
  std::uint16_t MappedPort() const { return listen_.port(); }
  MappingCounters Counters() const;

  // Called by each relay when it starts and when it ends.
  void RelayStarted(Relay* relay) { relays_.insert(relay); }
  void RelayEnded(Relay* relay);
  // Closes the relays that have been idle for `limit`.
  void CloseIdle(std::chrono::steady_clock::time_point now, std::chrono::seconds limit);
  // Settings read again on reload: they judge the connections that arrive from now on.
  void SetSettings(const RelaySettings& settings) { settings_ = settings; }

 private:
  RelayShared& shared_;
  RelaySettings settings_;
  std::string name_;
  asio::ip::tcp::endpoint listen_;
  asio::ip::tcp::endpoint target_;
  asio::ip::tcp::acceptor acceptor_;
  bool closed_ = false;
  std::unordered_set<Relay*> relays_;
  std::map<asio::ip::address, std::size_t> per_visitor_;  // open relays by visitor block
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
  bool IsOwnConnection(const asio::ip::tcp::socket& accepted,
                       const asio::ip::tcp::endpoint& peer) const override;
  void Stop() override;
  void SetSettings(const ForwardSettings& settings) override;

 private:
  // Every so often, closes relayed connections that have been idle too long.
  void ArmIdleSweep();

  RelayShared shared_;
  RelaySettings settings_;
  std::map<std::uint64_t, std::shared_ptr<RelayMapping>> mappings_;
  asio::steady_timer idle_sweep_;
  bool sweeping_ = false;
  bool stopped_ = false;
};

}  // namespace vellbrook::server
