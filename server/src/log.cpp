// The log: a level filter and a single write per line, so that lines never interleave.
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vellbrook::server {
namespace {

// Level filter shared by every caller as a plain global. LogEnabled passes a level whose number is
// at most this one, so the default kInfo (2) lets error, warning and info through and drops debug
// (3).
LogLevel g_level = LogLevel::kInfo;
// Chooses the output form in WriteLogLine: "<N>message" when set by SetJournalPrefixes(true),
// otherwise the timestamped form.
bool g_journal = false;

// syslog priorities, as journald reads them from a "<N>" prefix.
int JournalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return 3;
    case LogLevel::kWarning: return 4;
    case LogLevel::kInfo: return 6;
    case LogLevel::kDebug: return 7;
  }
  // A value outside the four enumerators is logged at the journal's info priority.
  return 6;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  return "?";
}

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  if (name == "error") return LogLevel::kError;
  // "warn" is the one alias; any other spelling, upper case included, gives nullopt.
  if (name == "warning" || name == "warn") return LogLevel::kWarning;
  if (name == "info") return LogLevel::kInfo;
  if (name == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

void SetLogLevel(LogLevel level) { g_level = level; }
// Relies on the enum's numbering: error 0 < warning 1 < info 2 < debug 3.
bool LogEnabled(LogLevel level) { return level <= g_level; }

void SetJournalPrefixes(bool on) { g_journal = on; }

void WriteLogLine(LogLevel level, const std::string& message) {
  if (g_journal) {
    // The journal stamps each line itself and shows the priority.
    std::string line(1, '<');
    // Priorities are single digits (3 to 7), so adding '0' gives the character; a warning starts
    // "<4>".
    line += static_cast<char>('0' + JournalPriority(level));
    line += '>';
    line += message;
    line += '\n';
    // The whole line goes out in one fwrite, then a flush so it reaches the sink at once.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // Milliseconds within the current second, 0 to 999; 1234567 ms since the epoch gives 567.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#ifdef _WIN32
  // Fills the caller's tm rather than a shared static; the Windows form takes its arguments in the
  // other order.
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // Adding 1000 and dropping the first digit pads to three places: 7 becomes "1007", then "007".
  std::string line = std::string(stamp) + "." + std::to_string(1000 + millis).substr(1) + "Z " +
                     std::string(LogLevelName(level)) + " " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vellbrook::server
