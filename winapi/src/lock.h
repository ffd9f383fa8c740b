// The platform's own mutual exclusion lock, on a futex word.
#pragma once

#include "abi.h"

#include <atomic>
#include <cstdint>

namespace winapi::sync {

// Futex calls on a 32-bit word; a time-out of -1 waits for ever.
ZK_ENTRY_ABI void futexWait(std::atomic<uint32_t>& word, uint32_t value, int64_t timeoutNs = -1) noexcept;
ZK_ENTRY_ABI void futexWake(std::atomic<uint32_t>& word, int count = 1) noexcept;

// Taking and releasing it uncontended is one compare-exchange and one
// exchange; a contended taker spins briefly, then sleeps.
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
  ZK_ENTRY_ABI void lockSlow() noexcept;
  ZK_ENTRY_ABI void wakeOne() noexcept;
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

}  // namespace winapi::sync
