// The wait mechanism under the platform's events, threads and I/O. Every
// waitable object has a lock of its own guarding its signal state and the list
// of threads waiting on it; a waiting thread sleeps on a futex word of its
// own, which whoever satisfies, alerts or times out its wait moves exactly once.
#pragma once

#include "handles.h"
#include "lock.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

namespace winapi::sync {

// A completion routine or user APC queued for a thread. The record is owned by
// whoever queued it: run() is called once, in an alertable wait of the thread,
// or drop() instead when the routine will never run (thread ended, machine
// shut down). Either may free the record.
struct Apc;
typedef void(* ApcRoutine)(Apc* self);
struct Apc {
  ApcRoutine run = nullptr;
  ApcRoutine drop = nullptr;
  Apc* next = nullptr;
};

struct WaitLink;

// A thread's wait status, its futex word. A waiting status moves exactly once
// to an end; only the waiter sets it back to idle.
enum WaitStatus : uint32_t {
  kIdle = 0,
  kWaiting = 1,
  kWaitingAlertable = 2,
  kLookAgain = 3,  // waiting for all objects: one of them was signalled
  kAlerted = 4,    // a routine was queued for an alertable wait
  kTimedOut = 5,
  kShutdown = 6,
  kSatisfied = 16,  // + the index of the object that satisfied the wait
};
inline bool isWaiting(uint32_t status) { return status >= kWaiting && status <= kLookAgain; }

// Per-thread platform state, made when a thread is created through the
// platform or first calls it.
// A request record's memory, kept by the thread that issued it for its next.
struct SpareRecord {
  SpareRecord* next;
};

struct ThreadState {
  DWORD id = 0;  // set under apcLock; 0 while no thread has the state
  DWORD lastError = 0;
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  bool platformCreated = false;

  // The thread's current wait: its futex word and what ended it.
  std::atomic<uint32_t> waitStatus{0};

  // Queued completion routines, oldest first.
  Lock apcLock;
  Apc* apcHead = nullptr;  // guarded by apcLock
  Apc* apcTail = nullptr;
  bool ended = false;      // guarded by apcLock: routines queued now are dropped
  std::atomic<bool> apcPending{false};

  // The I/O manager's spare request records: the thread's own list, and
  // those other threads let go of, taken over all at once.
  SpareRecord* spareRecords = nullptr;
  std::atomic<SpareRecord*> returnedRecords{nullptr};

  // Small blocks of the process heap this thread freed, kept for its next
  // allocations of the same size class; only the thread touches them.
  static constexpr size_t kHeapClasses = 16;
  SpareRecord* heapSpare[kHeapClasses] = {};
  uint8_t heapSpareCount[kHeapClasses] = {};
};

// The calling thread's state, once it has one.
extern constinit thread_local ThreadState* tCurrentThread;
// Makes the calling thread's state at its first platform call.
ZK_ENTRY_ABI ThreadState& adoptCurrentThread() noexcept;

// The calling thread's state; lives as long as the thread.
inline ThreadState& currentThread() {
  if (ThreadState* state = tCurrentThread) [[likely]]
    return *state;
  return adoptCurrentThread();
}
// The same, held.
std::shared_ptr<ThreadState> currentThreadShared();

// Queues a routine to run in the thread's next alertable wait that would block;
// an alertable wait already blocked ends and runs it.
void queueApc(ThreadState& thread, Apc* apc) noexcept;
// The same for a thread known by its id when the routine was made: a thread
// that has ended since (its state perhaps taken by another) drops it.
void queueApc(ThreadState& thread, DWORD threadId, Apc* apc) noexcept;

// Threads whose wait ended while an object's lock was held, woken once it is
// released: a thread woken under the lock would at once sleep again on it.
// Declare it before the lock's guard. Thread states are kept for reuse, never
// freed, so a late wake reaches at worst a thread that ignores it.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    if (count_) wakeAll();
  }
  void add(ThreadState* thread) {
    if (count_ < int(std::size(threads_)))
      threads_[count_++] = thread;
    else
      futexWake(thread->waitStatus);  // many waiters: this one under the lock
  }

 private:
  ZK_ENTRY_ABI void wakeAll() noexcept;
  ThreadState* threads_[8];
  int count_ = 0;
};

// An object a thread can wait for. Its signal state and the list of its
// waiters are guarded by its lock; an auto-reset object is taken by the wait
// it satisfies.
class Waitable : public KernelObject {
 public:
  explicit Waitable(ObjectKind kind, bool device = false) : KernelObject(kind, device) {}

  Lock& lock() { return lock_; }
  // These with lock() held.
  bool signalledLocked() const { return signalled_; }
  // A wait was satisfied by this object.
  void acquireLocked() {
    if (autoReset_) signalled_ = false;
  }
  void setSignalledLocked(bool signalled) { signalled_ = signalled; }
  // After the object became signalled: satisfies waiters while it stays
  // signalled (one for an auto-reset object), and tells every thread waiting
  // for all of its objects to look again; `wakes` wakes them.
  void releaseWaitersLocked(Wakes& wakes) {
    if (waiters_) satisfyWaitersLocked(wakes);
  }
  // A waiting thread's entry, on the waiter's stack.
  void linkWaiterLocked(WaitLink& link) noexcept;
  void unlinkWaiterLocked(WaitLink& link) noexcept;
  // Takes the object if it is signalled.
  bool tryAcquire() {
    Guard guard(lock_);
    if (!signalled_) return false;
    acquireLocked();
    return true;
  }

 protected:
  bool signalled_ = false;  // guarded by lock_
  bool autoReset_ = false;

 private:
  ZK_ENTRY_ABI void satisfyWaitersLocked(Wakes& wakes) noexcept;
  Lock lock_;
  WaitLink* waiters_ = nullptr;  // guarded by lock_
};

class Event : public Waitable {
 public:
  Event(bool manualReset, bool initialState) : Waitable(ObjectKind::Event) {
    autoReset_ = !manualReset;
    signalled_ = initialState;
  }
  void set() {
    Wakes wakes;
    set(wakes);
  }
  // The waiters it satisfies wake when `wakes` ends.
  void set(Wakes& wakes) {
    Guard guard(lock());
    signalled_ = true;
    releaseWaitersLocked(wakes);
  }
  void reset() {
    Guard guard(lock());
    signalled_ = false;
  }
  void resetLocked() { signalled_ = false; }
};

// The one wait routine: WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_IO_COMPLETION.
// The objects come first: a wait they satisfy takes its object and runs no
// routine; an alertable wait that would block (a zero time-out included) runs
// every queued routine instead, those queued meanwhile too. With no objects it
// is a sleep. A thread the platform created that waits while the machine
// shuts down ends here.
ZK_ENTRY_ABI DWORD waitObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds,
                                 bool alertable);

// Machine shutdown: ends every platform-created thread at its next wait and
// waits until all have ended, then drops every queued completion routine.
void endPlatformThreads();

}  // namespace winapi::sync
