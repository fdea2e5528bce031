// The link to the mapping server over Windows Sockets. Its socket notifications arrive
// as a window message for a hidden child window of the main window.
#pragma once

// winsock2.h before windows.h, which would bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include "core/ports.h"

namespace vellbrook {

inline constexpr UINT kSocketNotification = WM_APP + 0x78;  // 0x8078
inline constexpr wchar_t kLinkWindowClass[] = L"VellbrookLinkWindow";

class WinsockLink final : public ServerLink {
 public:
  WinsockLink();   // starts the socket library
  ~WinsockLink();  // closes what is still open
  WinsockLink(const WinsockLink&) = delete;
  WinsockLink& operator=(const WinsockLink&) = delete;

  // The hidden window that receives the notifications, as a child of `parent`. The window
  // class kLinkWindowClass must be registered with NotificationProc.
  bool CreateNotificationWindow(HINSTANCE instance, HWND parent, int controlId);
  static LRESULT CALLBACK NotificationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  bool Connect(const char* address, std::int32_t port) override;
  bool Send(const char* text) override;
  void Disconnect() override;

  bool open() const noexcept { return socket_ != INVALID_SOCKET && connected_; }
  HWND notificationWindow() const noexcept { return window_; }

 private:
  void OnNotification(SOCKET socket, WORD event);
  void Shutdown() noexcept;  // the window is going: close the socket, release the library

  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
  bool started_ = false;
  HWND window_ = nullptr;
};

}  // namespace vellbrook
