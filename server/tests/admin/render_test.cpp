// The admin endpoint's documents from fixed status copies: JSON fields and nulls, the time
// format, and the exposition's families, labels and totals.
#include "admin/render.h"
#include "common/utc_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellbrook::server::admin {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::HasSubstr;
using testing::Not;

// Whole seconds, so the plain format shows this instant exactly; every mapping's "since" is built
// from it.
const system_clock::time_point kNoon = system_clock::time_point(seconds(1'780'000'000));  // 2026-05-28T20:26:40Z

// Relay mapping 7 has byte counts. Nat mapping 8 has std::nullopt for both, and its local port 22
// differs from its mapped port 2222. The counters are 12 control and 30 relayed connections, 5000
// and 700 bytes, and two refusal reasons. The two relay threads hold 2 and 1 open connections.
ServerStatus TwoMappings() {
  ServerStatus status;
  status.mappings = {
      {7, "192.168.1.20", 1381, 1381, "relay", kNoon, 2, 9, 1000, 250},
      {8, "fd00::5", 22, 2222, "nat", kNoon + seconds(61), 1, 1, std::nullopt, std::nullopt},
  };
  status.counters = {12, 30, 5000, 700, {{"port in use", 2}, {"too many connections", 5}}};
  status.relay_thread_connections = {2, 1};
  return status;
}

// FormatUtc cuts fractions rather than rounding. At 999 ms the seconds stay at :40, and the leap
// day shows that the calendar arithmetic reaches 29 February.
TEST(AdminRender, TimesAreRfc3339Utc) {
  struct {
    system_clock::time_point time;
    const char* text;
  } const cases[] = {
      {system_clock::time_point(), "1970-01-01T00:00:00Z"},
      {kNoon, "2026-05-28T20:26:40Z"},
      {kNoon + std::chrono::milliseconds(999), "2026-05-28T20:26:40Z"},  // whole seconds
      {system_clock::time_point(seconds(951'782'400)), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUtc(c.time), c.text);
  // The log's stamps: milliseconds cut, with leading zeros.
  EXPECT_EQ(FormatUtc(kNoon + std::chrono::milliseconds(7), UtcDigits::kMilliseconds), "2026-05-28T20:26:40.007Z");
  // 999'999 µs is 999.999 ms, which cuts to .999 instead of rounding up to 20:26:41.000.
  EXPECT_EQ(FormatUtc(kNoon + std::chrono::microseconds(999'999), UtcDigits::kMilliseconds),
            "2026-05-28T20:26:40.999Z");
}

TEST(AdminRender, MappingsJsonHasExactlyTheListedFields) {
  const auto json = MappingsJson(TwoMappings().mappings);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  // Comparing the dumps of ordered_json checks the key order as well as the set of keys, so an
  // extra, missing or moved field fails.
  EXPECT_EQ(json[0].dump(), nlohmann::ordered_json::parse(R"({
      "id": 7, "client": "192.168.1.20", "local_port": 1381, "mapped_port": 1381,
      "forward": "relay", "since": "2026-05-28T20:26:40Z", "connections_open": 2,
      "connections_total": 9, "bytes_to_client": 1000, "bytes_from_client": 250})")
                                .dump());
  // Kernel forwarding without accounting: the byte counts are null, not zero.
  EXPECT_TRUE(json[1]["bytes_to_client"].is_null());
  EXPECT_TRUE(json[1]["bytes_from_client"].is_null());
  // kNoon plus 61 s moves 20:26:40 to 20:27:41.
  EXPECT_EQ(json[1]["since"], "2026-05-28T20:27:41Z");
  // No mappings gives an empty array, not null.
  EXPECT_EQ(MappingsJson({}).dump(), "[]");
}

// connections_open 3 is the sum of the mappings' 2 and 1, while vellbrook_mappings counts the
// mappings themselves.
TEST(AdminRender, MetricsGaugesTotalsRefusalsAndThreads) {
  const auto text = MetricsText(TwoMappings());
  for (const char* line : {
           "# TYPE vellbrook_mappings gauge",
           "vellbrook_mappings 2",
           "# TYPE vellbrook_connections_open gauge",
           "vellbrook_connections_open 3",
           "# TYPE vellbrook_control_connections_total counter",
           "vellbrook_control_connections_total 12",
           "vellbrook_relayed_connections_total 30",
           "vellbrook_bytes_to_client_total 5000",
           "vellbrook_bytes_from_client_total 700",
           "vellbrook_refusals_total{reason=\"port in use\"} 2",
           "vellbrook_refusals_total{reason=\"too many connections\"} 5",
           "# TYPE vellbrook_relay_thread_connections_open gauge",
           "vellbrook_relay_thread_connections_open{thread=\"0\"} 2",
           "vellbrook_relay_thread_connections_open{thread=\"1\"} 1",
       }) {
    // The trailing newline makes each value end its line, so an expected 30 cannot match 300.
    EXPECT_THAT(text, HasSubstr(std::string(line) + "\n")) << line;
  }
}

TEST(AdminRender, PerMappingSeriesCarryOnlyTheMappedPort) {
  const auto text = MetricsText(TwoMappings());
  // Mapping 7's local and mapped ports are both 1381. Mapping 8 is labelled by 2222, never by its
  // local 22.
  EXPECT_THAT(text, HasSubstr("vellbrook_mapping_connections_open{mapped_port=\"1381\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("vellbrook_mapping_connections_total{mapped_port=\"2222\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("vellbrook_mapping_bytes_to_client_total{mapped_port=\"1381\"} 1000\n"));
  EXPECT_THAT(text, HasSubstr("vellbrook_mapping_bytes_from_client_total{mapped_port=\"1381\"} 250\n"));
  // Uncounted bytes are left out rather than shown as zero.
  EXPECT_THAT(text, Not(HasSubstr("bytes_to_client_total{mapped_port=\"2222\"}")));
  // The client's address, an unbounded value, never becomes a label.
  EXPECT_THAT(text, Not(HasSubstr("192.168.1.20")));
  EXPECT_THAT(text, Not(HasSubstr("client=")));
}

// Reasons that differ only in the text in parentheses are merged under the part before " (", so 1
// and 2 become 3. Quotes and backslashes in a label are escaped with a backslash.
TEST(AdminRender, RefusalLabelsStayBoundedAndEscaped) {
  ServerStatus status;
  status.counters.refusals = {
      {"cannot listen on the port (Too many open files)", 1},
      {"cannot listen on the port (Cannot assign requested address)", 2},
      {"odd \"reason\"\\", 1},
  };
  const auto text = MetricsText(status);
  EXPECT_THAT(text, HasSubstr("vellbrook_refusals_total{reason=\"cannot listen on the port\"} 3\n"));
  EXPECT_THAT(text, HasSubstr(R"(vellbrook_refusals_total{reason="odd \"reason\"\\"} 1)"));
  // An empty status still reports both gauges, at 0.
  EXPECT_THAT(text, HasSubstr("vellbrook_mappings 0\n"));
  EXPECT_THAT(text, HasSubstr("vellbrook_connections_open 0\n"));
}

}  // namespace
}  // namespace vellbrook::server::admin
