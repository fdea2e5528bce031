/*
 * Builds scenario steps from the harness's input and wait primitives: typing into edit boxes,
 * connecting to a server, checking which of the eight members are enabled, and reading what the
 * recording server received. Each step drives the window by real clicks and keystrokes. It then
 * polls until the window or the server shows the effect, and reports through UI_CHECK when the
 * wait runs out.
 */
#include "workflow.h"

namespace ui {

std::wstring Describe(const std::string& bytes) {
  std::wstring out = L"\"";
  for (char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    // Bytes 0x20 to 0x7E stay as characters; any other byte becomes two uppercase hex digits, e.g.
    // a byte 10 shows as \x0A.
    out += c >= 0x20 && c < 0x7F ? std::wstring(1, c) : Format(L"\\x%02X", c);
  }
  return out + L"\"";
}

std::wstring Describe(unsigned long long v) { return std::to_wstring(v); }

}  // namespace ui

namespace e2e {

void SetEdit(App& app, int id, const std::wstring& text) {
  app.Click(id);
  // The wait's result is not checked; if focus never arrives, the text check at the end reports
  // it.
  WaitFor([&] { return app.FocusId() == id; }, Millis(2000));
  // Home, then Shift+End, selects the whole single line, so Delete clears whatever the box held
  // before the typing.
  Key(VK_HOME);
  Key(VK_END, false, true);
  Key(VK_DELETE);
  TypeText(text);
  UI_CHECK(WaitText(app, id, text, Millis(3000)),
           L"typed text in " + Hex(static_cast<unsigned>(id)) + L": " + app.ReadText(id));
}

bool WaitText(App& app, int id, const std::wstring& text, Millis timeout) {
  return WaitFor([&] { return app.ReadText(id) == text; }, timeout);
}

void EnterServer(App& app, const std::wstring& address, unsigned short port) {
  SetEdit(app, k服务器IP, address);
  SetEdit(app, k服务端口, std::to_wstring(port));
}

bool ConnectTo(App& app, const std::wstring& address, unsigned short port) {
  EnterServer(app, address, port);
  app.Click(k按钮1);
  // The caption may still show an earlier outcome: wait for this attempt's first step.
  if (!WaitText(app, k按钮1, L"检查中", Millis(2000))) return false;
  return WaitFor([&] {
    const std::wstring caption = app.ReadText(k按钮1);
    return caption == kConnectedCaption || caption == kReconnectCaption;
  });
}

void ExpectState(App& app, const State& state, const std::wstring& when) {
  // A handler writes the states one after another: wait for the last of them.
  WaitFor([&] {
    for (int i = 0; i < 8; ++i)
      if (app.IsEnabled(kStateMembers[i]) != state.enabled[i]) return false;
    return true;
  });
  // The members are checked again one by one after the wait, so a timeout reports each member that
  // differs, with its control ID.
  for (int i = 0; i < 8; ++i)
    UI_CHECK_EQ(app.IsEnabled(kStateMembers[i]), state.enabled[i],
                when + L": " + state.name + L" state, enabled of " + Hex(static_cast<unsigned>(kStateMembers[i])));
}

std::string BytesOf(const RecordingServer& server, std::size_t index) {
  const auto connections = server.Connections();
  return index < connections.size() ? connections[index].bytes : std::string();
}

std::string WaitBytes(RecordingServer& server, std::size_t index, std::size_t size) {
  std::string bytes;
  // The assignment inside the condition keeps the latest snapshot, so on timeout the caller still
  // gets the shorter bytes received so far.
  WaitFor([&] { return (bytes = BytesOf(server, index)).size() >= size; });
  return bytes;
}

bool WaitEnd(RecordingServer& server, std::size_t index, RecordingServer::End end) {
  return WaitFor([&] {
    const auto connections = server.Connections();
    return index < connections.size() && connections[index].end == end;
  });
}

void CloseAndExpectCleanExit(App& app, const std::wstring& when) {
  app.CloseBySystemCommand();
  const auto code = app.WaitExit();
  UI_CHECK(code.has_value(), when + L": the process ends after the window is closed");
  // The exit code is compared only when the process ended; a missing code was already reported by
  // the check above.
  if (code) UI_CHECK_EQ(*code, 0ul, when + L": exit code");
}

}  // namespace e2e
