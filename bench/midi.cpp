// MIDI benchmarks: the input parser's throughput over a large mixed stream,
// beside a bare running-status state machine in the same run, MIDI input from
// the card to the client's callback, and the rate of short messages sent
// through the driver to the card. `midi_bench --instructions` runs the parser,
// the bare parser and the input path under bench/callgrind.sh and prints
// instructions per byte.
//
// The parser is compiled into this program; the routines it reaches outside
// its file are replaced by counting stand-ins, so only the parsing is timed.
#include "../driver/midi/midiin.cpp"

#include "bench/baselines.h"
#include "card/midi_device.h"
#include "tests/testbench/testbench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace {
uint64_t gCallbacks = 0;
uint64_t gChecksum = 0;
}  // namespace

void midiCallback(MidiClient*, DWORD message, DWORD_PTR param1, DWORD_PTR param2) {
  ++gCallbacks;
  gChecksum += message ^ param1 ^ param2;
}
MMRESULT midiSetState(MidiClient*, DWORD) { return MMSYSERR_NOERROR; }
MMRESULT sndTranslateStatus() { return MMSYSERR_ERROR; }
MMRESULT sndFailureStatus() { return MMSYSERR_ERROR; }
void sndRunDueRoutines() {}

namespace {

// Channel messages under running status, a real-time byte every so often,
// and now and then a system exclusive message.
std::vector<uint8_t> mixedStream(size_t size) {
  std::mt19937 random(8040);
  std::vector<uint8_t> stream;
  stream.reserve(size + 64);
  while (stream.size() < size) {
    int kind = random() % 100;
    if (kind < 5) {
      stream.push_back(0xF0);
      int length = 8 + random() % 40;
      for (int i = 0; i < length; ++i) stream.push_back(random() & 0x7F);
      stream.push_back(0xF7);
    } else if (kind < 15) {
      stream.push_back(0xF8);
    } else {
      static const uint8_t kStatus[] = {0x90, 0x80, 0xB0, 0xC0, 0xE0, 0xD0};
      uint8_t status = kStatus[random() % 6] | (random() % 16);
      int data = (status & 0xE0) == 0xC0 ? 1 : 2;
      stream.push_back(status);
      int repeats = 1 + random() % 6;  // running status
      for (int r = 0; r < repeats; ++r)
        for (int d = 0; d < data; ++d) stream.push_back(random() & 0x7F);
    }
  }
  return stream;
}

const std::vector<uint8_t>& stream() {
  static const std::vector<uint8_t> bytes = mixedStream(4 << 20);
  return bytes;
}

// The driver's parser on a client record with one buffer linked to itself, so
// every returned message leaves it queued again.
struct ParserRecord {
  ParserRecord() {
    client = &record.Client;
    client->DeviceType = DEVTYPE_MIDI_IN;
    client->Input = &record.State;
    record.State.Started = 1;
    header.lpData = data;
    header.dwBufferLength = sizeof data;
    header.dwFlags = MHDR_PREPARED;
    header.lpNext = &header;
    client->BufferQueue = &header;
  }
  // As the driver parses them: a read record's bytes at a time.
  void parse(const std::vector<uint8_t>& bytes) {
    constexpr size_t kRecord = MIDI_READ_SIZE - MIDI_RECORD_HEADER;
    for (size_t at = 0; at < bytes.size(); at += kRecord)
      midParseBytes(client, bytes.data() + at, DWORD(std::min(kRecord, bytes.size() - at)));
  }
  MidiInputClient record{};
  MidiClient* client;
  char data[64];
  MIDIHDR header{};
};

// The least a running-status parser must do, on the same stream: real-time
// bytes out at once, system exclusive skipped, channel messages assembled.
uint64_t bareParse(const std::vector<uint8_t>& bytes) {
  uint64_t checksum = 0;
  uint32_t message = 0, running = 0;
  int needed = 0, count = 0;
  bool sysex = false;
  for (uint8_t b : bytes) {
    if (b >= 0xF8) {
      checksum += b;
    } else if (b >= 0xF0) {
      sysex = b == 0xF0;
      running = 0;
      count = 0;
    } else if (b >= 0x80) {
      sysex = false;
      running = b;
      message = b;
      count = 1;
      needed = (b & 0xE0) == 0xC0 ? 1 : 2;
    } else if (!sysex && count) {
      message |= uint32_t(b) << (8 * count++);
      if (--needed == 0) {
        checksum += message;
        needed = count - 1;
        count = 1;
        message = running;
      }
    }
  }
  return checksum;
}

void BM_ParserMixedStream(benchmark::State& state) {
  static ParserRecord parser;
  const auto& bytes = stream();
  gCallbacks = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration driver{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    parser.parse(bytes);
    benchmark::DoNotOptimize(gChecksum);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(bareParse(bytes));
    bare += Clock::now() - t1;
    driver += t1 - t0;
  }
  const double n = double(state.iterations()) * double(bytes.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["callbacks/byte"] = double(gCallbacks) / n;
  state.counters["ns_per_byte"] = std::chrono::duration<double, std::nano>(driver).count() / n;
  state.counters["bare_ns_per_byte"] = std::chrono::duration<double, std::nano>(bare).count() / n;
  state.counters["per_bare"] = double(driver.count()) / double(bare.count());
}
BENCHMARK(BM_ParserMixedStream)->Unit(benchmark::kMillisecond);

void BM_BareRunningStatus(benchmark::State& state) {
  const auto& bytes = stream();
  for (auto _ : state) benchmark::DoNotOptimize(bareParse(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_BareRunningStatus)->Unit(benchmark::kMillisecond);

// MIDI input from the card's port to the client's callback: note messages
// injected at once, each read record carried, parsed and issued again.
class MidiInput {
 public:
  explicit MidiInput(testbench::Bench& bench) : bench_(bench) {
    bench_.card().trace().setEnabled(false);
    MIDIOPENDESC desc{};
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&MidiInput::onMessage);
    desc.dwInstance = reinterpret_cast<DWORD_PTR>(this);
    ok_ = bench_.mid(0, MIDM_OPEN, reinterpret_cast<DWORD_PTR>(&client_), reinterpret_cast<DWORD_PTR>(&desc),
                     CALLBACK_FUNCTION) == MMSYSERR_NOERROR &&
          bench_.mid(0, MIDM_START, client_) == MMSYSERR_NOERROR;
  }
  ~MidiInput() {
    if (!ok_) return;
    bench_.mid(0, MIDM_RESET, client_);
    bench_.mid(0, MIDM_CLOSE, client_);
  }
  bool ok() const { return ok_; }
  // Injects `messages` note messages and waits until each has come back.
  void carry(const std::vector<uint8_t>& notes) {
    uint64_t target = messages_.load() + notes.size() / 3;
    bench_.card().as<card::MidiInDevice>(card::DeviceType::MidiIn).inject(notes);
    for (uint64_t seen = messages_.load(); seen < target; seen = messages_.load()) messages_.wait(seen);
    bench_.clearCallbacks();
  }
  static std::vector<uint8_t> notes(size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), {0x90, uint8_t(i & 0x7F), 0x40});
    return bytes;
  }

 private:
  static void CALLBACK onMessage(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    if (message != MIM_DATA) return;
    auto* self = reinterpret_cast<MidiInput*>(instance);
    self->messages_.fetch_add(1, std::memory_order_release);
    self->messages_.notify_one();
  }
  testbench::Bench& bench_;
  DWORD_PTR client_ = 0;
  bool ok_ = false;
  std::atomic<uint64_t> messages_{0};
};

void BM_MidiInputThroughTheCard(benchmark::State& state) {
  testbench::Bench bench;
  MidiInput input(bench);
  if (!input.ok()) {
    state.SkipWithError("cannot start MIDI input");
    return;
  }
  const auto bytes = MidiInput::notes(1000);
  for (auto _ : state) input.carry(bytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MidiInputThroughTheCard)->Unit(benchmark::kMicrosecond);

// Short messages through modMessage, the platform and the card.
void BM_ShortMessagesThroughTheCard(benchmark::State& state) {
  testbench::Bench bench;
  auto& out = bench.card().as<card::MidiOutDevice>(card::DeviceType::MidiOut);
  bench.card().trace().setEnabled(false);
  out.setRecording(false);
  MIDIOPENDESC desc{};
  DWORD_PTR client = 0;
  if (bench.mod(0, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&client), reinterpret_cast<DWORD_PTR>(&desc),
                CALLBACK_NULL) != MMSYSERR_NOERROR) {
    state.SkipWithError("cannot open MIDI output");
    return;
  }
  DWORD packed = 0x403C90;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.mod(0, MODM_DATA, client, packed, 0));
    packed ^= 0x0100;  // alternate the note; running status off
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["played"] = double(out.playCount());
  bench.mod(0, MODM_CLOSE, client);
}
BENCHMARK(BM_ShortMessagesThroughTheCard)->Unit(benchmark::kMicrosecond);

void countInstructions() {
  static ParserRecord parser;
  const std::vector<uint8_t> bytes(stream().begin(), stream().begin() + (1 << 20));
  parser.parse(bytes);  // warm
  bench::countSection("parser", bytes.size(), "byte", [&] { parser.parse(bytes); });
  uint64_t sink = 0;
  bench::countSection("bare_parser", bytes.size(), "byte", [&] { sink += bareParse(bytes); });
  benchmark::DoNotOptimize(sink);
  testbench::Bench bench;
  MidiInput input(bench);
  const auto notes = MidiInput::notes(2000);
  input.carry(notes);  // warm
  bench::countSection("midi_in_card_to_callback", notes.size(), "byte", [&] { input.carry(notes); });
}

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv, countInstructions); }
