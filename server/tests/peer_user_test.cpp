// Which user owns the other end of a connection: found for sockets a process of this host
// holds (over IPv4, IPv6 and IPv4-mapped IPv6, also once they have half-closed), never for one
// its owner has closed, nor once our own end was reset.
#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

sockaddr_storage Address(int family, const char* text, int port, socklen_t& length) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, text, &v4.sin_addr);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    length = sizeof v6;
  }
  return a;
}

int PortOf(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

int ConnectTo(int family, const char* address, int port) {
  const int fd = socket(family, SOCK_STREAM, 0);
  socklen_t length = 0;
  const auto a = Address(family, address, port, length);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listener on `address` (port 0: the kernel picks) and the connection it accepts: ours.
class Ours {
 public:
  bool Listen(int family, const char* address) {
    listener_ = socket(family, SOCK_STREAM, 0);
    socklen_t length = 0;
    const auto a = Address(family, address, 0, length);
    return listener_ >= 0 && bind(listener_, reinterpret_cast<const sockaddr*>(&a), length) == 0 &&
           listen(listener_, 4) == 0;
  }
  int Port() const { return PortOf(listener_); }
  bool Accept() {
    accepted_ = accept(listener_, nullptr, nullptr);
    return accepted_ >= 0;
  }
  int Accepted() const { return accepted_; }
  ~Ours() {
    if (accepted_ >= 0) close(accepted_);
    if (listener_ >= 0) close(listener_);
  }

 private:
  int listener_ = -1;
  int accepted_ = -1;
};

const std::optional<std::uint32_t> kNobody;

TEST(PeerUser, IsTheOwnerOfASocketThisHostHolds) {
  struct {
    int listen_family;
    const char* listen_on;
    int connect_family;
    const char* connect_to;
  } const cases[] = {
      {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {AF_INET6, "::1", AF_INET6, "::1"},
      {AF_INET6, "::", AF_INET, "127.0.0.1"},  // ours is ::ffff:127.0.0.1
  };
  for (const auto& c : cases) {
    Ours ours;
    if (!ours.Listen(c.listen_family, c.listen_on)) {
      std::printf("no %s on this host: case skipped\n", c.listen_on);
      continue;
    }
    const int peer = ConnectTo(c.connect_family, c.connect_to, ours.Port());
    ASSERT_GE(peer, 0) << c.connect_to;
    ASSERT_TRUE(ours.Accept());
    EXPECT_EQ(PeerUser(ours.Accepted()), std::optional<std::uint32_t>(geteuid())) << c.listen_on;
    // Half-closed (as nc does after its request), it is still held.
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(PeerUser(ours.Accepted()), std::optional<std::uint32_t>(geteuid())) << c.listen_on;
    // Closed by its process, it lingers in the kernel with nobody to speak of (and as TIME_WAIT
    // it would even read as root's).
    close(peer);
    EXPECT_EQ(PeerUser(ours.Accepted()), kNobody) << c.listen_on;
  }
}

TEST(PeerUser, IsNobodysOnceOurEndWasReset) {
  // A peer that resets its connection leaves its addresses to whoever connects from them next;
  // our end, reset too, no longer vouches for them.
  Ours ours;
  ASSERT_TRUE(ours.Listen(AF_INET, "127.0.0.1"));
  const int peer = ConnectTo(AF_INET, "127.0.0.1", ours.Port());
  ASSERT_TRUE(ours.Accept());
  const linger abort{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(peer);
  EXPECT_EQ(PeerUser(ours.Accepted()), kNobody);
}

TEST(PeerUser, IsAnotherUsersWhenAnotherUserConnects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr std::uint32_t kOtherUser = 12345;
  Ours ours;
  ASSERT_TRUE(ours.Listen(AF_INET, "127.0.0.1"));
  const int port = ours.Port();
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
  ASSERT_TRUE(ours.Accept());
  EXPECT_EQ(PeerUser(ours.Accepted()), std::optional<std::uint32_t>(kOtherUser));
  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(PeerUser, IsNobodysForWhatIsNoConnection) {
  EXPECT_EQ(PeerUser(-1), kNobody);
  Ours listening;
  ASSERT_TRUE(listening.Listen(AF_INET, "127.0.0.1"));
  const int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(PeerUser(unconnected), kNobody);
  close(unconnected);
}

}  // namespace
}  // namespace vellbrook::server
