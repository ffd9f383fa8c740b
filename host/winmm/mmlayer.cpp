// The multimedia layer's services to installable drivers, and the driver
// loading that the layer does for applications.
#include "host/winmm/mmlayer.h"

#include <winapi/machine.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace mmhost {
namespace {

// The callback record. DriverCallback has the platform's calling convention,
// and a call from it into ordinary library code costs it the saving of ten
// vector registers: its usual path takes this lock and appends with inline
// atomics and stores alone. A contended lock, a full array and a waiter to
// wake go to routines of the same convention.
class CallbackLog {
 public:
  void lock() {
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      lockContended(state_);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) wakeOne(state_);
  }
  // The rest with the lock held.
  void append(const CallbackRecord& record) {
    if (size_ == capacity_) grow(*this);
    chunks_[size_ >> kChunkBits][size_ & (kChunk - 1)] = record;
    ++size_;
  }
  size_t size() const { return size_; }
  std::vector<CallbackRecord> copy() const {
    std::vector<CallbackRecord> records;
    records.reserve(size_);
    for (size_t at = 0; at < size_; at += kChunk) {
      const CallbackRecord* chunk = chunks_[at >> kChunkBits].get();
      records.insert(records.end(), chunk, chunk + std::min(kChunk, size_ - at));
    }
    return records;
  }
  // The chunks stay for the records to come.
  void clear() { size_ = 0; }

  // waitForCallbacks callers; callbacks wake only when there are some.
  std::atomic<size_t> waiters{0};

 private:
  // Records sit in chunks that never move: a long log grows at the cost of a
  // new chunk, never of copying what it holds.
  static constexpr size_t kChunkBits = 10;
  static constexpr size_t kChunk = size_t{1} << kChunkBits;

  [[gnu::noinline]] static void WINAPI lockContended(std::atomic<uint32_t>& state) {
    // 0 free, 1 taken, 2 taken with sleepers
    while (state.exchange(2, std::memory_order_acquire) != 0) state.wait(2, std::memory_order_relaxed);
  }
  [[gnu::noinline]] static void WINAPI wakeOne(std::atomic<uint32_t>& state) { state.notify_one(); }
  [[gnu::noinline]] static void WINAPI grow(CallbackLog& log) {
    log.owned_.emplace_back(new CallbackRecord[kChunk]);
    log.chunks_ = log.owned_.data();
    log.capacity_ += kChunk;
  }
  std::atomic<uint32_t> state_{0};
  std::vector<std::unique_ptr<CallbackRecord[]>> owned_;
  const std::unique_ptr<CallbackRecord[]>* chunks_ = nullptr;  // owned_.data(), read without a call
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Log {
  std::mutex mutex;
  std::condition_variable added;
  CallbackLog callbacks;
  std::vector<DefDriverCall> defCalls;
  std::map<HDRVR, HMODULE> drivers;
  uintptr_t nextDriver = 0x4D0;
  std::optional<LRESULT> defAnswer;
  // Thread id -> the newest task on it and whether it ended; thread ids are
  // reused, tasks are numbered.
  struct TaskState {
    uint64_t number = 0;
    bool ended = false;
  };
  std::map<DWORD, TaskState> tasks;
  uint64_t nextTask = 0;
  std::condition_variable taskEnded;
};

// Each on a line of its own: the number is taken by every recorded callback,
// the switch read by every callback.
alignas(64) std::atomic<uint64_t> sequence{0};
alignas(64) std::atomic<bool> recording{true};

Log& log() {
  static Log* l = new Log;
  return *l;
}

// log() for DriverCallback: no guarded static on its usual path.
std::atomic<Log*> logMade{nullptr};
[[gnu::noinline]] Log* WINAPI makeLog() {
  Log* l = &log();
  logMade.store(l, std::memory_order_release);
  return l;
}

[[gnu::noinline]] void WINAPI wakeCallbackWaiters(Log& l) {
  // Taken so that a waiter between its check and its wait does not miss this.
  { std::lock_guard guard(l.mutex); }
  l.added.notify_all();
}

struct Task {
  LPTASKCALLBACK routine;
  DWORD_PTR instance;
  uint64_t number;
};

// Records a task's state unless a newer task on the same thread is known.
void noteTask(DWORD threadId, uint64_t number, bool ended) {
  auto& state = log().tasks[threadId];
  if (state.number > number || (state.number == number && state.ended)) return;
  state = {number, ended};
}

DWORD WINAPI taskMain(LPVOID raw) {
  Task task = *static_cast<Task*>(raw);
  delete static_cast<Task*>(raw);
  task.routine(task.instance);
  {
    std::lock_guard guard(log().mutex);
    noteTask(GetCurrentThreadId(), task.number, true);
  }
  log().taskEnded.notify_all();
  return 0;
}

}  // namespace

