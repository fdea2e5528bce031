// The server link over Windows Sockets 1.1: a blocking connect, then notifications by
// WSAAsyncSelect for whatever the server sends, which is drained and dropped.
#include "net/winsock_link.h"

#include <algorithm>
#include <cstring>

namespace vellbrook {
namespace {

// What one data notification reads at most before it yields to the window: the socket
// layer posts the notification again while bytes are waiting, so a server that floods
// the link neither grows our memory nor starves the window.
constexpr int kDrainPasses = 64;
constexpr int kDrainChunk = 16 * 1024;

bool ResolveIPv4(const char* address, sockaddr_in& target) {
  const unsigned long numeric = inet_addr(address);
  if (numeric != INADDR_NONE) {
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = numeric;
    return true;
  }
  const hostent* host = gethostbyname(address);
  // Only the first address is tried, and only an IPv4 one fits the address field.
  if (!host || host->h_addrtype != AF_INET || host->h_length != sizeof target.sin_addr || !host->h_addr_list[0])
    return false;
  target.sin_family = AF_INET;
  std::memcpy(&target.sin_addr, host->h_addr_list[0], sizeof target.sin_addr);
  return true;
}

}  // namespace

WinsockLink::WinsockLink() {
  WSADATA data;
  started_ = WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

WinsockLink::~WinsockLink() { Shutdown(); }

bool WinsockLink::CreateNotificationWindow(HINSTANCE instance, HWND parent, int controlId) {
  window_ = CreateWindowExW(0, kLinkWindowClass, L"", WS_CHILD, 0, 0, 0, 0, parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(controlId)), instance, this);
  return window_ != nullptr;
}

LRESULT CALLBACK WinsockLink::NotificationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* link = reinterpret_cast<WinsockLink*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (link) {
    if (message == kSocketNotification) {
      link->OnNotification(static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam));
      return 0;
    }
    if (message == WM_NCDESTROY) {  // the link goes with the main window
      link->Shutdown();
      link->window_ = nullptr;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool WinsockLink::Connect(const char* address, std::int32_t port) {
  if (port < 1) port = 1;
  if (!started_) return false;
  Disconnect();  // a held connection ends before the new address is looked at

  socket_ = socket(AF_INET, SOCK_STREAM, 0);
  if (socket_ == INVALID_SOCKET) return false;

  sockaddr_in target{};
  target.sin_port = htons(static_cast<u_short>(port & 0xFFFF));
  const bool ok = address && *address && ResolveIPv4(address, target) &&
                  connect(socket_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != SOCKET_ERROR &&
                  WSAAsyncSelect(socket_, window_, kSocketNotification, FD_READ | FD_CLOSE) != SOCKET_ERROR;
  if (!ok) {
    Disconnect();
    return false;
  }
  connected_ = true;
  return true;
}

bool WinsockLink::Send(const char* text) {
  if (!open()) return false;
  const std::size_t length = text ? std::strlen(text) : 0;
  std::size_t sent = 0;
  while (sent < length) {
    // The socket is non-blocking: bytes the system cannot take at once are a failure.
    const int chunk = static_cast<int>(std::min<std::size_t>(length - sent, 1u << 30));
    const int result = send(socket_, text + sent, chunk, 0);
    if (result == SOCKET_ERROR) return false;
    sent += static_cast<std::size_t>(result);
  }
  return true;
}

void WinsockLink::Disconnect() {
  if (socket_ != INVALID_SOCKET) {
    // Cancelled first, so our own close never comes back as a notification.
    WSAAsyncSelect(socket_, window_, 0, 0);
    // Bytes left unread would turn the close into a reset; the server is to see an orderly end.
    u_long nonBlocking = 1;
    ioctlsocket(socket_, static_cast<long>(FIONBIO), &nonBlocking);
    char scratch[kDrainChunk];
    for (int pass = 0; pass < kDrainPasses && recv(socket_, scratch, sizeof scratch, 0) > 0; ++pass) {
    }
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  connected_ = false;
}

void WinsockLink::OnNotification(SOCKET socket, WORD event) {
  if (socket_ == INVALID_SOCKET) return;
  // A close by the server changes nothing: the link still counts as open until the user
  // disconnects, and nothing is shown.
  if (event == FD_CLOSE) return;

  // Whatever the server sends is read and dropped; nothing of it is kept.
  u_long waiting = 0;
  if (ioctlsocket(socket, FIONREAD, &waiting) != 0) return;
  char scratch[kDrainChunk];
  int ask = static_cast<int>(std::clamp<u_long>(waiting, 1, sizeof scratch));
  for (int pass = 0; pass < kDrainPasses; ++pass) {
    const int received = recv(socket, scratch, ask, 0);
    if (received == 0 || received == SOCKET_ERROR) break;
    ask = sizeof scratch;
  }
}

void WinsockLink::Shutdown() noexcept {
  Disconnect();
  if (started_) {
    WSACleanup();
    started_ = false;
  }
}

}  // namespace vellbrook
