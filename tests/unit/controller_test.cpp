// The workflow controller against a fake window, link and shell. Every call the
// controller makes through its ports goes into one log, in order, with texts shown
// as UTF-8, so each test states the exact sequence a handler must produce.
#include "core/controller.h"

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cp936.h"
#include "native_memory.h"

namespace vellbrook {
namespace {

using namespace member;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::LiveBlocks;
using testing::Utf8FromCp936;

using Log = std::vector<std::string>;

// Member names are stored in code page 936 and converted to UTF-8 for the log; an unknown ID gives
// "unknown member".
std::string NameOf(MemberId id) {
  const ControlDescription* m = FindMember(kMainWindowDescription, id);
  return m ? Utf8FromCp936(m->name) : "unknown member";
}

// What the fakes share: the log, whether the window is gone, and how many text blocks
// were live before the test began.
struct World {
  Log log;
  bool windowGone = false;
  // Taken when the World is built, before the fakes and the controller exist; the leak checks
  // compare LiveBlocks with this value.
  std::size_t blocksBefore = LiveBlocks();

  // A port call after the window is gone adds a failure but lets the test go on, so the log still
  // shows what the handler did next.
  void Touch(const std::string& what) {
    if (windowGone) ADD_FAILURE() << what << " after the window was destroyed";
  }
};

class FakeWindow final : public WindowProperties {
 public:
  // Each control starts with the type, the disabled flag and the text from the description; a null
  // text becomes empty.
  explicit FakeWindow(World& world) : world_(world) {
    for (const ControlDescription& m : kMainWindowDescription.members)
      controls_[m.id] = {m.type, (m.flags & flag::kDisabled) != 0, m.text ? m.text : ""};
  }

  // Only the disabled property may take a logical value; the log shows "name disabled" or "name
  // enabled".
  void WriteProperty(ControlRef control, int property, bool value) override {
    Control& c = Find(control, property, "write");
    if (property != property::kDisabled) ADD_FAILURE() << "logical value written to property " << property;
    c.disabled = value;
    world_.log.push_back(NameOf(control.member) + (value ? " disabled" : " enabled"));
  }

  // TextPropertyName fails the test unless the property fits the control's type; a null text is
  // stored as empty.
  void WriteProperty(ControlRef control, int property, const char* text) override {
    Control& c = Find(control, property, "write");
    const std::string name = TextPropertyName(c, property);
    c.text = text ? text : "";
    world_.log.push_back(NameOf(control.member) + "." + name + " = " + Utf8FromCp936(c.text));
  }

  bool ReadLogicalProperty(ControlRef control, int property) override {
    Control& c = Find(control, property, "read");
    if (property != property::kDisabled) ADD_FAILURE() << "logical read of property " << property;
    world_.log.push_back("read " + NameOf(control.member) + " disabled");
    return c.disabled;
  }

  Text ReadTextProperty(ControlRef control, int property) override {
    Control& c = Find(control, property, "read");
    // Called only for its check of the property; the name is not used.
    TextPropertyName(c, property);
    world_.log.push_back("read " + NameOf(control.member));
    // Like the real window: a new copy for the reader, and no text at all when empty.
    return c.text.empty() ? Text() : Text::Copy(c.text.data(), c.text.size());
  }

  // The test's own hand on the window: typing, and the state of a workflow step.
  void Type(MemberId id, std::string cp936) { controls_.at(id).text = std::move(cp936); }
  // The test-side setters and getters neither log nor call Touch, so a test can use them even
  // after the window is gone.
  void SetDisabled(MemberId id, bool disabled) { controls_.at(id).disabled = disabled; }
  bool Disabled(MemberId id) const { return controls_.at(id).disabled; }
  std::string TextOf(MemberId id) const { return Utf8FromCp936(controls_.at(id).text); }

 private:
  struct Control {
    ControlType type;
    bool disabled;
    std::string text;
  };

