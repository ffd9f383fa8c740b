// Events, waits, sleeps and critical sections.
#include "sync.h"

#include "faults.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>

namespace winapi::sync {

namespace {

// The system call itself, without the C library's routine in between: the
// entry points that wake or sleep call ordinary routines no more.
void futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) noexcept {
#if defined(__x86_64__)
  long result;
  register const timespec* timeoutArg asm("r10") = timeout;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(long(SYS_futex)), "D"(reinterpret_cast<uint32_t*>(&word)), "S"(long(op)), "d"(long(value)),
                 "r"(timeoutArg)
               : "rcx", "r11", "memory");
  (void)result;
#else
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
#endif
}

}  // namespace

ZK_ENTRY_ABI void futexWait(std::atomic<uint32_t>& word, uint32_t value, int64_t timeoutNs) noexcept {
  timespec relative{};
  timespec* timeout = nullptr;
  if (timeoutNs >= 0) {
    relative.tv_sec = time_t(timeoutNs / 1'000'000'000);
    relative.tv_nsec = long(timeoutNs % 1'000'000'000);
    timeout = &relative;
  }
  futex(word, FUTEX_WAIT_PRIVATE, value, timeout);
}

ZK_ENTRY_ABI void futexWake(std::atomic<uint32_t>& word, int count) noexcept { futex(word, FUTEX_WAKE_PRIVATE, uint32_t(count), nullptr); }

ZK_ENTRY_ABI void Lock::lockSlow() noexcept {
  // A holder is usually about to let go: a short spin saves two system calls.
  for (int spin = 0; spin < 20; ++spin) {
    uint32_t expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) futexWait(state_, 2);
}

ZK_ENTRY_ABI void Lock::wakeOne() noexcept { futexWake(state_, 1); }

// One entry of a waiting thread on one object's list; on the waiter's stack.
struct WaitLink {
  ThreadState* thread;
  WaitLink* prev;
  WaitLink* next;
  uint32_t index;
  bool waitAll;
};

ZK_ENTRY_ABI void Wakes::wakeAll() noexcept {
  for (int i = 0; i < count_; ++i) futexWake(threads_[i]->waitStatus);
}

ZK_ENTRY_ABI void Waitable::satisfyWaitersLocked(Wakes& wakes) noexcept {
  for (WaitLink* link = waiters_; link && signalled_; link = link->next) {
    std::atomic<uint32_t>& status = link->thread->waitStatus;
    uint32_t seen = status.load(std::memory_order_acquire);
    if (link->waitAll) {
      if ((seen == kWaiting || seen == kWaitingAlertable) &&
          status.compare_exchange_strong(seen, kLookAgain, std::memory_order_acq_rel))
        wakes.add(link->thread);
      continue;
    }
    if (seen != kWaiting && seen != kWaitingAlertable) continue;
    if (status.compare_exchange_strong(seen, kSatisfied + link->index, std::memory_order_acq_rel)) {
      acquireLocked();
      wakes.add(link->thread);
    }
  }
}

void Waitable::linkWaiterLocked(WaitLink& link) noexcept {
  link.prev = nullptr;
  link.next = waiters_;
  if (waiters_) waiters_->prev = &link;
  waiters_ = &link;
}

void Waitable::unlinkWaiterLocked(WaitLink& link) noexcept {
  if (link.prev)
    link.prev->next = link.next;
  else
    waiters_ = link.next;
  if (link.next) link.next->prev = link.prev;
}

extern std::atomic<bool> gShuttingDown;
[[noreturn]] ZK_ENTRY_ABI void endThisThread();

namespace {

// Runs the thread's queued routines, oldest first, until none is left.
ZK_ENTRY_ABI void runApcs(ThreadState& self) {
  for (;;) {
    Apc* apc;
    {
      Guard guard(self.apcLock);
      apc = self.apcHead;
      if (!apc) {
        self.apcPending.store(false, std::memory_order_relaxed);
        return;
      }
      self.apcHead = apc->next;
      if (!self.apcHead) self.apcTail = nullptr;
    }
    apc->run(apc);
  }
}

// Locks the objects in address order, each once, so that two threads waiting
// for all of overlapping lists cannot deadlock.
class LockAll {
 public:
  [[gnu::noinline]] explicit LockAll(std::span<Waitable* const> objects) noexcept
      : count_(objects.size()) {
    std::copy(objects.begin(), objects.end(), sorted_.begin());
    std::sort(sorted_.begin(), sorted_.begin() + count_);
    count_ = size_t(std::unique(sorted_.begin(), sorted_.begin() + count_) - sorted_.begin());
    for (size_t i = 0; i < count_; ++i) sorted_[i]->lock().lock();
  }
  ~LockAll() {
    for (size_t i = count_; i-- > 0;) sorted_[i]->lock().unlock();
  }

 private:
  std::array<Waitable*, MAXIMUM_WAIT_OBJECTS> sorted_;
  size_t count_;
};

bool allSignalledLocked(std::span<Waitable* const> objects) {
  for (Waitable* object : objects)
    if (!object->signalledLocked()) return false;
  return true;
}

void acquireAllLocked(std::span<Waitable* const> objects) {
  for (Waitable* object : objects) object->acquireLocked();
}

// A look at the objects without waiting: the first signalled (wait for any)
// or all of them (wait for all) are taken.
bool tryAcquire(std::span<Waitable* const> objects, bool waitAll, DWORD* index) noexcept {
  if (waitAll) {
    LockAll locked(objects);
    if (!allSignalledLocked(objects)) return false;
    acquireAllLocked(objects);
    *index = 0;
    return true;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->tryAcquire()) {
      *index = DWORD(i);
      return true;
    }
  }
  return false;
}

inline void checkShutdown(ThreadState& self) {
  if (self.platformCreated && gShuttingDown.load()) [[unlikely]]
    endThisThread();
}

using Clock = std::chrono::steady_clock;


// A wait that did not end at its first look: it registers with every object
// and sleeps until one of them, a routine, the time-out or the machine's
// shutdown ends it. A wait for all that is told to look again starts over.
[[gnu::always_inline]] inline DWORD waitBlocking(ThreadState& self, std::span<Waitable* const> objects, bool waitAll,
                                                 DWORD milliseconds, bool alertable) {
  const bool timed = milliseconds != INFINITE;
  const Clock::time_point deadline = timed ? Clock::now() + std::chrono::milliseconds(milliseconds)
                                           : Clock::time_point::max();
  const uint32_t waiting = alertable ? kWaitingAlertable : kWaiting;
  const size_t count = objects.size();
  WaitLink links[MAXIMUM_WAIT_OBJECTS];

  for (bool first = true;; first = false) {
    if (!first) {
      DWORD index;
      if (count && tryAcquire(objects, waitAll, &index)) return WAIT_OBJECT_0 + index;
      if (alertable && self.apcPending.load(std::memory_order_acquire)) {
        runApcs(self);
        return WAIT_IO_COMPLETION;
      }
    }
    if (timed && Clock::now() >= deadline) return WAIT_TIMEOUT;

    // Register with every object, looking at each again under its lock: one
    // signalled in between ends the wait here.
    std::atomic<uint32_t>& status = self.waitStatus;
    status.store(waiting, std::memory_order_seq_cst);
    size_t registered = 0;
    for (; registered < count; ++registered) {
      Waitable* object = objects[registered];
      Guard guard(object->lock());
      if (!waitAll && object->signalledLocked()) {
        uint32_t expected = waiting;
        if (status.compare_exchange_strong(expected, kSatisfied + uint32_t(registered), std::memory_order_acq_rel))
          object->acquireLocked();
        break;
      }
      WaitLink& link = links[registered];
      link.thread = &self;
      link.index = uint32_t(registered);
      link.waitAll = waitAll;
      object->linkWaiterLocked(link);
    }
    if (waitAll && count) {
      LockAll locked(objects);
      uint32_t expected = waiting;
      if (allSignalledLocked(objects) &&
          status.compare_exchange_strong(expected, kSatisfied, std::memory_order_acq_rel))
        acquireAllLocked(objects);
    }
    if (alertable && self.apcPending.load(std::memory_order_seq_cst)) {
      uint32_t expected = waiting;
      status.compare_exchange_strong(expected, kAlerted, std::memory_order_acq_rel);
    }

    uint32_t outcome;
    for (;;) {
      outcome = status.load(std::memory_order_acquire);
      if (outcome != waiting) break;
      if (self.platformCreated && gShuttingDown.load(std::memory_order_seq_cst)) {
        status.compare_exchange_strong(outcome, kShutdown, std::memory_order_acq_rel);
        continue;
      }
      int64_t left = -1;
      if (timed) {
        left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          status.compare_exchange_strong(outcome, kTimedOut, std::memory_order_acq_rel);
          continue;
        }
      }
      futexWait(status, waiting, left);
    }

    for (size_t i = 0; i < registered; ++i) {
      Guard guard(objects[i]->lock());
      objects[i]->unlinkWaiterLocked(links[i]);
    }
    status.store(kIdle, std::memory_order_relaxed);

    if (outcome >= kSatisfied) return WAIT_OBJECT_0 + (outcome - kSatisfied);
    switch (outcome) {
      case kAlerted:
        runApcs(self);
        return WAIT_IO_COMPLETION;
      case kTimedOut:
        return WAIT_TIMEOUT;
      case kShutdown:
        endThisThread();
      default:  // kLookAgain: look at every object once more
        break;
    }
  }
}

// The first look of a wait, which builds nothing: the objects first, then the
// queued routines, then a zero time-out. True when the wait ends there.
inline bool firstLook(ThreadState& self, std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds,
               bool alertable, DWORD* result) {
  DWORD index;
  if (!objects.empty() && tryAcquire(objects, waitAll, &index)) {
    *result = WAIT_OBJECT_0 + index;
    return true;
  }
  if (alertable && self.apcPending.load(std::memory_order_acquire)) {
    runApcs(self);
    *result = WAIT_IO_COMPLETION;
    return true;
  }
  if (milliseconds == 0) {
    *result = WAIT_TIMEOUT;
    return true;
  }
  return false;
}

}  // namespace

