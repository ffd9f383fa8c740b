// The MIDI input parser through the whole stack: a client opened with a
// function callback queues a few buffers of sizes the input chooses, starts,
// and the card's input port receives the input's bytes in chunks the input
// chooses (with the card's clock moving between them, and now and then a
// stop and start, another buffer, or the card holding what arrives). Once the
// card has delivered everything (or with bytes still held, which the stop then
// delivers) the client stops, resets and closes. Whatever the
// bytes: every status is success, every buffer comes back exactly once with no
// more bytes recorded than it holds and only system exclusive bytes in it,
// short messages are well formed, nothing is called back after MIM_CLOSE, and
// the client leaves no handle or heap block behind.
#include "fuzz/fuzz_common.h"
#include "tests/testbench/testbench.h"

#include "card/midi_device.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <memory>
#include <vector>

namespace {

using testbench::Bench;

constexpr size_t kMaxBuffers = 6;
constexpr size_t kMaxChunks = 48;
constexpr size_t kReadsKept = 8;  // the driver keeps this many reads pending while started

Bench* gBench = nullptr;  // one machine for the whole run (see fuzz::atExit)
size_t gBaseHandles = 0;
size_t gBaseBlocks = 0;

card::MidiInDevice& port() { return gBench->card().as<card::MidiInDevice>(card::DeviceType::MidiIn); }

struct Buffer {
  explicit Buffer(DWORD size) : data(new uint8_t[size]) {
    header.lpData = reinterpret_cast<LPSTR>(data.get());
    header.dwBufferLength = size;
    header.dwFlags = MHDR_PREPARED;
  }
  std::unique_ptr<uint8_t[]> data;  // exactly its length, so a byte past it is caught
  MIDIHDR header{};
  bool accepted = false;
  int returned = 0;
};

// A planted fault (ZK_FUZZ_PLANT set): the first buffer that comes back comes back twice.
bool planted() {
  static const bool on = std::getenv("ZK_FUZZ_PLANT") != nullptr;
  return on;
}

DWORD mid(UINT message, DWORD_PTR client, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
  return gBench->mid(0, message, client, p1, p2);
}

void checkShortMessage(const mmhost::CallbackRecord& record) {
  DWORD_PTR packed = record.param1;
  FUZZ_CHECK(packed < (DWORD_PTR(1) << 24));
  if (record.message == MIM_DATA) {
    FUZZ_CHECK((packed & 0x80) != 0);  // begins with its status byte
    FUZZ_CHECK((packed & 0x808000) == 0);  // data bytes are data bytes
  }
}

void checkReturned(Buffer& buffer) {
  const MIDIHDR& h = buffer.header;
  FUZZ_CHECK(h.dwBytesRecorded <= h.dwBufferLength);
  FUZZ_CHECK((h.dwFlags & MHDR_DONE) && !(h.dwFlags & MHDR_INQUEUE) && (h.dwFlags & MHDR_PREPARED));
  // Only system exclusive bytes are collected: data bytes, the 0xF0 that
  // begins a message and the 0xF7 that ends it.
  for (DWORD i = 0; i < h.dwBytesRecorded; ++i) {
    uint8_t b = buffer.data[i];
    FUZZ_CHECK(b < 0x80 || (b == 0xF0 && i == 0) || (b == 0xF7 && i + 1 == h.dwBytesRecorded));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::abortOnBenchFailures();
  testbench::Options options;
  options.registryInMemory = true;
  gBench = new Bench(options);
  gBench->card().trace().setEnabled(false);  // it would keep every read of the run
  gBaseHandles = gBench->liveHandles();
  gBaseBlocks = winapi::liveHeapBlocks();
  fuzz::atExit([] { fuzz::removeFolder(gBench->root()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = *gBench;
  FuzzedDataProvider in(data, size);
  bench.clearCallbacks();
  port().setClock(in.ConsumeIntegral<uint32_t>());
  // If the card still holds bytes at the end, the stop may deliver them.
  const bool stopWhileHeld = in.ConsumeIntegralInRange(0, 3) == 0;

  MIDIOPENDESC desc{};
  desc.hMidi = reinterpret_cast<HMIDI>(0x4D1D1);
  desc.dwCallback = Bench::functionCallback();
  desc.dwInstance = 0xC11E47;
  DWORD_PTR client = 0;
  FUZZ_CHECK(mid(MIDM_OPEN, reinterpret_cast<DWORD_PTR>(&client), reinterpret_cast<DWORD_PTR>(&desc),
                 CALLBACK_FUNCTION) == MMSYSERR_NOERROR);

  std::vector<std::unique_ptr<Buffer>> buffers;
  auto addBuffer = [&] {
    // Mostly 1..64 bytes; now and then an empty one, which must be refused.
    DWORD length = in.ConsumeIntegralInRange(0, 15) == 0 ? 0 : in.ConsumeIntegralInRange<DWORD>(1, 64);
    auto& buffer = *buffers.emplace_back(std::make_unique<Buffer>(length));
    DWORD status = mid(MIDM_ADDBUFFER, client, reinterpret_cast<DWORD_PTR>(&buffer.header), sizeof(MIDIHDR));
    buffer.accepted = status == MMSYSERR_NOERROR;
    FUZZ_TRACE("buffer %zu of %u bytes: %u\n", buffers.size() - 1, length, status);
    FUZZ_CHECK(buffer.accepted || (length == 0 && status == MMSYSERR_INVALPARAM));
  };
  size_t initial = in.ConsumeIntegralInRange<size_t>(0, kMaxBuffers);
  for (size_t i = 0; i < initial; ++i) addBuffer();

  FUZZ_CHECK(mid(MIDM_START, client) == MMSYSERR_NOERROR);
  FUZZ_CHECK(port().waitForPendingReads(kReadsKept));
  bool held = false;
  for (size_t chunk = 0; chunk < kMaxChunks && in.remaining_bytes() > 0; ++chunk) {
    // Between chunks, sometimes one more buffer, a stop and start, or the
    // card holding what arrives (or letting it go).
    switch (in.ConsumeIntegralInRange(0, 15)) {
      case 0:
      case 1:
        if (buffers.size() < 2 * kMaxBuffers) addBuffer();
        break;
      case 2:
        FUZZ_TRACE("stop and start\n");
        FUZZ_CHECK(mid(MIDM_STOP, client) == MMSYSERR_NOERROR);
        FUZZ_CHECK(mid(MIDM_START, client) == MMSYSERR_NOERROR);
        FUZZ_CHECK(port().waitForPendingReads(kReadsKept));
        break;
      case 3:
        held = !held;
        FUZZ_TRACE("card %s\n", held ? "holds" : "delivers");
        port().hold(held);
        break;
      default:
        break;
    }
    port().advanceClock(in.ConsumeIntegralInRange<int64_t>(0, 200000));
    size_t length = in.ConsumeIntegralInRange<size_t>(1, 64);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(length);
    if (fuzz::tracing()) {
      FUZZ_TRACE("at %lld:", static_cast<long long>(port().clock()));
      for (uint8_t b : bytes) FUZZ_TRACE(" %02X", b);
      FUZZ_TRACE("\n");
    }
    port().inject(bytes);
  }
  // Every byte delivered: nothing waits in the card once all reads are pending
  // again. Or, while the card holds them, the stop completes the reads with them.
  if (held && stopWhileHeld) {
    FUZZ_TRACE("stop while the card holds bytes\n");
  } else {
    port().hold(false);
    FUZZ_CHECK(port().waitForPendingReads(kReadsKept));
  }

  FUZZ_CHECK(mid(MIDM_STOP, client) == MMSYSERR_NOERROR);
  FUZZ_CHECK(mid(MIDM_RESET, client) == MMSYSERR_NOERROR);
  FUZZ_CHECK(mid(MIDM_CLOSE, client) == MMSYSERR_NOERROR);
  FUZZ_CHECK(port().pendingReads() == 0 && !port().started());
  port().hold(false);
  // The closed port drops what arrives; no callback may follow the close.
  port().inject({0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7});

  std::map<const MIDIHDR*, Buffer*> byHeader;
  for (auto& buffer : buffers) byHeader[&buffer->header] = buffer.get();
  auto calls = bench.callbacks();
  if (planted()) {
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
      if (calls[i].message == MIM_LONGDATA || calls[i].message == MIM_LONGERROR) {
        calls.insert(calls.begin() + long(i), calls[i]);
        break;
      }
    }
  }
  FUZZ_CHECK(!calls.empty() && calls.front().message == MIM_OPEN && calls.back().message == MIM_CLOSE);
  for (size_t i = 1; i + 1 < calls.size(); ++i) {
    const auto& record = calls[i];
    switch (record.message) {
      case MIM_DATA:
      case MIM_ERROR:
        checkShortMessage(record);
        break;
      case MIM_LONGDATA:
      case MIM_LONGERROR: {
        auto it = byHeader.find(reinterpret_cast<const MIDIHDR*>(record.param1));
        FUZZ_CHECK(it != byHeader.end());
        FUZZ_CHECK(it->second->accepted);
        it->second->returned++;
        break;
      }
      default:
        FUZZ_CHECK(!"a callback message of MIDI input");
    }
  }
  for (auto& buffer : buffers) {
    if (!buffer->accepted) {
      FUZZ_CHECK(buffer->returned == 0);
      continue;
    }
    FUZZ_CHECK(buffer->returned == 1);
    checkReturned(*buffer);
  }
  FUZZ_CHECK(bench.liveHandles() == gBaseHandles);
  FUZZ_CHECK(winapi::liveHeapBlocks() == gBaseBlocks);
  return 0;
}
