// Wave benchmarks through the fast card: headers streamed per second with the
// process's CPU time per megabyte, and the request handoff between a caller
// and its worker beside a bare two-event ping-pong measured in the same run.
#include "bench/pingpong.h"
#include "card/wave_device.h"
#include "tests/testbench/testbench.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

std::atomic<uint64_t> gReturned{0};

void CALLBACK onWaveMessage(HDRVR, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (message != WOM_DONE) return;
  gReturned.fetch_add(1, std::memory_order_release);
  gReturned.notify_one();
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

WAVEFORMATEX pcm16Stereo() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 44100;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 44100 * 4;
  return format;
}

// A bench with the fast card keeping nothing, and an open output client.
struct Stream {
  explicit Stream(DWORD_PTR callback) {
    auto& out = bench.card().as<card::WaveOutDevice>(card::DeviceType::WaveOut);
    out.setMode(card::WaveMode::Fast);
    out.setRecording(false);
    bench.card().trace().setEnabled(false);
    WAVEFORMATEX format = pcm16Stereo();
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    desc.dwCallback = callback;
    ok = bench.wod(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&client), reinterpret_cast<DWORD_PTR>(&desc),
                   callback ? CALLBACK_FUNCTION : CALLBACK_NULL) == MMSYSERR_NOERROR;
  }
  ~Stream() {
    if (!ok) return;
    bench.wod(0, WODM_RESET, client);
    bench.wod(0, WODM_CLOSE, client);
  }
  testbench::Bench bench;
  DWORD_PTR client = 0;
  bool ok = false;
};

// The application keeps a ring of headers queued and writes each again as soon
// as it is back, as a player does.
void BM_StreamHeaders(benchmark::State& state) {
  const auto headerSize = DWORD(state.range(0));
  constexpr size_t kRing = 16;
  Stream stream(reinterpret_cast<DWORD_PTR>(&onWaveMessage));
  if (!stream.ok) {
    state.SkipWithError("cannot open the wave output");
    return;
  }
  std::vector<std::vector<char>> data(kRing, std::vector<char>(headerSize, 0x55));
  std::vector<WAVEHDR> headers(kRing);
  gReturned.store(0);
  uint64_t written = 0;
  auto write = [&](WAVEHDR& header, std::vector<char>& bytes) {
    header = WAVEHDR{};
    header.lpData = bytes.data();
    header.dwBufferLength = headerSize;
    header.dwFlags = WHDR_PREPARED;
    stream.bench.wod(0, WODM_WRITE, stream.client, reinterpret_cast<DWORD_PTR>(&header), sizeof header);
    written++;
  };
  for (size_t i = 0; i < kRing; i++) write(headers[i], data[i]);

  const double cpuBefore = processCpuSeconds();
  uint64_t done = 0;
  for (auto _ : state) {
    // The oldest header is back when the count passes it.
    uint64_t seen = gReturned.load(std::memory_order_acquire);
    while (seen <= done) {
      gReturned.wait(seen, std::memory_order_acquire);
      seen = gReturned.load(std::memory_order_acquire);
    }
    size_t slot = done % kRing;
    done++;
    write(headers[slot], data[slot]);
    if ((done & 4095) == 0) stream.bench.clearCallbacks();
  }
  const double cpu = processCpuSeconds() - cpuBefore;
  const double megabytes = double(state.iterations()) * headerSize / (1024.0 * 1024.0);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * headerSize);
  state.counters["cpu_ms_per_MB"] = megabytes > 0 ? cpu * 1000 / megabytes : 0;
  // Drain before the buffers go.
  while (gReturned.load() < written) {
    uint64_t seen = gReturned.load();
    if (seen < written) gReturned.wait(seen);
  }
}
BENCHMARK(BM_StreamHeaders)->Arg(1024)->Arg(8192)->Arg(65536)->UseRealTime();

// A request that touches neither the queue nor the card (break loop with no
// loop): caller to worker and back, beside the bare ping-pong, alternating in
// the same loop so both see the same machine state.
void BM_RequestHandoff(benchmark::State& state) {
  Stream stream(0);
  if (!stream.ok) {
    state.SkipWithError("cannot open the wave output");
    return;
  }
  bench::PingPong pingPong;
  if (!pingPong.ok()) {
    state.SkipWithError("cannot create the ping-pong thread");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration handoff{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(stream.bench.wod(0, WODM_BREAKLOOP, stream.client));
    auto t1 = Clock::now();
    pingPong.roundTrip();
    auto t2 = Clock::now();
    handoff += t1 - t0;
    bare += t2 - t1;
  }
  bench::reportBesidePingPong(state, "handoff", handoff, bare);
}
BENCHMARK(BM_RequestHandoff)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
