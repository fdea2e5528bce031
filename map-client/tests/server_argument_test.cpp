// SERVER[:PORT] as vellbrook-map reads it.
#include "server_argument.h"

#include <gtest/gtest.h>

namespace vellbrook::map_client {
namespace {

// ParseServerArgument's default port is 25565 here. Each case shows one split rule or one refusal.
TEST(ServerArgument, Table) {
  struct {
    const char* text;
    std::optional<ServerArgument> expected;
  } const cases[] = {
      {"192.168.1.5", ServerArgument{"192.168.1.5", 25565}},
      {"192.168.1.5:2000", ServerArgument{"192.168.1.5", 2000}},
      {"mapper.lan", ServerArgument{"mapper.lan", 25565}},
      {"mapper.lan:65535", ServerArgument{"mapper.lan", 65535}},
      {"[::1]:7000", ServerArgument{"::1", 7000}},
      {"[::1]", ServerArgument{"::1", 25565}},
      {"fe80::1", ServerArgument{"fe80::1", 25565}},
      {"", std::nullopt},
      {":2000", std::nullopt},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:2x", std::nullopt},
      {"[::1", std::nullopt},
      {"[]:80", std::nullopt},
      {"[::1]80", std::nullopt},
  };
  // Comparing optionals checks nullopt and both fields through the defaulted ==.
  for (const auto& c : cases) EXPECT_EQ(ParseServerArgument(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vellbrook::map_client
