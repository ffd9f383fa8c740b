// The callbacks of one client, as an application receives them with
// CALLBACK_FUNCTION: the function keeps each one and sets an event, and the
// application's thread waits on that event (WaitForSingleObject) instead of
// polling. The function runs on whichever thread the driver calls back from.
#pragma once

#include <winapi/mmddk.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace zkctl {

class CallbackQueue {
 public:
  struct Entry {
    UINT message;
    DWORD_PTR param1;
    DWORD_PTR param2;
  };
  using Deadline = std::chrono::steady_clock::time_point;

  // Throws Failure when the platform gives no event.
  CallbackQueue();
  ~CallbackQueue();
  CallbackQueue(const CallbackQueue&) = delete;
  CallbackQueue& operator=(const CallbackQueue&) = delete;

  // For the open description: dwCallback and dwInstance.
  static DWORD_PTR function();
  DWORD_PTR instance() { return reinterpret_cast<DWORD_PTR>(this); }

  // The oldest callback not yet taken, waiting for one until the deadline;
  // nullopt when none came.
  std::optional<Entry> next(Deadline deadline);
  // Every callback not yet taken, without waiting.
  std::vector<Entry> takeAll();

 private:
  static void CALLBACK deliver(HDRVR device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);

  std::mutex mutex_;
  std::deque<Entry> entries_;
  HANDLE event_ = nullptr;  // auto-reset: set after each callback
};

// A deadline that allows for the audio still to be played or recorded: twice
// its duration (the card may run late) plus a generous margin.
CallbackQueue::Deadline deadlineFor(double seconds);

}  // namespace zkctl
