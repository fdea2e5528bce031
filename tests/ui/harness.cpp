/*
 * Supplies what the UI and end-to-end scenarios share. It reports failures to stderr in UTF-8,
 * waits by polling, and reads another process's windows by handle. It sends keyboard and mouse
 * input through SendInput, inspects message boxes and matches their icon against the screen,
 * starts and stops the program under test, and runs a loopback recording server. main fills
 * g_paths from the arguments, runs one registered scenario, and turns the flag set by Fail into
 * the exit code.
 */
#include "harness.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>

namespace ui {

// ---- reporting ----------------------------------------------------------------------------

namespace {
// Set by any Fail and never cleared, so one failed check marks the whole run as failed.
bool g_failed = false;

void WriteUtf8(FILE* f, const std::wstring& s) {
  // The first call, with no buffer, returns the UTF-8 length, and the second fills a string of
  // that size; an empty input writes only the newline.
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), f);
  // Flushed after every line, so each message reaches the stream at once.
  std::fflush(f);
}
}  // namespace

void Fail(const char* file, int line, const std::wstring& what) {
  g_failed = true;
  const char* base = file;
  // Keeps only the part after the last slash or backslash, e.g. tests/ui/harness.cpp is printed as
  // harness.cpp.
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  WriteUtf8(stderr, Format(L"FAILED %hs:%d: ", base, line) + what);
}
bool Failed() { return g_failed; }
void Note(const std::wstring& what) { WriteUtf8(stderr, L"  " + what); }

std::wstring Format(const wchar_t* fmt, ...) {
  wchar_t buf[2048];
  va_list ap;
  va_start(ap, fmt);
  // The result is limited to 2048 wide characters, terminator included.
  std::vswprintf(buf, sizeof buf / sizeof buf[0], fmt, ap);
  va_end(ap);
  return buf;
}

std::wstring Quote(const std::wstring& s) {
  std::wstring out = L"\"";
  for (wchar_t c : s) {
    // CR, LF, quotes and the other control characters are escaped, e.g. a tab becomes \x09;
    // everything from 0x20 up is kept as it is.
    if (c == L'\r') out += L"\\r";
    else if (c == L'\n') out += L"\\n";
    else if (c == L'"') out += L"\\\"";
    else if (c < 0x20) out += Format(L"\\x%02x", static_cast<unsigned>(c));
    else out += c;
  }
  return out + L"\"";
}
std::wstring Hex(std::uint32_t v) { return Format(L"0x%08X", v); }

std::wstring Describe(const std::wstring& s) { return Quote(s); }
std::wstring Describe(const wchar_t* s) { return Quote(s ? s : L"(null)"); }
std::wstring Describe(bool b) { return b ? L"true" : L"false"; }
std::wstring Describe(int v) { return Format(L"%d", v); }
std::wstring Describe(long v) { return Format(L"%ld", v); }
// Unsigned values print in decimal and in hex, e.g. 12 shows as 12 (0xC).
std::wstring Describe(unsigned long v) { return Format(L"%lu (0x%lX)", v, v); }
std::wstring Describe(unsigned v) { return Format(L"%u (0x%X)", v, v); }
std::wstring Describe(const RECT& r) {
  return Format(L"(%ld,%ld)-(%ld,%ld) %ldx%ld", r.left, r.top, r.right, r.bottom, r.right - r.left,
                r.bottom - r.top);
}
std::wstring Describe(const POINT& p) { return Format(L"(%ld,%ld)", p.x, p.y); }
bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
bool operator==(const POINT& a, const POINT& b) { return a.x == b.x && a.y == b.y; }

// ---- waiting ------------------------------------------------------------------------------

bool WaitFor(const std::function<bool()>& cond, Millis timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // One last check after the deadline, so a condition that turned true during the final sleep
    // still counts; with a zero timeout the condition is checked twice without sleeping.
    if (std::chrono::steady_clock::now() >= end) return cond();
    // Polls every 10 ms.
    Sleep(10);
  }
}

