// Building the main window from its description, its messages, the property calls and the
// window's part of the keyboard focus.
#include "ui/main_window.h"

#include <cstring>
#include <vector>

#include "core/focus_ring.h"
#include "ui/controls.h"
#include "ui/cp936.h"
#include "ui/gdi.h"

namespace vellbrook {
namespace {

constexpr DWORD kMainWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

struct ControlClass {
  const wchar_t* name;
  DWORD style;
  DWORD extendedStyle;
};

ControlClass ClassFor(ControlType type) {
  switch (type) {
    case ControlType::EditBox: return {L"Edit", ES_CENTER | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE};
    case ControlType::Button: return {L"Button", BS_PUSHBUTTON | BS_MULTILINE | BS_CENTER | BS_VCENTER, 0};
    case ControlType::GroupBox:
      return {L"Button", BS_GROUPBOX, 0};  // the platform's framed group; painted by its subclass
    case ControlType::Label:
    case ControlType::Client: break;
  }
  return {kLabelClass, 0, 0};
}

HFONT MakeFont(const FontDescription& font) {
  // Only height, weight and face are taken from the stored font.
  return CreateFontW(font.height, 0, 0, 0, font.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, PROOF_QUALITY, DEFAULT_PITCH, WideFromCp936(font.face).c_str());
}

}  // namespace

MainWindow::MainWindow(const WindowDescription& description, HandlerRunner runHandler, ClientFactory makeClient,
                       std::function<void()> onDestroyed)
    : description_(description),
      runHandler_(std::move(runHandler)),
      makeClient_(std::move(makeClient)),
      onDestroyed_(std::move(onDestroyed)) {
  for (std::size_t i = 0; i < members_.size(); ++i) members_[i].description = &description_.members[i];
}

MainWindow::~MainWindow() {
  if (window_) DestroyWindow(window_);
}

bool MainWindow::Create(HINSTANCE instance) {
  // Centred on the primary screen; a screen smaller than the window gives a negative place.
  const int left = (GetSystemMetrics(SM_CXSCREEN) - description_.width) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - description_.height) / 2;
  CreateWindowExW(WS_EX_APPWINDOW, kMainWindowClass, WideFromCp936(description_.caption).c_str(), kMainWindowStyle,
                  left, top, description_.width, description_.height, nullptr, nullptr, instance, this);
  if (!window_) return false;
  RECT outer;
  GetWindowRect(window_, &outer);
  if (outer.right - outer.left != description_.width || outer.bottom - outer.top != description_.height)
    SetWindowPos(window_, nullptr, 0, 0, description_.width, description_.height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The class's icon is also the window's large and small icon.
  if (const auto icon = static_cast<LPARAM>(GetClassLongPtrW(window_, GCLP_HICON))) {
    SendMessageW(window_, WM_SETICON, ICON_BIG, icon);
    SendMessageW(window_, WM_SETICON, ICON_SMALL, icon);
  }
  if (!CreateMembers(instance)) return false;

  Raise(description_.created, Event::Created);
  if (window_) ShowWindow(window_, SW_SHOW);  // activation puts the focus on its member
  return true;
}

bool MainWindow::CreateMembers(HINSTANCE instance) {
  auto* guiFont = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  // The window's own members first, then those of each group box, made directly inside it, so
  // their places count from its corner. Each pass goes in description order: a new child goes
  // below its earlier siblings, so each parent's members stack with the first on top.
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].description->parent == 0 && !CreateMember(instance, i, window_, guiFont)) return false;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const MemberId parent = members_[i].description->parent;
    if (parent == 0) continue;
    const Member* group = Find(ControlRef{description_.windowId, parent});
    if (!group || !group->window || !CreateMember(instance, i, group->window, guiFont)) return false;
  }
  return true;
}

