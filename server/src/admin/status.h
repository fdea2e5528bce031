// What the admin endpoint shows: plain copies of the server's state, taken on the io thread and
// then read on the admin thread without any lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellbrook::server::admin {

struct MappingStatus {
  std::uint64_t id = 0;
  std::string client;  // the requester's address, as text
  std::uint16_t local_port = 0;
  std::uint16_t mapped_port = 0;
  std::string forward;  // "relay" or "nat"
  std::chrono::system_clock::time_point since;
  std::uint64_t connections_open = 0;
  std::uint64_t connections_total = 0;
  // From visitors to the client's port, and back. Empty where nothing counts them (kernel
  // forwarding without conntrack accounting).
  std::optional<std::uint64_t> bytes_to_client;
  std::optional<std::uint64_t> bytes_from_client;
};

// Totals since the server started, ended mappings included.
struct ServerCounters {
  std::uint64_t control_connections = 0;
  std::uint64_t relayed_connections = 0;
  std::uint64_t bytes_to_client = 0;
  std::uint64_t bytes_from_client = 0;
  std::map<std::string, std::uint64_t> refusals;  // by reason
};

struct ServerStatus {
  std::vector<MappingStatus> mappings;  // by mapped port
  ServerCounters counters;
  std::vector<std::size_t> relay_thread_connections;  // open, per relay thread
};

}  // namespace vellbrook::server::admin
