// Threads as the platform knows them: their last-error code, priority and
// queue of completion routines.
#include "faults.h"
#include "sync.h"

#include <atomic>
#include <pthread.h>
#include <set>

namespace winapi::sync {

std::atomic<bool> gShuttingDown{false};

namespace {

std::atomic<DWORD> gNextThreadId{0x100};

struct Registry {
  std::set<ThreadState*> live;  // guarded by lock()
  size_t running = 0;           // platform-created threads not yet ended; guarded by lock()
  std::condition_variable ended;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<ThreadState> makeState(bool platformCreated) {
  auto state = std::shared_ptr<ThreadState>(new ThreadState, [](ThreadState* s) {
    {
      std::lock_guard guard(lock());
      registry().live.erase(s);
    }
    delete s;
  });
  state->id = gNextThreadId.fetch_add(4);
  state->platformCreated = platformCreated;
  std::lock_guard guard(lock());
  registry().live.insert(state.get());
  return state;
}

thread_local std::shared_ptr<ThreadState> tCurrent;

}  // namespace

std::shared_ptr<ThreadState> currentThread() {
  if (!tCurrent) tCurrent = makeState(false);
  return tCurrent;
}

void queueApc(const std::shared_ptr<ThreadState>& thread, std::function<void()> routine) {
  std::lock_guard guard(lock());
  thread->apcs.push_back(std::move(routine));
  thread->wake.notify_one();
}

void endPlatformThreads() {
  std::unique_lock guard(lock());
  gShuttingDown = true;
  for (ThreadState* state : registry().live) state->wake.notify_all();
  registry().ended.wait(guard, [] { return registry().running == 0; });
  for (ThreadState* state : registry().live) state->apcs.clear();
  gShuttingDown = false;
}

// A thread created through the platform; its handle is signalled when it ends.
class ThreadObject : public Waitable {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended)
      : Waitable(ObjectKind::Thread), state(makeState(true)), start_(start), parameter_(parameter),
        suspended_(suspended) {}

  bool signalled() const override { return finished_; }

  static void* trampoline(void* self);
  DWORD resume();
  Event& resumeEvent() { return resumed_; }
  bool exitCode(DWORD* code) const {
    std::lock_guard guard(lock());
    *code = finished_ ? exitCode_ : STILL_ACTIVE;
    return true;
  }

  std::shared_ptr<ThreadState> state;

 private:
  LPTHREAD_START_ROUTINE start_;
  LPVOID parameter_;
  bool suspended_;
  bool finished_ = false;
  DWORD exitCode_ = 0;
  Event resumed_{true, false};
  std::shared_ptr<ThreadObject> keepAlive_;
  friend HANDLE createThread(LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
};

void* ThreadObject::trampoline(void* raw) {
  auto self = static_cast<ThreadObject*>(raw)->keepAlive_;
  static_cast<ThreadObject*>(raw)->keepAlive_.reset();
  tCurrent = self->state;
  struct Finish {
    ThreadObject* thread;
    DWORD code = 0;
    ~Finish() {  // also runs when the machine ends the thread at a wait
      std::lock_guard guard(lock());
      thread->exitCode_ = code;
      thread->finished_ = true;
      thread->wakeWaiters();
      if (--registry().running == 0) registry().ended.notify_all();
    }
  } finish{self.get()};
  if (self->suspended_) {
    Waitable* resumed = &self->resumed_;
    waitObjects({&resumed, 1}, false, INFINITE, false);
  }
  finish.code = self->start_(self->parameter_);
  tCurrent.reset();
  return nullptr;
}

DWORD ThreadObject::resume() {
  std::lock_guard guard(lock());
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
    std::lock_guard guard(lock());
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
      std::lock_guard guard(lock());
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
  if (handle == kCurrentThread) return currentThread();
  auto thread = sync::threadObject(handle);
  return thread ? thread->state : nullptr;
}

bool validPriority(int priority) {
  return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
         priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
}

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return currentThread()->lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { currentThread()->lastError = dwErrCode; }

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return sync::createThread(lpStartAddress, lpParameter, dwCreationFlags, lpThreadId);
}

HANDLE WINAPI GetCurrentThread(void) { return kCurrentThread; }

DWORD WINAPI GetCurrentThreadId(void) { return currentThread()->id; }

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  auto state = stateOf(hThread);
  if (!state) return FALSE;
  if (!validPriority(nPriority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(sync::lock());
  state->priority = nPriority;
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
  auto state = stateOf(hThread);
  if (!state) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard guard(sync::lock());
  return state->priority;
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
  return thread->exitCode(lpExitCode) ? TRUE : FALSE;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  auto state = stateOf(hThread);
  if (!state) return 0;
  if (!pfnAPC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  sync::queueApc(state, [pfnAPC, dwData] { pfnAPC(dwData); });
  return 1;
}

}  // extern "C"
