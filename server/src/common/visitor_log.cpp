// Visitor log lines; see visitor_log.h for their format.
#include "common/visitor_log.h"

#include <cstdio>

#include "common/address.h"
#include "common/log.h"

namespace vellbrook::server {

void LogVisitorAccepted(const asio::ip::tcp::endpoint& visitor, std::uint16_t mapped_port,
                        const asio::ip::tcp::endpoint& target) {
  // Checked here so that a disabled info level skips building both endpoint strings; Log checks
  // the level again.
  if (!LogEnabled(LogLevel::kInfo)) return;
  Log(LogLevel::kInfo, "visitor ", FormatEndpoint(visitor.address(), visitor.port()), " connected to port ",
      mapped_port, ", relayed to ", FormatEndpoint(target.address(), target.port()));
}

void LogVisitorLeft(const asio::ip::tcp::endpoint& visitor, std::uint16_t mapped_port,
                    std::chrono::steady_clock::duration lasted, std::uint64_t to_client, std::uint64_t from_client) {
  if (!LogEnabled(LogLevel::kInfo)) return;
  char seconds[32];
  // "%.1f" rounds to one decimal, so 1500 ms prints as "1.5".
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(lasted).count());
  Log(LogLevel::kInfo, "visitor ", FormatEndpoint(visitor.address(), visitor.port()), " left port ", mapped_port,
      " after ", seconds, " s, ", to_client, " bytes to the client, ", from_client, " back");
}

void LogVisitorRefused(const asio::ip::tcp::endpoint& visitor, std::uint16_t mapped_port, std::string_view reason,
                       const std::string& repeat_key) {
  // Refusals sharing repeat_key are limited together: past kRepeatsShown in a window they are only
  // counted for the summary line. FormatEndpoint prints IPv4-mapped visitors as a.b.c.d:P.
  LogRepeated(LogLevel::kWarning, repeat_key, "visitor ", FormatEndpoint(visitor.address(), visitor.port()),
              " refused on port ", mapped_port, ": ", reason);
}

}  // namespace vellbrook::server
