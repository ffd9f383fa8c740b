// The soak, short form: a few dozen cycles of each part, well under a minute.
// The long form runs each part for N minutes:
//   build/release/bin/soak_tests --minutes N
// and the self-tests show that a planted duplicate, leak and hang are caught.
#include "tests/soak/soak.h"
#include "tests/sweep/isolate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

soak::Options options() {
  soak::Options o;
  o.duration = soak::longForm();
  return o;
}

void report(const char* what, const soak::Result& result) {
  std::cout << what << ": " << result.cycles << " cycles, " << result.headers << " headers (mixer: writes), " << result.callbacks
            << " callbacks in " << result.seconds << " s\n";
  for (const auto& failure : result.failures) ADD_FAILURE() << what << ": " << failure;
}

TEST(Soak, FourWaveOutputsCycleWithoutLosingAHeader) {
  auto result = soak::waveOutputSoak(options());
  report("wave output soak", result);
  EXPECT_GT(result.headers, 0u);
}

TEST(Soak, MidiInputFloodWhileStartingStoppingAndResetting) {
  auto result = soak::midiInputSoak(options());
  report("MIDI input soak", result);
  EXPECT_GT(result.headers, 0u);
}

TEST(Soak, MixerWritesAndChangeCallbacks) {
  auto result = soak::mixerSoak(options());
  report("mixer soak", result);
  EXPECT_GT(result.callbacks, 0u);
}

// --- the soak catches what it looks for -------------------------------------

soak::Options planted(const char* plant) {
  soak::Options o;
  o.cycles = 3;
  o.plant = plant;
  return o;
}

bool mentions(const soak::Result& result, const char* text) {
  for (const auto& failure : result.failures)
    if (failure.find(text) != std::string::npos) return true;
  return false;
}

TEST(SoakSelfTest, CatchesAHeaderHandedBackTwice) {
  auto result = soak::waveOutputSoak(planted("duplicate"));
  EXPECT_TRUE(mentions(result, "came back 2 times")) << ::testing::PrintToString(result.failures);
}

TEST(SoakSelfTest, CatchesALeakedEvent) {
  auto result = soak::waveOutputSoak(planted("leak"));
  EXPECT_TRUE(mentions(result, "handles and")) << ::testing::PrintToString(result.failures);
}

TEST(SoakSelfTest, CatchesAHang) {
  // In a process of its own: the soak ends a hung run by aborting.
  auto outcome = sweep::runIsolated([] { soak::waveOutputSoak(planted("hang")); }, std::chrono::seconds(120));
  EXPECT_EQ(outcome.signal, SIGABRT) << outcome.processFault() << "\n" << outcome.log;
  EXPECT_NE(outcome.log.find("soak: hang"), std::string::npos) << outcome.log;
}

}  // namespace

// --minutes N makes every soak part run N minutes.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
      soak::setLongForm(std::chrono::minutes(std::atoi(argv[i + 1])));
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
