// Painting of labels and group boxes, and the forwarding of notifications out of group boxes.
#include "ui/controls.h"

#include <string>

#include "ui/gdi.h"

namespace vellbrook {
namespace {

constexpr wchar_t kFontProperty[] = L"VellbrookFont";
constexpr wchar_t kOriginalProcProperty[] = L"VellbrookButtonProc";

const ControlDescription* DescriptionOf(HWND window) {
  return reinterpret_cast<const ControlDescription*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void FillBackground(HDC dc, const RECT& rect, Colour colour) {
  const GdiObject<HBRUSH> brush(CreateSolidBrush(ToColorRef(colour)));
  FillRect(dc, &rect, brush.get());
}

// Both kinds paint the same way around their own drawing: the whole rectangle filled with the
// background, then the text in the control's font and colour on a transparent background.
template <typename DrawText>
void Paint(HWND window, HFONT font, DrawText drawText) {
  const PaintScope paint(window);
  RECT rect;
  GetClientRect(window, &rect);
  const ControlDescription& description = *DescriptionOf(window);
  FillBackground(paint.dc(), rect, description.background);
  const SelectedObject selected(paint.dc(), font);
  SetBkMode(paint.dc(), TRANSPARENT);
  SetTextColor(paint.dc(), ToColorRef(description.textColour));
  drawText(paint.dc(), rect, description, WindowText(window));
}

void DrawLabelText(HDC dc, RECT rect, const ControlDescription& description, const std::wstring& text) {
  if (text.empty()) return;
  const UINT format = DT_LEFT | DT_NOPREFIX | (description.wordWrap ? DT_WORDBREAK : DT_SINGLELINE | DT_VCENTER);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, format);
}

void DrawGroupBox(HDC dc, RECT rect, const ControlDescription& description, const std::wstring& caption) {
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
}

LRESULT CALLBACK GroupBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto original = reinterpret_cast<WNDPROC>(GetPropW(window, kOriginalProcProperty));
  switch (message) {
    case WM_PAINT:
      Paint(window, reinterpret_cast<HFONT>(CallWindowProcW(original, window, WM_GETFONT, 0, 0)), DrawGroupBox);
      return 0;
    case WM_ERASEBKGND:  // painting fills the whole rectangle itself
      return 1;
    // The members inside report to the group box; the main window handles them.
    case WM_COMMAND:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: return SendMessageW(GetAncestor(window, GA_ROOT), message, wParam, lParam);
    // The button would draw its own caption here at once; the window's keyboard cues change
    // nothing on a group box whose caption holds no mnemonic.
    case WM_UPDATEUISTATE: return DefWindowProcW(window, message, wParam, lParam);
    case WM_ENABLE:
    case WM_SETTEXT:
    case BM_SETSTATE:
    case BM_SETCHECK: {  // states the button shows by drawing at once: paint ours over it
      const LRESULT result = CallWindowProcW(original, window, message, wParam, lParam);
      InvalidateRect(window, nullptr, FALSE);
      return result;
    }
    case WM_NCDESTROY:
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
      RemovePropW(window, kOriginalProcProperty);
      return CallWindowProcW(original, window, message, wParam, lParam);
    default: return CallWindowProcW(original, window, message, wParam, lParam);
  }
}

}  // namespace

LRESULT CALLBACK LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return DefWindowProcW(window, message, wParam, lParam);
    }
    case WM_NCDESTROY: RemovePropW(window, kFontProperty); return DefWindowProcW(window, message, wParam, lParam);
    case WM_SETFONT:
      SetPropW(window, kFontProperty, reinterpret_cast<HANDLE>(wParam));
      if (LOWORD(lParam)) InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(GetPropW(window, kFontProperty));
    case WM_ERASEBKGND:  // painting fills the whole rectangle itself
      return 1;
    case WM_PAINT: Paint(window, static_cast<HFONT>(GetPropW(window, kFontProperty)), DrawLabelText); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

bool SubclassGroupBox(HWND groupBox, const ControlDescription& description) {
  SetWindowLongPtrW(groupBox, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&description));
  const LONG_PTR original = GetWindowLongPtrW(groupBox, GWLP_WNDPROC);
  if (!original || !SetPropW(groupBox, kOriginalProcProperty, reinterpret_cast<HANDLE>(original))) return false;
  SetWindowLongPtrW(groupBox, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(GroupBoxProc));
  return true;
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
