// Black-box UI harness: starts vellbrook.exe as a separate process, finds its window and
// controls, reads them the way another process can (window messages, window manager calls),
// drives them with real input (SendInput) and observes the exit code. Runs on Windows and
// under Wine alike.
#pragma once

// winsock2.h before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include "recording_server.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ui {

// ---- reporting ----------------------------------------------------------------------------

// Records a failed check; the scenario goes on, and the harness exits 1 at the end.
void Fail(const char* file, int line, const std::wstring& what);
bool Failed();
void Note(const std::wstring& what);  // progress line on stderr

std::wstring Quote(const std::wstring& s);  // "..." with control characters escaped
std::wstring Hex(std::uint32_t v);
std::wstring Format(const wchar_t* fmt, ...);

#define UI_CHECK(cond, what)                             \
  do {                                                   \
    if (!(cond)) ::ui::Fail(__FILE__, __LINE__, (what)); \
  } while (0)
// Compares two values that Describe() can print.
#define UI_CHECK_EQ(actual, expected, what)                                                              \
  do {                                                                                                   \
    const auto& a_ = (actual);                                                                           \
    const auto& e_ = (expected);                                                                         \
    if (!(a_ == e_))                                                                                     \
      ::ui::Fail(__FILE__, __LINE__,                                                                     \
                 std::wstring(what) + L": got " + ::ui::Describe(a_) + L", want " + ::ui::Describe(e_)); \
  } while (0)

std::wstring Describe(const std::wstring& s);
std::wstring Describe(const wchar_t* s);
std::wstring Describe(bool b);
std::wstring Describe(int v);
std::wstring Describe(long v);
std::wstring Describe(unsigned long v);
std::wstring Describe(unsigned v);
std::wstring Describe(const RECT& r);
std::wstring Describe(const POINT& p);
bool operator==(const RECT& a, const RECT& b);
bool operator==(const POINT& a, const POINT& b);

// ---- waiting ------------------------------------------------------------------------------

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultWait{10000};

// Polls cond every few milliseconds until it holds (true) or the timeout passes (false).
bool WaitFor(const std::function<bool()>& cond, Millis timeout = kDefaultWait);

// ---- windows of another process -----------------------------------------------------------

std::wstring ClassOf(HWND h);
std::wstring ReadText(HWND h);  // WM_GETTEXT: works across processes
RECT ScreenRect(HWND h);        // GetWindowRect
POINT ClientOrigin(HWND h);     // screen place of the client area's top-left
bool IsEnabled(HWND h);
bool IsVisible(HWND h);                   // the window's own WS_VISIBLE bit
std::vector<HWND> Children(HWND parent);  // direct children, top of the z-order first
HWND ChildById(HWND parent, int id);      // direct or nested child with that control ID
std::vector<HWND> TopLevelWindows(DWORD pid, const wchar_t* cls = nullptr, bool visibleOnly = true);
int FocusId(HWND top);  // control ID of the focused window, 0 none, -1 error

// ---- input --------------------------------------------------------------------------------

bool BringToFront(HWND top);  // activate and wait until it is the foreground
void Key(WORD vk, bool alt = false, bool shift = false, bool ctrl = false);
void TypeText(const std::wstring& text);  // KEYEVENTF_UNICODE, one character at a time
bool MoveMouse(POINT screen);             // absolute move, waits until the cursor is there
void ClickAt(POINT screen);               // settled left click at a screen point
void ClickCenter(HWND h);                 // settled left click in the middle of a window

// ---- the message box of ReportFatalError --------------------------------------------------

struct MessageBoxView {
  HWND hwnd = nullptr;
  std::wstring caption;
  std::wstring text;
  std::vector<HWND> buttons;  // the push buttons, in z-order
  HWND icon = nullptr;        // the static that shows the icon, if any
};
MessageBoxView ReadMessageBox(HWND dialog);
// Which standard icon the box shows, found by comparing the pixels on screen with the system's
// own icons drawn the same way: L"error", L"warning", L"information", L"question" or L"" when
// none matches well. score (0..1) is the share of equal pixels of the best match.
std::wstring ShownStandardIcon(const MessageBoxView& box, double* score = nullptr);

// ---- the program under test ---------------------------------------------------------------

