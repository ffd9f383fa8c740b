// The synthesizer's benchmarks: render speed as a multiple of real time (the
// default waveset playing a song with a manual clock, as fast as it renders),
// and the cost of one MIDI message on its way from modMessage to FluidSynth,
// beside FluidSynth's own cost for the same message in the same run:
//   fluidsynth    fluid_synth_cc on a synthesizer of its own
//   card          the card's renderer: its byte parser, then FluidSynth
//   driver+synth  modMessage through the driver, the platform's I/O and the card to FluidSynth
//   driver+port   modMessage to the MIDI port, which only records the bytes
// The summary after the run gives the driver's added cost (CPU time): driver+synth - card.
#include "card/fluid_synth.h"
#include "card/waveset.h"
#include "host/zkctl/midi_file.h"
#include "host/zkctl/midi_play.h"
#include "tests/testbench/testbench.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <winapi/machine.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace {

namespace fs = std::filesystem;
constexpr UINT kSynth = 1;

testbench::Options withSynth() {
  testbench::Options options;
  options.card = card::withSynthesizer(options.card);
  return options;
}

// A machine with the default waveset current, the synthesizer rendering
// nowhere on a manual clock, and an open client.
class SynthMachine {
 public:
  SynthMachine() : bench_(withSynth()) {
    const std::u16string path = winapi::systemDirectory() + u"\\stdw.qws";
    fs::copy_file(ZK_DEFAULT_WAVESET, winapi::hostPath(path), fs::copy_options::overwrite_existing);
    const std::u16string key = std::u16string(card::kWavesetKey) + u"\\0002";
    bench_.createKey(key);
    bench_.setValue(key, u"Filename", REG_SZ, path.c_str(), DWORD(path.size() * 2));
    bench_.setDword(card::kWavesetKey, u"current", 2);
    device().setRenderer(renderer_);
    device().setRecording(false);
    bench_.card().as<card::MidiOutDevice>(card::DeviceType::MidiOut, 1).setRecording(false);
    bench_.card().trace().setEnabled(false);
    ok_ = zkctl::openMidiOut(bench_.driver(), kSynth, &client_) == MMSYSERR_NOERROR &&
          zkctl::openMidiOut(bench_.driver(), 0, &port_) == MMSYSERR_NOERROR;
  }
  ~SynthMachine() {
    bench_.mod(kSynth, MODM_CLOSE, client_);
    bench_.mod(0, MODM_CLOSE, port_);
    device().setRenderer(nullptr);
  }
  bool ok() const { return ok_; }
  card::MidiOutDevice& device() { return static_cast<card::MidiOutDevice&>(*bench_.card().device(u"zkSynth0")); }
  card::FluidSynthRenderer& renderer() { return *renderer_; }
  DWORD send(UINT device, DWORD message) {
    return bench_.mod(device, MODM_DATA, device == kSynth ? client_ : port_, message);
  }
  const mmhost::InstalledDriver& driver() const { return bench_.driver(); }
  DWORD_PTR client() const { return client_; }

 private:
  testbench::Bench bench_;
  std::shared_ptr<card::FluidSynthRenderer> renderer_ =
      std::make_shared<card::FluidSynthRenderer>(card::SynthOptions{44100, false});
  DWORD_PTR client_ = 0, port_ = 0;
  bool ok_ = false;
};


void BM_RenderSong(benchmark::State& state) {
  std::string error;
  auto song = zkctl::loadMidiFile(ZK_TUNE, &error);
  if (!song) return state.SkipWithError(error.c_str());
  SynthMachine machine;
  if (!machine.ok()) return state.SkipWithError(machine.device().wavesetError().c_str());
  double rendered = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const double before = machine.renderer().clock();
    zkctl::SynthClock clock(machine.renderer());
    // Times count from the song's start: shift the clock's zero by rendering on from here.
    struct Shifted : zkctl::SongClock {
      zkctl::SynthClock& inner;
      double zero;
      Shifted(zkctl::SynthClock& c, double z) : inner(c), zero(z) {}
      double now() const override { return inner.now() - zero; }
      bool waitUntil(double s) override { return inner.waitUntil(s + zero); }
    } shifted(clock, before);
    zkctl::playSong(machine.driver(), kSynth, machine.client(), *song, shifted, [](double) {});
    machine.renderer().advanceTo(before + song->length);
    rendered += machine.renderer().clock() - before;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["x_realtime"] = rendered / wall;
  state.counters["audio_s"] = rendered;
}
BENCHMARK(BM_RenderSong)->Unit(benchmark::kMillisecond);

// A controller change: cheap in FluidSynth, so what is around it shows.
DWORD controller(uint64_t i) { return 0xB0 | 7 << 8 | DWORD(i & 0x7F) << 16; }

void BM_Message_fluidsynth(benchmark::State& state) {
  fluid_settings_t* settings = new_fluid_settings();
  fluid_synth_t* synth = new_fluid_synth(settings);
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fluid_synth_cc(synth, 0, 7, int(i++ & 0x7F)));
  delete_fluid_synth(synth);
  delete_fluid_settings(settings);
}
BENCHMARK(BM_Message_fluidsynth);

void BM_Message_card(benchmark::State& state) {
  SynthMachine machine;
  if (!machine.ok()) return state.SkipWithError("no waveset");
  uint64_t i = 0;
  for (auto _ : state) {
    DWORD m = controller(i++);
    const uint8_t bytes[3] = {uint8_t(m), uint8_t(m >> 8), uint8_t(m >> 16)};
    machine.renderer().play(bytes, 3);
  }
}
BENCHMARK(BM_Message_card);

void BM_Message_driver_synth(benchmark::State& state) {
  SynthMachine machine;
  if (!machine.ok()) return state.SkipWithError("no waveset");
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(machine.send(kSynth, controller(i++)));
}
BENCHMARK(BM_Message_driver_synth);

void BM_Message_driver_port(benchmark::State& state) {
  SynthMachine machine;
  if (!machine.ok()) return state.SkipWithError("no waveset");
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(machine.send(0, controller(i++)));
}
BENCHMARK(BM_Message_driver_port);

// Keeps each run's time per iteration for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      ns[run.benchmark_name()] = run.GetAdjustedCPUTime() * (run.time_unit == benchmark::kMillisecond ? 1e6 : 1);
      if (auto it = run.counters.find("x_realtime"); it != run.counters.end()) realtime = it->second;
    }
  }
  std::map<std::string, double> ns;
  double realtime = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  auto& ns = summary.ns;
  if (summary.realtime > 0) std::printf("\nrender speed: %.1f x real time\n", summary.realtime);
  if (ns.count("BM_Message_fluidsynth") && ns.count("BM_Message_card") && ns.count("BM_Message_driver_synth")) {
    const double own = ns["BM_Message_fluidsynth"], card = ns["BM_Message_card"], driver = ns["BM_Message_driver_synth"];
    std::printf("per MIDI message: FluidSynth's own %.0f ns; the card's parser adds %.0f ns; the driver and the "
                "platform add %.0f ns (%.1f x FluidSynth's own)",
                own, card - own, driver - card, (driver - card) / own);
    if (ns.count("BM_Message_driver_port")) std::printf("; to the MIDI port alone %.0f ns", ns["BM_Message_driver_port"]);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
