// vellbrook-server as a script starts it: --listen on port 0, the bound address read from its
// stdout, and a signal to stop it.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "test_support.h"

namespace vellbrook::server {
namespace {

using namespace testing_support;

using Process = ChildProcess;

tcp::endpoint ListeningAddress(Process& server) {
  const std::string line = server.ReadLine();
  const std::string prefix = "listening ";
  EXPECT_THAT(line, testing::StartsWith(prefix));
  auto endpoint = ParseEndpoint(line.substr(prefix.size()));
  return endpoint.value_or(tcp::endpoint());
}

class SignalStop : public testing::TestWithParam<int> {};

TEST_P(SignalStop, ClosesEveryMappingAndExitsZero) {
  Process server({VELLBROOK_SERVER_EXE, "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1",
                  "--forward", "relay", "--admin", "off", "--log-level", "error"});
  const auto control_endpoint = ListeningAddress(server);
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(control_endpoint, std::to_string(backend.Port()) + "|" + std::to_string(mapped));
  ASSERT_THAT(reply, testing::StartsWith("OK "));
  auto relayed = client.Connect(Loopback(mapped));
  ASSERT_TRUE(Eventually([&] { return backend.Accepted() == 1; }));

  server.Signal(GetParam());
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(client.ReadToEnd(control).has_value());
  EXPECT_TRUE(client.ReadToEnd(relayed).has_value());
  EXPECT_TRUE(Eventually([&] { return backend.OpenConnections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalStop, testing::Values(SIGINT, SIGTERM));

TEST(Logging, AServerWhoseLogIsNeverReadStillServes) {
  // stderr is a pipe that nobody reads after the first line: it fills within a few hundred
  // lines, and the server must go on mapping and relaying all the same.
  Process server({VELLBROOK_SERVER_EXE, "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1",
                  "--forward", "relay", "--admin", "off", "--log-level", "debug"},
                 /*with_stderr=*/true);
  tcp::endpoint control_endpoint;
  for (int i = 0; i < 20 && control_endpoint.port() == 0; ++i) {
    const std::string line = server.ReadLine();
    if (line.starts_with("listening ")) control_endpoint = *ParseEndpoint(line.substr(10));
  }
  ASSERT_NE(control_endpoint.port(), 0);
  Client client;
  for (int i = 0; i < 3000; ++i) {
    auto [socket, reply] = client.Map(control_endpoint, "x");
    ASSERT_EQ(reply, "ERROR malformed request") << "request " << i;
  }
  Backend backend;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(control_endpoint, std::to_string(backend.Port()) + "|" + std::to_string(mapped));
  ASSERT_THAT(reply, testing::StartsWith("OK "));
  auto relayed = client.Connect(Loopback(mapped));
  client.Send(relayed, "through");
  relayed.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(client.ReadToEnd(relayed), "through");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Signals, HangupIsLoggedNotFatal) {
  Process server({VELLBROOK_SERVER_EXE, "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1",
                  "--forward", "relay", "--admin", "off", "--log-level", "error"});
  const auto control_endpoint = ListeningAddress(server);
  server.Signal(SIGHUP);
  Client client;
  EXPECT_TRUE(Eventually([&] { return client.Map(control_endpoint, "x").second == "ERROR malformed request"; }));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  struct {
    std::vector<std::string> args;
    int status;
    const char* first_line;
  } const cases[] = {
      {{"--help"}, 0, "Usage: vellbrook-server [OPTION]..."},
      {{"--version"}, 0, "vellbrook-server 1.0.0"},
      {{"--ports", "9-1"}, 2, "<end>"},
      {{"--config", "/nonexistent/vellbrook-server.conf"}, 2, "<end>"},
      {{"--config", "/dev/null", "--bogus"}, 2, "<end>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {VELLBROOK_SERVER_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process process(args);
    const auto line = process.ReadLine();
    EXPECT_EQ(process.Wait(), c.status) << c.args[0];
    EXPECT_EQ(line, c.first_line) << c.args[0];
  }
}

TEST(CommandLine, ControlPortThatCannotBeTakenIsAnError) {
  asio::io_context io;
  tcp::acceptor taken(io, Loopback(0));
  const auto where = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  Process server({VELLBROOK_SERVER_EXE, "--listen", where, "--forward", "relay", "--admin", "off"});
  EXPECT_EQ(server.Wait(), 1);
}

}  // namespace
}  // namespace vellbrook::server
