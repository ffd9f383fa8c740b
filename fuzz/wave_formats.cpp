// Wave output and input through the driver's entry points, with a format
// record the input builds (of whatever size its tag and cbSize declare, ending
// where readable memory ends) and a sequence of messages whose parameters the
// input chooses: opens and format queries, headers of any length and flags
// pointing into memory the target owns, state changes, position, pitch, rate,
// volume, capabilities, the low-priority message and messages no one handles.
// The card runs fast or held (then the input releases transfers). At the end
// every client is reset and closed. Whatever the input: every answer is a
// status code of the multimedia layer, a header the driver took comes back
// exactly once (back before its reset answers, to the client it was given to),
// a refused one never, nothing is called back after a client's close, no
// transfer is left in the card and no handle or heap block is left behind.
#include "fuzz/fuzz_common.h"
#include "tests/testbench/testbench.h"

#include "card/wave_device.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace {

using testbench::Bench;

constexpr size_t kMaxOps = 32;
constexpr size_t kHeaders = 8;
constexpr size_t kMaxClientsPerDirection = 2;
constexpr DWORD kDataSize = 64 * 1024;
constexpr UINT kLowPriority = 0x4093, kLowPriorityExt = 0xFFFF4093;

Bench* gBench = nullptr;  // one machine for the whole run (see fuzz::atExit)
size_t gBaseHandles = 0;
size_t gBaseBlocks = 0;
DWORD_PTR gNextInstance = 1;

card::WaveOutDevice& cardOut() { return gBench->card().as<card::WaveOutDevice>(card::DeviceType::WaveOut); }
card::WaveInDevice& cardIn() { return gBench->card().as<card::WaveInDevice>(card::DeviceType::WaveIn); }

// A format record's length, by its tag: a PCM record has no cbSize.
size_t recordSize(WORD tag, WORD cbSize) { return tag == WAVE_FORMAT_PCM ? 16 : 18 + size_t(cbSize); }

// A planted fault (ZK_FUZZ_PLANT set): an open reads the byte after the
// format record, as a copy one byte too long would.
bool planted() {
  static const bool on = std::getenv("ZK_FUZZ_PLANT") != nullptr;
  return on;
}

void readPastFormat(UINT msg, DWORD_PTR p1) {
  if (msg != WODM_OPEN && msg != WIDM_OPEN) return;
  const auto* record = reinterpret_cast<const uint8_t*>(reinterpret_cast<const WAVEOPENDESC*>(p1)->lpFormat);
  WORD tag = 0, cbSize = 0;
  std::memcpy(&tag, record, sizeof tag);
  if (tag != WAVE_FORMAT_PCM) std::memcpy(&cbSize, record + 16, sizeof cbSize);
  volatile uint8_t after = record[recordSize(tag, cbSize)];
  (void)after;
}

DWORD message(bool input, UINT device, UINT msg, DWORD_PTR user = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
  if (planted()) readPastFormat(msg, p1);
  return input ? gBench->wid(device, msg, user, p1, p2) : gBench->wod(device, msg, user, p1, p2);
}

struct Client {
  bool input;
  DWORD_PTR handle = 0;
  DWORD_PTR instance = 0;
  bool callbacks = false;  // DriverCallback is called (and logged) for it
  bool open = false;
};

struct Header {
  WAVEHDR h{};
  int client = -1;  // the client it was last handed to
  // Instances of the clients with callbacks it was handed to, in order: it
  // must come back to each once, in that order.
  std::vector<DWORD_PTR> handedTo;
  bool busy = false;  // may be in the driver's hands: not to be touched
};

struct Run {
  FuzzedDataProvider& in;
  std::vector<Client> clients;
  std::array<Header, kHeaders> headers{};
  fuzz::GuardedMemory& data;
  fuzz::GuardedMemory& scratch;

