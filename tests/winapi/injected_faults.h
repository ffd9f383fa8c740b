// A table of calls that a test's fault of one kind must fail one by one.
#pragma once

#include <winapi/machine.h>
#include <winapi/windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace winapitest {

struct FaultCase {
  const char* label;
  std::function<bool()> call;  // true when the call succeeded
};

// Each call, with the next call of the kind set to fail, fails with the error
// given in the last error and counts as one call of the kind; unchanged() then
// checks that the failed call changed nothing.
inline void expectEachFails(winapi::Fault kind, DWORD error, const std::vector<FaultCase>& cases,
                            const std::function<void()>& unchanged) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto calls = winapi::faultCalls(kind);
    winapi::failNth(kind, 1, error);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), error);
    EXPECT_EQ(winapi::faultCalls(kind), calls + 1);
    unchanged();
  }
}

}  // namespace winapitest
