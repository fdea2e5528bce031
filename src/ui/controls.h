// The window classes of the controls that the program draws itself (labels and group
// boxes); push buttons and edit boxes are the platform's own.
#pragma once

#include <windows.h>

#include <string>

#include "ui/window_description.h"

namespace vellbrook {

inline constexpr wchar_t kMainWindowClass[] = L"VellbrookMainWindow";
inline constexpr wchar_t kLabelClass[] = L"VellbrookLabel";
inline constexpr wchar_t kGroupBoxClass[] = L"VellbrookGroupBox";
inline constexpr wchar_t kLinkWindowClass[] = L"VellbrookLinkWindow";

// Registers the label and group box classes. The description of each control arrives
// as the creation parameter.
bool RegisterControlClasses(HINSTANCE instance);

// A description colour as the window system's colour, the face colour looked up now.
COLORREF ToColorRef(Colour colour);

// A window's whole text.
std::wstring WindowText(HWND window);

// The child window ID of a member: the low 16 bits of its identifier.
inline int ControlId(MemberId id) { return static_cast<int>(id & 0xFFFFu); }

}  // namespace vellbrook
