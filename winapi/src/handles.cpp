#include "handles.h"

#include <mutex>
#include <vector>

namespace winapi::handles {
namespace {

// Handle value: (generation << 16 | slot + 1) << 2, so never 0, never -1, and a
// multiple of 4 like the platform's.
constexpr uintptr_t kSlotBits = 16;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;

struct Slot {
  ObjectPtr object;
  uint32_t generation = 1;
};

struct Table {
  std::mutex mutex;
  std::vector<Slot> slots;
  std::vector<size_t> free;
  size_t live = 0;
};

Table& table() {
  static Table* t = new Table;  // outlives every static destructor that may close handles
  return *t;
}

HANDLE encode(size_t slot, uint32_t generation) {
  uintptr_t value = ((uintptr_t(generation) << kSlotBits) | (slot + 1)) << 2;
  return reinterpret_cast<HANDLE>(value);
}

bool decode(HANDLE handle, size_t* slot, uint32_t* generation) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || (value & 3) != 0 || handle == INVALID_HANDLE_VALUE) return false;
  value >>= 2;
  size_t index = value & kSlotMask;
  if (index == 0) return false;
  *slot = index - 1;
  *generation = uint32_t(value >> kSlotBits);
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
    if (t.slots.size() >= kSlotMask) return nullptr;
    slot = t.slots.size();
    t.slots.emplace_back();
  }
  t.slots[slot].object = std::move(object);
  ++t.live;
  return encode(slot, t.slots[slot].generation);
}

ObjectPtr lookup(HANDLE handle) {
  size_t slot;
  uint32_t generation;
  Table& t = table();
  if (decode(handle, &slot, &generation)) {
    std::lock_guard lock(t.mutex);
    if (slot < t.slots.size() && t.slots[slot].object && t.slots[slot].generation == generation)
      return t.slots[slot].object;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

ObjectPtr lookup(HANDLE handle, ObjectKind kind) {
  ObjectPtr object = lookup(handle);
  if (object && object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

static ObjectPtr take(size_t slot) {
  Table& t = table();
  ObjectPtr object = std::move(t.slots[slot].object);
  t.slots[slot].generation = (t.slots[slot].generation + 1) & 0x3FFF'FFFF;
  if (t.slots[slot].generation == 0) t.slots[slot].generation = 1;
  t.free.push_back(slot);
  --t.live;
  return object;
}

bool close(HANDLE handle) {
  size_t slot;
  uint32_t generation;
  ObjectPtr object;
  Table& t = table();
  if (decode(handle, &slot, &generation)) {
    std::lock_guard lock(t.mutex);
    if (slot < t.slots.size() && t.slots[slot].object && t.slots[slot].generation == generation)
      object = take(slot);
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
    for (size_t slot = 0; slot < t.slots.size(); ++slot)
      if (t.slots[slot].object && t.slots[slot].object->kind() == kind) closing.push_back(take(slot));
  }
  for (auto& object : closing) object->onClose();
}

size_t liveCount() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.live;
}

}  // namespace winapi::handles
