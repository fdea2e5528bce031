// Load tools for bench/server/run.sh (loopback) and bench/gateway/run.sh (network namespaces),
// Linux. Every loop is bounded in time and count. PORT is a port on 127.0.0.1, or ADDRESS:PORT
// for an IPv4 address.
//
//   netbench echo-close PORT           backend: read a request, send it back, close first
//   netbench rate PORT CLIENTS SECONDS  short connections: connect, send 16 bytes, read the echo
//                                       to the end, close; prints connections per second
//   netbench hold-backend PORT         backend: send one byte on each connection, keep it open
//   netbench hold PORT COUNT SECONDS   open COUNT connections, read each one's byte, print
//                                       "ready", keep them until killed or SECONDS pass
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kRequestBytes = 16;
constexpr long kMaxConnectionsPerClient = 5'000'000;

sockaddr_in Where(const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto colon = text.rfind(':');
  // The last colon splits the text, and only the part before it must be a dotted IPv4 address;
  // anything else exits with status 2.
  if (colon != std::string::npos && inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", text.c_str());
    std::exit(2);
  }
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + (colon + 1))));
  return a;
}

// SO_REUSEADDR lets a new run bind the port again while sockets of an earlier run sit in
// TIME_WAIT. A bind or listen failure exits with status 1.
int Listen(const std::string& where) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto a = Where(where);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// This is a blocking connect. On failure the socket is closed and -1 is returned, so callers only
// check for a negative result.
int Connect(const sockaddr_in& a) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Eight threads share one listening socket. Each thread serves one connection at a time, and none
// of them ends, so join never returns. The backend closes right after echoing, so the close comes
// from this side first.
int EchoClose(const std::string& where) {
  const int listener = Listen(where);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([listener] {
      for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        char buffer[kRequestBytes];
        std::size_t got = 0;
        // Reads stop at 16 bytes, end of stream or error. A shorter request is echoed as far as it
        // came, and an empty one gets nothing back.
        while (got < kRequestBytes) {
          const ssize_t n = read(fd, buffer + got, kRequestBytes - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        // A failed write is ignored, and the connection is closed either way.
        if (got > 0 && write(fd, buffer, got) < 0) {
        }
        close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

// Each of the CLIENTS threads repeats connect, write, read to end of stream and close until the
// deadline. It prints completed connections per second and the failure count. For example, 50000
// done in 10.0 s prints "5000" followed by the failures.
int Rate(const std::string& where, int clients, double seconds) {
  const auto to = Where(where);
  std::atomic<long> done{0}, failed{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // The threads capture by reference. This works because all of them are joined before to, done,
    // failed and until go out of scope.
    threads.emplace_back([&] {
      // Fifteen characters plus the terminating NUL fill exactly the 16 bytes that are sent.
      const char request[kRequestBytes] = "0123456789abcde";
      for (long i = 0; i < kMaxConnectionsPerClient && std::chrono::steady_clock::now() < until; ++i) {
        const int fd = Connect(to);
        if (fd < 0) {
          ++failed;
          continue;
        }
        bool ok = write(fd, request, kRequestBytes) == static_cast<ssize_t>(kRequestBytes);
        std::size_t got = 0;
        char buffer[64];
        pollfd p{fd, POLLIN, 0};
        // Reading continues until the backend closes, a read fails, or 5 s pass with no data. poll
        // returns 1 only when this single socket is readable.
        while (ok && poll(&p, 1, 5000) == 1) {
          const ssize_t n = read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        close(fd);
        // A connection counts as done only if the write succeeded and exactly 16 bytes came back.
        // Any other outcome counts as failed.
        if (ok && got == kRequestBytes) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Elapsed time is measured after every join. Connections started just before the deadline are
  // therefore included, and the divisor can slightly exceed SECONDS.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f %ld\n", static_cast<double>(done.load()) / elapsed, failed.load());
  return 0;
}

// This runs on one thread and accepts without end. Each socket that took its byte is kept in held
// so it stays open. A socket whose write fails is closed at once.
int HoldBackend(const std::string& where) {
  const int listener = Listen(where);
  std::vector<int> held;
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (write(fd, "!", 1) != 1) {
      close(fd);
      continue;
    }
    held.push_back(fd);
  }
}

// Connections open one after another, and each waits up to 5 s for the backend's byte. The loop
// stops at the first failure. The exit status is 0 only if all COUNT connections are held.
int Hold(const std::string& where, int count, double seconds) {
  const auto to = Where(where);
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(to);
    if (fd < 0) break;
    char c;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || read(fd, &c, 1) != 1) {
      close(fd);
      break;
    }
    held.push_back(fd);
  }
  std::printf("ready %zu\n", held.size());
  // Flushing makes "ready" reach a script reading a pipe at once, not only when the program ends.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));  // or until killed
  for (int fd : held) close(fd);
  return held.size() == static_cast<std::size_t>(count) ? 0 : 1;
}

}  // namespace

// The mode and the exact argument count must both match. Anything else prints the usage note and
// returns 2. atoi and atof read non-numeric counts as 0.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo-close" && argc == 3) return EchoClose(argv[2]);
  if (mode == "rate" && argc == 5) return Rate(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
  if (mode == "hold-backend" && argc == 3) return HoldBackend(argv[2]);
  if (mode == "hold" && argc == 5) return Hold(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr, "usage: see the comment at the top of netbench.cpp\n");
  return 2;
}
