/*
 * Starts a program with posix_spawn, sends its standard output (and standard error when asked)
 * into a pipe, and keeps the pipe's read end. ReadLine reads that pipe one byte at a time under a
 * poll time limit and marks a stopped read with "<end>". ReadLineMatching and Finish are built on
 * that marker. Wait reaps the child and sets waited_, which keeps the destructor from killing and
 * reaping it a second time. A failed spawn leaves pid_ at -1, which started() reports.
 */
#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

extern char** environ;

namespace vellbrook::server::testing_support {
namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}  // namespace

std::vector<std::string> Command(std::string program, std::vector<std::string> args) {
  args.insert(args.begin(), std::move(program));
  return args;
}

ChildProcess::ChildProcess(std::vector<std::string> args, bool with_stderr) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The child dies with the test (setpriv, util-linux), even when a crash skips the destructor:
  // no server or haproxy is left running after a failed run. It execs the program in place, so
  // the pid stays the program's.
  if (access(kSetpriv, X_OK) == 0) args.insert(args.begin(), {kSetpriv, "--pdeathsig", "KILL", "--"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that only the child's copies keep the pipe open; without
  // this a read would never see the end of output and would only stop on timeout.
  close(out[1]);
  output_ = out[0];
}

ChildProcess::~ChildProcess() {
  // A child already reaped by Wait is not signalled or waited for again.
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(output_);
}

std::string ChildProcess::ReadLine(int limit_ms) {
  std::string line;
  char c;
  pollfd p{output_, POLLIN, 0};
  // Reading single bytes leaves anything after the newline in the pipe for the next call. The loop
  // stops on a timeout, on a hang-up with nothing left to read, or on a failed read.
  while (poll(&p, 1, limit_ms) == 1 && read(output_, &c, 1) == 1) {
    if (c == '\n') {
      lines_.push_back(line);
      return line;
    }
    line += c;
  }
  // A partial line is returned with the marker and is not added to lines_.
  return line + "<end>";
}

std::string ChildProcess::ReadLineMatching(const std::string& pattern, int max_lines) {
  const std::regex wanted(pattern);
  for (int i = 0; i < max_lines; ++i) {
    const std::string line = ReadLine();
    if (line.ends_with("<end>")) return "<none>";
    if (std::regex_search(line, wanted)) return line;
  }
  return "<none>";
}

std::pair<std::string, int> ChildProcess::Finish() {
  std::string all;
  for (;;) {
    const std::string line = ReadLine();
    if (line.ends_with("<end>")) {
      // 5 is the length of "<end>". The trailing partial line is kept without an added newline.
      all += line.substr(0, line.size() - 5);
      break;
    }
    all += line + "\n";
  }
  return {all, Wait()};
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

int ChildProcess::Wait(int limit_ms) {
  // The child is checked every 10 ms, so the default 10000 ms makes at most 1000 checks.
  for (int waited = 0; waited < limit_ms; waited += 10) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      waited_ = true;
      // A child killed by signal 9 reports 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(10000);
  }
  return -1;
}

}  // namespace vellbrook::server::testing_support