struct Paths {
  std::wstring client;  // vellbrook.exe
  std::wstring faults;  // vellbrook_faults.exe (fault switch VELLBROOK_FAULT)
  std::wstring server;  // vellbrook-server.exe, the mapping server
};
const Paths& ProgramPaths();

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();  // ends the process if it still runs

  // Starts exe with the current environment plus the given NAME=value entries.
  bool Start(const std::wstring& exe, const std::vector<std::wstring>& extraEnv = {});
  DWORD Pid() const { return pi_.dwProcessId; }
  HANDLE Process() const { return pi_.hProcess; }

  // The visible top-level window of class VellbrookMainWindow owned by the process.
  HWND WaitMainWindow(Millis timeout = kDefaultWait);
  HWND Main() const { return main_; }
  HWND Ctrl(int id) const;  // member by control ID (nullptr if missing)

  HWND WaitDialog(Millis timeout = kDefaultWait);  // a #32770 window of the process
  bool Running() const;
  std::optional<DWORD> WaitExit(Millis timeout = kDefaultWait);  // full 32-bit exit code

  // Conveniences on members of the main window, by control ID.
  std::wstring ReadText(int id) const { return ui::ReadText(Ctrl(id)); }
  bool IsEnabled(int id) const { return ui::IsEnabled(Ctrl(id)); }
  int FocusId() const { return ui::FocusId(main_); }
  void Click(int id) const;           // brings the window to the front, clicks the member
  void CloseBySystemCommand() const;  // WM_SYSCOMMAND SC_CLOSE, as the system menu does

 private:
  PROCESS_INFORMATION pi_{};
  HWND main_ = nullptr;
};

// Starts `exe` with the command line `"exe" arguments`, the current environment plus the given
// NAME=value entries and, when `output` is given (an inheritable pipe end), its standard output
// there. Notes why on failure and leaves `info` empty.
bool StartProcess(const std::wstring& exe, const std::wstring& arguments, PROCESS_INFORMATION& info,
                  const std::vector<std::wstring>& extraEnv = {}, HANDLE output = nullptr);

// Our mapping server (vellbrook-server) as a process of its own, on loopback ports only: its
// control port is picked by the system and read back from what the server prints, and mapped
// ports are bound to 127.0.0.1. Ended with the object.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  bool Start(Millis timeout = kDefaultWait);  // false, with a note, when no control port shows
  unsigned short Port() const { return port_; }

 private:
  PROCESS_INFORMATION info_{};
  HANDLE output_ = nullptr;  // read end of the server's standard output
  unsigned short port_ = 0;
};

// Why a started program shows no main window: the message box it shows instead, or its exit.
std::wstring DescribeUnexpectedEnd(App& app);

// Checks the runtime-error box word for word (an empty message accepts any allocation failure),
// dismisses it with Enter and checks the exit code -1. Returns the message the box shows.
std::wstring ExpectFatalBox(App& app, const std::wstring& message, const std::wstring& what);

// ---- loopback recording server ------------------------------------------------------------

// The tests' one recording server (tests/support): records what each connection sent and how
// it ended.
using RecordingServer = testsupport::RecordingServer;
std::wstring Describe(RecordingServer::End e);

// A TCP connection to 127.0.0.1:port, or INVALID_SOCKET when it is refused.
SOCKET ConnectLoopback(unsigned short port);
// Whether something accepts connections on 127.0.0.1:port now.
bool Listening(unsigned short port);

// ---- setting up a scenario ----------------------------------------------------------------

// Starts the program (the client unless another is named) and waits for its main window;
// reports the failure and returns false when none comes.
bool StartClient(App& app, const std::wstring& exe = {}, const std::vector<std::wstring>& extraEnv = {});
// The usual set-up of a workflow scenario: a recording server, then the client.
bool StartWithServer(RecordingServer& server, App& app);

// ---- scenarios ----------------------------------------------------------------------------

using ScenarioFn = void (*)();
struct ScenarioRegistration {
  ScenarioRegistration(const char* name, ScenarioFn fn);
};
#define UI_SCENARIO(name)                                                              \
  static void scenario_##name();                                                       \
  static const ::ui::ScenarioRegistration registration_##name(#name, scenario_##name); \
  static void scenario_##name()

}  // namespace ui