  std::vector<size_t> openClients(std::optional<bool> input = std::nullopt) const {
    std::vector<size_t> result;
    for (size_t i = 0; i < clients.size(); ++i)
      if (clients[i].open && (!input || clients[i].input == *input)) result.push_back(i);
    return result;
  }
  template <class T>
  T pickFrom(const std::vector<T>& from) {
    return from[in.ConsumeIntegralInRange<size_t>(0, from.size() - 1)];
  }
  UINT deviceId() {
    static const UINT kIds[] = {0, 0, 0, 0, 1, 0xFFFFFFFF};
    return kIds[in.ConsumeIntegralInRange<size_t>(0, std::size(kIds) - 1)];
  }
  // A buffer of `size` bytes ending at a guard page, in marked memory, for
  // the driver to write results into; nothing below it may change.
  uint8_t* result(size_t size) {
    scratch.mark();
    return scratch.tail(size);
  }
  static bool untouched(const uint8_t* at, size_t size) { return fuzz::GuardedMemory::marked(at, at + size); }
};

// How many of a header's handings came back, per the callback log.
size_t returnedCount(const Header& header) {
  size_t count = 0;
  for (const auto& record : gBench->callbacks())
    if ((record.message == WOM_DONE || record.message == WIM_DATA) && record.param1 == DWORD_PTR(&header.h)) count++;
  return count;
}

void open(Run& run, const WAVEOPENDESC& base) {
  bool input = run.in.ConsumeBool();
  if (run.openClients(input).size() >= kMaxClientsPerDirection) return;
  static const DWORD kKinds[] = {CALLBACK_FUNCTION, CALLBACK_FUNCTION, CALLBACK_NULL, CALLBACK_WINDOW, CALLBACK_TASK};
  DWORD kind = kKinds[run.in.ConsumeIntegralInRange<size_t>(0, std::size(kKinds) - 1)];
  // Bits beside the callback kind and the format query are kept, not examined.
  DWORD flags = kind | (run.in.ConsumeIntegral<uint16_t>() & ~DWORD(WAVE_FORMAT_QUERY));
  bool withCallback = run.in.ConsumeIntegralInRange(0, 7) != 0;
  Client client{input};
  client.instance = gNextInstance++;
  client.callbacks = withCallback;
  WAVEOPENDESC desc = base;
  desc.dwCallback = withCallback ? Bench::functionCallback() : 0;
  desc.dwInstance = client.instance;
  UINT device = run.deviceId();
  DWORD status = message(input, device, input ? WIDM_OPEN : WODM_OPEN, DWORD_PTR(&client.handle), DWORD_PTR(&desc),
                         flags);
  FUZZ_TRACE("open %s device %u flags %#x callback %d: %u -> client %zu\n", input ? "input" : "output", device, flags,
             withCallback, status, run.clients.size());
  FUZZ_CHECK(fuzz::isStatus(status));
  if (status != MMSYSERR_NOERROR) return;
  FUZZ_CHECK(client.handle != 0);
  client.open = true;
  run.clients.push_back(client);
}

void query(Run& run, const WAVEOPENDESC& base) {
  bool input = run.in.ConsumeBool();
  WAVEOPENDESC desc = base;
  desc.dwCallback = Bench::functionCallback();
  DWORD_PTR slot = 0xDEAD;
  UINT device = run.deviceId();
  DWORD status = message(input, device, input ? WIDM_OPEN : WODM_OPEN, DWORD_PTR(&slot), DWORD_PTR(&desc),
                         CALLBACK_FUNCTION | WAVE_FORMAT_QUERY);
  FUZZ_TRACE("query %s device %u: %u\n", input ? "input" : "output", device, status);
  FUZZ_CHECK(fuzz::isStatus(status));
  FUZZ_CHECK(slot == 0xDEAD);  // a query makes no client
}

