// One line per event on stderr: "<time> <level> <message>", or "<N>message" when stderr is the
// journal (which stamps lines itself and reads the priority N).
//
// Lines go through a bounded queue to a writer thread, so a sink that blocks (a pipe nobody
// reads, a stalled terminal) never stalls the io thread. When the queue is full, lines are
// dropped and counted, and once the sink takes lines again a line says how many were lost.
// Lines that anyone outside can cause (refusals, unreachable targets) go through LogRepeated,
// which lets a few of each kind through per 10 s and then one summary line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/limits.h"

namespace vellbrook::server {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

std::optional<LogLevel> ParseLogLevel(std::string_view name);
std::string_view LogLevelName(LogLevel level);
void SetLogLevel(LogLevel level);
// Lines become "<priority>message" for the journal instead of "<time> <level> <message>".
void SetJournalPrefixes(bool on);
bool LogEnabled(LogLevel level);
// Every line passes through this on its way out: a value that someone outside chose (a path,
// a header, a request's bytes) cannot start a line of its own or steer a terminal. Control
// characters other than tab (CR, LF, VT, ESC, ...), DEL, C1 controls and bytes that are not
// well-formed UTF-8 become "\xHH"; everything else, Chinese text included, is kept.
std::string EscapeLogText(std::string_view text);
// Queues one line (escaped as above); never blocks on the sink.
void WriteLogLine(LogLevel level, const std::string& message);
// Waits up to `limit` for the writer to hand every queued line to the sink; false if it could
// not (the sink is blocked). Called before the process exits.
bool FlushLog(std::chrono::milliseconds limit);

// Repeated lines: at most kRepeatsShown lines per `key` in each kRepeatWindow; the rest are
// counted, and "<key>: ... and 12,345 more like this in the last 10 s" follows when the window
// ends (on the next line of that key, or at the latest on FlushRepeatedLogs()).
bool RepeatAllowed(LogLevel level, const std::string& key);
// Writes the summaries of windows that have ended; the server calls it every kRepeatWindow.
void FlushRepeatedLogs();

template <typename... Parts>
void Log(LogLevel level, const Parts&... parts) {
  if (!LogEnabled(level)) return;
  std::ostringstream line;
  (line << ... << parts);
  WriteLogLine(level, line.str());
}

template <typename... Parts>
void LogRepeated(LogLevel level, const std::string& key, const Parts&... parts) {
  if (!LogEnabled(level) || !RepeatAllowed(level, key)) return;
  Log(level, parts...);
}

}  // namespace vellbrook::server
