// The Winsock link against real loopback servers: the bytes on the wire, graceful closes,
// failed connects, and what the server may send or do.
#include "net/winsock_link.h"

#include <psapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/window_classes.h"
#include "recording_server.h"

namespace vellbrook {
namespace {

using testsupport::RecordingServer;
using End = RecordingServer::End;
// Upper bound for each wait on the server; the helpers return false once it passes instead of
// hanging.
constexpr std::chrono::milliseconds kWait{5000};

// A server on a free loopback port; the test stops at once if it cannot listen.
#define START(server) ASSERT_TRUE((server).Start()) << "loopback server"

// Returns a snapshot of the connection at index, or a default Connection if none has been accepted
// there yet, so checks never index out of range.
RecordingServer::Connection At(const RecordingServer& server, std::size_t index) {
  const auto connections = server.Connections();
  return index < connections.size() ? connections[index] : RecordingServer::Connection{};
}
bool Ended(const RecordingServer& server, std::size_t index) {
  // Each of these helpers waits on the server's connection list until its predicate holds or kWait
  // passes, and returns which happened.
  return server.WaitUntil([&](const auto& c) { return index < c.size() && c[index].end != End::Open; }, kWait);
}
bool Accepted(const RecordingServer& server, std::size_t count) {
  return server.WaitUntil([&](const auto& c) { return c.size() >= count; }, kWait);
}
bool Received(const RecordingServer& server, std::size_t index, std::size_t bytes) {
  return server.WaitUntil([&](const auto& c) { return index < c.size() && c[index].bytes.size() >= bytes; }, kWait);
}

// Dispatches this thread's messages (the link's notifications among them) for a while,
// or until the condition holds.
template <class Condition>
bool PumpUntil(Condition condition, int milliseconds = 5000) {
  // Elapsed time uses unsigned DWORD subtraction, so it stays correct if GetTickCount wraps during
  // the wait.
  const DWORD start = GetTickCount();
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (condition()) return true;
    if (GetTickCount() - start > static_cast<DWORD>(milliseconds)) return false;
    // Sleep(1) keeps the loop from spinning while no message is pending.
    Sleep(1);
  }
}

void Pump(int milliseconds) {
  // A condition that never holds makes PumpUntil dispatch messages for the whole period and then
  // return false.
  PumpUntil([] { return false; }, milliseconds);
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A plain STATIC window parents the link's notification window. TearDown destroys it unless a
    // test has already done so and cleared parent_.
    parent_ = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(parent_);
    // Window classes are registered before the link creates its notification window.
    ASSERT_TRUE(RegisterWindowClasses(GetModuleHandleW(nullptr)));
    link_ = new WinsockLink;
    ASSERT_TRUE(link_->CreateNotificationWindow(GetModuleHandleW(nullptr), parent_, 0x18));
  }
  void TearDown() override {
    if (parent_) DestroyWindow(parent_);
    // The link is deleted only after its parent window has been destroyed.
    delete link_;
  }
  HWND parent_ = nullptr;
  WinsockLink* link_ = nullptr;
};

TEST_F(LinkTest, SendsTheTextsBytesAsTheyAre) {
  RecordingServer server;
  START(server);
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.Port()));
  // The texts include an empty one, which must add no bytes yet still report success, and
  // non-ASCII bytes, which must reach the wire unchanged.
  const std::string texts[] = {"1381|1381", "|", "", "\xB6\xCB\xBF\xDA|\x80\xFF"};
  std::string expected;
  for (const std::string& text : texts) {
    EXPECT_TRUE(link_->Send(text.c_str())) << text;
    expected += text;
  }
  link_->Disconnect();
  // Disconnect must close in an orderly way: the server reads end of file after all the bytes, not
  // a reset.
  ASSERT_TRUE(Ended(server, 0));
  EXPECT_EQ(At(server, 0).bytes, expected);
  EXPECT_EQ(At(server, 0).end, End::Eof);
}

TEST_F(LinkTest, AClosedLinkSendsNothing) {
  RecordingServer server;
  START(server);
  EXPECT_FALSE(link_->Send("1381|1381"));  // never opened
  EXPECT_FALSE(link_->Send(""));
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.Port()));
  link_->Disconnect();
  link_->Disconnect();  // twice: no effect
  EXPECT_FALSE(link_->Send("1381|1381"));
  ASSERT_TRUE(Ended(server, 0));
  // Connecting and disconnecting without sending leaves the server with no bytes and an orderly
  // end.
  EXPECT_EQ(At(server, 0).bytes, "");
  EXPECT_EQ(At(server, 0).end, End::Eof);
}

TEST_F(LinkTest, ASecondConnectClosesTheFirstConnection) {
  RecordingServer first, second;
  START(first);
  START(second);
  ASSERT_TRUE(link_->Connect("127.0.0.1", first.Port()));
  ASSERT_TRUE(link_->Connect("127.0.0.1", second.Port()));
  // The first server must see an orderly close, while the link writes to the second one.
  ASSERT_TRUE(Ended(first, 0));
  EXPECT_EQ(At(first, 0).end, End::Eof);
  EXPECT_TRUE(link_->Send("1|2"));
  ASSERT_TRUE(Received(second, 0, 3));
  EXPECT_EQ(At(second, 0).bytes, "1|2");
}

