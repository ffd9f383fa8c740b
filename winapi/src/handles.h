// The one handle table. Every kernel object (event, thread, file, registry key,
// module) sits in it; a handle carries a slot index and that slot's generation,
// so a closed or stale handle fails with ERROR_INVALID_HANDLE instead of
// reaching whatever took the slot later.
#pragma once

#include "lock.h"

#include <winapi/windows.h>

#include <memory>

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
  explicit Borrowed(HANDLE handle) noexcept;
  // The object only when it is of that kind.
  Borrowed(HANDLE handle, ObjectKind kind) noexcept;
  ~Borrowed() {
    if (lock_) lock_->unlock();
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  // Null (last error ERROR_INVALID_HANDLE) as lookup() answers it.
  KernelObject* get() const { return object_ ? object_->get() : nullptr; }
  // A reference that outlives the look.
  ObjectPtr share() const { return *object_; }

 private:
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
