// The wait mechanism under the platform's events, threads and I/O. One lock
// guards every object's signal state, every waiter list and every thread's
// queue of completion routines; each thread sleeps on its own condition
// variable and is woken by whoever signals an object it waits for.
#pragma once

#include "handles.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace winapi::sync {

std::mutex& lock();

// Per-thread platform state, made when a thread is created through the
// platform or first calls it.
struct ThreadState {
  DWORD id = 0;
  DWORD lastError = 0;
  int priority = THREAD_PRIORITY_NORMAL;
  bool platformCreated = false;
  std::condition_variable wake;             // waits on lock()
  std::deque<std::function<void()>> apcs;   // guarded by lock()
};

std::shared_ptr<ThreadState> currentThread();
// Queues a completion routine to run in the thread's next alertable wait.
void queueApc(const std::shared_ptr<ThreadState>& thread, std::function<void()> routine);

class Waitable : public KernelObject {
 public:
  using KernelObject::KernelObject;
  // Both are called with lock() held.
  virtual bool signalled() const = 0;
  // A wait was satisfied by this object: an auto-reset object resets here.
  virtual void acquire() {}

  // With lock() held: wakes every thread waiting on this object.
  void wakeWaiters();

 private:
  friend DWORD waitObjects(std::span<Waitable* const>, bool, DWORD, bool);
  std::vector<ThreadState*> waiters_;
};

class Event : public Waitable {
 public:
  Event(bool manualReset, bool initialState)
      : Waitable(ObjectKind::Event), manualReset_(manualReset), state_(initialState) {}
  bool signalled() const override { return state_; }
  void acquire() override {
    if (!manualReset_) state_ = false;
  }
  void set();
  void reset();
  bool isSet() const;
  // The same with lock() already held.
  void setLocked() {
    state_ = true;
    wakeWaiters();
  }
  void resetLocked() { state_ = false; }

 private:
  bool manualReset_;
  bool state_;
};

// The one wait routine: WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_IO_COMPLETION.
// With no objects it is a sleep. A thread the platform created that waits while
// the machine shuts down ends here.
DWORD waitObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds, bool alertable);

// Machine shutdown: ends every platform-created thread at its next wait and
// waits until all have ended, then drops every queued completion routine.
void endPlatformThreads();

}  // namespace winapi::sync
