// Loopback helpers for the server's tests.
#include "test_support.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/log.h"
#include "forward/forward_mode.h"

#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vellbrook::server::testing_support {

using asio::use_awaitable;

// Applies the log level at once, before ServerThread builds the server, so messages below error
// are not printed during start-up either; Loopback(0) lets the kernel choose the control port.
Config TestConfig() {
  Config config;
  config.listen = {Loopback(0)};
  config.map_bind = asio::ip::make_address("127.0.0.1");
  config.forward = ForwardMode::kRelay;  // never the host's own firewall
  config.log_level = LogLevel::kError;
  SetLogLevel(config.log_level);
  return config;
}

// For example, Request(8080, 12000) gives "8080|12000", with no line end added.
std::string Request(std::uint16_t local, std::uint16_t mapped) {
  return std::to_string(local) + "|" + std::to_string(mapped);
}

// make_address throws when `address` cannot be parsed, so a mistyped address fails the test
// instead of binding somewhere else.
tcp::endpoint Loopback(std::uint16_t port, const char* address) { return {asio::ip::make_address(address), port}; }

#ifdef _WIN32
// The kernel picks a free port for port 0; the acceptor closes on return, so the port is free but
// not held for the caller.
std::uint16_t FreePort(const char* address) {
  asio::io_context io;
  tcp::acceptor acceptor(io, Loopback(0, address));
  return acceptor.local_endpoint().port();
}
#else
namespace {

// The lowest port the kernel hands out unasked (outgoing connections, port 0).
std::uint16_t EphemeralLow() {
  // If the file cannot be opened, extraction does nothing and 32768 stays; the clamp keeps the
  // result at least 12000, so FreePort's range below it is never empty.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  range >> low;
  return static_cast<std::uint16_t>(std::clamp(low, 12000u, 65535u));
}

}  // namespace

// A port the kernel never picks by itself (below its ephemeral range), held for the rest of
// the process: a socket bound to it without SO_REUSEADDR (so no other test process, and no
// earlier call, holds it), which then allows reuse and never listens, so the server's
// listeners (SO_REUSEADDR) can still take the port. Nothing else can take it meanwhile: not
// an outgoing connection, not another test's pick, not a mapping still being released.
std::uint16_t FreePort(const char* address) {
  // These statics are shared by every call; `held` keeps each reserving acceptor open until the
  // process ends.
  static std::mutex mutex;
  static asio::io_context io;
  static std::vector<std::unique_ptr<tcp::acceptor> > held;
  // Seeding with the process id and random_device gives parallel test processes different starting
  // points, so they seldom try the same ports first.
  static std::minstd_rand random(static_cast<unsigned>(getpid()) * 7919u +
                                 static_cast<unsigned>(std::random_device{}()));
  std::lock_guard lock(mutex);
  // With the default 32768, high is 32767 and span is 22768; the clamp keeps span at least 2000.
  const unsigned high = EphemeralLow() - 1u;
  constexpr unsigned kLow = 10000;
  const unsigned span = high - kLow + 1;
  unsigned port = kLow + static_cast<unsigned>(random() % span);
  // The walk starts at a random port and goes upward, wrapping from high back to kLow, so each
  // port in the range is tried at most once.
  for (unsigned tries = 0; tries < span; ++tries, port = port == high ? kLow : port + 1) {
    auto holder = std::make_unique<tcp::acceptor>(io);
    asio::error_code ec;
    const auto endpoint = Loopback(static_cast<std::uint16_t>(port), address);
    holder->open(endpoint.protocol(), ec);
    // Binding without reuse_address fails while any socket holds the port, including one reserved
    // by an earlier call; a failed holder is discarded and closed by the continue.
    if (!ec) holder->bind(endpoint, ec);
    if (ec) continue;
    // Reuse is allowed only after the bind, so the server's listeners can bind this port later
    // while this socket, which never listens, keeps it reserved.
    holder->set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) continue;
    held.push_back(std::move(holder));
    return static_cast<std::uint16_t>(port);
  }
  throw std::runtime_error("no port left below the kernel's ephemeral range");
}
#endif

