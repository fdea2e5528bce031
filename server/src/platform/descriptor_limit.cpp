// RLIMIT_NOFILE (POSIX; Windows has no such per-process limit on sockets).
#include "platform/descriptor_limit.h"

#include "common/limits.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace vellbrook::server {
std::optional<DescriptorLimit> RaiseDescriptorLimit() {
#ifdef _WIN32
  return std::nullopt;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  DescriptorLimit result;
  result.before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  result.now = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
  return result;
#endif
}

namespace {
// Every mapping's control connection and listeners, each relay thread's own descriptors, and
// what is kept spare and for pending connections: all but the relayed connections.
std::uint64_t FixedDescriptors(const Config& config) {
  const std::uint64_t threads = RelayThreads(config);
#ifdef __linux__
  const std::uint64_t per_mapping = kMappingDescriptors;
#else
  const std::uint64_t per_mapping = 1 + threads;  // a listener per relay thread
#endif
  return kSpareDescriptors + config.max_pending + std::uint64_t{config.max_mappings} * per_mapping +
         threads * kRelayThreadDescriptors;
}
}  // namespace

std::uint64_t DescriptorsNeeded(const Config& config) {
  return FixedDescriptors(config) + std::uint64_t{config.max_mappings} * config.max_connections_per_mapping * 2;
}

std::string DescribeDescriptorBudget(const Config& config, std::optional<DescriptorLimit> limit) {
  const std::uint64_t needed = DescriptorsNeeded(config);
  if (!limit) return "the configured caps need up to " + std::to_string(needed) + " sockets";
  std::string text = "open file limit " + std::to_string(limit->now);
  if (limit->now != limit->before) text += " (raised from " + std::to_string(limit->before) + ")";
  text += "; the configured caps need up to " + std::to_string(needed);
  if (limit->now >= needed) return text;
  const std::uint64_t fixed = FixedDescriptors(config);
  const std::uint64_t relayed = limit->now > fixed ? (limit->now - fixed) / 2 : 0;
  return text + ", so at most about " + std::to_string(relayed) +
         " relayed connections can be open at once (raise LimitNOFILE or lower the caps)";
}

}  // namespace vellbrook::server
