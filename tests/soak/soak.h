// The soak: the driver under many threads for many cycles, on one machine.
//
// - Wave output: four threads, each on a wave output of its own (a card with
//   four), cycle after cycle of open, headers (some looping), a reset now and
//   then, close.
// - MIDI input: one thread floods the card's input port with bytes while
//   another opens, adds buffers, starts, stops, resets and closes.
// - Mixer: clients with change callbacks while threads write controls and
//   the card changes them itself.
//
// What must hold: every header handed over comes back exactly once, done and
// out of the queue; the open and close callbacks come once each and nothing
// after the close; played data is what was written when nothing reset it; no
// race (the tsan build); and at the end the handles and heap blocks are where
// they were after a first open of every device.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace soak {

struct Options {
  unsigned cycles = 200;                   // per thread, when no time is given
  std::chrono::milliseconds duration{0};   // when not 0: run this long instead
  // A planted fault, for the self-tests: "duplicate" hands one header back a
  // second time, "leak" keeps an event open, "hang" never answers one wait.
  std::string plant;
};

struct Result {
  std::vector<std::string> failures;
  unsigned long long cycles = 0;
  unsigned long long headers = 0;    // headers (or buffers) handed over and checked
  unsigned long long callbacks = 0;  // callbacks seen
  double seconds = 0;
};

Result waveOutputSoak(const Options& options);
Result midiInputSoak(const Options& options);
Result mixerSoak(const Options& options);

// The long form's duration (--minutes N on the command line), 0 when not given.
std::chrono::milliseconds longForm();
void setLongForm(std::chrono::milliseconds duration);

}  // namespace soak
