// A TCP server on 127.0.0.1 for the tests: it accepts connections one after another on a
// thread of its own and records what each one sent and how it ended.
#pragma once

#include <winsock2.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellbrook::test {

class LoopbackServer {
 public:
  enum class End { Open, Eof, Reset };
  struct Connection {
    std::string received;
    End end = End::Open;
  };

  // Listens on the port, or on a free one for 0. `reply` is sent to every client on accept;
  // `flood` bytes more are sent after it in chunks.
  explicit LoopbackServer(std::uint16_t port = 0, std::string reply = {}, std::size_t flood = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool listening() const { return listener_ != INVALID_SOCKET; }
  std::uint16_t port() const { return port_; }

  std::size_t accepted();
  Connection connection(std::size_t index);
  // Waits (at most `milliseconds`) until connection `index` has ended, or has received `bytes`.
  bool WaitForEnd(std::size_t index, int milliseconds);
  bool WaitForBytes(std::size_t index, std::size_t bytes, int milliseconds);
  bool WaitForAccepted(std::size_t count, int milliseconds);
  // Whether the flood was sent in full.
  bool WaitForFloodSent(int milliseconds);
  // Closes the server's end of every connection held.
  void CloseClients();

 private:
  void Serve();

  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::size_t flood_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::vector<SOCKET> sockets_;
  bool floodSent_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vellbrook::test