  // Every port access passes through here: the gone-window check, the window ID, then the member;
  // an unknown member throws, which ends the test, and a control not of a workflow type fails it.
  Control& Find(ControlRef control, int property, const char* what) {
    world_.Touch(std::string(what) + " of " + NameOf(control.member) + " property " + std::to_string(property));
    EXPECT_EQ(control.window, kMainWindowId);
    const auto at = controls_.find(control.member);
    if (at == controls_.end()) throw std::logic_error("no member " + std::to_string(control.member));
    const ControlType type = at->second.type;
    EXPECT_TRUE(type == ControlType::Button || type == ControlType::EditBox || type == ControlType::Label)
        << NameOf(control.member) << " is not for the workflow";
    return at->second;
  }

  // Each control type has exactly one text property; any other pairing is a failure and is named
  // "?".
  static std::string TextPropertyName(const Control& c, int property) {
    if (c.type == ControlType::Button && property == property::kButtonCaption) return "Caption";
    if (c.type == ControlType::Label && property == property::kLabelCaption) return "Caption";
    if (c.type == ControlType::EditBox && property == property::kEditContent) return "Content";
    ADD_FAILURE() << "no text property " << property << " on this kind of control";
    return "?";
  }

  World& world_;
  std::map<MemberId, Control> controls_;
};

// Behaves like the real link as far as the controller can tell: open after a
// successful Connect, closed by Disconnect or a failed Connect, Send false when closed.
class FakeLink final : public ServerLink {
 public:
  explicit FakeLink(World& world) : world_(world) {}

  // Exactly one text, the address, may be live during Connect. Scripted results are used front to
  // back, an empty queue means success, and the link's open flag follows the result.
  bool Connect(const char* address, std::int32_t port) override {
    world_.Touch("Connect");
    world_.log.push_back("Connect(" + Utf8FromCp936(address ? address : "") + ", " + std::to_string(port) + ")");
    EXPECT_EQ(LiveBlocks(), world_.blocksBefore + 1) << "only the address text may be held while connecting";
    ports.push_back(port);
    bool result = true;
    if (!connectResults.empty()) {
      result = connectResults.front();
      connectResults.pop_front();
    }
    open = result;
    return result;
  }

  // A send succeeds only on an open link; failNextSend fails one send and then clears itself, and
  // only successful sends are recorded in sent.
  bool Send(const char* text) override {
    world_.Touch("Send");
    const std::string bytes = text ? text : "";
    world_.log.push_back("Send " + Utf8FromCp936(bytes));
    EXPECT_EQ(LiveBlocks(), world_.blocksBefore + 1) << "only the request may be held while sending";
    bool result = open;
    if (failNextSend) {
      failNextSend = false;
      result = false;
    }
    if (result) sent.push_back(bytes);
    return result;
  }

  // Closes the link every time, even when it is already closed.
  void Disconnect() override {
    world_.Touch("Disconnect");
    world_.log.push_back("Disconnect");
    open = false;
  }

  std::deque<bool> connectResults;  // unscripted attempts succeed
  bool failNextSend = false;        // a send that fails on an open link (the server went away)
  bool open = false;
  std::vector<std::int32_t> ports;
  std::vector<std::string> sent;  // requests that went out

 private:
  World& world_;
};

// Pauses run whatever the test scripted for them (the user's clicks, typing, the close
// box); a destroy request is carried out by the next pause's dispatch, as the event
// loop does.
class FakeShell final : public Shell {
 public:
  explicit FakeShell(World& world) : world_(world) {}

  // Pauses are numbered from 1 over the shell's whole life. The scripted action runs inside the
  // pause, and the destroy check comes after it, so a destroy request made by a nested run is
  // carried out by this same pause.
  void PauseWithEvents(std::int32_t milliseconds) override {
    world_.log.push_back("Pause(" + std::to_string(milliseconds) + ")");
    const int n = ++pauses_;
    if (const auto at = duringPause.find(n); at != duringPause.end()) at->second();
    CarryOutDestroyRequest();
  }

