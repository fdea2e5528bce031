// vellbrook-server as a script starts it: --listen on port 0, the bound address read from its
// stdout, and a signal to stop it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

extern char** environ;

namespace vellbrook::server {
namespace {

using namespace testing_support;

// A child process with its stdout in a pipe; killed if a test leaves it running.
class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
  }
  ~Process() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
  }
  // One line of stdout, waiting at most `limit`.
  std::string ReadLine(int limit_ms = 10000) {
    std::string line;
    char c;
    pollfd p{stdout_, POLLIN, 0};
    while (poll(&p, 1, limit_ms) == 1 && read(stdout_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line + "<end>";
  }
  void Signal(int signal) { kill(pid_, signal); }
  // The exit status, or -1 when it has not exited within `limit_ms`.
  int Wait(int limit_ms = 10000) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
};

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
                  "--log-level", "error"});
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

TEST(CommandLine, HelpVersionAndUsageErrors) {
  struct {
    std::vector<std::string> args;
    int status;
    const char* first_line;
  } const cases[] = {
      {{"--help"}, 0, "Usage: vellbrook-server [OPTION]..."},
      {{"--version"}, 0, "vellbrook-server 1.0.0"},
      {{"--ports", "9-1"}, 2, "<end>"},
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
  Process server({VELLBROOK_SERVER_EXE, "--listen", where});
  EXPECT_EQ(server.Wait(), 1);
}

}  // namespace
}  // namespace vellbrook::server
