// The admin endpoint's HTTP side against a fake status source: routes, methods and statuses,
// Host and Origin (DNS rebinding, cross-site requests), a server that cannot answer, broken,
// endless and slow requests over a raw socket, idle connections, and a stop that does not hang.
#include "admin/admin_server.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace vellbrook::server::admin {
namespace {

using namespace testing_support;
using testing::HasSubstr;
using testing::StartsWith;

class FakeSource : public StatusSource {
 public:
  std::optional<ServerStatus> Status() override {
    if (!answering) return std::nullopt;
    ServerStatus status;
    std::lock_guard lock(mutex_);
    for (auto port : ports_) {
      status.mappings.push_back({port, "127.0.0.1", 80, port, "relay", {}, 0, 0, 0, 0});
    }
    return status;
  }
  CloseResult CloseMapping(std::uint16_t port, std::optional<std::uint32_t> requester) override {
    if (!answering) return CloseResult::kUnavailable;
    std::lock_guard lock(mutex_);
    last_requester = requester;
    if (forbidding) return CloseResult::kForbidden;
    return std::erase(ports_, port) ? CloseResult::kClosed : CloseResult::kNotFound;
  }
  std::atomic<bool> answering{true};
  std::atomic<bool> forbidding{false};
  std::optional<std::uint32_t> last_requester;  // under mutex_

 private:
  std::mutex mutex_;
  std::vector<std::uint16_t> ports_{1381, 2000};
};

// Sends raw bytes and returns what comes back until the server closes (or 10 s pass).
std::string Exchange(std::uint16_t port, const std::string& bytes) {
  Client client;
  auto socket = client.Connect(Loopback(port));
  asio::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  return client.ReadToEnd(socket, 10s).value_or("<timeout>");
}

struct Endpoint : testing::Test {
  FakeSource source;
  AdminServer admin{source, "<!doctype html><title>status</title>"};
  std::uint16_t port = admin.Start("127.0.0.1", 0);
  httplib::Client http{"127.0.0.1", port};

  nlohmann::json Mappings() {
    auto result = http.Get("/api/mappings");
    return result && result->status == 200 ? nlohmann::json::parse(result->body) : nlohmann::json();
  }
};

TEST_F(Endpoint, RoutesMethodsAndStatuses) {
  struct {
    const char* method;
    const char* path;
    int status;
    const char* allow;  // expected Allow header of a 405
  } const cases[] = {
      {"GET", "/", 200, ""},
      {"HEAD", "/", 200, ""},
      {"GET", "/api/mappings", 200, ""},
      {"GET", "/metrics", 200, ""},
      {"GET", "/metrics?name[]=x", 200, ""},
      {"DELETE", "/api/mappings/1381", 204, ""},
      {"DELETE", "/api/mappings/1381", 404, ""},  // already gone
      {"DELETE", "/api/mappings/4444", 404, ""},
      {"DELETE", "/api/mappings/0", 404, ""},
      {"DELETE", "/api/mappings/99999", 404, ""},
      {"DELETE", "/api/mappings/123456789012345678901234567890", 404, ""},
      {"DELETE", "/api/mappings/abc", 404, ""},
      {"DELETE", "/api/mappings", 405, "GET, HEAD"},
      {"POST", "/api/mappings", 405, "GET, HEAD"},
      {"GET", "/api/mappings/2000", 405, "DELETE"},
      {"PUT", "/metrics", 405, "GET, HEAD"},
      {"DELETE", "/", 405, "GET, HEAD"},
      {"OPTIONS", "/api/mappings", 405, "GET, HEAD"},
      {"GET", "/nothing", 404, ""},
      {"GET", "/api/mappings/", 404, ""},
      {"GET", "/api", 404, ""},
      {"GET", "/metrics/", 404, ""},
      {"GET", "/../metrics", 404, ""},
  };
  for (const auto& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    auto result = http.send(request);
    ASSERT_TRUE(result) << c.method << " " << c.path << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(result->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
  }
}

// The source learns who asks (this process's user: the socket is on this host) and decides; a
// refusal is 403 and ends nothing.
TEST_F(Endpoint, ADeleteNamesItsSendersUserAndARefusalEndsNothing) {
  auto result = http.Delete("/api/mappings/1381");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 204);
  EXPECT_EQ(source.last_requester, std::optional<std::uint32_t>(geteuid()));

  source.forbidding = true;
  result = http.Delete("/api/mappings/2000");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 403);
  EXPECT_THAT(result->body, HasSubstr("admin-close-users"));
  EXPECT_EQ(Mappings().size(), 1u);
}

