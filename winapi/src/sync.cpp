// Events, waits, sleeps and critical sections.
#include "sync.h"

#include "faults.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <pthread.h>

namespace winapi::sync {

std::mutex& lock() {
  static std::mutex* m = new std::mutex;  // used by threads that may outlive static destruction
  return *m;
}

void Waitable::wakeWaiters() {
  for (ThreadState* waiter : waiters_) waiter->wake.notify_one();
}

void Event::set() {
  std::lock_guard guard(lock());
  state_ = true;
  wakeWaiters();
}

void Event::reset() {
  std::lock_guard guard(lock());
  state_ = false;
}

bool Event::isSet() const {
  std::lock_guard guard(lock());
  return state_;
}

extern std::atomic<bool> gShuttingDown;

namespace {

// Runs the thread's queued completion routines, each outside the lock.
void runApcs(ThreadState& self, std::unique_lock<std::mutex>& held) {
  while (!self.apcs.empty()) {
    auto routine = std::move(self.apcs.front());
    self.apcs.pop_front();
    held.unlock();
    routine();
    held.lock();
  }
}

bool satisfied(std::span<Waitable* const> objects, bool waitAll, DWORD* index) {
  if (waitAll) {
    for (Waitable* object : objects)
      if (!object->signalled()) return false;
    for (Waitable* object : objects) object->acquire();
    *index = 0;
    return true;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->signalled()) {
      objects[i]->acquire();
      *index = DWORD(i);
      return true;
    }
  }
  return false;
}

}  // namespace

DWORD waitObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds, bool alertable) {
  auto self = currentThread();
  std::unique_lock held(lock());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    for (Waitable* object : objects) {
      auto& list = object->waiters_;
      list.erase(std::find(list.begin(), list.end(), self.get()));
    }
    registered = false;
  };
  for (;;) {
    if (self->platformCreated && gShuttingDown.load()) {
      unregister();
      held.unlock();
      pthread_exit(nullptr);
    }
    // The objects come first: a wait that is satisfied takes its object and
    // leaves queued completion routines for a wait that would block.
    DWORD index;
    if (satisfied(objects, waitAll, &index)) {
      unregister();
      return WAIT_OBJECT_0 + index;
    }
    if (alertable && !self->apcs.empty()) {
      unregister();
      runApcs(*self, held);
      return WAIT_IO_COMPLETION;
    }
    if (milliseconds == 0) {
      unregister();
      return WAIT_TIMEOUT;
    }
    if (!registered) {
      for (Waitable* object : objects) object->waiters_.push_back(self.get());
      registered = true;
    }
    if (milliseconds == INFINITE) {
      self->wake.wait(held);
    } else if (self->wake.wait_until(held, deadline) == std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= deadline) {
      // One last look, so a signal that raced the time-out is not lost.
      DWORD last;
      bool ok = satisfied(objects, waitAll, &last);
      unregister();
      if (ok) return WAIT_OBJECT_0 + last;
      if (alertable && !self->apcs.empty()) {
        runApcs(*self, held);
        return WAIT_IO_COMPLETION;
      }
      return WAIT_TIMEOUT;
    }
  }
}

}  // namespace winapi::sync

using namespace winapi;

namespace {

std::shared_ptr<sync::Waitable> waitable(HANDLE handle) {
  auto object = handles::lookup(handle);
  if (!object) return nullptr;
  if (object->kind() != ObjectKind::Event && object->kind() != ObjectKind::Thread &&
      object->kind() != ObjectKind::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<sync::Waitable>(object);
}

DWORD waitHandles(DWORD count, const HANDLE* list, bool waitAll, DWORD milliseconds, bool alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !list) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // On the stack: waits sit on every streaming path.
  std::array<std::shared_ptr<sync::Waitable>, MAXIMUM_WAIT_OBJECTS> held;  // alive while waiting
  std::array<sync::Waitable*, MAXIMUM_WAIT_OBJECTS> objects;
  for (DWORD i = 0; i < count; ++i) {
    held[i] = waitable(list[i]);
    if (!held[i]) return WAIT_FAILED;
    objects[i] = held[i].get();
  }
  return sync::waitObjects({objects.data(), count}, waitAll, milliseconds, alertable);
}

std::shared_ptr<sync::Event> event(HANDLE handle) {
  return handles::get<sync::Event>(handle, ObjectKind::Event);
}

std::recursive_mutex* mutexOf(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(section->Opaque));
}

}  // namespace

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::Opaque));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  DWORD error;
  if (faults::hit(Fault::CreateEvent, &error)) {
    SetLastError(error);
    return nullptr;
  }
  HANDLE handle = handles::insert(std::make_shared<sync::Event>(bManualReset != FALSE, bInitialState != FALSE));
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto object = event(hEvent);
  if (!object) return FALSE;
  object->set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto object = event(hEvent);
  if (!object) return FALSE;
  object->reset();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return waitHandles(1, &hHandle, false, dwMilliseconds, false);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  return waitHandles(1, &hHandle, false, dwMilliseconds, bAlertable != FALSE);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return waitHandles(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, false);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
  return waitHandles(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, bAlertable != FALSE);
}

void WINAPI Sleep(DWORD dwMilliseconds) { sync::waitObjects({}, false, dwMilliseconds, false); }

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  DWORD result = sync::waitObjects({}, false, dwMilliseconds, bAlertable != FALSE);
  return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  new (lpCriticalSection->Opaque) std::recursive_mutex();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  mutexOf(lpCriticalSection)->~recursive_mutex();
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { mutexOf(lpCriticalSection)->lock(); }

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { mutexOf(lpCriticalSection)->unlock(); }

}  // extern "C"
