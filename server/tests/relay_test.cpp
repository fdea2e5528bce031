// The relay on several threads (release, caps, the listeners' port, keepalive on both legs), the
// per-visitor count across reloads, and the PROXY protocol header: its bytes, when it is sent,
// and a real consumer reading it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/read.hpp>

#include "admin/io_call.h"
#include "child_process.h"
#include "common/log.h"
#include "forward/relay/proxy_header.h"
#include "forward/relay/relay_forwarder.h"
#include "test_support.h"

namespace vellbrook::server {
namespace {

using namespace testing_support;
using testing::HasSubstr;
using testing::StartsWith;

// Whether the server has ended the connection (its end of stream or a reset has arrived),
// without waiting and without taking any data.
bool EndedByServer(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(RelayThreads, ReleaseDuringTrafficOnEveryThreadEndsEveryConnection) {
  Config config = TestConfig();
  config.relay_threads = 4;
  config.max_connections_per_visitor = 100;
  config.max_connections_per_mapping = 100;
  MappedBackend m(config);
  auto& [server, backend, client, mapped, control, reply] = m;
  ASSERT_THAT(reply, StartsWith("OK "));

  // A connection goes to a thread that is waiting for one, so a thread gets some only while the
  // others are busy: connections come in bursts from several threads until every relay thread
  // holds some. Each has data in flight both ways (sent, echoed, not read yet) when the mapping
  // is released.
  constexpr int kBurst = 8;
  constexpr int kMostConnections = 96;
  const std::string chunk = PatternBytes(16 * 1024, 7);
  std::vector<tcp::socket> relayed;
  auto every_thread_holds_some = [&] {
    const auto open = server.Snapshot().relay_thread_connections;
    return open.size() == 4 && std::ranges::count(open, 0u) == 0;
  };
  while (!every_thread_holds_some() && relayed.size() < kMostConnections) {
    std::vector<std::future<tcp::socket>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::async(std::launch::async, [&] {
        auto socket = client.Connect(Loopback(mapped));
        client.Send(socket, chunk);
        return socket;
      }));
    }
    for (auto& connected : burst) relayed.push_back(connected.get());
    const auto count = static_cast<int>(relayed.size());
    ASSERT_TRUE(Eventually([&] { return backend.Accepted() == count; }));
  }
  ASSERT_TRUE(every_thread_holds_some()) << "a relay thread took none of " << relayed.size() << " connections";

  control.close();
  for (auto& socket : relayed) {
    EXPECT_TRUE(client.ReadToEnd(socket).has_value()) << "a relayed connection was left open";
  }
  EXPECT_TRUE(Eventually([&] { return backend.OpenConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return PortIsFree(mapped); }));
}

// On a quiet server the first waiting thread would take every connection; long connections
// opened one after another must spread over the threads instead (a thread lets the others go
// first once it holds two more than the least busy).
TEST(RelayThreads, ConnectionsOneAfterAnotherSpreadOverTheThreads) {
  Config config = TestConfig();
  config.relay_threads = 4;
  MappedBackend m(config);
  ASSERT_THAT(m.reply, StartsWith("OK "));
  std::vector<tcp::socket> relayed;
  for (int i = 1; i <= 12; ++i) {
    relayed.push_back(m.client.Connect(Loopback(m.mapped)));
    ASSERT_TRUE(Eventually([&] { return m.backend.Accepted() == i; }));
  }
  const auto open = m.server.Snapshot().relay_thread_connections;
  ASSERT_EQ(open.size(), 4u);
  for (std::size_t thread = 0; thread < open.size(); ++thread) {
    EXPECT_GE(open[thread], 1u) << "thread " << thread << " of 4 holds none of 12 connections";
  }
}

// A port that another socket holds, even one that would share it (SO_REUSEPORT), must be
// refused as in use, with one thread or several, over the address the socket holds or the
// wildcard: a listener group (the relay's threads elsewhere than on Linux) would otherwise take
// that socket in and share the visitors with it.
TEST(RelayThreads, APortThatAnotherSocketSharesIsRefused) {
  struct Row {
    const char* what;
    unsigned threads;
    const char* map_bind;
  } const rows[] = {
      {"one thread", 1, "127.0.0.1"},
      {"four threads", 4, "127.0.0.1"},
      {"four threads, wildcard", 4, "0.0.0.0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto port = FreePort();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 8), 0);

    Config config = TestConfig();
    config.relay_threads = row.threads;
    config.map_bind = asio::ip::make_address(row.map_bind);
    ServerThread server(config);
    Backend backend;
    Client client;
    auto [control, reply] = client.Map(server.Control(), Request(backend.Port(), port));
    EXPECT_EQ(reply, "ERROR port in use");
    ::close(holder);
  }
}

// The visitor's leg has keepalive from its listener; the target leg gets it a moment after it
// connected. Both with the timing of --keepalive (first probe after half of it).
TEST(RelayThreads, BothLegsGetKeepalive) {
  Config config = TestConfig();
  config.relay_threads = 2;
  config.keepalive = std::chrono::seconds(40);
  MappedBackend m(config);
  auto& [server, backend, client, mapped, control, reply] = m;
  ASSERT_THAT(reply, StartsWith("OK "));
  std::vector<tcp::socket> relayed;
  for (int i = 0; i < 4; ++i) relayed.push_back(client.Connect(Loopback(mapped)));
  ASSERT_TRUE(Eventually([&] { return backend.Accepted() == 4; }));

  // This process's sockets (the server runs in it) whose peer or own port is the given one.
  auto legs_with_keepalive = [](std::uint16_t peer_port, std::uint16_t local_port) {
    int total = 0;
    int with_keepalive = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_storage peer{}, local{};
      socklen_t peer_size = sizeof peer, local_size = sizeof local;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || peer.ss_family != AF_INET) {
        continue;
      }
      const auto port_of = [](const sockaddr_storage& a) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      };
      if ((peer_port && port_of(peer) != peer_port) || (local_port && port_of(local) != local_port)) continue;
      ++total;
      int keepalive = 0, idle = 0;
      socklen_t size = sizeof keepalive;
      ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size);
      size = sizeof idle;
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
      if (keepalive == 1 && idle == 20) ++with_keepalive;
    }
    return std::pair{total, with_keepalive};
  };
  EXPECT_EQ(legs_with_keepalive(0, mapped), std::pair(4, 4)) << "visitor legs";
  EXPECT_TRUE(Eventually([&] { return legs_with_keepalive(backend.Port(), 0) == std::pair(4, 4); }, 5s))
      << "target legs: " << legs_with_keepalive(backend.Port(), 0).second << " of 4 with keepalive";
}

