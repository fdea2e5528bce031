// The window classes of the program, each registered through one helper.
#include "app/window_classes.h"

#include "net/winsock_link.h"
#include "ui/controls.h"
#include "ui/main_window.h"

namespace vellbrook {
namespace {

constexpr int kIconResource = 1;

// The fields one registration needs; the defaults (no background brush, no icon, arrow cursor) let
// the label entry give only its name and procedure.
struct WindowClass {
  const wchar_t* name;
  WNDPROC procedure;
  HBRUSH background = nullptr;
  HICON icon = nullptr;
  bool arrowCursor = true;
};

// Fills a WNDCLASSEXW from the spec and leaves the other fields zero. A class the window system
// reports as already registered counts as success.
bool Register(HINSTANCE instance, const WindowClass& spec) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = spec.procedure;
  windowClass.hInstance = instance;
  // When this is false the class gets no cursor of its own, as the link's notification window
  // entry asks.
  windowClass.hCursor = spec.arrowCursor ? LoadCursorW(nullptr, IDC_ARROW) : nullptr;
  windowClass.hbrBackground = spec.background;
  windowClass.hIcon = spec.icon;
  windowClass.hIconSm = spec.icon;
  windowClass.lpszClassName = spec.name;
  return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

bool RegisterWindowClasses(HINSTANCE instance) {
  // A failed load yields a null icon, and the main window class then registers without an icon
  // rather than failing.
  auto* icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 32, 32, 0));
  // The face colour as the system has it at each painting.
  auto* face = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  const WindowClass classes[] = {
      {kMainWindowClass, MainWindow::WindowProc, face, icon},
      {kLabelClass, LabelProc},
      {kLinkWindowClass, WinsockLink::NotificationProc, nullptr, nullptr, false},
  };
  // Stops at the first refusal; classes registered before it stay registered.
  for (const WindowClass& spec : classes)
    if (!Register(instance, spec)) return false;
  return true;
}

}  // namespace vellbrook
