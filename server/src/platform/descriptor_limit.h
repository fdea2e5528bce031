// The process's limit on open descriptors (POSIX RLIMIT_NOFILE), and how many the configured
// caps could need, so that the server can say at start what it can really hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"

namespace vellbrook::server {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found at start
  std::uint64_t now = 0;     // the soft limit after raising it to the hard limit
};

// Raises the soft limit to the hard one. nullopt where the platform has no such limit.
std::optional<DescriptorLimit> RaiseDescriptorLimit();

// Descriptors the caps could take at once: every mapping's control connection and listener,
// two per relayed connection, the pending control connections, the relay threads' pipes, and
// a margin for the control listeners, the admin endpoint and the log.
std::uint64_t DescriptorsNeeded(const Config& config);

// The start-up line: the limit, what the caps need, and, when the limit is lower, how many
// relayed connections fit. Empty `limit`: the platform has none to compare with.
std::string DescribeDescriptorBudget(const Config& config, std::optional<DescriptorLimit> limit);

}  // namespace vellbrook::server
