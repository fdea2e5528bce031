// One relayed connection: a visitor's connection to a mapped port, the connection it opens to
// the client's service (its target leg), and two transfer coroutines, one per direction.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/address.h"
#include "forward/relay/buffer_pool.h"
#include "platform/splice_linux.h"

namespace vellbrook::server {

class RelayMapping;

// The local and remote ends of every target leg the relays have open. Linux reuses an
// ephemeral port for connections to different destinations, so a connection that comes back
// into the server is recognised by both of its ends matching a leg.
class OutboundLegs {
 public:
  using Leg = std::pair<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint>;  // local, remote
  void Add(const Leg& leg) { legs_.insert(leg); }
  void Remove(const Leg& leg);
  // Whether a connection from `peer` is one of our legs. Its local end is asked for only when
  // `peer` is the local end of a leg, which is rare.
  template <typename Socket>
  bool Contains(const asio::ip::tcp::endpoint& peer, const Socket& accepted) const;

 private:
  std::multimap<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint> legs_;
};

// What all relays of a server share: the pools they borrow from while data moves, and the
// register of their target legs.
struct RelayShared {
  explicit RelayShared(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  std::chrono::seconds keepalive{};  // on both legs of every relayed connection (the settings')
  BufferPool buffers{32};
#ifdef __linux__
  PipePool pipes{32};
#endif
  OutboundLegs legs;
  std::map<std::string, std::uint64_t> visitor_refusals;  // by reason, since the start
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // The relay's sockets and coroutines use the io_context's own executor type rather than
  // any_io_executor: it is smaller, and an idle relayed connection is mostly these objects.
  using Executor = asio::io_context::executor_type;
  using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
  template <typename T>
  using Task = asio::awaitable<T, Executor>;

  Relay(RelayShared& shared, std::shared_ptr<RelayMapping> mapping, Socket inbound,
        const asio::ip::tcp::endpoint& from);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Connects the target leg, then starts both directions.
  Task<void> Run(std::shared_ptr<Relay> self);
  void Close();
  std::uint64_t ToTarget() const { return to_target_; }
  std::uint64_t ToVisitor() const { return to_visitor_; }
  const asio::ip::tcp::endpoint& From() const { return from_; }
  // Called now and then by the idle sweep: true once no byte has moved either way for
  // `limit` (measured from the first sweep that saw the connection's byte count unchanged,
  // so the data path itself never reads a clock).
  bool IdleFor(std::chrono::steady_clock::time_point now, std::chrono::seconds limit);

 private:
  Task<void> Transfer(std::shared_ptr<Relay> self, Socket& from, Socket& to, std::uint64_t& count);
  // Moves what `from` has now to `to`; ends when `from` has nothing more for the moment
  // (error cleared) or for good (eof or another error).
  Task<void> CopyAvailable(Socket& from, Socket& to, std::uint64_t& count, asio::error_code& ec);
#ifdef __linux__
  Task<void> SpliceAvailable(Socket& from, Socket& to, const Pipe& pipe, std::uint64_t& count,
                             asio::error_code& ec, bool& pipe_empty);
#endif

  RelayShared& shared_;
  std::shared_ptr<RelayMapping> mapping_;
  Socket inbound_;
  Socket outbound_;
  asio::ip::tcp::endpoint from_;
  OutboundLegs::Leg leg_;
  bool registered_ = false;
  bool one_direction_ended_ = false;
  std::uint64_t to_target_ = 0;
  std::uint64_t to_visitor_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::uint64_t swept_bytes_ = ~std::uint64_t{0};  // both directions, at the last sweep
  std::chrono::steady_clock::time_point quiet_since_;
};

template <typename Socket>
bool OutboundLegs::Contains(const asio::ip::tcp::endpoint& peer, const Socket& accepted) const {
  auto [first, last] = legs_.equal_range({Unmapped(peer.address()), peer.port()});
  if (first == last) return false;
  asio::error_code ec;
  const auto local = accepted.local_endpoint(ec);
  if (ec) return false;
  const asio::ip::tcp::endpoint ours(Unmapped(local.address()), local.port());
  for (auto it = first; it != last; ++it) {
    if (it->second == ours) return true;
  }
  return false;
}

}  // namespace vellbrook::server