// Binds and listens as a server listener would; the acceptor closes on return, so the check leaves
// nothing holding the port.
bool PortIsFree(std::uint16_t port, const char* address) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(tcp::v4(), ec);
#ifndef _WIN32
  // On POSIX, reuse lets the bind succeed past FreePort's non-listening holder and closed
  // connections, so only an active listener makes the port count as taken.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor.bind(Loopback(port, address), ec);
  if (!ec) acceptor.listen(1, ec);
  return !ec;
}

// Start runs on the caller's thread before io_.run() begins, so nothing races it; at(0) throws if
// the server has no control endpoint.
ServerThread::ServerThread(Config config) : server_(io_, config, MakeForwarder(io_, config)) {
  server_.Start();
  control_ = server_.ControlEndpoints().at(0);
  thread_ = std::thread([this] { io_.run(); });
}

ServerThread::~ServerThread() { Stop(); }

// stopped_ makes Stop safe to call twice, from a test and again from the destructor; join returns
// only once run() has no work left.
void ServerThread::Stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::post(io_, [this] { server_.Stop(); });
  thread_.join();
}

ServerSnapshot ServerThread::Snapshot() {
  std::promise<ServerSnapshot> taken;
  // Capturing the promise by reference is valid because get() blocks this thread until the posted
  // handler has set it.
  asio::post(io_, [&] { taken.set_value(server_.Snapshot()); });
  return taken.get_future().get();
}

void ServerThread::Reconfigure(Config config) {
  std::promise<void> done;
  asio::post(io_, [&] {
    server_.Reconfigure(std::move(config));
    done.set_value();
  });
  done.get_future().wait();
}

