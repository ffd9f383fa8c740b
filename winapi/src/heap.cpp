// The process heap. Blocks are tracked so tests can count them, so a machine
// shutdown releases what the driver keeps for the life of the process, and so
// a block the heap never gave out is refused. Each block carries a small
// header that links it into one of many buckets, chosen by its address, each
// with a lock of its own: threads freeing different blocks rarely meet.
#include "faults.h"
#include "sync.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct alignas(16) BlockHeader {
  BlockHeader* next;  // in its bucket
};
static_assert(sizeof(BlockHeader) == 16);

constexpr size_t kBucketBits = 10;

struct alignas(64) Bucket {
  winapi::sync::Lock lock;
  BlockHeader* head = nullptr;  // guarded by lock
};

struct Heap {
  Bucket buckets[size_t{1} << kBucketBits];
  std::atomic<size_t> live{0};
};

Heap& heap() {
  static Heap* h = new Heap;
  return *h;
}

void* userPart(BlockHeader* header) { return header + 1; }

Bucket& bucketOf(const void* block) {
  auto value = uint64_t(reinterpret_cast<uintptr_t>(block) >> 4);
  return heap().buckets[(value * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits)];
}

const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(uintptr_t(0x7FFE0000));

}  // namespace

namespace winapi {

size_t liveHeapBlocks() { return heap().live.load(std::memory_order_relaxed); }

namespace heapstate {
void releaseAll() {
  for (Bucket& bucket : heap().buckets) {
    BlockHeader* chain;
    {
      sync::Guard guard(bucket.lock);
      chain = bucket.head;
      bucket.head = nullptr;
    }
    while (chain) {
      BlockHeader* next = chain->next;
      std::free(chain);
      heap().live.fetch_sub(1, std::memory_order_relaxed);
      chain = next;
    }
  }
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
  auto* header = dwBytes <= SIZE_MAX - sizeof(BlockHeader)
                     ? static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + dwBytes))
                     : nullptr;
  if (!header) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* block = userPart(header);
  if (dwFlags & HEAP_ZERO_MEMORY) std::memset(block, 0, dwBytes);
  Bucket& bucket = bucketOf(block);
  {
    sync::Guard guard(bucket.lock);
    header->next = bucket.head;
    bucket.head = header;
  }
  heap().live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (hHeap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpMem) return TRUE;
  Bucket& bucket = bucketOf(lpMem);
  BlockHeader* found = nullptr;
  {
    sync::Guard guard(bucket.lock);
    // Only our own headers are read: a pointer the heap never gave out is
    // refused instead of corrupting it.
    for (BlockHeader** link = &bucket.head; *link; link = &(*link)->next) {
      if (userPart(*link) == lpMem) {
        found = *link;
        *link = found->next;
        break;
      }
    }
  }
  if (!found) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::free(found);
  heap().live.fetch_sub(1, std::memory_order_relaxed);
  return TRUE;
}

}  // extern "C"
