/*
 * Keeps one failure rule per kind of call and decides, once some rule is armed, whether the
 * current call fails. The setters change the table under its mutex and then republish the number
 * of armed rules, which the inline hit reads without locking so that it can skip hitArmed while
 * the number is zero.
 */
#include "faults.h"

#include <array>
#include <atomic>
#include <mutex>

namespace winapi {
namespace {

struct Rule {
  enum class Mode { Off, Nth, Every } mode = Mode::Off;
  unsigned countdown = 0;
  DWORD error = 0;
};

using faults::kKinds;

struct Faults {
  std::mutex mutex;
  std::array<Rule, kKinds> rules;
};

// With the mutex held, after a rule changed.
void countArmed(Faults& f) {
  unsigned armed = 0;
  for (const Rule& rule : f.rules) armed += rule.mode != Rule::Mode::Off;
  faults::gCounters.armed.store(armed, std::memory_order_release);
}

Faults& faultTable() {
  static Faults* f = new Faults;
  return *f;
}

}  // namespace

constinit faults::Counters faults::gCounters;

void failNth(Fault fault, unsigned n, DWORD error) {
  std::lock_guard guard(faultTable().mutex);
  faultTable().rules[size_t(fault)] = {n ? Rule::Mode::Nth : Rule::Mode::Off, n, error};
  countArmed(faultTable());
}

void failEvery(Fault fault, DWORD error) {
  std::lock_guard guard(faultTable().mutex);
  faultTable().rules[size_t(fault)] = {Rule::Mode::Every, 0, error};
  countArmed(faultTable());
}

void clearFaults() {
  std::lock_guard guard(faultTable().mutex);
  faultTable().rules = {};
  countArmed(faultTable());
}

unsigned long long faultCalls(Fault fault) { return faults::gCounters.calls[size_t(fault)].load(); }

ZK_ENTRY_ABI bool faults::hitArmed(Fault fault, DWORD* error) {
  std::lock_guard guard(faultTable().mutex);
  Rule& rule = faultTable().rules[size_t(fault)];
  switch (rule.mode) {
    case Rule::Mode::Off:
      return false;
    case Rule::Mode::Every:
      *error = rule.error;
      return true;
    case Rule::Mode::Nth:
      // With n = 3 the countdown goes 2, 1, 0: two calls pass, the third fails, and the rule then
      // turns itself off.
      if (--rule.countdown != 0) return false;
      rule.mode = Rule::Mode::Off;
      countArmed(faultTable());
      *error = rule.error;
      return true;
  }
  return false;
}

}  // namespace winapi
