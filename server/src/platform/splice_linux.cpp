// Kernel pipes and splice() for the relay (Linux only).
#include "platform/splice_linux.h"

#ifdef __linux__
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <asio/error.hpp>

namespace vellbrook::server {
namespace {

// Both splice calls use these flags: NONBLOCK makes a splice that would wait on the pipe return
// EAGAIN instead, and MOVE is only a hint to the kernel.
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
asio::error_code LastError() { return {errno, asio::error::get_system_category()}; }

}  // namespace

// Only idle pipes are known here; a pipe still lent out is counted in open_ but is closed by
// whoever holds it.
PipePool::~PipePool() {
  for (const Pipe& pipe : idle_) {
    close(pipe.read_end);
    close(pipe.write_end);
  }
}

// Idle pipes are reused last-in first-out; a new pipe counts against max_pipes_ from the moment it
// exists.
Pipe PipePool::Take() {
  if (!idle_.empty()) {
    const Pipe pipe = idle_.back();
    idle_.pop_back();
    return pipe;
  }
  if (open_ >= max_pipes_) return {};
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  ++open_;
  // A larger pipe moves more per call; failing to grow it only costs speed.
  int size = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  // When growing fails, the size actually in force is read instead, so `buffers` still matches the
  // real pipe.
  if (size < 0) size = fcntl(ends[1], F_GETPIPE_SZ);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // E.g. a granted 1 MiB with 4096-byte pages gives 256 buffers; if both fcntl calls fail, size is
  // -1 and buffers is 0.
  return {ends[0], ends[1], size > 0 && page > 0 ? static_cast<std::size_t>(size) / page : 0};
}

// An invalid Pipe from a failed Take is ignored and leaves open_ alone; closing a pipe frees a
// slot for the next Take.
void PipePool::Give(Pipe pipe, bool empty) {
  if (!pipe.Valid()) return;
  if (empty && idle_.size() < max_idle_) {
    idle_.push_back(pipe);
    return;
  }
  close(pipe.read_end);
  close(pipe.write_end);
  --open_;
}

// EINTR retries; EAGAIN returns 0 without touching `ec`; a 0 from the socket is its end of stream.
std::size_t SpliceIntoPipe(int from, const Pipe& pipe, asio::error_code& ec) {
  for (;;) {
    // The pipe is empty here, so "would block" can only mean that `from` has nothing.
    const ssize_t n = splice(from, nullptr, pipe.write_end, nullptr, PipePool::kPipeSize, kSpliceFlags);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN) {
      ec = LastError();
    }
    return 0;
  }
}

std::size_t SpliceFromPipe(const Pipe& pipe, int to, std::size_t size, asio::error_code& ec) {
  for (;;) {
    const ssize_t n = splice(pipe.read_end, nullptr, to, nullptr, size, kSpliceFlags);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // A splice that returns 0 is reported to the caller as broken_pipe.
      ec = asio::error::broken_pipe;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN) {
      ec = LastError();
    }
    return 0;
  }
}

}  // namespace vellbrook::server
#endif
