// The focus ring: the tab-stop members that exist, are visible and enabled at the
// moment of a key press, by tab-order key, equal keys in reverse description order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vellbrook {

struct FocusCandidate {
  std::int32_t tabOrderKey;
  bool tabStop;
  bool exists;
  bool visible;
  bool enabled;
};

// Description indices of the ring members, in ring order. Worked out afresh each time.
std::vector<std::size_t> FocusRing(std::span<const FocusCandidate> members);

// Where Tab (forward) or Shift+Tab moves the focus from the member at description
// index `focused`; nothing when the ring is empty.
std::optional<std::size_t> NextFocus(std::span<const FocusCandidate> members, std::size_t focused, bool forward);

// The member that takes the focus when the window is activated and none is remembered.
std::optional<std::size_t> InitialFocus(std::span<const FocusCandidate> members);

// Where the focus goes when the window is activated: the member remembered at the last
// deactivation while it can still take the focus (it exists, is visible and enabled), or else
// the first member of the ring. A member disabled since then cannot hold the focus, so it is
// passed over rather than leaving the window with no focus at all.
std::optional<std::size_t> FocusOnActivation(std::span<const FocusCandidate> members,
                                             std::optional<std::size_t> remembered);

}  // namespace vellbrook
