// The driver's scenarios for the fault sweep, and pieces the self-tests reuse.
#pragma once

#include "tests/sweep/sweep.h"

#include <winapi/mmddk.h>

#include <vector>

namespace sweep {

// Every scenario of the driver, each with its documented cases.
const std::vector<Scenario>& driverScenarios();
const Scenario& driverScenario(const std::string& name);

// A wave header with storage of its own, kept by the run.
struct WaveBuffer {
  WaveBuffer(DWORD size, uint8_t seed, DWORD flags, DWORD loops);
  std::vector<uint8_t> data;
  WAVEHDR header{};
};

// Callbacks of one client with this message (and first parameter, when given).
size_t countCallbacks(Run& run, DWORD_PTR instance, DWORD message);
size_t countCallbacks(Run& run, DWORD_PTR instance, DWORD message, DWORD_PTR param1);

}  // namespace sweep