// A web page can make the admin's browser send requests here: by DNS rebinding (a name of the
// page's site that now points at 127.0.0.1, so the browser sends that name as Host and treats
// the endpoint as the page's own origin), or cross-site (with an Origin that is not ours).
TEST_F(Endpoint, HostMustNameThisEndpointAndChangesNeedOurOrigin) {
  const std::string p = std::to_string(port);
  const std::string ours = "127.0.0.1:" + p;
  struct {
    const char* method;
    std::string host;
    std::string origin;  // "": none sent
    int status;
  } const cases[] = {
      {"GET", ours, "", 200},
      {"GET", "localhost:" + p, "", 200},
      {"GET", "LocalHost:" + p, "", 200},
      {"GET", "[::ffff:127.0.0.1]:" + p, "", 200},
      {"GET", "evil.example:" + p, "", 421},
      {"GET", "evil.example", "", 421},
      {"GET", "127.0.0.1", "", 421},
      {"GET", "127.0.0.1:1", "", 421},
      {"GET", "127.0.0.1:0" + p, "", 421},
      {"GET", "127.0.0.2:" + p, "", 421},
      {"GET", "127.0.0.1.evil.example:" + p, "", 421},
      {"GET", "localhost.:" + p, "", 421},
      {"GET", "user@127.0.0.1:" + p, "", 421},
      {"GET", "::1:" + p, "", 421},
      {"GET", ours, "http://evil.example", 200},  // reading is harmless: CORS keeps the answer
      {"DELETE", "evil.example:" + p, "", 421},
      {"DELETE", ours, "http://evil.example", 403},
      {"DELETE", ours, "http://evil.example:" + p, 403},
      {"DELETE", ours, "null", 403},
      {"DELETE", ours, "http://localhost:" + p, 403},
      {"DELETE", ours, "https://" + ours, 403},
      {"DELETE", ours, "http://" + ours + ".evil.example", 403},
      {"DELETE", ours, "http://" + ours, 204},  // our own page
      {"DELETE", ours, "", 404},                // vellbrook-map, curl: no Origin (already gone)
  };
  for (const auto& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = std::string(c.method) == "GET" ? "/api/mappings" : "/api/mappings/1381";
    request.set_header("Host", c.host);
    if (!c.origin.empty()) request.set_header("Origin", c.origin);
    auto result = http.send(request);
    ASSERT_TRUE(result) << c.method << " Host " << c.host;
    EXPECT_EQ(result->status, c.status) << c.method << " Host " << c.host << " Origin " << c.origin;
    if (c.status == 421 || c.status == 403) {
      EXPECT_EQ(result->body.find("1381"), std::string::npos) << "the list leaked";
    }
  }
  // No Host at all is no browser's request (a script's HTTP/1.0): served, but a change it asks
  // for with an Origin has no origin of ours to match. Two Host headers, one ours: refused.
  EXPECT_THAT(Exchange(port, "GET /api/mappings HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(Exchange(port, "DELETE /api/mappings/2000 HTTP/1.0\r\nOrigin: http://" + ours + "\r\n\r\n"),
              StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(
      Exchange(port, "GET /api/mappings HTTP/1.1\r\nHost: " + ours + "\r\nHost: evil.example:" + p + "\r\n\r\n"),
      StartsWith("HTTP/1.1 421"));
  auto left = Mappings();
  EXPECT_EQ(left.size(), 1u) << "only the DELETE from our own origin ended a mapping";
}

// A request answered before routing leaves its body unread, so the answer ends the connection:
// a cross-site POST (or anything else with a body) cannot smuggle in a DELETE without an Origin.
TEST_F(Endpoint, NoRequestHidesAnotherInItsBody) {
  const std::string ours = "127.0.0.1:" + std::to_string(port);
  const std::string hidden = "DELETE /api/mappings/1381 HTTP/1.1\r\nHost: " + ours + "\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n";
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", hidden.size());
  struct {
    const char* what;
    std::string bytes;
    const char* status;
  } const cases[] = {
      {"cross-site form POST",
       "POST /x HTTP/1.1\r\nHost: " + ours + "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n" +
           length + hidden,
       "403"},
      {"rebound name", "POST /x HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n" + length + hidden,
       "421"},
      {"POST to a known path", "POST /api/mappings HTTP/1.1\r\nHost: " + ours + "\r\n" + length + hidden, "400"},
      {"GET with a body", "GET /api/mappings HTTP/1.1\r\nHost: " + ours + "\r\n" + length + hidden, "400"},
      {"chunked",
       "POST /x HTTP/1.1\r\nHost: " + ours + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_size + hidden +
           "\r\n0\r\n\r\n",
       "400"},
  };
  for (const auto& c : cases) {
    const auto reply = Exchange(port, c.bytes);
    EXPECT_THAT(reply, StartsWith(std::string("HTTP/1.1 ") + c.status)) << c.what;
    EXPECT_EQ(reply.find("HTTP/1.1 ", 1), std::string::npos) << c.what << ": a second answer came\n" << reply;
  }
  EXPECT_EQ(Mappings().size(), 2u) << "a request hidden in a body ended a mapping";
  // Requests without a body still share a connection.
  EXPECT_EQ(http.Get("/metrics")->status, 200);
  EXPECT_EQ(http.Get("/api/mappings")->status, 200);
}

// The Host header as browsers write it: the port always, except HTTP's own (80), which they
// leave out; nothing else passes.
TEST(AdminServer, HostNamesThisEndpointAsBrowsersWriteIt) {
  struct {
    const char* host;
    const char* local_address;
    int port;
    bool ours;
  } const cases[] = {
      {"127.0.0.1:25566", "127.0.0.1", 25566, true},
      {"127.0.0.1", "127.0.0.1", 25566, false},
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"localhost", "127.0.0.1", 80, true},
      {"[::1]", "::1", 80, true},
      {"[::1]:80", "::1", 80, true},
      {"127.0.0.1:080", "127.0.0.1", 80, false},
      {":80", "127.0.0.1", 80, false},
      {"127.0.0.1:", "127.0.0.1", 80, false},
      {"evil.example", "127.0.0.1", 80, false},
      {"::1", "::1", 80, false},
      {"", "127.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostIsOurs(c.host, c.local_address, c.port), c.ours)
        << "Host " << c.host << " on " << c.local_address << " port " << c.port;
  }
}

TEST(AdminServer, HostOverIPv6NamesTheBracketedAddress) {
  FakeSource source;
  AdminServer admin(source, "page");
  std::uint16_t port = 0;
  try {
    port = admin.Start("::1", 0);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  httplib::Client http("::1", port);
  const std::string p = std::to_string(port);
  const struct {
    std::string host;
    int status;
  } cases[] = {{"[::1]:" + p, 200}, {"[0:0::1]:" + p, 200}, {"localhost:" + p, 200},
               {"::1:" + p, 421},   {"[::1]", 421},         {"127.0.0.1:" + p, 421}};
  for (const auto& c : cases) {
    auto result = http.Get("/metrics", {{"Host", c.host}});
    ASSERT_TRUE(result) << c.host;
    EXPECT_EQ(result->status, c.status) << c.host;
  }
}

TEST_F(Endpoint, DocumentsAndTheirTypes) {
  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<!doctype html><title>status</title>");
  EXPECT_THAT(page->get_header_value("Content-Type"), StartsWith("text/html"));
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));

  auto mappings = http.Get("/api/mappings");
  ASSERT_TRUE(mappings);
  EXPECT_EQ(mappings->get_header_value("Content-Type"), "application/json");
  const auto json = nlohmann::json::parse(mappings->body);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["mapped_port"], 2000);

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->get_header_value("Content-Type"), StartsWith("text/plain; version=0.0.4"));
  EXPECT_THAT(metrics->body, HasSubstr("vellbrook_mappings 2\n"));
}

