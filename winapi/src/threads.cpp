// Threads as the platform knows them: their last-error code, priority and
// queue of completion routines.
#include "faults.h"
#include "sync.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <set>
#include <vector>

namespace winapi::sync {

std::atomic<bool> gShuttingDown{false};

namespace {

std::atomic<DWORD> gNextThreadId{0x100};

struct Registry {
  std::mutex mutex;
  std::set<ThreadState*> live;  // guarded by mutex
  size_t running = 0;           // platform-created threads not yet ended; guarded by mutex
  std::vector<ThreadState*> spare;  // states of ended threads, for the next; guarded by mutex
  std::condition_variable ended;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Takes every queued routine off the thread; with `end`, routines queued from
// now on are dropped as they come.
void dropApcs(ThreadState& state, bool end) {
  Apc* apc;
  {
    Guard guard(state.apcLock);
    if (end) state.ended = true;
    apc = state.apcHead;
    state.apcHead = state.apcTail = nullptr;
    state.apcPending.store(false, std::memory_order_relaxed);
  }
  while (apc) {
    Apc* next = apc->next;
    apc->drop(apc);
    apc = next;
  }
}

// Thread states are kept for the next thread instead of being freed: a
// waker that lets go of an object's lock before it wakes a waiter may reach
// the state after its thread has gone, and must find memory that is still one.
ThreadState* takeState() {
  {
    std::lock_guard guard(registry().mutex);
    if (!registry().spare.empty()) {
      ThreadState* state = registry().spare.back();
      registry().spare.pop_back();
      return state;
    }
  }
  return new ThreadState;
}

void giveBack(ThreadState* s) {
  dropApcs(*s, true);
  s->lastError = 0;
  s->priority.store(THREAD_PRIORITY_NORMAL);
  {
    Guard guard(s->apcLock);
    s->ended = false;
    s->id = 0;  // a routine still on its way to the thread that ended is dropped
  }
  std::lock_guard guard(registry().mutex);
  registry().live.erase(s);
  registry().spare.push_back(s);
}

std::shared_ptr<ThreadState> makeState(bool platformCreated) {
  auto state = std::shared_ptr<ThreadState>(takeState(), giveBack);
  {
    Guard guard(state->apcLock);
    state->id = gNextThreadId.fetch_add(4);
  }
  state->platformCreated = platformCreated;
  std::lock_guard guard(registry().mutex);
  registry().live.insert(state.get());
  return state;
}

}  // namespace

// The calling thread's state: a plain pointer for every call, and the holder
// that ends the state with the thread.
constinit thread_local ThreadState* tCurrentThread = nullptr;

namespace {

struct Holder {
  std::shared_ptr<ThreadState> state;
  ~Holder() { release(); }
  void release() {
    if (!state) return;
    tCurrentThread = nullptr;
    dropApcs(*state, true);  // nothing queued for this thread can run any more
    state.reset();
  }
};
thread_local Holder tHolder;

void adopt(std::shared_ptr<ThreadState> state) {
  tHolder.state = std::move(state);
  tCurrentThread = tHolder.state.get();
}

}  // namespace

ZK_ENTRY_ABI ThreadState& adoptCurrentThread() noexcept {
  if (!tCurrentThread) adopt(makeState(false));
  return *tCurrentThread;
}

std::shared_ptr<ThreadState> currentThreadShared() {
  currentThread();
  return tHolder.state;
}

[[noreturn]] ZK_ENTRY_ABI void endThisThread() { pthread_exit(nullptr); }

void endPlatformThreads() {
  std::unique_lock guard(registry().mutex);
  gShuttingDown.store(true, std::memory_order_seq_cst);
  for (ThreadState* state : registry().live) {
    if (!state->platformCreated) continue;
    for (uint32_t seen = state->waitStatus.load(); isWaiting(seen); seen = state->waitStatus.load()) {
      if (state->waitStatus.compare_exchange_strong(seen, kShutdown)) {
        futexWake(state->waitStatus);
        break;
      }
    }
  }
  registry().ended.wait(guard, [] { return registry().running == 0; });
  for (ThreadState* state : registry().live) dropApcs(*state, false);
  gShuttingDown = false;
}

// A thread created through the platform; its handle is signalled when it ends.
class ThreadObject : public Waitable {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
      : Waitable(ObjectKind::Thread), state(makeState(true)), start_(start), parameter_(parameter),
        suspended_(suspended) {}

  static void* trampoline(void* self);
  DWORD resume();
  Event& resumeEvent() { return resumed_; }
  DWORD exitCode() {
    Guard guard(lock());
    return signalledLocked() ? exitCode_ : STILL_ACTIVE;
  }

  std::shared_ptr<ThreadState> state;

