// The admin endpoint's documents, made from a status copy: the mappings as JSON and the
// metrics in Prometheus text exposition. Pure functions, so they are tested on their own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/status.h"

namespace vellbrook::server::admin {

// One object per mapping, its fields in a fixed order; counts nobody keeps are null.
nlohmann::ordered_json MappingsJson(const std::vector<MappingStatus>& mappings);

// Gauges, totals, refusals by reason and per-mapping series labelled by mapped port only, so
// that the number of series stays bounded by the number of ports.
std::string MetricsText(const ServerStatus& status);

}  // namespace vellbrook::server::admin
