// The wait mechanism under the platform's events, threads and I/O. Every
// waitable object has a lock of its own guarding its signal state and the list
// of threads waiting on it; a waiting thread sleeps on a futex word of its
// own, which whoever satisfies, alerts or times out its wait moves exactly once.
#pragma once

#include "handles.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace winapi::sync {

// A mutual exclusion lock on a futex: taking and releasing it uncontended is
// one compare-exchange and one exchange; a contended taker spins briefly, then sleeps.
class Lock {
 public:
  void lock() {
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      lockSlow();
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) wakeOne();
  }

 private:
  void lockSlow();
  void wakeOne();
  std::atomic<uint32_t> state_{0};  // 0 free, 1 taken, 2 taken with sleepers
};

class Guard {
 public:
  explicit Guard(Lock& lock) : lock_(lock) { lock_.lock(); }
  ~Guard() { lock_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Lock& lock_;
};

// A completion routine or user APC queued for a thread. The record is owned by
// whoever queued it: run() is called once, in an alertable wait of the thread,
// or drop() instead when the routine will never run (thread ended, machine
// shut down). Either may free the record.
struct Apc {
  void (*run)(Apc* self) = nullptr;
  void (*drop)(Apc* self) = nullptr;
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
struct ThreadState {
  DWORD id = 0;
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
};

// The calling thread's state; lives as long as the thread.
ThreadState& currentThread();
// The same, held: for a request that must reach its issuer later.
std::shared_ptr<ThreadState> currentThreadShared();

// Queues a routine to run in the thread's next alertable wait that would block;
// an alertable wait already blocked ends and runs it.
void queueApc(ThreadState& thread, Apc* apc);

// Threads whose wait ended while an object's lock was held, woken once it is
// released: a thread woken under the lock would at once sleep again on it.
// Declare it before the lock's guard. Thread states are kept for reuse, never
// freed, so a late wake reaches at worst a thread that ignores it.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes();
  void add(ThreadState* thread);

 private:
  ThreadState* threads_[8];
  int count_ = 0;
};

class Waitable : public KernelObject {
 public:
  using KernelObject::KernelObject;
  // Both are called with lock() held.
  virtual bool signalledLocked() const = 0;
  // A wait was satisfied by this object: an auto-reset object resets here.
  virtual void acquireLocked() {}

  Lock& lock() { return lock_; }
  // With lock() held, after the object became signalled: satisfies waiters
  // while it stays signalled (one for an auto-reset object), and tells every
  // thread waiting for all of its objects to look again; `wakes` wakes them.
  void releaseWaitersLocked(Wakes& wakes);

 private:
  friend DWORD waitObjects(std::span<Waitable* const>, bool, DWORD, bool);
  Lock lock_;
  WaitLink* waiters_ = nullptr;  // guarded by lock_
};

class Event : public Waitable {
 public:
  Event(bool manualReset, bool initialState)
      : Waitable(ObjectKind::Event), manualReset_(manualReset), state_(initialState) {}
  bool signalledLocked() const override { return state_; }
  void acquireLocked() override {
    if (!manualReset_) state_ = false;
  }
  void set() {
    Wakes wakes;
    Guard guard(lock());
    state_ = true;
    releaseWaitersLocked(wakes);
  }
  void reset() {
    Guard guard(lock());
    state_ = false;
  }
  void resetLocked() { state_ = false; }

 private:
  const bool manualReset_;
  bool state_;
};

// The one wait routine: WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_IO_COMPLETION.
// The objects come first: a wait they satisfy takes its object and runs no
// routine; an alertable wait that would block (a zero time-out included) runs
// every queued routine instead, those queued meanwhile too. With no objects it
// is a sleep. A thread the platform created that waits while the machine
// shuts down ends here.
DWORD waitObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds, bool alertable);

// Machine shutdown: ends every platform-created thread at its next wait and
// waits until all have ended, then drops every queued completion routine.
void endPlatformThreads();

// Futex calls on a 32-bit word; a time-out of -1 waits for ever.
void futexWait(std::atomic<uint32_t>& word, uint32_t value, int64_t timeoutNs = -1);
void futexWake(std::atomic<uint32_t>& word, int count = 1);

}  // namespace winapi::sync
