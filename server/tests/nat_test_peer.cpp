// The two ends of a forwarded connection in the NAT gateway test, run inside its network
// namespaces. Plain POSIX sockets, every wait bounded:
//   nat_test_peer serve ADDRESS PORT          service: tells each visitor the address it sees
//                                             ("peer ADDRESS"), then echoes until the end
//   nat_test_peer visit ADDRESS PORT BYTES    visitor: prints the service's "peer" line, sends
//                                             BYTES of a pattern, checks the echo byte for byte
//   nat_test_peer hold ADDRESS PORT SECONDS   visitor: prints the "peer" line, then echoes one
//                                             byte every 100 ms until the connection ends
// Exit status: 0 success, 1 wrong echo or still open, 3 cannot connect or no greeting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The family is chosen by whether HOST contains a colon, and a host that inet_pton rejects ends
// the process with status 2, the usage-error status. PORT goes through atoi and is cut to 16 bits,
// so "70000" becomes 4464.
Address MakeAddress(const char* host, const char* port) {
  Address a;
  const auto number = static_cast<std::uint16_t>(std::atoi(port));
  if (std::strchr(host, ':')) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&a.storage);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(number);
    if (inet_pton(AF_INET6, host, &six->sin6_addr) != 1) std::exit(2);
    a.length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&a.storage);
    four->sin_family = AF_INET;
    four->sin_port = htons(number);
    if (inet_pton(AF_INET, host, &four->sin_addr) != 1) std::exit(2);
    a.length = sizeof *four;
  }
  return a;
}

// Any family other than AF_INET is read as IPv6. If inet_ntop fails, the text stays "?".
std::string AddressText(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (s.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Each blocking recv or send then fails after SECONDS, and the callers treat that failure as the
// end of the connection.
void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// This loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns writing to a closed
// peer into an error return instead of SIGPIPE. It returns false on an error, a timeout or a
// zero-byte send.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Connects within 5 s, then reads the service's "peer ADDRESS\n" line.
int ConnectAndGreet(const Address& to, std::string& greeting) {
  const int fd = socket(to.storage.ss_family, SOCK_STREAM, 0);
  // The connect is non-blocking so that poll can bound the wait to 5 s. This F_SETFL replaces the
  // other status flags.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    if (errno != EINPROGRESS) {
      std::printf("cannot connect: %s\n", std::strerror(errno));
      std::exit(3);
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // Writability alone does not mean success, because SO_ERROR holds the outcome of the connect.
    // On a poll timeout, error stays 0 and "timed out" is printed.
    if (poll(&p, 1, 5000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error) {
      std::printf("cannot connect: %s\n", error ? std::strerror(error) : "timed out");
      std::exit(3);
    }
  }
  // The socket goes back to blocking mode, so later reads wait but are bounded by the 10 s
  // timeouts.
  fcntl(fd, F_SETFL, 0);
  SetTimeouts(fd, 10);
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') greeting += c;
  // The greeting is read one byte at a time so that nothing past its newline is consumed. EOF or a
  // timeout also stops the read, and then a short line fails this check.
  if (greeting.rfind("peer ", 0) != 0) {
    std::printf("no greeting from the service\n");
    std::exit(3);
  }
  std::printf("%s\n", greeting.c_str());
  std::fflush(stdout);
  return fd;
}

// Each accepted connection gets its own detached thread. SHUT_WR after the visitor's EOF lets the
// visitor's read loop end, and a greeting that cannot be sent closes the socket without echoing.
void Serve(int fd, sockaddr_storage from) {
  SetTimeouts(fd, 60);
  const std::string greeting = "peer " + AddressText(from) + "\n";
  if (WriteAll(fd, greeting.data(), greeting.size())) {
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
      if (!WriteAll(fd, buffer, static_cast<std::size_t>(n))) break;
    }
    shutdown(fd, SHUT_WR);
  }
  close(fd);
}

int RunServe(const Address& at) {
  const int listener = socket(at.storage.ss_family, SOCK_STREAM, 0);
  const int on = 1;
  // SO_REUSEADDR lets a rerun bind the port while old connections still sit in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&at.storage), at.length) != 0 || listen(listener, 64) != 0) {
    std::printf("cannot listen: %s\n", std::strerror(errno));
    return 3;
  }
  // "ready" is flushed only after listen, so a parent that waits for it can connect at once.
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int fd = accept(listener, reinterpret_cast<sockaddr*>(&from), &size);
    // A failed accept is skipped. The loop never returns, so serve mode runs until it is killed.
    if (fd < 0) continue;
    std::thread(Serve, fd, from).detach();
  }
}

int RunVisit(const Address& to, std::size_t bytes) {
  std::string greeting;
  const int fd = ConnectAndGreet(to, greeting);
  std::vector<char> sent(bytes);
  // For example, i = 1 gives 7919 & 0xFF = 239.
  for (std::size_t i = 0; i < bytes; ++i) sent[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  // Writing runs on a second thread so that a large BYTES cannot deadlock with both buffers full.
  // The shutdown tells the service the data has ended, so the service closes and the read loop
  // below ends.
  std::thread writer([&] {
    WriteAll(fd, sent.data(), sent.size());
    shutdown(fd, SHUT_WR);
  });
  std::vector<char> received;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.insert(received.end(), buffer, buffer + n);
  writer.join();
  close(fd);
  // A recv timeout ends reading early, and the echo then shows up as shorter than what was sent.
  if (received != sent) {
    std::printf("echo differs: %zu bytes sent, %zu back\n", sent.size(), received.size());
    return 1;
  }
  std::printf("echo ok %zu\n", received.size());
  return 0;
}

int RunHold(const Address& to, int seconds) {
  std::string greeting;
  const int fd = ConnectAndGreet(to, greeting);
  // The 2 s timeouts mean each send or recv that gets no answer fails within 2 s.
  SetTimeouts(fd, 2);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    char c = 'x';
    // Any failed send or recv, whether EOF, a reset or a timeout, counts as the connection ended,
    // which is the outcome wanted here. Staying open past SECONDS returns 1.
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1 || recv(fd, &c, 1, 0) != 1) {
      std::printf("ended\n");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("still open\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Too few arguments, an unknown mode or a missing fourth argument give status 2. An unparsable
  // BYTES becomes 0 through strtoul.
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const Address address = MakeAddress(argv[2], argv[3]);
  if (mode == "serve") return RunServe(address);
  if (mode == "visit" && argc == 5) return RunVisit(address, std::strtoul(argv[4], nullptr, 10));
  if (mode == "hold" && argc == 5) return RunHold(address, std::atoi(argv[4]));
  return 2;
}
