// One thread accepts; each connection gets a thread that sends the greeting and then records
// until the client closes or resets.
#include "recording_server.h"

namespace testsupport {

bool RecordingServer::Start(std::uint16_t port) {
  WSADATA data;
  // started_ is set right after WSAStartup succeeds, so the destructor pairs it with WSACleanup
  // even when a later step fails.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  started_ = true;
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener_ == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
    return false;
  }
  // getsockname rewrote address, so when port is 0 this reads back the port the system chose.
  port_ = ntohs(address.sin_port);
  // The acceptor starts only after port_ is set, so Port() holds the real port once Start returns
  // true.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void RecordingServer::SetGreeting(std::string bytes) {
  std::lock_guard lock(mutex_);
  greeting_ = std::move(bytes);
}

std::vector<RecordingServer::Connection> RecordingServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool RecordingServer::WaitUntil(const std::function<bool(const std::vector<Connection>&)>& condition,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition runs under the lock on the live vector; every change to connections_ is followed
  // by notify_all on changed_, which wakes this wait to test it again.
  return changed_.wait_for(lock, timeout, [&] { return condition(connections_); });
}

void RecordingServer::CloseClients() {
  std::lock_guard lock(mutex_);
  for (SOCKET& s : open_) {
    if (s == INVALID_SOCKET) continue;
    shutdown(s, SD_BOTH);
    closesocket(s);
    // The slot is marked INVALID_SOCKET, so a later call or the destructor does not close the same
    // socket twice.
    s = INVALID_SOCKET;
  }
}

void RecordingServer::AcceptLoop() {
  for (;;) {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;  // the listener was closed
    {
      std::lock_guard lock(mutex_);
      connections_.emplace_back();
      open_.push_back(s);
      // The index is taken under the same lock as the push, so it stays this connection's slot
      // while other workers append.
      const std::size_t index = connections_.size() - 1;
      workers_.emplace_back([this, s, index] { Serve(s, index); });
    }
    // Notifying after the lock is released wakes WaitUntil, which then sees the new entry with end
    // Open.
    changed_.notify_all();
  }
}

void RecordingServer::Serve(SOCKET s, std::size_t index) {
  std::string greeting;
  {
    std::lock_guard lock(mutex_);
    // The greeting is copied when each connection starts, so SetGreeting affects only connections
    // served after it.
    greeting = greeting_;
  }
  std::size_t greeted = 0;
  while (greeted < greeting.size()) {  // blocking: each send returns once the client took most of it
    const int sent = send(s, greeting.data() + greeted, static_cast<int>(greeting.size() - greeted), 0);
    // On a send failure the greeting stops, greeted keeps the count reached so far, and the
    // receive loop still runs.
    if (sent <= 0) break;
    greeted += static_cast<std::size_t>(sent);
    {
      std::lock_guard lock(mutex_);
      // Updated after each partial send so tests can follow the progress, e.g. a 10-byte greeting
      // taken in parts of 6 and 4 reads 6, then 10.
      connections_[index].greeted = greeted;
    }
    changed_.notify_all();
  }
  char buffer[4096];
  for (;;) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    {
      std::lock_guard lock(mutex_);
      if (n > 0) {
        connections_[index].bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        connections_[index].end = End::Eof;
      } else if (WSAGetLastError() == WSAECONNRESET) {
        connections_[index].end = End::Reset;
      }
    }
    changed_.notify_all();
    if (n <= 0) return;  // other errors: the server itself closed the socket; the end stays "open"
  }
}

RecordingServer::~RecordingServer() {
  // Closing the listener first ends accept in AcceptLoop, so no worker is added after the join;
  // the clients are then closed so each worker's recv returns before it is joined.
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  if (acceptor_.joinable()) acceptor_.join();
  CloseClients();
  for (auto& worker : workers_) worker.join();
  if (started_) WSACleanup();
}

}  // namespace testsupport