// ---- windows of another process -----------------------------------------------------------

std::wstring ClassOf(HWND h) {
  wchar_t buf[256] = {};
  if (!h || !GetClassNameW(h, buf, 256)) return L"";
  return buf;
}

std::wstring ReadText(HWND h) {
  if (!h) return L"";
  DWORD_PTR len = 0;
  // SMTO_ABORTIFHUNG with 5000 ms keeps a hung target from blocking the harness; any failed
  // message reads as empty text.
  if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &len)) return L"";
  std::wstring buf(len + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(buf.data()),
                           SMTO_ABORTIFHUNG, 5000, &got))
    return L"";
  // got can differ from len if the text changed between the two messages; capping at len also
  // drops the extra terminator slot.
  buf.resize(std::min<std::size_t>(got, len));
  return buf;
}

RECT ScreenRect(HWND h) {
  RECT r{};
  if (h) GetWindowRect(h, &r);
  return r;
}

POINT ClientOrigin(HWND h) {
  POINT p{0, 0};
  if (h) ClientToScreen(h, &p);
  return p;
}

bool IsEnabled(HWND h) { return h && IsWindowEnabled(h); }
bool IsVisible(HWND h) { return h && (GetWindowLongW(h, GWL_STYLE) & WS_VISIBLE) != 0; }

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> out;
  // The cap of 1000 ends the walk even if the sibling chain changes while it runs.
  for (HWND c = GetWindow(parent, GW_CHILD); c && out.size() < 1000; c = GetWindow(c, GW_HWNDNEXT))
    out.push_back(c);
  return out;
}

// Walks the windows with GetWindow rather than an enumeration callback, so the same code
// builds for x86 (whose callbacks would need the stdcall convention) and x64.
HWND ChildById(HWND parent, int id) {
  if (!parent) return nullptr;
  for (HWND c : Children(parent)) {
    if (GetDlgCtrlID(c) == id) return c;
    // Depth-first: a child's descendants are searched before its later siblings, and the first
    // match in that order is returned.
    if (HWND nested = ChildById(c, id)) return nested;
  }
  return nullptr;
}

std::vector<HWND> TopLevelWindows(DWORD pid, const wchar_t* cls, bool visibleOnly) {
  std::vector<HWND> found;
  // Top-level windows are the desktop's children, filtered by owning process, by visibility and,
  // when cls is given, by exact class name.
  for (HWND h : Children(GetDesktopWindow())) {
    DWORD owner = 0;
    GetWindowThreadProcessId(h, &owner);
    if (owner != pid) continue;
    if (visibleOnly && !IsWindowVisible(h)) continue;
    if (cls && ClassOf(h) != cls) continue;
    found.push_back(h);
  }
  return found;
}

int FocusId(HWND top) {
  GUITHREADINFO gi{};
  gi.cbSize = sizeof gi;
  // Returns -1 when the thread's GUI info cannot be read, and 0 when that thread has no focus
  // window.
  if (!top || !GetGUIThreadInfo(GetWindowThreadProcessId(top, nullptr), &gi)) return -1;
  return gi.hwndFocus ? GetDlgCtrlID(gi.hwndFocus) : 0;
}

// ---- input --------------------------------------------------------------------------------

