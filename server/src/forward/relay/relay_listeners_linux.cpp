// The relay's listeners and threads on Linux. A mapped port has one listener, and every relay
// thread's event loop watches it with EPOLLEXCLUSIVE: a connection wakes one thread that is
// waiting, so the threads share a port's connections by how busy they are (an SO_REUSEPORT group
// would spread them by their addresses, to a busy thread as readily as to an idle one), and no
// other socket can take a share of the port.
#include "forward/relay/relay_forwarder.h"

#ifdef __linux__
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "platform/socket_tuning.h"

namespace vellbrook::server {
namespace {

using asio::ip::tcp;

constexpr std::uint32_t kListenerEvents = EPOLLIN | EPOLLEXCLUSIVE;
// How many more relays than the least busy thread a thread may hold (the new one not counted)
// before it lets the others take the next connections first.
constexpr std::size_t kRelayThreadsUneven = 2;

// Errors that say nothing about the listener: the connection went before it was taken.
bool ConnectionGone(int error) {
  return error == EAGAIN || error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM ||
         error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
         error == EOPNOTSUPP || error == ENETUNREACH;
}

}  // namespace

std::string RelayMapping::Listen() {
  tcp::acceptor acceptor(shared_.io);
  asio::error_code ec;
  OpenListener(acceptor, listen_, /*dual_stack=*/true, ec);
  if (ec == asio::error::address_in_use) return "port in use";
  if (ec == asio::error::access_denied) return "port not allowed";
  if (ec) return "cannot listen on the port (" + ec.message() + ")";
  // Set once here, these hold for every accepted connection.
  acceptor.set_option(tcp::no_delay(true), ec);
  EnableKeepalive(acceptor.native_handle(), settings_.keepalive, UnackedData::kWait);
  // From here on the relay threads' loops watch it, not asio.
  listener_fd_ = acceptor.release(ec);
  if (ec) return "cannot listen on the port (" + ec.message() + ")";
  // Several threads wake for some connections that one of them takes: the others must find
  // nothing rather than wait.
  const int flags = fcntl(listener_fd_, F_GETFL);
  if (flags < 0 || fcntl(listener_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    const std::string error = std::strerror(errno);
    ::close(listener_fd_);
    listener_fd_ = -1;
    return "cannot listen on the port (" + error + ")";
  }
  for (auto& worker : shared_.workers) {
    auto& listener = *listeners_.emplace_back(std::make_unique<Listener>(*this, *worker));
    listener.watching = true;
    if (!worker->loop.Watch(listener_fd_, kListenerEvents, &listener)) {
      listener.watching = false;
      const std::string error = std::strerror(errno);
      CloseListeners();
      return "cannot listen on the port (" + error + ")";
    }
  }
  return {};
}

void RelayMapping::Start() {
  // Every relay thread watches the listener from Listen() on.
}

void RelayMapping::Listener::OnEvents(std::uint32_t) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int fd = accept4(mapping.listener_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Another thread took it, or it went away: the listener's next event is the next connection.
    if (ConnectionGone(errno)) return;
    const std::string error = std::strerror(errno);
    LogRepeated(LogLevel::kWarning, mapping.name_ + ": accept failed: " + error, mapping.name_,
                ": accept failed: ", error);
    PauseAfterFailure();
    return;
  }
  Relay::Inbound inbound(fd);
  backoff.Reset();
  TakeTurns();
  tcp::endpoint from;
  if (length > from.capacity()) return;
  std::memcpy(from.data(), &address, length);
  from.resize(length);
  mapping.Accepted(worker, std::move(inbound), from);
}

void RelayMapping::Listener::TakeTurns() {
  // The kernel wakes the first thread in the listener's queue that is waiting, so on a quiet
  // server one thread would take every connection, and long ones would pile up on it. A thread
  // that holds more than the least busy one (this connection counted) watches again, which puts
  // it at the end of the queue: threads that wait take the next connections in turn. Between
  // threads about as busy the order stays, which spares short connections the two calls and a
  // move to another thread's cache (one client's short connections, the last one still ending,
  // stay on one thread).
  std::size_t least = SIZE_MAX;
  for (const auto& other : mapping.shared_.workers) least = std::min(least, other->Relays());
  if (worker.Relays() < least + kRelayThreadsUneven) return;
  worker.loop.Unwatch(mapping.listener_fd_);
  watching = worker.loop.Watch(mapping.listener_fd_, kListenerEvents, this);
  if (!watching) PauseAfterFailure();  // watched again after a pause
}

void RelayMapping::Listener::PauseAfterFailure() {
  // Out of descriptors, mostly: the listener stays ready, so watching it on would spin.
  worker.loop.Unwatch(mapping.listener_fd_);
  watching = false;
  worker.loop.At(EventLoop::Clock::now() + backoff.Next(), [this, keep = mapping.shared_from_this()] {
    if (closed) return;
    watching = worker.loop.Watch(mapping.listener_fd_, kListenerEvents, this);
  });
}

void RelayMapping::CloseListeners() {
  // Each thread stops watching on its own thread, so that none of them is still handling the
  // listener's event when it closes; the port must be free when Close() returns, so that it can
  // be mapped again at once. The relay threads run until the forwarder has stopped, and never
  // wait for the server's thread.
  std::vector<std::promise<void>> stopped(listeners_.size());
  std::vector<std::future<void>> waits;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    waits.push_back(stopped[i].get_future());
    listeners_[i]->worker.loop.Post([&listener = *listeners_[i], &done = stopped[i]] {
      listener.closed = true;
      if (listener.watching) listener.worker.loop.Unwatch(listener.mapping.listener_fd_);
      listener.watching = false;
      done.set_value();
    });
  }
  for (auto& wait : waits) wait.wait();
  if (listener_fd_ >= 0) ::close(listener_fd_);
  listener_fd_ = -1;
}

void RelayForwarder::StartThreads() {
  // Every loop first (making one may fail), then their threads.
  for (unsigned i = 0; i < std::max(1u, settings_.relay_threads); ++i) {
    shared_.workers.push_back(std::make_unique<RelayWorker>(settings_.relay_pipes_per_thread));
  }
  for (auto& worker : shared_.workers) {
    threads_.emplace_back([&worker = *worker] { worker.loop.Run([&worker] { return worker.Relays() == 0; }); });
  }
}

void RelayForwarder::StopThreads() {
  for (auto& worker : shared_.workers) {
    worker->loop.Post([&worker = *worker] { worker.StopKeepalives(); });
    worker->loop.Quit();
  }
}

void RelayForwarder::JoinThreads() {
  // Stop() asked every relay to close; each thread ends once its last relay has.
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace vellbrook::server

#endif
