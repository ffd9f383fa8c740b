// Wave benchmarks through the fast card, each beside its baseline measured in
// the same run: headers streamed with the process's CPU time per megabyte (an
// 8 KiB memcpy), the request handoff between a caller and its worker (a raw
// futex pair, on any cores and on one), a request the device completes from
// another thread while the issuing call runs (one futex wake), the cost of
// adding a header at queue depth 1,000 and 10,000, and CPU per transfer for 1,
// 2, 4 and 8 clients, each client's threads on a CPU of their own.
// `wave_bench --instructions` runs the same under
// bench/callgrind.sh and prints instructions per unit.
#include "bench/baselines.h"
#include "card/wave_device.h"
#include "tests/testbench/testbench.h"

#include <winapi/io.h>

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// Eight clients, each on a wave output of its own.
constexpr size_t kOutputs = 8;

testbench::Options manyOutputs() {
  testbench::Options options;
  auto& devices = options.card.devices;
  for (size_t i = 1; i < kOutputs; ++i)
    devices.push_back({card::DeviceType::WaveOut, u"zkWaveOut" + std::u16string(1, char16_t(u'0' + i))});
  return options;
}

// The bench with the card moving data at once and keeping nothing, and no
// record of the callbacks.
struct Machine {
  explicit Machine(card::WaveMode mode = card::WaveMode::Fast) : bench(manyOutputs()) {
    bench.card().trace().setEnabled(false);
    bench.recordCallbacks(false);
    for (size_t i = 0; i < kOutputs; ++i) {
      auto& out = bench.card().as<card::WaveOutDevice>(card::DeviceType::WaveOut, i);
      out.setMode(mode);
      out.setRecording(false);
    }
  }
  testbench::Bench bench;
};

// An application playing through wave output `device`: a ring of headers kept
// queued, each written again as soon as it is back, as a player does. On lines
// of its own, so players streaming side by side share none.
class alignas(64) Player {
 public:
  Player(testbench::Bench& bench, UINT device, DWORD headerSize, size_t ring = 16)
      : bench_(bench), device_(device), data_(ring, std::vector<char>(headerSize, 0x55)), headers_(ring) {
    WAVEFORMATEX format = pcm16Stereo();
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Player::onMessage);
    desc.dwInstance = reinterpret_cast<DWORD_PTR>(this);
    ok_ = bench_.wod(device_, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&client_), reinterpret_cast<DWORD_PTR>(&desc),
                     CALLBACK_FUNCTION) == MMSYSERR_NOERROR;
  }
  ~Player() {
    if (!ok_) return;
    drain();
    bench_.wod(device_, WODM_RESET, client_);
    bench_.wod(device_, WODM_CLOSE, client_);
  }
  bool ok() const { return ok_; }
  DWORD_PTR client() const { return client_; }

  void start() {
    for (size_t i = 0; i < headers_.size(); ++i) write(i);
  }
  // Waits for the oldest header and writes it again.
  void next() {
    uint64_t seen = returned_.load(std::memory_order_acquire);
    while (seen <= done_) {
      returned_.wait(seen, std::memory_order_acquire);
      seen = returned_.load(std::memory_order_acquire);
    }
    write(done_++ % headers_.size());
  }
  void drain() {
    for (uint64_t seen = returned_.load(); seen < written_; seen = returned_.load()) returned_.wait(seen);
  }

 private:
  static void CALLBACK onMessage(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    if (message != WOM_DONE) return;
    auto* self = reinterpret_cast<Player*>(instance);
    self->returned_.fetch_add(1, std::memory_order_release);
    self->returned_.notify_one();
  }
  void write(size_t slot) {
    WAVEHDR& header = headers_[slot];
    header = WAVEHDR{};
    header.lpData = data_[slot].data();
    header.dwBufferLength = DWORD(data_[slot].size());
    header.dwFlags = WHDR_PREPARED;
    bench_.wod(device_, WODM_WRITE, client_, reinterpret_cast<DWORD_PTR>(&header), sizeof header);
    ++written_;
  }

  testbench::Bench& bench_;
  UINT device_;
  DWORD_PTR client_ = 0;
  bool ok_ = false;
  std::vector<std::vector<char>> data_;
  std::vector<WAVEHDR> headers_;
  std::atomic<uint64_t> returned_{0};
  uint64_t written_ = 0;
  uint64_t done_ = 0;
};