void handHeader(Run& run) {
  auto open = run.openClients();
  if (open.empty()) return;
  size_t c = run.pickFrom(open);
  Client& client = run.clients[c];
  Header& header = run.headers[run.in.ConsumeIntegralInRange<size_t>(0, kHeaders - 1)];
  if (header.busy) {
    // Back already (its callback was logged)? Then it is the caller's again.
    // One handed to a client without callbacks stays the driver's until the end.
    if (!run.clients[size_t(header.client)].callbacks || returnedCount(header) < header.handedTo.size()) return;
    header.busy = false;
  }
  static const DWORD kLengths[] = {0, 1, 4, 100, 1000, 8191, 8192, 8193, 16384, 20000, 40960, 41000};
  DWORD length = run.in.ConsumeIntegralInRange(0, 3) == 0
                     ? kLengths[run.in.ConsumeIntegralInRange<size_t>(0, std::size(kLengths) - 1)]
                     : run.in.ConsumeIntegralInRange<DWORD>(0, 600);
  DWORD offset = run.in.ConsumeIntegralInRange<DWORD>(0, kDataSize - length);
  DWORD flags = run.in.ConsumeIntegralInRange(0, 3) != 0 ? WHDR_PREPARED : 0;
  flags |= run.in.ConsumeIntegral<uint8_t>() & (WHDR_DONE | WHDR_BEGINLOOP | WHDR_ENDLOOP);
  if (run.in.ConsumeIntegralInRange(0, 15) == 0) flags |= WHDR_INQUEUE;
  if (run.in.ConsumeIntegralInRange(0, 15) == 0) flags |= run.in.ConsumeIntegral<DWORD>() & ~0x1Fu;
  DWORD loops = run.in.ConsumeIntegralInRange(0, 7) == 0 ? run.in.ConsumeIntegralInRange<DWORD>(0, 40)
                                                          : run.in.ConsumeIntegralInRange<DWORD>(0, 3);
  header.h = WAVEHDR{};
  header.h.lpData = reinterpret_cast<LPSTR>(run.data.begin() + offset);
  header.h.dwBufferLength = length;
  header.h.dwFlags = flags;
  header.h.dwLoops = loops;
  header.h.dwUser = run.in.ConsumeIntegral<DWORD_PTR>();

  DWORD masked = flags & (client.input ? 0x13u : 0x1Fu);
  bool taken = (masked & WHDR_PREPARED) && !(masked & WHDR_INQUEUE);
  DWORD status = message(client.input, 0, client.input ? WIDM_ADDBUFFER : WODM_WRITE, client.handle,
                         DWORD_PTR(&header.h), sizeof(WAVEHDR));
  FUZZ_TRACE("client %zu: header %zu, %u bytes at %u, flags %#x, loops %u: %u\n", c,
             size_t(&header - run.headers.data()), length, offset, flags, loops, status);
  FUZZ_CHECK(fuzz::isStatus(status));
  if (!taken) {
    FUZZ_CHECK(status == (!(masked & WHDR_PREPARED) ? WAVERR_UNPREPARED : WAVERR_STILLPLAYING));
    FUZZ_CHECK(header.h.dwFlags == masked);  // the mask is written back, nothing else
    return;
  }
  header.client = int(c);
  if (client.callbacks) header.handedTo.push_back(client.instance);
  header.busy = true;
}

void changeState(Run& run) {
  auto open = run.openClients();
  if (open.empty()) return;
  Client& client = run.clients[run.pickFrom(open)];
  static const std::vector<UINT> kOutput = {WODM_PAUSE, WODM_RESTART, WODM_RESET, WODM_BREAKLOOP};
  static const std::vector<UINT> kInput = {WIDM_START, WIDM_STOP, WIDM_RESET};
  UINT msg = run.pickFrom(client.input ? kInput : kOutput);
  DWORD status = message(client.input, 0, msg, client.handle);
  FUZZ_TRACE("client %zu: message %u: %u\n", size_t(&client - run.clients.data()), msg, status);
  FUZZ_CHECK(fuzz::isStatus(status));
  if (msg == WODM_RESET || msg == WIDM_RESET) FUZZ_CHECK(status == MMSYSERR_NOERROR);
}

