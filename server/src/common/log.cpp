// The log: a level filter, a bounded queue drained by a writer thread, and the limiter of
// repeated lines.
#include "common/log.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/utc_time.h"

namespace vellbrook::server {
namespace {

using Clock = std::chrono::steady_clock;

// Distinct keys the limiter follows at once; beyond them, all new keys share one.
constexpr std::size_t kRepeatKeysMax = 4096;

std::atomic<LogLevel> g_level{LogLevel::kInfo};
std::atomic<bool> g_journal{false};

// syslog priorities, as journald reads them from a "<N>" prefix.
char JournalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return '3';
    case LogLevel::kWarning: return '4';
    case LogLevel::kInfo: return '6';
    case LogLevel::kDebug: return '7';
  }
  return '6';
}

std::string Stamped(LogLevel level, const std::string& raw_message) {
  const std::string message = EscapeLogText(raw_message);
  if (g_journal.load(std::memory_order_relaxed)) {
    std::string line(1, '<');
    line += JournalPriority(level);
    line += '>';
    line += message;
    line += '\n';
    return line;
  }
  return FormatUtc(std::chrono::system_clock::now(), UtcDigits::kMilliseconds) + " " +
         std::string(LogLevelName(level)) + " " + message + "\n";
}

std::string WithThousands(std::uint64_t n) {
  // Built forwards rather than by insert(), which GCC 12 at -O3 misreads as an overlapping copy.
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Straight to descriptor 2, not through stdio: a stdio stream would hold its lock while the
// write blocks, and whoever flushes stderr at exit would wait on it for ever.
void WriteAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
#ifdef _WIN32
    const int n = _write(2, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
    const ssize_t n = write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return;  // the log is gone; nothing better to do with the lines
    done += static_cast<std::size_t>(n);
  }
}

class Writer {
 public:
  void Push(std::string line) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kQueuedLogLinesMax) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    if (!started_) {
      started_ = true;
      // Never joined: a sink blocked for good must not hold the process at exit.
      std::thread([this] { Run(); }).detach();
    }
    wake_.notify_one();
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0; });
      std::deque<std::string> batch;
      batch.swap(queue_);
      const std::uint64_t lost = dropped_;
      dropped_ = 0;
      writing_ = true;
      lock.unlock();
      std::string text;
      for (const auto& line : batch) text += line;
      // The lines dropped before this batch was taken are counted here, after lines that were
      // queued before them; the count is what matters.
      if (lost > 0) {
        text += Stamped(LogLevel::kWarning,
                        "lost " + WithThousands(lost) + " log lines: the log output could not keep up");
      }
      WriteAll(text);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  bool started_ = false;
  bool writing_ = false;
};

Writer& TheWriter() {
  static Writer* writer = new Writer;  // never destroyed: its thread may outlive main()
  return *writer;
}

struct Repeat {
  Clock::time_point window_start;
  std::size_t shown = 0;
  std::uint64_t suppressed = 0;
  LogLevel level = LogLevel::kWarning;
};

class RepeatLimiter {
 public:
  bool Allowed(LogLevel level, const std::string& wanted_key) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    const std::string& key = repeats_.size() >= kRepeatKeysMax && !repeats_.contains(wanted_key) ? kOtherKey
                                                                                                 : wanted_key;
    auto [it, fresh] = repeats_.try_emplace(key);
    Repeat& repeat = it->second;
    if (fresh || now - repeat.window_start >= kRepeatWindow) {
      if (!fresh) Summarise(key, repeat);
      repeat = Repeat{now, 0, 0, level};
    }
    if (repeat.shown < kRepeatsShown) {
      ++repeat.shown;
      return true;
    }
    ++repeat.suppressed;
    return false;
  }

  void Flush() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = repeats_.begin(); it != repeats_.end();) {
      if (now - it->second.window_start >= kRepeatWindow) {
        Summarise(it->first, it->second);
        it = repeats_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  static void Summarise(const std::string& key, const Repeat& repeat) {
    if (repeat.suppressed == 0 || !LogEnabled(repeat.level)) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kRepeatWindow).count();
    TheWriter().Push(Stamped(repeat.level, key + ": ... and " + WithThousands(repeat.suppressed) +
                                               " more like this in the last " + std::to_string(seconds) + " s"));
  }

  inline static const std::string kOtherKey = "other repeated events";
  std::mutex mutex_;
  std::unordered_map<std::string, Repeat> repeats_;
};

RepeatLimiter& TheLimiter() {
  static RepeatLimiter limiter;
  return limiter;
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape_byte = [&out](unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      out += '\t';
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      escape_byte(byte);
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else {
      // UTF-8 passes when it is well formed and not a C1 control (U+0080 to U+009F, which
      // some terminals obey like ESC); any other byte from 0x80 up is escaped on its own.
      const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
      bool valid = length > 0 && byte <= 0xf4 && i + length <= text.size();
      std::uint32_t code = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0fu : byte & 0x1fu;
      for (std::size_t k = 1; valid && k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xc0) == 0x80;
        code = (code << 6) | (next & 0x3fu);
      }
      valid = valid && code >= 0xa0 && !(length == 3 && code < 0x800) &&
              !(length == 4 && (code < 0x10000 || code > 0x10ffff)) && !(code >= 0xd800 && code <= 0xdfff);
      if (valid) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        escape_byte(byte);
        ++i;
      }
    }
  }
  return out;
}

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
  if (name == "warning" || name == "warn") return LogLevel::kWarning;
  if (name == "info") return LogLevel::kInfo;
  if (name == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

void SetLogLevel(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }
bool LogEnabled(LogLevel level) { return level <= g_level.load(std::memory_order_relaxed); }

void SetJournalPrefixes(bool on) { g_journal.store(on, std::memory_order_relaxed); }

void WriteLogLine(LogLevel level, const std::string& message) { TheWriter().Push(Stamped(level, message)); }

bool FlushLog(std::chrono::milliseconds limit) { return TheWriter().Flush(limit); }

bool RepeatAllowed(LogLevel level, const std::string& key) { return TheLimiter().Allowed(level, key); }
void FlushRepeatedLogs() { TheLimiter().Flush(); }

}  // namespace vellbrook::server
