// vellbrook-server as a script starts it: --listen on port 0, the bound address read from its
// stdout, and a signal to stop it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "test_support.h"

namespace vellbrook::server {
namespace {

using namespace testing_support;

using Process = ChildProcess;

// The control address from the first "listening ADDRESS:PORT" line (log lines may come first).
tcp::endpoint ListeningAddress(Process& server) {
  const std::string line = server.ReadLineMatching("^listening ");
  EXPECT_THAT(line, testing::StartsWith("listening "));
  return ParseEndpoint(line.substr(std::string("listening ").size())).value_or(tcp::endpoint());
}

class SignalStop : public testing::TestWithParam<int> {};

TEST_P(SignalStop, ClosesEveryMappingAndExitsZero) {
  Process server({VELLBROOK_SERVER_EXE, "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1", "--forward", "relay",
                  "--admin", "off", "--log-level", "error"});
  const auto control_endpoint = ListeningAddress(server);
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(control_endpoint, Request(backend.Port(), mapped));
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

// A local user's control connection made as `user` (setpriv): sends `request`, ends its sending
// side as nc does, prints the reply line, and holds the connection for `hold_seconds`.
Process AskAs(const std::string& user, std::uint16_t control_port, const std::string& request, int hold_seconds = 0) {
  const std::string ask = "import socket, sys, time\n"
                          "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                          "s.sendall(sys.argv[2].encode())\n"
                          "s.shutdown(socket.SHUT_WR)\n"
                          "s.settimeout(10)\n"
                          "print(s.makefile().readline(), end='', flush=True)\n"
                          "time.sleep(int(sys.argv[3]))\n";
  return Process({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "/usr/bin/python3", "-c", ask,
                  std::to_string(control_port), request, std::to_string(hold_seconds)},
                 /*with_stderr=*/true);
}

TEST(Security, ALocalUserCannotTakeOverAnothersMapping) {
  // Local users all ask from 127.0.0.1, where the same address is how a reconnecting client
  // takes its mapping back: another user asking for the port must not get it (and with it the
  // visitors meant for the first user's service).
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  Process server({VELLBROOK_SERVER_EXE, "--config", "/dev/null", "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1",
                  "--forward", "relay", "--admin", "off", "--log-level", "error"});
  const auto control_endpoint = ListeningAddress(server);
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  // Both end their sending side after the request, as nc does: a half-closed client is still
  // its user's.
  auto control = client.Connect(control_endpoint);
  client.Send(control, Request(backend.Port(), mapped));
  control.shutdown(tcp::socket::shutdown_send);
  ASSERT_THAT(client.ReadLine(control), testing::StartsWith("OK "));

  auto [other_reply, status] = AskAs("12345", control_endpoint.port(), Request(backend.Port() + 1, mapped)).Finish();
  EXPECT_EQ(other_reply, "ERROR port in use\n");
  auto relayed = client.Connect(Loopback(mapped));
  EXPECT_EQ(client.Echo(relayed, "still the first user's"), "still the first user's");

  // The first user itself still takes it over, as a client that reconnects does.
  auto [again, again_reply] = client.Map(control_endpoint, Request(backend.Port(), mapped));
  EXPECT_THAT(again_reply, testing::StartsWith("OK "));
  EXPECT_TRUE(client.ReadToEnd(control).has_value());
}

TEST(Security, InAUserNamespaceUsersItDoesNotMapTakeOverNothing) {
  // Under systemd's PrivateUsers=yes every user but root and the service's own reads as one
  // overflow user: two such users must not count as the same one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as other users";
  if (auto [why, status] = Process({"unshare", "--user", "--map-root-user", "true"}, true).Finish(); status != 0) {
    GTEST_SKIP() << "no user namespace here: " << why;
  }
  Process server({"unshare", "--user", "--map-root-user", VELLBROOK_SERVER_EXE, "--config", "/dev/null", "--listen",
                  "127.0.0.1:0", "--map-bind", "127.0.0.1", "--forward", "relay", "--admin", "off", "--log-level",
                  "error"});
  const auto control_endpoint = ListeningAddress(server);
  const auto mapped = FreePort();
  Process holder = AskAs("12345", control_endpoint.port(), Request(1381, mapped), /*hold_seconds=*/20);
  ASSERT_THAT(holder.ReadLine(), testing::StartsWith("OK "));
  auto [other_reply, status] = AskAs("12346", control_endpoint.port(), Request(1382, mapped)).Finish();
  EXPECT_EQ(other_reply, "ERROR port in use\n");
}

TEST(Security, NoMappingPublishesTheServersOwnPorts) {
  // Even with loopback exposed, a local user cannot map the admin endpoint or a control
  // listener onto map-bind: both are the server's own ports.
  Process server({VELLBROOK_SERVER_EXE, "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1", "--forward", "relay",
                  "--admin", "127.0.0.1:0", "--expose-loopback", "yes", "--log-level", "error"});
  const auto control_endpoint = ListeningAddress(server);
  const std::string admin_line = server.ReadLineMatching("^admin 127\\.0\\.0\\.1:");
  const auto admin = ParseEndpoint(admin_line.substr(admin_line.find("127.0.0.1:")));
  ASSERT_TRUE(admin.has_value()) << admin_line;
  Client client;
  for (const auto own : {admin->port(), control_endpoint.port()}) {
    auto [control, reply] = client.Map(control_endpoint, Request(own, FreePort()));
    EXPECT_EQ(reply, "ERROR mapping would loop") << own;
  }
}

// The server reading `config`, relaying on loopback, its log in the same pipe as its stdout.
struct ServerWithConfig : Process {
  explicit ServerWithConfig(const TempConfigFile& config)
      : Process({VELLBROOK_SERVER_EXE, "--config", config.Path(), "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1",
                 "--forward", "relay", "--admin", "off"},
                /*with_stderr=*/true) {}
};

TEST(Reload, ABrokenFileChangesNothingAChangedAllowListEndsTheMapping) {
  const TempConfigFile config("vellbrook-reload");
  config.Write("allow = [\"127.0.0.0/8\"]\n");
  ServerWithConfig server(config);
  const auto control_endpoint = ListeningAddress(server);
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(control_endpoint, Request(backend.Port(), mapped));
  ASSERT_THAT(reply, testing::StartsWith("OK "));

  // A file that does not parse: logged, and the old settings stay.
  config.Write("allow = [\"192.0.2.0/24\"]\nports = 5\n");
  server.Signal(SIGHUP);
  EXPECT_THAT(server.ReadLineMatching("reload failed"),
              testing::HasSubstr(config.Path() + ":2: ports: expects a string"));
  auto relayed = client.Connect(Loopback(mapped));
  EXPECT_TRUE(Eventually([&] { return backend.Accepted() == 1; }));
  auto [second, second_reply] = client.Map(control_endpoint, Request(backend.Port(), FreePort()));
  EXPECT_THAT(second_reply, testing::StartsWith("OK "));

  // Loopback taken off the allow list: both mappings end with their reason; new ones are refused.
  config.Write("allow = [\"192.0.2.0/24\"]\n");
  server.Signal(SIGHUP);
  EXPECT_THAT(server.ReadLineMatching("no longer allowed"),
              testing::HasSubstr("client no longer allowed after reload"));
  EXPECT_TRUE(client.ReadToEnd(control).has_value());
  EXPECT_TRUE(client.ReadToEnd(second).has_value());
  EXPECT_TRUE(client.ReadToEnd(relayed).has_value());
  auto [third, third_reply] = client.Map(control_endpoint, Request(backend.Port(), FreePort()));
  EXPECT_EQ(third_reply, "ERROR client not allowed");

  // A setting only a restart changes: logged, and the server goes on as it was.
  config.Write("allow = [\"192.0.2.0/24\"]\nmasquerade = \"always\"\n");
  server.Signal(SIGHUP);
  EXPECT_THAT(server.ReadLineMatching("needs a restart"),
              testing::HasSubstr("reload: masquerade changed; that needs a restart"));
  EXPECT_THAT(server.ReadLineMatching("reload: settings applied"), testing::HasSubstr("0 mappings"));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

// A config nested 10,000 deep and one over the size limit: at start an error naming the file
// and line, status 2; on reload the same error logged, and the running server keeps relaying.
TEST(Reload, DeepAndOversizedFilesAreRefusedAtStartAndOnReload) {
  const TempConfigFile config("vellbrook-hostile");
  std::string oversized;
  while (oversized.size() < 30 * 1024 * 1024) oversized += "# " + std::string(1021, 'x') + "\n";
  struct {
    const char* what;
    std::string text;
    std::string error;
  } const cases[] = {
      {"deep", "allow = " + std::string(10000, '[') + std::string(10000, ']') + "\n",
       config.Path() + ":1: nested more than 8 levels deep"},
      {"oversized", oversized, config.Path() + ":257: the file is longer than 256 KiB"},
  };
  for (const auto& c : cases) {
    config.Write(c.text);
    Process refused({VELLBROOK_SERVER_EXE, "--config", config.Path(), "--listen", "127.0.0.1:0", "--admin", "off"},
                    /*with_stderr=*/true);
    EXPECT_THAT(refused.ReadLine(), testing::HasSubstr(c.error)) << c.what;
    EXPECT_EQ(refused.Wait(), 2) << c.what;
  }

  config.Write("allow = [\"127.0.0.0/8\"]\n");
  ServerWithConfig server(config);
  const auto control_endpoint = ListeningAddress(server);
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(control_endpoint, Request(backend.Port(), mapped));
  ASSERT_THAT(reply, testing::StartsWith("OK "));
  int accepted = 0;
  for (const auto& c : cases) {
    config.Write(c.text);
    server.Signal(SIGHUP);
    EXPECT_THAT(server.ReadLineMatching("reload failed"), testing::HasSubstr(c.error)) << c.what;
    auto relayed = client.Connect(Loopback(mapped));
    EXPECT_TRUE(Eventually([&] { return backend.Accepted() == accepted + 1; })) << c.what;
    accepted = backend.Accepted();
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  NotifySocket()
      : path_((std::filesystem::temp_directory_path() / ("vellbrook-notify-" + std::to_string(getpid()) + ".sock"))
                  .string()) {
    std::filesystem::remove(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    std::filesystem::remove(path_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next message that starts with `prefix` (others are skipped), or "" after 10 s.
  std::string Next(const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 10'000) != 1) return "";
      char buffer[4096];
      const auto n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      std::string message(buffer, static_cast<std::size_t>(n));
      if (message.rfind(prefix, 0) == 0) return message;
    }
    return "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManager, ReadyStatusReloadingStoppingAndJournalPrefixes) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound()) << notify.path();
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  // JOURNAL_STREAM names the server's stderr, as systemd does when stderr is the journal.
  Process server({"/bin/sh", "-c",
                  "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$0\" --config /dev/null "
                  "--listen 127.0.0.1:0 --map-bind 127.0.0.1 --forward relay --admin 127.0.0.1:0",
                  VELLBROOK_SERVER_EXE},
                 /*with_stderr=*/true);
  ::unsetenv("NOTIFY_SOCKET");

  EXPECT_EQ(notify.Next("STATUS="), "STATUS=0 mappings, 0 connections, forward relay");
  EXPECT_EQ(notify.Next("READY="), "READY=1");
  // Log lines carry a priority for the journal and no time stamp of their own. The log line and
  // the stdout line may come in either order.
  std::string logged, listening;
  for (int i = 0; i < 100 && (logged.empty() || listening.empty()); ++i) {
    const std::string line = server.ReadLine();
    if (line.find("<end>") != std::string::npos) break;
    if (line.find("listening on") != std::string::npos) logged = line;
    if (line.starts_with("listening 127.0.0.1:")) listening = line;
  }
  EXPECT_THAT(logged, testing::StartsWith("<6>listening on 127.0.0.1:"));
  ASSERT_FALSE(listening.empty());
  const auto control_endpoint =
      ParseEndpoint(listening.substr(std::string("listening ").size())).value_or(tcp::endpoint());

  Backend backend;
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(control_endpoint, Request(backend.Port(), mapped));
  ASSERT_THAT(reply, testing::StartsWith("OK "));
  auto relayed = client.Connect(Loopback(mapped));
  // The line is written every 2 s when it changed: it may show the mapping before the
  // connection, never anything else.
  std::string status = notify.Next("STATUS=");
  if (status == "STATUS=1 mappings, 0 connections, forward relay") status = notify.Next("STATUS=");
  EXPECT_EQ(status, "STATUS=1 mappings, 1 connections, forward relay");

  server.Signal(SIGHUP);
  EXPECT_THAT(notify.Next("RELOADING="), testing::MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"));
  EXPECT_EQ(notify.Next("READY="), "READY=1");
  server.Signal(SIGTERM);
  EXPECT_EQ(notify.Next("STOPPING="), "STOPPING=1");
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Logging, AServerWhoseLogIsNeverReadStillServes) {
  // stderr is a pipe that nobody reads after the first line: it fills within a few hundred
  // lines, and the server must go on mapping and relaying all the same.
  Process server({VELLBROOK_SERVER_EXE, "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1", "--forward", "relay",
                  "--admin", "off", "--log-level", "debug"},
                 /*with_stderr=*/true);
  const auto control_endpoint = ListeningAddress(server);
  ASSERT_NE(control_endpoint.port(), 0);
  Client client;
  for (int i = 0; i < 3000; ++i) {
    auto [socket, reply] = client.Map(control_endpoint, "x");
    ASSERT_EQ(reply, "ERROR malformed request") << "request " << i;
  }
  Backend backend;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(control_endpoint, Request(backend.Port(), mapped));
  ASSERT_THAT(reply, testing::StartsWith("OK "));
  EXPECT_EQ(client.RoundTrip(Loopback(mapped), "through"), "through");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Signals, HangupIsNotFatal) {
  Process server({VELLBROOK_SERVER_EXE, "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1", "--forward", "relay",
                  "--admin", "off", "--log-level", "error"});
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
