// The MIDI input parser alone: the driver's read processing and byte parser
// (linked into this program), fed read records and client buffers straight
// from the input, with input started, stopped and reset between them as the
// worker does. A model of the documented parser runs alongside; every
// callback (message, parameters) and every buffer handed back (bytes, count,
// flags) must be the model's. No device, no worker thread: thousands of
// inputs a second.
#include "fuzz/fuzz_common.h"

#include "host/winmm/mmlayer.h"

// The driver's code under test, linked with coverage; no driver module is loaded.
#include "core/devio.h"
#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"
#include "midi/midi.h"
#include "setup/setup.h"

#include <winapi/machine.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <deque>
#include <memory>
#include <tuple>
#include <vector>

namespace {

constexpr size_t kMaxBuffers = 8;
constexpr size_t kMaxOps = 64;
constexpr BYTE kAbort = 0xFF;

struct Callback {
  DWORD message;
  DWORD_PTR param1;
  DWORD_PTR param2;
  bool operator==(const Callback&) const = default;
};

struct Buffer {
  explicit Buffer(DWORD size) : data(new uint8_t[size]), model(size, 0) {
    header.lpData = reinterpret_cast<LPSTR>(data.get());
    header.dwBufferLength = size;
    header.dwFlags = MHDR_PREPARED | MHDR_INQUEUE;
  }
  std::unique_ptr<uint8_t[]> data;  // exactly its length: a byte past it is caught
  MIDIHDR header{};
  // The model's view of the same buffer.
  std::vector<uint8_t> model;
  DWORD modelRecorded = 0;
  DWORD modelFlags = MHDR_PREPARED | MHDR_INQUEUE;
};

// The parser as documented, with plain state.
struct Model {
  bool started = false;
  DWORD shortMsg = 0, longCount = 0, readTime = 0, msgTime = 0;
  BYTE runningStatus = 0, bytesNeeded = 0, byteCount = 0;
  bool inSysex = false;
  std::deque<Buffer*> queue;
  std::vector<Callback> calls;

  void callback(DWORD message, DWORD_PTR p1, DWORD_PTR p2) { calls.push_back({message, p1, p2}); }

