// The process heap. Blocks are tracked so tests can count them and so a machine
// shutdown releases what the driver keeps for the life of the process.
#include "faults.h"
#include "sync.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

struct Heap {
  std::mutex mutex;
  std::unordered_set<void*> blocks;
};

Heap& heap() {
  static Heap* h = new Heap;
  return *h;
}

const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(uintptr_t(0x7FFE0000));

}  // namespace

namespace winapi {

size_t liveHeapBlocks() {
  std::lock_guard guard(heap().mutex);
  return heap().blocks.size();
}

namespace heapstate {
void releaseAll() {
  std::unordered_set<void*> blocks;
  {
    std::lock_guard guard(heap().mutex);
    blocks.swap(heap().blocks);
  }
  for (void* block : blocks) std::free(block);
}
}  // namespace heapstate

}  // namespace winapi

using namespace winapi;

extern "C" {

HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD error;
  if (faults::hit(Fault::HeapAlloc, &error)) {
    SetLastError(error);
    return nullptr;
  }
  // A zero-byte request still answers a distinct block, as the platform does.
  void* block = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, dwBytes ? dwBytes : 1) : std::malloc(dwBytes ? dwBytes : 1);
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard guard(heap().mutex);
  heap().blocks.insert(block);
  return block;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (hHeap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpMem) return TRUE;
  {
    std::lock_guard guard(heap().mutex);
    // A block the heap never gave out is refused instead of corrupting it.
    if (heap().blocks.erase(lpMem) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::free(lpMem);
  return TRUE;
}

}  // extern "C"
