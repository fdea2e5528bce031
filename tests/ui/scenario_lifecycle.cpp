// How the program ends: by the user closing the window, or through the runtime-error box.
#include <cwchar>

#include "client.h"
#include "harness.h"

namespace ui {
namespace {

// The screen point in the middle of the close box, found by asking the window itself which
// part of it lies under each point of its title bar (WM_NCHITTEST).
std::optional<POINT> CloseBoxCentre(HWND top) {
  const RECT r = ScreenRect(top);
  LONG minX = LONG_MAX, maxX = LONG_MIN, minY = LONG_MAX, maxY = LONG_MIN;
  const LONG band = GetSystemMetrics(SM_CYCAPTION) + 2 * GetSystemMetrics(SM_CYFRAME) + 4;
  for (LONG y = r.top; y < r.top + band && y < r.bottom; ++y)
    for (LONG x = r.right - 1; x >= r.right - 4 * GetSystemMetrics(SM_CXSIZE) && x > r.left; --x) {
      DWORD_PTR hit = 0;
      if (!SendMessageTimeoutW(top, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_ABORTIFHUNG, 2000, &hit))
        return std::nullopt;
      if (hit != HTCLOSE) continue;
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
  if (minX > maxX) return std::nullopt;
  return POINT{(minX + maxX) / 2, (minY + maxY) / 2};
}

// Waits until the started program shows either its main window or a message box (or ends).
void WaitWindowOrBox(App& app) {
  WaitFor([&] {
    return !TopLevelWindows(app.Pid(), client::kMainClass).empty() || !TopLevelWindows(app.Pid(), L"#32770").empty() ||
           !app.Running();
  });
}

}  // namespace

// Each way the user can close the window ends the process with exit code 0.
UI_SCENARIO(close) {
  const struct {
    const wchar_t* how;
    void (*close)(App&);
  } ways[] = {
      {L"close box",
       [](App& app) {
         BringToFront(app.Main());
         const auto p = CloseBoxCentre(app.Main());
         UI_CHECK(p.has_value(), L"the title bar has a close box");
         if (p) ClickAt(*p);
       }},
      {L"Alt+F4",
       [](App& app) {
         UI_CHECK(BringToFront(app.Main()), L"the window comes to the front");
         Key(VK_F4, /*alt=*/true);
       }},
      {L"system menu Close", [](App& app) { app.CloseBySystemCommand(); }},
  };
  for (const auto& way : ways) {
    App app;
    if (!StartClient(app)) return;
    way.close(app);
    const auto code = app.WaitExit();
    UI_CHECK(code.has_value(), std::wstring(way.how) + L": the process ends");
    if (code) UI_CHECK_EQ(*code, 0ul, std::wstring(way.how) + L": exit code");
  }
}

// The start-up faults: no window is shown, only the box.
UI_SCENARIO(fatal_startup) {
  const struct {
    const wchar_t* fault;
    const wchar_t* message;
  } cases[] = {
      {L"description", L"载入窗口模板数据段出错!"},
      {L"window", L"载入启动窗口失败"},
  };
  for (const auto& c : cases) {
    App app;
    if (!app.Start(ProgramPaths().faults, {std::wstring(L"VELLBROOK_FAULT=") + c.fault})) {
      UI_CHECK(false, L"could not start vellbrook_faults.exe");
      return;
    }
    const std::wstring what = std::wstring(L"fault ") + c.fault;
    app.WaitDialog();
    UI_CHECK(TopLevelWindows(app.Pid(), client::kMainClass, false).empty(), what + L": no main window exists");
    ExpectFatalBox(app, c.message, what);
  }
}

// Allocation failures. The fault switch fails the N-th allocation of working memory, wherever it
// happens; the scenario counts its way forward instead of assuming where allocations are made:
// - every allocation made before the window is shown, when it fails, gives the box with its
//   size and exit code -1;
// - then, with the window up, the handler of 按钮1 reads the server address: the box of the
//   allocation that fails there names the address's length plus its terminating zero.
UI_SCENARIO(fatal_allocation) {
  const std::wstring address = L"127.0.0.1";
  const std::wstring wanted = Format(L"分配 %zu 字节内存失败!", address.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  const int kMaxAllocations = 64;  // far more than start-up and one click can need

  int n = 1;
  for (; n <= kMaxAllocations && std::chrono::steady_clock::now() < deadline; ++n) {
    App app;
    if (!app.Start(ProgramPaths().faults, {Format(L"VELLBROOK_FAULT=alloc:%d", n)})) {
      UI_CHECK(false, L"could not start vellbrook_faults.exe");
      return;
    }
    WaitWindowOrBox(app);
    if (!TopLevelWindows(app.Pid(), client::kMainClass).empty()) break;  // start-up needs fewer
    ExpectFatalBox(app, L"", Format(L"alloc:%d during start-up", n));
    if (Failed()) return;
  }
  Note(Format(L"start-up makes %d allocation(s)", n - 1));

  for (; n <= kMaxAllocations && std::chrono::steady_clock::now() < deadline; ++n) {
    const std::wstring what = Format(L"alloc:%d after start-up", n);
    App app;
    if (!app.Start(ProgramPaths().faults, {Format(L"VELLBROOK_FAULT=alloc:%d", n)}) || !app.WaitMainWindow()) {
      UI_CHECK(false, what + L": no main window" + DescribeUnexpectedEnd(app));
      return;
    }
    app.Click(client::k服务器IP);
    UI_CHECK(WaitFor([&] { return app.FocusId() == client::k服务器IP; }),
             what + L": a click puts the focus in 服务器IP");
    TypeText(address);
    UI_CHECK(WaitFor([&] { return app.ReadText(client::k服务器IP) == address; }), what + L": the address is typed");
    app.Click(client::k按钮1);
    const std::wstring shown = ExpectFatalBox(app, L"", what);
    if (Failed() || shown == wanted) return;
    Note(what + L": " + shown + L" (an allocation before the address is read)");
  }
  UI_CHECK(false, L"no failed allocation named the address's size: " + Quote(wanted));
}

// Copies share nothing: a second one starts while the first runs, and both end normally.
UI_SCENARIO(two_copies) {
  App first, second;
  if (!StartClient(first)) return;
  if (!StartClient(second)) return;
  UI_CHECK(first.Main() != second.Main(), L"each copy has its own window");
  UI_CHECK(first.Running() && IsWindowVisible(first.Main()), L"the first copy still runs and shows its window");
  UI_CHECK(second.WaitDialog(Millis(0)) == nullptr, L"the second copy shows no message");
  for (App* app : {&second, &first}) {
    app->CloseBySystemCommand();
    const auto code = app->WaitExit();
    UI_CHECK(code.has_value() && *code == 0, L"each copy ends with exit code 0");
  }
}

}  // namespace ui
