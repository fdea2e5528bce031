// JSON through nlohmann::json, Prometheus text through prometheus-cpp's serializer (which
// escapes label values and writes the HELP and TYPE lines).
#include "admin/render.h"

#include <sstream>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "common/utc_time.h"

namespace vellbrook::server::admin {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Turns an uncounted byte total into JSON null, so the field is present either way.
nlohmann::ordered_json Nullable(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Only the counter and gauge fields are used; any type other than Counter is written as a gauge.
ClientMetric Sample(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

// A family holding one unlabelled sample.
MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  return {std::move(name), std::move(help), type, {Sample(type, value)}};
}

// Prometheus sample values are doubles, so counts above 2^53 are rounded.
double AsDouble(std::uint64_t value) { return static_cast<double>(value); }

// A refusal reason that carries a system error ("cannot listen on the port (...)") is counted
// under its fixed part, so that the label set stays small.
std::string ReasonLabel(const std::string& reason) { return reason.substr(0, reason.find(" (")); }

}  // namespace

// Entries keep the order of `mappings`, and `since` is written through FormatUtc.
nlohmann::ordered_json MappingsJson(const std::vector<MappingStatus>& mappings) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : mappings) {
    list.push_back({
        {"id", m.id},
        {"client", m.client},
        {"local_port", m.local_port},
        {"mapped_port", m.mapped_port},
        {"forward", m.forward},
        {"since", FormatUtc(m.since)},
        {"connections_open", m.connections_open},
        {"connections_total", m.connections_total},
        {"bytes_to_client", Nullable(m.bytes_to_client)},
        {"bytes_from_client", Nullable(m.bytes_from_client)},
    });
  }
  return list;
}

// Builds every family from the one status copy, so the gauges and totals describe the same moment.
std::string MetricsText(const ServerStatus& status) {
  const auto& totals = status.counters;
  std::uint64_t open = 0;
  // The open total across all mappings, so it counts only visitors of mappings still in place.
  for (const auto& m : status.mappings) open += m.connections_open;

  // Each of these is a single unlabelled sample; the labelled families are appended after them.
  std::vector<MetricFamily> families = {
      Single("vellbrook_mappings", "Mappings in place.", MetricType::Gauge, AsDouble(status.mappings.size())),
      Single("vellbrook_connections_open", "Visitor connections open on mapped ports.", MetricType::Gauge,
             AsDouble(open)),
      Single("vellbrook_control_connections_total", "Control connections accepted.", MetricType::Counter,
             AsDouble(totals.control_connections)),
      Single("vellbrook_relayed_connections_total", "Visitor connections accepted on mapped ports.",
             MetricType::Counter, AsDouble(totals.relayed_connections)),
      Single("vellbrook_bytes_to_client_total",
             "Bytes from visitors to clients (kernel-forwarded bytes only with conntrack accounting).",
             MetricType::Counter, AsDouble(totals.bytes_to_client)),
      Single("vellbrook_bytes_from_client_total",
             "Bytes from clients to visitors (kernel-forwarded bytes only with conntrack accounting).",
             MetricType::Counter, AsDouble(totals.bytes_from_client)),
  };
  // Starts with no samples; one is added per distinct reason label below.
  MetricFamily refusals{
      "vellbrook_refusals_total", "Requests and visitor connections refused, by reason.", MetricType::Counter, {}};
  // Reasons that differ only in their parenthesised system error fold into one label and their
  // counts add: "cannot listen on the port (a)" at 3 and "cannot listen on the port (b)" at 2 give
  // one sample of 5. The map also puts the labels in sorted order.
  std::map<std::string, std::uint64_t> by_label;
  for (const auto& [reason, count] : totals.refusals) by_label[ReasonLabel(reason)] += count;
  for (const auto& [reason, count] : by_label) {
    refusals.metric.push_back(Sample(MetricType::Counter, AsDouble(count), {{"reason", reason}}));
  }
  families.push_back(std::move(refusals));

  MetricFamily open_by_port{
      "vellbrook_mapping_connections_open", "Visitor connections open, per mapped port.", MetricType::Gauge, {}};
  MetricFamily total_by_port{"vellbrook_mapping_connections_total",
                             "Visitor connections accepted by the mapping now on the port.",
                             MetricType::Counter,
                             {}};
  MetricFamily to_by_port{"vellbrook_mapping_bytes_to_client_total",
                          "Bytes from visitors to the client, per mapped port (absent where not counted).",
                          MetricType::Counter,
                          {}};
  MetricFamily from_by_port{"vellbrook_mapping_bytes_from_client_total",
                            "Bytes from the client to visitors, per mapped port (absent where not counted).",
                            MetricType::Counter,
                            {}};
  // Each mapping adds one sample to each per-port family, labelled by its mapped port.
  for (const auto& m : status.mappings) {
    // Label values are strings, so the port is written in decimal.
    const std::vector<ClientMetric::Label> port{{"mapped_port", std::to_string(m.mapped_port)}};
    open_by_port.metric.push_back(Sample(MetricType::Gauge, AsDouble(m.connections_open), port));
    total_by_port.metric.push_back(Sample(MetricType::Counter, AsDouble(m.connections_total), port));
    // A mapping whose bytes are not counted gets no sample, so its series is absent rather than a
    // false zero.
    if (m.bytes_to_client) {
      to_by_port.metric.push_back(Sample(MetricType::Counter, AsDouble(*m.bytes_to_client), port));
    }
    if (m.bytes_from_client) {
      from_by_port.metric.push_back(Sample(MetricType::Counter, AsDouble(*m.bytes_from_client), port));
    }
  }
  // Appends the four per-port families in a fixed order; the moved-from families are not read
  // again.
  for (auto* family : {&open_by_port, &total_by_port, &to_by_port, &from_by_port}) {
    families.push_back(std::move(*family));
  }
  MetricFamily by_thread{"vellbrook_relay_thread_connections_open",
                         "Relayed visitor connections open, per relay thread.",
                         MetricType::Gauge,
                         {}};
  // The thread label is the index in relay_thread_connections, 0 for the first thread.
  for (std::size_t i = 0; i < status.relay_thread_connections.size(); ++i) {
    by_thread.metric.push_back(
        Sample(MetricType::Gauge, AsDouble(status.relay_thread_connections[i]), {{"thread", std::to_string(i)}}));
  }
  families.push_back(std::move(by_thread));

  std::ostringstream out;
  // Families with no samples, such as refusals when nothing was refused, are still passed to the
  // serializer.
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace vellbrook::server::admin
