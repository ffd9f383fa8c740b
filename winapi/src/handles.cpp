#include "handles.h"

#include "immortal.h"
#include "sync.h"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace winapi::handles {
namespace {

// Handle value: (generation << 16 | slot + 1) << 2, so never 0, never -1, and a
// multiple of 4 like the platform's.
constexpr uintptr_t kSlotBits = 16;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;

// Lookups take only their slot's own lock: handles of different objects never
// meet. Slots sit in chunks that never move once made; inserting and closing
// take the table's lock for the free list.
struct alignas(64) Slot {
  sync::Lock lock;
  uint32_t generation = 1;  // guarded by lock
  ObjectPtr object;         // guarded by lock
};

constexpr size_t kChunkBits = 8;
constexpr size_t kChunkSize = size_t{1} << kChunkBits;
constexpr size_t kChunks = (kSlotMask + kChunkSize - 1) / kChunkSize;

struct Table {
  std::mutex mutex;
  std::atomic<Slot*> chunks[kChunks] = {};
  size_t used = 0;             // slots handed out at least once; guarded by mutex
  std::vector<size_t> free;    // guarded by mutex
  std::atomic<size_t> live{0};
};

// Static destructors may still close handles.
constinit Immortal<Table> gTable;

Table& table() { return gTable.value; }

Slot* slotAt(Table& t, size_t slot) {
  Slot* chunk = t.chunks[slot >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk[slot & (kChunkSize - 1)] : nullptr;
}

HANDLE encode(size_t slot, uint32_t generation) {
  uintptr_t value = ((uintptr_t(generation) << kSlotBits) | (slot + 1)) << 2;
  return reinterpret_cast<HANDLE>(value);
}

bool decode(HANDLE handle, size_t* slot, uint32_t* generation) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  const size_t index = (value >> 2) & kSlotMask;
  // 0 names no slot and -1 is no multiple of 4.
  if ((value & 3) != 0 || index == 0) return false;
  *slot = index - 1;
  *generation = uint32_t(value >> (kSlotBits + 2));
  return true;
}

}  // namespace

HANDLE insert(ObjectPtr object) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  size_t slot;
  if (!t.free.empty()) {
    slot = t.free.back();
    t.free.pop_back();
  } else {
    if (t.used >= kSlotMask) return nullptr;
    slot = t.used;
    auto& chunk = t.chunks[slot >> kChunkBits];
    if (!chunk.load(std::memory_order_relaxed)) {
      Slot* made = new (std::nothrow) Slot[kChunkSize];
      if (!made) return nullptr;
      chunk.store(made, std::memory_order_release);
    }
    ++t.used;
  }
  Slot& s = *slotAt(t, slot);
  uint32_t generation;
  {
    sync::Guard guard(s.lock);
    s.object = std::move(object);
    generation = s.generation;
  }
  t.live.fetch_add(1, std::memory_order_relaxed);
  return encode(slot, generation);
}

namespace {

// The slot a handle names, locked, when it holds a live object of the kind.
template <bool kCheckKind>
[[gnu::always_inline]] inline Slot* lockSlot(HANDLE handle, ObjectKind kind) noexcept {
  size_t slot;
  uint32_t generation;
  if (decode(handle, &slot, &generation)) {
    if (Slot* s = slotAt(table(), slot)) {
      s->lock.lock();
      if (s->object && s->generation == generation && (!kCheckKind || s->object->kind() == kind)) return s;
      s->lock.unlock();
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// The one lookup: the kind, when asked for, is checked under the slot's lock,
// so a handle of another kind costs no reference.
template <bool kCheckKind>
[[gnu::always_inline]] inline ObjectPtr find(HANDLE handle, ObjectKind kind) noexcept {
  Slot* s = lockSlot<kCheckKind>(handle, kind);
  if (!s) return nullptr;
  ObjectPtr object = s->object;
  s->lock.unlock();
  return object;
}

}  // namespace

Borrowed::Borrowed(HANDLE handle) noexcept {
  if (Slot* s = lockSlot<false>(handle, ObjectKind::Event)) {
    object_ = &s->object;
    lock_ = &s->lock;
  }
}

Borrowed::Borrowed(HANDLE handle, ObjectKind kind) noexcept {
  if (Slot* s = lockSlot<true>(handle, kind)) {
    object_ = &s->object;
    lock_ = &s->lock;
  }
}

ObjectPtr lookup(HANDLE handle) noexcept { return find<false>(handle, ObjectKind::Event); }

ObjectPtr lookup(HANDLE handle, ObjectKind kind) noexcept { return find<true>(handle, kind); }

// With the table's lock held: the slot's object, the slot free again.
static ObjectPtr take(Table& t, size_t slot, std::optional<uint32_t> generation) {
  Slot* s = slotAt(t, slot);
  if (!s) return nullptr;
  ObjectPtr object;
  {
    sync::Guard guard(s->lock);
    if (!s->object || (generation && s->generation != *generation)) return nullptr;
    object = std::move(s->object);
    s->generation = (s->generation + 1) & 0x3FFF'FFFF;
    if (s->generation == 0) s->generation = 1;
  }
  t.free.push_back(slot);
  t.live.fetch_sub(1, std::memory_order_relaxed);
  return object;
}

bool close(HANDLE handle) {
  size_t slot;
  uint32_t generation;
  ObjectPtr object;
  Table& t = table();
  if (decode(handle, &slot, &generation)) {
    std::lock_guard lock(t.mutex);
    object = take(t, slot, generation);
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  object->onClose();  // outside the table lock: closing a file may wait for its requests
  return true;
}

void closeAll(ObjectKind kind) {
  std::vector<ObjectPtr> closing;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (size_t slot = 0; slot < t.used; ++slot) {
      Slot* s = slotAt(t, slot);
      bool match;
      {
        sync::Guard guard(s->lock);
        match = s->object && s->object->kind() == kind;
      }
      if (match)
        if (ObjectPtr object = take(t, slot, std::nullopt)) closing.push_back(std::move(object));
    }
  }
  for (auto& object : closing) object->onClose();
}

size_t liveCount() { return table().live.load(std::memory_order_relaxed); }

}  // namespace winapi::handles
