// Starting the program under test, finding its windows and observing how it ends.
#include "../harness.h"

#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>

namespace ui {

// ---- the program under test ---------------------------------------------------------------

App::~App() {
  // The process is ended with exit code 0xDEAD only while it still runs, and the wait of up to 5
  // seconds lets it go before the handles are closed; the handles are closed in either case.
  if (pi_.hProcess) {
    if (Running()) {
      TerminateProcess(pi_.hProcess, 0xDEAD);
      WaitForSingleObject(pi_.hProcess, 5000);
    }
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
}

// The extra entries are set in the harness's own environment and restored right after
// CreateProcessW, because the child gets a copy of the parent's environment (the null environment
// argument).
bool StartProcess(const std::wstring& exe, const std::wstring& arguments, PROCESS_INFORMATION& info,
                  const std::vector<std::wstring>& extraEnv, HANDLE output) {
  // The child inherits the environment: set the extra entries for the moment of the start.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  for (const std::wstring& e : extraEnv) {
    const auto eq = e.find(L'=');
    // An entry without '=' sets the whole entry as the name with an empty value, e.g. "A" gives A=
    // and "A=1" gives A=1.
    const std::wstring name = e.substr(0, eq), value = eq == std::wstring::npos ? L"" : e.substr(eq + 1);
    wchar_t old[4096];
    const DWORD n = GetEnvironmentVariableW(name.c_str(), old, 4096);
    // n is 0 when the variable is absent; such a name is saved as nullopt, so the restore below
    // removes it again.
    saved.emplace_back(name, n && n < 4096 ? std::optional<std::wstring>(old) : std::nullopt);
    SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  // The program path is quoted so a folder with spaces stays one token, e.g. C:\a b\v.exe with
  // "--x" gives "\"C:\a b\v.exe\" --x"; cmd must be a writable buffer for CreateProcessW.
  std::wstring cmd = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Only standard output is redirected; input and error stay the harness's own.
  if (output) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = output;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  // Handles are inherited only when an output pipe is given, so the child receives the pipe's
  // write end and nothing else is meant to pass.
  const BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, output ? TRUE : FALSE, 0, nullptr, nullptr,
                                 &si, &info);
  // The error is read before the restore loop, whose calls would overwrite it.
  const DWORD err = GetLastError();
  // Restored on success and failure alike, so later starts see the harness's unchanged
  // environment.
  for (auto& [name, value] : saved) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  if (!ok) {
    // Cleared so that the destructors, which test hProcess, do nothing for a failed start.
    info = {};
    Note(Format(L"CreateProcessW(%ls) failed, error %lu", exe.c_str(), err));
    return false;
  }
  return true;
}

bool App::Start(const std::wstring& exe, const std::vector<std::wstring>& extraEnv) {
  return StartProcess(exe, L"", pi_, extraEnv);
}

// ---- our mapping server -------------------------------------------------------------------

ServerProcess::~ServerProcess() {
  if (info_.hProcess) {
    TerminateProcess(info_.hProcess, 0);
    WaitForSingleObject(info_.hProcess, 5000);
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
  }
  if (output_) CloseHandle(output_);
}

bool ServerProcess::Start(Millis timeout) {
  // The pipe is created inheritable so the write end can go to the server.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE write = nullptr;
  if (!CreatePipe(&output_, &write, &inherit, 0)) {
    output_ = nullptr;
    Note(L"CreatePipe failed for the mapping server's output");
    return false;
  }
  // The read end must not be inherited, so the harness is its only holder.
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);  // only the write end goes to the server
  const bool started = StartProcess(ProgramPaths().server,
                                    L"--listen 127.0.0.1:0 --map-bind 127.0.0.1 --log-level debug", info_, {}, write);
  // After the start the child owns an inherited copy of the write end, so this one is closed
  // whether or not the start succeeded.
  CloseHandle(write);  // the server holds its own copy
  if (!started) return false;

