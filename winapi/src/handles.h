// The one handle table. Every kernel object (event, thread, file, registry key,
// module) sits in it; a handle carries a slot index and that slot's generation,
// so a closed or stale handle fails with ERROR_INVALID_HANDLE instead of
// reaching whatever took the slot later.
#pragma once

#include "immortal.h"
#include "lock.h"

#include <winapi/windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace winapi {

enum class ObjectKind { Event, Thread, File, Key, Module };

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  ObjectKind kind() const { return kind_; }
  // A file that is a device (the I/O manager's), not a disk file.
  bool isDevice() const { return device_; }
  // Called once when the handle is closed (the table no longer holds it).
  virtual void onClose() {}

 protected:
  KernelObject(ObjectKind kind, bool device) : kind_(kind), device_(device) {}

 private:
  ObjectKind kind_;
  bool device_ = false;
};

using ObjectPtr = std::shared_ptr<KernelObject>;

namespace handles {

namespace slots {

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
extern constinit Immortal<Table> gTable;

inline Slot* slotAt(Table& t, size_t slot) {
  Slot* chunk = t.chunks[slot >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk[slot & (kChunkSize - 1)] : nullptr;
}

inline bool decode(HANDLE handle, size_t* slot, uint32_t* generation) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  const size_t index = (value >> 2) & kSlotMask;
  // 0 names no slot and -1 is no multiple of 4.
  if ((value & 3) != 0 || index == 0) return false;
  *slot = index - 1;
  *generation = uint32_t(value >> (kSlotBits + 2));
  return true;
}

// The slot a handle names, locked, when it holds a live object of the kind.
// In line: a borrow is on every wait's and every event call's path.
template <bool kCheckKind>
[[gnu::always_inline]] inline Slot* lockSlot(HANDLE handle, ObjectKind kind) noexcept {
  size_t slot;
  uint32_t generation;
  if (decode(handle, &slot, &generation)) {
    if (Slot* s = slotAt(gTable.value, slot)) {
      s->lock.lock();
      if (s->object && s->generation == generation && (!kCheckKind || s->object->kind() == kind)) return s;
      s->lock.unlock();
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace slots

// Never answers 0 or INVALID_HANDLE_VALUE.
HANDLE insert(ObjectPtr object);
// The object, or null (last error ERROR_INVALID_HANDLE) when the handle is stale
// or names another kind of object.
ObjectPtr lookup(HANDLE handle) noexcept;
ObjectPtr lookup(HANDLE handle, ObjectKind kind) noexcept;
template <class T>
std::shared_ptr<T> get(HANDLE handle, ObjectKind kind) {
  return std::static_pointer_cast<T>(lookup(handle, kind));
}
// A handle's object seen for a moment without a reference: the handle's slot
// stays locked while it lives, so a close waits for it. Only for short looks
// that take no other handle, never wait and run none of the caller's code.
class Borrowed {
 public:
  explicit Borrowed(HANDLE handle) noexcept { take(slots::lockSlot<false>(handle, ObjectKind::Event)); }
  // The object only when it is of that kind.
  Borrowed(HANDLE handle, ObjectKind kind) noexcept { take(slots::lockSlot<true>(handle, kind)); }
  ~Borrowed() {
    if (lock_) lock_->unlock();
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  // Null (last error ERROR_INVALID_HANDLE) as lookup() answers it.
  KernelObject* get() const { return object_ ? object_->get() : nullptr; }
  // A look that goes on past this borrow's scope, its slot still locked:
  // nothing with a destructor need then live across the call it is handed to.
  struct Handed {
    const ObjectPtr* object;
    sync::Lock* lock;
    // A reference that outlives the look, taken as the look ends.
    ObjectPtr endSharing() {
      ObjectPtr kept = *object;
      lock->unlock();
      return kept;
    }
  };
  // Only while get() is not null.
  Handed handOn() {
    Handed handed{object_, lock_};
    object_ = nullptr;
    lock_ = nullptr;
    return handed;
  }

 private:
  void take(slots::Slot* s) {
    if (s) {
      object_ = &s->object;
      lock_ = &s->lock;
    }
  }

  const ObjectPtr* object_ = nullptr;
  sync::Lock* lock_ = nullptr;
};
// Removes the handle and calls onClose(); false (ERROR_INVALID_HANDLE) if stale.
bool close(HANDLE handle);
// Closes every handle still open (machine shutdown), kinds in the order given by the caller.
void closeAll(ObjectKind kind);
size_t liveCount();

}  // namespace handles
}  // namespace winapi
