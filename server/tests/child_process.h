// A program started as a script would start it, its output read from a pipe (POSIX only): the
// one process helper of the server's and the command-line client's tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vellbrook::server::testing_support {

// `program` followed by `args`.
std::vector<std::string> Command(std::string program, std::vector<std::string> args);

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
  // The first line from now on in which the regular expression `pattern` is found; "<none>"
  // when the output ends first or `max_lines` lines pass.
  std::string ReadLineMatching(const std::string& pattern, int max_lines = 200);
  // Every whole line read so far, in order.
  const std::vector<std::string>& LinesRead() const { return lines_; }
  // Everything it prints from now until its output ends, and then its exit status.
  std::pair<std::string, int> Finish();
  void Signal(int signal);
  // The exit status (128 + signal when killed), or -1 when it has not exited within `limit_ms`.
  int Wait(int limit_ms = 10000);

 private:
  int pid_ = -1;
  int output_ = -1;
  bool waited_ = false;
  std::vector<std::string> lines_;
};

}  // namespace vellbrook::server::testing_support