TEST_F(LinkTest, AFailedConnectAlsoClosesTheHeldConnection) {
  RecordingServer held;
  START(held);
  std::uint16_t refusedPort;
  {
    RecordingServer gone;
    START(gone);
    // Once gone is destroyed at the end of the block, nothing listens on its port, so the later
    // connect to it is expected to fail.
    refusedPort = gone.Port();
  }
  ASSERT_TRUE(link_->Connect("127.0.0.1", held.Port()));
  EXPECT_FALSE(link_->Connect("127.0.0.1", refusedPort));
  ASSERT_TRUE(Ended(held, 0));
  EXPECT_EQ(At(held, 0).end, End::Eof);
  // After the failed connect the link reports itself closed and refuses to send.
  EXPECT_FALSE(link_->open());
  EXPECT_FALSE(link_->Send("x"));
}

TEST_F(LinkTest, AddressesThatCannotConnect) {
  RecordingServer server;
  START(server);
  // A label longer than 63 bytes is refused by the resolver itself, before any query.
  const std::string unresolvable = std::string(70, 'a') + ".example";
  const char* addresses[] = {nullptr, "", unresolvable.c_str()};
  for (const char* address : addresses) {
    EXPECT_FALSE(link_->Connect(address, server.Port())) << (address ? address : "(missing)");
    EXPECT_FALSE(link_->open());
  }
  // A short pump gives any stray connect time to reach the server before the count is checked.
  Pump(100);
  EXPECT_EQ(server.Connections().size(), 0u);
}

TEST_F(LinkTest, OnlyTheLow16BitsOfThePortGoOnTheWire) {
  RecordingServer server;
  START(server);
  // The server's port plus 65536 must reach the same server. For example, 50000 + 65536 = 115536,
  // whose low 16 bits are 50000 again.
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.Port() + 65536));
  EXPECT_TRUE(Accepted(server, 1));
}

TEST_F(LinkTest, APortBelowOneIsPortOne) {
  // Port 1 is privileged: CI runs as root, where this runs; elsewhere it says why it skips.
  RecordingServer server;
  if (!server.Start(1)) GTEST_SKIP() << "port 1 cannot be bound here (needs root, and the port free)";
  // Both 0 and -5 must be raised to port 1, giving two accepted connections; "localhost" also
  // exercises name resolution.
  for (int port : {0, -5}) EXPECT_TRUE(link_->Connect("localhost", port)) << port;
  EXPECT_TRUE(Accepted(server, 2));
}

TEST_F(LinkTest, DestroyingTheWindowClosesTheConnectionGracefully) {
  RecordingServer server;
  START(server);
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.Port()));
  // The link must react to its parent's destruction by closing gracefully. parent_ is cleared so
  // TearDown does not destroy the window a second time.
  DestroyWindow(parent_);
  parent_ = nullptr;
  ASSERT_TRUE(Ended(server, 0));
  EXPECT_EQ(At(server, 0).end, End::Eof);
  EXPECT_FALSE(link_->Connect("127.0.0.1", server.Port()));  // the socket library is released
}

TEST_F(LinkTest, WhatTheServerSendsIsDrainedWithoutGrowingMemory) {
  // 64 MiB follow a one-line greeting. Private usage may grow by less than 8 MiB, so the link must
  // discard what it reads rather than keep it.
  constexpr std::size_t kFlood = 64u << 20;
  RecordingServer server;
  START(server);
  const std::string greeting = "OK 1381 -> 127.0.0.1:1381\n" + std::string(kFlood, 'x');
  server.SetGreeting(greeting);
  PROCESS_MEMORY_COUNTERS_EX before{};
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&before), sizeof before);
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.Port()));
  // The longer 30-second limit covers the flood. The wait ends once the server reports having sent
  // the whole greeting.
  EXPECT_TRUE(PumpUntil([&] { return At(server, 0).greeted == greeting.size(); }, 30000));
  PROCESS_MEMORY_COUNTERS_EX after{};
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&after), sizeof after);
  EXPECT_LT(after.PrivateUsage, before.PrivateUsage + (8u << 20));
  EXPECT_TRUE(link_->open());
  // After the flood the link is still open and its writes still reach the server.
  EXPECT_TRUE(link_->Send("1381|1381"));
  EXPECT_TRUE(Received(server, 0, 9));
}

TEST_F(LinkTest, TheServerClosingItsEndChangesNothing) {
  RecordingServer server;
  START(server);
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(Accepted(server, 1));
  server.CloseClients();
  Pump(200);  // the close notification arrives and is handled
  EXPECT_TRUE(link_->open());
}

}  // namespace
}  // namespace vellbrook