namespace {
INPUT KeyInput(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  switch (vk) {
    case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: case VK_HOME: case VK_END:
    case VK_PRIOR: case VK_NEXT: case VK_INSERT: case VK_DELETE:
      // The listed navigation keys are flagged as extended keys; without the flag they can arrive
      // as their numeric keypad twins.
      in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
      break;
    default:
      break;
  }
  return in;
}

void Send(std::vector<INPUT>& in) {
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

INPUT MouseMoveInput(POINT p) {
  const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
  INPUT in{};
  in.type = INPUT_MOUSE;
  // Absolute coordinates map the primary screen onto 0..65535 with rounding to nearest, e.g. x 960
  // on a 1920-wide screen gives (960*65535+959)/1919 = 32785.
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
  // A zero relative move makes this process the source of the last input before the second try.
  Send(nudge);
  SetForegroundWindow(top);
  return WaitFor([&] { return GetForegroundWindow() == top; }, Millis(3000));
}

void Key(WORD vk, bool alt, bool shift, bool ctrl) {
  std::vector<INPUT> in;
  // Modifiers go down in ctrl, shift, alt order and come up in reverse around the key, all in one
  // SendInput batch so the events stay together.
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
      // KEYEVENTF_UNICODE sends the UTF-16 unit as the scan code with wVk 0, so no keyboard layout
      // is involved; a character outside the BMP goes out as its two surrogate units in turn.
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
    SetCursorPos(p.x, p.y);   // rounding of the normalised coordinates can be off by a pixel
    if (!WaitFor(there, Millis(1000))) return false;
  }
  Sleep(50);   // let the move settle before the buttons: a click sent with the move can land short
  return true;
}

void ClickAt(POINT p) {
  if (!MoveMouse(p)) Note(L"mouse did not reach " + Describe(p));
  // The move is repeated in the same batch as the button presses, so the click happens at p.
  std::vector<INPUT> in{MouseMoveInput(p), {}, {}};
  in[1].type = in[2].type = INPUT_MOUSE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  Send(in);
}

void ClickCenter(HWND h) {
  const RECT r = ScreenRect(h);
  // Clicks the centre of the window rectangle in screen coordinates, e.g. (100,50)-(181,74) clicks
  // (140,62).
  ClickAt(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
}

// ---- message box --------------------------------------------------------------------------

MessageBoxView ReadMessageBox(HWND dialog) {
  MessageBoxView v;
  v.hwnd = dialog;
  v.caption = ReadText(dialog);
  for (HWND c : Children(dialog)) {
    const std::wstring cls = ClassOf(c);
    // Class names are compared case-insensitively; among the non-icon statics the longest text is
    // taken as the message, so a shorter static does not replace it.
    if (_wcsicmp(cls.c_str(), L"Button") == 0) {
      v.buttons.push_back(c);
    } else if (_wcsicmp(cls.c_str(), L"Static") == 0) {
      // A static with the SS_ICON type is the icon control.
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

std::wstring ShownStandardIcon(const MessageBoxView& box, double* score) {
  if (score) *score = 0;
  if (!box.icon || !IsWindowVisible(box.icon)) return L"";
  const RECT r = ScreenRect(box.icon);
  const int w = r.right - r.left, h = r.bottom - r.top;
  const int size = GetSystemMetrics(SM_CXICON);
  // An icon control smaller than the system icon size cannot hold a full icon, so no match is
  // tried and the result is empty.
  if (w < size || h < size) return L"";

  HDC screen = GetDC(nullptr);
  HDC shot = CreateCompatibleDC(screen), draw = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // The negative height makes the DIB top-down, so pixel (x,y) sits at index y*w+x, as the
  // comparison below uses.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* shotBits = nullptr;
  void* drawBits = nullptr;
  HBITMAP shotBmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &shotBits, nullptr, 0);
  HBITMAP drawBmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &drawBits, nullptr, 0);
  HGDIOBJ oldShot = SelectObject(shot, shotBmp), oldDraw = SelectObject(draw, drawBmp);
  BitBlt(shot, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  // GdiFlush runs before the DIB bits are read directly, so the batched GDI calls have written
  // them.
  GdiFlush();
  const auto* sp = static_cast<const std::uint32_t*>(shotBits);
  const auto* dp = static_cast<const std::uint32_t*>(drawBits);

  // The icons' corners are transparent, so the static's top-left pixel is its background.
  const std::uint32_t bg = sp[0];
  // Each icon is tried at the static's top-left and centred in it, e.g. a 48x40 static with a
  // 32-pixel icon size gives the offsets (0,0) and (8,4).
  const POINT offsets[] = {{0, 0}, {(w - size) / 2, (h - size) / 2}};
  const struct {
    const wchar_t* name;
    LPCWSTR id;
  } icons[] = {{L"error", IDI_ERROR},
               {L"warning", IDI_WARNING},
               {L"information", IDI_INFORMATION},
               {L"question", IDI_QUESTION}};
  std::wstring best;
  double bestScore = 0;
  for (const auto& icon : icons) {
    HICON hi = LoadIconW(nullptr, icon.id);
    for (const POINT& o : offsets) {
      // Filling with the captured background draws the icon over the same colour it has on screen.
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
          // Compares the three low bytes (blue, green, red in a 32-bit DIB) and ignores the top
          // byte; a pixel counts as the same when no channel differs by more than 24.
          for (int sh = 0; sh < 24; sh += 8) {
            const int ca = static_cast<int>((a >> sh) & 0xFF), cb = static_cast<int>((b >> sh) & 0xFF);
            if (std::abs(ca - cb) > 24) close = false;
          }
          same += close;
        }
      // The share of matching pixels in the size-by-size square; the best over all icons and
      // offsets wins, and a tie keeps the earlier one.
      const double s = static_cast<double>(same) / (size * size);
      if (s > bestScore) {
        bestScore = s;
        best = icon.name;
      }
    }
  }
  SelectObject(shot, oldShot);
  SelectObject(draw, oldDraw);
  DeleteObject(shotBmp);
  DeleteObject(drawBmp);
  DeleteDC(shot);
  DeleteDC(draw);
  ReleaseDC(nullptr, screen);
  if (score) *score = bestScore;
  // A match needs at least 90 percent of the pixels; the best score is reported through score
  // either way.
  return bestScore >= 0.9 ? best : L"";
}

// ---- the program under test ---------------------------------------------------------------

App::~App() {
  if (pi_.hProcess) {
    if (Running()) {
      // A process still running when the App goes away is ended with exit code 0xDEAD and given up
      // to 5 seconds to finish.
      TerminateProcess(pi_.hProcess, 0xDEAD);
      WaitForSingleObject(pi_.hProcess, 5000);
    }
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
}

bool App::Start(const std::wstring& exe, const std::vector<std::wstring>& extraEnv) {
  // The child inherits the environment: set the extra entries for the moment of the start.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  for (const std::wstring& e : extraEnv) {
    const auto eq = e.find(L'=');
    // An entry without = is taken whole as the name, with an empty value.
    const std::wstring name = e.substr(0, eq), value = eq == std::wstring::npos ? L"" : e.substr(eq + 1);
    wchar_t old[4096];
    const DWORD n = GetEnvironmentVariableW(name.c_str(), old, 4096);
    // When no value was read (n is 0) or it did not fit, nullopt is saved, and restoring then
    // removes the variable.
    saved.emplace_back(name, n && n < 4096 ? std::optional<std::wstring>(old) : std::nullopt);
    SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  std::wstring cmd = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Quoting keeps a path with spaces as one argument; the null environment makes the child inherit
  // the current, temporarily changed, one.
  const BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &si, &pi_);
  // GetLastError is read before the environment is restored, because those calls can change it.
  const DWORD err = GetLastError();
  for (auto& [name, value] : saved)
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  if (!ok) {
    pi_ = {};
    Note(Format(L"CreateProcessW(%ls) failed, error %lu", exe.c_str(), err));
    return false;
  }
  return true;
}

HWND App::WaitMainWindow(Millis timeout) {
  if (!pi_.hProcess) return nullptr;
  // Waits for input idle first, then polls for the window; polling also stops when the process
  // exits, leaving main_ as it was.
  WaitForInputIdle(pi_.hProcess, static_cast<DWORD>(timeout.count()));
  WaitFor(
      [&] {
        auto w = TopLevelWindows(pi_.dwProcessId, L"VellbrookMainWindow");
        // Takes the first matching window in desktop child order.
        if (!w.empty()) main_ = w.front();
        return main_ != nullptr || !Running();
      },
      timeout);
  return main_;
}

// Looked up anew on each call, so a control the program recreates is still found.
HWND App::Ctrl(int id) const { return ChildById(main_, id); }

HWND App::WaitDialog(Millis timeout) {
  HWND found = nullptr;
  WaitFor(
      [&] {
        // #32770 is the standard dialog class, which message boxes use.
        auto w = TopLevelWindows(pi_.dwProcessId, L"#32770");
        if (!w.empty()) found = w.front();
        return found != nullptr || !Running();
      },
      timeout);
  return found;
}

bool App::Running() const {
  // Running means the process handle exists and is not yet signaled.
  return pi_.hProcess && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> App::WaitExit(Millis timeout) {
  if (!pi_.hProcess) return std::nullopt;
  // nullopt on timeout or with no process, so callers can tell a hang from an exit code.
  if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(pi_.hProcess, &code)) return std::nullopt;
  return code;
}

void App::Click(int id) const {
  BringToFront(main_);
  ClickCenter(Ctrl(id));
}

// Posted rather than sent, so the harness does not block while the window handles the close.
void App::CloseBySystemCommand() const { PostMessageW(main_, WM_SYSCOMMAND, SC_CLOSE, 0); }

std::wstring DescribeUnexpectedEnd(App& app) {
  // Millis(0) makes WaitDialog a single check: an open box is described first, then an exit code,
  // and otherwise the process still runs.
  if (const HWND box = app.WaitDialog(Millis(0))) {
    const MessageBoxView v = ReadMessageBox(box);
    return L" (it shows a box " + Quote(v.caption) + L": " + Quote(v.text) + L")";
  }
  if (!app.Running()) {
    const auto code = app.WaitExit(Millis(0));
    return Format(L" (it ended with exit code 0x%08lX)", code ? *code : 0ul);
  }
  return L" (it still runs)";
}

// ---- loopback recording server ------------------------------------------------------------

std::wstring Describe(RecordingServer::End e) {
  switch (e) {
    case RecordingServer::End::Open: return L"open";
    case RecordingServer::End::Eof: return L"EOF";
    case RecordingServer::End::Reset: return L"reset";
  }
  return L"?";
}

bool RecordingServer::Start() {
  WSADATA wd;
  if (WSAStartup(MAKEWORD(2, 2), &wd) != 0) return false;
  wsa_ = true;
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener_ == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname reads the chosen port back.
  a.sin_port = 0;
  int len = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void RecordingServer::SetGreeting(std::string bytes) {
  std::lock_guard lock(mu_);
  greeting_ = std::move(bytes);
}

std::vector<RecordingServer::Connection> RecordingServer::Connections() const {
  std::lock_guard lock(mu_);
  return conns_;
}

void RecordingServer::AcceptLoop() {
  for (;;) {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;   // the listener was closed
    // The lock covers the new entry, its socket and its worker, so the index Serve receives names
    // an existing slot.
    std::lock_guard lock(mu_);
    conns_.emplace_back();
    open_.push_back(s);
    const std::size_t index = conns_.size() - 1;
    workers_.emplace_back([this, s, index] { Serve(s, index); });
  }
}

void RecordingServer::Serve(SOCKET s, std::size_t index) {
  std::string greeting;
  {
    std::lock_guard lock(mu_);
    greeting = greeting_;
  }
  // A single send: greeted records what that one call accepted, or 0 when it failed.
  if (!greeting.empty()) {
    // Blocking: it returns once the client has taken nearly all of it.
    const int sent = send(s, greeting.data(), static_cast<int>(greeting.size()), 0);
    std::lock_guard lock(mu_);
    conns_[index].greeted = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }
  char buf[4096];
  for (;;) {
    const int n = recv(s, buf, sizeof buf, 0);
    std::lock_guard lock(mu_);
    if (n > 0) {
      conns_[index].bytes.append(buf, static_cast<std::size_t>(n));
      // Keeps reading until end of stream or an error.
      continue;
    }
    if (n == 0) conns_[index].end = End::Eof;
    else if (WSAGetLastError() == WSAECONNRESET) conns_[index].end = End::Reset;
    return;   // other errors: the server itself is shutting down; the connection stays "open"
  }
}

RecordingServer::~RecordingServer() {
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Closing each client socket makes its worker's recv return, so the joins below can finish.
    for (SOCKET s : open_) closesocket(s);
  }
  for (auto& t : workers_) t.join();
  if (wsa_) WSACleanup();
}

// ---- scenarios and entry point ------------------------------------------------------------

namespace {
std::map<std::string, ScenarioFn>& Registry() {
  // A function-local static, so ScenarioRegistration objects in other files can register during
  // static initialization whatever the order.
  static std::map<std::string, ScenarioFn> r;
  return r;
}
Paths g_paths;

std::wstring Widen(const char* s) {
  // With -1 the count includes the terminator, hence n - 1 characters; the conversion uses the
  // ANSI code page, in which argv arrives.
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, w.data(), n);
  return w;
}

// A relative program path counts from the folder of the harness itself, so the build can pass
// paths that hold wherever the build tree lies (also after copying it to a Windows machine).
std::wstring Resolve(const std::wstring& p) {
  // Rooted paths, drive-letter paths and the empty string are returned unchanged, e.g. C:\x or
  // \\host\share.
  if (p.empty() || p[0] == L'\\' || p[0] == L'/' || (p.size() > 1 && p[1] == L':')) return p;
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  std::wstring rel = p;
  std::replace(rel.begin(), rel.end(), L'/', L'\\');
  wchar_t full[MAX_PATH];
  // GetFullPathNameW folds the .. parts; if it fails, the joined path is returned as it is.
  if (!GetFullPathNameW((dir + rel).c_str(), MAX_PATH, full, nullptr)) return dir + rel;
  return full;
}
}  // namespace

// A later registration under the same name replaces the earlier one.
ScenarioRegistration::ScenarioRegistration(const char* name, ScenarioFn fn) { Registry()[name] = fn; }

const Paths& ProgramPaths() { return g_paths; }

}  // namespace ui

int main(int argc, char** argv) {
  using namespace ui;
  std::string scenario;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Path options take the next argument; any other argument names the scenario, and the last one
    // wins.
    if (a == "--exe" && i + 1 < argc) g_paths.client = Resolve(Widen(argv[++i]));
    else if (a == "--faults" && i + 1 < argc) g_paths.faults = Resolve(Widen(argv[++i]));
    else if (a == "--server" && i + 1 < argc) g_paths.server = Resolve(Widen(argv[++i]));
    else if (a == "--list") {
      // --list prints the names sorted, as std::map keeps them, and exits at once, whatever other
      // arguments were given.
      for (const auto& [name, fn] : Registry()) std::printf("%s\n", name.c_str());
      return 0;
    } else scenario = a;
  }
  const auto it = Registry().find(scenario);
  if (it == Registry().end()) {
    std::fprintf(stderr, "usage: ui_harness SCENARIO [--exe vellbrook.exe] [--faults vellbrook_faults.exe] [--server vellbrook-server.exe] | --list\n");
    // Exit code 2 for a missing or unknown scenario, 1 for a failed run and 0 for a passed one.
    return 2;
  }
  it->second();
  std::printf("ui.%s: %s\n", scenario.c_str(), Failed() ? "FAILED" : "passed");
  return Failed() ? 1 : 0;
}
