// Linux only: kernel pipes and splice(), which move relayed data between two sockets without
// copying it into this process. A pipe is borrowed only while data moves, like a buffer.
#pragma once
#ifdef __linux__

#include <cstddef>
#include <vector>

#include <asio/error_code.hpp>

namespace vellbrook::server {

// An empty pipe, non-blocking at both ends.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  // Its buffers (pages): a splice into it moves at least one byte per buffer it fills, so one
  // that moved fewer bytes than this stopped for another reason than a full pipe.
  std::size_t buffers = 0;
  bool Valid() const { return read_end >= 0; }
};

// At most `max_pipes` pipes at once, lent or idle, so that their descriptors (and the kernel
// memory of those that hold data for a slow reader) are bounded; of them, up to `max_idle` are
// kept for the next borrower.
class PipePool {
 public:
  static constexpr std::size_t kPipeSize = 1024 * 1024;  // asked for; the system may give less

  PipePool(std::size_t max_pipes, std::size_t max_idle) : max_pipes_(max_pipes), max_idle_(max_idle) {}
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // An invalid Pipe when all `max_pipes` are lent or none can be made (out of descriptors).
  Pipe Take();
  // `empty`: false when data may be left in it; such a pipe is closed, not kept.
  void Give(Pipe pipe, bool empty);
  std::size_t Open() const { return open_; }  // lent or idle

 private:
  std::size_t max_pipes_;
  std::size_t max_idle_;
  std::size_t open_ = 0;
  std::vector<Pipe> idle_;
};

// Moves what socket `from` has now (up to the pipe's size) into the empty `pipe`. Returns the
// bytes moved; 0 with `ec` set to eof at the end of the stream, 0 with `ec` clear when `from`
// has nothing for the moment, 0 with another error.
std::size_t SpliceIntoPipe(int from, const Pipe& pipe, asio::error_code& ec);
// Moves up to `size` bytes from `pipe` into socket `to`. Returns the bytes moved; 0 with `ec`
// clear when `to` cannot take more for the moment; 0 with an error.
std::size_t SpliceFromPipe(const Pipe& pipe, int to, std::size_t size, asio::error_code& ec);

}  // namespace vellbrook::server

#endif
