// The log lines about visitors (connections to mapped ports), written in one place because
// fail2ban's filter (server/fail2ban/vellbrook.conf) reads their format:
//   visitor 203.0.113.5:40000 connected to port 1381, relayed to 192.168.1.10:1381
//   visitor 203.0.113.5:40000 left port 1381 after 12.3 s, 1234 bytes to the client, 99 back
//   visitor 203.0.113.5:40000 refused on port 1381: too many connections
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace vellbrook::server {

void LogVisitorAccepted(const asio::ip::tcp::endpoint& visitor, std::uint16_t mapped_port,
                        const asio::ip::tcp::endpoint& target);
void LogVisitorLeft(const asio::ip::tcp::endpoint& visitor, std::uint16_t mapped_port,
                    std::chrono::steady_clock::duration lasted, std::uint64_t to_client, std::uint64_t from_client);
// At warning, so that it stays in a log kept at that level; through LogRepeated with
// `repeat_key`, since anyone can cause it.
void LogVisitorRefused(const asio::ip::tcp::endpoint& visitor, std::uint16_t mapped_port, std::string_view reason,
                       const std::string& repeat_key);

}  // namespace vellbrook::server