// A visitor that stops reading for longer than --keepalive is there, not vanished (it
// acknowledges the probes into its full window): its connection waits for it, and every byte
// arrives once it reads again.
TEST(Keepalive, AVisitorThatPausesLongerThanTheKeepaliveKeepsItsConnection) {
  Config config = TestConfig();
  config.keepalive = std::chrono::seconds(2);
  const std::string greeting = PatternBytes(16 << 20, 5);  // more than the buffers on the way hold
  MappedBackend m(config, Backend::Mode::kGreet, greeting);
  ASSERT_THAT(m.reply, StartsWith("OK "));
  auto relayed = m.client.Connect(Loopback(m.mapped));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto got = m.client.ReadToEnd(relayed, std::chrono::seconds(30));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), greeting.size());
  EXPECT_TRUE(*got == greeting) << "the relayed bytes differ";
}

// A relay thread lends at most its number of pipes: the directions that wait for slow readers
// beyond that many hold their data in buffers instead (with no pipes at all, every direction
// does). Every reader still gets every byte, in order, and so does the service.
TEST(RelayPipes, DirectionsWithoutAPipeMoveEveryByteThroughABuffer) {
  SetLogLevel(LogLevel::kError);
  constexpr std::size_t kReaders = 6;
  // More than the socket buffers on the way hold (up to 4 MiB on the relay's side alone), so
  // that every direction waits with data for its reader.
  const std::string greeting = PatternBytes(8 << 20, 11);
  const std::string upload = PatternBytes(3 << 20, 12);
  for (const std::size_t pipes : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(pipes) + " pipes");
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto on_io = [&](auto call) { return admin::CallOnIo(io, call, std::chrono::seconds(10)).value(); };
    ForwardSettings settings;
    settings.max_connections_per_mapping = kReaders + 1;
    settings.max_connections_per_visitor = kReaders + 1;
    settings.keepalive = std::chrono::seconds(60);
    settings.relay_pipes_per_thread = pipes;
    auto forwarder = on_io([&] { return std::make_unique<RelayForwarder>(io, settings); });
    Backend backend("127.0.0.1", Backend::Mode::kGreet, greeting);
    ForwardSpec spec;
    spec.id = 1;
    spec.name = "pipes";
    spec.mapped_port = FreePort();
    spec.target = Loopback(backend.Port());
    spec.bind = asio::ip::make_address("127.0.0.1");
    spec.target_on_this_host = true;
    ASSERT_EQ(on_io([&] { return forwarder->Open(spec); }), "");

    Client client;
    std::vector<tcp::socket> readers;
    for (std::size_t i = 0; i < kReaders; ++i) {
      auto& reader = readers.emplace_back(client.Io());
      reader.open(tcp::v4());
      // A small window: the relay's side of the connection fills and waits for this reader.
      reader.set_option(asio::socket_base::receive_buffer_size(4096));
      reader.connect(Loopback(spec.mapped_port));
    }
    ASSERT_TRUE(Eventually([&] { return backend.Accepted() == static_cast<int>(kReaders); }));
    auto received = backend.NextReceived();
    client.Send(readers.front(), upload);
    readers.front().shutdown(tcp::socket::shutdown_send);
    for (auto& reader : readers) {
      const auto got = client.ReadToEnd(reader, std::chrono::seconds(30));
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), greeting.size());
      EXPECT_TRUE(*got == greeting) << "the relayed bytes differ";
    }
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(received.get() == upload) << "the bytes the service received differ";

    on_io([&] {
      forwarder->Stop();
      return 0;
    });
    work.reset();
    runner.join();
  }
}