// The CPUs the process may run on.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

void pinThisThread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// Clients on `count` outputs from `first` on, each streamed by an application
// thread of its own. Pinned, each client's threads keep to one CPU, the next
// allowed one for each client (the first left to the main thread, and taken
// again in turn when there are fewer CPUs than clients): the
// driver's wave thread, made by the open, takes its opener's CPU, and the
// application thread takes it when it starts.
class Clients {
 public:
  Clients(testbench::Bench& bench, size_t first, size_t count, DWORD headerSize, bool pinned = false) {
    const std::vector<int> cpus = pinned ? allowedCpus() : std::vector<int>{};
    for (size_t i = 0; i < count; ++i) {
      const int cpu = cpus.empty() ? -1 : cpus[(i + 1) % cpus.size()];
      std::thread opener([&] {
        pinThisThread(cpu);
        players_.push_back(std::make_unique<Player>(bench, UINT(first + i), headerSize));
        players_.back()->start();
      });
      opener.join();
      cpus_.push_back(cpu);
    }
  }
  bool ok() const {
    for (auto& player : players_)
      if (!player->ok()) return false;
    return true;
  }
  size_t size() const { return players_.size(); }
  // Clients `from` to `to` (all by default) each stream `transfers` more
  // headers; answers once all are back.
  void stream(uint64_t transfers, size_t from = 0, size_t to = SIZE_MAX) {
    std::vector<std::thread> threads;
    for (size_t i = from; i < players_.size() && i < to; ++i)
      threads.emplace_back([transfers, p = players_[i].get(), cpu = cpus_[i]] {
        pinThisThread(cpu);
        for (uint64_t n = 0; n < transfers; ++n) p->next();
        p->drain();
      });
    for (auto& thread : threads) thread.join();
  }

 private:
  std::vector<std::unique_ptr<Player>> players_;
  std::vector<int> cpus_;
};

void BM_StreamHeaders(benchmark::State& state) {
  const auto headerSize = DWORD(state.range(0));
  Machine machine;
  Player player(machine.bench, 0, headerSize);
  if (!player.ok()) {
    state.SkipWithError("cannot open the wave output");
    return;
  }
  player.start();
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) player.next();
  const double cpu = processCpuSeconds() - cpuBefore;
  const double megabytes = double(state.iterations()) * headerSize / (1024.0 * 1024.0);
  // The baseline: copying the same bytes once.
  std::vector<char> from(8192, 1), to(8192);
  auto t0 = Clock::now();
  for (int i = 0; i < 20000; ++i) bench::copy8k(to.data(), from.data());
  const double copyNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 20000;
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * headerSize);
  state.counters["cpu_ms_per_MB"] = megabytes > 0 ? cpu * 1000 / megabytes : 0;
  state.counters["cpu_ns_per_transfer"] = cpu * 1e9 / double(state.iterations());
  state.counters["memcpy8k_ns"] = copyNs;
}
BENCHMARK(BM_StreamHeaders)->Arg(1024)->Arg(8192)->Arg(65536)->UseRealTime();