std::vector<CallbackRecord> callbacks() {
  CallbackLog& records = log().callbacks;
  std::lock_guard guard(records);
  return records.copy();
}

void clearCallbacks() {
  CallbackLog& records = log().callbacks;
  std::lock_guard guard(records);
  records.clear();
}

void setCallbackRecording(bool on) { recording.store(on, std::memory_order_relaxed); }

bool waitForCallbacks(size_t count, std::chrono::milliseconds timeout) {
  Log& l = log();
  std::unique_lock guard(l.mutex);
  // Counted before the first look: a callback that appends after that look sees it.
  l.callbacks.waiters.fetch_add(1, std::memory_order_seq_cst);
  bool reached = l.added.wait_for(guard, timeout, [&] {
    std::lock_guard records(l.callbacks);
    return l.callbacks.size() >= count;
  });
  l.callbacks.waiters.fetch_sub(1, std::memory_order_relaxed);
  return reached;
}

std::vector<DefDriverCall> defDriverCalls() {
  std::lock_guard guard(log().mutex);
  return log().defCalls;
}

void clearDefDriverCalls() {
  std::lock_guard guard(log().mutex);
  log().defCalls.clear();
}

void setDefDriverAnswer(std::optional<LRESULT> answer) {
  std::lock_guard guard(log().mutex);
  log().defAnswer = answer;
}

uint64_t nextSequence() { return sequence.fetch_add(1, std::memory_order_relaxed) + 1; }

bool taskEnded(DWORD threadId) {
  std::lock_guard guard(log().mutex);
  auto it = log().tasks.find(threadId);
  return it != log().tasks.end() && it->second.ended;
}

bool waitForTaskEnd(DWORD threadId, std::chrono::milliseconds timeout) {
  std::unique_lock guard(log().mutex);
  return log().taskEnded.wait_for(guard, timeout, [&] {
    auto it = log().tasks.find(threadId);
    return it != log().tasks.end() && it->second.ended;
  });
}

InstalledDriver::~InstalledDriver() { close(); }

bool InstalledDriver::open(const std::u16string& name) {
  close();
  error_.clear();
  HMODULE module = LoadLibraryW(name.c_str());
  if (!module) {
    error_ = "cannot load " + winapi::toUtf8(name) + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  auto driverProc = reinterpret_cast<DriverProcFn>(GetProcAddress(module, "DriverProc"));
  if (!driverProc) {
    error_ = winapi::toUtf8(name) + " has no DriverProc";
    FreeLibrary(module);
    return false;
  }
  module_ = module;
  freed_ = false;
  driverProc_ = driverProc;
  auto entry = [&](const char* symbol) { return reinterpret_cast<DeviceMessageFn>(GetProcAddress(module, symbol)); };
  wod_ = entry("wodMessage");
  wid_ = entry("widMessage");
  mod_ = entry("modMessage");
  mid_ = entry("midMessage");
  mxd_ = entry("mxdMessage");
  aux_ = entry("auxMessage");
  {
    std::lock_guard guard(log().mutex);
    handle_ = reinterpret_cast<HDRVR>(log().nextDriver);
    log().nextDriver += 0x10;
    log().drivers[handle_] = module_;
  }
  loadResult_ = driverProc_(0, handle_, DRV_LOAD, 0, 0);
  driverProc_(0, handle_, DRV_ENABLE, 0, 0);
  driverId_ = DWORD_PTR(driverProc_(0, handle_, DRV_OPEN, 0, 0));
  return true;
}

void InstalledDriver::close() {
  free();
  unload();
}

void InstalledDriver::free() {
  if (!module_ || freed_) return;
  driverProc_(driverId_, handle_, DRV_CLOSE, 0, 0);
  driverProc_(0, handle_, DRV_DISABLE, 0, 0);
  driverProc_(0, handle_, DRV_FREE, 0, 0);
  freed_ = true;
}

void InstalledDriver::unload() {
  if (!module_) return;
  FreeLibrary(module_);
  detach();
}

void InstalledDriver::detach() {
  if (!module_) return;
  {
    std::lock_guard guard(log().mutex);
    log().drivers.erase(handle_);
  }
  module_ = nullptr;
  freed_ = false;
  handle_ = nullptr;
  driverId_ = 0;
  driverProc_ = nullptr;
  wod_ = wid_ = mod_ = mid_ = mxd_ = aux_ = nullptr;
}

LRESULT InstalledDriver::driverProc(UINT message, LPARAM param1, LPARAM param2) const {
  return driverProc_ ? driverProc_(driverId_, handle_, message, param1, param2) : 0;
}

DWORD InstalledDriver::call(DeviceMessageFn fn, UINT device, UINT message, DWORD_PTR user, DWORD_PTR p1,
                            DWORD_PTR p2) {
  return fn ? fn(device, message, user, p1, p2) : MMSYSERR_NOTSUPPORTED;
}

DWORD InstalledDriver::wodMessage(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) const {
  return call(wod_, d, m, u, p1, p2);
}
DWORD InstalledDriver::widMessage(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) const {
  return call(wid_, d, m, u, p1, p2);
}
DWORD InstalledDriver::modMessage(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) const {
  return call(mod_, d, m, u, p1, p2);
}
DWORD InstalledDriver::midMessage(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) const {
  return call(mid_, d, m, u, p1, p2);
}
DWORD InstalledDriver::mxdMessage(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) const {
  return call(mxd_, d, m, u, p1, p2);
}
DWORD InstalledDriver::auxMessage(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) const {
  return call(aux_, d, m, u, p1, p2);
}

}  // namespace mmhost

