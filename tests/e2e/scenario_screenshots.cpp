// Pictures of the window in every state a user meets, taken from the real vellbrook.exe
// against our mapping server, for the user guide. tools/screenshots.sh starts the server and
// runs this scenario; it is not a ctest entry of its own.
//   VELLBROOK_SHOTS_DIR     folder for the pictures (NAME.bmp, one per state)
//   VELLBROOK_SHOTS_SERVER  port of the mapping server on 127.0.0.1
#include <string>

#include "../ui/window_capture.h"
#include "workflow.h"

namespace e2e {
namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

// A loopback port on which nobody listens right now: a listener's, after it has closed.
unsigned short ClosedPort() {
  RecordingServer gone;
  return gone.Start() ? gone.Port() : 0;
}

class Camera {
 public:
  explicit Camera(std::wstring dir) : dir_(std::move(dir)) {}

  // Saves the window as NAME.bmp once it has settled. The pointer is moved off the window
  // first, and the caption or status that makes the state is checked again afterwards, so a
  // picture taken after the state had already passed is reported, not kept.
  void Shoot(App& app, const wchar_t* name, int id, const std::wstring& text) {
    MoveMouse(POINT{0, 0});
    const WindowImage img = CaptureWindowSettled(app.Main());
    const std::wstring shown = app.ReadText(id);
    if (shown != text) {
      UI_CHECK(false, Format(L"%ls: the window changed while it was captured (%ls)", name, Quote(shown).c_str()));
      return;
    }
    const std::wstring path = dir_ + L"\\" + name + L".bmp";
    UI_CHECK(!img.Empty() && img.SaveBmp(path), Format(L"%ls: captured and saved as %ls", name, path.c_str()));
    Note(Format(L"%ls: %dx%d", name, img.width, img.height));
  }

 private:
  std::wstring dir_;
};

}  // namespace

UI_SCENARIO(screenshots) {
  const std::wstring dir = Env(L"VELLBROOK_SHOTS_DIR");
  const int serverPort = _wtoi(Env(L"VELLBROOK_SHOTS_SERVER").c_str());
  if (dir.empty() || serverPort <= 0 || serverPort > 65535) {
    UI_CHECK(false, L"set VELLBROOK_SHOTS_DIR and VELLBROOK_SHOTS_SERVER (tools/screenshots.sh does)");
    return;
  }
  const auto server = static_cast<unsigned short>(serverPort);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  Camera camera(dir);

  // The main road: connect, map, release, and the request that cannot go out afterwards.
  {
    App app;
    if (!StartClient(app)) return;
    BringToFront(app.Main());
    camera.Shoot(app, L"start", k标签1, L"先连接服务器，再进行端口映射      准备就绪");

    const unsigned short mapped = ClosedPort();
    SetEdit(app, k端口2, std::to_wstring(mapped));
    EnterServer(app, L"127.0.0.1", server);
    app.Click(k按钮1);
    UI_CHECK(WaitText(app, k按钮1, L"检查中", Millis(900)), L"按钮1 shows 检查中");
    camera.Shoot(app, L"checking", k按钮1, L"检查中");

    UI_CHECK(WaitText(app, k按钮1, kConnectedCaption), L"connected to the mapping server: " + app.ReadText(k按钮1));
    ExpectState(app, kConnected, L"connected");
    camera.Shoot(app, L"connected", k标签1, kConnectedStatus);

    app.Click(k按钮3);
    ExpectState(app, kMapped, L"mapped");
    UI_CHECK(WaitFor([&] { return Listening(mapped); }), Format(L"mapped: the server listens on port %u", mapped));
    camera.Shoot(app, L"mapped", k标签1, kConnectedStatus);

    app.Click(k按钮4);
    ExpectState(app, kReleased, L"released");
    UI_CHECK(WaitFor([&] { return !Listening(mapped); }), Format(L"released: port %u is closed again", mapped));
    camera.Shoot(app, L"released", k标签1, kConnectedStatus);

    app.Click(k按钮3);
    UI_CHECK(WaitText(app, k标签1, kSendFailedStatus),
             L"the request on the released link fails: " + app.ReadText(k标签1));
    ExpectState(app, kDisconnected, L"after the failed request");
    camera.Shoot(app, L"request-failed", k标签1, kSendFailedStatus);
    CloseAndExpectCleanExit(app, L"after the failed request");
  }

  // Nobody listens on the port typed.
  {
    App app;
    if (!StartClient(app)) return;
    UI_CHECK(ConnectTo(app, L"127.0.0.1", ClosedPort()), L"the refused attempt ends");
    UI_CHECK(WaitText(app, k标签1, kConnectFailedStatus), L"refused: " + app.ReadText(k标签1));
    camera.Shoot(app, L"refused", k标签1, kConnectFailedStatus);
    CloseAndExpectCleanExit(app, L"refused");
  }

  // No address: the message stays two seconds, then the program ends.
  {
    App app;
    if (!StartClient(app)) return;
    app.Click(k按钮1);
    const std::wstring message = L"无法连接，服务器IP地址为空";
    UI_CHECK(WaitText(app, k标签1, message, Millis(3000)), L"the empty-address message");
    camera.Shoot(app, L"empty-address", k标签1, message);
    const auto code = app.WaitExit();
    UI_CHECK(code.has_value() && *code == 0, L"the program ends with exit code 0 after the empty-address message");
  }
  WSACleanup();
}

}  // namespace e2e