ZK_ENTRY_ABI DWORD waitObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds,
                                 bool alertable) {
  ThreadState& self = currentThread();
  checkShutdown(self);
  DWORD result;
  if (firstLook(self, objects, waitAll, milliseconds, alertable, &result)) return result;
  return waitBlocking(self, objects, waitAll, milliseconds, alertable);
}

namespace {

// With the thread's routine lock held: queues it, or answers false when the
// thread has ended and it will never run.
bool appendApcLocked(ThreadState& thread, Apc* apc) {
  if (thread.ended) return false;
  if (thread.apcTail)
    thread.apcTail->next = apc;
  else
    thread.apcHead = apc;
  thread.apcTail = apc;
  thread.apcPending.store(true, std::memory_order_seq_cst);
  return true;
}

// After a routine was queued: an alertable wait already blocked ends.
void alert(ThreadState& thread) {
  uint32_t expected = kWaitingAlertable;
  if (thread.waitStatus.compare_exchange_strong(expected, kAlerted, std::memory_order_acq_rel))
    futexWake(thread.waitStatus);
}

}  // namespace

void queueApc(ThreadState& thread, Apc* apc) noexcept {
  apc->next = nullptr;
  bool queued;
  {
    Guard guard(thread.apcLock);
    queued = appendApcLocked(thread, apc);
  }
  if (!queued) {  // the thread has ended: the routine will never run
    apc->drop(apc);
    return;
  }
  alert(thread);
}

