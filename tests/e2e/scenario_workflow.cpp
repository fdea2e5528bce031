// The four buttons end to end: what the window shows and what reaches the server.
#include "workflow.h"

namespace e2e {
namespace {
using End = RecordingServer::End;
}

// Connect, map, release, the failed second request, reconnect, disconnect: every state of
// the window in turn, with the bytes and the ends of the connections the server sees.
UI_SCENARIO(round_trip) {
  RecordingServer server;
  App app;
  if (!StartWithServer(server, app)) return;
  ExpectState(app, kReady, L"at start");

  UI_CHECK(ConnectTo(app, L"127.0.0.1", server.Port()), L"the connection attempt ends");
  UI_CHECK_EQ(app.ReadText(k按钮1), std::wstring(kConnectedCaption), L"connected: 按钮1");
  UI_CHECK_EQ(app.ReadText(k标签1), std::wstring(kConnectedStatus), L"connected: 标签1");
  ExpectState(app, kConnected, L"connected");

  app.Click(k按钮3);
  UI_CHECK_EQ(WaitBytes(server, 0, 9), std::string("1381|1381"), L"the mapping request with the defaults");
  WaitFor([&] { return app.IsEnabled(k按钮4); });
  ExpectState(app, kMapped, L"mapped");
  UI_CHECK_EQ(app.ReadText(k标签1), std::wstring(kConnectedStatus), L"mapped: 标签1 unchanged");

  app.Click(k按钮4);
  UI_CHECK(WaitEnd(server, 0, End::Eof), L"releasing closes the connection gracefully");
  WaitFor([&] { return app.IsEnabled(k按钮3); });
  ExpectState(app, kReleased, L"released");

  // The link is closed now: the request cannot go out, and the window says so.
  app.Click(k按钮3);
  UI_CHECK(WaitText(app, k标签1, kSendFailedStatus),
           L"a request on a closed link is reported: " + app.ReadText(k标签1));
  ExpectState(app, kDisconnected, L"after the failed request");
  UI_CHECK_EQ(server.Connections().size(), std::size_t{1}, L"no new connection");
  UI_CHECK_EQ(BytesOf(server, 0), std::string("1381|1381"), L"nothing more on the wire");

  // The disabled boxes still hold the server: 按钮1 connects to it again.
  app.Click(k按钮1);
  UI_CHECK(WaitFor([&] { return server.Connections().size() == 2 && !app.IsEnabled(k按钮1); }), L"reconnected");
  ExpectState(app, kConnected, L"reconnected");

  app.Click(k按钮2);
  UI_CHECK(WaitEnd(server, 1, End::Eof), L"disconnecting closes the connection gracefully");
  UI_CHECK(WaitText(app, k标签1, kDisconnectedStatus), L"disconnected: 标签1");
  UI_CHECK_EQ(app.ReadText(k按钮1), std::wstring(kConnectedCaption), L"disconnected: 按钮1 keeps its caption");
  ExpectState(app, kDisconnected, L"disconnected");
  UI_CHECK_EQ(BytesOf(server, 1), std::string(), L"nothing was sent on the second connection");

  CloseAndExpectCleanExit(app, L"disconnected");
}

// What the user typed goes out byte for byte in code page 936; closing the window while
// mapped ends the connection gracefully.
UI_SCENARIO(request_bytes) {
  const struct {
    const wchar_t* local;
    const wchar_t* mapped;
    std::string bytes;
  } cases[] = {
      {L"", L"", "|"},
      {L" 22 ", L"a|b", " 22 |a|b"},
      {L"端口", L"８０", "\xB6\xCB\xBF\xDA|\xA3\xB8\xA3\xB0"},
  };
  RecordingServer server;
  if (!server.Start()) {
    UI_CHECK(false, L"server");
    return;
  }
  std::size_t index = 0;
  for (const auto& c : cases) {
    App app;
    if (!StartClient(app)) return;
    SetEdit(app, k端口1, c.local);
    SetEdit(app, k端口2, c.mapped);
    if (!ConnectTo(app, L"127.0.0.1", server.Port())) {
      UI_CHECK(false, L"connect");
      return;
    }
    app.Click(k按钮3);
    UI_CHECK(WaitFor([&] { return app.IsEnabled(k按钮4); }), L"mapped");
    CloseAndExpectCleanExit(app, L"mapped");
    UI_CHECK(WaitEnd(server, index, End::Eof), L"closing the window closes the connection gracefully");
    UI_CHECK_EQ(BytesOf(server, index), c.bytes, std::wstring(L"request for ") + c.local + L"|" + c.mapped);
    ++index;
  }
}

// A refused connection leaves 按钮1 ready for another try, which then succeeds; closing the
// window while connected ends the connection gracefully.
UI_SCENARIO(connect_refused) {
  unsigned short refused;
  {
    RecordingServer gone;
    if (!gone.Start()) {
      UI_CHECK(false, L"server");
      return;
    }
    refused = gone.Port();
  }
  RecordingServer server;
  App app;
  if (!StartWithServer(server, app)) return;
  UI_CHECK(ConnectTo(app, L"127.0.0.1", refused), L"the attempt ends");
  UI_CHECK_EQ(app.ReadText(k按钮1), std::wstring(kReconnectCaption), L"refused: 按钮1");
  UI_CHECK_EQ(app.ReadText(k标签1), std::wstring(kConnectFailedStatus), L"refused: 标签1");
  ExpectState(app, kReady, L"refused");

  UI_CHECK(ConnectTo(app, L"127.0.0.1", server.Port()), L"the retry ends");
  UI_CHECK_EQ(app.ReadText(k按钮1), std::wstring(kConnectedCaption), L"retry: 按钮1");
  ExpectState(app, kConnected, L"retry");
  CloseAndExpectCleanExit(app, L"connected");
  UI_CHECK(WaitEnd(server, 0, End::Eof), L"closing the window closes the connection gracefully");
}

// An empty address ends the program: 检查中 at once, the status text after a second, the
// process gone two seconds later with exit code 0, and no connection attempted.
UI_SCENARIO(empty_address) {
  RecordingServer server;
  App app;
  if (!StartWithServer(server, app)) return;
  SetEdit(app, k服务端口, std::to_wstring(server.Port()));
  const DWORD start = GetTickCount();
  app.Click(k按钮1);
  UI_CHECK(WaitText(app, k按钮1, L"检查中", Millis(900)), L"按钮1 shows 检查中 at once");
  UI_CHECK(WaitText(app, k标签1, L"无法连接，服务器IP地址为空", Millis(5000)), L"the status text");
  const DWORD statusShown = GetTickCount() - start;
  UI_CHECK(statusShown >= 900, Format(L"the status text follows the first pause (after %lu ms)", statusShown));
  const auto code = app.WaitExit();
  const DWORD ended = GetTickCount() - start;
  UI_CHECK(code.has_value(), L"the process ends");
  if (code) UI_CHECK_EQ(*code, 0ul, L"exit code");
  UI_CHECK(ended >= 2900, Format(L"the window goes after the second pause (after %lu ms)", ended));
  UI_CHECK_EQ(server.Connections().size(), std::size_t{0}, L"no connection attempted");

  // One blank is an address, not an empty one: the program goes on to connect and stays.
  App blank;
  if (!StartClient(blank)) return;
  SetEdit(blank, k服务器IP, L" ");
  blank.Click(k按钮1);
  UI_CHECK(WaitText(blank, k按钮1, kReconnectCaption), L"a blank address is tried: " + blank.ReadText(k按钮1));
  UI_CHECK(blank.Running(), L"the program stays");
  CloseAndExpectCleanExit(blank, L"blank address");
}

// A second click during the first second runs a whole nested attempt; the outer attempt
// then connects again and closes the nested run's connection.
UI_SCENARIO(double_click) {
  RecordingServer server;
  App app;
  if (!StartWithServer(server, app)) return;
  EnterServer(app, L"127.0.0.1", server.Port());
  app.Click(k按钮1);
  app.Click(k按钮1);
  UI_CHECK(WaitFor([&] { return server.Connections().size() == 2; }), L"two connection attempts");
  UI_CHECK(WaitEnd(server, 0, End::Eof), L"the nested run's connection is closed by the outer one");
  UI_CHECK(WaitText(app, k按钮1, kConnectedCaption), L"connected");
  ExpectState(app, kConnected, L"after both runs");
  CloseAndExpectCleanExit(app, L"connected");
  UI_CHECK(WaitEnd(server, 1, End::Eof), L"the outer connection ends with the window");
}

// Closing the window during the first pause: it goes at once, the process ends once the
// handler has finished, and no connection is attempted afterwards.
UI_SCENARIO(close_during_pause) {
  RecordingServer server;
  App app;
  if (!StartWithServer(server, app)) return;
  EnterServer(app, L"127.0.0.1", server.Port());
  const HWND main = app.Main();
  app.Click(k按钮1);
  UI_CHECK(WaitText(app, k按钮1, L"检查中", Millis(900)), L"the handler is in its pause");
  app.CloseBySystemCommand();
  UI_CHECK(WaitFor([&] { return !IsWindow(main); }, Millis(800)), L"the window goes at once");
  const auto code = app.WaitExit();
  UI_CHECK(code.has_value(), L"the process ends");
  if (code) UI_CHECK_EQ(*code, 0ul, L"exit code");
  Sleep(200);  // a connection made at the very end would have arrived by now
  UI_CHECK_EQ(server.Connections().size(), std::size_t{0}, L"no connection after the window went");
}

// The runtime-error box while connected: once it is dismissed, the connection ends in order (the
// server sees EOF, not a reset) before the process ends with -1, as after a normal end.
UI_SCENARIO(fatal_error_while_connected) {
  // 端口1 gets a text of 20 characters: reading it for the request is the one allocation of 21
  // bytes, and the test build fails exactly that one.
  const std::wstring localPort = L"13810000000000000000";
  RecordingServer server;
  App app;
  if (!server.Start() || !StartClient(app, ProgramPaths().faults, {L"VELLBROOK_FAULT=alloc-size:21"})) return;
  SetEdit(app, k端口1, localPort);
  UI_CHECK(ConnectTo(app, L"127.0.0.1", server.Port()), L"the connection attempt ends");
  ExpectState(app, kConnected, L"connected");
  app.Click(k按钮3);
  UI_CHECK(app.WaitDialog() != nullptr, L"the runtime-error box appears");
  UI_CHECK(server.Connections().size() == 1 && server.Connections()[0].end == End::Open,
           L"the connection is still open while the box is shown");
  ExpectFatalBox(app, Format(L"分配 %zu 字节内存失败!", localPort.size() + 1), L"reading 端口1");
  UI_CHECK(WaitEnd(server, 0, End::Eof),
           L"the connection ended in order, by " + Describe(server.Connections().at(0).end));
  UI_CHECK_EQ(BytesOf(server, 0), std::string(), L"no request went out");
}

}  // namespace e2e
