// What the four buttons do. Every step is one call through the ports, in a fixed order;
// the controls and the link hold all the state. Texts are code page 936 bytes.
#include "core/controller.h"

namespace vellbrook {
namespace {

constexpr char kChecking[] = "\xBC\xEC\xB2\xE9\xD6\xD0";  // 检查中
// 无法连接，服务器IP地址为空
constexpr char kAddressEmpty[] =
    "\xCE\xDE\xB7\xA8\xC1\xAC\xBD\xD3\xA3\xAC\xB7\xFE\xCE\xF1\xC6\xF7IP\xB5\xD8\xD6\xB7\xCE\xAA\xBF\xD5";
constexpr char kConnecting[] = "\xC1\xAC\xBD\xD3\xD6\xD0...";      // 连接中...
constexpr char kConnected[] = "\xC1\xAC\xBD\xD3\xB3\xC9\xB9\xA6";  // 连接成功
// 连接到服务器成功，现在你可以映射该服务器的端口了
constexpr char kConnectedStatus[] =
    "\xC1\xAC\xBD\xD3\xB5\xBD\xB7\xFE\xCE\xF1\xC6\xF7\xB3\xC9\xB9\xA6\xA3\xAC\xCF\xD6\xD4\xDA\xC4\xE3\xBF\xC9"
    "\xD2\xD4\xD3\xB3\xC9\xE4\xB8\xC3\xB7\xFE\xCE\xF1\xC6\xF7\xB5\xC4\xB6\xCB\xBF\xDA\xC1\xCB";
constexpr char kReconnect[] = "\xD6\xD8\xD0\xC2\xC1\xAC\xBD\xD3..";  // 重新连接..
// 连接到服务器失败，请确认服务器启动了映射服务端
constexpr char kConnectFailedStatus[] =
    "\xC1\xAC\xBD\xD3\xB5\xBD\xB7\xFE\xCE\xF1\xC6\xF7\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xC8\xB7\xC8\xCF\xB7\xFE"
    "\xCE\xF1\xC6\xF7\xC6\xF4\xB6\xAF\xC1\xCB\xD3\xB3\xC9\xE4\xB7\xFE\xCE\xF1\xB6\xCB";
// 断开服务器成功...已取消对应的映射关系
constexpr char kDisconnectedStatus[] =
    "\xB6\xCF\xBF\xAA\xB7\xFE\xCE\xF1\xC6\xF7\xB3\xC9\xB9\xA6...\xD2\xD1\xC8\xA1\xCF\xFB\xB6\xD4\xD3\xA6\xB5\xC4"
    "\xD3\xB3\xC9\xE4\xB9\xD8\xCF\xB5";
// 发送映射请求失败，请重新连接服务器
constexpr char kSendFailedStatus[] =
    "\xB7\xA2\xCB\xCD\xD3\xB3\xC9\xE4\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD6\xD8\xD0\xC2\xC1\xAC"
    "\xBD\xD3\xB7\xFE\xCE\xF1\xC6\xF7";
constexpr char kRequestSeparator[] = "|";

constexpr ControlRef Control(MemberId id) noexcept { return {kMainWindowId, id}; }

struct DisabledWrite {
  MemberId member;
  bool disabled;
};

// Writes `Disabled` to each member in the order given, changed or not.
void WriteDisabled(WindowProperties& window, std::initializer_list<DisabledWrite> writes) {
  for (const auto& [member, disabled] : writes) window.WriteProperty(Control(member), property::kDisabled, disabled);
}

// Pauses, then tells whether the window still exists. It can be destroyed while a
// handler waits (by the close box, or by a nested run that found the address empty);
// a handler that finds it gone stops there, since its controls and link went with it
// and the destruction needs no second request.
bool PauseAndCheckWindow(Shell& shell, std::int32_t milliseconds) {
  shell.PauseWithEvents(milliseconds);
  return shell.WindowExists(kMainWindowId);
}

}  // namespace

void WorkflowController::OnConnectClick() {
  using namespace member;
  window_.WriteProperty(Control(按钮1), property::kButtonCaption, kChecking);
  if (!PauseAndCheckWindow(shell_, 1000)) return;

  bool addressEmpty;
  {
    const Text address = window_.ReadTextProperty(Control(服务器IP), property::kEditContent);
    addressEmpty = CompareText(address.get(), "") == 0;  // blanks are an address
  }
  if (addressEmpty) {
    window_.WriteProperty(Control(标签1), property::kLabelCaption, kAddressEmpty);
    if (!PauseAndCheckWindow(shell_, 2000)) return;
    shell_.RequestWindowDestroy(kMainWindowId);
    return;
  }

  window_.WriteProperty(Control(按钮1), property::kButtonCaption, kConnecting);
  std::int32_t port;
  {
    const Text portText = window_.ReadTextProperty(Control(服务端口), property::kEditContent);
    port = TextToInt(portText.get());  // the link takes anything below 1 as 1
  }
  bool connected;
  {
    const Text address = window_.ReadTextProperty(Control(服务器IP), property::kEditContent);
    connected = link_.Connect(address.get(), port);
  }

  if (connected) {
    window_.WriteProperty(Control(按钮1), property::kButtonCaption, kConnected);
    window_.WriteProperty(Control(标签1), property::kLabelCaption, kConnectedStatus);
    WriteDisabled(window_, {{按钮1, true}, {按钮2, false}, {按钮3, false}, {服务器IP, true}, {服务端口, true}});
  } else {
    // 按钮1 stays enabled under its new caption, for another try.
    window_.WriteProperty(Control(按钮1), property::kButtonCaption, kReconnect);
    window_.WriteProperty(Control(标签1), property::kLabelCaption, kConnectFailedStatus);
  }
}

void WorkflowController::OnDisconnectClick() {
  using namespace member;
  link_.Disconnect();
  WriteDisabled(window_, {{按钮1, false}, {按钮2, true}, {按钮3, true}});
  window_.WriteProperty(Control(标签1), property::kLabelCaption, kDisconnectedStatus);
}

void WorkflowController::OnMapClick() {
  using namespace member;
  bool sent;
  {
    Text request;
    {
      const Text localPort = window_.ReadTextProperty(Control(端口1), property::kEditContent);
      const Text mappedPort = window_.ReadTextProperty(Control(端口2), property::kEditContent);
      request = ConcatText({localPort.get(), kRequestSeparator, mappedPort.get()});
    }
    sent = link_.Send(request.get());
  }

  if (!sent) {
    // Nothing (or only part of the request) went out, typically because 按钮4 closed the
    // link. Close it so no partial request stays on a live connection, say so, and let
    // the user connect again to the same server from the Disconnected state.
    link_.Disconnect();
    window_.WriteProperty(Control(标签1), property::kLabelCaption, kSendFailedStatus);
    WriteDisabled(window_, {{按钮1, false},
                            {按钮2, true},
                            {按钮3, true},
                            {按钮4, true},
                            {服务器IP, true},
                            {服务端口, true},
                            {端口1, false},
                            {端口2, false}});
    return;
  }

  WriteDisabled(window_, {{按钮1, true},
                          {按钮2, true},
                          {服务器IP, true},
                          {服务端口, true},
                          {端口1, true},
                          {端口2, true},
                          {按钮3, true},
                          {按钮4, false}});
}

void WorkflowController::OnReleaseClick() {
  using namespace member;
  link_.Disconnect();  // the server cancels the mapping when the connection closes
  WriteDisabled(window_, {{按钮4, true}, {按钮3, false}});
}

void WorkflowController::Run(Handler handler) {
  switch (handler) {
    case Handler::None: return;
    case Handler::OnWindowCreated: return OnWindowCreated();
    case Handler::OnConnectClick: return OnConnectClick();
    case Handler::OnDisconnectClick: return OnDisconnectClick();
    case Handler::OnMapClick: return OnMapClick();
    case Handler::OnReleaseClick: return OnReleaseClick();
    case Handler::OnLocalPortChanged: return OnLocalPortChanged();
  }
}

}  // namespace vellbrook