void position(Run& run) {
  auto open = run.openClients();
  if (open.empty()) return;
  Client& client = run.clients[run.pickFrom(open)];
  size_t size = run.in.ConsumeIntegralInRange<size_t>(0, sizeof(MMTIME) + 4);
  uint8_t* time = run.result(size);
  if (size >= sizeof(UINT)) {
    UINT type = run.in.ConsumeIntegralInRange<UINT>(0, 0x40);
    std::memcpy(time, &type, sizeof type);
  }
  DWORD status = message(client.input, 0, client.input ? WIDM_GETPOS : WODM_GETPOS, client.handle, DWORD_PTR(time),
                         size);
  FUZZ_TRACE("client %zu: position, %zu bytes: %u\n", size_t(&client - run.clients.data()), size, status);
  FUZZ_CHECK(fuzz::isStatus(status));
  FUZZ_CHECK(run.scratch.markedBelow(time));
  if (size < 12) FUZZ_CHECK(status == MMSYSERR_ERROR);
  // The answer is the type and one 32-bit field; a failure writes nothing.
  size_t kept = status == MMSYSERR_NOERROR ? 8 : std::min(size, sizeof(UINT));
  FUZZ_CHECK(Run::untouched(time + std::min(kept, size), size - std::min(kept, size)));
}

void data(Run& run) {
  auto open = run.openClients(false);
  UINT choice = run.in.ConsumeIntegralInRange(0, 5);
  if (choice >= 4) {  // volume works on the device, not on a client
    uint8_t* volume = run.result(sizeof(DWORD));
    UINT device = run.deviceId();
    DWORD status = choice == 4 ? gBench->wod(device, WODM_GETVOLUME, 0, DWORD_PTR(volume))
                               : gBench->wod(device, WODM_SETVOLUME, 0, run.in.ConsumeIntegral<DWORD>());
    FUZZ_TRACE("%s volume of device %u: %u\n", choice == 4 ? "get" : "set", device, status);
    FUZZ_CHECK(fuzz::isStatus(status));
    FUZZ_CHECK(run.scratch.markedBelow(volume));
    return;
  }
  if (open.empty()) return;
  Client& client = run.clients[run.pickFrom(open)];
  static const UINT kMessages[] = {WODM_GETPITCH, WODM_SETPITCH, WODM_GETPLAYBACKRATE, WODM_SETPLAYBACKRATE};
  UINT msg = kMessages[choice];
  bool get = msg == WODM_GETPITCH || msg == WODM_GETPLAYBACKRATE;
  uint8_t* value = run.result(sizeof(DWORD));
  DWORD_PTR p1 = get ? DWORD_PTR(value) : run.in.ConsumeIntegral<DWORD>();
  DWORD status = gBench->wod(0, msg, client.handle, p1);
  FUZZ_TRACE("client %zu: message %u: %u\n", size_t(&client - run.clients.data()), msg, status);
  FUZZ_CHECK(fuzz::isStatus(status));
  FUZZ_CHECK(run.scratch.markedBelow(value));
}

void capabilities(Run& run) {
  bool input = run.in.ConsumeBool();
  size_t size = run.in.ConsumeIntegralInRange<size_t>(0, sizeof(WAVEOUTCAPSW) + 16);
  uint8_t* caps = run.result(size);
  UINT device = run.deviceId();
  DWORD status = message(input, device, input ? WIDM_GETDEVCAPS : WODM_GETDEVCAPS, 0, DWORD_PTR(caps), size);
  FUZZ_TRACE("%s caps of device %u, %zu bytes: %u\n", input ? "input" : "output", device, size, status);
  FUZZ_CHECK(fuzz::isStatus(status));
  FUZZ_CHECK(run.scratch.markedBelow(caps));
  if (status != MMSYSERR_NOERROR) FUZZ_CHECK(Run::untouched(caps, size));
}

void close(Run& run) {
  auto open = run.openClients();
  if (open.empty()) return;
  Client& client = run.clients[run.pickFrom(open)];
  DWORD status = message(client.input, 0, client.input ? WIDM_CLOSE : WODM_CLOSE, client.handle);
  FUZZ_TRACE("client %zu: close: %u\n", size_t(&client - run.clients.data()), status);
  FUZZ_CHECK(status == MMSYSERR_NOERROR || status == WAVERR_STILLPLAYING);
  if (status == MMSYSERR_NOERROR) client.open = false;
}

