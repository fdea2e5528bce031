// Working memory from the process heap. A failed allocation is fatal: the error box
// names the size asked for and the process ends, so no caller ever sees null.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "app/shell.h"
#include "core/memory.h"

namespace vellbrook {
namespace {

#ifdef VELLBROOK_FAULTS
// Test-only builds: VELLBROOK_FAULT=alloc:N fails the N-th allocation of a text or buffer, and
// VELLBROOK_FAULT=alloc-size:N the first one of exactly N bytes (a text of a known length).
long FaultNumber(const char* prefix) {
  const char* fault = std::getenv("VELLBROOK_FAULT");
  const std::size_t length = std::strlen(prefix);
  return fault && std::strncmp(fault, prefix, length) == 0 ? std::strtol(fault + length, nullptr, 10) : 0L;
}
long FailingAllocation() {
  static const long n = FaultNumber("alloc:");
  return n;
}
long FailingAllocationSize() {
  static const long n = FaultNumber("alloc-size:");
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
  static bool sizeFailed = false;
  if (!sizeFailed && FailingAllocationSize() > 0 && bytes == static_cast<std::size_t>(FailingAllocationSize())) {
    sizeFailed = true;
    ReportAllocationFailure(bytes);
  }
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
