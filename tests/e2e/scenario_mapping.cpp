// The client and our mapping server together: a mapping made with the window carries a
// connection to a loopback service, and 按钮4 or closing the window ends it.
#include <random>
#include <string>

#include "workflow.h"

namespace e2e {
namespace {

// A port for the mapping to take. The request names it, so the system cannot pick it for the
// server; instead it comes from below every system's range of ports for outgoing connections
// (Linux's from 32768, Windows' from 49152), so none is ever given it, and it stays bound here
// until just before each request, so another test's pick passes it by. SO_REUSEADDR only so
// that it can be held again while the last mapping's connections linger in TIME_WAIT.
class ReservedPort {
 public:
  ReservedPort() {
    std::minstd_rand pick(static_cast<unsigned>(GetTickCount64() ^ GetCurrentProcessId()));
    for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
      const auto port = static_cast<unsigned short>(20000 + pick() % 12000);
      if (Hold(port)) port_ = port;
    }
  }
  ~ReservedPort() { Release(); }
  unsigned short Port() const { return port_; }
  // Held again, until the next request.
  bool Hold() { return port_ != 0 && Hold(port_); }
  // Right before the request that maps it.
  void Release() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  bool Hold(unsigned short port) {
    Release();
    // Not inherited: the client started meanwhile would hold the port for as long as it runs.
    socket_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    const BOOL on = TRUE;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    Release();
    return false;
  }

  SOCKET socket_ = INVALID_SOCKET;
  unsigned short port_ = 0;
};

// Sends a line through the mapped port and checks that the service receives it on the
// connection the relay opened for it (probes of the port open connections of their own).
void ExpectRelayed(RecordingServer& service, unsigned short mapped, const std::wstring& when) {
  SOCKET s = INVALID_SOCKET;
  UI_CHECK(WaitFor([&] { return (s = ConnectLoopback(mapped)) != INVALID_SOCKET; }),
           when + L": the mapped port listens");
  if (s == INVALID_SOCKET) return;
  static int sent = 0;
  const std::string line = "through the relay, line " + std::to_string(++sent) + "\n";
  send(s, line.data(), static_cast<int>(line.size()), 0);
  UI_CHECK(WaitFor([&] {
             for (const auto& c : service.Connections())
               if (c.bytes == line) return true;
             return false;
           }),
           when + L": the service receives the bytes");
  closesocket(s);
}

}  // namespace

UI_SCENARIO(mapping_server) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  RecordingServer service;
  ServerProcess server;
  ReservedPort reserved;
  const unsigned short mapped = reserved.Port();
  UI_CHECK(mapped != 0, L"set-up: a port to map");
  if (!service.Start() || !server.Start()) {
    UI_CHECK(false, L"set-up: the service and the mapping server (" + ProgramPaths().server + L")");
    return;
  }

  App app;
  if (!StartClient(app)) return;
  SetEdit(app, k端口1, std::to_wstring(service.Port()));
  SetEdit(app, k端口2, std::to_wstring(mapped));
  UI_CHECK(ConnectTo(app, L"127.0.0.1", server.Port()), L"the connection attempt ends");
  UI_CHECK_EQ(app.ReadText(k按钮1), std::wstring(kConnectedCaption), L"connected to the mapping server");
  reserved.Release();
  app.Click(k按钮3);
  ExpectRelayed(service, mapped, L"mapped");

  // 解除 closes the link: the server stops listening on the mapped port.
  app.Click(k按钮4);
  UI_CHECK(WaitFor([&] { return !Listening(mapped); }), L"released: the mapped port is closed");
  UI_CHECK(reserved.Hold(), L"released: the port can be held again");
  UI_CHECK(WaitFor([&] {
             for (const auto& c : service.Connections())
               if (c.end == RecordingServer::End::Open) return false;
             return true;
           }),
           L"released: the relayed connections ended");

  // Mapped again after reconnecting, then the window is closed: the mapping goes with it.
  app.Click(k按钮3);  // nothing can go out on the closed link: back to Disconnected
  UI_CHECK(WaitFor([&] { return app.IsEnabled(k按钮1); }), L"ready to connect again");
  app.Click(k按钮1);
  UI_CHECK(WaitText(app, k按钮1, kConnectedCaption), L"connected again");
  UI_CHECK(WaitFor([&] { return !app.IsEnabled(k按钮1); }), L"connected state");
  reserved.Release();
  app.Click(k按钮3);
  ExpectRelayed(service, mapped, L"mapped again");
  CloseAndExpectCleanExit(app, L"mapped");
  UI_CHECK(WaitFor([&] { return !Listening(mapped); }), L"window closed: the mapped port is closed");
  WSACleanup();
}

}  // namespace e2e