void release(Run& run) {
  size_t count = run.in.ConsumeIntegralInRange<size_t>(0, 3);
  bool input = run.in.ConsumeBool();
  size_t released = input ? cardIn().release(count) : cardOut().release(count);
  FUZZ_TRACE("card %s releases %zu (all if 0): %zu\n", input ? "input" : "output", count, released);
}

void lowPriority(Run& run) {
  auto open = run.openClients(true);
  if (open.empty()) return;
  Client& client = run.clients[run.pickFrom(open)];
  DWORD status = gBench->wid(0, run.in.ConsumeBool() ? kLowPriority : kLowPriorityExt, client.handle);
  FUZZ_TRACE("client %zu: low priority: %u\n", size_t(&client - run.clients.data()), status);
  FUZZ_CHECK(fuzz::isStatus(status));
}

void unhandled(Run& run) {
  bool input = run.in.ConsumeBool();
  auto open = run.openClients(input);
  DWORD_PTR user = open.empty() ? 0 : run.clients[run.pickFrom(open)].handle;
  static const std::vector<UINT> kMessages = {0, 1, 2, 21, 49, 61, 100, 0x4092, 0x4094};
  UINT msg = run.pickFrom(kMessages);
  if (run.in.ConsumeBool()) {
    // The multimedia layer prepares headers itself.
    Header scratch;
    msg = input ? (run.in.ConsumeBool() ? WIDM_PREPARE : WIDM_UNPREPARE)
                : (run.in.ConsumeBool() ? WODM_PREPARE : WODM_UNPREPARE);
    FUZZ_CHECK(message(input, 0, msg, user, DWORD_PTR(&scratch.h), sizeof(WAVEHDR)) == MMSYSERR_NOTSUPPORTED);
    return;
  }
  FUZZ_CHECK(message(input, 0, msg, user) == MMSYSERR_NOTSUPPORTED);
}

// The format record, as long as its tag and cbSize say, at the end of readable memory.
const WAVEFORMATEX* buildFormat(FuzzedDataProvider& in, fuzz::GuardedMemory& memory) {
  static const WORD kChannels[] = {1, 2, 2, 0, 3, 0xFFFF};
  static const DWORD kRates[] = {8000, 11025, 22050, 44100, 0, 48000, 0xFFFFFFFF};
  static const WORD kBits[] = {8, 16, 16, 0, 12, 32};
  WAVEFORMATEX f{};
  f.wFormatTag = in.ConsumeIntegralInRange(0, 3) != 0 ? WAVE_FORMAT_PCM : in.ConsumeIntegral<WORD>();
  f.nChannels = kChannels[in.ConsumeIntegralInRange<size_t>(0, std::size(kChannels) - 1)];
  f.nSamplesPerSec = kRates[in.ConsumeIntegralInRange<size_t>(0, std::size(kRates) - 1)];
  f.wBitsPerSample = kBits[in.ConsumeIntegralInRange<size_t>(0, std::size(kBits) - 1)];
  f.nBlockAlign = WORD(f.nChannels * f.wBitsPerSample / 8);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  if (in.ConsumeIntegralInRange(0, 7) == 0) f.nBlockAlign = in.ConsumeIntegral<WORD>();
  if (in.ConsumeIntegralInRange(0, 7) == 0) f.nAvgBytesPerSec = in.ConsumeIntegral<DWORD>();
  f.cbSize = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<WORD>() : in.ConsumeIntegralInRange<WORD>(0, 40);
  size_t size = recordSize(f.wFormatTag, f.cbSize);
  FUZZ_TRACE("format tag %u, %u channels, %u/s, %u bits, align %u, %u bytes/s, cbSize %u: %zu bytes\n", f.wFormatTag,
             f.nChannels, f.nSamplesPerSec, f.wBitsPerSample, f.nBlockAlign, f.nAvgBytesPerSec, f.cbSize, size);
  uint8_t* record = memory.tail(size);
  std::memset(record, 0x5A, size);
  std::memcpy(record, &f, std::min(size, sizeof f));
  return reinterpret_cast<const WAVEFORMATEX*>(record);
}

