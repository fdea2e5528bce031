// Working memory from the process heap. A failed allocation is fatal: the error box
// names the size asked for and the process ends, so no caller ever sees null.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "app/shell.h"

namespace vellbrook {
namespace {

#ifdef VELLBROOK_FAULTS
// Test-only builds: VELLBROOK_FAULT=alloc:N fails the N-th allocation of a text or buffer.
long FailingAllocation() {
  static const long n = [] {
    const char* fault = std::getenv("VELLBROOK_FAULT");
    return fault && std::strncmp(fault, "alloc:", 6) == 0 ? std::strtol(fault + 6, nullptr, 10) : 0L;
  }();
  return n;
}
#endif

void* HeapAllocateOrDie(std::size_t bytes) {
  if (void* block = HeapAlloc(GetProcessHeap(), 0, bytes ? bytes : 1)) return block;
  ReportAllocationFailure(bytes);
}

}  // namespace

void* AllocateMemory(std::size_t bytes) {
#ifdef VELLBROOK_FAULTS
  static long count = 0;
  if (++count == FailingAllocation()) ReportAllocationFailure(bytes);
#endif
  return HeapAllocateOrDie(bytes);
}

void ReleaseMemory(void* block) noexcept {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace vellbrook

// Every other allocation of the program comes from the same heap and fails the same way.
void* operator new(std::size_t bytes) { return vellbrook::HeapAllocateOrDie(bytes); }
void* operator new[](std::size_t bytes) { return vellbrook::HeapAllocateOrDie(bytes); }
void operator delete(void* block) noexcept { vellbrook::ReleaseMemory(block); }
void operator delete[](void* block) noexcept { vellbrook::ReleaseMemory(block); }
void operator delete(void* block, std::size_t) noexcept { vellbrook::ReleaseMemory(block); }
void operator delete[](void* block, std::size_t) noexcept { vellbrook::ReleaseMemory(block); }
