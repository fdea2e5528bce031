// Reading the windows of another process: classes, texts, places, children, the focus, and the
// message box of a fatal error with the icon it shows.
#include "../harness.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>

namespace ui {

// ---- windows of another process -----------------------------------------------------------

std::wstring ClassOf(HWND h) {
  // GetClassNameW fills at most 256 characters and returns 0 on failure, so a null handle and a
  // failed call both give an empty string.
  wchar_t buf[256] = {};
  if (!h || !GetClassNameW(h, buf, 256)) return L"";
  return buf;
}

// Asks for the length first and then the text, each with SMTO_ABORTIFHUNG and a 5-second limit, so
// a hung target gives an empty string instead of blocking the scenario.
std::wstring ReadText(HWND h) {
  if (!h) return L"";
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &len)) return L"";
  // One more character than the length, because WM_GETTEXT counts the terminating zero in its
  // buffer size.
  std::wstring buf(len + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG, 5000, &got))
    return L"";
  buf.resize(std::min<std::size_t>(got, len));
  return buf;
}

RECT ScreenRect(HWND h) {
  RECT r{};
  // Outer rectangle in screen coordinates, frame and title bar included; a null handle gives an
  // all-zero rectangle.
  if (h) GetWindowRect(h, &r);
  return r;
}

POINT ClientOrigin(HWND h) {
  POINT p{0, 0};
  // Converting the client point (0,0) gives the screen position of the client area's top-left
  // corner.
  if (h) ClientToScreen(h, &p);
  return p;
}

