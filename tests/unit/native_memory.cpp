// malloc-based AllocateMemory/ReleaseMemory for the native tests and the fuzz targets.
#include "native_memory.h"

#include <cstdlib>
#include <limits>

#include "core/memory.h"

namespace vellbrook {
namespace {

// Blocks handed out and not yet released; a failed malloc is not counted, and releasing null
// leaves the count unchanged.
std::size_t live = 0;
std::size_t successesLeft = std::numeric_limits<std::size_t>::max();

}  // namespace

void* AllocateMemory(std::size_t bytes) {
  if (successesLeft == 0) return nullptr;
  // The maximum value stands for no limit and is never counted down, so only a budget set by
  // AllocationFailure can reach zero.
  if (successesLeft != std::numeric_limits<std::size_t>::max()) --successesLeft;
  // A request for zero bytes asks malloc for one, so even an empty request yields a distinct block
  // that counts as live.
  void* block = std::malloc(bytes ? bytes : 1);
  if (block) ++live;
  return block;
}

void ReleaseMemory(void* block) noexcept {
  if (!block) return;
  --live;
  std::free(block);
}

namespace testing {

std::size_t LiveBlocks() noexcept { return live; }

AllocationFailure::AllocationFailure(std::size_t successes) noexcept { successesLeft = successes; }
AllocationFailure::~AllocationFailure() { successesLeft = std::numeric_limits<std::size_t>::max(); }

}  // namespace testing
}  // namespace vellbrook
