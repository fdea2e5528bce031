// The program's working memory for native builds: malloc underneath, with a count of
// live blocks so tests can prove that every text is freed, and a switch that makes
// allocations fail.
#pragma once

#include <cstddef>

namespace vellbrook::testing {

// Blocks handed out by AllocateMemory and not yet released.
std::size_t LiveBlocks() noexcept;

// While it lives, the allocation after `successes` more successful ones, and every one
// after it, returns null.
class AllocationFailure {
 public:
  explicit AllocationFailure(std::size_t successes) noexcept;
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;
};

}  // namespace vellbrook::testing