bool IsEnabled(HWND h) { return h && IsWindowEnabled(h); }
// Reads only the window's own WS_VISIBLE bit, unlike IsWindowVisible, which also needs every
// parent visible; a child of a hidden parent still counts as visible here.
bool IsVisible(HWND h) { return h && (GetWindowLongW(h, GWL_STYLE) & WS_VISIBLE) != 0; }

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> out;
  // Direct children only, from the top of the z-order down; a null parent gives none, and the walk
  // stops after 1000 windows.
  for (HWND c = GetWindow(parent, GW_CHILD); c && out.size() < 1000; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

// Walks the windows with GetWindow rather than an enumeration callback, so the same code
// builds for x86 (whose callbacks would need the stdcall convention) and x64.
HWND ChildById(HWND parent, int id) {
  // Depth-first: each direct child is tested before its own descendants, and the first match ends
  // the search.
  if (!parent) return nullptr;
  for (HWND c : Children(parent)) {
    if (GetDlgCtrlID(c) == id) return c;
    if (HWND nested = ChildById(c, id)) return nested;
  }
  return nullptr;
}

std::vector<HWND> TopLevelWindows(DWORD pid, const wchar_t* cls, bool visibleOnly) {
  std::vector<HWND> found;
  // The desktop's children are the top-level windows, so the result keeps their z-order, topmost
  // first.
  for (HWND h : Children(GetDesktopWindow())) {
    DWORD owner = 0;
    GetWindowThreadProcessId(h, &owner);
    if (owner != pid) continue;
    if (visibleOnly && !IsWindowVisible(h)) continue;
    // A null class accepts every class; otherwise the comparison is exact and case-sensitive.
    if (cls && ClassOf(h) != cls) continue;
    found.push_back(h);
  }
  return found;
}

int FocusId(HWND top) {
  GUITHREADINFO gi{};
  gi.cbSize = sizeof gi;
  // The focus comes from the input state of the thread that owns the window: -1 for a null window
  // or a failed call, 0 when that thread has no focus window.
  if (!top || !GetGUIThreadInfo(GetWindowThreadProcessId(top, nullptr), &gi)) return -1;
  return gi.hwndFocus ? GetDlgCtrlID(gi.hwndFocus) : 0;
}

// ---- message box --------------------------------------------------------------------------

MessageBoxView ReadMessageBox(HWND dialog) {
  MessageBoxView v;
  v.hwnd = dialog;
  v.caption = ReadText(dialog);
  // Buttons are kept in z-order; of the statics, the one with the icon style becomes the icon and
  // the longest text becomes the message.
  for (HWND c : Children(dialog)) {
    const std::wstring cls = ClassOf(c);
    if (_wcsicmp(cls.c_str(), L"Button") == 0) {
      v.buttons.push_back(c);
    } else if (_wcsicmp(cls.c_str(), L"Static") == 0) {
      if ((GetWindowLongW(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        v.icon = c;
      } else {
        std::wstring t = ReadText(c);
        if (t.size() > v.text.size()) v.text = std::move(t);
      }
    }
  }
  return v;
}

// Draws each of the four standard icons onto the static's background, once at the top-left and
// once centred, and counts the pixels that match the screen copy; the best fraction is written to
// score, and the icon's name is returned only if that fraction is at least 0.9.
std::wstring ShownStandardIcon(const MessageBoxView& box, double* score) {
  if (score) *score = 0;
  if (!box.icon || !IsWindowVisible(box.icon)) return L"";
  const RECT r = ScreenRect(box.icon);
  const int w = r.right - r.left, h = r.bottom - r.top;
  const int size = GetSystemMetrics(SM_CXICON);
  // A static smaller than the system icon size cannot show one, and this check also keeps both
  // offsets non-negative, so the pixel index stays inside the bitmap.
  if (w < size || h < size) return L"";

  HDC screen = GetDC(nullptr);
  HDC shot = CreateCompatibleDC(screen), draw = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* shotBits = nullptr;
  void* drawBits = nullptr;
  HBITMAP shotBmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &shotBits, nullptr, 0);
  HBITMAP drawBmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &drawBits, nullptr, 0);
  HGDIOBJ oldShot = SelectObject(shot, shotBmp), oldDraw = SelectObject(draw, drawBmp);
  BitBlt(shot, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  // Makes GDI finish the copy before the pixels are read through the section's pointer.
  GdiFlush();
  const auto* sp = static_cast<const std::uint32_t*>(shotBits);
  const auto* dp = static_cast<const std::uint32_t*>(drawBits);

  // The icons' corners are transparent, so the static's top-left pixel is its background.
  const std::uint32_t bg = sp[0];
  const POINT offsets[] = {{0, 0}, {(w - size) / 2, (h - size) / 2}};
  const struct {
    const wchar_t* name;
    LPCWSTR id;
  } icons[] = {
      {L"error", IDI_ERROR}, {L"warning", IDI_WARNING}, {L"information", IDI_INFORMATION}, {L"question", IDI_QUESTION}};
  std::wstring best;
  double bestScore = 0;
  for (const auto& icon : icons) {
    HICON hi = LoadIconW(nullptr, icon.id);
    for (const POINT& o : offsets) {
      // Fills with the background first, so the icon's transparent parts compare equal to the
      // screen's background.
      std::fill_n(static_cast<std::uint32_t*>(drawBits), static_cast<std::size_t>(w) * static_cast<std::size_t>(h), bg);
      DrawIconEx(draw, o.x, o.y, hi, size, size, 0, nullptr, DI_NORMAL);
      GdiFlush();
      int same = 0;
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
          const std::size_t i = static_cast<std::size_t>(o.y + y) * static_cast<std::size_t>(w) +
                                static_cast<std::size_t>(o.x + x);
          const std::uint32_t a = sp[i], b = dp[i];
          bool close = true;
          // Compares blue, green and red, one byte each, and ignores the alpha byte; every channel
          // must lie within 24 of the screen copy.
          for (int sh = 0; sh < 24; sh += 8) {
            const int ca = static_cast<int>((a >> sh) & 0xFF), cb = static_cast<int>((b >> sh) & 0xFF);
            if (std::abs(ca - cb) > 24) close = false;
          }
          same += close;
        }
      // At a size of 32 there are 1024 pixels, so 930 close pixels give about 0.908, which is
      // enough.
      const double s = static_cast<double>(same) / (size * size);
      // The comparison is strict, so on a tie the icon that comes earlier in the list keeps its
      // place.
      if (s > bestScore) {
        bestScore = s;
        best = icon.name;
      }
    }
  }
  // The original bitmaps are selected back in before the sections are deleted.
  SelectObject(shot, oldShot);
  SelectObject(draw, oldDraw);
  DeleteObject(shotBmp);
  DeleteObject(drawBmp);
  DeleteDC(shot);
  DeleteDC(draw);
  ReleaseDC(nullptr, screen);
  if (score) *score = bestScore;
  return bestScore >= 0.9 ? best : L"";
}

}  // namespace ui
