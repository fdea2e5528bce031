// The server inside a network namespace that the test makes (root only): a host with an
// interface address besides loopback, so that what listens where can be seen. The test
// thread enters the namespace, so the in-process server, its backends and the test's own
// sockets all live there; nothing reaches the host's network. The namespace is removed at the
// end, also when a check fails.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/socket_tuning.h"
#include "test_support.h"

namespace vellbrook::server {
namespace {

using namespace testing_support;
using testing::StartsWith;

constexpr const char* kHostAddress = "192.0.2.1";  // the namespace's "LAN" address

// The project's namespace builder (tests/support/netns.sh), used as a command.
bool NetnsScript(const std::string& arguments) {
  const std::string command = std::string("bash '") + VELLBROOK_NETNS_SH + "' " + arguments;
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class InNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    name_ = "vbk-srv-" + std::to_string(getpid());
    // A host with a "LAN" interface holding three addresses.
    if (!NetnsScript("host " + name_ + " vbk0 " + kHostAddress + "/24 192.0.2.10/32 192.0.2.20/32")) {
      GTEST_SKIP() << "cannot make a network namespace with its interfaces";
    }
    made_ = true;
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
      if (target >= 0) close(target);
      GTEST_SKIP() << "cannot enter the namespace";
    }
    close(target);
    entered_ = true;
    // Addresses come up after duplicate detection; IPv4 ones are usable at once.
  }

  void TearDown() override {
    if (entered_) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) close(original_);
    if (made_) NetnsScript("remove " + name_);
  }

  static Config NamespaceConfig() {
    Config config = TestConfig();
    config.listen = {Loopback(0, kHostAddress)};
    config.map_bind = asio::ip::address_v6::any();  // everywhere, inside the namespace
    config.allow = {*ParseCidr("127.0.0.0/8"), *ParseCidr("192.0.2.0/24")};
    config.request_quiet = std::chrono::milliseconds(5);
    return config;
  }

  // Whether a connection to `address`:`port` reaches an echo service through the mapping.
  static bool Reaches(Client& client, const char* address, std::uint16_t port) {
    return client.RoundTrip(Loopback(port, address), "hello", 5s) == "hello";
  }

 private:
  std::string name_;
  bool made_ = false;
  bool entered_ = false;
  int original_ = -1;
};

TEST_F(InNamespace, LocalRequestersMapOnLoopbackOnlyUnlessExposed) {
  struct {
    const char* requester;
    bool expose_loopback;
    bool via_loopback;
    bool via_host_address;
  } const cases[] = {
      {"127.0.0.1", false, true, false},
      {"127.0.0.1", true, true, true},
      {"192.0.2.10", false, true, false},  // one of the host's own addresses: a local user too
      {"192.0.2.10", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requester) + (c.expose_loopback ? " exposed" : ""));
    Config config = NamespaceConfig();
    config.expose_loopback = c.expose_loopback;
    ServerThread server(config);
    Backend service(c.requester);
    Client client;
    const auto mapped = FreePort(kHostAddress);
    auto [control, reply] = client.Map(server.Control(), Request(service.Port(), mapped), c.requester);
    ASSERT_THAT(reply, StartsWith("OK "));
    EXPECT_EQ(Reaches(client, "127.0.0.1", mapped), c.via_loopback);
    EXPECT_EQ(Reaches(client, kHostAddress, mapped), c.via_host_address);
  }
}

TEST_F(InNamespace, InterfaceReadsPerRequestDoNotGrowWithTheMappings) {
  // Mapped ports listening everywhere, asked for by a non-loopback client: the loop check
  // could ask for the host's addresses about each of them.
  // Every address here is the host's own, so its requesters are local: exposed, their mapped
  // ports listen everywhere as a remote client's would.
  Config config = NamespaceConfig();
  config.expose_loopback = true;
  config.max_mappings = 100;
  config.max_mappings_per_client = 100;
  ServerThread server(config);
  Client client;
  std::vector<tcp::socket> held;
  std::vector<std::uint16_t> mapped;
  for (int i = 0; i < 40; ++i) {
    mapped.push_back(FreePort(kHostAddress));
    auto [socket, reply] = client.Map(server.Control(), "1381|" + std::to_string(mapped.back()), "192.0.2.10");
    ASSERT_THAT(reply, StartsWith("OK ")) << i;
    held.push_back(std::move(socket));
  }
  const auto before = InterfaceListReads();
  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    // Admitted, refused as a loop into an existing mapped port, refused as a port in use.
    auto [ok, ok_reply] = client.Map(server.Control(), "1381|" + std::to_string(FreePort(kHostAddress)), "192.0.2.20");
    EXPECT_THAT(ok_reply, StartsWith("OK "));
    ok.close();
    auto [loop, loop_reply] = client.Map(
        server.Control(), Request(mapped[static_cast<std::size_t>(i)], FreePort(kHostAddress)), "192.0.2.20");
    EXPECT_EQ(loop_reply, "ERROR mapping would loop");
    auto [taken, taken_reply] = client.Map(server.Control(), "1381|" + std::to_string(mapped[0]), "192.0.2.20");
    EXPECT_EQ(taken_reply, "ERROR port in use");
  }
  EXPECT_LE(InterfaceListReads() - before, static_cast<std::uint64_t>(3 * kRequests));
}

}  // namespace
}  // namespace vellbrook::server
