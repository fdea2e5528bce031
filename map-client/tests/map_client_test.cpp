// vellbrook-map run as a program: its bytes on the wire, its output and its exit statuses.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "child_process.h"
#include "test_support.h"

namespace vellbrook::server {
namespace {

using namespace testing_support;

// vellbrook-map with its arguments, its standard output and error read together.
struct MapProcess : ChildProcess {
  // With standard error merged, ReadLine sees the client's own error lines and the server's
  // answers in the order printed.
  explicit MapProcess(std::vector<std::string> args)
      : ChildProcess(Command(VELLBROOK_MAP_EXE, std::move(args)), /*with_stderr=*/true) {}
};

// Formats e's port as the SERVER:PORT argument on 127.0.0.1.
std::string At(const tcp::endpoint& e) { return "127.0.0.1:" + std::to_string(e.port()); }

// The acceptor on port 0 stands in for the server on a free port. Exactly the 9 bytes of
// "1381|1381" must arrive, with no newline or other bytes after them.
TEST(MapClient, SendsExactlyTheDesktopClientsBytes) {
  // A stand-in server that records what arrives and answers like the real one.
  asio::io_context io;
  tcp::acceptor acceptor(io, Loopback(0));
  MapProcess map({At(acceptor.local_endpoint()), "1381", "1381"});
  tcp::socket control = acceptor.accept();
  std::string got(9, '\0');
  asio::read(control, asio::buffer(got));
  EXPECT_EQ(got, "1381|1381");
  // Non-blocking makes read_some return at once, so would_block shows nothing more had arrived at
  // that moment.
  control.non_blocking(true);
  char extra;
  asio::error_code ec;
  control.read_some(asio::buffer(&extra, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "bytes after the request";
  asio::write(control, asio::buffer(std::string("OK 1381 -> 127.0.0.1:1381\n")));
  EXPECT_EQ(map.ReadLine(), "OK 1381 -> 127.0.0.1:1381");
  // Dropping the control connection ends the mapping. The client reports it and exits with 1.
  control.close();
  EXPECT_EQ(map.ReadLine(), "vellbrook-map: the server ended the mapping");
  EXPECT_EQ(map.Wait(), 1);
}

// Traffic through the mapped port proves the mapping is live. SIGINT must give exit status 0, and
// the server must then release the mapped port.
TEST(MapClient, HoldsTheMappingUntilInterrupted) {
  ServerThread server(TestConfig());
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  MapProcess map({At(server.Control()), std::to_string(backend.Port()), std::to_string(mapped)});
  EXPECT_EQ(map.ReadLine(), "OK " + std::to_string(mapped) + " -> 127.0.0.1:" + std::to_string(backend.Port()));

  EXPECT_EQ(client.RoundTrip(Loopback(mapped), "through"), "through");

  map.Signal(SIGINT);
  EXPECT_EQ(map.Wait(), 0);
  EXPECT_TRUE(Eventually([&] { return PortIsFree(mapped); })) << "mapping not released";
}

// Exit statuses: 2 for usage errors, 3 when the server cannot be reached, and 4 when the server
// refuses; its line is passed through unchanged. An empty first_line selects a prefix check, since
// connect errors vary.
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

// The server lives on the heap so it can be stopped while the client still runs. A stopping server
// ends the client with the same status 1 as a dropped control connection.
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
