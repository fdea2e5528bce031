// Times as the log and the admin endpoint print them: RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <string>

namespace vellbrook::server {

enum class UtcDigits { kSeconds, kMilliseconds };

// 2026-12-12T14:02:04Z, or 2026-12-12T14:02:04.123Z with milliseconds (cut, not rounded).
std::string FormatUtc(std::chrono::system_clock::time_point time, UtcDigits digits = UtcDigits::kSeconds);

}  // namespace vellbrook::server
