// Working memory of the program (texts read from controls, buffers).
// On Windows it comes from the process heap; when an allocation fails the program
// reports the fatal error and ends, so callers never see a null block.
#pragma once

#include <cstddef>

namespace vellbrook {

void* AllocateMemory(std::size_t bytes);
void ReleaseMemory(void* block) noexcept;

}  // namespace vellbrook
