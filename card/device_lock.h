// The lock a device's streaming path takes on every transfer: taking and
// releasing it uncontended is one compare-exchange and one exchange, where a
// std::mutex costs a few dozen instructions more. A contended taker sleeps on
// the lock's word. Waits for a change go through std::condition_variable_any.
#pragma once

#include <atomic>
#include <cstdint>

namespace card {

class DeviceLock {
 public:
  void lock() {
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
      lockContended();
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) state_.notify_one();
  }

 private:
  enum : uint32_t { kFree, kTaken, kSleepers };
  void lockContended() {
    // Marked as having sleepers, so the holder's unlock wakes one of them.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree)
      state_.wait(kSleepers, std::memory_order_relaxed);
  }
  std::atomic<uint32_t> state_{kFree};
};

}  // namespace card
