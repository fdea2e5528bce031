// The link under load and the pause seen from outside: a server that floods the client, and
// an address typed while 按钮1's handler waits.
#include "workflow.h"

#include <psapi.h>

namespace e2e {
namespace {

SIZE_T PrivateBytes(HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
  return counters.PrivateUsage;
}

bool Responds(HWND window) {
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result) != 0;
}

}  // namespace

// Whatever the server sends is drained and dropped: the client's memory stays flat, its
// window keeps answering, and the link still carries the request afterwards.
UI_SCENARIO(flood) {
  constexpr std::size_t kFlood = 64u << 20;
  RecordingServer server;
  App app;
  if (!StartWithServer(server, app)) return;
  server.SetGreeting(std::string(kFlood, 'x'));
  const SIZE_T before = PrivateBytes(app.Process());
  UI_CHECK(ConnectTo(app, L"127.0.0.1", server.Port()), L"connected");
  int unanswered = 0;
  for (int i = 0; i < 40; ++i, Sleep(50))
    if (!Responds(app.Main())) ++unanswered;
  UI_CHECK_EQ(unanswered, 0, L"the window answers while the server floods it");
  UI_CHECK(WaitFor(
               [&] {
                 const auto connections = server.Connections();
                 return !connections.empty() && connections[0].greeted == kFlood;
               },
               Millis(30000)),
           L"the client drained everything the server sent");
  const SIZE_T after = PrivateBytes(app.Process());
  UI_CHECK(after < before + (16u << 20),
           Format(L"memory stays flat: %llu KiB before, %llu KiB after", static_cast<unsigned long long>(before >> 10),
                  static_cast<unsigned long long>(after >> 10)));
  app.Click(k按钮3);
  UI_CHECK_EQ(WaitBytes(server, 0, 9), std::string("1381|1381"), L"the request still goes out");
  CloseAndExpectCleanExit(app, L"after the flood");
}

// The address typed during the first pause of 按钮1's handler is the one it connects to.
UI_SCENARIO(type_during_pause) {
  RecordingServer server;
  App app;
  if (!StartWithServer(server, app)) return;
  SetEdit(app, k服务端口, std::to_wstring(server.Port()));
  app.Click(k按钮1);  // the address is still empty here
  app.Click(k服务器IP);
  TypeText(L"127.0.0.1");
  UI_CHECK(WaitText(app, k按钮1, kConnectedCaption), L"the typed address was used: " + app.ReadText(k按钮1));
  UI_CHECK(WaitFor([&] { return server.Connections().size() == 1; }), L"one connection");
  UI_CHECK_EQ(app.ReadText(k服务器IP), std::wstring(L"127.0.0.1"), L"the text typed during the pause is in the box");
  CloseAndExpectCleanExit(app, L"connected");
}

}  // namespace e2e
