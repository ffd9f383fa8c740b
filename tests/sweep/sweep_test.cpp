// The fault sweep of every driver scenario: every platform call of every fault
// kind failing in turn, and every kind of card request failing.
#include "tests/sweep/scenarios.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

class FaultSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(FaultSweep, EveryFaultIsAnsweredAndLeavesNothingBehind) {
  const sweep::Scenario& scenario = sweep::driverScenario(GetParam());
  sweep::Result result = sweep::sweepScenario(scenario);
  std::cout << sweep::summary(scenario, result);
  for (const auto& failure : result.failures) ADD_FAILURE() << scenario.name << ", " << failure;
  EXPECT_GT(result.runs, 1u) << "the clean run made no call that could fail";
  // The table of documented cases stays true: each is met by some fault.
  for (const auto& doc : scenario.documented) {
    if (doc.timing) continue;
    EXPECT_GT(result.documented[doc.id], 0u) << "documented case " << doc.id << " never happened: " << doc.why;
  }
}

std::vector<std::string> names() {
  std::vector<std::string> list;
  for (const auto& scenario : sweep::driverScenarios()) list.push_back(scenario.name);
  return list;
}

INSTANTIATE_TEST_SUITE_P(Driver, FaultSweep, ::testing::ValuesIn(names()),
                         [](const auto& info) { return info.param; });

}  // namespace