  void giveBack(DWORD message) {
    Buffer* b = queue.front();
    queue.pop_front();
    b->modelRecorded = longCount;
    longCount = 0;
    b->modelFlags = (b->modelFlags | MHDR_DONE) & ~DWORD(MHDR_INQUEUE);
    callback(message, reinterpret_cast<DWORD_PTR>(&b->header), msgTime);
  }
  void bufferWrite(BYTE byte) {
    if (queue.empty()) return;
    if (byte == kAbort) return giveBack(MIM_LONGERROR);
    Buffer* b = queue.front();
    b->model[longCount++] = byte;
    if (byte == 0xF7 || longCount >= b->header.dwBufferLength) giveBack(MIM_LONGDATA);
  }
  void sendPart() {
    if (queue.empty() || longCount == 0) return;
    giveBack(MIM_LONGERROR);
  }
  void freeQueue() {
    longCount = 0;
    while (!queue.empty()) {
      Buffer* b = queue.front();
      queue.pop_front();
      b->modelFlags = (b->modelFlags | MHDR_DONE) & ~DWORD(MHDR_INQUEUE);
      b->modelRecorded = 0;
      callback(MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(&b->header), readTime);
    }
  }
  void endMessage() {
    if (shortMsg) callback(MIM_ERROR, shortMsg, msgTime);
    shortMsg = 0;
  }
  void byte(BYTE b) {
    if (!started) return;
    if (b >= 0xF8) return callback(MIM_DATA, b, readTime);
    if (b >= 0xF0) {
      if (inSysex) {
        inSysex = false;
        if (b == 0xF7) return bufferWrite(0xF7);
        bufferWrite(kAbort);
      }
      endMessage();
      runningStatus = 0;
      msgTime = readTime;
      switch (b) {
        case 0xF0:
          inSysex = true;
          byteCount = 0;
          bufferWrite(0xF0);
          break;
        case 0xF1:
        case 0xF3:
          shortMsg = b, bytesNeeded = 1, byteCount = 1;
          break;
        case 0xF2:
          shortMsg = b, bytesNeeded = 2, byteCount = 1;
          break;
        case 0xF7:
          callback(MIM_ERROR, b, msgTime);
          byteCount = 0;
          break;
        default:  // 0xF4-0xF6
          callback(MIM_DATA, b, msgTime);
          byteCount = 0;
          break;
      }
      return;
    }
    if (b >= 0x80) {
      if (inSysex) {
        inSysex = false;
        bufferWrite(kAbort);
      }
      endMessage();
      runningStatus = b, msgTime = readTime, shortMsg = b, byteCount = 1;
      bytesNeeded = (b >> 4) == 0xC || (b >> 4) == 0xD ? 1 : 2;
      return;
    }
    if (inSysex) return bufferWrite(b);
    if (byteCount == 0) return callback(MIM_ERROR, b, msgTime);
    if (runningStatus && byteCount == 1) {
      shortMsg |= runningStatus;
      msgTime = readTime;
    }
    shortMsg += DWORD(b) << (8 * byteCount);
    byteCount++;
    bytesNeeded--;
    if (bytesNeeded == 0) {
      callback(MIM_DATA, shortMsg, msgTime);
      shortMsg = 0;
      if (runningStatus) {
        bytesNeeded = BYTE(byteCount - 1);
        byteCount = 1;
      } else {
        byteCount = 0;
      }
    }
  }
  void record(const uint8_t* data, DWORD count) {
    if (count > MIDI_READ_SIZE) count = MIDI_READ_SIZE;
    if (count >= MIDI_RECORD_HEADER) {
      uint64_t stamp = 0;
      for (int i = 7; i >= 0; --i) stamp = (stamp << 8) | data[i];
      readTime = DWORD(int64_t(stamp) / 10000);
    }
    for (DWORD i = MIDI_RECORD_HEADER; i < count; ++i) byte(data[i]);
  }
};

MidiInputClient* gClient = nullptr;

// A planted fault (ZK_FUZZ_PLANT set): the first callback of an input goes out twice.
bool planted() {
  static const bool on = std::getenv("ZK_FUZZ_PLANT") != nullptr;
  return on;
}

void CALLBACK ignore(HDRVR, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

void resetClient() {
  MidiClient& client = gClient->Client;
  std::memset(&gClient->State, 0, sizeof gClient->State);
  client.BufferQueue = nullptr;
  client.Input = &gClient->State;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The platform's per-thread state and the layer's callback record need a machine.
  static std::filesystem::path root;
  std::string pattern = (std::filesystem::temp_directory_path() / "zkfuzz-midiparser-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  root = pattern;
  winapi::MachineOptions options{root, {}, true};
  options.registryInMemory = true;
  FUZZ_CHECK(winapi::startMachine(options));
  fuzz::atExit([] { fuzz::removeFolder(root); });
  hHeap = GetProcessHeap();

  gClient = new MidiInputClient{};
  MidiClient& client = gClient->Client;
  client.DeviceType = DEVTYPE_MIDI_IN;
  client.Callback = reinterpret_cast<DWORD_PTR>(&ignore);
  client.OpenFlags = CALLBACK_FUNCTION;
  client.Instance = 0x1D;
  client.hMidi = reinterpret_cast<HMIDI>(0x4D1D);
  // No device: a read issued again fails, which the driver records as failed
  // input; each record is therefore handed over on its own.
  client.hDev = INVALID_HANDLE_VALUE;
  resetClient();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  MidiClient& client = gClient->Client;
  MidiInputState& input = gClient->State;
  resetClient();
  mmhost::clearCallbacks();
  Model model;
  std::vector<std::unique_ptr<Buffer>> buffers;
  // Starts started most of the time: the interesting part is the parse.
  input.Started = model.started = in.ConsumeIntegralInRange(0, 7) != 0;

  auto addBuffer = [&] {
    if (buffers.size() >= kMaxBuffers) return;
    auto& b = *buffers.emplace_back(std::make_unique<Buffer>(in.ConsumeIntegralInRange<DWORD>(1, 40)));
    b.header.lpNext = nullptr;
    // The header is byte-packed: its link is reached through the header.
    if (!client.BufferQueue) {
      client.BufferQueue = &b.header;
    } else {
      LPMIDIHDR last = client.BufferQueue;
      while (last->lpNext) last = last->lpNext;
      last->lpNext = &b.header;
    }
    model.queue.push_back(&b);
  };

  for (size_t op = 0; op < kMaxOps && in.remaining_bytes() > 0; ++op) {
    switch (in.ConsumeIntegralInRange(0, 15)) {
      case 0:
        addBuffer();
        break;
      case 1:  // stop, answered by the device
        if (input.Started) {
          input.Started = 0;
          model.started = false;
          midSendPartBuffer(&client);
          model.sendPart();
        }
        break;
      case 2:  // start
        input.Started = 1;
        model.started = true;
        break;
      case 3:  // reset, answered by the device
        if (input.Started) {
          input.Started = 0;
          model.started = false;
          midSendPartBuffer(&client);
          model.sendPart();
        }
        midFreeQ(&client);
        model.freeQueue();
        break;
      default: {  // one read completes
        MidiReadBuffer& read = input.Buffers[0];
        std::memset(read.Data, 0, sizeof read.Data);
        DWORD count = in.ConsumeIntegralInRange<DWORD>(0, 40);
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(std::min<DWORD>(count, MIDI_READ_SIZE));
        if (!bytes.empty()) std::memcpy(read.Data, bytes.data(), bytes.size());
        read.BytesRead = count;
        read.Done = 1;
        read.Next = nullptr;
        input.ReadQueue = &read;
        FUZZ_TRACE("read of %u bytes\n", count);
        model.record(read.Data, count);
        midiFlush(&client);
        if (planted() && mmhost::callbacks().size() == 1) {
          auto first = mmhost::callbacks().front();
          DriverCallback(client.Callback, HIWORD(client.OpenFlags), reinterpret_cast<HDRVR>(client.hMidi),
                         first.message, client.Instance, first.param1, first.param2);
        }
        FUZZ_CHECK(input.ReadQueue == nullptr);
        input.Failed = 0;  // the failed issue again, an artefact of having no device
        break;
      }
    }
  }
  // Every buffer back before they go.
  input.Started = 0;
  model.started = false;
  midFreeQ(&client);
  model.freeQueue();

  std::vector<Callback> calls;
  for (const auto& record : mmhost::callbacks()) {
    FUZZ_CHECK(record.instance == 0x1D);
    calls.push_back({record.message, record.param1, record.param2});
  }
  if (calls != model.calls) {
    size_t i = 0;
    while (i < calls.size() && i < model.calls.size() && calls[i] == model.calls[i]) ++i;
    std::fprintf(stderr, "callback %zu differs: driver %s, model %s\n", i,
                 i < calls.size() ? std::to_string(calls[i].message).c_str() : "(none)",
                 i < model.calls.size() ? std::to_string(model.calls[i].message).c_str() : "(none)");
    FUZZ_CHECK(calls == model.calls);
  }
  for (auto& b : buffers) {
    FUZZ_CHECK(b->header.dwFlags == b->modelFlags);
    FUZZ_CHECK(b->header.dwBytesRecorded == b->modelRecorded);
    FUZZ_CHECK(b->header.dwBytesRecorded <= b->header.dwBufferLength);
    FUZZ_CHECK(std::equal(b->model.begin(), b->model.begin() + b->header.dwBytesRecorded, b->data.get()));
  }
  FUZZ_CHECK(client.BufferQueue == nullptr);
  return 0;
}