  // A second request for destruction fails the test.
  void RequestWindowDestroy(std::uint32_t window) override {
    EXPECT_EQ(window, kMainWindowId);
    world_.Touch("RequestWindowDestroy");
    EXPECT_FALSE(destroyRequested) << "the window's destruction was asked for twice";
    world_.log.push_back("RequestWindowDestroy");
    destroyRequested = true;
  }

  // Not logged: the handlers may ask this as often as they like.
  bool WindowExists(std::uint32_t window) const override {
    EXPECT_EQ(window, kMainWindowId);
    return !world_.windowGone;
  }

  // The user closing the window: the window is gone at once and no destroy request is made.
  void CloseBox() {
    world_.log.push_back("window closed");
    world_.windowGone = true;
  }

  // Carries out the request only once, and not if the window is already gone.
  void CarryOutDestroyRequest() {
    if (destroyRequested && !world_.windowGone) {
      world_.log.push_back("window destroyed");
      world_.windowGone = true;
    }
  }

  std::map<int, std::function<void()>> duringPause;  // by the pause's number, from 1
  bool destroyRequested = false;

 private:
  World& world_;
  int pauses_ = 0;
};

enum class State { Ready, Connected, Mapped, Released, Disconnected };

// The members whose enabled state makes up a State; every other member is ignored when states are
// compared.
const MemberId kInputs[] = {按钮1, 按钮2, 按钮3, 按钮4, 服务器IP, 服务端口, 端口1, 端口2};

std::set<MemberId> EnabledIn(State state) {
  switch (state) {
    case State::Ready: return {按钮1, 服务器IP, 服务端口, 端口1, 端口2};
    case State::Connected: return {按钮2, 按钮3, 端口1, 端口2};
    case State::Mapped: return {按钮4};
    case State::Released: return {按钮3};
    case State::Disconnected: return {按钮1, 端口1, 端口2};
  }
  // A value outside the enumeration gives no enabled member.
  return {};
}

const char* NameOf(State state) {
  switch (state) {
    case State::Ready: return "Ready";
    case State::Connected: return "Connected";
    case State::Mapped: return "Mapped";
    case State::Released: return "Released";
    case State::Disconnected: return "Disconnected";
  }
  return "?";
}

class ControllerTest : public ::testing::Test {
 protected:
  // Runs after every fixture test: every text block the handlers took must be freed again.
  void TearDown() override { EXPECT_EQ(LiveBlocks(), world.blocksBefore) << "a text was not freed"; }

  // Puts the window and link into a state as the handlers leave it, without logging.
  void Enter(State state) {
    // Sets every input exactly as the state needs and opens the link only in Connected and Mapped,
    // all through the test-side setters, so nothing is logged.
    const std::set<MemberId> enabled = EnabledIn(state);
    for (MemberId id : kInputs) window.SetDisabled(id, !enabled.contains(id));
    link.open = state == State::Connected || state == State::Mapped;
  }

  std::set<MemberId> Enabled() const {
    std::set<MemberId> enabled;
    for (MemberId id : kInputs)
      if (!window.Disabled(id)) enabled.insert(id);
    return enabled;
  }

  // A click as the user makes it: only on an enabled button, through the description's binding.
  void Click(MemberId button) {
    // If the check fails, ASSERT returns from Click only; the test goes on without the click.
    ASSERT_FALSE(window.Disabled(button)) << NameOf(button) << " cannot be clicked while disabled";
    // The handler is taken from the description's binding, so each click also tests that the
    // binding is right.
    controller.Run(FindMember(kMainWindowDescription, button)->binding.handler);
  }