// The second line against loops: a relay's connection that comes back into one of our own
// listeners is refused at once, however soon that listener accepts it (on the relay's thread
// or another). Here a relay forwarder on its own with a mapping whose target is its own port,
// which the mapping table would have refused first.
TEST(RelayLoops, AConnectionFromOurOwnRelayIsRefusedAtOnce) {
  SetLogLevel(LogLevel::kError);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto on_io = [&](auto call) { return admin::CallOnIo(io, call, std::chrono::seconds(10)).value(); };
    ForwardSettings settings;
    settings.max_connections_per_mapping = 20;
    settings.max_connections_per_visitor = 20;
    settings.keepalive = std::chrono::seconds(60);
    settings.relay_threads = threads;
    auto forwarder = on_io([&] { return std::make_unique<RelayForwarder>(io, settings); });
    const auto port = FreePort();
    ForwardSpec spec;
    spec.id = 1;
    spec.name = "loop";
    spec.mapped_port = port;
    spec.target = Loopback(port);
    spec.bind = asio::ip::make_address("127.0.0.1");
    spec.target_on_this_host = true;
    ASSERT_EQ(on_io([&] { return forwarder->Open(spec); }), "");

    Client client;
    for (int i = 0; i < 5; ++i) {
      auto visitor = client.Connect(Loopback(port));
      EXPECT_TRUE(client.ReadToEnd(visitor).has_value()) << "the looping connection stayed open";
    }
    EXPECT_TRUE(Eventually([&] { return forwarder->VisitorRefusals()["loop"] == 5; }))
        << forwarder->VisitorRefusals()["loop"] << " of 5 loops recognised";
    EXPECT_TRUE(Eventually([&] { return on_io([&] { return forwarder->Counters(1).connections_open; }) == 0; }));

    on_io([&] {
      forwarder->Stop();
      return 0;
    });
    work.reset();
    runner.join();
  }
}

// Several threads connect at once; the caps admit exactly their number, and every other
// connection is closed on arrival.
TEST(RelayThreads, CapsAdmitExactlyTheirNumberUnderParallelConnects) {
  struct Row {
    const char* what;
    std::size_t per_mapping;
    std::size_t per_visitor;
    int admitted;
  } const rows[] = {
      {"per mapping", 6, 1000, 6},
      {"per visitor (four visitors)", 1000, 2, 8},
  };
  constexpr std::size_t kThreads = 4;
  constexpr int kEach = 6;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Config config = TestConfig();
    config.relay_threads = 4;
    config.max_connections_per_mapping = row.per_mapping;
    config.max_connections_per_visitor = row.per_visitor;
    ServerThread server(config);
    Backend backend;
    Client control_client;
    const auto mapped = FreePort();
    auto [control, reply] = control_client.Map(server.Control(), Request(backend.Port(), mapped));
    ASSERT_THAT(reply, StartsWith("OK "));

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::vector<tcp::socket>> sockets(kThreads);
    for (std::size_t t = 0; t < kThreads; ++t) clients.push_back(std::make_unique<Client>());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string visitor = "127.0.0." + std::to_string(21 + t);
        for (int i = 0; i < kEach; ++i) {
          sockets[t].push_back(clients[t]->Connect(Loopback(mapped), visitor.c_str()));
        }
      });
    }
    for (auto& thread : threads) thread.join();

    auto ended = [&] {
      int n = 0;
      for (auto& group : sockets) {
        for (auto& socket : group) n += EndedByServer(socket) ? 1 : 0;
      }
      return n;
    };
    const int refused = static_cast<int>(kThreads) * kEach - row.admitted;
    EXPECT_TRUE(Eventually([&] { return ended() == refused; })) << ended() << " closed";
    // Each admitted relay connects to the backend on its own thread, after the accept.
    EXPECT_TRUE(Eventually([&] { return backend.Accepted() >= row.admitted; }));
    EXPECT_EQ(backend.Accepted(), row.admitted);
    EXPECT_EQ(ended(), refused);
  }
}

