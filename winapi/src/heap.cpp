// The process heap. Blocks are tracked so tests can count them, so a machine
// shutdown releases what the driver keeps for the life of the process, and so
// a block the heap never gave out is refused. Each block carries a small
// header that links it into one of many buckets, chosen by its address, each
// with a lock of its own: threads freeing different blocks rarely meet. A
// small block a thread frees is kept for that thread's next allocation of its
// size class, so a block that comes and goes with every transfer costs no
// trip to the C library.
#include "faults.h"
#include "immortal.h"
#include "sync.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// GCC names the address sanitizer with a macro, clang (the fuzzing builds) with a feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(ZK_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define ZK_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ZK_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ZK_POISON(address, size) ((void)(address), (void)(size))
#define ZK_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

struct alignas(16) BlockHeader {
  BlockHeader* next;  // in its bucket
  size_t capacity;    // bytes the block can hold
};
static_assert(sizeof(BlockHeader) == 16);

// Size classes of 16 bytes up to 256; a thread keeps a few blocks of each.
constexpr size_t kClassBytes = 16;
constexpr size_t kClasses = winapi::sync::ThreadState::kHeapClasses;
constexpr uint8_t kKeptPerClass = 8;

// The class of a block of that many bytes, or kClasses for a large one.
size_t classOf(size_t bytes) {
  const size_t cls = bytes == 0 ? 0 : (bytes - 1) / kClassBytes;
  return cls < kClasses ? cls : kClasses;
}

// A kept block is a free one: the sanitizer reports any use of it.
BlockHeader* takeKept(winapi::sync::ThreadState& self, size_t cls) {
  auto* spare = self.heapSpare[cls];
  if (!spare) return nullptr;
  auto* header = reinterpret_cast<BlockHeader*>(spare);
  self.heapSpare[cls] = spare->next;
  self.heapSpareCount[cls]--;
  ZK_UNPOISON(header + 1, header->capacity);
  return header;
}

bool keep(winapi::sync::ThreadState& self, BlockHeader* header) {
  size_t cls = classOf(header->capacity);
  if (cls >= kClasses || header->capacity != (cls + 1) * kClassBytes || self.heapSpareCount[cls] >= kKeptPerClass)
    return false;
  auto* spare = reinterpret_cast<winapi::sync::SpareRecord*>(header);
  spare->next = self.heapSpare[cls];
  self.heapSpare[cls] = spare;
  self.heapSpareCount[cls]++;
  ZK_POISON(header + 1, header->capacity);
  return true;
}

constexpr size_t kBucketBits = 10;

struct alignas(64) Bucket {
  winapi::sync::Lock lock;
  BlockHeader* head = nullptr;  // guarded by lock
};

struct Heap {
  Bucket buckets[size_t{1} << kBucketBits];
  std::atomic<size_t> live{0};
};

// Blocks outlive static destructors.
constinit winapi::Immortal<Heap> gHeap;

Heap& heap() { return gHeap.value; }

// The C library's part, off the entry points' usual paths.
[[gnu::noinline]] ZK_ENTRY_ABI BlockHeader* makeBlock(size_t capacity) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + capacity));
  if (header) header->capacity = capacity;
  return header;
}

[[gnu::noinline]] ZK_ENTRY_ABI void release(BlockHeader* header) { std::free(header); }

// Without a call out of the entry point, which would cost it its register
// saving: a word at a time, kept from being turned back into memset.
inline void zeroFill(void* block, size_t bytes) {
  auto* at = static_cast<unsigned char*>(block);
  const uint64_t zero = 0;
  for (; bytes >= sizeof zero; bytes -= sizeof zero, at += sizeof zero) {
    std::memcpy(at, &zero, sizeof zero);
    asm("" : "+r"(at));
  }
  for (; bytes; --bytes) *at++ = 0;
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
  // A thread the platform does not know yet keeps no blocks: the heap gives it no state.
  sync::ThreadState* self = sync::tCurrentThread;
  const size_t cls = classOf(dwBytes);
  BlockHeader* header = self && cls < kClasses ? takeKept(*self, cls) : nullptr;
  if (!header) {
    // Small blocks are made to their class's size, so any block of the class serves.
    const size_t capacity = cls < kClasses ? (cls + 1) * kClassBytes : dwBytes;
    header = capacity <= SIZE_MAX - sizeof(BlockHeader) ? makeBlock(capacity) : nullptr;
    if (!header) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  void* block = userPart(header);
  // The class's room past the bytes asked for is outside the block: the sanitizer reports its use.
  ZK_POISON(static_cast<char*>(block) + dwBytes, header->capacity - dwBytes);
  if (dwFlags & HEAP_ZERO_MEMORY) zeroFill(block, dwBytes);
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
  ZK_UNPOISON(userPart(found), found->capacity);
  sync::ThreadState* self = sync::tCurrentThread;
  if (!self || !keep(*self, found)) release(found);
  heap().live.fetch_sub(1, std::memory_order_relaxed);
  return TRUE;
}

}  // extern "C"
