#pragma once

#include "abi.h"

#include <winapi/machine.h>

#include <atomic>
#include <cstddef>

namespace winapi::faults {

constexpr size_t kKinds = size_t(Fault::ServiceControl) + 1;

// What every call looks at: its kind's count, and whether any rule is armed.
struct Counters {
  std::atomic<unsigned> armed{0};  // rules not off: with none, a call looks no further
  std::atomic<unsigned long long> calls[kKinds] = {};
};
extern constinit Counters gCounters;

// The rest of the check, for when some rule is armed.
ZK_ENTRY_ABI bool hitArmed(Fault fault, DWORD* error);

// True when this call of the kind is to fail; *error gets the error to report.
inline bool hit(Fault fault, DWORD* error) {
  gCounters.calls[size_t(fault)].fetch_add(1, std::memory_order_relaxed);
  if (gCounters.armed.load(std::memory_order_acquire) == 0) [[likely]]
    return false;
  return hitArmed(fault, error);
}

}  // namespace winapi::faults
