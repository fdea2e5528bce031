// The relay's listeners and threads where they run asio (systems other than Linux): each relay
// thread accepts through a listener of its own, in one SO_REUSEPORT group where the system has
// them (otherwise there is one relay thread), and the first relay thread is the server's.
#include "forward/relay/relay_forwarder.h"

#ifndef __linux__
#include <algorithm>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"
#include "platform/socket_tuning.h"

namespace vellbrook::server {
namespace {

using asio::use_awaitable;
using asio::ip::tcp;

}  // namespace

std::string RelayMapping::Listen() {
  for (auto& worker : shared_.workers) {
    listeners_.push_back(std::make_unique<Listener>(Listener{*worker, tcp::acceptor(worker->io)}));
  }
  std::vector<tcp::acceptor*> acceptors;
  for (auto& listener : listeners_) acceptors.push_back(&listener->acceptor);
  asio::error_code ec;
  OpenListenerGroup(acceptors, listen_, /*dual_stack=*/true, ec);
  if (ec == asio::error::address_in_use) return "port in use";
  if (ec == asio::error::access_denied) return "port not allowed";
  if (ec) return "cannot listen on the port (" + ec.message() + ")";
  // Set once here, these hold for every accepted connection.
  for (auto* acceptor : acceptors) {
    acceptor->set_option(tcp::no_delay(true), ec);
    EnableKeepalive(acceptor->native_handle(), settings_.keepalive, UnackedData::kWait);
  }
  return {};
}

void RelayMapping::Start() {
  for (auto& listener : listeners_) {
    asio::co_spawn(listener->worker.io, AcceptRelays(shared_from_this(), *listener), asio::detached);
  }
}

asio::awaitable<void> RelayMapping::AcceptRelays([[maybe_unused]] std::shared_ptr<RelayMapping> self,
                                                 Listener& listener) {
  AcceptBackoff backoff;
  for (;;) {
    Relay::Socket inbound(listener.worker.io);
    tcp::endpoint from;
    asio::error_code ec;
    co_await listener.acceptor.async_accept(inbound, from, asio::redirect_error(use_awaitable, ec));
    if (Closed()) co_return;
    if (ec) {
      LogRepeated(LogLevel::kWarning, name_ + ": accept failed: " + ec.message(), name_,
                  ": accept failed: ", ec.message());
      asio::steady_timer pause(listener.worker.io, backoff.Next());
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (Closed()) co_return;
      continue;
    }
    backoff.Reset();
    Accepted(listener.worker, std::move(inbound), from);
    if (Closed()) co_return;
  }
}

void RelayMapping::CloseListeners() {
  // An acceptor is used by its own thread only, so the others' are closed there; the port must
  // be free when Close() returns, so that it can be mapped again at once. The first listener is
  // the server's thread's, this one's: closed here, even when its io_context no longer runs.
  std::vector<std::promise<void>> closed(listeners_.size());
  std::vector<std::future<void>> waits;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    auto close = [&listener = *listeners_[i], &done = closed[i]] {
      asio::error_code ignored;
      listener.acceptor.close(ignored);
      done.set_value();
    };
    if (i == 0) {
      close();
    } else {
      // The relay threads run until the forwarder has stopped, and never wait for this one.
      waits.push_back(closed[i].get_future());
      asio::post(listeners_[i]->worker.io, close);
    }
  }
  for (auto& wait : waits) wait.wait();
}

void RelayForwarder::StartThreads() {
  // Each thread takes its share of a port's connections through a listener of its own.
  if (!ListenerGroupsSupported()) settings_.relay_threads = 1;
  shared_.workers.push_back(std::make_unique<RelayWorker>(shared_.io));
  for (unsigned i = 1; i < std::max(1u, settings_.relay_threads); ++i) {
    auto& context = *thread_io_.emplace_back(std::make_unique<asio::io_context>(1));
    thread_work_.push_back(asio::make_work_guard(context));
    shared_.workers.push_back(std::make_unique<RelayWorker>(context));
    threads_.emplace_back([&context] { context.run(); });
  }
}

void RelayForwarder::StopThreads() {
  shared_.workers.front()->StopKeepalives();
  for (std::size_t i = 1; i < shared_.workers.size(); ++i) {
    asio::post(shared_.workers[i]->io, [&worker = *shared_.workers[i]] { worker.StopKeepalives(); });
  }
}

void RelayForwarder::JoinThreads() {
  // Stop() asked every relay to close; each thread ends once its last relay has.
  thread_work_.clear();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace vellbrook::server

#endif
