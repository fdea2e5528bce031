// Start-up, the event loop, destroying the window, and the runtime-error box.
#include "app/shell.h"

#include <ole2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/window_classes.h"
#include "core/controller.h"
#include "ui/cp936.h"

namespace vellbrook {
namespace {

constexpr char kAllocationFailed[] =
    "\xB7\xD6\xC5\xE4 %zu \xD7\xD6\xBD\xDA\xC4\xDA\xB4\xE6\xCA\xA7\xB0\xDC!";  // 分配 %d 字节内存失败!
constexpr char kDescriptionUnreadable[] = "\xD4\xD8\xC8\xEB\xB4\xB0\xBF\xDA\xC4\xA3\xB0\xE5\xCA\xFD\xBE\xDD\xB6\xCE\xB3"
                                          "\xF6\xB4\xED!";  // 载入窗口模板数据段出错!
constexpr char kWindowNotCreated[] =
    "\xD4\xD8\xC8\xEB\xC6\xF4\xB6\xAF\xB4\xB0\xBF\xDA\xCA\xA7\xB0\xDC";        // 载入启动窗口失败
constexpr char kRuntimeError[] = "\xD4\xCB\xD0\xD0\xCA\xB1\xB3\xF6\xB4\xED!";  // 运行时出错!
constexpr char kErrorCode[] = "\xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB\xA3\xBA";      // 错误代码：
constexpr char kErrorMessage[] = "\xB4\xED\xCE\xF3\xD0\xC5\xCF\xA2\xA3\xBA";   // 错误信息：
constexpr wchar_t kErrorCaption[] = L"\u9519\u8BEF";                           // 错误

bool fatalErrorShown = false;
Application* running = nullptr;  // the one whose clean-up the runtime-error box runs

#ifdef VELLBROOK_FAULTS
bool FaultRequested(const char* name) {
  const char* fault = std::getenv("VELLBROOK_FAULT");
  return fault && std::strcmp(fault, name) == 0;
}
#else
constexpr bool FaultRequested(const char*) { return false; }
#endif

// The folder that holds the program file becomes the working directory. A program in
// a drive's root keeps its backslash, so the directory is the root and not the drive's
// current directory.
void EnterProgramFolder() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  const auto slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return;
  path.resize(slash > 0 && path[slash - 1] == L':' ? slash + 1 : slash);
  SetCurrentDirectoryW(path.c_str());
}

}  // namespace

Application::Application(MainWindow::HandlerRunner runner) : runner_(std::move(runner)) {}
Application::~Application() {
  if (running == this) running = nullptr;
}

int Application::Run(HINSTANCE instance) {
  Start(instance);
  const int exitCode = Loop();
  controller_.reset();
  window_.reset();
  OleUninitialize();
  return exitCode;
}

void Application::Start(HINSTANCE instance) {
  running = this;
  OleInitialize(nullptr);
  EnterProgramFolder();
  if (!DescriptionIsReadable(kMainWindowDescription) || FaultRequested("description"))
    ReportFatalError(kDescriptionUnreadable, 0);
  if (!runner_) runner_ = [this](Handler handler) { controller_->Run(handler); };
  auto makeClient = [this, instance](HWND parent, int controlId) -> HWND {
    return link_.CreateNotificationWindow(instance, parent, controlId) ? link_.notificationWindow() : nullptr;
  };
  window_ = std::make_unique<MainWindow>(kMainWindowDescription, runner_, makeClient, [this] { OnWindowGone(); });
  controller_ = std::make_unique<WorkflowController>(*window_, link_, *this);
  if (FaultRequested("window") || !RegisterWindowClasses(instance) || !window_->Create(instance))
    ReportFatalError(kWindowNotCreated, 0);
}

int Application::Loop() {
  loopStarted_ = true;
  if (!window_ || !window_->exists()) return 0;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchOne(message);
  return message.message == WM_QUIT ? static_cast<int>(message.wParam) : 0;
}

void Application::DispatchOne(MSG& message) {
  if (window_ && window_->PreTranslate(message)) return;
  TranslateMessage(&message);
  DispatchMessageW(&message);
}

void Application::DispatchPendingEvents() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && message.message != WM_QUIT) {
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) return;
    if (message.message == WM_QUIT) {  // it overtook the peeked message: leave it for the loop
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    DispatchOne(message);
  }
}

void Application::RequestWindowDestroy(std::uint32_t window) {
  if (window == kMainWindowId && window_) window_->RequestDestroy();
}

bool Application::WindowExists(std::uint32_t window) const {
  return window == kMainWindowId && window_ && window_->exists();
}

void Application::OnWindowGone() {
  if (loopStarted_) PostQuitMessage(0);
}

void ReportFatalError(const char* message, int code) {
  // Built on the stack: this may run because memory is exhausted.
  char text[1024];
  int length = std::snprintf(text, sizeof text, "%s\r\n\r\n", kRuntimeError);
  if (code != 0)
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%s%d\r\n\r\n", kErrorCode,
                            code);
  if (message && *message)
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%s%s\r\n", kErrorMessage, message);

  wchar_t wide[1024];
  const int wideLength = MultiByteToWideChar(kTextCodePage, 0, text, -1, wide, static_cast<int>(std::size(wide)));
  if (wideLength == 0) wide[0] = L'\0';
  if (!fatalErrorShown) {  // a fault inside the box's own loop must not stack a second box
    fatalErrorShown = true;
    MessageBoxW(nullptr, wide, kErrorCaption, MB_OK | MB_ICONERROR);
  }
  // The mapping server sees the connection end in order, as after a normal end.
  if (running) running->link().Disconnect();
  OleUninitialize();
  ExitProcess(static_cast<UINT>(-1));
}

void ReportAllocationFailure(std::size_t bytes) {
  char message[128];
  std::snprintf(message, sizeof message, kAllocationFailed, bytes);
  ReportFatalError(message, 0);
}

}  // namespace vellbrook