// The acceptor binds port 0 and is declared before port_, so port_ reads the port the kernel gave
// it.
Backend::Backend(const char* address, Mode mode, std::string greeting)
    : acceptor_(io_, Loopback(0, address)),
      port_(acceptor_.local_endpoint().port()),
      mode_(mode),
      greeting_(std::move(greeting)) {
  asio::co_spawn(io_, Accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

Backend::~Backend() {
  // Stopping leaves Accept and any Serve coroutines suspended; they are destroyed with io_ instead
  // of finishing.
  io_.stop();
  thread_.join();
}

asio::awaitable<void> Backend::Accept() {
  for (;;) {
    tcp::socket socket = co_await acceptor_.async_accept(use_awaitable);
    // Both counters are atomic because the test thread reads them while this thread updates them.
    ++accepted_;
    ++open_;
    asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Backend::Serve(tcp::socket socket) {
  asio::error_code ec;
  std::string received;
  if (mode_ == Mode::kGreet) {
    // Write errors go into ec and are not checked, so the read loop below still runs.
    co_await asio::async_write(socket, asio::buffer(greeting_), asio::redirect_error(use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                          asio::redirect_error(use_awaitable, ec));
    // Any error ends the loop, including eof when the peer has ended its sending side.
    if (ec) break;
    if (mode_ == Mode::kEcho) {
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    } else {
      received.append(buffer.data(), n);
    }
  }
  if (mode_ == Mode::kEcho) {
    // Ending the sending side passes the half-close on, so a client reading to the end sees eof
    // after the last echoed byte.
    socket.shutdown(tcp::socket::shutdown_send, ec);
  } else if (!received_set_) {
    received_set_ = true;
    received_.set_value(received);
  }
  --open_;
}

// Members initialise in declaration order; control needs an io_context because a socket has no
// default constructor, and it is replaced by Map's socket below.
MappedBackend::MappedBackend(Config config, Backend::Mode mode, std::string greeting)
    : server(std::move(config)),
      backend("127.0.0.1", mode, std::move(greeting)),
      mapped(FreePort()),
      control(client.Io()) {
  std::tie(control, reply) = client.Map(server.Control(), Request(backend.Port(), mapped));
}

// Two random_device numbers in the name keep concurrent tests with the same name from sharing a
// file.
TempConfigFile::TempConfigFile(const std::string& name)
    : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(std::random_device{}()) + "-" +
                                                      std::to_string(std::random_device{}()) + ".conf")) {}

TempConfigFile::~TempConfigFile() {
  std::error_code ignored;
  // The error_code overload keeps a missing file from throwing inside the destructor.
  std::filesystem::remove(path_, ignored);
}

// The temporary stream truncates the file; binary mode writes line ends exactly as given.
void TempConfigFile::Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

tcp::socket Client::Connect(const tcp::endpoint& to, const char* from_address) {
  tcp::socket socket(io_);
  socket.open(to.protocol());
  // Binding port 0 on `from_address` sets only the source address; the kernel picks the source
  // port.
  if (from_address) socket.bind(Loopback(0, from_address));
  socket.connect(to);
  return socket;
}

void Client::Send(tcp::socket& socket, const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }

std::optional<std::string> Client::Echo(tcp::socket& socket, const std::string& text, std::chrono::milliseconds limit) {
  Send(socket, text);
  // The end of the sending side lets an echo backend finish its read loop and close its side, so
  // ReadToEnd can return.
  socket.shutdown(tcp::socket::shutdown_send);
  return ReadToEnd(socket, limit);
}

std::optional<std::string> Client::RoundTrip(const tcp::endpoint& to, const std::string& text,
                                             std::chrono::milliseconds limit) {
  tcp::socket socket(io_);
  asio::error_code ec;
  socket.connect(to, ec);
  if (ec) return std::nullopt;
  return Echo(socket, text, limit);
}

// Reading one byte at a time consumes nothing past the newline: after "OK 1\nX" it returns "OK 1"
// and leaves "X" on the socket for later reads.
std::string Client::ReadLine(tcp::socket& socket, std::chrono::milliseconds limit) {
  auto line = Run<std::string>(
      [](tcp::socket& s) -> asio::awaitable<std::string> {
        std::string text;
        char c;
        for (;;) {
          asio::error_code ec;
          co_await asio::async_read(s, asio::buffer(&c, 1), asio::redirect_error(use_awaitable, ec));
          if (ec == asio::error::eof) co_return text.empty() ? "<eof>" : text + "<eof>";
          if (ec) co_return "<error>";
          if (c == '\n') co_return text;
          text += c;
        }
      }(socket),
      limit);
  // The timed-out read is cancelled and the context runs up to one second, so the cancelled
  // coroutine completes into its own Outcome before the socket is used again.
  if (!line) {
    asio::error_code ignored;
    socket.cancel(ignored);
    io_.restart();
    io_.run_for(1s);
    return "<timeout>";
  }
  return *line;
}

std::optional<std::string> Client::ReadToEnd(tcp::socket& socket, std::chrono::milliseconds limit) {
  auto text = Run<std::string>(
      [](tcp::socket& s) -> asio::awaitable<std::string> {
        std::string all;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
          asio::error_code ec;
          const std::size_t n = co_await s.async_read_some(asio::buffer(buffer),
                                                           asio::redirect_error(use_awaitable, ec));
          // Any error, eof or a reset, ends the read and returns everything collected so far.
          if (ec) co_return all;
          all.append(buffer.data(), n);
        }
      }(socket),
      limit);
  if (!text) {
    asio::error_code ignored;
    socket.cancel(ignored);
    io_.restart();
    io_.run_for(1s);
  }
  return text;
}

std::pair<tcp::socket, std::string> Client::Map(const tcp::endpoint& control, const std::string& request,
                                                const char* from_address) {
  tcp::socket socket = Connect(control, from_address);
  Send(socket, request);
  std::string reply = ReadLine(socket);
  // The socket is returned open, so the mapping lasts until the caller closes it.
  return {std::move(socket), reply};
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before each sleep of 10 ms, so it is evaluated at least once even when
  // `limit` is zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // A zero state would stay zero under these shifts, so seed 0 becomes 1; each byte is the low 8
  // bits of the next xorshift state, and the same seed always gives the same bytes.
  std::uint32_t x = seed ? seed : 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace vellbrook::server::testing_support
