// Buffers that relays borrow only while data moves through a direction of a connection (Linux
// borrows kernel pipes instead, see splice_linux.h). An idle connection holds none, so a
// thousand idle connections cost no buffer memory.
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

}  // namespace vellbrook::server
