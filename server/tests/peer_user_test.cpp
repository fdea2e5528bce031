// Which user owns the other end of a connection: found for sockets a process of this host
// holds (over IPv4, IPv6 and IPv4-mapped IPv6), never for one its owner has closed or one that
// is not there.
#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

struct Ends {
  std::string address;
  int port = 0;
};

Ends NameOf(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  query(fd, reinterpret_cast<sockaddr*>(&a), &length);
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, ntohs(v4.sin_port)};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return {text, ntohs(v6.sin6_port)};
}

// A listener on `address` (port 0: the kernel picks) and the connection it accepts.
class Connection {
 public:
  // `listen_on` and `connect_to` differ for an IPv4 client of an IPv6 wildcard listener.
  bool Listen(int family, const char* listen_on) {
    listener_ = socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      inet_pton(AF_INET, listen_on, &v4.sin_addr);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, listen_on, &v6.sin6_addr);
      length = sizeof v6;
    }
    return listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), length) == 0 && listen(listener_, 4) == 0;
  }
  int Port() const { return NameOf(listener_, getsockname).port; }
  // Accepts one connection; what its local and remote ends are called.
  bool Accept() {
    accepted_ = accept(listener_, nullptr, nullptr);
    return accepted_ >= 0;
  }
  std::optional<std::uint32_t> Owner() const {
    const auto local = NameOf(accepted_, getsockname);
    const auto peer = NameOf(accepted_, getpeername);
    return PeerUser(peer.address, peer.port, local.address, local.port);
  }
  ~Connection() {
    if (accepted_ >= 0) close(accepted_);
    if (listener_ >= 0) close(listener_);
  }

 private:
  int listener_ = -1;
  int accepted_ = -1;
};

int ConnectTo(int family, const char* address, int port) {
  const int fd = socket(family, SOCK_STREAM, 0);
  sockaddr_storage a{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &v4.sin_addr);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address, &v6.sin6_addr);
    length = sizeof v6;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(PeerUser, IsTheOwnerOfASocketThisHostHolds) {
  struct {
    int listen_family;
    const char* listen_on;
    int connect_family;
    const char* connect_to;
  } const cases[] = {
      {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {AF_INET6, "::1", AF_INET6, "::1"},
      {AF_INET6, "::", AF_INET, "127.0.0.1"},  // seen here as ::ffff:127.0.0.1
  };
  for (const auto& c : cases) {
    Connection connection;
    if (!connection.Listen(c.listen_family, c.listen_on)) {
      std::printf("no %s on this host: case skipped\n", c.listen_on);
      continue;
    }
    const int client = ConnectTo(c.connect_family, c.connect_to, connection.Port());
    ASSERT_GE(client, 0) << c.connect_to;
    ASSERT_TRUE(connection.Accept());
    EXPECT_EQ(connection.Owner(), std::optional<std::uint32_t>(geteuid())) << c.listen_on;
    // Closed by its process, the socket lingers in the kernel with no owner to speak of (and
    // as TIME_WAIT it would even read as root's): nobody.
    close(client);
    EXPECT_EQ(connection.Owner(), std::nullopt) << c.listen_on;
  }
}

TEST(PeerUser, IsAnotherUsersWhenAnotherUserConnects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr std::uint32_t kOtherUser = 12345;
  Connection connection;
  ASSERT_TRUE(connection.Listen(AF_INET, "127.0.0.1"));
  const int port = connection.Port();
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(hold[1]);
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(1);
    const int fd = ConnectTo(AF_INET, "127.0.0.1", port);
    char byte;
    [[maybe_unused]] const auto ended = read(hold[0], &byte, 1);  // until the parent has looked
    _exit(fd >= 0 ? 0 : 1);
  }
  close(hold[0]);
  ASSERT_TRUE(connection.Accept());
  EXPECT_EQ(connection.Owner(), std::optional<std::uint32_t>(kOtherUser));
  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(PeerUser, IsNobodysForAConnectionNobodyHolds) {
  EXPECT_EQ(PeerUser("127.0.0.1", 1, "127.0.0.1", 2), std::nullopt);
  EXPECT_EQ(PeerUser("not an address", 1, "127.0.0.1", 2), std::nullopt);
  EXPECT_EQ(PeerUser("127.0.0.1", 1, "::1", 2), std::nullopt);
  EXPECT_EQ(PeerUser("127.0.0.1", 0, "127.0.0.1", 70000), std::nullopt);
}

}  // namespace
}  // namespace vellbrook::server
