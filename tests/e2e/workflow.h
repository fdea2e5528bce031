// Shared steps of the end-to-end scenarios: the real vellbrook.exe driven by real input
// against a loopback server that records what arrives.
#pragma once

#include <string>

#include "../ui/client.h"
#include "../ui/harness.h"

namespace ui {
std::wstring Describe(const std::string& bytes);  // printable ASCII as it is, other bytes as \xNN
std::wstring Describe(unsigned long long v);
}  // namespace ui

namespace e2e {

using namespace ui;
using namespace ui::client;

// Enabled states of 按钮1, 按钮2, 按钮3, 按钮4, 服务器IP, 服务端口, 端口1, 端口2.
struct State {
  const wchar_t* name;
  bool enabled[8];
};
inline constexpr int kStateMembers[8] = {k按钮1, k按钮2, k按钮3, k按钮4, k服务器IP, k服务端口, k端口1, k端口2};
inline constexpr State kReady{L"Ready", {true, false, false, false, true, true, true, true}};
inline constexpr State kConnected{L"Connected", {false, true, true, false, false, false, true, true}};
inline constexpr State kMapped{L"Mapped", {false, false, false, true, false, false, false, false}};
inline constexpr State kReleased{L"Released", {false, false, true, false, false, false, false, false}};
inline constexpr State kDisconnected{L"Disconnected", {true, false, false, false, false, false, true, true}};

inline constexpr wchar_t kConnectedCaption[] = L"连接成功";
inline constexpr wchar_t kConnectedStatus[] = L"连接到服务器成功，现在你可以映射该服务器的端口了";
inline constexpr wchar_t kReconnectCaption[] = L"重新连接..";
inline constexpr wchar_t kConnectFailedStatus[] = L"连接到服务器失败，请确认服务器启动了映射服务端";
inline constexpr wchar_t kDisconnectedStatus[] = L"断开服务器成功...已取消对应的映射关系";
inline constexpr wchar_t kSendFailedStatus[] = L"发送映射请求失败，请重新连接服务器";

// Replaces an edit box's text by typing, as a user does.
void SetEdit(App& app, int id, const std::wstring& text);
// Types the server's address and port into their boxes.
void EnterServer(App& app, const std::wstring& address, unsigned short port);
// Types the server's address and port, then clicks 按钮1 and waits for the outcome caption.
bool ConnectTo(App& app, const std::wstring& address, unsigned short port);
bool WaitText(App& app, int id, const std::wstring& text, Millis timeout = kDefaultWait);
// Waits until the enabled states are those of `state`, then checks each.
void ExpectState(App& app, const State& state, const std::wstring& when);
// The recorded bytes of connection `index` once they reach `size` (or the wait ends).
// What connection `index` has sent so far (empty if there is no such connection).
std::string BytesOf(const RecordingServer& server, std::size_t index);
std::string WaitBytes(RecordingServer& server, std::size_t index, std::size_t size);
bool WaitEnd(RecordingServer& server, std::size_t index, RecordingServer::End end);
// Closes the window by the system menu's Close and checks the exit code 0.
void CloseAndExpectCleanExit(App& app, const std::wstring& when);

}  // namespace e2e
