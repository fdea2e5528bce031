// Registers every window class of the program in one place: the main window, the labels and
// the server link's notification window. Push buttons, edit boxes and group boxes use the
// platform's own classes.
#pragma once

#include <windows.h>

namespace vellbrook {

// False when the window system refuses one of them. Registering again is harmless.
bool RegisterWindowClasses(HINSTANCE instance);

}  // namespace vellbrook