TEST_F(Endpoint, AServerThatCannotAnswerGets503) {
  source.answering = false;
  EXPECT_EQ(http.Get("/api/mappings")->status, 503);
  EXPECT_EQ(http.Get("/metrics")->status, 503);
  EXPECT_EQ(http.Delete("/api/mappings/1381")->status, 503);
  EXPECT_EQ(http.Get("/")->status, 200);  // the page itself needs nothing from the server
  source.answering = true;
  EXPECT_EQ(http.Get("/api/mappings")->status, 200);
}

TEST_F(Endpoint, BrokenRequestsGetAnErrorAndDisturbNothing) {
  struct {
    const char* what;
    std::string bytes;
  } const cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n"},
      {"method only", "GET\r\n\r\n"},
      {"unknown method", "BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"no version", "GET /metrics\r\n\r\n"},
      {"header without colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n"},
      {"huge header line", "GET / HTTP/1.1\r\nX: " + std::string(100'000, 'a') + "\r\n\r\n"},
      {"huge request line", "GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"body over the limit",
       "POST /api/mappings HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'x')},
      {"absurd content length",
       "DELETE /api/mappings/1381 HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"negative content length", "DELETE /api/mappings/1381 HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
      {"bad chunk", "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"NUL bytes", std::string("GET /\0metrics HTTP/1.1\r\n\r\n", 27)},
      {"empty lines", "\r\n\r\n\r\n"},
      {"half a request", "GET /metr"},
      {"percent junk", "GET /%zz%%%00 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bare LF", "GET /metrics HTTP/1.1\nHost: x\n\n"},
  };
  for (const auto& c : cases) {
    const auto reply = Exchange(port, c.bytes);
    EXPECT_NE(reply, "<timeout>") << c.what;
    // Either a refusal or nothing; never a mapping closed by a malformed DELETE.
    if (!reply.empty() && reply.rfind("HTTP/1.1 2", 0) == 0) {
      EXPECT_THAT(reply, testing::Not(HasSubstr("204"))) << c.what;
    }
  }
  // A short fuzz: random bytes, some after a valid-looking start.
  std::mt19937 random(20261212);
  for (int i = 0; i < 60; ++i) {
    std::string bytes = i % 2 ? "DELETE /api/mappings/1381 HTTP/1.1\r\n" : "";
    const auto length = std::uniform_int_distribution<int>(1, 600)(random);
    for (int j = 0; j < length; ++j) bytes += static_cast<char>(random() & 0xFF);
    EXPECT_NE(Exchange(port, bytes), "<timeout>") << "fuzz case " << i;
  }
  auto mappings = http.Get("/api/mappings");
  ASSERT_TRUE(mappings);
  EXPECT_EQ(nlohmann::json::parse(mappings->body).size(), 2u) << "a broken request closed a mapping";
}

// Header lines without end: the endpoint stops reading after its head budget and closes, so
// the sender's writes fail long before the 256 MiB it would send.
TEST_F(Endpoint, AnEndlessHeadIsCutOffAndAnswered) {
  Client client;
  auto socket = client.Connect(Loopback(port));
  client.Send(socket, "GET /api/mappings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  const std::string lines = [] {
    std::string text;
    while (text.size() < 64 * 1024) text += "X-A: b\r\n";
    return text;
  }();
  std::size_t sent = 0;
  asio::error_code ec;
  socket.non_blocking(false);
  const timeval limit{10, 0};  // a send that would block 10 s ends the loop too
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  while (sent < (256u << 20)) {
    const auto n = socket.write_some(asio::buffer(lines), ec);
    if (ec) break;
    sent += n;
  }
  EXPECT_TRUE(ec) << "the endpoint took 256 MiB of header lines";
  EXPECT_LT(sent, 64u << 20) << "the endpoint read far beyond its head budget";
  EXPECT_EQ(Mappings().size(), 2u);
}

// A request that never completes (a line every 100 ms) and a kept-alive connection that sends
// nothing more are both closed by the endpoint; the slow one before it has sent 30 s of lines.
TEST_F(Endpoint, SlowRequestsAndIdleConnectionsAreClosed) {
  Client client;
  auto slow = client.Connect(Loopback(port));
  client.Send(slow, "GET /metrics HTTP/1.1\r\n");
  int lines_sent = 0;
  asio::error_code ec;
  for (; lines_sent < 300; ++lines_sent) {
    std::this_thread::sleep_for(100ms);
    asio::write(slow, asio::buffer("X: y\r\n", 6), ec);
    if (ec) break;
  }
  EXPECT_LT(lines_sent, 300) << "a request was still being read after 30 s";

  auto idle = client.Connect(Loopback(port));
  client.Send(idle, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  const auto answer = client.ReadToEnd(idle, 20s);
  ASSERT_TRUE(answer.has_value()) << "a kept-alive connection was never closed";
  EXPECT_THAT(*answer, StartsWith("HTTP/1.1 200"));
}

// The server raises its open-file limit far beyond select()'s FD_SETSIZE (1024), and the
// relays take the low numbers: an admin connection on a higher descriptor is served all the same
// (httplib's own stream would hand it to select(), which writes past its fd_set).
TEST_F(Endpoint, AnswersOnADescriptorAboveSelectsLimit) {
  std::vector<int> taken;
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  if (taken.size() < 1100) {
    for (int fd : taken) ::close(fd);
    GTEST_SKIP() << "the open-file limit is too low to reach descriptor 1024";
  }
  // Over a raw socket: httplib's own client would wait for it with select() as well.
  const auto reply = Exchange(
      port, "GET /api/mappings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  for (int fd : taken) ::close(fd);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr("\"mapped_port\": 1381"));
}

TEST(AdminServer, StopDoesNotHangOnIdleOrHalfSentConnections) {
  FakeSource source;
  AdminServer admin(source, "page");
  const auto port = admin.Start("127.0.0.1", 0);
  Client client;
  auto idle = client.Connect(Loopback(port));
  auto half = client.Connect(Loopback(port));
  client.Send(half, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
  httplib::Client http("127.0.0.1", port);
  http.set_keep_alive(true);
  ASSERT_TRUE(http.Get("/metrics"));  // leaves a kept-alive connection

  auto stopped = std::async(std::launch::async, [&] { admin.Stop(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "Stop() hangs";
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/"));
}

TEST(AdminServer, AnAddressInUseIsAnError) {
  FakeSource source;
  AdminServer first(source, "page");
  const auto port = first.Start("127.0.0.1", 0);
  AdminServer second(source, "page");
  EXPECT_THROW(second.Start("127.0.0.1", port), std::runtime_error);
}

}  // namespace
}  // namespace vellbrook::server::admin