void finish(Run& run) {
  for (size_t c = 0; c < run.clients.size(); ++c) {
    Client& client = run.clients[c];
    if (!client.open) continue;
    FUZZ_CHECK(message(client.input, 0, client.input ? WIDM_RESET : WODM_RESET, client.handle) == MMSYSERR_NOERROR);
    // Every header of the client is back before the reset answers.
    for (auto& header : run.headers) {
      if (header.client != int(c) || !header.busy) continue;
      FUZZ_CHECK((header.h.dwFlags & WHDR_DONE) && !(header.h.dwFlags & WHDR_INQUEUE));
      if (client.callbacks) FUZZ_CHECK(returnedCount(header) == header.handedTo.size());
    }
    FUZZ_CHECK(message(client.input, 0, client.input ? WIDM_CLOSE : WODM_CLOSE, client.handle) == MMSYSERR_NOERROR);
    client.open = false;
  }

  // The log: opens and closes pair up, each header comes back once per
  // handing and to the client it was handed to, nothing follows a close.
  std::map<DWORD_PTR, const Client*> byInstance;
  for (const auto& client : run.clients) byInstance[client.instance] = &client;
  std::map<DWORD_PTR, int> state;  // 1 open, 2 closed
  std::map<const Header*, size_t> returns;
  for (const auto& record : gBench->callbacks()) {
    auto it = byInstance.find(record.instance);
    FUZZ_CHECK(it != byInstance.end() && it->second->callbacks);
    const Client& client = *it->second;
    int& s = state[record.instance];
    FUZZ_CHECK(s != 2);
    switch (record.message) {
      case WOM_OPEN:
      case WIM_OPEN:
        FUZZ_CHECK(s == 0 && record.message == (client.input ? WIM_OPEN : WOM_OPEN));
        s = 1;
        break;
      case WOM_CLOSE:
      case WIM_CLOSE:
        FUZZ_CHECK(s == 1 && record.message == (client.input ? WIM_CLOSE : WOM_CLOSE));
        s = 2;
        break;
      case WOM_DONE:
      case WIM_DATA: {
        FUZZ_CHECK(s == 1 && record.message == (client.input ? WIM_DATA : WOM_DONE));
        const Header* header = nullptr;
        for (const auto& h : run.headers)
          if (DWORD_PTR(&h.h) == record.param1) header = &h;
        FUZZ_CHECK(header != nullptr);
        size_t& back = returns[header];
        FUZZ_CHECK(back < header->handedTo.size() && header->handedTo[back] == record.instance);
        back++;
        break;
      }
      default:
        FUZZ_CHECK(!"a callback message of wave audio");
    }
  }
  for (const auto& client : run.clients)
    if (client.callbacks) FUZZ_CHECK(state[client.instance] == 2);
  for (const auto& header : run.headers) {
    FUZZ_CHECK(returns[&header] == header.handedTo.size());
    if (header.client >= 0 && run.clients[size_t(header.client)].input)
      FUZZ_CHECK(header.h.dwBytesRecorded <= header.h.dwBufferLength);
  }
  FUZZ_CHECK(cardOut().pendingCount() == 0 && cardIn().pendingCount() == 0);
  FUZZ_CHECK(gBench->liveHandles() == gBaseHandles);
  FUZZ_CHECK(winapi::liveHeapBlocks() == gBaseBlocks);
}