using namespace mmhost;

extern "C" {

BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                           DWORD_PTR dwParam1, DWORD_PTR dwParam2) {
  Log* made = logMade.load(std::memory_order_acquire);
  Log& l = made ? *made : *makeLog();
  const bool record = recording.load(std::memory_order_relaxed);
  if (record) {
    const DWORD threadId = GetCurrentThreadId();
    l.callbacks.lock();
    // The number is taken under the lock: the log stays in sequence order.
    const uint64_t number = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    l.callbacks.append({dwCallback, dwFlags, hDevice, dwMsg, dwUser, dwParam1, dwParam2, threadId, number});
    l.callbacks.unlock();
  }
  BOOL delivered = TRUE;
  switch (dwFlags & DCB_TYPEMASK) {
    case DCB_NULL:
      break;
    case DCB_FUNCTION:
      if (dwCallback) reinterpret_cast<DRVCALLBACK>(dwCallback)(hDevice, dwMsg, dwUser, dwParam1, dwParam2);
      break;
    case DCB_EVENT:
      delivered = SetEvent(reinterpret_cast<HANDLE>(dwCallback));
      break;
    case DCB_WINDOW:
    case DCB_TASK:
      break;  // there is no window system or task queue here; the record is the delivery
    default:
      delivered = FALSE;
      break;
  }
  if (record && l.callbacks.waiters.load(std::memory_order_seq_cst) != 0) wakeCallbackWaiters(l);
  return delivered;
}

UINT WINAPI mmTaskCreate(LPTASKCALLBACK lpfn, HANDLE* lph, DWORD_PTR dwInst) {
  if (!lpfn) return TASKERR_NOTASKSUPPORT;
  uint64_t number;
  {
    std::lock_guard guard(log().mutex);
    number = ++log().nextTask;
  }
  auto* task = new Task{lpfn, dwInst, number};
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, taskMain, task, 0, &threadId);
  if (!thread) {
    delete task;
    return TASKERR_OUTOFMEMORY;
  }
  {
    // Running, unless the task already ended.
    std::lock_guard guard(log().mutex);
    noteTask(threadId, number, false);
  }
  if (lph)
    *lph = thread;
  else
    CloseHandle(thread);
  return MMSYSERR_NOERROR;
}

LRESULT WINAPI DefDriverProc(DWORD_PTR dwDriverIdentifier, HDRVR hdrvr, UINT uMsg, LPARAM lParam1, LPARAM lParam2) {
  {
    std::lock_guard guard(log().mutex);
    log().defCalls.push_back({dwDriverIdentifier, hdrvr, uMsg, lParam1, lParam2});
    if (log().defAnswer) return *log().defAnswer;
  }
  switch (uMsg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE:
    case DRV_OPEN:
    case DRV_CLOSE:
      return 1;
    case DRV_INSTALL:
    case DRV_REMOVE:
      return DRVCNF_RESTART;
    default:
      return 0;  // not configurable, not understood
  }
}

HMODULE WINAPI GetDriverModuleHandle(HDRVR hDriver) {
  std::lock_guard guard(log().mutex);
  auto it = log().drivers.find(hDriver);
  return it == log().drivers.end() ? nullptr : it->second;
}

}  // extern "C"
