// The main window as the user first sees it: caption, size, place, every member, focus.
#include <algorithm>
#include <map>

#include "client.h"
#include "harness.h"

namespace ui {

UI_SCENARIO(window) {
  App app;
  if (!StartClient(app)) return;
  const HWND main = app.Main();

  DWORD owner = 0;
  GetWindowThreadProcessId(main, &owner);
  // The window found for the process really belongs to it, not to another program of the same
  // class.
  UI_CHECK_EQ(owner, app.Pid(), L"process owning the main window");
  UI_CHECK_EQ(ReadText(main), std::wstring(client::kCaption), L"caption");

  const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  // Expects the window centred on the primary screen, rounding down: a 400-wide window on a
  // 1920-wide screen would start at x = 760.
  const LONG left = (cx - client::kWidth) / 2, top = (cy - client::kHeight) / 2;
  UI_CHECK_EQ(ScreenRect(main), (RECT{left, top, left + client::kWidth, top + client::kHeight}),
              Format(L"outer rectangle on a %dx%d screen", cx, cy));

  const LONG style = GetWindowLongW(main, GWL_STYLE), ex = GetWindowLongW(main, GWL_EXSTYLE);
  const struct {
    const wchar_t* what;
    bool actual, expected;
  } looks[] = {
      {L"title bar (WS_CAPTION)", (style & WS_CAPTION) == WS_CAPTION, true},
      {L"system menu", (style & WS_SYSMENU) != 0, true},
      {L"minimize box", (style & WS_MINIMIZEBOX) != 0, true},
      {L"maximize box", (style & WS_MAXIMIZEBOX) != 0, false},
      {L"sizing border (WS_THICKFRAME)", (style & WS_THICKFRAME) != 0, false},
      {L"minimized", IsIconic(main) != 0, false},
      {L"maximized", IsZoomed(main) != 0, false},
      {L"topmost", (ex & WS_EX_TOPMOST) != 0, false},
      {L"tool window (no task-bar entry)", (ex & WS_EX_TOOLWINDOW) != 0, false},
      {L"owned by another window", GetWindow(main, GW_OWNER) != nullptr, false},
  };
  for (const auto& l : looks) UI_CHECK_EQ(l.actual, l.expected, l.what);
}

UI_SCENARIO(members) {
  App app;
  if (!StartClient(app)) return;
  const HWND main = app.Main();

  // First pass: collects every member's handle; a missing one is reported once here and skipped by
  // the later checks.
  std::map<int, HWND> byId;
  for (const auto& m : client::kMembers) {
    const HWND h = app.Ctrl(m.id);
    if (!h) {
      UI_CHECK(false, Format(L"%ls: no child window with ID 0x%04X", m.name, m.id));
      continue;
    }
    byId[m.id] = h;
  }
  for (const auto& m : client::kMembers) {
    const auto it = byId.find(m.id);
    if (it == byId.end()) continue;
    const HWND h = it->second;
    const std::wstring who = m.name;
    UI_CHECK_EQ(ClassOf(h), std::wstring(m.cls), who + L" class");
    // A parent ID of 0 means the main window; byId[] inserts a null handle for a parent that was
    // missing, and the parent != nullptr check then fails.
    const HWND parent = m.parent ? byId[m.parent] : main;
    UI_CHECK(GetParent(h) == parent && parent != nullptr,
             who + L" is a child of " + (m.parent ? L"its group box" : L"the main window"));
    UI_CHECK_EQ(IsEnabled(h), m.enabled, who + L" enabled");
    UI_CHECK_EQ(IsVisible(h), m.visible, who + L" visible");
    if (!m.visible) continue;  // the link's window is never shown; its place means nothing
    UI_CHECK_EQ(ReadText(h), std::wstring(m.text), who + L" text");
    // Members inside a group box are placed relative to the box's outer top-left corner on screen,
    // and the others relative to the main window's client origin.
    const POINT origin = m.parent ? POINT{ScreenRect(parent).left, ScreenRect(parent).top} : ClientOrigin(main);
    const RECT want{origin.x + m.left, origin.y + m.top, origin.x + m.left + m.width, origin.y + m.top + m.height};
    UI_CHECK_EQ(ScreenRect(h), want, who + L" place on screen");
  }

  // Each parent holds exactly its members, stacked in description order, the first on top.
  // The link's notification window is never shown, so where it lies in the stack has no
  // effect; it is left out.
  // The group boxes are the platform's: buttons with the group-box style, captions as described.
  std::vector<int> parents{0};
  for (const auto& m : client::kMembers) {
    // Only these three IDs are treated as group boxes.
    if (m.id != client::k分组框1 && m.id != client::k分组框2 && m.id != client::k分组框3) continue;
    parents.push_back(m.id);
    const HWND box = byId[m.id];
    UI_CHECK_EQ(static_cast<unsigned>(GetWindowLongW(box, GWL_STYLE) & BS_TYPEMASK), static_cast<unsigned>(BS_GROUPBOX),
                std::wstring(m.name) + L" has the group-box style");
  }
  for (int p : parents) {
    const HWND parent = p ? byId[p] : main;
    // A group box that was missing was already reported above.
    if (!parent) continue;
    std::wstring want, got;
    for (const auto& m : client::kMembers)
      if (m.parent == p && m.visible) want += std::wstring(want.empty() ? L"" : L" > ") + m.name;
    // Children yields the z-order from the top, so a stacking that differs from the description
    // shows up as a differing string.
    for (HWND c : Children(parent)) {
      const int id = GetDlgCtrlID(c);
      // The child is skipped only when both its ID and its class match the link's notification
      // window.
      if (id == client::k客户1 && ClassOf(c) == L"VellbrookLinkWindow") continue;
      const auto* m = std::find_if(std::begin(client::kMembers), std::end(client::kMembers),
                                   [&](const client::Member& x) { return x.id == id; });
      // Unknown IDs appear as "?0x...." so that extra children show in the mismatch.
      const std::wstring name = m != std::end(client::kMembers) ? m->name : Format(L"?0x%04X", id);
      got += std::wstring(got.empty() ? L"" : L" > ") + name;
    }
    UI_CHECK_EQ(got, want,
                std::wstring(L"children of ") + (p ? L"group box " + Format(L"0x%04X", p) : L"the main window") +
                    L", top first");
  }
}

UI_SCENARIO(focus) {
  App app;
  if (!StartClient(app)) return;
  // Focus is checked only after the window is in the foreground; WaitFor polls each condition
  // until it holds.
  UI_CHECK(WaitFor([&] { return GetForegroundWindow() == app.Main(); }),
           L"the main window becomes the foreground window");
  UI_CHECK(WaitFor([&] { return app.FocusId() == client::k按钮1; }),
           Format(L"keyboard focus on 按钮1 at start (focus ID 0x%04X)", app.FocusId()));
}

}  // namespace ui
