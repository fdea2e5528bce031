// Admission rules of the mapping table.
#include "control/mapping_table.h"

#include <algorithm>

#include "common/address.h"

namespace vellbrook::server {
namespace {

// True when a connection to `target` would arrive at a listener bound to `listener`.
// `target_is_local` is asked only for a wildcard listener on the same port.
template <typename IsLocal>
bool Reaches(const asio::ip::tcp::endpoint& listener, const asio::ip::address& target_address,
             std::uint16_t target_port, IsLocal&& target_is_local) {
  if (listener.port() != target_port) return false;
  const auto bound = Unmapped(listener.address());
  if (bound.is_unspecified()) return target_is_local();
  return bound == target_address;
}

}  // namespace

asio::ip::address QuotaKey(const asio::ip::address& client, unsigned v6_prefix, bool local) {
  const auto address = Unmapped(client);
  if (local || address.is_loopback()) return asio::ip::address_v4::loopback();
  return AddressBlock(address, v6_prefix);
}

Admission MappingTable::Check(const Mapping& candidate, const HostAddressCheck& host_has) const {
  if (candidate.mapped_port < limits_.ports_low || candidate.mapped_port > limits_.ports_high) {
    return {"port not allowed", std::nullopt};
  }
  const Mapping* replaced = FindByPort(candidate.mapped_port);
  if (replaced) {
    // Local users share their addresses: the same address is the same client only as the same
    // user, and an owner that could not be told is nobody's.
    const bool same_owner = replaced->owner && replaced->owner == candidate.owner;
    if (replaced->client != candidate.client || (replaced->local && local_owners_known_ && !same_owner)) {
      return {"port in use", std::nullopt};
    }
  }

  const auto client_key = QuotaKey(candidate.client, limits_.client_prefix_v6, candidate.local);
  std::size_t total = 0;
  std::size_t of_client = 0;
  for (const auto& [port, other] : by_port_) {
    if (&other == replaced) continue;
    ++total;
    if (QuotaKey(other.client, limits_.client_prefix_v6, other.local) == client_key) ++of_client;
  }
  if (total >= limits_.max_mappings || of_client >= limits_.max_mappings_per_client) {
    return {"too many mappings", std::nullopt};
  }
  if (WouldLoop(candidate, replaced, host_has)) return {"mapping would loop", std::nullopt};
  Admission admitted;
  if (replaced) admitted.replaces = replaced->id;
  return admitted;
}

bool MappingTable::WouldLoop(const Mapping& candidate, const Mapping* replaced,
                             const HostAddressCheck& host_has) const {
  auto is_local = [&](const Mapping& m) {
    return m.local || m.client.is_loopback() || m.client == m.server_address || host_has(m.client);
  };
  std::optional<bool> candidate_local;  // worked out at most once
  auto candidate_is_local = [&] {
    if (!candidate_local) candidate_local = is_local(candidate);
    return *candidate_local;
  };
  const asio::ip::tcp::endpoint new_listener(candidate.listen_address, candidate.mapped_port);
  auto into = [&](const asio::ip::tcp::endpoint& listener) {
    return Reaches(listener, candidate.client, candidate.local_port, candidate_is_local);
  };
  // The candidate's target is one of our listeners, its own included...
  if (std::any_of(control_endpoints_.begin(), control_endpoints_.end(), into)) return true;
  if (into(new_listener)) return true;
  for (const auto& [port, other] : by_port_) {
    if (&other == replaced) continue;
    if (into({other.listen_address, other.mapped_port})) return true;
    // ...or an existing mapping's target is the candidate's listener.
    if (Reaches(new_listener, other.client, other.local_port, [&] { return is_local(other); })) {
      return true;
    }
  }
  return false;
}

void MappingTable::Add(Mapping mapping) {
  const auto port = mapping.mapped_port;
  by_port_.insert_or_assign(port, std::move(mapping));
}

void MappingTable::Remove(std::uint64_t id) {
  for (auto it = by_port_.begin(); it != by_port_.end(); ++it) {
    if (it->second.id == id) {
      by_port_.erase(it);
      return;
    }
  }
}

const Mapping* MappingTable::FindByPort(std::uint16_t mapped_port) const {
  auto it = by_port_.find(mapped_port);
  return it == by_port_.end() ? nullptr : &it->second;
}

}  // namespace vellbrook::server
