// The pending connections' caps and early drop.
#include "control/pending_admission.h"

#include <algorithm>

namespace vellbrook::server {

// The per-source cap is checked before the total cap, so a source already at its own cap gets that
// reason even when the table is also full. Only a connection that passes all three checks changes
// either map.
const char* PendingAdmission::Take(std::uint64_t id, const asio::ip::address& source) {
  const std::size_t total = by_id_.size();
  const std::size_t early = limits_.max_pending / 2;
  if (From(source) >= limits_.max_pending_per_source) {
    return "too many pending connections from this address";
  }
  if (total >= limits_.max_pending) return "too many pending connections";
  // With max_pending 256, early is 128. At 192 pending, fill is 64 / 128 = 0.5, so a draw below
  // 0.65 drops the connection. At 128 pending, fill is 0 and the chance is 0.3.
  if (total >= early) {
    // From 30 % at half of the cap up to 100 % at the cap, as sshd's MaxStartups does.
    const double fill = static_cast<double>(total - early) /
                        static_cast<double>(std::max<std::size_t>(limits_.max_pending - early, 1));
    if (random_() < 0.3 + 0.7 * fill) return "too many pending connections (random early drop)";
  }
  by_id_.emplace(id, source);
  ++per_source_[source];
  return nullptr;
}

void PendingAdmission::Release(std::uint64_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  // The source's count is erased when it reaches zero, so From() reports 0 again. An id without a
  // slot is ignored, so a second Release of the same id changes nothing.
  if (auto source = per_source_.find(it->second); source != per_source_.end() && --source->second == 0) {
    per_source_.erase(source);
  }
  by_id_.erase(it);
}

std::size_t PendingAdmission::From(const asio::ip::address& source) const {
  auto it = per_source_.find(source);
  return it == per_source_.end() ? 0 : it->second;
}

}  // namespace vellbrook::server