// Keeps the calling thread on one CPU while it lives (none: left as it is);
// threads it makes meanwhile inherit the CPU.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu) : enabled_(cpu >= 0) {
    if (!enabled_) return;
    sched_getaffinity(0, sizeof saved_, &saved_);
    pinThisThread(cpu);
  }
  ~PinnedThread() {
    if (enabled_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  bool enabled_;
  cpu_set_t saved_{};
};

// Where a benchmark's threads run: the caller on the first allowed CPU, and
// the threads it hands work to, made before partnersMade(), on the second
// (`cores` 2) or on the caller's (`cores` 1). A wake across CPUs costs several
// times one within a CPU here, and the scheduler places a thread anew for
// each, so a figure and its baseline meet across the same CPUs or not at all.
class Placement {
 public:
  explicit Placement(int cores) : cpus_(allowedCpus()), caller_(cpus_.empty() ? -1 : cpus_[0]) {
    if (cores == 2 && cpus_.size() >= 2) partners_.emplace(cpus_[1]);
  }
  // The partners are made: the caller's next threads stay with it.
  void partnersMade() { partners_.reset(); }

 private:
  std::vector<int> cpus_;
  PinnedThread caller_;
  std::optional<PinnedThread> partners_;
};

// A request that touches neither the queue nor the card (break loop with no
// loop): caller to worker and back, beside a raw futex pair and two platform
// events, alternating in the same loop so all see the same machine state.
// The argument is the number of CPUs (see Placement).
void BM_RequestHandoff(benchmark::State& state) {
  Placement placement(int(state.range(0)));
  Machine machine;
  Player player(machine.bench, 0, 8192);
  bench::FutexPair futexPair;
  bench::PingPong pingPong;
  placement.partnersMade();
  if (!player.ok() || !pingPong.ok()) {
    state.SkipWithError("cannot set up the handoff");
    return;
  }
  Clock::duration handoff{}, futex{}, events{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(machine.bench.wod(0, WODM_BREAKLOOP, player.client()));
    auto t1 = Clock::now();
    futexPair.roundTrip();
    auto t2 = Clock::now();
    pingPong.roundTrip();
    auto t3 = Clock::now();
    handoff += t1 - t0;
    futex += t2 - t1;
    events += t3 - t2;
  }
  const double n = double(state.iterations());
  auto ns = [n](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / n; };
  state.counters["handoff_ns"] = ns(handoff);
  state.counters["futex_pair_ns"] = ns(futex);
  state.counters["event_pair_ns"] = ns(events);
  state.counters["handoff_per_futex_pair"] = ns(handoff) / ns(futex);
}
BENCHMARK(BM_RequestHandoff)->ArgName("cores")->Arg(2)->Arg(1)->UseRealTime();

// A device that hands every write to a completer thread with one futex wake;
// the completer ends it at once, usually while WriteFileEx is still running.
class HandOffDevice : public winapi::DeviceObject {
 public:
  HandOffDevice() : thread_([this] { serve(); }) {}
  ~HandOffDevice() override {
    stop_.store(true);
    word_.store(1, std::memory_order_release);
    bench::futexWake(word_);
    thread_.join();
  }
  void dispatch(const winapi::RequestPtr& request) override {
    if (request->kind() != winapi::RequestKind::Read && request->kind() != winapi::RequestKind::Write) {
      request->complete(0, 0);
      return;
    }
    slot_ = request;
    word_.store(1, std::memory_order_release);
    bench::futexWake(word_);
  }
  void cancel(const winapi::RequestPtr&) override {}

 private:
  void serve() {
    for (;;) {
      while (word_.load(std::memory_order_acquire) == 0) bench::futexWait(word_, 0);
      word_.store(0, std::memory_order_relaxed);
      if (stop_.load()) return;
      winapi::RequestPtr request = std::move(slot_);
      request->complete(0, request->inputSize());
    }
  }
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> stop_{false};
  winapi::RequestPtr slot_;
  std::thread thread_;
};

int gRoutines = 0;
void CALLBACK countRoutine(DWORD, DWORD, LPOVERLAPPED) { ++gRoutines; }

struct HandOff {
  HandOff() {
    winapi::registerDevice(u"BenchHandOff", device);
    file = CreateFileW(u"\\\\.\\BenchHandOff", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
  ~HandOff() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    winapi::unregisterDevice(u"BenchHandOff");
  }
  // The issuing call alone; then, unmeasured, the routine is waited for.
  Clock::duration write() {
    OVERLAPPED ovl{};
    int before = gRoutines;
    auto t0 = Clock::now();
    WriteFileEx(file, data, sizeof data, &ovl, countRoutine);
    auto t1 = Clock::now();
    while (gRoutines == before) SleepEx(INFINITE, TRUE);
    return t1 - t0;
  }
  std::shared_ptr<HandOffDevice> device = std::make_shared<HandOffDevice>();
  HANDLE file = INVALID_HANDLE_VALUE;
  char data[64] = {};
};

// The issuing call of a request another thread completes at once, beside the
// one futex wake the device spends on handing it over, each waking a thread
// on another CPU.
void BM_CompletedDuringIssue(benchmark::State& state) {
  Placement placement(2);
  Machine machine;
  HandOff handOff;
  bench::FutexSleeper sleeper;
  placement.partnersMade();
  if (handOff.file == INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot open the device");
    return;
  }
  Clock::duration issue{}, wake{};
  for (auto _ : state) {
    issue += handOff.write();
    auto t0 = Clock::now();
    sleeper.wake();
    wake += Clock::now() - t0;
    sleeper.settle();
  }
  const double n = double(state.iterations());
  auto ns = [n](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / n; };
  state.counters["issue_ns"] = ns(issue);
  state.counters["futex_wake_ns"] = ns(wake);
  state.counters["issue_per_futex_wake"] = ns(issue) / ns(wake);
}
BENCHMARK(BM_CompletedDuringIssue)->UseRealTime();

// Headers added behind `depth` headers the card holds: the cost of one append.
class DeepQueue {
 public:
  DeepQueue(testbench::Bench& bench, size_t depth, size_t extra) : bench_(bench), headers_(depth + extra) {
    WAVEFORMATEX format = pcm16Stereo();
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    ok_ = bench_.wod(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&client_), reinterpret_cast<DWORD_PTR>(&desc),
                     CALLBACK_NULL) == MMSYSERR_NOERROR;
    for (size_t i = 0; ok_ && i < depth; ++i) add();
  }
  ~DeepQueue() {
    if (!ok_) return;
    bench_.wod(0, WODM_RESET, client_);
    bench_.wod(0, WODM_CLOSE, client_);
  }
  bool ok() const { return ok_; }
  void add() {
    WAVEHDR& header = headers_[next_++];
    header.lpData = data_;
    header.dwBufferLength = sizeof data_;
    header.dwFlags = WHDR_PREPARED;
    bench_.wod(0, WODM_WRITE, client_, reinterpret_cast<DWORD_PTR>(&header), sizeof header);
  }

 private:
  testbench::Bench& bench_;
  DWORD_PTR client_ = 0;
  bool ok_ = false;
  std::deque<WAVEHDR> headers_;
  size_t next_ = 0;
  char data_[64] = {};
};

constexpr size_t kAppends = 200;

// On one core: an append wakes the driver's wave thread, and on two CPUs
// that wake costs 4-60 us, so the depth would be lost beside where the
// scheduler put the thread.
double appendNs(size_t depth) {
  Placement oneCore(1);
  Machine machine(card::WaveMode::Held);
  DeepQueue queue(machine.bench, depth, kAppends);
  if (!queue.ok()) return 0;
  auto t0 = Clock::now();
  for (size_t i = 0; i < kAppends; ++i) queue.add();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kAppends;
}

// Depth 10,000 beside depth 1,000, both measured in each iteration.
void BM_AppendAtDepth(benchmark::State& state) {
  double shallow = 0, deep = 0;
  for (auto _ : state) {
    shallow += appendNs(1000);
    deep += appendNs(10000);
  }
  const double n = double(state.iterations());
  state.counters["append_ns_depth_1000"] = shallow / n;
  state.counters["append_ns_depth_10000"] = deep / n;
  state.counters["depth_10000_per_1000"] = deep / shallow;
}
BENCHMARK(BM_AppendAtDepth)->Iterations(3)->Unit(benchmark::kMillisecond);

// CPU per transfer with 1, 2, 4 and 8 clients streaming 8 KiB headers at once.
// A client's application thread and the driver's wave thread cost several
// times more per transfer on two CPUs than on one (every request and every
// completion then wakes a sleeping CPU), and which of the two a stream gets
// is the scheduler's choice, made anew for each stream and kept for all of
// it. So each client has a CPU of its own for both: the figure is the cost of
// the path and what the clients cost each other, not where the scheduler put
// them. Its baseline is one of the group's clients streaming alone in the same
// iteration, on its own output and CPU, each client in turn: another
// process's threads on some of the CPUs weigh on both alike. Each figure is
// the median of the iterations: a stream such a thread preempted reads dearer.
void BM_ClientScaling(benchmark::State& state) {
  const auto clients = size_t(state.range(0));
  constexpr uint64_t kTransfers = 2000;
  Machine machine;
  Clients group(machine.bench, 0, clients, 8192, true);
  if (!group.ok()) {
    state.SkipWithError("cannot open the clients");
    return;
  }
  std::vector<double> one, many;
  size_t alone = 0;
  for (auto _ : state) {
    double c0 = processCpuSeconds();
    group.stream(kTransfers, alone, alone + 1);
    alone = (alone + 1) % group.size();
    double c1 = processCpuSeconds();
    group.stream(kTransfers);
    double c2 = processCpuSeconds();
    one.push_back((c1 - c0) / double(kTransfers));
    many.push_back((c2 - c1) / double(kTransfers * clients));
  }
  auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const double oneNs = median(one) * 1e9, manyNs = median(many) * 1e9;
  state.counters["cpu_ns_per_transfer"] = manyNs;
  state.counters["one_client_cpu_ns"] = oneNs;
  state.counters["per_one_client"] = manyNs / oneNs;
}
BENCHMARK(BM_ClientScaling)->ArgName("clients")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// ---- Counting mode ----

void countInstructions() {
  constexpr uint64_t kTransfers = 2000;
  {
    Machine machine;
    Player player(machine.bench, 0, 8192);
    player.start();
    for (int i = 0; i < 200; ++i) player.next();  // warm
    bench::countSection("transfer_8k", kTransfers, "transfer", [&] {
      for (uint64_t i = 0; i < kTransfers; ++i) player.next();
    });
    std::vector<char> from(8192, 1), to(8192);
    bench::countSection("memcpy_8k", kTransfers, "copy", [&] {
      for (uint64_t i = 0; i < kTransfers; ++i) bench::copy8k(to.data(), from.data());
    });
    bench::countSection("handoff", kTransfers, "round_trip", [&] {
      for (uint64_t i = 0; i < kTransfers; ++i) machine.bench.wod(0, WODM_BREAKLOOP, player.client());
    });
    bench::FutexPair pair;
    bench::countSection("futex_pair", kTransfers, "round_trip", [&] {
      for (uint64_t i = 0; i < kTransfers; ++i) pair.roundTrip();
    });
  }
  {
    Machine machine;
    HandOff handOff;
    bench::FutexSleeper sleeper;
    bench::countSection("completed_during_issue", kTransfers, "request", [&] {
      for (uint64_t i = 0; i < kTransfers; ++i) handOff.write();
    });
    bench::countSection("futex_wake", kTransfers, "wake", [&] {
      for (uint64_t i = 0; i < kTransfers; ++i) {
        sleeper.wake();
        sleeper.settle();
      }
    });
  }
  for (size_t depth : {size_t(1000), size_t(10000)}) {
    Machine machine(card::WaveMode::Held);
    DeepQueue queue(machine.bench, depth, kAppends);
    std::string name = "append_depth_" + std::to_string(depth);
    bench::countSection(name.c_str(), kAppends, "append", [&] {
      for (size_t i = 0; i < kAppends; ++i) queue.add();
    });
  }
  for (size_t clients : {size_t(1), size_t(2), size_t(4), size_t(8)}) {
    Machine machine;
    Clients group(machine.bench, 0, clients, 8192);
    group.stream(50);  // warm
    std::string name = "clients_" + std::to_string(clients);
    constexpr uint64_t kEach = 500;
    bench::countSection(name.c_str(), kEach * clients, "transfer", [&] { group.stream(kEach); });
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv, countInstructions); }
