// MIDI benchmarks: the input parser's throughput over a large mixed stream,
// beside a bare running-status state machine in the same run, and the rate of
// short messages sent through the driver to the card.
//
// The parser is compiled into this program; the routines it reaches outside
// its file are replaced by counting stand-ins, so only the parsing is timed.
#include "../driver/midi/midiin.cpp"

#include "card/midi_device.h"
#include "tests/testbench/testbench.h"

#include <benchmark/benchmark.h>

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

void BM_ParserMixedStream(benchmark::State& state) {
  static MidiInputClient record;
  MidiClient* client = &record.Client;
  client->DeviceType = DEVTYPE_MIDI_IN;
  client->Input = &record.State;
  record.State.Started = 1;
  // One buffer linked to itself: every returned message leaves it queued again.
  static char data[64];
  static MIDIHDR header;
  header.lpData = data;
  header.dwBufferLength = sizeof data;
  header.dwFlags = MHDR_PREPARED;
  header.lpNext = &header;
  client->BufferQueue = &header;

  const auto& bytes = stream();
  gCallbacks = 0;
  for (auto _ : state) {
    for (uint8_t b : bytes) midByteRec(client, b);
    benchmark::DoNotOptimize(gChecksum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["callbacks/byte"] = double(gCallbacks) / double(state.iterations() * bytes.size());
}
BENCHMARK(BM_ParserMixedStream)->Unit(benchmark::kMillisecond);

// The least a running-status parser must do, on the same stream: real-time
// bytes out at once, system exclusive skipped, channel messages assembled.
void BM_BareRunningStatus(benchmark::State& state) {
  const auto& bytes = stream();
  uint64_t messages = 0, checksum = 0;
  for (auto _ : state) {
    uint32_t message = 0, running = 0;
    int needed = 0, count = 0;
    bool sysex = false;
    for (uint8_t b : bytes) {
      if (b >= 0xF8) {
        ++messages;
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
          ++messages;
          checksum += message;
          needed = count - 1;
          count = 1;
          message = running;
        }
      }
    }
    benchmark::DoNotOptimize(checksum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["messages"] = double(messages) / double(state.iterations());
}
BENCHMARK(BM_BareRunningStatus)->Unit(benchmark::kMillisecond);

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

}  // namespace
