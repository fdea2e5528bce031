// The main window, built from its description: the controls, their properties and the
// keyboard focus. Events with a bound handler are passed on to whoever runs handlers; the
// non-visual member (the server link's notification window) is made by whoever owns the link.
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/focus_ring.h"
#include "core/ports.h"
#include "core/window_description.h"
#include "ui/gdi.h"

namespace vellbrook {

inline constexpr UINT kDestroyRequest = WM_APP + 0x65;  // 0x8065
inline constexpr wchar_t kMainWindowClass[] = L"VellbrookMainWindow";

class MainWindow final : public WindowProperties {
 public:
  using HandlerRunner = std::function<void(Handler)>;
  // Makes the window of the `Client` member as a hidden child of `parent`; null on failure.
  using ClientFactory = std::function<HWND(HWND parent, int controlId)>;

  MainWindow(const WindowDescription& description, HandlerRunner runHandler, ClientFactory makeClient,
             std::function<void()> onDestroyed);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Builds the window and its members, raises created and shows the window. The window
  // class kMainWindowClass must be registered with WindowProc.
  // False when the window system refuses the window or one of its members.
  bool Create(HINSTANCE instance);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  bool exists() const noexcept { return window_ != nullptr; }
  HWND handle() const noexcept { return window_; }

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
    Text caption;                     // labels and buttons: the caption last written
    bool holdContentChanged = false;  // edit boxes: while a write replaces the text
  };

  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnCommand(HWND control, WORD notification);
  void OnActivate(bool active);
  LRESULT OnColourEdit(HDC dc);

  bool CreateMembers(HINSTANCE instance);
  bool CreateMember(HINSTANCE instance, std::size_t index, HWND parent, HFONT guiFont);
  std::vector<FocusCandidate> FocusCandidates() const;  // worked out afresh each time
  bool MoveFocus(HWND from, bool forward);
  void Raise(const EventBinding& binding, Event event);
  Member* Find(ControlRef control);
  Member* Find(HWND window);

  const WindowDescription& description_;
  HandlerRunner runHandler_;
  ClientFactory makeClient_;
  std::function<void()> onDestroyed_;
  HWND window_ = nullptr;
  bool destroyPending_ = false;
  std::array<Member, std::tuple_size_v<decltype(WindowDescription::members)>> members_;
  std::array<GdiObject<HFONT>, std::tuple_size_v<decltype(WindowDescription::members)>> ownFonts_;
  std::optional<std::size_t> rememberedFocus_;  // description index of the member focused at deactivation
};

}  // namespace vellbrook
