// Address blocks, endpoints and the server's command line.
#include "config/command_line.h"

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

// True when any block of the default list contains the address, the any-match rule that the allow
// list is tested with here.
bool DefaultAllows(const char* address) {
  const auto a = asio::ip::make_address(address);
  for (const auto& block : DefaultAllowList()) {
    if (block.Contains(a)) return true;
  }
  return false;
}

TEST(AllowList, DefaultTakesLoopbackAndPrivateNetworksOnly) {
  struct {
    const char* address;
    bool allowed;
  } const cases[] = {
      {"127.0.0.1", true},       {"127.0.0.2", true},
      {"10.1.2.3", true},        {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},
      {"172.15.255.255", false}, {"192.168.7.7", true},
      {"192.169.0.1", false},    {"8.8.8.8", false},
      {"100.64.0.1", false},     {"::1", true},
      {"fd12:3456::1", true},    {"fc00::1", true},
      {"fe80::1", false},        {"fec0::1", false},
      {"2001:db8::1", false},    {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false}, {"::", false},
      {"0.0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultAllows(c.address), c.allowed) << c.address;
}

TEST(AllowList, PrefixBoundaries) {
  struct {
    const char* block;
    const char* address;
    bool contained;
  } const cases[] = {
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"192.168.1.77", "192.168.1.77", true},
      {"192.168.1.77", "192.168.1.78", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "2001:db8::1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
  };
  for (const auto& c : cases) {
    const auto block = ParseCidr(c.block);
    ASSERT_TRUE(block) << c.block;
    EXPECT_EQ(block->Contains(asio::ip::make_address(c.address)), c.contained) << c.block << " " << c.address;
  }
}

// These are refused: no address, a length past the family's width (33 for IPv4, 129 for IPv6), an
// empty, non-numeric or negative length, and a host name.
TEST(AllowList, RejectsBadBlocks) {
  for (const char* bad :
       {"", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "example.org/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
}

// An endpoint needs ADDRESS:PORT with IPv6 in brackets. Port 0 is accepted and 65536 is not.
TEST(Endpoint, ParsesAndFormats) {
  EXPECT_EQ(ParseEndpoint("127.0.0.1:25565"), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 25565));
  EXPECT_EQ(ParseEndpoint("[::1]:0"), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
  for (const char* bad : {"127.0.0.1", "::1:80", "127.0.0.1:65536", "127.0.0.1:", "host:80"}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
  // Formatting unmaps an IPv4-mapped address and brackets real IPv6.
  EXPECT_EQ(FormatEndpoint(asio::ip::make_address("::ffff:10.0.0.1"), 80), "10.0.0.1:80");
  EXPECT_EQ(FormatEndpoint(asio::ip::make_address("fe80::1"), 80), "[fe80::1]:80");
}

TEST(CommandLine, NoArgumentsGiveSafeDefaults) {
  const auto parsed = ParseCommandLine({});
  ASSERT_TRUE(std::holds_alternative<Config>(parsed));
  const auto& c = std::get<Config>(parsed);
  EXPECT_TRUE(c.listen.empty());
  EXPECT_EQ(c.ports_low, 1024);
  EXPECT_EQ(c.ports_high, 65535);
  EXPECT_EQ(c.max_mappings_per_client, 4u);
  EXPECT_EQ(c.max_mappings, 256u);
  EXPECT_EQ(c.max_connections_per_mapping, 256u);
  EXPECT_EQ(c.request_quiet, std::chrono::milliseconds(100));
  EXPECT_EQ(c.request_deadline, std::chrono::hours(1));
  EXPECT_FALSE(c.allow.empty());
  EXPECT_EQ(c.max_connections_per_visitor, 32u);
  EXPECT_EQ(c.max_pending, 256u);
  EXPECT_EQ(c.max_pending_per_source, 8u);
  EXPECT_EQ(c.ipv6_prefix, 64u);
  EXPECT_EQ(c.relay_idle_timeout, std::chrono::hours(2));
  EXPECT_FALSE(c.expose_loopback);
  // Whether the admin endpoint is on by default follows kHaveAdminEndpoint.
  if (kHaveAdminEndpoint) {
    EXPECT_EQ(c.admin, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 25566));
  } else {
    EXPECT_FALSE(c.admin);
  }
}

TEST(CommandLine, AdminEndpoint) {
  // A parse failure is recorded and gives std::nullopt, so the test continues with its other
  // cases.
  auto admin_of = [](std::vector<std::string> args) {
    const auto parsed = ParseCommandLine(args);
    EXPECT_TRUE(std::holds_alternative<Config>(parsed)) << args.back();
    return std::holds_alternative<Config>(parsed) ? std::get<Config>(parsed).admin : std::nullopt;
  };
  // "off" parses in every build.
  EXPECT_FALSE(admin_of({"--admin", "off"}));
  if (kHaveAdminEndpoint) {
    EXPECT_EQ(admin_of({"--admin=[::1]:9000"}), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 9000));
    // Port 0 is accepted for the admin endpoint.
    EXPECT_EQ(admin_of({"--admin", "0.0.0.0:0"})->port(), 0);
  }
}

// Who may end mappings: by name or number (resolved when read), root and the server's own
// user always, anyone only as the one value, and never the overflow user that stands for every
// user outside a user namespace.
TEST(CommandLine, AdminCloseUsers) {
  if (!kHaveAdminEndpoint) GTEST_SKIP() << "no admin endpoint in this build";
  // Any failed parse gives std::nullopt, so the refused cases below are checked as a plain false.
  const auto closers_of = [](std::vector<std::string> args) -> std::optional<AdminClosers> {
    const auto parsed = ParseCommandLine(args);
    if (!std::holds_alternative<Config>(parsed)) return std::nullopt;
    return std::get<Config>(parsed).admin_close_users;
  };
  // Passed to Allow as the server's own uid, which the defaults admit along with 0.
  constexpr std::uint32_t kOwn = 4000;
  const auto defaults = closers_of({});
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->Allow(0, kOwn));
  EXPECT_TRUE(defaults->Allow(kOwn, kOwn));
  EXPECT_FALSE(defaults->Allow(1000, kOwn));
  // std::nullopt is refused by the defaults and by a named list; only "anyone" admits it.
  EXPECT_FALSE(defaults->Allow(std::nullopt, kOwn));  // a peer elsewhere

  // Repeating the option adds users instead of replacing them. The user named daemon is resolved
  // when the command line is read.
  const auto named = closers_of({"--admin-close-users", "daemon", "--admin-close-users", "1000"});
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->Allow(1, kOwn));  // daemon is 1 on Debian
  EXPECT_TRUE(named->Allow(1000, kOwn));
  // Root stays allowed when users are listed.
  EXPECT_TRUE(named->Allow(0, kOwn));
  EXPECT_FALSE(named->Allow(1001, kOwn));
  EXPECT_FALSE(named->Allow(std::nullopt, kOwn));

  const auto anyone = closers_of({"--admin-close-users", "anyone"});
  ASSERT_TRUE(anyone);
  EXPECT_TRUE(anyone->Allow(std::nullopt, kOwn));
  EXPECT_TRUE(anyone->Allow(1001, kOwn));

  // Refused here are an unknown name, nobody and its number 65534, a negative number, and "anyone"
  // mixed with other users in either order.
  for (const auto& wrong : std::vector<std::vector<std::string>>{
           {"--admin-close-users", "no-such-user-here"},
           {"--admin-close-users", "nobody"},
           {"--admin-close-users", "65534"},
           {"--admin-close-users", "-1"},
           {"--admin-close-users", "anyone", "--admin-close-users", "root"},
           {"--admin-close-users", "root", "--admin-close-users", "anyone"},
       }) {
    EXPECT_FALSE(closers_of(wrong)) << wrong[1];
  }
}

// IPv6 keeps only the prefix. /60 is three whole groups plus 12 bits of the fourth, so 2ff becomes
// 2f0, and /56 clears 0002 to give 2001:db8:1::. IPv4 stays whole whatever the prefix, and a
// mapped address is unmapped first.
TEST(AddressBlock, IPv6CountsByPrefixIPv4ByAddress) {
  struct {
    const char* address;
    unsigned prefix;
    const char* block;
  } const cases[] = {
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::"},
      {"2001:db8:1:2ff:3:4:5:6", 60, "2001:db8:1:2f0::"},
      {"192.0.2.7", 64, "192.0.2.7"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressBlock(asio::ip::make_address(c.address), c.prefix).to_string(), c.block)
        << c.address << "/" << c.prefix;
  }
}

TEST(CommandLine, OptionsInBothSpellings) {
  // Every option appears, in the separate-value or the = spelling. The repeated --listen and
  // --allow are added up.
  const auto parsed = ParseCommandLine({"--listen",
                                        "127.0.0.1:7000",
                                        "--listen=[::1]:7001",
                                        "--allow",
                                        "10.0.0.0/8",
                                        "--allow=127.0.0.1",
                                        "--ports",
                                        "2000-3000",
                                        "--max-mappings=9",
                                        "--map-bind",
                                        "127.0.0.2",
                                        "--request-quiet",
                                        "250",
                                        "--keepalive=30",
                                        "--log-level",
                                        "debug",
                                        "--max-connections-per-visitor",
                                        "5",
                                        "--max-pending=40",
                                        "--max-pending-per-source",
                                        "3",
                                        "--ipv6-prefix",
                                        "56",
                                        "--relay-idle-timeout=0",
                                        "--expose-loopback",
                                        "yes",
                                        "--forward",
                                        "nat",
                                        "--masquerade=never"});
  ASSERT_TRUE(std::holds_alternative<Config>(parsed));
  const auto& c = std::get<Config>(parsed);
  ASSERT_EQ(c.listen.size(), 2u);
  EXPECT_EQ(c.listen[1].port(), 7001);
  ASSERT_EQ(c.allow.size(), 2u);  // the given list replaces the default
  EXPECT_FALSE(c.allow[0].Contains(asio::ip::make_address("192.168.0.1")));
  EXPECT_EQ(c.ports_low, 2000);
  EXPECT_EQ(c.ports_high, 3000);
  EXPECT_EQ(c.max_mappings, 9u);
  EXPECT_EQ(c.map_bind, asio::ip::make_address("127.0.0.2"));
  EXPECT_EQ(c.request_quiet, std::chrono::milliseconds(250));
  EXPECT_EQ(c.keepalive, std::chrono::seconds(30));
  EXPECT_EQ(c.log_level, LogLevel::kDebug);
  EXPECT_EQ(c.max_connections_per_visitor, 5u);
  EXPECT_EQ(c.max_pending, 40u);
  EXPECT_EQ(c.max_pending_per_source, 3u);
  EXPECT_EQ(c.ipv6_prefix, 56u);
  // 0 is an accepted value for the relay idle timeout.
  EXPECT_EQ(c.relay_idle_timeout, std::chrono::seconds(0));
  EXPECT_TRUE(c.expose_loopback);
  EXPECT_EQ(c.forward, ForwardMode::kNat);
  EXPECT_EQ(c.masquerade, Masquerade::kNever);
}

TEST(CommandLine, ForwardingModes) {
  struct {
    std::vector<std::string> args;
    ForwardMode forward;
    Masquerade masquerade;
  } const cases[] = {
      {{}, ForwardMode::kAuto, Masquerade::kAuto},
      {{"--forward", "relay"}, ForwardMode::kRelay, Masquerade::kAuto},
      {{"--forward=auto", "--masquerade", "always"}, ForwardMode::kAuto, Masquerade::kAlways},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseCommandLine(c.args);
    ASSERT_TRUE(std::holds_alternative<Config>(parsed));
    EXPECT_EQ(std::get<Config>(parsed).forward, c.forward);
    EXPECT_EQ(std::get<Config>(parsed).masquerade, c.masquerade);
  }
}

TEST(CommandLine, UsageErrors) {
  // Each case fails for one reason: a missing value, a bad value, a reversed or zero-starting port
  // range, a zero or negative count, an out-of-range prefix, a loose argument, wrong case in a
  // mode, or an admin value that is not off or ADDRESS:PORT.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen"},
      {"--listen", "nowhere"},
      {"--ports", "3000-2000"},
      {"--ports", "0-10"},
      {"--max-mappings", "0"},
      {"--max-mappings", "-1"},
      {"--allow", "10/33"},
      {"--log-level", "loud"},
      {"--map-bind", "localhost"},
      {"--keepalive", "1"},
      {"extra"},
      {"--ipv6-prefix", "0"},
      {"--ipv6-prefix", "129"},
      {"--expose-loopback", "maybe"},
      {"--relay-idle-timeout", "-1"},
      {"--forward", "kernel"},
      {"--forward", "NAT"},
      {"--masquerade", "yes"},
      {"--admin"},
      {"--admin", "on"},
      {"--admin", "25566"},
      {"--admin", "localhost:25566"},
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(ParseCommandLine(args))) << args[0];
  }
  // --help wins even after valid options.
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(ParseCommandLine({"--ports", "1-2", "--help"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(ParseCommandLine({"--version"})));
}

}  // namespace
}  // namespace vellbrook::server
