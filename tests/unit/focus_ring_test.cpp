// The focus ring of the main window in its states, and Tab/Shift+Tab/activation on it.
#include "core/focus_ring.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/window_description.h"

namespace vellbrook {
namespace {

using namespace member;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::size_t IndexOf(MemberId id) {
  const auto& members = kMainWindowDescription.members;
  const auto at = std::find_if(members.begin(), members.end(), [&](const ControlDescription& m) { return m.id == id; });
  EXPECT_NE(at, members.end());
  return static_cast<std::size_t>(at - members.begin());
}

MemberId IdAt(std::size_t index) { return kMainWindowDescription.members.at(index).id; }

// The main window's members as the description has them, with exactly `enabled` of
// the buttons and edit boxes enabled (a workflow state).
std::vector<FocusCandidate> MainWindowIn(std::initializer_list<MemberId> enabled) {
  std::vector<FocusCandidate> candidates;
  for (const ControlDescription& m : kMainWindowDescription.members) {
    const bool input = m.type == ControlType::Button || m.type == ControlType::EditBox;
    const bool on = input ? std::find(enabled.begin(), enabled.end(), m.id) != enabled.end()
                          : !(m.flags & flag::kDisabled);
    candidates.push_back({m.tabOrderKey, (m.flags & flag::kTabStop) != 0, true, (m.flags & flag::kVisible) != 0, on});
  }
  return candidates;
}

// The window as built, before any handler ran: its flag words decide.
std::vector<FocusCandidate> MainWindowAtStart() {
  std::vector<FocusCandidate> candidates;
  for (const ControlDescription& m : kMainWindowDescription.members)
    candidates.push_back({m.tabOrderKey, (m.flags & flag::kTabStop) != 0, true, (m.flags & flag::kVisible) != 0,
                          (m.flags & flag::kDisabled) == 0});
  return candidates;
}

std::vector<MemberId> RingOf(const std::vector<FocusCandidate>& candidates) {
  std::vector<MemberId> ids;
  for (std::size_t i : FocusRing(candidates)) ids.push_back(IdAt(i));
  return ids;
}

MemberId Tab(const std::vector<FocusCandidate>& candidates, MemberId from, bool forward = true) {
  const auto next = NextFocus(candidates, IndexOf(from), forward);
  EXPECT_TRUE(next.has_value());
  return next ? IdAt(*next) : 0;
}

// Follows Tab (or Shift+Tab) from `from` once round the ring and back.
std::vector<MemberId> WalkFrom(const std::vector<FocusCandidate>& candidates, MemberId from, bool forward) {
  std::vector<MemberId> visited{from};
  MemberId at = from;
  for (std::size_t step = 0; step < candidates.size(); ++step) {
    at = Tab(candidates, at, forward);
    visited.push_back(at);
    if (at == from) break;
  }
  return visited;
}

TEST(FocusRing, AtStartRunsFromTheConnectButtonThroughTheFourBoxes) {
  const auto start = MainWindowAtStart();
  EXPECT_THAT(RingOf(start), ElementsAre(按钮1, 服务端口, 服务器IP, 端口1, 端口2));
  EXPECT_THAT(WalkFrom(start, 按钮1, true), ElementsAre(按钮1, 服务端口, 服务器IP, 端口1, 端口2, 按钮1));
  EXPECT_THAT(WalkFrom(start, 按钮1, false), ElementsAre(按钮1, 端口2, 端口1, 服务器IP, 服务端口, 按钮1));
  ASSERT_TRUE(InitialFocus(start).has_value());
  EXPECT_EQ(IdAt(*InitialFocus(start)), 按钮1);
}

TEST(FocusRing, WithEverythingEnabledTakesAllEightTabStopsInReverseDescriptionOrder) {
  const auto all = MainWindowIn({按钮1, 按钮2, 按钮3, 按钮4, 服务器IP, 服务端口, 端口1, 端口2});
  EXPECT_THAT(RingOf(all), ElementsAre(按钮1, 服务端口, 服务器IP, 按钮3, 端口1, 端口2, 按钮2, 按钮4));
}

TEST(FocusRing, FollowsTheWorkflowStates) {
  const auto connected = MainWindowIn({按钮2, 按钮3, 端口1, 端口2});
  EXPECT_THAT(RingOf(connected), ElementsAre(按钮3, 端口1, 端口2, 按钮2));
  EXPECT_THAT(WalkFrom(connected, 按钮3, true), ElementsAre(按钮3, 端口1, 端口2, 按钮2, 按钮3));
  EXPECT_THAT(WalkFrom(connected, 按钮3, false), ElementsAre(按钮3, 按钮2, 端口2, 端口1, 按钮3));

  const auto disconnected = MainWindowIn({按钮1, 端口1, 端口2});
  EXPECT_THAT(RingOf(disconnected), ElementsAre(按钮1, 端口1, 端口2));
}

TEST(FocusRing, OneMemberRingKeepsTheFocus) {
  const auto mapped = MainWindowIn({按钮4});
  EXPECT_THAT(RingOf(mapped), ElementsAre(按钮4));
  EXPECT_EQ(Tab(mapped, 按钮4, true), 按钮4);
  EXPECT_EQ(Tab(mapped, 按钮4, false), 按钮4);

  const auto released = MainWindowIn({按钮3});
  EXPECT_EQ(Tab(released, 按钮3, true), 按钮3);
  EXPECT_EQ(Tab(released, 按钮3, false), 按钮3);
}

TEST(FocusRing, FromAMemberOutsideTheRingContinuesWhereItWouldStand) {
  struct Case {
    std::vector<FocusCandidate> window;
    MemberId focused;
    MemberId tab, shiftTab;
  };
  const Case cases[] = {
      // Start: 按钮3 is disabled but stands between 服务器IP and 端口1.
      {MainWindowAtStart(), 按钮3, 端口1, 服务器IP},
      // Nothing of the ring is described before 按钮2: first and last.
      {MainWindowAtStart(), 按钮2, 按钮1, 端口2},
      {MainWindowAtStart(), 标签1, 按钮1, 端口2},
      // Connected after a nested run: the focus was left on the now disabled 按钮1.
      {MainWindowIn({按钮2, 按钮3, 端口1, 端口2}), 按钮1, 按钮3, 按钮2},
      {MainWindowIn({按钮2, 按钮3, 端口1, 端口2}), 服务端口, 按钮3, 按钮2},
      // Mapped: the focus was on 按钮3 when it was disabled.
      {MainWindowIn({按钮4}), 按钮3, 按钮4, 按钮4},
      // Released: 按钮4 went out of the ring; nothing of it stands before 按钮4.
      {MainWindowIn({按钮3}), 按钮4, 按钮3, 按钮3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "focused 0x" << c.focused);
    EXPECT_EQ(Tab(c.window, c.focused, true), c.tab);
    EXPECT_EQ(Tab(c.window, c.focused, false), c.shiftTab);
  }
}

// Activation: the member remembered at deactivation, or none, decides.
TEST(FocusRing, ActivationReturnsToTheRememberedMemberWhileItCanTakeTheFocus) {
  struct Case {
    const char* what;
    std::vector<FocusCandidate> window;
    std::optional<MemberId> remembered;
    MemberId focus;
  };
  const auto connected = MainWindowIn({按钮2, 按钮3, 端口1, 端口2});
  const Case cases[] = {
      {"start, none remembered", MainWindowAtStart(), std::nullopt, 按钮1},
      {"start, 端口2 remembered", MainWindowAtStart(), 端口2, 端口2},
      // The click on 按钮1 disabled it and took its focus away: none was focused at deactivation.
      {"connected, none remembered", connected, std::nullopt, 按钮3},
      // A member disabled while the window was inactive cannot take the focus back.
      {"connected, the disabled 按钮1 remembered", connected, 按钮1, 按钮3},
      {"connected, 按钮2 remembered", connected, 按钮2, 按钮2},
      {"mapped, none remembered", MainWindowIn({按钮4}), std::nullopt, 按钮4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::size_t> remembered = c.remembered ? std::optional<std::size_t>(IndexOf(*c.remembered))
                                                               : std::nullopt;
    const auto focus = FocusOnActivation(c.window, remembered);
    ASSERT_TRUE(focus.has_value());
    EXPECT_EQ(IdAt(*focus), c.focus);
  }
  EXPECT_FALSE(FocusOnActivation(MainWindowIn({}), std::nullopt).has_value());
  EXPECT_FALSE(FocusOnActivation(MainWindowIn({}), IndexOf(按钮1)).has_value());
}

TEST(FocusRing, EmptyRingGivesNoFocus) {
  const auto none = MainWindowIn({});
  EXPECT_TRUE(FocusRing(none).empty());
  EXPECT_FALSE(NextFocus(none, IndexOf(按钮1), true).has_value());
  EXPECT_FALSE(NextFocus(none, IndexOf(按钮1), false).has_value());
  EXPECT_FALSE(InitialFocus(none).has_value());
}

TEST(FocusRing, OrdersByKeyThenReverseDescriptionOrderAndLeavesOutWhatCannotTakeTheFocus) {
  const std::vector<FocusCandidate> members{
      /*0*/ {1, true, true, true, true},
      /*1*/ {0, true, true, true, true},
      /*2*/ {1, true, true, true, true},
      /*3*/ {0, true, true, true, true},
      /*4*/ {-1, false, true, true, true},  // no tab stop
      /*5*/ {-1, true, false, true, true},  // gone
      /*6*/ {-1, true, true, false, true},  // hidden
      /*7*/ {-1, true, true, true, false},  // disabled
      /*8*/ {-3, true, true, true, true},
  };
  EXPECT_THAT(FocusRing(members), ElementsAreArray<std::size_t>({8, 3, 1, 2, 0}));
  EXPECT_EQ(InitialFocus(members), 8u);
  // From outside the ring: the first ring member described before the focused one.
  EXPECT_EQ(NextFocus(members, 7, true), 3u);
  EXPECT_EQ(NextFocus(members, 7, false), 8u);
  EXPECT_EQ(NextFocus(members, 2, true), 0u);  // in the ring
  EXPECT_EQ(NextFocus(members, 0, true), 8u);  // wraps
  EXPECT_EQ(NextFocus(members, 8, false), 0u);
}

}  // namespace
}  // namespace vellbrook