  // The server prints "listening 127.0.0.1:PORT" once its control port is bound. The rest of
  // its output stays unread in the pipe, which it only fills with that one line per listener.
  std::string printed;
  // The result of WaitFor is not used; port_ alone says whether the port was found.
  WaitFor(
      [&] {
        DWORD waiting = 0;
        // ReadFile is only called while PeekNamedPipe reports bytes waiting, so polling never
        // blocks on an empty pipe.
        while (PeekNamedPipe(output_, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
          char buffer[256];
          DWORD got = 0;
          if (!ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
          printed.append(buffer, got);
        }
        const auto at = printed.find("listening 127.0.0.1:");
        const auto eol = at == std::string::npos ? at : printed.find('\n', at);
        if (eol != std::string::npos) port_ = static_cast<unsigned short>(std::atoi(printed.c_str() + at + 20));
        // The wait also ends early when the server process has exited.
        return port_ != 0 || WaitForSingleObject(info_.hProcess, 0) == WAIT_OBJECT_0;
      },
      timeout);
  if (port_ == 0) Note(Format(L"the mapping server printed no control port (it printed %hs)", printed.c_str()));
  return port_ != 0;
}

HWND App::WaitMainWindow(Millis timeout) {
  if (!pi_.hProcess) return nullptr;
  // WaitForInputIdle and the polling each take up to timeout, so the whole wait can last about
  // twice as long.
  WaitForInputIdle(pi_.hProcess, static_cast<DWORD>(timeout.count()));
  WaitFor(
      [&] {
        auto w = TopLevelWindows(pi_.dwProcessId, L"VellbrookMainWindow");
        if (!w.empty()) main_ = w.front();
        // The poll stops early when the process has ended, leaving main_ null.
        return main_ != nullptr || !Running();
      },
      timeout);
  return main_;
}

HWND App::Ctrl(int id) const { return ChildById(main_, id); }

// Takes the first #32770 window found; with a timeout of 0, WaitFor still checks twice.
HWND App::WaitDialog(Millis timeout) {
  HWND found = nullptr;
  WaitFor(
      [&] {
        auto w = TopLevelWindows(pi_.dwProcessId, L"#32770");
        if (!w.empty()) found = w.front();
        return found != nullptr || !Running();
      },
      timeout);
  return found;
}

// False when no process was started.
bool App::Running() const { return pi_.hProcess && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

std::optional<DWORD> App::WaitExit(Millis timeout) {
  if (!pi_.hProcess) return std::nullopt;
  // Returns nullopt on timeout, when no process was started, or when the exit code cannot be read;
  // the code is the full DWORD, so -1 reads as 0xFFFFFFFF.
  if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(pi_.hProcess, &code)) return std::nullopt;
  return code;
}

void App::Click(int id) const {
  // The result of BringToFront is not checked; the click goes to whatever window lies at that
  // screen point.
  BringToFront(main_);
  ClickCenter(Ctrl(id));
}

// Posted, so this returns before the program has handled the close.
void App::CloseBySystemCommand() const { PostMessageW(main_, WM_SYSCOMMAND, SC_CLOSE, 0); }

// A box is looked for first, then an exit, else the process still runs; each text starts with a
// space so it can follow a check's message.
std::wstring DescribeUnexpectedEnd(App& app) {
  if (const HWND box = app.WaitDialog(Millis(0))) {
    const MessageBoxView v = ReadMessageBox(box);
    return L" (it shows a box " + Quote(v.caption) + L": " + Quote(v.text) + L")";
  }
  if (!app.Running()) {
    const auto code = app.WaitExit(Millis(0));
    // An exit code that cannot be read prints as 0.
    return Format(L" (it ended with exit code 0x%08lX)", code ? *code : 0ul);
  }
  return L" (it still runs)";
}

bool StartClient(App& app, const std::wstring& exe, const std::vector<std::wstring>& extraEnv) {
  const std::wstring program = exe.empty() ? ProgramPaths().client : exe;
  if (!app.Start(program, extraEnv)) {
    UI_CHECK(false, L"could not start " + program);
    return false;
  }
  if (!app.WaitMainWindow()) {
    UI_CHECK(false, L"no visible main window of the started process" + DescribeUnexpectedEnd(app));
    return false;
  }
  return true;
}

// The client is not started when the recording server fails to start.
bool StartWithServer(RecordingServer& server, App& app) {
  if (!server.Start()) {
    UI_CHECK(false, L"set-up: the recording server does not listen");
    return false;
  }
  return StartClient(app);
}

// Checks the message box of a fatal error word for word, dismisses it with Enter and checks the
// full exit code. An empty message accepts any allocation failure ("分配 N 字节内存失败!").
// Returns the message the box shows (the part after "错误信息：").
std::wstring ExpectFatalBox(App& app, const std::wstring& message, const std::wstring& what) {
  const HWND dialog = app.WaitDialog();
  if (!dialog) {
    UI_CHECK(false, what + L": no message box appeared" + DescribeUnexpectedEnd(app));
    return L"";
  }
  const MessageBoxView box = ReadMessageBox(dialog);
  const std::wstring head = L"运行时出错!\r\n\r\n错误信息：";
  std::wstring shown;
  // shown is filled only when the text starts with head and ends with CRLF, e.g. head + "X\r\n"
  // gives "X"; otherwise it stays empty.
  if (box.text.rfind(head, 0) == 0 && box.text.size() >= head.size() + 2 &&
      box.text.compare(box.text.size() - 2, 2, L"\r\n") == 0)
    shown = box.text.substr(head.size(), box.text.size() - head.size() - 2);
  UI_CHECK_EQ(box.caption, std::wstring(L"错误"), what + L": box caption");
  if (!message.empty()) {
    UI_CHECK_EQ(box.text, head + message + L"\r\n", what + L": box text");
  } else {
    unsigned long bytes = 0;
    wchar_t rest[64] = {};
    // Parsing the number and then rebuilding the whole text with Format requires an exact match,
    // so e.g. extra spaces or leading zeros around the byte count fail the check.
    const bool shape = std::swscanf(shown.c_str(), L"分配 %lu %63ls", &bytes, rest) == 2 &&
                       Format(L"分配 %lu 字节内存失败!", bytes) == shown;
    UI_CHECK(shape, what + L": box text names an allocation failure: " + Quote(box.text));
  }
  UI_CHECK_EQ(static_cast<int>(box.buttons.size()), 1, what + L": number of buttons (OK only)");
  // The button's ID is only read when exactly one button exists, so buttons[0] is never read on an
  // empty list.
  if (box.buttons.size() == 1) UI_CHECK_EQ(GetDlgCtrlID(box.buttons[0]), IDOK, what + L": the button is OK");
  std::wstring icon;
  double score = 0;
  // Retried for up to 3 seconds because the icon may not be drawn yet; score keeps the last
  // attempt's value.
  WaitFor([&] { return (icon = ShownStandardIcon(box, &score)) == L"error"; }, Millis(3000));
  UI_CHECK_EQ(icon, std::wstring(L"error"), what + Format(L": icon shown (match %.2f)", score));

  UI_CHECK(app.Running(), what + L": the process waits while the box is open");
  UI_CHECK(BringToFront(dialog), what + L": the box can be brought to the front");
  // Enter goes to the foreground window, which is why the box was brought to the front just
  // before.
  Key(VK_RETURN);
  const auto code = app.WaitExit();
  UI_CHECK(code.has_value(), what + L": the process ends after the box is dismissed");
  if (code) UI_CHECK_EQ(*code, 0xFFFFFFFFul, what + L": exit code");
  return shown;
}

}  // namespace ui
