/*
 * Puts kernel objects into numbered slots and turns handles back into references to them.
 * Inserting and removing hold the table's mutex and then the slot's lock, in that order, while a
 * lookup takes the slot's lock alone. Removal empties the slot and advances its generation before
 * the slot can be reused, and onClose() runs only once both locks are released.
 */
#include "handles.h"

#include "sync.h"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace winapi::handles {

using namespace slots;

constinit Immortal<Table> slots::gTable;

namespace {

Table& table() { return gTable.value; }

HANDLE encode(size_t slot, uint32_t generation) {
  // Slot 0 at generation 1 gives (0x10000 | 1) << 2 = 0x40004.
  uintptr_t value = ((uintptr_t(generation) << kSlotBits) | (slot + 1)) << 2;
  return reinterpret_cast<HANDLE>(value);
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
    // slot + 1 must fit in 16 bits, so the last usable slot is 65534. The null answer sets no last
    // error here.
    if (t.used >= kSlotMask) return nullptr;
    slot = t.used;
    auto& chunk = t.chunks[slot >> kChunkBits];
    if (!chunk.load(std::memory_order_relaxed)) {
      Slot* made = new (std::nothrow) Slot[kChunkSize];
      if (!made) return nullptr;
      // Pairs with the acquire load in slotAt(): lookups read the chunk pointer without the mutex
      // and must see constructed slots.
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

// The kind passed here is ignored, as find<false> compiles the check out.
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
    // Keeps 30 bits and skips 0: 0x3FFFFFFF is followed by 1.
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
        // The slot's lock must be released before take() locks it again; the table's mutex, still
        // held, keeps the object in place between the two.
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
