#include "ui/controls.h"

#include <string>

namespace vellbrook {
namespace {

const ControlDescription* DescriptionOf(HWND window) {
  return reinterpret_cast<const ControlDescription*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

HFONT FontOf(HWND window) {
  return reinterpret_cast<HFONT>(GetPropW(window, L"VellbrookFont"));
}

void FillBackground(HDC dc, const RECT& rect, Colour colour) {
  HBRUSH brush = CreateSolidBrush(ToColorRef(colour));
  FillRect(dc, &rect, brush);
  DeleteObject(brush);
}

// Shared by both classes: remembers the description and the font, keeps the text.
bool HandleCommon(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      result = DefWindowProcW(window, message, wParam, lParam);
      return true;
    }
    case WM_NCDESTROY:
      RemovePropW(window, L"VellbrookFont");
      return false;
    case WM_SETFONT:
      SetPropW(window, L"VellbrookFont", reinterpret_cast<HANDLE>(wParam));
      if (LOWORD(lParam)) InvalidateRect(window, nullptr, FALSE);
      result = 0;
      return true;
    case WM_GETFONT:
      result = reinterpret_cast<LRESULT>(FontOf(window));
      return true;
    case WM_ERASEBKGND:  // painting fills the whole rectangle itself
      result = 1;
      return true;
    default:
      return false;
  }
}

// Both classes paint the same way around their own drawing: the whole rectangle filled with
// the background, then the text in the control's font and colour on a transparent background.
template <typename DrawText>
void Paint(HWND window, DrawText drawText) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  RECT rect;
  GetClientRect(window, &rect);
  const ControlDescription& description = *DescriptionOf(window);
  FillBackground(dc, rect, description.background);
  HGDIOBJ oldFont = SelectObject(dc, FontOf(window));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ToColorRef(description.textColour));
  drawText(dc, rect, description, WindowText(window));
  SelectObject(dc, oldFont);
  EndPaint(window, &paint);
}

LRESULT CALLBACK LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (HandleCommon(window, message, wParam, lParam, result)) return result;
  if (message != WM_PAINT) return DefWindowProcW(window, message, wParam, lParam);
  Paint(window, [](HDC dc, RECT rect, const ControlDescription& description, const std::wstring& text) {
    if (text.empty()) return;
    const UINT format = DT_LEFT | DT_NOPREFIX | (description.wordWrap ? DT_WORDBREAK : DT_SINGLELINE | DT_VCENTER);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, format);
  });
  return 0;
}

LRESULT CALLBACK GroupBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (HandleCommon(window, message, wParam, lParam, result)) return result;
  switch (message) {
    case WM_PAINT:
      Paint(window, [](HDC dc, RECT rect, const ControlDescription& description, const std::wstring& caption) {
        SIZE extent{};
        GetTextExtentPoint32W(dc, L"M", 1, &extent);
        RECT frame = rect;
        frame.top += extent.cy / 2;  // the frame's top edge runs through the caption's middle
        DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
        if (caption.empty()) return;
        GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &extent);
        const int padding = 3;
        RECT captionRect{(rect.right - extent.cx) / 2 - padding, 0, (rect.right + extent.cx) / 2 + padding, extent.cy};
        FillBackground(dc, captionRect, description.background);
        DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &captionRect,
                  DT_CENTER | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
      });
      return 0;
    // The members inside report to the group box; the main window handles them.
    case WM_COMMAND:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return SendMessageW(GetAncestor(window, GA_ROOT), message, wParam, lParam);
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

bool Register(HINSTANCE instance, const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = name;
  return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

bool RegisterControlClasses(HINSTANCE instance) {
  return Register(instance, kLabelClass, LabelProc) && Register(instance, kGroupBoxClass, GroupBoxProc);
}

std::wstring WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

COLORREF ToColorRef(Colour colour) {
  if (colour == kFaceColour) return GetSysColor(COLOR_BTNFACE);
  return RGB((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF);
}

}  // namespace vellbrook
