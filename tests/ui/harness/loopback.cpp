// Connections to loopback ports, for the scenarios that check what listens where.
#include "../harness.h"

namespace ui {

SOCKET ConnectLoopback(unsigned short port) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;  // kept for the harness's whole run
  }();
  if (!started) return INVALID_SOCKET;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  closesocket(s);
  return INVALID_SOCKET;
}

bool Listening(unsigned short port) {
  const SOCKET s = ConnectLoopback(port);
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

}  // namespace ui
