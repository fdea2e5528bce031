/*
 * Runs a TCP server on a loopback port for tests. The constructor binds, where port 0 lets the
 * system choose, then listens and starts a thread that polls the listener and every accepted
 * socket with select. Each accepted client is sent the optional reply and then flood bytes of 'x'.
 * Whatever a client sends is recorded per connection, along with how the connection ended. All
 * shared state sits under one mutex, and the condition variable wakes the Wait methods, which
 * block until a predicate holds or their time runs out.
 */
#include "loopback_server.h"

#include <algorithm>
#include <chrono>

namespace vellbrook::test {

LoopbackServer::LoopbackServer(std::uint16_t port, std::string reply, std::size_t flood)
    : reply_(std::move(reply)), flood_(flood) {
  WSADATA data;
  // Winsock is started for each server; the destructor balances it with WSACleanup even when
  // binding failed.
  WSAStartup(MAKEWORD(2, 2), &data);
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int length = sizeof address;
  // If any step fails, the listener is closed and marked invalid, no thread starts and port_ is
  // not set.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
      listen(listener_, 16) == SOCKET_ERROR ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
    return;
  }
  // getsockname reports the port actually bound, which is the chosen one when 0 was requested.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The thread is joined before any socket is closed, so Serve never selects on a closed socket.
  // It notices stopping_ within one 20 ms select period, once any flood in progress has finished.
  if (thread_.joinable()) thread_.join();
  for (SOCKET s : sockets_)
    if (s != INVALID_SOCKET) closesocket(s);
  if (listener_ != INVALID_SOCKET) closesocket(listener_);
  WSACleanup();
}

void LoopbackServer::Serve() {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (SOCKET s : sockets_)
        if (s != INVALID_SOCKET) FD_SET(s, &readable);
    }
    // The short timeout bounds how long stopping_ goes unnoticed. A timeout or an error just
    // starts the next pass.
    timeval wait{0, 20000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    if (FD_ISSET(listener_, &readable)) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client != INVALID_SOCKET) {
        {
          std::lock_guard lock(mutex_);
          sockets_.push_back(client);
          // sockets_ and connections_ grow together, so index i of one matches index i of the
          // other, even after a socket is closed and marked invalid.
          connections_.emplace_back();
        }
        changed_.notify_all();
        if (!reply_.empty()) send(client, reply_.data(), static_cast<int>(reply_.size()), 0);
        if (flood_ > 0) {
          // The flood goes out in 64 KiB chunks with the last one trimmed: 100000 bytes are sent
          // as 65536 then 34464. These sends run on the serving thread, so nothing is accepted or
          // read until the flood ends.
          std::string chunk(64 * 1024, 'x');
          std::size_t sent = 0;
          while (sent < flood_) {
            const int n = send(client, chunk.data(), static_cast<int>(std::min(chunk.size(), flood_ - sent)), 0);
            if (n == SOCKET_ERROR) break;
            sent += static_cast<std::size_t>(n);
          }
          std::lock_guard lock(mutex_);
          // Set true only if every byte went out; a send error leaves it false.
          floodSent_ = sent == flood_;
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      SOCKET& s = sockets_[i];
      if (s == INVALID_SOCKET || !FD_ISSET(s, &readable)) continue;
      char buffer[4096];
      const int n = recv(s, buffer, sizeof buffer, 0);
      if (n > 0) {
        connections_[i].received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A recv result of 0 is an orderly close, recorded as Eof; a negative result is recorded as
      // Reset. In both cases the socket is closed and its slot stays invalid.
      connections_[i].end = n == 0 ? End::Eof : End::Reset;
      closesocket(s);
      s = INVALID_SOCKET;
    }
    // Waiters are woken after every pass in which select reported activity.
    changed_.notify_all();
  }
}

std::size_t LoopbackServer::accepted() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

LoopbackServer::Connection LoopbackServer::connection(std::size_t index) {
  std::lock_guard lock(mutex_);
  return index < connections_.size() ? connections_[index] : Connection{};
}

namespace {
// wait_for with a predicate checks it before sleeping and on every wake-up, and returns its last
// value when time runs out.
template <class Condition>
bool WaitUntil(std::mutex& mutex, std::condition_variable& changed, int milliseconds, Condition condition) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), condition);
}
}  // namespace

bool LoopbackServer::WaitForEnd(std::size_t index, int milliseconds) {
  return WaitUntil(mutex_, changed_, milliseconds,
                   [&] { return index < connections_.size() && connections_[index].end != End::Open; });
}

bool LoopbackServer::WaitForBytes(std::size_t index, std::size_t bytes, int milliseconds) {
  return WaitUntil(mutex_, changed_, milliseconds,
                   [&] { return index < connections_.size() && connections_[index].received.size() >= bytes; });
}

bool LoopbackServer::WaitForAccepted(std::size_t count, int milliseconds) {
  return WaitUntil(mutex_, changed_, milliseconds, [&] { return connections_.size() >= count; });
}

bool LoopbackServer::WaitForFloodSent(int milliseconds) {
  return WaitUntil(mutex_, changed_, milliseconds, [&] { return floodSent_; });
}

// Closes each client socket that is still open without recording an end, so those connections stay
// Open in the records.
void LoopbackServer::CloseClients() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i] == INVALID_SOCKET) continue;
    shutdown(sockets_[i], SD_BOTH);
    closesocket(sockets_[i]);
    sockets_[i] = INVALID_SOCKET;
  }
}

}  // namespace vellbrook::test
