// Control connections that have no mapping yet ("pending"), and the rule that admits a new
// one: a cap per source, a total cap, and random early drop from half of the total cap, so
// that a flood fills the table slowly and a newcomer still gets in now and then. It owns no
// socket; the server asks it on every accepted connection and tells it when a connection
// gets its mapping or goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include <asio/ip/address.hpp>

namespace vellbrook::server {

struct PendingLimits {
  std::size_t max_pending = 256;
  std::size_t max_pending_per_source = 8;
};

class PendingAdmission {
 public:
  // `random` returns a number in [0, 1); it decides the early drops.
  PendingAdmission(PendingLimits limits, std::function<double()> random)
      : limits_(limits), random_(std::move(random)) {}
  void SetLimits(PendingLimits limits) { limits_ = limits; }

  // Takes a slot for connection `id` from `source` (the caller's quota key for the address).
  // Returns nullptr when taken, or the reason the connection is to be dropped.
  const char* Take(std::uint64_t id, const asio::ip::address& source);
  // Gives back the slot of `id`, if it holds one (its mapping was opened, or it closed).
  void Release(std::uint64_t id);

  std::size_t Size() const { return by_id_.size(); }
  std::size_t From(const asio::ip::address& source) const;

 private:
  PendingLimits limits_;
  std::function<double()> random_;
  std::map<std::uint64_t, asio::ip::address> by_id_;
  std::map<asio::ip::address, std::size_t> per_source_;
};

}  // namespace vellbrook::server