bool MainWindow::CreateMember(HINSTANCE instance, std::size_t index, HWND parent, HFONT guiFont) {
  Member& member = members_[index];
  const ControlDescription& d = *member.description;
  const int id = ControlId(d.id);
  if (d.type == ControlType::Client) {
    member.window = makeClient_ ? makeClient_(parent, id) : nullptr;  // never shown
    return member.window != nullptr;
  }
  const ControlClass kind = ClassFor(d.type);
  // Made visible inside the still hidden window: shown without being activated.
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS | kind.style;
  if (d.flags & flag::kVisible) style |= WS_VISIBLE;
  if (d.flags & flag::kDisabled) style |= WS_DISABLED;
  if (d.flags & flag::kTabStop) style |= WS_TABSTOP;
  member.holdContentChanged = true;  // the first text is no change
  member.window = CreateWindowExW(kind.extendedStyle, kind.name, WideFromCp936(d.text ? d.text : "").c_str(), style,
                                  d.left, d.top, d.width, d.height, parent,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance,
                                  const_cast<ControlDescription*>(&d));
  member.holdContentChanged = false;
  if (!member.window) return false;
  if (d.type == ControlType::GroupBox && !SubclassGroupBox(member.window, d)) return false;
  if (d.type == ControlType::Label || d.type == ControlType::Button)
    member.caption = Text::Copy(d.text, d.text ? std::strlen(d.text) : 0);
  if (d.type == ControlType::EditBox) SendMessageW(member.window, EM_SETLIMITTEXT, 0, 0);  // the platform's maximum
  HFONT font = guiFont;
  if (d.font) {
    ownFonts_[index] = GdiObject<HFONT>(MakeFont(*d.font));
    font = ownFonts_[index].get();
  }
  SendMessageW(member.window, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return true;
}

void MainWindow::RequestDestroy() {
  if (!window_) return;
  destroyPending_ = true;
  PostMessageW(window_, kDestroyRequest, 0, 0);
}

LRESULT CALLBACK MainWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = window;
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return self ? self->OnMessage(message, wParam, lParam) : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT MainWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND window = window_;
  switch (message) {
    case WM_COMMAND:
      if (lParam) OnCommand(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
      return 0;
    case WM_CTLCOLOREDIT: return OnColourEdit(reinterpret_cast<HDC>(wParam));
    case WM_ACTIVATE: OnActivate(LOWORD(wParam) != WA_INACTIVE); return DefWindowProcW(window, message, wParam, lParam);
    case WM_SETFOCUS:
      // The window passes the focus on to the remembered member, or else to the first of the ring.
      if (const auto member = FocusOnActivation(FocusCandidates(), rememberedFocus_))
        SetFocus(members_[*member].window);
      return 0;
    case kDestroyRequest:
      if (destroyPending_) {
        destroyPending_ = false;
        DestroyWindow(window);
      }
      return 0;
    case WM_NCDESTROY: {
      window_ = nullptr;
      for (Member& member : members_) member.window = nullptr;
      rememberedFocus_.reset();
      const LRESULT result = DefWindowProcW(window, message, wParam, lParam);
      if (onDestroyed_) onDestroyed_();
      return result;
    }
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

void MainWindow::OnCommand(HWND control, WORD notification) {
  Member* member = Find(control);
  if (!member) return;
  const ControlDescription& d = *member->description;
  if (d.type == ControlType::Button && notification == BN_CLICKED) {
    Raise(d.binding, Event::Click);
  } else if (d.type == ControlType::EditBox && notification == EN_CHANGE && !member->holdContentChanged) {
    Raise(d.binding, Event::ContentChanged);
  }
}

void MainWindow::OnActivate(bool active) {
  if (active) return;  // WM_SETFOCUS follows and restores the focus
  // The member focused now, or none: a handler that disabled the focused member took the
  // focus away, and an old member kept from earlier would send it back to a dead control.
  rememberedFocus_.reset();
  HWND focus = GetFocus();
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (focus && members_[i].window == focus) rememberedFocus_ = i;
}

LRESULT MainWindow::OnColourEdit(HDC dc) {
  SetTextColor(dc, RGB(0, 0, 0));
  SetBkColor(dc, RGB(255, 255, 255));
  return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
}

bool MainWindow::PreTranslate(const MSG& message) {
  if (message.message != WM_KEYDOWN || message.wParam != VK_TAB || !window_) return false;
  if (GetKeyState(VK_CONTROL) < 0) return false;  // Ctrl+Tab and Ctrl+Shift+Tab are no focus keys: passed on
  // Keys for a disabled member pass on untouched; on the window itself Tab does nothing.
  if (!IsWindowEnabled(message.hwnd) || !Find(message.hwnd)) return false;
  return MoveFocus(message.hwnd, GetKeyState(VK_SHIFT) >= 0);
}

std::vector<FocusCandidate> MainWindow::FocusCandidates() const {
  std::vector<FocusCandidate> candidates;
  for (const Member& m : members_) {
    const bool exists = m.window && IsWindow(m.window);
    candidates.push_back({m.description->tabOrderKey, (m.description->flags & flag::kTabStop) != 0, exists,
                          exists && IsWindowVisible(m.window), exists && IsWindowEnabled(m.window)});
  }
  return candidates;
}

bool MainWindow::MoveFocus(HWND from, bool forward) {
  std::size_t focused = 0;
  while (focused < members_.size() && members_[focused].window != from) ++focused;
  if (const auto next = NextFocus(FocusCandidates(), focused, forward)) SetFocus(members_[*next].window);
  return true;
}

void MainWindow::Raise(const EventBinding& binding, Event event) {
  if (binding.event == event && binding.handler != Handler::None && runHandler_) runHandler_(binding.handler);
}

MainWindow::Member* MainWindow::Find(ControlRef control) {
  if (control.window != description_.windowId) return nullptr;
  for (Member& member : members_)
    if (member.description->id == control.member) return &member;
  return nullptr;
}

MainWindow::Member* MainWindow::Find(HWND window) {
  if (!window) return nullptr;
  for (Member& member : members_)
    if (member.window == window) return &member;
  return nullptr;
}

void MainWindow::WriteProperty(ControlRef control, int property, bool value) {
  Member* member = Find(control);
  if (!member || !member->window || property != property::kDisabled) return;
  EnableWindow(member->window, !value);
}

void MainWindow::WriteProperty(ControlRef control, int property, const char* text) {
  Member* member = Find(control);
  if (!member || !member->window) return;
  const ControlType type = member->description->type;
  const std::size_t length = text ? std::strlen(text) : 0;
  const std::wstring wide = WideFromCp936({text ? text : "", length});
  if ((type == ControlType::Label && property == property::kLabelCaption) ||
      (type == ControlType::Button && property == property::kButtonCaption)) {
    member->caption = Text::Copy(text, length);
    SetWindowTextW(member->window, wide.c_str());
    // The label paints its own background: no erasing, redrawn at the next dispatch.
    if (type == ControlType::Label) InvalidateRect(member->window, nullptr, FALSE);
  } else if (type == ControlType::EditBox && property == property::kEditContent) {
    member->holdContentChanged = true;
    SetWindowTextW(member->window, wide.c_str());
    member->holdContentChanged = false;
    Raise(member->description->binding, Event::ContentChanged);
  }
}

bool MainWindow::ReadLogicalProperty(ControlRef control, int property) {
  Member* member = Find(control);
  return member && member->window && property == property::kDisabled && !IsWindowEnabled(member->window);
}

Text MainWindow::ReadTextProperty(ControlRef control, int property) {
  Member* member = Find(control);
  if (!member || !member->window) return {};
  const ControlType type = member->description->type;
  if ((type == ControlType::Label && property == property::kLabelCaption) ||
      (type == ControlType::Button && property == property::kButtonCaption)) {
    if (member->caption.empty()) return {};
    return Text::Copy(member->caption.get(), member->caption.view().size());
  }
  if (type == ControlType::EditBox && property == property::kEditContent) {
    return Cp936FromWide(WindowText(member->window));  // what the box shows now
  }
  return {};
}

}  // namespace vellbrook
