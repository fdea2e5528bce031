// The keyboard: the focus ring under Tab and Shift+Tab, keys with no effect of the
// window's own, Space on a button, and the focus kept across deactivation.
#include <vector>

#include "workflow.h"

namespace e2e {
namespace {

// Presses Tab (or Shift+Tab) along the expected ring and checks where the focus lands.
void ExpectRing(App& app, const std::vector<int>& ring, bool forward, const std::wstring& when) {
  for (std::size_t i = 1; i <= ring.size(); ++i) {
    const int expected = ring[i % ring.size()];
    Key(VK_TAB, false, !forward);
    UI_CHECK(WaitFor([&] { return app.FocusId() == expected; }, Millis(2000)),
             when + Format(L": step %zu, focus on %ls, want %ls", i, Hex(static_cast<unsigned>(app.FocusId())).c_str(),
                           Hex(static_cast<unsigned>(expected)).c_str()));
  }
}

}  // namespace

UI_SCENARIO(keys) {
  RecordingServer server;
  App app;
  if (!StartWithServer(server, app)) return;
  BringToFront(app.Main());
  UI_CHECK(WaitFor([&] { return app.FocusId() == k按钮1; }), L"the focus starts on 按钮1");
  // Ctrl+Tab and Ctrl+Shift+Tab are no focus keys: they pass on and leave the focus. The plain
  // Tab after each shows where the focus stood (input is handled in order).
  Key(VK_TAB, false, false, true);
  Key(VK_TAB);
  UI_CHECK(WaitFor([&] { return app.FocusId() == k服务端口; }, Millis(2000)),
           L"Ctrl+Tab left the focus on 按钮1, Tab then moved it to 服务端口");
  Key(VK_TAB, false, true, true);
  Key(VK_TAB, false, true);
  UI_CHECK(WaitFor([&] { return app.FocusId() == k按钮1; }, Millis(2000)),
           L"Ctrl+Shift+Tab left the focus on 服务端口, Shift+Tab then moved it to 按钮1");
  ExpectRing(app, {k按钮1, k服务端口, k服务器IP, k端口1, k端口2}, true, L"Tab at start");
  ExpectRing(app, {k按钮1, k端口2, k端口1, k服务器IP, k服务端口}, false, L"Shift+Tab at start");

  // Enter, Esc and F1 do nothing of the window's own, on a button (the focus is back on
  // 按钮1 after the rings) or in a box.
  for (int id : {k按钮1, k端口1}) {
    if (id != k按钮1) app.Click(id);
    UI_CHECK(WaitFor([&] { return app.FocusId() == id; }, Millis(2000)), L"the focus for Enter, Esc and F1");
    for (WORD key : {WORD{VK_RETURN}, WORD{VK_ESCAPE}, WORD{VK_F1}}) Key(key);
    Sleep(100);  // give any effect the time to show before looking
    UI_CHECK(app.Running() && IsWindowVisible(app.Main()), L"Enter, Esc and F1 leave the window open");
    UI_CHECK_EQ(app.FocusId(), id, L"Enter, Esc and F1 leave the focus");
    UI_CHECK_EQ(app.ReadText(k按钮1), std::wstring(L"连接服务器"), L"Enter clicked nothing");
  }
  UI_CHECK_EQ(app.ReadText(k端口1), std::wstring(L"1381"), L"the box is unchanged");

  // The focus comes back to where it was when the window is activated again.
  app.Click(k端口2);
  WaitFor([&] { return app.FocusId() == k端口2; }, Millis(2000));
  {
    App other;
    if (StartClient(other)) {
      UI_CHECK(BringToFront(other.Main()), L"another window takes the foreground");
      UI_CHECK(BringToFront(app.Main()), L"the window is activated again");
      UI_CHECK(WaitFor([&] { return app.FocusId() == k端口2; }, Millis(2000)), L"the focus returns to 端口2");
      CloseAndExpectCleanExit(other, L"the other copy");
    }
  }

  // In the Connected state the ring holds the enabled members only.
  EnterServer(app, L"127.0.0.1", server.Port());
  app.Click(k按钮1);
  UI_CHECK(WaitText(app, k按钮1, kConnectedCaption), L"connected");
  app.Click(k端口1);
  WaitFor([&] { return app.FocusId() == k端口1; }, Millis(2000));
  ExpectRing(app, {k端口1, k端口2, k按钮2, k按钮3}, true, L"Tab when connected");
  ExpectRing(app, {k端口1, k按钮3, k按钮2, k端口2}, false, L"Shift+Tab when connected");

  // Space clicks the focused button: 按钮2 disconnects, then 按钮1 connects again.
  Key(VK_TAB);
  Key(VK_TAB);
  UI_CHECK(WaitFor([&] { return app.FocusId() == k按钮2; }, Millis(2000)), L"the focus on 按钮2");
  Key(VK_SPACE);
  UI_CHECK(WaitText(app, k标签1, kDisconnectedStatus), L"Space clicked 按钮2");
  app.Click(k端口2);
  WaitFor([&] { return app.FocusId() == k端口2; }, Millis(2000));
  Key(VK_TAB);
  UI_CHECK(WaitFor([&] { return app.FocusId() == k按钮1; }, Millis(2000)),
           L"Tab from 端口2 to 按钮1 when disconnected");
  Key(VK_SPACE);
  UI_CHECK(WaitFor([&] { return server.Connections().size() == 2 && !app.IsEnabled(k按钮1); }),
           L"Space clicked 按钮1: connected again");
  CloseAndExpectCleanExit(app, L"after the keys");
}

// A click that disables its own button takes the keyboard focus away. The window, deactivated
// then, remembers no member; activated again, it gives the focus to the first member of the
// ring instead of leaving the user with none.
UI_SCENARIO(focus_after_disabling_click) {
  RecordingServer server;
  App app, other;
  if (!StartWithServer(server, app) || !StartClient(other)) return;
  // Both copies start in the same place: the other one moves aside, so clicks meant for this
  // window cannot land on it.
  SetWindowPos(other.Main(), nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EnterServer(app, L"127.0.0.1", server.Port());
  Key(VK_TAB, false, true);  // from 服务端口 back to 按钮1
  UI_CHECK(WaitFor([&] { return app.FocusId() == k按钮1; }, Millis(2000)), L"the focus on 按钮1");
  // Deactivated and activated once: 按钮1 is remembered.
  UI_CHECK(BringToFront(other.Main()), L"the other window takes the foreground");
  UI_CHECK(BringToFront(app.Main()), L"the window is activated again");
  UI_CHECK(WaitFor([&] { return app.FocusId() == k按钮1; }, Millis(2000)), L"the focus returns to 按钮1");

  app.Click(k按钮1);
  UI_CHECK(WaitText(app, k按钮1, kConnectedCaption), L"connected");
  ExpectState(app, kConnected, L"connected");
  UI_CHECK(BringToFront(other.Main()), L"the other window takes the foreground again");
  UI_CHECK(BringToFront(app.Main()), L"the window is activated once more");
  UI_CHECK(WaitFor([&] { return app.FocusId() == k按钮3; }, Millis(2000)),
           L"the focus goes to 按钮3, the first of the ring when connected; it is on " +
               Hex(static_cast<unsigned>(app.FocusId())));
  // The ring goes on from there as usual.
  Key(VK_TAB);
  UI_CHECK(WaitFor([&] { return app.FocusId() == k端口1; }, Millis(2000)), L"Tab from 按钮3 to 端口1");
  Key(VK_TAB, false, true);
  Key(VK_TAB, false, true);
  UI_CHECK(WaitFor([&] { return app.FocusId() == k按钮2; }, Millis(2000)), L"Shift+Tab twice from 端口1 to 按钮2");
  CloseAndExpectCleanExit(other, L"the other copy");
  CloseAndExpectCleanExit(app, L"after the focus checks");
}

}  // namespace e2e
