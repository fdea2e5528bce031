// Loopback helpers for the server's tests: the server on a thread of its own, an echo backend,
// and client sockets whose reads are bounded in time (a fault shows as a failure, not a hang).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "config/config.h"
#include "server.h"

namespace vellbrook::server::testing_support {

using asio::ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint Loopback(std::uint16_t port, const char* address = "127.0.0.1");
// The mapping request LOCAL|MAPPED, as the desktop client sends it.
std::string Request(std::uint16_t local, std::uint16_t mapped);
// A server on 127.0.0.1 (control on a free port, mapped ports there too), logging errors only.
Config TestConfig();
// A port that nothing listens on and that stays free for this test process: one the kernel
// never hands out by itself, held reserved by a socket that does not listen (POSIX; the
// kernel's pick of a free one on Windows). Each call gives another port.
std::uint16_t FreePort(const char* address = "127.0.0.1");
// True when a listener can take the port again (nothing of ours holds it).
bool PortIsFree(std::uint16_t port, const char* address = "127.0.0.1");

// The server under test, running on its own io_context thread.
class ServerThread {
 public:
  explicit ServerThread(Config config);
  ~ServerThread();
  tcp::endpoint Control() const { return control_; }
  void Stop();  // runs Server::Stop() on the server's thread and waits for run() to return
  // Runs Server::Reconfigure() on the server's thread and waits for it.
  void Reconfigure(Config config);
  // Server::Snapshot(), taken on the server's thread.
  ServerSnapshot Snapshot();

 private:
  asio::io_context io_{1};
  Server server_;
  tcp::endpoint control_;
  std::thread thread_;
  bool stopped_ = false;
};

// A loopback service on its own thread. Echo mode sends back everything and ends its sending
// side when its input ends; greeting mode sends `greeting`, ends its sending side, then
// collects what arrives until the end and hands it to `received`.
class Backend {
 public:
  enum class Mode { kEcho, kGreet };
  explicit Backend(const char* address = "127.0.0.1", Mode mode = Mode::kEcho, std::string greeting = {});
  ~Backend();
  std::uint16_t Port() const { return port_; }
  int OpenConnections() const { return open_.load(); }
  int Accepted() const { return accepted_.load(); }
  std::future<std::string> NextReceived() { return received_.get_future(); }

 private:
  asio::awaitable<void> Accept();
  asio::awaitable<void> Serve(tcp::socket socket);

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  Mode mode_;
  std::string greeting_;
  std::atomic<int> open_{0};
  std::atomic<int> accepted_{0};
  std::promise<std::string> received_;
  bool received_set_ = false;
  std::thread thread_;
};

// The test's side of connections: every wait is bounded.
class Client {
 public:
  // Runs `task` until it finishes or `limit` passes; nullopt on timeout. A task that timed out
  // stays pending and may finish during a later call: its outcome goes to state of its own,
  // never into this call's finished frame.
  template <typename T>
  std::optional<T> Run(asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    struct Outcome {
      bool done = false;
      std::optional<T> result;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io_, std::move(task), [outcome](std::exception_ptr e, T value) {
      outcome->done = true;
      outcome->error = e;
      if (!e) outcome->result = std::move(value);
    });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!outcome->done && io_.run_one_until(deadline) > 0) {
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
    return outcome->done ? std::move(outcome->result) : std::nullopt;
  }

  tcp::socket Connect(const tcp::endpoint& to, const char* from_address = nullptr);
  void Send(tcp::socket& socket, const std::string& bytes);
  // One line without its line end; "<eof>" or "<error>" when the stream ends first; "<timeout>".
  std::string ReadLine(tcp::socket& socket, std::chrono::milliseconds limit = 10s);
  // Everything up to the end of the stream (a reset counts as an end); nullopt on timeout.
  std::optional<std::string> ReadToEnd(tcp::socket& socket, std::chrono::milliseconds limit = 20s);
  // A relayed round trip through an echo service: sends `text`, ends the sending side and reads
  // to the end. Echo() uses a connection the test holds; RoundTrip() connects first (nullopt
  // when the connection is refused, too).
  std::optional<std::string> Echo(tcp::socket& socket, const std::string& text, std::chrono::milliseconds limit = 20s);
  std::optional<std::string> RoundTrip(const tcp::endpoint& to, const std::string& text,
                                       std::chrono::milliseconds limit = 20s);
  // Sends `request` on a new control connection and returns it with the reply line.
  std::pair<tcp::socket, std::string> Map(const tcp::endpoint& control, const std::string& request,
                                          const char* from_address = nullptr);
  asio::io_context& Io() { return io_; }

 private:
  asio::io_context io_{1};
};

// How most relay tests begin: a server with `config`, a backend, a client, and a free port of
// 127.0.0.1 mapped to the backend over a control connection that the test holds (closing it
// releases the mapping). `reply` is the server's answer, for the test to check.
struct MappedBackend {
  explicit MappedBackend(Config config = TestConfig(), Backend::Mode mode = Backend::Mode::kEcho,
                         std::string greeting = {});

  ServerThread server;
  Backend backend;
  Client client;
  std::uint16_t mapped;
  tcp::socket control;
  std::string reply;
};

// A config file of the test's own in the temporary directory, removed when the object goes,
// also when an assertion ends the test early.
class TempConfigFile {
 public:
  explicit TempConfigFile(const std::string& name);
  ~TempConfigFile();
  TempConfigFile(const TempConfigFile&) = delete;
  TempConfigFile& operator=(const TempConfigFile&) = delete;
  // Replaces the file's text.
  void Write(const std::string& text) const;
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Repeats `condition` for up to `limit`; true as soon as it holds.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);

std::string PatternBytes(std::size_t size, std::uint32_t seed);

}  // namespace vellbrook::server::testing_support