 private:
  LPTHREAD_START_ROUTINE start_;
  LPVOID parameter_;
  bool suspended_;  // guarded by lock(); the signal is set when the thread has ended
  DWORD exitCode_ = 0;
  Event resumed_{true, false};
  std::shared_ptr<ThreadObject> keepAlive_;
  friend HANDLE createThread(LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
};

void* ThreadObject::trampoline(void* raw) {
  auto self = static_cast<ThreadObject*>(raw)->keepAlive_;
  static_cast<ThreadObject*>(raw)->keepAlive_.reset();
  adopt(self->state);
  struct Finish {
    ThreadObject* thread;
    DWORD code = 0;
    ~Finish() {  // also runs when the machine ends the thread at a wait
      tHolder.release();
      {
        Wakes wakes;
        Guard guard(thread->lock());
        thread->exitCode_ = code;
        thread->setSignalledLocked(true);
        thread->releaseWaitersLocked(wakes);
      }
      std::lock_guard guard(registry().mutex);
      if (--registry().running == 0) registry().ended.notify_all();
    }
  } finish{self.get()};
  bool suspended;
  {
    Guard guard(self->lock());
    suspended = self->suspended_;
  }
  if (suspended) {
    Waitable* resumed = &self->resumed_;
    waitObjects({&resumed, 1}, false, INFINITE, false);
  }
  finish.code = self->start_(self->parameter_);
  return nullptr;
}

DWORD ThreadObject::resume() {
  Guard guard(lock());
  if (!suspended_) return 0;
  suspended_ = false;
  return 1;
}

HANDLE createThread(LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD threadId) {
  DWORD error;
  if (faults::hit(Fault::CreateThread, &error)) {
    SetLastError(error);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>(start, parameter, (flags & CREATE_SUSPENDED) != 0);
  HANDLE handle = handles::insert(thread);
  if (!handle) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  thread->keepAlive_ = thread;
  {
    std::lock_guard guard(registry().mutex);
    ++registry().running;
  }
  // Detached: a machine shutdown waits for the running count instead of joining.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t native;
  int failed = pthread_create(&native, &attributes, &ThreadObject::trampoline, thread.get());
  pthread_attr_destroy(&attributes);
  if (failed) {
    {
      std::lock_guard guard(registry().mutex);
      --registry().running;
    }
    thread->keepAlive_.reset();
    handles::close(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId) *threadId = thread->state->id;
  return handle;
}

std::shared_ptr<ThreadObject> threadObject(HANDLE handle) {
  return handles::get<ThreadObject>(handle, ObjectKind::Thread);
}

}  // namespace winapi::sync

using namespace winapi;
using sync::currentThread;

namespace {

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(intptr_t(-2));

std::shared_ptr<sync::ThreadState> stateOf(HANDLE handle) {
  if (handle == kCurrentThread) return sync::currentThreadShared();
  auto thread = sync::threadObject(handle);
  return thread ? thread->state : nullptr;
}

bool validPriority(int priority) {
  return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
         priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
}

// A user APC: the routine and its argument, freed once it has run or been dropped.
struct UserApc : sync::Apc {
  PAPCFUNC routine;
  ULONG_PTR data;
};

void runUserApc(sync::Apc* apc) {
  auto* user = static_cast<UserApc*>(apc);
  user->routine(user->data);
  delete user;
}

void dropUserApc(sync::Apc* apc) noexcept { delete static_cast<UserApc*>(apc); }

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return currentThread().lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { currentThread().lastError = dwErrCode; }

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return sync::createThread(lpStartAddress, lpParameter, dwCreationFlags, lpThreadId);
}

HANDLE WINAPI GetCurrentThread(void) { return kCurrentThread; }

DWORD WINAPI GetCurrentThreadId(void) { return currentThread().id; }

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  auto state = stateOf(hThread);
  if (!state) return FALSE;
  if (!validPriority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  state->priority.store(nPriority);
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
  auto state = stateOf(hThread);
  if (!state) return THREAD_PRIORITY_ERROR_RETURN;
  return state->priority.load();
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  auto thread = sync::threadObject(hThread);
  if (!thread) return DWORD(-1);
  DWORD previous = thread->resume();
  if (previous) thread->resumeEvent().set();
  return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto thread = sync::threadObject(hThread);
  if (!thread || !lpExitCode) {
    if (thread) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = thread->exitCode();
  return TRUE;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  auto state = stateOf(hThread);
  if (!state) return 0;
  if (!pfnAPC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto* apc = new (std::nothrow) UserApc;
  if (!apc) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  apc->run = runUserApc;
  apc->drop = dropUserApc;
  apc->routine = pfnAPC;
  apc->data = dwData;
  sync::queueApc(*state, apc);
  return 1;
}

}  // extern "C"