  // The declaration order is the construction order: world first, so its block baseline comes
  // before anything else, then the fakes that refer to it, then the controller that refers to the
  // fakes.
  World world;
  FakeWindow window{world};
  FakeLink link{world};
  FakeShell shell{world};
  WorkflowController controller{window, link, shell};
};

Log Join(std::initializer_list<Log> parts) {
  Log all;
  for (const Log& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The address is read twice, once after the first pause to check that it is not empty and again
// after the port for Connect; 25565 comes from 服务端口's text in the description, which these tests
// do not type over.
const Log kConnectAttempt = {
    "按钮1.Caption = 检查中",    "Pause(1000)",   "read 服务器IP",
    "按钮1.Caption = 连接中...", "read 服务端口", "read 服务器IP",
    "Connect(127.0.0.1, 25565)",
};
const Log kConnectSucceeded = {
    "按钮1.Caption = 连接成功",
    "标签1.Caption = 连接到服务器成功，现在你可以映射该服务器的端口了",
    "按钮1 disabled",
    "按钮2 enabled",
    "按钮3 enabled",
    "服务器IP disabled",
    "服务端口 disabled",
};
// A failed connect changes only the two captions, never which members are enabled.
const Log kConnectFailed = {
    "按钮1.Caption = 重新连接..",
    "标签1.Caption = 连接到服务器失败，请确认服务器启动了映射服务端",
};
// The request is built and sent whatever the link's state; only Send's result tells the two
// outcomes apart.
const Log kMapRequest = {"read 端口1", "read 端口2", "Send 1381|1381"};
const Log kMapped = {
    "按钮1 disabled", "按钮2 disabled", "服务器IP disabled", "服务端口 disabled",
    "端口1 disabled", "端口2 disabled", "按钮3 disabled",    "按钮4 enabled",
};
// After a failed send the link is disconnected first, and only then does the window change.
const Log kSendFailed = {
    "Disconnect",        "标签1.Caption = 发送映射请求失败，请重新连接服务器",
    "按钮1 enabled",     "按钮2 disabled",
    "按钮3 disabled",    "按钮4 disabled",
    "服务器IP disabled", "服务端口 disabled",
    "端口1 enabled",     "端口2 enabled",
};

TEST_F(ControllerTest, EveryTransitionWritesItsStepsInOrder) {
  struct Row {
    State from;
    MemberId button;
    bool linkSucceeds;  // Connect's result, or for 按钮3 on an open link Send's
    State to;
    Log log;
  };
  const Row rows[] = {
      {State::Ready, 按钮1, true, State::Connected, Join({kConnectAttempt, kConnectSucceeded})},
      {State::Ready, 按钮1, false, State::Ready, Join({kConnectAttempt, kConnectFailed})},
      {State::Connected,
       按钮2,
       true,
       State::Disconnected,
       {"Disconnect", "按钮1 enabled", "按钮2 disabled", "按钮3 disabled",
        "标签1.Caption = 断开服务器成功...已取消对应的映射关系"}},
      {State::Connected, 按钮3, true, State::Mapped, Join({kMapRequest, kMapped})},
      {State::Connected, 按钮3, false, State::Disconnected, Join({kMapRequest, kSendFailed})},
      {State::Mapped, 按钮4, true, State::Released, {"Disconnect", "按钮4 disabled", "按钮3 enabled"}},
      // The link is closed in Released: nothing goes out.
      {State::Released, 按钮3, true, State::Disconnected, Join({kMapRequest, kSendFailed})},
      {State::Disconnected, 按钮1, true, State::Connected, Join({kConnectAttempt, kConnectSucceeded})},
      {State::Disconnected, 按钮1, false, State::Disconnected, Join({kConnectAttempt, kConnectFailed})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << NameOf(row.from) << ", click " << NameOf(row.button) << ", link "
                                      << (row.linkSucceeds ? "succeeds" : "fails"));
    // Each row starts clean: empty log, window present, nothing sent, the address typed, and the
    // row's state entered without logging.
    world.log.clear();
    world.windowGone = false;
    link.sent.clear();
    window.Type(服务器IP, "127.0.0.1");
    Enter(row.from);
    link.connectResults = {row.linkSucceeds};
    // linkSucceeds false also makes the next send fail on an open link; in Released the send fails
    // anyway because the link is closed.
    link.failNextSend = !row.linkSucceeds;

    Click(row.button);

    EXPECT_THAT(world.log, ElementsAreArray(row.log));
    EXPECT_EQ(Enabled(), EnabledIn(row.to)) << "expected " << NameOf(row.to);
    const bool linkOpen = row.to == State::Connected || row.to == State::Mapped;
    EXPECT_EQ(link.open, linkOpen);
    EXPECT_EQ(LiveBlocks(), world.blocksBefore);
  }
}

TEST_F(ControllerTest, MapReleaseMapEndsDisconnectedAndReconnectsToTheSameServer) {
  window.Type(服务器IP, "10.0.0.7");
  window.Type(服务端口, "4000");
  Click(按钮1);
  Click(按钮3);
  EXPECT_EQ(Enabled(), EnabledIn(State::Mapped));
  Click(按钮4);
  EXPECT_EQ(Enabled(), EnabledIn(State::Released));
  EXPECT_FALSE(link.open);
  Click(按钮3);  // nothing goes out on the closed link
  EXPECT_THAT(link.sent, ElementsAre("1381|1381"));
  EXPECT_EQ(Enabled(), EnabledIn(State::Disconnected));
  EXPECT_EQ(window.TextOf(标签1), "发送映射请求失败，请重新连接服务器");

  world.log.clear();
  Click(按钮1);  // the server boxes are disabled but still hold the address and port
  EXPECT_THAT(world.log, ::testing::Contains("Connect(10.0.0.7, 4000)"));
  EXPECT_EQ(Enabled(), EnabledIn(State::Connected));
  EXPECT_EQ(window.TextOf(按钮1), "连接成功");
}

TEST_F(ControllerTest, DisconnectKeepsTheConnectCaptionAndTheServerBoxes) {
  window.Type(服务器IP, "127.0.0.1");
  Click(按钮1);
  Click(按钮2);
  EXPECT_EQ(window.TextOf(按钮1), "连接成功");
  EXPECT_EQ(window.TextOf(服务器IP), "127.0.0.1");
  EXPECT_EQ(window.TextOf(标签1), "断开服务器成功...已取消对应的映射关系");
  EXPECT_EQ(Enabled(), EnabledIn(State::Disconnected));
  EXPECT_FALSE(link.open);
}

TEST_F(ControllerTest, EmptyAddressShowsWhyAndEndsTheProgram) {
  Click(按钮1);  // 服务器IP is empty at start
  EXPECT_THAT(world.log,
              ElementsAre("按钮1.Caption = 检查中", "Pause(1000)", "read 服务器IP",
                          "标签1.Caption = 无法连接，服务器IP地址为空", "Pause(2000)", "RequestWindowDestroy"));
  // No port was recorded, so Connect was never called.
  EXPECT_TRUE(link.ports.empty());
  EXPECT_EQ(Enabled(), EnabledIn(State::Ready));
}

// Only a text of length zero counts as empty; a single space is passed on to Connect.
TEST_F(ControllerTest, BlankAddressIsAnAddress) {
  window.Type(服务器IP, " ");
  Click(按钮1);
  EXPECT_THAT(world.log, ::testing::Contains("Connect( , 25565)"));
  EXPECT_FALSE(shell.destroyRequested);
}

TEST_F(ControllerTest, WhatIsTypedDuringTheFirstPauseDecides) {
  window.Type(服务器IP, "127.0.0.1");
  // Runs in the first pause, before the first read of 服务器IP, so that read sees the empty box.
  shell.duringPause[1] = [&] { window.Type(服务器IP, ""); };
  Click(按钮1);
  EXPECT_TRUE(link.ports.empty());
  EXPECT_TRUE(shell.destroyRequested);
}

// Each case builds its own world and fakes, so ports holds that case's one attempt.
TEST(ControllerPort, IsTheNumberTheServerPortTextBeginsWith) {
  struct Case {
    const char* text;  // code page 936
    std::int32_t port;
  };
  const Case cases[] = {
      {"25565", 25565},
      {"abc", 0},  // the link uses 1
      {"", 0},
      {"-5", -5},
      {"70000", 70000},                                     // the link keeps the low 16 bits
      {"\xA3\xB2\xA3\xB5\xA3\xB5\xA3\xB6\xA3\xB5", 25565},  // full-width digits
      {"\xA1\xA1"
       "8080 ",
       8080},  // ideographic space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8FromCp936(c.text));
    World world;
    FakeWindow window(world);
    FakeLink link(world);
    FakeShell shell(world);
    WorkflowController controller(window, link, shell);
    window.Type(服务器IP, "127.0.0.1");
    window.Type(服务端口, c.text);
    // Called directly rather than through Click, so 按钮1's enabled state does not matter.
    controller.OnConnectClick();
    EXPECT_THAT(link.ports, ElementsAre(c.port));
    EXPECT_EQ(LiveBlocks(), world.blocksBefore);
  }
}

TEST_F(ControllerTest, MappingRequestIsThePortTextsJoinedByABar) {
  struct Case {
    const char* local;
    const char* mapped;
    const char* request;
  };
  const Case cases[] = {
      {"1381", "1381", "1381|1381"},
      {"", "", "|"},
      {"80", "", "80|"},
      {" 1\xA3\xB2", "x", " 1\xA3\xB2|x"},  // byte for byte, unchecked
  };
  for (const Case& c : cases) {
    // Enter re-enables 按钮3 and opens the link, which the previous case's send may have changed.
    Enter(State::Connected);
    link.sent.clear();
    window.Type(端口1, c.local);
    window.Type(端口2, c.mapped);
    Click(按钮3);
    EXPECT_THAT(link.sent, ElementsAre(c.request));
  }
}

TEST_F(ControllerTest, SecondClickDuringTheFirstPauseRunsANestedAttemptAndTheOuterWritesLast) {
  window.Type(服务器IP, "127.0.0.1");
  shell.duringPause[1] = [&] { Click(按钮1); };
  // Results are used in call order: the nested attempt, which runs inside the outer pause, gets
  // the first.
  link.connectResults = {true, false};  // the nested attempt connects, the outer one fails

  Click(按钮1);

  EXPECT_THAT(
      world.log,
      ElementsAreArray(Join({
          {"按钮1.Caption = 检查中", "Pause(1000)"},
          kConnectAttempt,
          kConnectSucceeded,
          {"read 服务器IP", "按钮1.Caption = 连接中...", "read 服务端口", "read 服务器IP", "Connect(127.0.0.1, 25565)"},
          kConnectFailed,
      })));
  // Two Connect calls: the nested one and the outer one.
  EXPECT_EQ(link.ports.size(), 2u);
  EXPECT_EQ(window.TextOf(按钮1), "重新连接..");
  EXPECT_EQ(window.TextOf(标签1), "连接到服务器失败，请确认服务器启动了映射服务端");
  // The failed outer attempt changes no enabled state: they stay as the nested run left them.
  EXPECT_EQ(Enabled(), EnabledIn(State::Connected));
}

TEST_F(ControllerTest, WindowGoneDuringAPauseEndsTheHandlerUntouched) {
  struct Case {
    const char* address;
    int closedInPause;
    Log log;
  };
  const Case cases[] = {
      {"127.0.0.1", 1, {"按钮1.Caption = 检查中", "Pause(1000)", "window closed"}},
      {"", 1, {"按钮1.Caption = 检查中", "Pause(1000)", "window closed"}},
      {"",
       2,
       {"按钮1.Caption = 检查中", "Pause(1000)", "read 服务器IP", "标签1.Caption = 无法连接，服务器IP地址为空",
        "Pause(2000)", "window closed"}},
  };
  for (const Case& c : cases) {
    // Fresh fakes for each case, so the window and the pause count start over.
    World w;
    FakeWindow fakeWindow(w);
    FakeLink fakeLink(w);
    FakeShell fakeShell(w);
    WorkflowController handlers(fakeWindow, fakeLink, fakeShell);
    fakeWindow.Type(服务器IP, c.address);
    // The pause number selects which pause the window is closed in: the first, or the second one
    // after the empty-address message.
    fakeShell.duringPause[c.closedInPause] = [&] { fakeShell.CloseBox(); };
    handlers.OnConnectClick();
    EXPECT_THAT(w.log, ElementsAreArray(c.log));
    // Closing by the box is not a destroy request, and none may follow it.
    EXPECT_FALSE(fakeShell.destroyRequested);
  }
}

TEST_F(ControllerTest, NestedRunWithAnEmptyAddressDestroysTheWindowUnderTheOuterRun) {
  shell.duringPause[1] = [&] { Click(按钮1); };
  Click(按钮1);
  // The nested run's destroy request is carried out by the outer pause; the outer run
  // then touches nothing and asks for nothing more.
  EXPECT_THAT(world.log, ElementsAre("按钮1.Caption = 检查中", "Pause(1000)", "按钮1.Caption = 检查中", "Pause(1000)",
                                     "read 服务器IP", "标签1.Caption = 无法连接，服务器IP地址为空", "Pause(2000)",
                                     "RequestWindowDestroy", "window destroyed"));
  // The empty address ends both runs before any Connect.
  EXPECT_TRUE(link.ports.empty());
}

TEST_F(ControllerTest, FailedAllocationMidHandlerLeavesNoTextBehind) {
  struct Case {
    Handler handler;
    std::size_t successes;  // allocations that succeed before one fails
  };
  const Case cases[] = {
      {Handler::OnConnectClick, 0},  // first read of 服务器IP
      {Handler::OnConnectClick, 1},  // 服务端口
      {Handler::OnConnectClick, 2},  // second read of 服务器IP
      {Handler::OnMapClick, 0},      // 端口1
      {Handler::OnMapClick, 1},      // 端口2, with 端口1 held
      {Handler::OnMapClick, 2},      // the request, with both held
  };
  window.Type(服务器IP, "127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "allocation " << c.successes);
    // Constructed inside the loop body, so it is in force for this case only; successes is how
    // many allocations succeed before one fails.
    const testing::AllocationFailure failure(c.successes);
    EXPECT_THROW(controller.Run(c.handler), std::bad_alloc);
    // Even when bad_alloc leaves the handler partway through, every block it took must be freed.
    EXPECT_EQ(LiveBlocks(), world.blocksBefore);
  }
  // Every failure comes before the handler reaches Connect or Send.
  EXPECT_TRUE(link.ports.empty());
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(ControllerTest, RunDispatchesEachHandler) {
  struct Case {
    Handler handler;
    std::optional<std::string> firstCall, lastCall;
  };
  // The cases run in this order on shared state: the connect leaves the link open, the disconnect
  // closes it, so the map click's send then fails.
  const Case cases[] = {
      {Handler::None, std::nullopt, std::nullopt},
      {Handler::OnWindowCreated, std::nullopt, std::nullopt},
      {Handler::OnLocalPortChanged, std::nullopt, std::nullopt},
      {Handler::OnConnectClick, "按钮1.Caption = 检查中", "服务端口 disabled"},
      {Handler::OnDisconnectClick, "Disconnect", "标签1.Caption = 断开服务器成功...已取消对应的映射关系"},
      {Handler::OnMapClick, "read 端口1", "端口2 enabled"},  // the link is closed by then
      {Handler::OnReleaseClick, "Disconnect", "按钮3 enabled"},
  };
  window.Type(服务器IP, "127.0.0.1");
  for (const Case& c : cases) {
    // Only the log is cleared; the window and link keep the state left by the previous case.
    world.log.clear();
    controller.Run(c.handler);
    if (c.firstCall) {
      ASSERT_FALSE(world.log.empty());
      EXPECT_EQ(world.log.front(), *c.firstCall);
      EXPECT_EQ(world.log.back(), *c.lastCall);
    } else {
      EXPECT_TRUE(world.log.empty());
    }
  }
}

}  // namespace
}  // namespace vellbrook
