// The main window, built from its description: the controls, their properties and the
// keyboard focus. Events with a bound handler are passed on to whoever runs handlers.
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <vector>

#include "net/winsock_link.h"
#include "ui/focus_ring.h"
#include "ui/window_description.h"
#include "workflow/ports.h"

namespace vellbrook {

inline constexpr UINT kDestroyRequest = WM_APP + 0x65;  // 0x8065

class MainWindow final : public WindowProperties {
 public:
  using HandlerRunner = std::function<void(Handler)>;

  MainWindow(const WindowDescription& description, HandlerRunner runHandler, std::function<void()> onDestroyed);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Builds the window and its members, raises created and shows the window.
  // False when the window system refuses the window or one of its members.
  bool Create(HINSTANCE instance);
  bool exists() const noexcept { return window_ != nullptr; }
  HWND handle() const noexcept { return window_; }
  WinsockLink& link() noexcept { return link_; }

  // Asks for the window's destruction, carried out when the request is dispatched.
  void RequestDestroy();

  // The window's look at a key message before it is translated: true when consumed.
  bool PreTranslate(const MSG& message);

  void WriteProperty(ControlRef control, int property, bool value) override;
  void WriteProperty(ControlRef control, int property, const char* text) override;
  bool ReadLogicalProperty(ControlRef control, int property) override;
  Text ReadTextProperty(ControlRef control, int property) override;

 private:
  struct Member {
    const ControlDescription* description = nullptr;
    HWND window = nullptr;
    std::uint32_t flags = 0;
    Text caption;                      // labels and buttons: the caption last written
    bool holdContentChanged = false;   // edit boxes: while a write replaces the text
  };

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnCommand(HWND control, WORD notification);
  void OnActivate(bool active);
  LRESULT OnColourEdit(HDC dc);

  bool CreateMembers(HINSTANCE instance);
  std::vector<FocusCandidate> FocusCandidates() const;  // worked out afresh each time
  bool MoveFocus(HWND from, bool forward);
  void FocusMember(std::size_t index);
  void Raise(const EventBinding& binding, Event event);
  Member* Find(ControlRef control);
  Member* Find(HWND window);

  const WindowDescription& description_;
  HandlerRunner runHandler_;
  std::function<void()> onDestroyed_;
  WinsockLink link_;
  HWND window_ = nullptr;
  bool destroyPending_ = false;
  std::array<Member, std::tuple_size_v<decltype(WindowDescription::members)>> members_;
  std::array<HFONT, std::tuple_size_v<decltype(WindowDescription::members)>> ownFonts_{};
  HWND rememberedFocus_ = nullptr;
};

}  // namespace vellbrook
