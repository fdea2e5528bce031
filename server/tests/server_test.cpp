// The server on loopback: mappings made and released, relaying, refusals, quotas and loops.
// The server runs in this process on a thread of its own, with a control port and mapped ports
// picked free by the kernel, so these tests can run beside others.
#include <sys/socket.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "test_support.h"

namespace vellbrook::server {
namespace {

using namespace testing_support;
using asio::use_awaitable;
using testing::StartsWith;

std::string Ok(std::uint16_t mapped, const char* address, std::uint16_t local) {
  return "OK " + std::to_string(mapped) + " -> " + address + ":" + std::to_string(local);
}

TEST(Mapping, DesktopRequestMapsAndClosingTheControlConnectionReleasesEverything) {
  // The desktop client's exact bytes: no terminator, nothing else on the connection.
  MappedBackend m;
  auto& [server, backend, client, mapped, control, reply] = m;
  EXPECT_EQ(reply, Ok(mapped, "127.0.0.1", backend.Port()));

  auto relayed = client.Connect(Loopback(mapped));
  client.Send(relayed, "ping");
  char echoed[4];
  asio::read(relayed, asio::buffer(echoed));
  EXPECT_EQ(std::string(echoed, 4), "ping");
  EXPECT_EQ(backend.OpenConnections(), 1);

  control.close();  // what the desktop client's disconnect does
  EXPECT_TRUE(client.ReadToEnd(relayed).has_value()) << "relayed connection left open";
  EXPECT_TRUE(Eventually([&] { return backend.OpenConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return PortIsFree(mapped); })) << "mapped port still held";
}

TEST(Mapping, RepliesAreReadableLinesAndRequestsMayEndWithALineEnd) {
  ServerThread server(TestConfig());
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(server.Control(), " 1381 |" + std::to_string(mapped) + "\r\n");
  EXPECT_EQ(reply, Ok(mapped, "127.0.0.1", 1381));
}

TEST(Relay, TensOfMebibytesBothWaysArriveByteExactWithHalfClose) {
  MappedBackend m;
  auto& [server, backend, client, mapped, control, reply] = m;
  ASSERT_EQ(reply, Ok(mapped, "127.0.0.1", backend.Port()));

  const std::string sent = PatternBytes(24 << 20, 7);
  auto relayed = client.Connect(Loopback(mapped));
  std::string received;
  // Write and read at once: with bounded buffers on the way, writing everything first would
  // stall. The end of our sending side must reach the backend, whose end must come back.
  asio::co_spawn(
      client.Io(),
      [&]() -> asio::awaitable<void> {
        asio::error_code ec;
        co_await asio::async_write(relayed, asio::buffer(sent), asio::redirect_error(use_awaitable, ec));
        relayed.shutdown(tcp::socket::shutdown_send, ec);
      },
      asio::detached);
  auto all = client.ReadToEnd(relayed, 60s);
  ASSERT_TRUE(all.has_value()) << "no end of stream came back";
  EXPECT_EQ(all->size(), sent.size());
  EXPECT_TRUE(*all == sent) << "relayed bytes differ";
}

TEST(Relay, TargetSideHalfCloseReachesTheClientWhichCanStillSend) {
  const std::string greeting = PatternBytes(3 << 20, 11);
  MappedBackend m(TestConfig(), Backend::Mode::kGreet, greeting);
  auto& [server, backend, client, mapped, control, reply] = m;
  auto received = backend.NextReceived();
  ASSERT_EQ(reply, Ok(mapped, "127.0.0.1", backend.Port()));

  auto relayed = client.Connect(Loopback(mapped));
  auto got = client.ReadToEnd(relayed);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == greeting);
  const std::string answer = PatternBytes(1 << 20, 13);
  client.Send(relayed, answer);
  relayed.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(received.get() == answer);
}

// A service that never answers a connect: a listener whose queue is full drops it.
struct SilentService {
  SilentService() {
    listener.open(tcp::v4());
    listener.bind(Loopback(0));
    listener.listen(0);
    queued.connect(listener.local_endpoint());
  }
  std::uint16_t Port() const { return listener.local_endpoint().port(); }

