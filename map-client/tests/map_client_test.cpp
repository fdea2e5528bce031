// vellbrook-map run as a program: its bytes on the wire, its output and its exit statuses.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

extern char** environ;

namespace vellbrook::server {
namespace {

using namespace testing_support;

// vellbrook-map with its stdout and stderr in one pipe.
class MapProcess {
 public:
  explicit MapProcess(std::vector<std::string> args) {
    args.insert(args.begin(), VELLBROOK_MAP_EXE);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
  }
  ~MapProcess() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_);
  }
  std::string ReadLine() {
    std::string line;
    char c;
    pollfd p{output_, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(output_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line + "<end>";
  }
  void Signal(int signal) { kill(pid_, signal); }
  int Wait() {
    for (int waited = 0; waited < 10000; waited += 10) {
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
  int output_ = -1;
  bool waited_ = false;
};

Config TestConfig() {
  Config config;
  config.listen = {Loopback(0)};
  config.map_bind = asio::ip::make_address("127.0.0.1");
  config.log_level = LogLevel::kError;
  SetLogLevel(config.log_level);
  return config;
}

std::string At(const tcp::endpoint& e) { return "127.0.0.1:" + std::to_string(e.port()); }

TEST(MapClient, SendsExactlyTheDesktopClientsBytes) {
  // A stand-in server that records what arrives and answers like the real one.
  asio::io_context io;
  tcp::acceptor acceptor(io, Loopback(0));
  MapProcess map({At(acceptor.local_endpoint()), "1381", "1381"});
  tcp::socket control = acceptor.accept();
  std::string got(9, '\0');
  asio::read(control, asio::buffer(got));
  EXPECT_EQ(got, "1381|1381");
  control.non_blocking(true);
  char extra;
  asio::error_code ec;
  control.read_some(asio::buffer(&extra, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "bytes after the request";
  asio::write(control, asio::buffer(std::string("OK 1381 -> 127.0.0.1:1381\n")));
  EXPECT_EQ(map.ReadLine(), "OK 1381 -> 127.0.0.1:1381");
  control.close();
  EXPECT_EQ(map.ReadLine(), "vellbrook-map: the server ended the mapping");
  EXPECT_EQ(map.Wait(), 1);
}

TEST(MapClient, HoldsTheMappingUntilInterrupted) {
  ServerThread server(TestConfig());
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  MapProcess map({At(server.Control()), std::to_string(backend.Port()), std::to_string(mapped)});
  EXPECT_EQ(map.ReadLine(), "OK " + std::to_string(mapped) + " -> 127.0.0.1:" + std::to_string(backend.Port()));

  auto relayed = client.Connect(Loopback(mapped));
  client.Send(relayed, "through");
  relayed.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(client.ReadToEnd(relayed), "through");

  map.Signal(SIGINT);
  EXPECT_EQ(map.Wait(), 0);
  EXPECT_TRUE(Eventually([&] { return PortIsFree(mapped); })) << "mapping not released";
}

TEST(MapClient, ExitStatuses) {
  ServerThread server(TestConfig());
  const auto control = At(server.Control());
  const auto mapped = std::to_string(FreePort());
  struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } const cases[] = {
      {"no arguments", {}, 2, "Usage: vellbrook-map SERVER[:PORT] LOCAL MAPPED"},
      {"too few", {control, "1381"}, 2, "Usage: vellbrook-map SERVER[:PORT] LOCAL MAPPED"},
      {"bad server port", {"127.0.0.1:99999", "1381", mapped}, 2, "vellbrook-map: bad server address"},
      {"nothing listening", {"127.0.0.1:" + std::to_string(FreePort()), "1381", mapped}, 3, ""},
      {"malformed request", {control, "abc", mapped}, 4, "ERROR malformed request"},
      {"port not allowed", {control, "1381", "80"}, 4, "ERROR port not allowed"},
  };
  for (const auto& c : cases) {
    MapProcess map(c.args);
    const auto line = map.ReadLine();
    EXPECT_EQ(map.Wait(), c.status) << c.what;
    if (c.first_line.empty()) {
      EXPECT_THAT(line, testing::StartsWith("vellbrook-map: cannot connect")) << c.what;
    } else {
      EXPECT_EQ(line, c.first_line) << c.what;
    }
  }
}

TEST(MapClient, ServerStoppingEndsItWithItsOwnStatus) {
  auto server = std::make_unique<ServerThread>(TestConfig());
  const auto mapped = FreePort();
  MapProcess map({At(server->Control()), "1381", std::to_string(mapped)});
  EXPECT_THAT(map.ReadLine(), testing::StartsWith("OK "));
  server->Stop();
  EXPECT_EQ(map.Wait(), 1);
}

}  // namespace
}  // namespace vellbrook::server
