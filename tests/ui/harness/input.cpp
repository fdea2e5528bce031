// Real input: SendInput for keys, text and settled mouse clicks, and bringing a window to the front.
#include "../harness.h"

namespace ui {

// ---- input --------------------------------------------------------------------------------

namespace {
INPUT KeyInput(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  switch (vk) {
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN:
    case VK_HOME:
    case VK_END:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_INSERT:
    case VK_DELETE: in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY; break;
    default: break;
  }
  return in;
}

void Send(std::vector<INPUT>& in) { SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)); }

INPUT MouseMoveInput(POINT p) {
  const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = (p.x * 65535 + (cx - 1) / 2) / (cx - 1);
  in.mi.dy = (p.y * 65535 + (cy - 1) / 2) / (cy - 1);
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  return in;
}
}  // namespace

bool BringToFront(HWND top) {
  if (GetForegroundWindow() == top) return true;
  SetForegroundWindow(top);
  if (WaitFor([&] { return GetForegroundWindow() == top; }, Millis(1500))) return true;
  // Windows lets the process that made the last input event set the foreground window.
  std::vector<INPUT> nudge(1);
  nudge[0].type = INPUT_MOUSE;
  nudge[0].mi.dwFlags = MOUSEEVENTF_MOVE;
  Send(nudge);
  SetForegroundWindow(top);
  return WaitFor([&] { return GetForegroundWindow() == top; }, Millis(3000));
}

void Key(WORD vk, bool alt, bool shift, bool ctrl) {
  std::vector<INPUT> in;
  if (ctrl) in.push_back(KeyInput(VK_CONTROL, false));
  if (shift) in.push_back(KeyInput(VK_SHIFT, false));
  if (alt) in.push_back(KeyInput(VK_MENU, false));
  in.push_back(KeyInput(vk, false));
  in.push_back(KeyInput(vk, true));
  if (alt) in.push_back(KeyInput(VK_MENU, true));
  if (shift) in.push_back(KeyInput(VK_SHIFT, true));
  if (ctrl) in.push_back(KeyInput(VK_CONTROL, true));
  Send(in);
}

void TypeText(const std::wstring& text) {
  for (wchar_t c : text) {
    std::vector<INPUT> in(2);
    for (auto& i : in) {
      i.type = INPUT_KEYBOARD;
      i.ki.wScan = c;
      i.ki.dwFlags = KEYEVENTF_UNICODE;
    }
    in[1].ki.dwFlags |= KEYEVENTF_KEYUP;
    Send(in);
  }
}

bool MoveMouse(POINT p) {
  std::vector<INPUT> in{MouseMoveInput(p)};
  Send(in);
  auto there = [&] {
    POINT c{};
    return GetCursorPos(&c) && c.x == p.x && c.y == p.y;
  };
  if (!WaitFor(there, Millis(1000))) {
    SetCursorPos(p.x, p.y);  // rounding of the normalised coordinates can be off by a pixel
    if (!WaitFor(there, Millis(1000))) return false;
  }
  Sleep(50);  // let the move settle before the buttons: a click sent with the move can land short
  return true;
}

void ClickAt(POINT p) {
  if (!MoveMouse(p)) Note(L"mouse did not reach " + Describe(p));
  std::vector<INPUT> in{MouseMoveInput(p), {}, {}};
  in[1].type = in[2].type = INPUT_MOUSE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  Send(in);
}

void ClickCenter(HWND h) {
  const RECT r = ScreenRect(h);
  ClickAt(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
}

}  // namespace ui
