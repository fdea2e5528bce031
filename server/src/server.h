// The mapping server: control listeners, one mapping per control connection, and the relays
// of each mapping. Everything runs on the one thread that runs the io_context, so nothing
// here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "buffer_pool.h"
#include "config.h"
#ifdef __linux__
#include "nat_forwarder.h"
#endif

namespace vellbrook::server {

class Session;
class Relay;

class Server {
 public:
  Server(asio::io_context& io, Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Chooses the forwarding mode, opens the control listeners and starts accepting. Throws
  // std::system_error when a listener given with --listen cannot be opened, and
  // std::runtime_error when --forward nat cannot work here.
  void Start();
  // The bound control addresses (with the real port when port 0 was asked for).
  std::vector<asio::ip::tcp::endpoint> ControlEndpoints() const;
  // Closes the listeners and every mapping with its relays; io_context::run() returns once
  // everything has wound down. Idempotent.
  void Stop();
  // The mode in use once started: relay or nat.
  ForwardMode Forwarding() const;

 private:
  friend class Session;
  friend class Relay;

  void StartForwarding();
  asio::awaitable<void> AcceptControl(asio::ip::tcp::acceptor& acceptor);
  bool Allowed(const asio::ip::address& peer) const;
  // Checks a parsed request of `session` and, when it passes, opens its mapped listener.
  // Returns the refusal reason, or an empty string on success.
  std::string Admit(Session& session);
  bool WouldLoop(const Session& session, const Session* replaced) const;
  bool IsLocalAddress(const asio::ip::address& address, const Session& asking) const;
  // Whether an accepted connection is one of our own target legs. Its local end is asked
  // for only when its peer is the local end of one of them, which is rare.
  template <typename Socket>
  bool IsOwnOutbound(const asio::ip::tcp::endpoint& peer, const Socket& accepted) const;

  asio::io_context& io_;
  Config config_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> control_acceptors_;
  std::vector<asio::ip::tcp::endpoint> control_endpoints_;
  std::unordered_set<Session*> sessions_;        // every control connection
  std::map<std::uint16_t, Session*> mappings_;   // by mapped port
  // Relays' target legs, local end to remote end. Linux reuses an ephemeral port for
  // connections to different destinations, so a loop shows as both ends matching.
  std::multimap<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint> own_outbound_;
  BufferPool buffers_{32};
#ifdef __linux__
  PipePool pipes_{32};
  // Set in NAT mode. Mapped ports keep their listeners there too: they hold the port, and relay
  // what the kernel does not carry (loopback visitors, the other address family).
  std::unique_ptr<NatForwarder> nat_;
#endif
  std::uint64_t next_session_id_ = 1;
};

}  // namespace vellbrook::server
