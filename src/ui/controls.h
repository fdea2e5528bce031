// The controls that the program draws itself: labels (a window class of ours) and group boxes
// (the platform's BUTTON with BS_GROUPBOX, subclassed for their fill and coloured caption).
// Push buttons and edit boxes are the platform's own, unchanged.
#pragma once

#include <windows.h>

#include <string>

#include "core/window_description.h"

namespace vellbrook {

inline constexpr wchar_t kLabelClass[] = L"VellbrookLabel";

// The label class's procedure; the label's description arrives as the creation parameter.
LRESULT CALLBACK LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Takes over the painting of a platform group box: its whole rectangle filled with the
// description's background, the etched frame, and the caption centred on the top edge in the
// description's text colour. Notifications of the members inside go on to the main window.
bool SubclassGroupBox(HWND groupBox, const ControlDescription& description);

// A description colour as the window system's colour, the face colour looked up now.
COLORREF ToColorRef(Colour colour);

// A window's whole text.
std::wstring WindowText(HWND window);

// The child window ID of a member: the low 16 bits of its identifier.
inline int ControlId(MemberId id) { return static_cast<int>(id & 0xFFFFu); }

}  // namespace vellbrook