// Every wave client record the run can make (records live as long as the
// driver): one for output, two for input (the second while the first is low
// priority), and one for each device id without a device, which an open
// makes before it finds no device. The leak check starts from all of them.
void makeRecords() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 22050;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 22050 * 4;
  WAVEOPENDESC desc{};
  desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
  DWORD_PTR output = 0, first = 0, second = 0;
  FUZZ_CHECK(gBench->wod(0, WODM_OPEN, DWORD_PTR(&output), DWORD_PTR(&desc), CALLBACK_NULL) == MMSYSERR_NOERROR);
  FUZZ_CHECK(gBench->wid(0, WIDM_OPEN, DWORD_PTR(&first), DWORD_PTR(&desc), CALLBACK_NULL) == MMSYSERR_NOERROR);
  FUZZ_CHECK(gBench->wid(0, kLowPriority, first) == MMSYSERR_NOERROR);
  FUZZ_CHECK(gBench->wid(0, WIDM_OPEN, DWORD_PTR(&second), DWORD_PTR(&desc), CALLBACK_NULL) == MMSYSERR_NOERROR);
  FUZZ_CHECK(second != first);
  FUZZ_CHECK(gBench->wod(0, WODM_CLOSE, output) == MMSYSERR_NOERROR);
  FUZZ_CHECK(gBench->wid(0, WIDM_CLOSE, first) == MMSYSERR_NOERROR);
  FUZZ_CHECK(gBench->wid(0, WIDM_CLOSE, second) == MMSYSERR_NOERROR);
  for (UINT missing : {1u, 0xFFFFFFFFu}) {
    DWORD_PTR slot = 0;
    FUZZ_CHECK(message(false, missing, WODM_OPEN, DWORD_PTR(&slot), DWORD_PTR(&desc), 0) == MMSYSERR_BADDEVICEID);
    FUZZ_CHECK(message(true, missing, WIDM_OPEN, DWORD_PTR(&slot), DWORD_PTR(&desc), 0) == MMSYSERR_BADDEVICEID);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::abortOnBenchFailures();
  testbench::Options options;
  options.registryInMemory = true;
  gBench = new Bench(options);
  gBench->card().trace().setEnabled(false);
  cardOut().setRecording(false);
  makeRecords();
  gBaseHandles = gBench->liveHandles();
  gBaseBlocks = winapi::liveHeapBlocks();
  fuzz::atExit([] { fuzz::removeFolder(gBench->root()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static fuzz::GuardedMemory formatMemory(18 + 0xFFFF);
  static fuzz::GuardedMemory dataMemory(kDataSize);
  static fuzz::GuardedMemory scratchMemory(4096);
  FuzzedDataProvider in(bytes, size);
  gBench->clearCallbacks();
  bool outHeld = in.ConsumeBool(), inHeld = in.ConsumeBool();
  cardOut().setMode(outHeld ? card::WaveMode::Held : card::WaveMode::Fast);
  cardIn().setMode(inHeld ? card::WaveMode::Held : card::WaveMode::Fast);
  FUZZ_TRACE("card output %s, input %s\n", outHeld ? "held" : "fast", inHeld ? "held" : "fast");
  Run run{in, {}, {}, dataMemory, scratchMemory};
  WAVEOPENDESC base{};
  base.hWave = reinterpret_cast<HWAVE>(0x3A7E);
  base.lpFormat = reinterpret_cast<LPWAVEFORMAT>(const_cast<WAVEFORMATEX*>(buildFormat(in, formatMemory)));
  for (size_t op = 0; op < kMaxOps && in.remaining_bytes() > 0; ++op) {
    switch (in.ConsumeIntegralInRange(0, 11)) {
      case 0: open(run, base); break;
      case 1: query(run, base); break;
      case 2:
      case 3: handHeader(run); break;
      case 4: changeState(run); break;
      case 5: position(run); break;
      case 6: data(run); break;
      case 7: capabilities(run); break;
      case 8: close(run); break;
      case 9: release(run); break;
      case 10: lowPriority(run); break;
      default: unhandled(run); break;
    }
    FUZZ_TRACE("  (%zu handles, %zu heap blocks)\n", gBench->liveHandles(), winapi::liveHeapBlocks());
  }
  finish(run);
  return 0;
}
