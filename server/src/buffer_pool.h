// What relays borrow only while data moves through a direction of a connection: buffers
// everywhere, and on Linux kernel pipes for splice(), which moves the data without copying it
// into this process. An idle connection holds neither, so a thousand idle connections cost no
// buffer memory.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace vellbrook::server {

class BufferPool {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit BufferPool(std::size_t max_idle) : max_idle_(max_idle) {}

  std::unique_ptr<char[]> Take() {
    if (idle_.empty()) return std::make_unique_for_overwrite<char[]>(kBufferSize);
    auto buffer = std::move(idle_.back());
    idle_.pop_back();
    return buffer;
  }

  void Give(std::unique_ptr<char[]> buffer) {
    if (buffer && idle_.size() < max_idle_) idle_.push_back(std::move(buffer));
  }

 private:
  std::size_t max_idle_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

#ifdef __linux__
// An empty pipe, non-blocking at both ends.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool Valid() const { return read_end >= 0; }
};

class PipePool {
 public:
  static constexpr std::size_t kPipeSize = 1024 * 1024;  // asked for; the system may give less

  explicit PipePool(std::size_t max_idle) : max_idle_(max_idle) {}
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  Pipe Take();  // an invalid Pipe when none can be made (out of descriptors)
  // `empty`: false when data may be left in it; such a pipe is closed, not kept.
  void Give(Pipe pipe, bool empty);

 private:
  std::size_t max_idle_;
  std::vector<Pipe> idle_;
};
#endif

}  // namespace vellbrook::server
