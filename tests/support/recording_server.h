// The tests' one loopback server: it accepts connections on 127.0.0.1 on a thread of its own,
// sends each an optional greeting, and records every byte received and how each connection
// ended (an orderly close or a reset). Used in-process by the link tests and from the outside
// by the UI and end-to-end harness.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RecordingServer {
 public:
  enum class End { Open, Eof, Reset };
  struct Connection {
    std::string bytes;  // everything received, in order
    End end = End::Open;
    std::size_t greeted = 0;  // greeting bytes the client has taken
  };

  RecordingServer() = default;
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;
  ~RecordingServer();  // closes every connection and waits for its threads

  // Listens on 127.0.0.1 at `port`, or at a free one for 0; false if that cannot be set up.
  bool Start(std::uint16_t port = 0);
  std::uint16_t Port() const { return port_; }

  // Data to send to the next connections as soon as they are accepted.
  void SetGreeting(std::string bytes);
  std::vector<Connection> Connections() const;  // snapshot, in order of acceptance
  // Waits until `condition` holds for the connections (true), or the time is over (false).
  bool WaitUntil(const std::function<bool(const std::vector<Connection>&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  // Closes the server's end of every open connection.
  void CloseClients();

 private:
  void AcceptLoop();
  void Serve(SOCKET s, std::size_t index);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::vector<SOCKET> open_;
  std::vector<std::thread> workers_;
  std::string greeting_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  bool started_ = false;
};

}  // namespace testsupport
