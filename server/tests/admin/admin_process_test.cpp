// The admin endpoint of the built server, with vellbrook-map holding a mapping and using list
// and close: the JSON and metrics of real traffic, a mapping ended by the admin, the visitor
// log lines, fail2ban's filter against that log, and starting and stopping with the endpoint.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "test_support.h"

namespace vellbrook::server {
namespace {

using namespace testing_support;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

std::string At(const tcp::endpoint& e) { return "127.0.0.1:" + std::to_string(e.port()); }

// The server with its log in the same pipe as its stdout.
struct ServerProcess : ChildProcess {
  explicit ServerProcess(std::vector<std::string> extra = {})
      : ChildProcess(Command(VELLBROOK_SERVER_EXE, Arguments(std::move(extra))), /*with_stderr=*/true) {}

  static std::vector<std::string> Arguments(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1", "--admin", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  tcp::endpoint EndpointAfter(const std::string& prefix) {
    const auto line = ReadLineMatching("^" + prefix + " ");
    return ParseEndpoint(line.substr(prefix.size() + 1)).value_or(tcp::endpoint());
  }
};

// vellbrook-map with `args`, its standard output and error read together.
struct MapProcess : ChildProcess {
  explicit MapProcess(std::vector<std::string> args)
      : ChildProcess(Command(VELLBROOK_MAP_EXE, std::move(args)), /*with_stderr=*/true) {}
};

json Mappings(httplib::Client& http) {
  auto result = http.Get("/api/mappings");
  return result && result->status == 200 ? json::parse(result->body) : json();
}

TEST(AdminProcess, ListsRealTrafficAndEndsAMappingLikeARelease) {
  ServerProcess server;
  const auto control = server.EndpointAfter("listening");
  const auto admin = server.EndpointAfter("admin");
  ASSERT_NE(admin.port(), 0);
  httplib::Client http("127.0.0.1", admin.port());
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  const auto port_text = std::to_string(mapped);
  MapProcess map({At(control), std::to_string(backend.Port()), port_text});
  ASSERT_THAT(map.ReadLine(), StartsWith("OK "));

  auto relayed = client.Connect(Loopback(mapped));
  const auto visitor_port = relayed.local_endpoint().port();
  ASSERT_EQ(client.Echo(relayed, std::string(1000, 'v')), std::string(1000, 'v'));
  relayed.close();

  json list;
  ASSERT_TRUE(Eventually([&] {
    list = Mappings(http);
    return list.size() == 1 && list[0]["connections_open"] == 0;
  })) << list.dump();
  const auto& m = list[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_THAT(keys, testing::UnorderedElementsAre("id", "client", "local_port", "mapped_port", "forward", "since",
                                                  "connections_open", "connections_total", "bytes_to_client",
                                                  "bytes_from_client"));
  EXPECT_EQ(m["client"], "127.0.0.1");
  EXPECT_EQ(m["local_port"], backend.Port());
  EXPECT_EQ(m["mapped_port"], mapped);
  EXPECT_EQ(m["forward"], "relay");
  EXPECT_TRUE(std::regex_match(m["since"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(m["connections_total"], 1);
  EXPECT_EQ(m["bytes_to_client"], 1000);
  EXPECT_EQ(m["bytes_from_client"], 1000);

  // The visitor's two lines.
  const std::string visitor = "visitor 127.0.0.1:" + std::to_string(visitor_port);
  EXPECT_NE(server.ReadLineMatching(visitor + " connected to port " + port_text +
                                    ", relayed to 127.0.0.1:" + std::to_string(backend.Port()) + "$"),
            "<none>");
  EXPECT_NE(server.ReadLineMatching(visitor + R"( left port )" + port_text +
                                    R"( after \d+\.\d s, 1000 bytes to the client, 1000 back$)"),
            "<none>");

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  for (const std::string& line :
       std::vector<std::string>{"vellbrook_mappings 1", "vellbrook_connections_open 0",
                                "vellbrook_relayed_connections_total 1", "vellbrook_bytes_to_client_total 1000",
                                "vellbrook_mapping_connections_total{mapped_port=\"" + port_text + "\"} 1"}) {
    EXPECT_THAT(metrics->body, HasSubstr(line + "\n"));
  }

  const std::string where = At(admin);
  auto [table, listed] = MapProcess({"list", "--admin", where}).Finish();
  EXPECT_EQ(listed, 0);
  EXPECT_THAT(table, StartsWith(" PORT  CLIENT"));
  EXPECT_THAT(table, HasSubstr(port_text + "  127.0.0.1"));
  auto [text, listed_json] = MapProcess({"list", "--json", "--admin=" + where}).Finish();
  EXPECT_EQ(listed_json, 0);
  EXPECT_EQ(json::parse(text), list);

  auto [closed_text, closed] = MapProcess({"close", "--admin", where, port_text}).Finish();
  EXPECT_EQ(closed, 0) << closed_text;
  // Ended as a release would: the holder sees its connection closed, the port is free.
  EXPECT_EQ(map.Wait(), 1);
  EXPECT_TRUE(Eventually([&] { return PortIsFree(mapped); }));
  EXPECT_NE(server.ReadLineMatching("mapping closed \\(closed by admin\\)"), "<none>");
  EXPECT_EQ(Mappings(http), json::array());

  auto [again_text, again] = MapProcess({"close", "--admin", where, port_text}).Finish();
  EXPECT_EQ(again, 1);
  EXPECT_THAT(again_text, HasSubstr("no mapping on port " + port_text));
  auto [empty, listed_empty] = MapProcess({"list", "--admin", where}).Finish();
  EXPECT_EQ(listed_empty, 0);
  EXPECT_THAT(empty, HasSubstr("(no mappings)"));
  auto [nobody, unreachable] = MapProcess({"list", "--admin", "127.0.0.1:" + std::to_string(FreePort())}).Finish();
  EXPECT_EQ(unreachable, 3);
}

// Ending a mapping is root's, the server's own user's and the named users': another local user
// is refused with its own exit status and the mapping stays; a reload that names that user
// lets it. (The server runs as root here, so root is both.)
TEST(AdminProcess, OnlyAllowedUsersEndMappings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  const TempConfigFile config("vellbrook-admin-close");
  config.Write("admin-close-users = [\"root\"]\n");
  ServerProcess server({"--config", config.Path()});
  const auto control = server.EndpointAfter("listening");
  const auto admin = server.EndpointAfter("admin");
  httplib::Client http("127.0.0.1", admin.port());
  Backend backend;
  const auto mapped = FreePort();
  const auto port_text = std::to_string(mapped);
  MapProcess map({At(control), std::to_string(backend.Port()), port_text});
  ASSERT_THAT(map.ReadLine(), StartsWith("OK "));

  const auto close_as = [&](const std::string& user) {
    return ChildProcess({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", VELLBROOK_MAP_EXE, "close",
                         "--admin", At(admin), port_text},
                        /*with_stderr=*/true)
        .Finish();
  };
  auto [refused_text, refused] = close_as("12345");
  EXPECT_EQ(refused, 4) << refused_text;
  EXPECT_THAT(refused_text, HasSubstr("may not end mappings"));
  EXPECT_EQ(Mappings(http).size(), 1u);

  config.Write("admin-close-users = [\"root\", \"12345\"]\n");
  server.Signal(SIGHUP);
  EXPECT_NE(server.ReadLineMatching("reload: settings applied"), "<none>");
  auto [closed_text, closed] = close_as("12345");
  EXPECT_EQ(closed, 0) << closed_text;
  EXPECT_EQ(map.Wait(), 1);
  EXPECT_EQ(Mappings(http), json::array());
}

// In a user namespace that maps only root (as systemd's PrivateUsers=yes does), a named user
// cannot be told from the others: said at start.
TEST(AdminProcess, WarnsAboutAUserItCannotTell) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user namespace";
  if (auto [why, status] = ChildProcess({"unshare", "--user", "--map-root-user", "true"}, true).Finish(); status != 0) {
    GTEST_SKIP() << "no user namespace here: " << why;
  }
  ChildProcess server(Command("unshare", {"--user", "--map-root-user", VELLBROOK_SERVER_EXE, "--config", "/dev/null",
                                          "--listen", "127.0.0.1:0", "--map-bind", "127.0.0.1", "--admin",
                                          "127.0.0.1:0", "--admin-close-users", "12345"}),
                      /*with_stderr=*/true);
  // The log has a thread of its own: its line may come after the "admin" line on stdout.
  EXPECT_THAT(server.ReadLineMatching("admin-close-users"),
              HasSubstr("admin-close-users: 12345 is not mapped in this process's user namespace"));
}

// Visitors over a per-mapping limit, from IPv4 and IPv6, and a refused request: the log lines,
// the refusal counts, and fail2ban's filter run on that very log.
TEST(AdminProcess, RefusalsAreCountedLoggedAndMatchedByTheFail2banFilter) {
  ServerProcess server({"--max-connections-per-mapping", "1", "--map-bind", "::", "--expose-loopback", "yes"});
  const auto control = server.EndpointAfter("listening");
  const auto admin = server.EndpointAfter("admin");
  httplib::Client http("127.0.0.1", admin.port());
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  auto [held_control, reply] = client.Map(control, Request(backend.Port(), mapped));
  ASSERT_THAT(reply, StartsWith("OK "));
  auto first = client.Connect(Loopback(mapped));
  ASSERT_TRUE(Eventually([&] { return backend.Accepted() == 1; }));
  std::vector<tcp::socket> refused;
  refused.push_back(client.Connect(Loopback(mapped)));
  refused.push_back(client.Connect(Loopback(mapped, "::1")));
  for (auto& socket : refused) EXPECT_TRUE(client.ReadToEnd(socket).has_value());
  auto [other, refusal] = client.Map(control, "1381|80");
  EXPECT_EQ(refusal, "ERROR port not allowed");

  // The two visitors may land on different relay threads, so their lines come in either order.
  const std::string port = std::to_string(mapped);
  std::set<std::string> visitors;
  for (int i = 0; i < 2; ++i) {
    const auto line = server.ReadLineMatching("warning visitor (127\\.0\\.0\\.1|\\[::1\\]):\\d+ refused on port " +
                                              port + ": too many connections$");
    visitors.insert(line.find("[::1]") != std::string::npos ? "::1" : line == "<none>" ? line : "127.0.0.1");
  }
  EXPECT_EQ(visitors, (std::set<std::string>{"127.0.0.1", "::1"}));
  EXPECT_NE(server.ReadLineMatching("refused: port not allowed$"), "<none>");
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, HasSubstr("vellbrook_refusals_total{reason=\"too many connections\"} 2\n"));
  EXPECT_THAT(metrics->body, HasSubstr("vellbrook_refusals_total{reason=\"port not allowed\"} 1\n"));

  if (system("command -v fail2ban-regex >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "fail2ban-regex is not installed (Debian package fail2ban)";
  }
  const std::string log_path = testing::TempDir() + "vellbrook-f2b-" + std::to_string(getpid()) + ".log";
  {
    std::ofstream log(log_path);
    for (const auto& line : server.LinesRead()) log << line << "\n";
  }
  const std::string command = "exec fail2ban-regex -o ip " + log_path + " " VELLBROOK_FAIL2BAN_FILTER " 2>&1";
  auto [output, status] = ChildProcess({"/bin/sh", "-c", command}).Finish();
  EXPECT_EQ(status, 0) << output;
  std::remove(log_path.c_str());
  // One address per refused visitor (in the log's order); the "port not allowed" request is an
  // honest mistake.
  EXPECT_THAT(output, testing::AnyOf("127.0.0.1\n::1\n", "::1\n127.0.0.1\n"))
      << "log:\n"
      << testing::PrintToString(server.LinesRead());
}

std::size_t OpenDescriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// 600 admin connections that start a request and never finish it: the server holds only a
// bounded number of them, the control port still maps and relays, and the admin's own request
// is answered (the oldest half-sent ones make room for it).
TEST(AdminProcess, HalfSentRequestsCannotTakeTheServersDescriptorsOrTheAdmin) {
  ServerProcess server;
  const auto control = server.EndpointAfter("listening");
  const auto admin = server.EndpointAfter("admin");
  const std::size_t before = OpenDescriptors(server.pid());
  ASSERT_GT(before, 0u);
  Client client;
  std::vector<tcp::socket> flood;
  std::size_t most = 0;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(client.Connect(admin));
    client.Send(flood.back(), "GET /api/mappings HTTP/1.1\r\nHost: " + At(admin) + "\r\nX-Slow: ");
    if (i % 50 == 49) most = std::max(most, OpenDescriptors(server.pid()));
  }
  EXPECT_LE(most, before + 2 * 16 + 2) << "the admin side held more descriptors than its cap";

  Backend backend;
  const auto mapped = FreePort();
  auto [held, reply] = client.Map(control, std::to_string(backend.Port()) + "|" + std::to_string(mapped));
  ASSERT_THAT(reply, StartsWith("OK "));
  auto relayed = client.Connect(Loopback(mapped));
  client.Send(relayed, "ping");
  relayed.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(client.ReadToEnd(relayed), "ping");

  httplib::Client http("127.0.0.1", admin.port());
  http.set_read_timeout(10, 0);
  const auto list = Mappings(http);
  ASSERT_EQ(list.size(), 1u) << "the admin's own request was not answered";
  EXPECT_EQ(list[0]["mapped_port"], mapped);
}

// At debug level every admin request is logged with its path; a path with an encoded line
// break stays on its line, so nothing that reads the log sees a line the visitor wrote.
TEST(AdminProcess, ARequestCannotForgeALogLine) {
  ServerProcess server({"--log-level", "debug"});
  server.EndpointAfter("listening");
  const auto admin = server.EndpointAfter("admin");
  httplib::Client http("127.0.0.1", admin.port());
  ASSERT_TRUE(http.Get("/x%0aFORGED-LINE%0d%0bvisitor 203.0.113.9:1 refused on port 80: too many connections"));
  ASSERT_TRUE(http.Get("/after"));
  // The endpoint's threads log a request after answering it, so the two lines may come in
  // either order: read until both are there.
  for (const std::string wanted : {"GET /x", " /after "}) {
    const auto& lines = server.LinesRead();
    if (std::none_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(wanted) != std::string::npos; })) {
      ASSERT_NE(server.ReadLineMatching(wanted), "<none>") << wanted;
    }
  }
  bool seen = false;
  for (const auto& line : server.LinesRead()) {
    EXPECT_THAT(line, testing::Not(StartsWith("FORGED"))) << "a forged line";
    EXPECT_EQ(line.find_first_of("\r\v"), std::string::npos) << line;
    if (line.find("GET /x\\x0aFORGED-LINE\\x0d\\x0bvisitor 203.0.113.9:1") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen) << testing::PrintToString(server.LinesRead());
}

TEST(AdminProcess, StartsAndStopsWithTheEndpoint) {
  {
    // A stop with an admin connection kept alive and one half-sent.
    ServerProcess server;
    server.EndpointAfter("listening");
    const auto admin = server.EndpointAfter("admin");
    httplib::Client http("127.0.0.1", admin.port());
    http.set_keep_alive(true);
    ASSERT_TRUE(http.Get("/metrics"));
    Client client;
    auto half = client.Connect(admin);
    client.Send(half, "GET /api/mappings HTTP/1.1\r\n");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20000), 0);
  }
  {
    asio::io_context io;
    tcp::acceptor taken(io, Loopback(0));
    ServerProcess server({"--admin", At(taken.local_endpoint())});
    EXPECT_NE(server.ReadLineMatching("cannot listen on the admin address"), "<none>");
    EXPECT_EQ(server.Wait(), 1);
  }
  {
    // Not on loopback: warned about. (An address of the documentation range, which nothing here
    // has, so the server warns and then fails to listen instead of opening a port to the world.)
    ServerProcess server({"--admin", "192.0.2.1:0"});
    EXPECT_NE(server.ReadLineMatching("warning the admin endpoint 192\\.0\\.2\\.1:0 is not on loopback"), "<none>");
    EXPECT_EQ(server.Wait(), 1);
  }
}

}  // namespace
}  // namespace vellbrook::server
