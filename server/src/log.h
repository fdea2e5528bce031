// One line per event on stderr: "<time> <level> <message>", or "<N>message" for the journal.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace vellbrook::server {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

std::optional<LogLevel> ParseLogLevel(std::string_view name);
std::string_view LogLevelName(LogLevel level);
void SetLogLevel(LogLevel level);
// Lines become "<priority>message" for the journal instead of "<time> <level> <message>".
void SetJournalPrefixes(bool on);
bool LogEnabled(LogLevel level);
void WriteLogLine(LogLevel level, const std::string& message);

template <typename... Parts>
void Log(LogLevel level, const Parts&... parts) {
  if (!LogEnabled(level)) return;
  std::ostringstream line;
  (line << ... << parts);
  WriteLogLine(level, line.str());
}

}  // namespace vellbrook::server
