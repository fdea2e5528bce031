// RFC 3339 times in UTC.
#include "common/utc_time.h"

#include <ctime>

namespace vellbrook::server {

std::string FormatUtc(std::chrono::system_clock::time_point time, UtcDigits digits) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(time);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = text;
  if (digits == UtcDigits::kMilliseconds) {
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000;
    // The remainder is padded to three digits through 1000 + millis: 7 gives "1007", and cutting
    // the first character leaves "007".
    out += "." + std::to_string(1000 + millis).substr(1);
  }
  return out + "Z";
}

}  // namespace vellbrook::server
