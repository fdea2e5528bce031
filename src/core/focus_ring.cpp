// The focus ring and where Tab, Shift+Tab and activation put the focus.
#include "core/focus_ring.h"

#include <algorithm>

namespace vellbrook {
namespace {

bool InRing(const FocusCandidate& m) noexcept { return m.tabStop && m.exists && m.visible && m.enabled; }

}  // namespace

std::vector<std::size_t> FocusRing(std::span<const FocusCandidate> members) {
  std::vector<std::size_t> ring;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (InRing(members[i])) ring.push_back(i);
  // Lowest key first; among equal keys the member described last comes first.
  std::sort(ring.begin(), ring.end(), [&](std::size_t a, std::size_t b) {
    if (members[a].tabOrderKey != members[b].tabOrderKey) return members[a].tabOrderKey < members[b].tabOrderKey;
    return a > b;
  });
  return ring;
}

std::optional<std::size_t> NextFocus(std::span<const FocusCandidate> members, std::size_t focused, bool forward) {
  const std::vector<std::size_t> ring = FocusRing(members);
  if (ring.empty()) return std::nullopt;
  const std::size_t n = ring.size();

  if (const auto at = std::find(ring.begin(), ring.end(), focused); at != ring.end()) {
    const auto p = static_cast<std::size_t>(at - ring.begin());
    return ring[forward ? (p + 1) % n : (p + n - 1) % n];
  }

  // From a member outside the ring: Tab goes to the first ring member described before
  // it, Shift+Tab to the ring member just before that one.
  const auto after = std::find_if(ring.begin(), ring.end(), [&](std::size_t i) { return i < focused; });
  if (after == ring.end()) return forward ? ring.front() : ring.back();
  if (forward) return *after;
  return after == ring.begin() ? ring.back() : *(after - 1);
}

std::optional<std::size_t> InitialFocus(std::span<const FocusCandidate> members) {
  const std::vector<std::size_t> ring = FocusRing(members);
  if (ring.empty()) return std::nullopt;
  return ring.front();
}

std::optional<std::size_t> FocusOnActivation(std::span<const FocusCandidate> members,
                                             std::optional<std::size_t> remembered) {
  if (remembered && *remembered < members.size()) {
    const FocusCandidate& m = members[*remembered];
    if (m.exists && m.visible && m.enabled) return remembered;
  }
  return InitialFocus(members);
}

}  // namespace vellbrook
