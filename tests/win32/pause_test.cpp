// The pause that keeps dispatching: its length against the clock, what it lets in, and
// a window that goes while a handler waits in it.
#include <gtest/gtest.h>

#include <functional>

#include "app/shell.h"
#include "ui/controls.h"

namespace vellbrook {
namespace {

class PauseTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.Start(GetModuleHandleW(nullptr)); }

  // Clicks 按钮1 through the queue: the click runs whatever `onClick_` does.
  void QueueClick() {
    HWND group = GetDlgItem(app_.window()->handle(), ControlId(member::分组框1));
    PostMessageW(GetDlgItem(group, ControlId(member::按钮1)), BM_CLICK, 0, 0);
  }

  std::function<void()> onClick_;
  int clicks_ = 0;
  Application app_{[this](Handler handler) {
    if (handler != Handler::OnConnectClick) return;
    ++clicks_;
    if (onClick_) onClick_();
  }};
};

TEST_F(PauseTest, NoTimeMeansNoDispatch) {
  QueueClick();
  for (int duration : {0, -5}) app_.PauseWithEvents(duration);
  EXPECT_EQ(clicks_, 0);
  app_.PauseWithEvents(1);
  EXPECT_EQ(clicks_, 1);
}

TEST_F(PauseTest, LastsPastItsDurationAndDispatchesMeanwhile) {
  QueueClick();
  const DWORD start = GetTickCount();
  app_.PauseWithEvents(1000);
  EXPECT_GT(GetTickCount() - start, 1000u);
  EXPECT_EQ(clicks_, 1);
}

TEST_F(PauseTest, AnOuterPauseReturnsAtOnceAfterALongerNestedOne) {
  DWORD nestedEnd = 0;
  onClick_ = [&] {
    app_.PauseWithEvents(600);
    nestedEnd = GetTickCount();
  };
  QueueClick();
  app_.PauseWithEvents(200);
  const DWORD outerEnd = GetTickCount();
  ASSERT_EQ(clicks_, 1);
  // The outer pause's time ran out inside the nested handler: it returns at its next reading.
  EXPECT_LT(outerEnd - nestedEnd, 150u);
}

TEST_F(PauseTest, TheWindowClosedDuringAPauseGoesAtOnceAndThePauseRunsToItsEnd) {
  bool goneDuringPause = false;
  DWORD paused = 0;
  onClick_ = [&] {
    PostMessageW(app_.window()->handle(), WM_CLOSE, 0, 0);
    const DWORD start = GetTickCount();
    app_.PauseWithEvents(500);
    paused = GetTickCount() - start;
    goneDuringPause = !app_.WindowExists(kMainWindowId);
  };
  QueueClick();
  EXPECT_EQ(app_.Loop(), 0);  // the quit request waits for the handler, then ends the loop
  EXPECT_TRUE(goneDuringPause);
  EXPECT_GT(paused, 500u);
}

TEST_F(PauseTest, ADestroyRequestInsideAHandlerLeavesTheWindowUntilItReturns) {
  bool intactAfterRequest = false;
  onClick_ = [&] {
    app_.RequestWindowDestroy(kMainWindowId);
    intactAfterRequest = app_.WindowExists(kMainWindowId) && IsWindowVisible(app_.window()->handle());
  };
  QueueClick();
  EXPECT_EQ(app_.Loop(), 0);
  EXPECT_TRUE(intactAfterRequest);
  EXPECT_FALSE(app_.WindowExists(kMainWindowId));
}

}  // namespace
}  // namespace vellbrook