void queueApc(ThreadState& thread, DWORD threadId, Apc* apc) noexcept {
  apc->next = nullptr;
  bool queued;
  {
    Guard guard(thread.apcLock);
    queued = thread.id == threadId && appendApcLocked(thread, apc);
  }
  if (!queued) {
    apc->drop(apc);
    return;
  }
  alert(thread);
}

}  // namespace winapi::sync

using namespace winapi;

namespace {

sync::Waitable* waitable(KernelObject* object) noexcept {
  if (!object) return nullptr;
  const ObjectKind kind = object->kind();
  if (kind != ObjectKind::Event && kind != ObjectKind::Thread && !(kind == ObjectKind::File && object->isDevice())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<sync::Waitable*>(object);
}

// The object is kept by a reference of its own while the thread blocks, with the handle let go.
[[gnu::noinline]] ZK_ENTRY_ABI DWORD blockOn(sync::ThreadState& self, handles::Borrowed::Handed look,
                                             sync::Waitable* object, DWORD milliseconds, bool alertable) {
  ObjectPtr held = look.endSharing();
  return sync::waitBlocking(self, {&object, 1}, false, milliseconds, alertable);
}

// The common wait, for one handle; in line in each entry point. Its first
// look borrows the handle: no reference, no clock, no wait record.
[[gnu::always_inline]] inline DWORD waitHandle(HANDLE handle, DWORD milliseconds, bool alertable) {
  sync::ThreadState& self = sync::currentThread();
  sync::checkShutdown(self);
  sync::Waitable* object;
  handles::Borrowed::Handed look;
  {
    handles::Borrowed borrowed(handle);
    object = waitable(borrowed.get());
    if (!object) return WAIT_FAILED;
    if (object->tryAcquire()) return WAIT_OBJECT_0;
    if (alertable && self.apcPending.load(std::memory_order_acquire))
      object = nullptr;  // the routines run once the handle is let go
    else if (milliseconds == 0)
      return WAIT_TIMEOUT;
    else
      look = borrowed.handOn();
  }
  if (object) return blockOn(self, look, object, milliseconds, alertable);
  sync::runApcs(self);  // with the handle let go
  return WAIT_IO_COMPLETION;
}

[[gnu::noinline]] DWORD waitHandles(DWORD count, const HANDLE* list, bool waitAll, DWORD milliseconds,
                                   bool alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !list) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (count == 1) return waitHandle(list[0], milliseconds, alertable);
  std::array<ObjectPtr, MAXIMUM_WAIT_OBJECTS> held;  // alive while waiting
  std::array<sync::Waitable*, MAXIMUM_WAIT_OBJECTS> objects;
  for (DWORD i = 0; i < count; ++i) {
    held[i] = handles::lookup(list[i]);
    objects[i] = waitable(held[i].get());
    if (!objects[i]) return WAIT_FAILED;
  }
  return sync::waitObjects({objects.data(), count}, waitAll, milliseconds, alertable);
}

std::recursive_mutex* mutexOf(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<std::recursive_mutex*>(section->Opaque));
}

// The event behind a handle, seen for the length of a call. The threads a
// set satisfies wake once the handle is let go.
template <class Body>
BOOL withEvent(HANDLE handle, Body&& body) {
  sync::Wakes wakes;
  handles::Borrowed borrowed(handle, ObjectKind::Event);
  if (!borrowed.get()) return FALSE;
  body(*static_cast<sync::Event*>(borrowed.get()), wakes);
  return TRUE;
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
  return withEvent(hEvent, [](sync::Event& event, sync::Wakes& wakes) { event.set(wakes); });
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  return withEvent(hEvent, [](sync::Event& event, sync::Wakes&) { event.reset(); });
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return waitHandle(hHandle, dwMilliseconds, false);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  return waitHandle(hHandle, dwMilliseconds, bAlertable != FALSE);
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
  // A zero sleep with no routine queued ends at once: the usual poll costs one look.
  sync::ThreadState* self = sync::tCurrentThread;
  if (dwMilliseconds == 0 && self && !(bAlertable && self->apcPending.load(std::memory_order_acquire)) &&
      !(self->platformCreated && sync::gShuttingDown.load()))
    return 0;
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
