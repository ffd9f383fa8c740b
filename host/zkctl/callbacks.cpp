/*
 * Carries driver callbacks from the thread that makes them to the thread that waits for them. The
 * driver calls deliver, which appends to a deque under a mutex and then signals an event; next and
 * takeAll empty that deque in arrival order. What has arrived is decided by the deque alone, and
 * the event only says that it is worth looking again.
 */
#include "host/zkctl/callbacks.h"

#include "host/zkctl/zkctl.h"

#include <algorithm>

namespace zkctl {

CallbackQueue::CallbackQueue() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (!event_) throw Failure("cannot create an event (error " + std::to_string(GetLastError()) + ")");
}

CallbackQueue::~CallbackQueue() { CloseHandle(event_); }

// Must go to the driver together with instance() of a queue that outlives the client, since
// deliver casts that value back to the queue it fills.
DWORD_PTR CallbackQueue::function() { return reinterpret_cast<DWORD_PTR>(&CallbackQueue::deliver); }

void CALLBACK CallbackQueue::deliver(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2) {
  auto* queue = reinterpret_cast<CallbackQueue*>(instance);
  {
    std::lock_guard guard(queue->mutex_);
    queue->entries_.push_back({message, param1, param2});
  }
  SetEvent(queue->event_);
}

std::optional<CallbackQueue::Entry> CallbackQueue::next(Deadline deadline) {
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (!entries_.empty()) {
        Entry entry = entries_.front();
        entries_.pop_front();
        return entry;
      }
    }
    // A callback that came after the check above has set the event already.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    // Capped below INFINITE so that a distant deadline never becomes an endless wait. Several
    // callbacks can share one signal of the auto-reset event, so a wake-up leads back to the
    // deque; after a time-out the deque is checked once more.
    if (WaitForSingleObject(event_, DWORD(std::min<long long>(left, INFINITE - 1))) != WAIT_OBJECT_0) {
      std::lock_guard guard(mutex_);
      if (entries_.empty()) return std::nullopt;
    }
  }
}

std::vector<CallbackQueue::Entry> CallbackQueue::takeAll() {
  std::lock_guard guard(mutex_);
  std::vector<Entry> entries(entries_.begin(), entries_.end());
  entries_.clear();
  return entries;
}

CallbackQueue::Deadline deadlineFor(double seconds) {
  auto allowance = std::chrono::duration<double>(2 * seconds) + std::chrono::seconds(10);
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowance);
}

}  // namespace zkctl