  asio::io_context io;
  tcp::acceptor listener{io};
  tcp::socket queued{io};  // fills the queue of a listener with no room for more
};

TEST(Relay, AVisitorIsLetGoWhenTheServiceRefusesOrNeverAnswers) {
  // A service that refuses (a port bound but not listening) and one that never answers the
  // connect (a listener whose queue is full drops it): each visitor's connection is closed, the
  // second by the connect's time limit, and the mapping stays.
  ServerThread server(TestConfig());
  Client client;
  asio::io_context io;
  tcp::socket refusing(io);
  refusing.open(tcp::v4());
  refusing.bind(Loopback(0));
  SilentService silent;

  for (const auto target : {refusing.local_endpoint().port(), silent.Port()}) {
    const auto mapped = FreePort();
    auto [control, reply] = client.Map(server.Control(), Request(target, mapped));
    ASSERT_EQ(reply, Ok(mapped, "127.0.0.1", target));
    auto visitor = client.Connect(Loopback(mapped));
    EXPECT_TRUE(client.ReadToEnd(visitor, 30s).has_value()) << "target port " << target;
    auto again = client.Connect(Loopback(mapped));  // still mapped
    again.close();
  }
}

TEST(Relay, AVisitorThatResetsWhileTheServiceIsConnectingIsLetGoAtOnce) {
  // The service never answers the connect (a listener whose queue is full): the visitor's reset
  // ends its relay and gives back its slot then, not when the connect's time limit (10 s) ends.
  ServerThread server(TestConfig());
  Client client;
  SilentService silent;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(server.Control(), Request(silent.Port(), mapped));
  ASSERT_EQ(reply, Ok(mapped, "127.0.0.1", silent.Port()));
  auto open_connections = [&] {
    const auto snapshot = server.Snapshot();
    return snapshot.mappings.empty() ? 99 : snapshot.mappings.front().counters.connections_open;
  };

  auto visitor = client.Connect(Loopback(mapped));
  ASSERT_TRUE(Eventually([&] { return open_connections() == 1; }));
  visitor.set_option(asio::socket_base::linger(true, 0));
  visitor.close();  // a reset
  EXPECT_TRUE(Eventually([&] { return open_connections() == 0; }, 5s)) << "the relay waited for its connect";
}

TEST(Relay, SmallMessagesEachArriveWithoutWaitingForMore) {
  // Request and answer, one small message at a time, then a burst of them: each is passed on
  // as it comes, none waits in the relay for data that follows it.
  MappedBackend m;
  ASSERT_EQ(m.reply, Ok(m.mapped, "127.0.0.1", m.backend.Port()));
  auto relayed = m.client.Connect(Loopback(m.mapped));
  const int fd = relayed.native_handle();
  const timeval limit{5, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  auto read_exactly = [&](std::size_t size) {
    std::string got(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      const ssize_t n = ::recv(fd, got.data() + have, size - have, 0);
      if (n <= 0) break;  // a timeout, the end or an error
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  };
  for (std::size_t i = 1; i <= 200; ++i) {
    const std::string message = PatternBytes(1 + i % 97, static_cast<std::uint32_t>(i));
    ASSERT_EQ(::send(fd, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    ASSERT_EQ(read_exactly(message.size()), message) << "message " << i;
  }
  std::string burst;
  for (std::uint32_t i = 0; i < 50; ++i) {
    const std::string message = PatternBytes(1 + i, 1000 + i);
    ASSERT_EQ(::send(fd, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    burst += message;
  }
  EXPECT_EQ(read_exactly(burst.size()), burst);
}

TEST(Relay, ManyConcurrentConnectionsLoseNothing) {
  Config config = TestConfig();
  config.max_connections_per_visitor = 256;  // every connection comes from 127.0.0.1
  MappedBackend m(config);
  auto& [server, backend, client, mapped, control, reply] = m;
  ASSERT_EQ(reply, Ok(mapped, "127.0.0.1", backend.Port()));

  constexpr std::size_t kConnections = 100;
  std::vector<std::string> sent, got(kConnections);
  std::vector<tcp::socket> sockets;
  for (std::size_t i = 0; i < kConnections; ++i) {
    sent.push_back(PatternBytes(128 * 1024 + i, static_cast<std::uint32_t>(i + 1)));
    sockets.push_back(client.Connect(Loopback(mapped)));
  }
  std::size_t finished = 0;
  for (std::size_t i = 0; i < kConnections; ++i) {
    asio::co_spawn(
        client.Io(),
        [&, i]() -> asio::awaitable<void> {
          asio::error_code ec;
          co_await asio::async_write(sockets[i], asio::buffer(sent[i]), asio::redirect_error(use_awaitable, ec));
          sockets[i].shutdown(tcp::socket::shutdown_send, ec);
        },
        asio::detached);
    asio::co_spawn(
        client.Io(),
        [&, i]() -> asio::awaitable<void> {
          std::vector<char> buffer(16 * 1024);
          for (;;) {
            asio::error_code ec;
            auto n = co_await sockets[i].async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            got[i].append(buffer.data(), n);
          }
          ++finished;
        },
        asio::detached);
  }
  client.Io().restart();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (finished < kConnections && std::chrono::steady_clock::now() < until) {
    client.Io().run_for(100ms);
  }
  ASSERT_EQ(finished, kConnections);
  for (std::size_t i = 0; i < kConnections; ++i) EXPECT_TRUE(got[i] == sent[i]) << "connection " << i;
}

TEST(Relay, ResetByEitherSideClosesTheRelayAndTheServerGoesOn) {
  ServerThread server(TestConfig());
  const std::string greeting = PatternBytes(8 << 20, 17);
  Backend talker("127.0.0.1", Backend::Mode::kGreet, greeting);
  Backend echo;
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(server.Control(), Request(talker.Port(), mapped));
  ASSERT_THAT(reply, StartsWith("OK "));
  for (int i = 0; i < 3; ++i) {
    auto relayed = client.Connect(Loopback(mapped));
    char first[1024];
    asio::read(relayed, asio::buffer(first));  // the relay is moving data towards us now
    relayed.set_option(asio::socket_base::linger(true, 0));
    relayed.close();  // reset, with megabytes still on the way
  }
  EXPECT_TRUE(Eventually([&] { return talker.OpenConnections() == 0; }));

  const auto mapped2 = FreePort();
  auto [control2, reply2] = client.Map(server.Control(), Request(echo.Port(), mapped2));
  ASSERT_THAT(reply2, StartsWith("OK "));
  EXPECT_EQ(client.RoundTrip(Loopback(mapped2), "alive"), "alive");
}

TEST(Requests, MalformedRequestsAreRefusedAndClosed) {
  ServerThread server(TestConfig());
  Client client;
  for (const std::string& request :
       std::vector<std::string>{"abc", "|", "0|2000", "1|2|3", "80|", "13 81|2000", std::string(65, ' '), "1|\xA3"}) {
    auto [control, reply] = client.Map(server.Control(), request);
    EXPECT_EQ(reply, "ERROR malformed request") << request;
    EXPECT_TRUE(client.ReadToEnd(control).has_value()) << request;
  }
}

TEST(Requests, SilentClientIsClosedAtTheDeadline) {
  Config config = TestConfig();
  config.request_deadline = 300ms;
  ServerThread server(config);
  Client client;
  auto control = client.Connect(server.Control());
  EXPECT_EQ(client.ReadLine(control), "ERROR request timed out");
  EXPECT_TRUE(client.ReadToEnd(control).has_value());
}

TEST(Requests, HalfCloseAfterTheRequestStillGetsItsReply) {
  // What nc does at the end of its input: the request, then the end of the client's sending
  // side, while it goes on reading.
  ServerThread server(TestConfig());
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  struct {
    std::string request;
    std::string reply;
  } const cases[] = {
      {Request(backend.Port(), mapped), Ok(mapped, "127.0.0.1", backend.Port())},
      {"1381|x", "ERROR malformed request"},
      {Request(1381, 80), "ERROR port not allowed"},
  };
  for (const auto& c : cases) {
    auto control = client.Connect(server.Control());
    client.Send(control, c.request);
    control.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(client.ReadLine(control), c.reply) << c.request;
    if (!c.reply.starts_with("OK ")) continue;
    // The mapping holds while the connection lasts, and goes when it fails.
    EXPECT_EQ(client.RoundTrip(Loopback(mapped), "held"), "held");
    control.set_option(asio::socket_base::linger(true, 0));
    control.close();
    EXPECT_TRUE(Eventually([&] { return PortIsFree(mapped); })) << "mapping outlived its connection";
  }
}

// The caps on what visitors and would-be clients can hold, one row each: the row sets its
// limit low, fills it from one address, and checks that the next one is turned away while
// another address (or activity) is still served.
TEST(Limits, EachCapTurnsAwayTheOneTooManyAndNoOneElse) {
  struct Row {
    const char* what;
    std::function<void(Config&)> set;
    std::function<void(ServerThread&, Backend&, Client&)> check;
  };
  const Row rows[] = {
      {"pending control connections per source", [](Config& c) { c.max_pending_per_source = 3; },
       [](ServerThread& server, Backend& backend, Client& client) {
         std::vector<tcp::socket> silent;
         for (int i = 0; i < 3; ++i) silent.push_back(client.Connect(server.Control(), "127.0.0.5"));
         auto extra = client.Connect(server.Control(), "127.0.0.5");
         EXPECT_EQ(client.ReadToEnd(extra, 5s), std::optional<std::string>(""))
             << "a fourth connection from one source was kept";
         // Every loopback address is the one local user (other sources: the unit tests).
         auto other = client.Connect(server.Control(), "127.0.0.6");
         EXPECT_EQ(client.ReadToEnd(other, 5s), std::optional<std::string>(""))
             << "another loopback address was counted apart";
         silent.pop_back();  // a slot comes free
         EXPECT_TRUE(Eventually([&] {
           auto [s, r] = client.Map(server.Control(), Request(backend.Port(), FreePort()), "127.0.0.6");
           return r.starts_with("OK ");
         }));
       }},
      {"relayed connections per visitor address", [](Config& c) { c.max_connections_per_visitor = 2; },
       [](ServerThread& server, Backend& backend, Client& client) {
         const auto mapped = FreePort();
         auto [control, reply] = client.Map(server.Control(), Request(backend.Port(), mapped));
         ASSERT_THAT(reply, StartsWith("OK "));
         auto a = client.Connect(Loopback(mapped), "127.0.0.7");
         auto b = client.Connect(Loopback(mapped), "127.0.0.7");
         ASSERT_TRUE(Eventually([&] { return backend.Accepted() == 2; }));
         auto c = client.Connect(Loopback(mapped), "127.0.0.7");
         EXPECT_TRUE(client.ReadToEnd(c, 5s).has_value()) << "a third connection from one visitor was kept";
         auto d = client.Connect(Loopback(mapped), "127.0.0.8");
         client.Send(d, "other visitor");
         d.shutdown(tcp::socket::shutdown_send);
         EXPECT_EQ(client.ReadToEnd(d), "other visitor");
         EXPECT_EQ(backend.Accepted(), 3);
       }},
      {"idle relayed connections", [](Config& c) { c.relay_idle_timeout = std::chrono::seconds(1); },
       [](ServerThread& server, Backend& backend, Client& client) {
         const auto mapped = FreePort();
         auto [control, reply] = client.Map(server.Control(), Request(backend.Port(), mapped));
         ASSERT_THAT(reply, StartsWith("OK "));
         auto idle = client.Connect(Loopback(mapped));
         auto busy = client.Connect(Loopback(mapped));
         const auto start = std::chrono::steady_clock::now();
         std::string echoed;
         // Whether the idle connection is still open, without waiting: nothing to read yet.
         auto idle_open = [&] {
           idle.non_blocking(true);
           char byte;
           asio::error_code ec;
           idle.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
           idle.non_blocking(false);
           return ec == asio::error::would_block;
         };
         bool checked_before_limit = false;
         for (int i = 0; i < 10; ++i) {  // 2 s of a byte every 200 ms
           client.Send(busy, "b");
           char byte;
           asio::read(busy, asio::buffer(&byte, 1));
           echoed += byte;
           // The server's idle clock started after `start`, so before 1 s it cannot have run
           // out: a connection closed by then was closed too early. The latest such moment is
           // checked.
           if (std::chrono::steady_clock::now() - start < 900ms) {
             EXPECT_TRUE(idle_open()) << "closed before its limit, at round " << i;
             checked_before_limit = true;
           }
           std::this_thread::sleep_for(200ms);
         }
         EXPECT_TRUE(checked_before_limit) << "the machine was too slow to look before the limit";
         EXPECT_EQ(echoed, std::string(10, 'b')) << "an active connection was cut";
         EXPECT_TRUE(client.ReadToEnd(idle, 3s).has_value()) << "an idle connection was kept";
         EXPECT_TRUE(Eventually([&] { return backend.OpenConnections() == 1; }));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Config config = TestConfig();
    row.set(config);
    ServerThread server(config);
    Backend backend;
    Client client;
    row.check(server, backend, client);
  }
}

TEST(Security, RequesterOutsideTheAllowListIsRefused) {
  Config config = TestConfig();
  config.allow = {*ParseCidr("127.0.0.1/32")};
  ServerThread server(config);
  Client client;
  const auto mapped = FreePort();
  auto [outsider, refusal] = client.Map(server.Control(), Request(1381, mapped), "127.0.0.2");
  EXPECT_EQ(refusal, "ERROR client not allowed");
  EXPECT_TRUE(PortIsFree(mapped));
  auto [insider, reply] = client.Map(server.Control(), Request(1381, mapped), "127.0.0.1");
  EXPECT_EQ(reply, Ok(mapped, "127.0.0.1", 1381));
}

TEST(Security, RefusedSourcesAreClosedAtOnceAndTakeNoPendingSlot) {
  // Eight sources outside the allow list each hold two connections open and idle; with the
  // cap at 8 (early drop from 4) they would fill every pending slot if they took any.
  Config config = TestConfig();
  config.allow = {*ParseCidr("127.0.0.1/32")};
  config.max_pending = 8;
  config.max_pending_per_source = 2;
  ServerThread server(config);
  Backend backend;
  Client client;
  std::vector<tcp::socket> refused;
  for (int source = 2; source < 10; ++source) {
    const std::string from = "127.0.0." + std::to_string(source);
    for (int i = 0; i < 2; ++i) {
      // The reply comes and the server closes without waiting for the client to go.
      auto socket = client.Connect(server.Control(), from.c_str());
      EXPECT_EQ(client.ReadToEnd(socket), "ERROR client not allowed\n") << from;
      refused.push_back(std::move(socket));  // held open by the client
    }
  }
  for (int i = 0; i < 5; ++i) {
    const auto mapped = FreePort();
    auto [control, reply] = client.Map(server.Control(), Request(backend.Port(), mapped));
    EXPECT_EQ(reply, Ok(mapped, "127.0.0.1", backend.Port())) << i;
  }
}

TEST(Security, RelayGoesToTheRequestersOwnAddress) {
  ServerThread server(TestConfig());
  Backend other_address("127.0.0.2");
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(server.Control(), Request(other_address.Port(), mapped), "127.0.0.2");
  ASSERT_EQ(reply, Ok(mapped, "127.0.0.2", other_address.Port()));
  EXPECT_EQ(client.RoundTrip(Loopback(mapped), "to .2"), "to .2");
  EXPECT_EQ(other_address.Accepted(), 1);
}

TEST(Security, PortsOutsideTheRangeAreRefused) {
  Config config = TestConfig();
  const auto mapped = FreePort();
  config.ports_low = mapped;
  config.ports_high = mapped;
  ServerThread server(config);
  Client client;
  for (int outside : {mapped - 1, mapped + 1, 80}) {
    auto [control, reply] = client.Map(server.Control(), Request(1381, static_cast<std::uint16_t>(outside)));
    EXPECT_EQ(reply, "ERROR port not allowed") << outside;
  }
  auto [control, reply] = client.Map(server.Control(), Request(1381, mapped));
  EXPECT_EQ(reply, Ok(mapped, "127.0.0.1", 1381));
}

TEST(Security, PortHeldByAnotherProgramOrAddressIsInUse) {
  ServerThread server(TestConfig());
  Client client;
  asio::io_context io;
  tcp::acceptor foreign(io, Loopback(0));
  auto [first, busy] = client.Map(server.Control(), Request(1381, foreign.local_endpoint().port()));
  EXPECT_EQ(busy, "ERROR port in use");

  const auto mapped = FreePort();
  auto [holder, ok] = client.Map(server.Control(), Request(1381, mapped), "127.0.0.1");
  ASSERT_EQ(ok, Ok(mapped, "127.0.0.1", 1381));
  auto [other, taken] = client.Map(server.Control(), Request(1381, mapped), "127.0.0.2");
  EXPECT_EQ(taken, "ERROR port in use");
  // The holder's mapping is untouched.
  EXPECT_FALSE(PortIsFree(mapped));
}

TEST(Security, SameAddressReplacesItsOwnMappingOfThePort) {
  ServerThread server(TestConfig());
  Backend old_target, new_target;
  Client client;
  const auto mapped = FreePort();
  auto [old_control, first] = client.Map(server.Control(), Request(old_target.Port(), mapped));
  ASSERT_EQ(first, Ok(mapped, "127.0.0.1", old_target.Port()));
  auto old_relayed = client.Connect(Loopback(mapped));
  client.Send(old_relayed, "x");
  ASSERT_TRUE(Eventually([&] { return old_target.Accepted() == 1; }));

  auto [new_control, second] = client.Map(server.Control(), Request(new_target.Port(), mapped));
  EXPECT_EQ(second, Ok(mapped, "127.0.0.1", new_target.Port()));
  EXPECT_TRUE(client.ReadToEnd(old_control).has_value()) << "old control connection left open";
  EXPECT_TRUE(client.ReadToEnd(old_relayed).has_value()) << "old relay left open";
  EXPECT_EQ(client.RoundTrip(Loopback(mapped), "new"), "new");
  EXPECT_EQ(new_target.Accepted(), 1);
}

TEST(Quotas, MappingsPerClientAndInAll) {
  // Every loopback address is the one local user: 127.0.0.2 does not buy a second share.
  // (Separate clients' shares are the mapping table's unit tests.)
  struct {
    const char* what;
    std::size_t per_client;
    std::size_t in_all;
    std::vector<std::pair<const char*, bool>> requests;  // from, admitted
  } const rows[] = {
      {"per client, loopback as one",
       2,
       8,
       {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.1", false}}},
      {"in all", 8, 3, {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.4", true}, {"127.0.0.1", false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Config config = TestConfig();
    config.max_mappings_per_client = row.per_client;
    config.max_mappings = row.in_all;
    ServerThread server(config);
    Client client;
    std::vector<tcp::socket> held;
    auto map = [&](const char* from) {
      auto [socket, reply] = client.Map(server.Control(), Request(1381, FreePort()), from);
      held.push_back(std::move(socket));
      return reply;
    };
    for (const auto& [from, admitted] : row.requests) {
      const auto reply = map(from);
      if (admitted) {
        EXPECT_THAT(reply, StartsWith("OK ")) << from;
      } else {
        EXPECT_EQ(reply, "ERROR too many mappings") << from;
      }
    }
    // A released mapping frees its share.
    held[0].close();
    EXPECT_TRUE(Eventually([&] { return map("127.0.0.5").starts_with("OK "); }));
  }
}

TEST(Quotas, ConnectionsPerMapping) {
  Config config = TestConfig();
  config.max_connections_per_mapping = 2;
  MappedBackend m(config);
  auto& [server, backend, client, mapped, control, reply] = m;
  ASSERT_THAT(reply, StartsWith("OK "));
  auto a = client.Connect(Loopback(mapped));
  auto b = client.Connect(Loopback(mapped));
  ASSERT_TRUE(Eventually([&] { return backend.Accepted() == 2; }));
  auto c = client.Connect(Loopback(mapped));
  EXPECT_TRUE(client.ReadToEnd(c).has_value()) << "a third connection was kept";
  EXPECT_EQ(client.Echo(a, "still"), "still");
  EXPECT_EQ(backend.Accepted(), 2);
}

TEST(Reload, NewSettingsKeepTheMappingsTheyStillAllowAndEndTheOthers) {
  ServerThread server(TestConfig());
  Backend backend;
  Client client;
  const auto kept_port = FreePort();
  const auto dropped_port = FreePort("127.0.0.2");
  auto [kept, kept_reply] = client.Map(server.Control(), Request(backend.Port(), kept_port));
  ASSERT_THAT(kept_reply, StartsWith("OK "));
  auto [dropped, dropped_reply] = client.Map(server.Control(), Request(backend.Port(), dropped_port), "127.0.0.2");
  ASSERT_THAT(dropped_reply, StartsWith("OK "));
  auto relayed = client.Connect(Loopback(kept_port));
  ASSERT_TRUE(Eventually([&] { return backend.Accepted() == 1; }));

  // 127.0.0.2 leaves the allow list; the quota drops below what 127.0.0.1 holds; the listeners
  // asked for change (they need a restart and stay).
  Config next = TestConfig();
  next.allow = {*ParseCidr("127.0.0.1")};
  next.max_mappings_per_client = 1;
  next.listen = {Loopback(FreePort())};
  server.Reconfigure(next);
  EXPECT_TRUE(client.ReadToEnd(dropped).has_value()) << "a mapping no longer allowed stayed";
  EXPECT_TRUE(Eventually([&] { return PortIsFree(dropped_port, "127.0.0.2"); }));
  // The one still allowed keeps its connection and takes new ones.
  EXPECT_EQ(client.Echo(relayed, "kept"), "kept");
  EXPECT_EQ(client.RoundTrip(Loopback(kept_port), "new"), "new");
  // New requests meet the new settings on the old listener.
  EXPECT_EQ(client.Map(server.Control(), Request(1381, FreePort())).second, "ERROR too many mappings");
  EXPECT_EQ(client.Map(server.Control(), Request(1381, FreePort()), "127.0.0.3").second, "ERROR client not allowed");

  // The port range moves away from the kept mapping: it ends too.
  next.ports_low = kept_port < 65535 ? static_cast<std::uint16_t>(kept_port + 1) : 1024;
  next.ports_high = kept_port < 65535 ? 65535 : static_cast<std::uint16_t>(kept_port - 1);
  server.Reconfigure(next);
  EXPECT_TRUE(client.ReadToEnd(kept).has_value()) << "a mapping outside the new range stayed";
  EXPECT_TRUE(Eventually([&] { return PortIsFree(kept_port); }));
}

// A reload judges what is on its way too: a request from a client that connected before it was
// taken off the allow list is refused, and a local user's mapping that expose-loopback published
// ends when that is switched off.
TEST(Reload, ARequestOnItsWayMeetsTheNewAllowListAndLoopbackIsNoLongerExposed) {
  Config config = TestConfig();
  config.map_bind = asio::ip::make_address("0.0.0.0");
  config.expose_loopback = true;
  ServerThread server(config);
  Backend backend;
  Client client;
  const auto published = FreePort("0.0.0.0");
  auto [control, reply] = client.Map(server.Control(), Request(backend.Port(), published));
  ASSERT_EQ(reply, Ok(published, "127.0.0.1", backend.Port()));
  auto waiting = client.Connect(server.Control(), "127.0.0.2");
  std::this_thread::sleep_for(200ms);  // its session has let it in and waits for its request

  Config next = config;
  next.allow = {*ParseCidr("127.0.0.1")};
  next.expose_loopback = false;
  server.Reconfigure(next);
  EXPECT_TRUE(client.ReadToEnd(control).has_value()) << "the published mapping stayed";
  EXPECT_TRUE(Eventually([&] { return PortIsFree(published, "0.0.0.0"); }));
  client.Send(waiting, Request(backend.Port(), FreePort("0.0.0.0")));
  EXPECT_EQ(client.ReadLine(waiting), "ERROR client not allowed");
}

TEST(Reload, MapBindStaysUntilARestart) {
  // In NAT mode the kernel's rules name the address too; a reload moves neither.
  Config config = TestConfig();
  config.expose_loopback = true;
  ServerThread server(config);
  Backend backend;
  Client client;
  Config next = config;
  next.map_bind = asio::ip::make_address("127.0.0.2");
  server.Reconfigure(next);
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(server.Control(), Request(backend.Port(), mapped));
  ASSERT_EQ(reply, Ok(mapped, "127.0.0.1", backend.Port()));
  EXPECT_EQ(client.RoundTrip(Loopback(mapped), "old address"), "old address");
  EXPECT_TRUE(PortIsFree(mapped, "127.0.0.2")) << "the mapped port moved to the new address";
}

TEST(Security, MappingsThatWouldLoopAreRefused) {
  ServerThread server(TestConfig());
  Client client;
  const auto control_port = server.Control().port();
  const auto b1 = FreePort();
  const auto b2 = FreePort();
  const auto later = FreePort();

  struct Step {
    const char* what;
    std::string request;
    const char* from;
    bool refused;
  } const steps[] = {
      {"into the control port", Request(control_port, b1), "127.0.0.1", true},
      {"into its own mapped port", Request(b1, b1), "127.0.0.1", true},
      {"an ordinary mapping", Request(later, b1), "127.0.0.1", false},
      {"into an existing mapped port", Request(b1, b2), "127.0.0.1", true},
      {"listening where an existing mapping relays to", Request(1381, later), "127.0.0.1", true},
      {"same port number, but another address", Request(b2, b2), "127.0.0.2", false},
  };
  std::vector<tcp::socket> held;
  for (const auto& step : steps) {
    auto [socket, reply] = client.Map(server.Control(), step.request, step.from);
    if (step.refused) {
      EXPECT_EQ(reply, "ERROR mapping would loop") << step.what;
    } else {
      EXPECT_THAT(reply, StartsWith("OK ")) << step.what;
    }
    held.push_back(std::move(socket));
  }
}

TEST(Lifecycle, StopClosesEveryMappingAndRelay) {
  auto server = std::make_unique<ServerThread>(TestConfig());
  Backend backend;
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(server->Control(), Request(backend.Port(), mapped));
  ASSERT_THAT(reply, StartsWith("OK "));
  auto relayed = client.Connect(Loopback(mapped));
  auto pending = client.Connect(server->Control());  // no request yet
  ASSERT_TRUE(Eventually([&] { return backend.Accepted() == 1; }));

  server->Stop();  // returns only once the server's io_context has run out of work
  EXPECT_TRUE(client.ReadToEnd(control).has_value());
  EXPECT_TRUE(client.ReadToEnd(relayed).has_value());
  EXPECT_TRUE(client.ReadToEnd(pending).has_value());
  EXPECT_TRUE(PortIsFree(mapped));
  EXPECT_TRUE(Eventually([&] { return backend.OpenConnections() == 0; }));
}

}  // namespace
}  // namespace vellbrook::server
