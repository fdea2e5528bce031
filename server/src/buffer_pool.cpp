// Kernel pipes for splice() on Linux.
#include "buffer_pool.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

namespace vellbrook::server {

PipePool::~PipePool() {
  for (const Pipe& pipe : idle_) {
    close(pipe.read_end);
    close(pipe.write_end);
  }
}

Pipe PipePool::Take() {
  if (!idle_.empty()) {
    const Pipe pipe = idle_.back();
    idle_.pop_back();
    return pipe;
  }
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  // A larger pipe moves more per call; failing to grow it only costs speed.
  fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return {ends[0], ends[1]};
}

void PipePool::Give(Pipe pipe, bool empty) {
  if (!pipe.Valid()) return;
  if (empty && idle_.size() < max_idle_) {
    idle_.push_back(pipe);
    return;
  }
  close(pipe.read_end);
  close(pipe.write_end);
}

}  // namespace vellbrook::server
#endif
