// The Winsock link against real loopback servers: the bytes on the wire, graceful closes,
// failed connects, and what the server may send or do.
#include "net/winsock_link.h"

#include <psapi.h>

#include <gtest/gtest.h>

#include <string>

#include "app/window_classes.h"
#include "loopback_server.h"

namespace vellbrook {
namespace {

using test::LoopbackServer;

// Dispatches this thread's messages (the link's notifications among them) for a while,
// or until the condition holds.
template <class Condition>
bool PumpUntil(Condition condition, int milliseconds = 5000) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (condition()) return true;
    if (GetTickCount() - start > static_cast<DWORD>(milliseconds)) return false;
    Sleep(1);
  }
}

void Pump(int milliseconds) { PumpUntil([] { return false; }, milliseconds); }

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(parent_);
    ASSERT_TRUE(RegisterWindowClasses(GetModuleHandleW(nullptr)));
    link_ = new WinsockLink;
    ASSERT_TRUE(link_->CreateNotificationWindow(GetModuleHandleW(nullptr), parent_, 0x18));
  }
  void TearDown() override {
    if (parent_) DestroyWindow(parent_);
    delete link_;
  }
  HWND parent_ = nullptr;
  WinsockLink* link_ = nullptr;
};

TEST_F(LinkTest, SendsTheTextsBytesAsTheyAre) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.port()));
  const std::string texts[] = {"1381|1381", "|", "", "\xB6\xCB\xBF\xDA|\x80\xFF"};
  std::string expected;
  for (const std::string& text : texts) {
    EXPECT_TRUE(link_->Send(text.c_str())) << text;
    expected += text;
  }
  link_->Disconnect();
  ASSERT_TRUE(server.WaitForEnd(0, 5000));
  EXPECT_EQ(server.connection(0).received, expected);
  EXPECT_EQ(server.connection(0).end, LoopbackServer::End::Eof);
}

TEST_F(LinkTest, AClosedLinkSendsNothing) {
  LoopbackServer server;
  EXPECT_FALSE(link_->Send("1381|1381"));  // never opened
  EXPECT_FALSE(link_->Send(""));
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.port()));
  link_->Disconnect();
  link_->Disconnect();  // twice: no effect
  EXPECT_FALSE(link_->Send("1381|1381"));
  ASSERT_TRUE(server.WaitForEnd(0, 5000));
  EXPECT_EQ(server.connection(0).received, "");
  EXPECT_EQ(server.connection(0).end, LoopbackServer::End::Eof);
}

TEST_F(LinkTest, ASecondConnectClosesTheFirstConnection) {
  LoopbackServer first, second;
  ASSERT_TRUE(link_->Connect("127.0.0.1", first.port()));
  ASSERT_TRUE(link_->Connect("127.0.0.1", second.port()));
  ASSERT_TRUE(first.WaitForEnd(0, 5000));
  EXPECT_EQ(first.connection(0).end, LoopbackServer::End::Eof);
  EXPECT_TRUE(link_->Send("1|2"));
  ASSERT_TRUE(second.WaitForBytes(0, 3, 5000));
  EXPECT_EQ(second.connection(0).received, "1|2");
}

TEST_F(LinkTest, AFailedConnectAlsoClosesTheHeldConnection) {
  LoopbackServer held;
  std::uint16_t refusedPort;
  {
    LoopbackServer gone;
    refusedPort = gone.port();
  }
  ASSERT_TRUE(link_->Connect("127.0.0.1", held.port()));
  EXPECT_FALSE(link_->Connect("127.0.0.1", refusedPort));
  ASSERT_TRUE(held.WaitForEnd(0, 5000));
  EXPECT_EQ(held.connection(0).end, LoopbackServer::End::Eof);
  EXPECT_FALSE(link_->open());
  EXPECT_FALSE(link_->Send("x"));
}

TEST_F(LinkTest, AddressesThatCannotConnect) {
  LoopbackServer server;
  // A label longer than 63 bytes is refused by the resolver itself, before any query.
  const std::string unresolvable = std::string(70, 'a') + ".example";
  const char* addresses[] = {nullptr, "", unresolvable.c_str()};
  for (const char* address : addresses) {
    EXPECT_FALSE(link_->Connect(address, server.port())) << (address ? address : "(missing)");
    EXPECT_FALSE(link_->open());
  }
  Pump(100);
  EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(LinkTest, OnlyTheLow16BitsOfThePortGoOnTheWire) {
  LoopbackServer server;
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.port() + 65536));
  EXPECT_TRUE(server.WaitForAccepted(1, 5000));
}

TEST_F(LinkTest, APortBelowOneIsPortOne) {
  LoopbackServer server(1);
  if (!server.listening()) GTEST_SKIP() << "port 1 cannot be bound here";
  for (int port : {0, -5}) EXPECT_TRUE(link_->Connect("localhost", port)) << port;
  EXPECT_TRUE(server.WaitForAccepted(2, 5000));
}

TEST_F(LinkTest, DestroyingTheWindowClosesTheConnectionGracefully) {
  LoopbackServer server;
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.port()));
  DestroyWindow(parent_);
  parent_ = nullptr;
  ASSERT_TRUE(server.WaitForEnd(0, 5000));
  EXPECT_EQ(server.connection(0).end, LoopbackServer::End::Eof);
  EXPECT_FALSE(link_->Connect("127.0.0.1", server.port()));  // the socket library is released
}

TEST_F(LinkTest, WhatTheServerSendsIsDrainedWithoutGrowingMemory) {
  constexpr std::size_t kFlood = 64u << 20;
  LoopbackServer server(0, "OK 1381 -> 127.0.0.1:1381\n", kFlood);
  PROCESS_MEMORY_COUNTERS_EX before{};
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&before), sizeof before);
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.port()));
  EXPECT_TRUE(PumpUntil([&] { return server.WaitForFloodSent(0); }, 30000));
  PROCESS_MEMORY_COUNTERS_EX after{};
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&after), sizeof after);
  EXPECT_LT(after.PrivateUsage, before.PrivateUsage + (8u << 20));
  EXPECT_TRUE(link_->open());
  EXPECT_TRUE(link_->Send("1381|1381"));
  EXPECT_TRUE(server.WaitForBytes(0, 9, 5000));
}

TEST_F(LinkTest, TheServerClosingItsEndChangesNothing) {
  LoopbackServer server;
  ASSERT_TRUE(link_->Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(server.WaitForAccepted(1, 5000));
  server.CloseClients();
  Pump(200);  // the close notification arrives and is handled
  EXPECT_TRUE(link_->open());
}

}  // namespace
}  // namespace vellbrook
