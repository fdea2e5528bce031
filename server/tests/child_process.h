// A program started as a script would start it, its output read from a pipe (POSIX only).
#pragma once

#include <string>
#include <vector>

namespace vellbrook::server::testing_support {

// Killed if a test leaves it running.
class ChildProcess {
 public:
  // args[0] is the program. With `with_stderr`, standard error goes into the same pipe.
  explicit ChildProcess(std::vector<std::string> args, bool with_stderr = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // One line of output, waiting at most `limit_ms`; what came before the end, with "<end>".
  std::string ReadLine(int limit_ms = 10000);
  void Signal(int signal);
  // The exit status (128 + signal when killed), or -1 when it has not exited within `limit_ms`.
  int Wait(int limit_ms = 10000);

 private:
  int pid_ = -1;
  int output_ = -1;
  bool waited_ = false;
};

}  // namespace vellbrook::server::testing_support
