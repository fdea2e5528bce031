// Checks of the harness's own recording server, which the workflow scenarios rely on to tell
// an orderly close (EOF) from a reset.
#include "harness.h"

namespace ui {

UI_SCENARIO(recording_server) {
  RecordingServer server;
  // A port of 0 would mean the server is not listening.
  UI_CHECK(server.Start() && server.Port() != 0, L"the server listens on an ephemeral loopback port");
  server.SetGreeting("hello");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server.Port());

  const struct {
    const char* what;
    std::string bytes;
    bool abortive;  // SO_LINGER 0: closesocket resets the connection
    RecordingServer::End end;
  } cases[] = {
      {"orderly close", std::string("1381|1381"), false, RecordingServer::End::Eof},
      {"nothing sent", std::string(), false, RecordingServer::End::Eof},
      {"abortive close", std::string("a\0b", 3), true, RecordingServer::End::Reset},
  };
  // Each case opens a new connection, so the server's i-th record belongs to case i, and the cases
  // must run in this order.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::wstring what = Format(L"%hs", c.what);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    UI_CHECK(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, what + L": connect");
    char got[5] = {};
    int have = 0;
    // recv can return fewer than 5 bytes, so the loop goes on until the whole greeting is in or
    // the connection ends.
    while (have < 5) {
      const int n = recv(s, got + have, 5 - have, 0);
      if (n <= 0) break;
      have += n;
    }
    UI_CHECK_EQ(std::wstring(got, got + have), std::wstring(L"hello"), what + L": greeting");
    // The empty case sends nothing, and an orderly close with no bytes must still be recorded as
    // Eof.
    if (!c.bytes.empty()) send(s, c.bytes.data(), static_cast<int>(c.bytes.size()), 0);
    // The bytes must be recorded and the connection still Open before the socket is closed, so the
    // close does not race the data.
    UI_CHECK(WaitFor([&] {
               const auto conns = server.Connections();
               return conns.size() == i + 1 && conns[i].bytes == c.bytes && conns[i].end == RecordingServer::End::Open;
             }),
             what + L": the bytes arrive and the connection is still open");
    if (c.abortive) {
      // Linger on with a timeout of 0 makes closesocket reset the connection instead of closing it
      // in order, which the server must record as Reset.
      linger l{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    }
    closesocket(s);
    UI_CHECK(
        WaitFor([&] { return server.Connections().at(i).end == c.end; }),
        what + L": connection ended by " + Describe(server.Connections().at(i).end) + L", want " + Describe(c.end));
    // The abortive case sends "a\0b" built with an explicit length, so all 3 bytes, the zero
    // included, must be recorded.
    UI_CHECK(server.Connections().at(i).bytes == c.bytes, what + L": every byte recorded, none more");
  }
}

}  // namespace ui
