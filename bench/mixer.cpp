// Mixer benchmarks: the latency from a value change on the card to the
// client's callback, beside a bare round trip through two platform events in
// the same loop, with their ratio; and the rates of line-info and
// control-detail queries through mxdMessage.
#include "bench/baselines.h"
#include "card/mixer_device.h"
#include "tests/testbench/testbench.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr DWORD kWaveLine = 2;
constexpr DWORD kWaveVolume = 6;
constexpr DWORD kBass = 2;  // no other device follows it

DWORD_PTR ptr(const void* p) { return reinterpret_cast<DWORD_PTR>(p); }

testbench::Options quietBench() {
  testbench::Options options;
  options.registryInMemory = true;
  return options;
}

card::MixerDevice& mixerOf(testbench::Bench& bench) {
  return bench.card().as<card::MixerDevice>(card::DeviceType::Mixer);
}

// A card knob turned, and the client's event callback waited for, beside a
// ping-pong round trip of the same machine in the same loop.
void BM_ChangeToCallback(benchmark::State& state) {
  testbench::Bench bench(quietBench());
  bench.card().trace().setEnabled(false);
  HANDLE called = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  MIXEROPENDESC desc{};
  desc.dwCallback = reinterpret_cast<DWORD_PTR>(called);
  DWORD_PTR client = 0;
  if (!called || bench.mxd(0, MXDM_OPEN, ptr(&client), ptr(&desc), CALLBACK_EVENT) != MMSYSERR_NOERROR) {
    state.SkipWithError("cannot open the mixer with an event callback");
    return;
  }
  bench::PingPong pingPong;
  if (!pingPong.ok()) {
    state.SkipWithError("cannot create the ping-pong thread");
    return;
  }
  card::MixerDevice& mixer = mixerOf(bench);
  mixer.waitForPendingNotifies(1);
  using Clock = std::chrono::steady_clock;
  Clock::duration change{}, bare{};
  DWORD value = 0;
  size_t calls = 0;
  for (auto _ : state) {
    // The thread has posted its next request, so each change meets a waiting one.
    mixer.waitForPendingNotifies(1);
    value = (value + 1) & 0xFFFF;
    auto t0 = Clock::now();
    mixer.setValues(kBass, {value});
    WaitForSingleObject(called, INFINITE);
    auto t1 = Clock::now();
    pingPong.roundTrip();
    auto t2 = Clock::now();
    change += t1 - t0;
    bare += t2 - t1;
    if (++calls % 4096 == 0) bench.clearCallbacks();
  }
  bench.mxd(0, MXDM_CLOSE, client);
  CloseHandle(called);
  auto ns = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / double(state.iterations()); };
  state.counters["change_to_callback_ns"] = ns(change);
  state.counters["event_pair_ns"] = ns(bare);
  state.counters["change_per_event_pair"] = ns(bare) > 0 ? ns(change) / ns(bare) : 0;
}
BENCHMARK(BM_ChangeToCallback)->UseRealTime();

void BM_LineInfo(benchmark::State& state) {
  testbench::Bench bench(quietBench());
  bench.card().trace().setEnabled(false);
  MIXERLINEW line{};
  line.cbStruct = sizeof line;
  for (auto _ : state) {
    line.dwLineID = kWaveLine;
    if (bench.mxd(0, MXDM_GETLINEINFO, 0, ptr(&line), MIXER_GETLINEINFOF_LINEID) != MMSYSERR_NOERROR) {
      state.SkipWithError("line query failed");
      return;
    }
    benchmark::DoNotOptimize(line.fdwLine);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LineInfo);

void BM_ControlDetails(benchmark::State& state) {
  testbench::Bench bench(quietBench());
  bench.card().trace().setEnabled(false);
  DWORD values[2];
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof details;
  details.dwControlID = kWaveVolume;
  details.cChannels = 2;
  details.cbDetails = sizeof(DWORD);
  details.paDetails = values;
  for (auto _ : state) {
    if (bench.mxd(0, MXDM_GETCONTROLDETAILS, 0, ptr(&details), MIXER_GETCONTROLDETAILSF_VALUE) != MMSYSERR_NOERROR) {
      state.SkipWithError("details query failed");
      return;
    }
    benchmark::DoNotOptimize(values[0]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ControlDetails);

}  // namespace

BENCHMARK_MAIN();
