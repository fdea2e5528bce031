// vellbrook-map list and close: their arguments, and the table list prints.
#include "admin_commands.h"

#include <gtest/gtest.h>

namespace vellbrook::map_client {
namespace {

TEST(AdminCommand, Arguments) {
  const ServerArgument standard{"127.0.0.1", 25566};
  struct {
    std::vector<std::string> args;
    AdminCommand expected;
  } const cases[] = {
      {{"list"}, ListCommand{standard, false}},
      {{"list", "--json"}, ListCommand{standard, true}},
      {{"list", "--admin", "10.0.0.1:9000", "--json"}, ListCommand{{"10.0.0.1", 9000}, true}},
      {{"list", "--admin=[::1]"}, ListCommand{{"::1", 25566}, false}},
      {{"close", "1381"}, CloseCommand{standard, 1381}},
      {{"close", "--admin", "mapper.lan:7000", "65535"}, CloseCommand{{"mapper.lan", 7000}, 65535}},
      {{"close", "1381", "--admin=127.0.0.2"}, CloseCommand{{"127.0.0.2", 25566}, 1381}},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseAdminCommand(c.args);
    // The expected alternative decides which alternative to check. ASSERT stops the case before
    // std::get could throw on a wrong alternative. The last argument labels each failure.
    if (const auto* list = std::get_if<ListCommand>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<ListCommand>(parsed)) << c.args.back();
      EXPECT_EQ(std::get<ListCommand>(parsed).admin, list->admin) << c.args.back();
      EXPECT_EQ(std::get<ListCommand>(parsed).json, list->json) << c.args.back();
    } else {
      const auto& close = std::get<CloseCommand>(c.expected);
      ASSERT_TRUE(std::holds_alternative<CloseCommand>(parsed)) << c.args.back();
      EXPECT_EQ(std::get<CloseCommand>(parsed).admin, close.admin) << c.args.back();
      EXPECT_EQ(std::get<CloseCommand>(parsed).mapped_port, close.mapped_port) << c.args.back();
    }
  }
}

// Each case must be refused rather than half-parsed. The cases cover a missing or zero-port
// --admin value, a flag the command does not know (--json on close), extra positionals, and ports
// outside 1..65535 or not all digits.
TEST(AdminCommand, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"list", "extra"},
      {"list", "--admin"},
      {"list", "--admin", "host:0"},
      {"list", "--verbose"},
      {"list", "--json=yes"},
      {"close"},
      {"close", "0"},
      {"close", "65536"},
      {"close", "12a"},
      {"close", "1381", "1382"},
      {"close", "--json", "1381"},
      {"close", "-1"},
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(std::holds_alternative<AdminUsageError>(ParseAdminCommand(args)))
        << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  // Only the bare words count as admin commands. Anything else is read as a SERVER[:PORT]
  // argument.
  EXPECT_TRUE(IsAdminCommand("list"));
  EXPECT_TRUE(IsAdminCommand("close"));
  EXPECT_FALSE(IsAdminCommand("list:25565"));  // a server called "list" is still reachable
}

// The expected text is aligned this way. Each column is as wide as its widest cell, header
// included. Cells are separated by two spaces, numbers sit on the right and text on the left, and
// a null byte counter prints "-". With no mappings, the header keeps its own widths and "(no
// mappings)" follows.
TEST(AdminCommand, TableAlignsColumnsAndShowsUncountedBytes) {
  const auto mappings = nlohmann::ordered_json::parse(R"([
    {"id": 1, "client": "192.168.1.20", "local_port": 1381, "mapped_port": 1381, "forward": "relay",
     "since": "2026-12-12T14:00:00Z", "connections_open": 2, "connections_total": 130,
     "bytes_to_client": 1048576, "bytes_from_client": 512},
    {"id": 2, "client": "fd00::5", "local_port": 22, "mapped_port": 40022, "forward": "nat",
     "since": "2026-12-12T14:01:00Z", "connections_open": 0, "connections_total": 1,
     "bytes_to_client": null, "bytes_from_client": null}
  ])");
  EXPECT_EQ(MappingsTable(mappings),
            " PORT  CLIENT        LOCAL  FORWARD  SINCE                 OPEN  TOTAL  TO CLIENT  FROM CLIENT\n"
            " 1381  192.168.1.20   1381  relay    2026-12-12T14:00:00Z     2    130    1048576          512\n"
            "40022  fd00::5          22  nat      2026-12-12T14:01:00Z     0      1          -            -\n");
  EXPECT_EQ(MappingsTable(nlohmann::ordered_json::array()),
            "PORT  CLIENT  LOCAL  FORWARD  SINCE  OPEN  TOTAL  TO CLIENT  FROM CLIENT\n(no mappings)\n");
}

}  // namespace
}  // namespace vellbrook::map_client