// The per-visitor count of an open connection is given back under the block it was counted
// under, even when ipv6-prefix changed meanwhile; otherwise the visitor's block stays full.
TEST(RelayReload, EachConnectionIsGivenBackUnderTheBlockItWasCountedUnder) {
  {
    asio::io_context io;
    tcp::acceptor probe(io);
    asio::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(Loopback(0, "::1"), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  Config config = TestConfig();
  config.listen = {Loopback(0, "::1")};
  config.max_connections_per_visitor = 2;
  config.ipv6_prefix = 64;
  ServerThread server(config);
  Backend backend("::1");
  Client client;
  const auto mapped = FreePort("::1");
  auto [control, reply] = client.Map(server.Control(), Request(backend.Port(), mapped), "::1");
  ASSERT_THAT(reply, StartsWith("OK "));
  const auto to = Loopback(mapped, "::1");

  {
    auto a = client.Connect(to, "::1");
    auto b = client.Connect(to, "::1");
    ASSERT_TRUE(Eventually([&] { return backend.Accepted() == 2; }));
    for (unsigned prefix : {128u, 64u}) {
      config.ipv6_prefix = prefix;
      server.Reconfigure(config);
    }
    config.ipv6_prefix = 128;
    server.Reconfigure(config);
  }  // both end while the prefix is 128
  ASSERT_TRUE(Eventually([&] { return backend.OpenConnections() == 0; }));
  config.ipv6_prefix = 64;
  server.Reconfigure(config);

  // The /64 block has both of its slots again, and still only two.
  std::vector<tcp::socket> again;
  for (int i = 0; i < 2; ++i) {
    again.push_back(client.Connect(to, "::1"));
    client.Send(again.back(), "x");
    char byte = 0;
    asio::read(again.back(), asio::buffer(&byte, 1));
    EXPECT_EQ(byte, 'x') << "connection " << i << " was refused";
  }
  auto third = client.Connect(to, "::1");
  EXPECT_EQ(client.ReadToEnd(third, 5s), std::optional<std::string>(""));
  EXPECT_EQ(backend.Accepted(), 4);
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(ProxyHeader, BothVersionsByteExact) {
  const auto v2_start = Bytes({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21});
  struct Row {
    const char* source;
    std::uint16_t source_port;
    const char* destination;
    std::uint16_t destination_port;
    std::string v1;
    std::string v2;
  } const rows[] = {
      {"192.0.2.10", 51000, "198.51.100.1", 8080, "PROXY TCP4 192.0.2.10 198.51.100.1 51000 8080\r\n",
       v2_start + Bytes({0x11, 0x00, 0x0c, 192, 0, 2, 10, 198, 51, 100, 1, 0xc7, 0x38, 0x1f, 0x90})},
      // A dual-stack listener sees IPv4 visitors as mapped IPv6 addresses.
      {"::ffff:203.0.113.7", 1, "::ffff:198.51.100.1", 65535, "PROXY TCP4 203.0.113.7 198.51.100.1 1 65535\r\n",
       v2_start + Bytes({0x11, 0x00, 0x0c, 203, 0, 113, 7, 198, 51, 100, 1, 0x00, 0x01, 0xff, 0xff})},
      {"2001:db8::1", 443, "2001:db8:1::2", 25565, "PROXY TCP6 2001:db8::1 2001:db8:1::2 443 25565\r\n",
       v2_start + Bytes({0x21, 0x00, 0x24, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    1,   0x20,
                         0x01, 0x0d, 0xb8, 0,    1,    0,    0,    0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0xbb, 0x63, 0xdd})},
      // A link-local visitor: the address without its zone.
      {"fe80::1%1", 1000, "fe80::2%1", 2000, "PROXY TCP6 fe80::1 fe80::2 1000 2000\r\n",
       v2_start + Bytes({0x21, 0x00, 0x24, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,    1,   0xfe,
                         0x80, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x03, 0xe8, 0x07, 0xd0})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    const tcp::endpoint source(asio::ip::make_address(row.source), row.source_port);
    const tcp::endpoint destination(asio::ip::make_address(row.destination), row.destination_port);
    EXPECT_EQ(ProxyHeaderV1(source, destination), row.v1);
    EXPECT_EQ(ProxyHeaderV2(source, destination), row.v2);
  }
}

// What the service receives first, by setting: the header only where it was asked for.
TEST(ProxyHeader, SentFirstOnlyToTheChosenTargets) {
  struct Row {
    const char* what;
    std::function<void(ProxyProtocol&, std::uint16_t target)> set;
    unsigned version;  // 0: no header expected
  } const rows[] = {
      {"off", [](ProxyProtocol&, std::uint16_t) {}, 0},
      {"all, version 2", [](ProxyProtocol& p, std::uint16_t) { p.all = true; }, 2},
      {"all, version 1",
       [](ProxyProtocol& p, std::uint16_t) {
         p.all = true;
         p.version = 1;
       },
       1},
      {"this target's port", [](ProxyProtocol& p, std::uint16_t target) { p.ports = {target}; }, 2},
      {"another port only",
       [](ProxyProtocol& p, std::uint16_t target) {
         p.ports = {static_cast<std::uint16_t>(target == 1 ? 2 : target - 1)};
       },
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Backend backend("127.0.0.1", Backend::Mode::kGreet, "hi");
    Config config = TestConfig();
    row.set(config.proxy_protocol, backend.Port());
    ServerThread server(config);
    Client client;
    const auto mapped = FreePort();
    auto [control, reply] = client.Map(server.Control(), Request(backend.Port(), mapped));
    ASSERT_THAT(reply, StartsWith("OK "));
    auto received = backend.NextReceived();
    auto visitor = client.Connect(Loopback(mapped), "127.0.0.9");
    const tcp::endpoint visitor_end = visitor.local_endpoint();
    client.Send(visitor, "data");
    visitor.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(client.ReadToEnd(visitor), "hi");
    ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
    const tcp::endpoint reached = Loopback(mapped);
    const std::string header = row.version == 0   ? ""
                               : row.version == 1 ? ProxyHeaderV1(visitor_end, reached)
                                                  : ProxyHeaderV2(visitor_end, reached);
    EXPECT_EQ(received.get(), header + "data");
  }
}

// A service that no one here wrote reads the header: haproxy with accept-proxy logs the
// visitor's address as the client's. Its listener is a socket this test opened on a port the
// kernel picked, handed over as an inherited descriptor.
TEST(ProxyHeader, HaproxyWithAcceptProxyLogsTheVisitorsAddress) {
  const char* haproxy = "/usr/sbin/haproxy";
  if (access(haproxy, X_OK) != 0) GTEST_SKIP() << haproxy << " is not installed (Debian: haproxy)";

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited: no close-on-exec
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto haproxy_port = ntohs(address.sin_port);

  Backend backend;
  const std::string config_path = testing::TempDir() + "vellbrook-haproxy-" + std::to_string(getpid()) + ".cfg";
  {
    std::ofstream cfg(config_path);
    cfg << "global\n  log stdout format raw local0 info\n"
           "defaults\n  mode tcp\n  log global\n  timeout connect 5s\n  timeout client 30s\n"
           "  timeout server 30s\n"
           "frontend visitors\n  bind fd@"
        << listener << " accept-proxy\n"
        << "  log-format \"visitor %ci:%cp\"\n  default_backend service\n"
           "backend service\n  server echo 127.0.0.1:"
        << backend.Port() << "\n";
  }
  ChildProcess proxy({haproxy, "-db", "-f", config_path}, /*with_stderr=*/true);
  ::close(listener);  // haproxy holds it now
  ASSERT_TRUE(proxy.started());

  Config config = TestConfig();
  config.proxy_protocol.ports = {haproxy_port};
  ServerThread server(config);
  Client client;
  const auto mapped = FreePort();
  auto [control, reply] = client.Map(server.Control(), Request(haproxy_port, mapped));
  ASSERT_THAT(reply, StartsWith("OK "));
  auto visitor = client.Connect(Loopback(mapped), "127.0.0.9");
  const std::string expected = "visitor 127.0.0.9:" + std::to_string(visitor.local_endpoint().port());
  client.Send(visitor, "through haproxy");
  visitor.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(client.ReadToEnd(visitor), "through haproxy");

  std::string lines;
  for (int i = 0; i < 50 && lines.find(expected) == std::string::npos; ++i) {
    const std::string line = proxy.ReadLine(10000);
    lines += line + "\n";
    if (line.find("<end>") != std::string::npos) break;
  }
  EXPECT_THAT(lines, HasSubstr(expected));
  proxy.Signal(SIGTERM);
  proxy.Wait();
  std::remove(config_path.c_str());
}

}  // namespace
}  // namespace vellbrook::server
