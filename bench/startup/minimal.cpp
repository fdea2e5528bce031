// The yardstick: a window of the client's size and a message loop, nothing else.
#include <windows.h>

namespace {
// PostQuitMessage makes GetMessageW return 0, so the loop and the program end once the window is
// destroyed. Closing it by WM_CLOSE, as launch_timer does, reaches WM_DESTROY through
// DefWindowProcW.
LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}
}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = L"MinimalWindow";
  if (!RegisterClassW(&wc)) return 1;
  // Centres the 333 by 246 window on the primary screen. On a 1920-pixel-wide screen, x is (1920 -
  // 333) / 2 = 793.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - 333) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - 246) / 2;
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"Minimal", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x,
                           y, 333, 246, nullptr, nullptr, instance, nullptr);
  if (!w) return 1;
  ShowWindow(w, SW_SHOW);
  MSG msg;
  // GetMessageW returns -1 on error, so the test > 0 ends the loop on an error as well as on
  // WM_QUIT.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}
