// Wave clients through the bench: open, close and reuse of records and
// workers, the open failure paths, format queries, capabilities, position,
// volume, pitch and playback rate, header checks and callbacks.
#include "tests/wave/wave_helpers.h"

#include "lang/string_ids.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace wavetest;
using winapi::Fault;
using winapi::RequestKind;

// Sends the driver its wave messages through a Bench and compares three views of the result: the
// status returned, the callbacks recorded and the requests in the card's trace. A typical test
// opens a client, adds headers, releases them so that they come back through WOM_DONE, and closes;
// a close is refused while a header is queued. Failures are injected through platform faults or
// the card's script, and the tests that go on to a normal open clear them first. Loops that reuse
// one Bench clear its callbacks or trace where they count entries, since both accumulate. The
// failed initialisation test builds its own Bench, because it must write the registry before the
// driver loads.
class WaveClientTest : public WaveOutFixture {
 protected:
  // Counts opens of every access, read-only ones included, since the start of the trace or its
  // last clear. Callers compare a count taken before a step with one taken after it.
  size_t creates(const std::u16string& device) {
    size_t count = 0;
    for (auto& entry : bench.trace(device))
      if (entry.kind == RequestKind::Create) count++;
    return count;
  }
  // The header must be back by the time this returns, or the caller's close would answer
  // WAVERR_STILLPLAYING. A failed ASSERT here leaves only this helper; the calling test goes on.
  void playOne(DWORD_PTR client) {
    Buffer& b = buffer(100);
    ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
    release(client, 1);
  }
};

// Every callback carries the client's callback, kind, handle and instance;
// open and close come from the caller's thread, WOM_DONE from the worker.
TEST_F(WaveClientTest, CallbacksCarryTheClientAndComeFromTheRightThreads) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  Buffer& b = buffer(100);
  ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
  release(client, 1);
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);

  auto all = bench.callbacks();
  ASSERT_EQ(all.size(), 3u);
  const DWORD messages[] = {WOM_OPEN, WOM_DONE, WOM_CLOSE};
  // For WOM_DONE the first parameter is the address of the finished header, which is how an
  // application tells its buffers apart. Open and close carry 0.
  const DWORD_PTR params[] = {0, b.address(), 0};
  for (size_t i = 0; i < all.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].message, messages[i]);
    EXPECT_EQ(all[i].callback, testbench::Bench::functionCallback());
    EXPECT_EQ(all[i].flags, DWORD(DCB_FUNCTION));
    EXPECT_EQ(all[i].device, reinterpret_cast<HDRVR>(kWaveHandle));
    EXPECT_EQ(all[i].instance, kInstance);
    EXPECT_EQ(all[i].param1, params[i]);
    EXPECT_EQ(all[i].param2, 0u);
  }
  EXPECT_EQ(all[0].threadId, GetCurrentThreadId());
  // The calling thread is busy with nothing but messages here, so a WOM_DONE from another thread
  // shows that a thread of the driver delivered it.
  EXPECT_NE(all[1].threadId, GetCurrentThreadId());
  EXPECT_EQ(all[2].threadId, GetCurrentThreadId());
  // The worker is also the thread that writes.
  auto writes = bench.trace(deviceName());
  auto write = std::find_if(writes.begin(), writes.end(), [](auto& e) { return e.kind == RequestKind::Write; });
  ASSERT_NE(write, writes.end());
  EXPECT_EQ(write->threadId, all[1].threadId);
}

// A callback is a plain function and cannot capture the fixture, so the device and the count pass
// through globals. gClosing must be set before the close, when the callback follows it.
card::WaveOutDevice* gClosing = nullptr;
size_t gClientsAtClose = 0;

// WOM_OPEN arrives here too and is ignored. At WOM_CLOSE a count of 1 means the client's handle is
// still open. If the callback never ran, the count would stay 0 and the test would fail.
void CALLBACK countClientsAtClose(HDRVR, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (message == WOM_CLOSE) gClientsAtClose = gClosing->clients();
}

// The application hears of the close while the device is still open.
TEST_F(WaveClientTest, CloseCallbackGoesOutBeforeTheDeviceCloses) {
  gClosing = &out();
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, pcm(), reinterpret_cast<DWORD_PTR>(&countClientsAtClose)), MMSYSERR_NOERROR);
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.callbacks(WOM_CLOSE).size(), 1u);
  EXPECT_EQ(gClientsAtClose, 1u);
  EXPECT_EQ(out().clients(), 0u);
}

TEST_F(WaveClientTest, ClientWithoutCallbackPlaysWithoutCallbacks) {
  DWORD_PTR client = 0;
  // A callback of 0 still goes through the same open, so what is left to observe is the header
  // itself: WHDR_DONE set and WHDR_INQUEUE gone.
  ASSERT_EQ(open(&client, pcm(), 0), MMSYSERR_NOERROR);
  Buffer& b = buffer(100);
  ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
  release(client, 1);
  EXPECT_EQ(b.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE));
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  EXPECT_TRUE(bench.callbacks().empty());
}

// The second open is refused by the driver itself; the card never sees it.
TEST_F(WaveClientTest, SecondOpenIsAllocatedWithoutAskingTheCard) {
  for (bool input : {false, true}) {
    SCOPED_TRACE(input ? "input" : "output");
    // The casts give both branches the common base type, which the conditional operator needs to
    // yield one reference.
    auto& device = input ? static_cast<card::WaveDevice&>(in()) : static_cast<card::WaveDevice&>(out());
    // The format and description are locals that end with the call. The driver can use them only
    // while it handles the open message.
    auto openOn = [&](DWORD_PTR* slot) {
      WAVEFORMATEX format = pcm();
      WAVEOPENDESC d = desc(&format, testbench::Bench::functionCallback());
      auto user = reinterpret_cast<DWORD_PTR>(slot);
      auto p1 = reinterpret_cast<DWORD_PTR>(&d);
      return input ? bench.wid(0, WIDM_OPEN, user, p1, CALLBACK_FUNCTION)
                   : bench.wod(0, WODM_OPEN, user, p1, CALLBACK_FUNCTION);
    };
    DWORD_PTR first = 0, second = 0;
    ASSERT_EQ(openOn(&first), MMSYSERR_NOERROR);
    // Taken after the first open, so a request to the card by the second one would raise the
    // count.
    size_t before = creates(device.name());
    EXPECT_EQ(openOn(&second), DWORD(MMSYSERR_ALLOCATED));
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(creates(device.name()), before);
    // The first client still closes normally, so the refused open did not disturb the record it
    // had found in use.
    EXPECT_EQ(input ? bench.wid(0, WIDM_CLOSE, first) : bench.wod(0, WODM_CLOSE, first), MMSYSERR_NOERROR);
  }
}

// An open of a device that does not exist leaves no record behind: records
// are never freed, so each missing id would otherwise cost one for good.
TEST_F(WaveClientTest, OpenOfAMissingDeviceKeepsNoRecord) {
  // The baseline comes before any wave open on this Bench. The six refused opens below, three ids
  // for output and input, must bring the heap back to exactly this count.
  size_t blocks = winapi::liveHeapBlocks();
  // The bench has one output and one input device, so 0 is the only valid id. 1 is the first id
  // past the end, and 0xFFFFFFFF is the largest, which a signed comparison would take for -1.
  for (UINT id : {1u, 2u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    WAVEFORMATEX format = pcm();
    WAVEOPENDESC d = desc(&format, testbench::Bench::functionCallback());
    DWORD_PTR slot = 0;
    auto p1 = reinterpret_cast<DWORD_PTR>(&d);
    EXPECT_EQ(bench.wod(id, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&slot), p1, CALLBACK_FUNCTION),
              DWORD(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(bench.wid(id, WIDM_OPEN, reinterpret_cast<DWORD_PTR>(&slot), p1, CALLBACK_FUNCTION),
              DWORD(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(slot, 0u);
  }
  EXPECT_EQ(winapi::liveHeapBlocks(), blocks);
}

// Opens of one device racing on two threads: exactly one wins each round,
// and one record serves every round.
TEST_F(WaveClientTest, ConcurrentOpensOfOneDeviceLetExactlyOneIn) {
  std::set<DWORD_PTR> records;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    DWORD_PTR slots[2] = {0, 0};
    DWORD status[2] = {0, 0};
    WAVEFORMATEX format = pcm();
    WAVEOPENDESC d = desc(&format, 0);
    // The racers share the description, which the test does not change while they run, but each
    // has its own slot and status. Joining both before reading the results keeps the test itself
    // free of races.
    std::thread racers[2];
    for (int i = 0; i < 2; i++)
      racers[i] = std::thread([&, i] {
        status[i] = bench.wod(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&slots[i]), reinterpret_cast<DWORD_PTR>(&d),
                              CALLBACK_NULL);
      });
    for (auto& racer : racers) racer.join();
    // If neither open succeeded, winner is 1 and the ASSERT fails on its status. If both did,
    // winner is 0 and the check of the other status fails. So the two checks together prove
    // exactly one success.
    int winner = status[0] == MMSYSERR_NOERROR ? 0 : 1;
    ASSERT_EQ(status[winner], MMSYSERR_NOERROR);
    EXPECT_EQ(status[1 - winner], DWORD(MMSYSERR_ALLOCATED));
    records.insert(slots[winner]);
    ASSERT_EQ(bench.wod(0, WODM_CLOSE, slots[winner]), MMSYSERR_NOERROR);
  }
  // The set holds distinct client values, so a size of 1 after 20 rounds means the same record was
  // reused whichever thread won.
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(out().clients(), 0u);
}

// Close and reopen: the same record and the same worker, nothing created
// (creating a thread or an event would fail here).
TEST_F(WaveClientTest, CloseThenReopenReusesRecordAndWorker) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  playOne(client);
  DWORD worker = bench.callbacks(WOM_DONE).at(0).threadId;
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  // Counted after the close, so it includes the events and the worker thread that the record
  // keeps. A reopen therefore adds 1, where a record's first open adds 5.
  size_t handles = bench.liveHandles();

  winapi::failEvery(Fault::CreateThread, ERROR_NOT_ENOUGH_MEMORY);
  winapi::failEvery(Fault::CreateEvent, ERROR_NOT_ENOUGH_MEMORY);
  DWORD_PTR again = 0;
  DWORD status = open(&again);
  // The status is kept and checked only after this call, so that the faults are gone before
  // anything else runs, also when the open has failed.
  winapi::clearFaults();
  ASSERT_EQ(status, MMSYSERR_NOERROR);
  EXPECT_EQ(again, client);
  EXPECT_EQ(bench.liveHandles(), handles + 1);  // only the device handle
  playOne(again);
  auto done = bench.callbacks(WOM_DONE);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].threadId, worker);
}

// A refused close must change nothing: no WOM_CLOSE, the device still open, and the queued header
// still able to finish. The same close then succeeds once the header is back.
TEST_F(WaveClientTest, CloseWithAQueuedHeaderIsStillPlayingAndSendsNoClose) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  Buffer& b = buffer(100);
  ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
  EXPECT_EQ(close(client), DWORD(WAVERR_STILLPLAYING));
  EXPECT_TRUE(bench.callbacks(WOM_CLOSE).empty());
  EXPECT_EQ(out().clients(), 1u);
  // The client keeps working.
  release(client, 1);
  EXPECT_EQ(returned(), headers({&b}));
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.callbacks(WOM_CLOSE).size(), 1u);
  EXPECT_EQ(out().clients(), 0u);
}

// One way to make an open fail and the status it must give. inject receives the bench and device
// name when the test runs, since the table is built before any bench exists.
struct OpenFailure {
  const char* label;
  std::function<void(testbench::Bench&, const std::u16string&)> inject;
  DWORD status;
};

// A code of nullopt leaves the control code out of the match, as the Create row needs, because a
// create carries none. Capture is by value, since the function is called long after these
// arguments are gone.
std::function<void(testbench::Bench&, const std::u16string&)> failCard(std::optional<DWORD> code, RequestKind kind,
                                                                      DWORD error) {
  return [=](testbench::Bench& b, const std::u16string& name) { b.card().script().fail({name, kind, code}, error); };
}

// n selects which call of that kind fails. With CreateEvent and 2, the first event is made and the
// second is not, so the open has one event to release again.
std::function<void(testbench::Bench&, const std::u16string&)> failPlatform(Fault fault, unsigned n) {
  return [=](testbench::Bench&, const std::u16string&) { winapi::failNth(fault, n, ERROR_NOT_ENOUGH_MEMORY); };
}

// The platform rows run out of memory at one step after another, so each later row leaves more to
// undo. The card rows check how a refusal is translated: a busy card means allocated, an
// unsupported format means bad format, and other errors a plain error.
const OpenFailure kOpenFailures[] = {
    {"NoMemoryForTheRecord", failPlatform(Fault::HeapAlloc, 1), MMSYSERR_NOMEM},
    {"FirstEvent", failPlatform(Fault::CreateEvent, 1), MMSYSERR_NOMEM},
    {"SecondEvent", failPlatform(Fault::CreateEvent, 2), MMSYSERR_NOMEM},
    {"ThirdEvent", failPlatform(Fault::CreateEvent, 3), MMSYSERR_NOMEM},
    {"WorkerThread", failPlatform(Fault::CreateThread, 1), MMSYSERR_NOMEM},
    {"CardBusy", failCard(std::nullopt, RequestKind::Create, ERROR_BUSY), MMSYSERR_ALLOCATED},
    {"FormatRefused", failCard(IOCTL_WAVE_SET_FORMAT, RequestKind::Control, ERROR_NOT_SUPPORTED), WAVERR_BADFORMAT},
    {"FormatRequestFails", failCard(IOCTL_WAVE_SET_FORMAT, RequestKind::Control, ERROR_GEN_FAILURE), MMSYSERR_ERROR},
    // An error code that translates to success still fails the open.
    {"FormatRequestFailsAsPending", failCard(IOCTL_WAVE_SET_FORMAT, RequestKind::Control, ERROR_IO_PENDING),
     MMSYSERR_ERROR},
};

// Each runs on a record's first open, so that events and worker are still to
// be created.
class WaveOpenFailureTest : public WaveClientTest, public ::testing::WithParamInterface<OpenFailure> {};

// A failed open leaves the record free, with nothing open or created and no
// callback, and the next open tries everything again.
TEST_P(WaveOpenFailureTest, LeavesTheRecordFreeForTheNextOpen) {
  // Taken before the fault is set. After the failed open the count must be the same again, so
  // events made before the failing step have to be closed.
  size_t handles = bench.liveHandles();
  GetParam().inject(bench, deviceName());
  DWORD_PTR client = 0;
  EXPECT_EQ(open(&client), GetParam().status);
  // Both kinds of injection are cleared, since the parameter does not say which one it used. Left
  // in place, either could fail the second open.
  winapi::clearFaults();
  bench.card().script().clear();
  EXPECT_EQ(client, 0u);
  EXPECT_TRUE(bench.callbacks().empty());
  EXPECT_EQ(out().clients(), 0u);
  EXPECT_EQ(bench.liveHandles(), handles);

  ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  playOne(client);
  EXPECT_EQ(bench.callbacks(WOM_DONE).size(), 1u);
  EXPECT_EQ(bench.liveHandles(), handles + 5);  // device, three events, worker
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
}

// The labels become part of the test names, where the test framework takes only letters, digits
// and underscores. A new row needs a unique label without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, WaveOpenFailureTest, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.label); });

struct FormatCase {
  const char* label;
  WAVEFORMATEX format;
  DWORD status;
};

// Keeps the PCM fields and changes only the tag and the count of extra bytes. The extra bytes
// themselves are not provided, so a caller passing a nonzero count must place them behind the
// record.
WAVEFORMATEX withTag(WORD tag, WORD extra) {
  WAVEFORMATEX f = pcm();
  f.wFormatTag = tag;
  f.cbSize = extra;
  return f;
}

// Starts from a format the card accepts and breaks a single field, so a refusal can only be due to
// that field.
WAVEFORMATEX changed(std::function<void(WAVEFORMATEX&)> change) {
  WAVEFORMATEX f = pcm();
  change(f);
  return f;
}

TEST_F(WaveClientTest, FormatQueryAsksTheCardWithoutOpening) {
  const FormatCase cases[] = {
      {"8-bit mono 11025", pcm(11025, 8, 1), MMSYSERR_NOERROR},
      {"16-bit stereo 44100", pcm(44100, 16, 2), MMSYSERR_NOERROR},
      {"8000 Hz", pcm(8000, 16, 1), MMSYSERR_NOERROR},
      {"48000 Hz", pcm(48000, 16, 2), WAVERR_BADFORMAT},
      {"24-bit", pcm(22050, 24, 2), WAVERR_BADFORMAT},
      {"three channels", pcm(22050, 16, 3), WAVERR_BADFORMAT},
      {"wrong block align", changed([](WAVEFORMATEX& f) { f.nBlockAlign = 3; }), WAVERR_BADFORMAT},
      {"not PCM", withTag(2, 0), WAVERR_BADFORMAT},
  };
  // Held by another client: a query still works.
  DWORD_PTR holder = 0;
  ASSERT_EQ(open(&holder), MMSYSERR_NOERROR);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each case, so that the one query found below belongs to this case.
    bench.card().trace().clear();
    WAVEOPENDESC d = desc(&c.format, testbench::Bench::functionCallback());
    // A value no open would leave by accident: a query must not store a client, whether the format
    // is accepted or refused.
    DWORD_PTR slot = 0xDEAD;
    EXPECT_EQ(bench.wod(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&slot), reinterpret_cast<DWORD_PTR>(&d),
                        WAVE_FORMAT_QUERY | CALLBACK_FUNCTION),
              c.status);
    EXPECT_EQ(slot, 0xDEADu);
    auto queries = bench.trace(deviceName(), IOCTL_WAVE_QUERY_FORMAT);
    ASSERT_EQ(queries.size(), 1u);
    // The query goes through a read-only handle, which is why it works although another client
    // holds the device for writing.
    EXPECT_EQ(queries[0].access, GENERIC_READ);
    // A PCM record is sent without cbSize, as 16 bytes. The record with tag 2 is sent with cbSize,
    // as 18, and its cbSize of 0 adds nothing.
    EXPECT_EQ(queries[0].inputSize, c.format.wFormatTag == WAVE_FORMAT_PCM ? 16u : 18u);
  }
  // The one WOM_OPEN is the holder's; the queries passed CALLBACK_FUNCTION too and sent none.
  EXPECT_EQ(bench.callbacks(WOM_OPEN).size(), 1u);
  EXPECT_EQ(out().clients(), 1u);
  WAVEFORMATEX format = pcm();
  WAVEOPENDESC d = desc(&format, 0);
  DWORD_PTR slot = 0;
  // A refusal whose error code translates to success is still a failure.
  bench.card().script().fail({deviceName(), RequestKind::Control, IOCTL_WAVE_QUERY_FORMAT}, ERROR_IO_PENDING);
  EXPECT_EQ(bench.wod(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&slot), reinterpret_cast<DWORD_PTR>(&d),
                      WAVE_FORMAT_QUERY),
            DWORD(MMSYSERR_ERROR));
  EXPECT_EQ(bench.wod(7, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&slot), reinterpret_cast<DWORD_PTR>(&d),
                      WAVE_FORMAT_QUERY),
            DWORD(MMSYSERR_BADDEVICEID));
}

// Nothing reads past the record: a PCM record is 16 bytes, cbSize included
// only for other tags. Each record ends where readable memory ends.
TEST_F(WaveClientTest, FormatRecordAtTheEndOfReadableMemory) {
  const long page = sysconf(_SC_PAGESIZE);
  // Two pages are mapped and the second is made inaccessible. A record that ends at the boundary
  // turns a read of even one byte too many into a fault instead of an unnoticed success.
  void* memory = mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(memory) + page, size_t(page), PROT_NONE), 0);
  char* end = static_cast<char*>(memory) + page;

  struct Case {
    const char* label;
    WAVEFORMATEX format;
    DWORD size;
    bool query;
    DWORD status;
  };
  // The sizes are what the driver may read. For PCM that is 16, so touching cbSize at offset 16
  // would fault. For the other tag it is the 18-byte structure and the 32 extra bytes that cbSize
  // announces, 50 in all.
  const Case cases[] = {
      {"PCM query", pcm(), 16, true, MMSYSERR_NOERROR},
      {"PCM open", pcm(), 16, false, MMSYSERR_NOERROR},
      {"other tag with extra bytes", withTag(2, 32), 18 + 32, true, WAVERR_BADFORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    char* record = end - c.size;
    std::memset(record, 0, c.size);
    // The smaller size wins: 16 bytes for PCM, which leaves cbSize out, and 18 for the other tag,
    // whose 32 extra bytes stay zero from the memset.
    std::memcpy(record, &c.format, std::min<size_t>(c.size, sizeof c.format));
    WAVEOPENDESC d{};
    d.hWave = kWaveHandle;
    d.lpFormat = reinterpret_cast<LPWAVEFORMAT>(record);
    DWORD_PTR slot = 0;
    EXPECT_EQ(bench.wod(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&slot), reinterpret_cast<DWORD_PTR>(&d),
                        c.query ? WAVE_FORMAT_QUERY : 0),
              c.status);
    // A query and a real open send the format under different control codes, and either must pass
    // on the record at its full size, byte for byte.
    auto sent = bench.trace(deviceName(), c.query ? IOCTL_WAVE_QUERY_FORMAT : IOCTL_WAVE_SET_FORMAT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].inputSize, c.size);
    EXPECT_EQ(sent[0].input, Bytes(record, record + c.size));
    // Only a real open leaves a client behind. Without this close the device would still be held
    // by it.
    if (!c.query && c.status == MMSYSERR_NOERROR) {
      EXPECT_EQ(bench.wod(0, WODM_CLOSE, slot), MMSYSERR_NOERROR);
    }
  }
  munmap(memory, size_t(page) * 2);
}

TEST_F(WaveClientTest, CapabilitiesCarryTheProductNameFromTheLanguageModule) {
  struct Case {
    const char* label;
    bool input;
    DWORD size;
    const char16_t* name;
  };
  const Case cases[] = {
      {"output", false, sizeof(WAVEOUTCAPSW), u"VelaTone Wave Out"},
      {"input", true, sizeof(WAVEINCAPSW), u"VelaTone Wave In"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WAVEOUTCAPSW caps;
    // The fill shows what the driver wrote. The output structure serves for input as well: the
    // fields checked for both lie at the same offsets, and dwSupport lies past the end of the
    // input record.
    std::memset(&caps, 0xCC, sizeof caps);
    auto p1 = reinterpret_cast<DWORD_PTR>(&caps);
    ASSERT_EQ(c.input ? bench.wid(0, WIDM_GETDEVCAPS, 0, p1, c.size) : bench.wod(0, WODM_GETDEVCAPS, 0, p1, c.size),
              MMSYSERR_NOERROR);
    EXPECT_EQ(std::u16string(caps.szPname), c.name);
    EXPECT_EQ(caps.wChannels, 2);
    EXPECT_EQ(caps.dwFormats, 0xFFFu);
    if (!c.input) {
      // Volume and playback rate; no pitch.
      EXPECT_EQ(caps.dwSupport, DWORD(WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_PLAYBACKRATE));
    } else {
      EXPECT_EQ(caps.dwSupport, 0xCCCCCCCCu);  // beyond the 80-byte input record
    }
  }
  EXPECT_EQ(bench.wod(0, WODM_GETNUMDEVS), 1u);
  EXPECT_EQ(bench.wid(0, WIDM_GETNUMDEVS), 1u);
  WAVEOUTCAPSW caps;
  // With one device of each kind, id 1 is the first that does not exist.
  EXPECT_EQ(bench.wod(1, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps),
            DWORD(MMSYSERR_BADDEVICEID));
}

// No buffer is refused (not written through) when bytes would be copied, and
// a missing device is that whatever the buffer; with nothing to copy the card
// is asked all the same.
TEST_F(WaveClientTest, CapabilitiesWithoutABufferAfterTheDeviceLookup) {
  // asked is the number of capability requests that reach the card. It is 1 only where the call
  // gets past both checks, so a refusal has to come before the card is troubled.
  struct Case {
    const char* label;
    bool input;
    UINT device;
    DWORD size;
    DWORD status;
    size_t asked;
  };
  // 84 and 80 are the full output and input record sizes. The missing output with bytes to copy
  // would fail both checks, and its bad device answer shows that the device is looked up first.
  const Case cases[] = {
      {"output, nothing to copy", false, 0, 0, MMSYSERR_NOERROR, 1},
      {"output, bytes to copy", false, 0, 84, MMSYSERR_INVALPARAM, 0},
      {"missing output", false, 1, 84, MMSYSERR_BADDEVICEID, 0},
      {"input, bytes to copy", true, 0, 80, MMSYSERR_INVALPARAM, 0},
      {"missing input", true, 1, 0, MMSYSERR_BADDEVICEID, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    EXPECT_EQ(c.input ? bench.wid(c.device, WIDM_GETDEVCAPS, 0, 0, c.size)
                      : bench.wod(c.device, WODM_GETDEVCAPS, 0, 0, c.size),
              c.status);
    EXPECT_EQ(bench.trace(c.input ? in().name() : out().name(), IOCTL_WAVE_GET_CAPABILITIES).size(), c.asked);
  }
}

TEST_F(WaveClientTest, CapabilitiesCopyOnlyWhatTheCallerAskedFor) {
  uint8_t buffer[sizeof(WAVEOUTCAPSW)];
  std::memset(buffer, 0xCC, sizeof buffer);
  // Ten bytes end inside the name: two WORDs and a DWORD take 8, and the name's first UTF-16 unit
  // takes the last 2. Hence buffer[8] holds the V, and from byte 10 on the fill must survive.
  ASSERT_EQ(bench.wod(0, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(buffer), 10), MMSYSERR_NOERROR);
  WORD mid;
  std::memcpy(&mid, buffer, 2);
  EXPECT_EQ(mid, 0x0180);
  EXPECT_EQ(buffer[8], uint8_t(u'V'));
  for (size_t i = 10; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], 0xCC) << "byte " << i;
}

class WaveNoLanguageTest : public WaveOutFixture {
 protected:
  // Static, because the base class constructor takes the options before this object's own part
  // exists.
  static testbench::Options options() {
    testbench::Options o;
    o.languageModule = false;
    return o;
  }
  WaveNoLanguageTest() : WaveOutFixture(options()) {}
};

TEST_F(WaveNoLanguageTest, CapabilitiesKeepTheStringIdWithoutTheLanguageModule) {
  WAVEOUTCAPSW caps{};
  ASSERT_EQ(bench.wod(0, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps), MMSYSERR_NOERROR);
  // Without the module there is no text to load, so the start of the name field still holds the
  // numeric string id. It is copied out as a DWORD, since the field is declared as characters.
  DWORD id;
  std::memcpy(&id, caps.szPname, sizeof id);
  EXPECT_EQ(id, DWORD(IDS_PRODUCT_WAVE_OUT));
}

TEST_F(WaveClientTest, PositionIsInSamplesUnlessBytesAreAsked) {
  // In Fast mode the card finishes the write without being released. Waiting for the header below
  // makes sure all 1000 bytes are counted before the position is read.
  out().setMode(card::WaveMode::Fast);
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, pcm(22050, 16, 2)), MMSYSERR_NOERROR);
  Buffer& b = buffer(1000);
  ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(1));

  struct Case {
    const char* label;
    UINT asked;
    UINT answered;
    DWORD value;
  };
  // 16-bit stereo takes 4 bytes a sample, so 1000 bytes are 250 samples. A request for a unit
  // other than bytes is answered in samples, and wType is rewritten to say so; a caller must read
  // it back before using the number.
  const Case cases[] = {
      {"bytes", TIME_BYTES, TIME_BYTES, 1000},
      {"samples", TIME_SAMPLES, TIME_SAMPLES, 250},
      {"milliseconds", TIME_MS, TIME_SAMPLES, 250},
      {"SMPTE", TIME_SMPTE, TIME_SAMPLES, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MMTIME time{};
    time.wType = c.asked;
    ASSERT_EQ(bench.wod(0, WODM_GETPOS, client, reinterpret_cast<DWORD_PTR>(&time), sizeof time), MMSYSERR_NOERROR);
    EXPECT_EQ(time.wType, c.answered);
    // The members of u share their storage, so cb also reads the sample count.
    EXPECT_EQ(time.u.cb, c.value);
  }
  // The request runs on the caller's thread.
  auto positions = bench.trace(deviceName(), IOCTL_WAVE_GET_POSITION);
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions.back().threadId, GetCurrentThreadId());

  MMTIME time{};
  time.wType = TIME_BYTES;
  time.u.cb = 77;
  // 11 bytes is one short of an MMTIME, so the call is refused. This failure and the card's
  // refusal after it must both leave the type and the 77 untouched.
  EXPECT_EQ(bench.wod(0, WODM_GETPOS, client, reinterpret_cast<DWORD_PTR>(&time), 11), DWORD(MMSYSERR_ERROR));
  bench.card().script().fail({deviceName(), RequestKind::Control, IOCTL_WAVE_GET_POSITION}, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(bench.wod(0, WODM_GETPOS, client, reinterpret_cast<DWORD_PTR>(&time), sizeof time),
            DWORD(MMSYSERR_NOTSUPPORTED));
  EXPECT_EQ(time.wType, UINT(TIME_BYTES));
  EXPECT_EQ(time.u.cb, 77u);
}

TEST_F(WaveClientTest, VolumeWorksOnTheDeviceId) {
  ASSERT_EQ(bench.wod(0, WODM_SETVOLUME, 0, 0x12345678), MMSYSERR_NOERROR);
  // The message packs two 16-bit levels. The low word 0x5678 becomes the first channel and the
  // high word 0x1234 the second, each placed in the upper half of its 32-bit value.
  EXPECT_EQ(out().volumeRecord(), (std::pair<DWORD, DWORD>{0x56780000, 0x12340000}));
  DWORD volume = 0;
  ASSERT_EQ(bench.wod(0, WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
  EXPECT_EQ(volume, 0x12345678u);
  // The low halves of the card's record are ignored.
  out().setVolumeRecord(0xABCD1111, 0x4321FFFF);
  ASSERT_EQ(bench.wod(0, WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
  // Read back the other way: the upper halves 0x4321 and 0xABCD join as high and low word, while
  // 0x1111 and 0xFFFF drop out.
  EXPECT_EQ(volume, 0x4321ABCDu);

  struct Case {
    const char* label;
    UINT device;
    DWORD get;
    DWORD set;
  };
  // For the mapper's id, get and set answer differently. Keep the two columns apart when changing
  // the device check.
  const Case cases[] = {
      {"the mapper's id", 0xFFFFFFFF, MMSYSERR_NOTSUPPORTED, MMSYSERR_BADDEVICEID},
      {"no such device", 3, MMSYSERR_BADDEVICEID, MMSYSERR_BADDEVICEID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    volume = 0x5A5A;
    EXPECT_EQ(bench.wod(c.device, WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), c.get);
    EXPECT_EQ(volume, 0x5A5Au);
    EXPECT_EQ(bench.wod(c.device, WODM_SETVOLUME, 0, 0), c.set);
  }
  // The refused sets asked for volume 0, so an unchanged record shows that none of them fell
  // through to device 0.
  EXPECT_EQ(out().volumeRecord().first, 0xABCD1111u);
}

// Pitch and playback rate go through the worker on the client's handle; the
// card supports the playback rate only.
TEST_F(WaveClientTest, PitchAndPlaybackRateGoThroughTheWorker) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.wod(0, WODM_SETPITCH, client, 0x00020000), DWORD(MMSYSERR_NOTSUPPORTED));
  DWORD value = 0x5A5A;
  EXPECT_EQ(bench.wod(0, WODM_GETPITCH, client, reinterpret_cast<DWORD_PTR>(&value)), DWORD(MMSYSERR_NOTSUPPORTED));
  EXPECT_EQ(value, 0x5A5Au);

  // The rate is 16.16 fixed point: 0x00010000 is normal speed and 0x00008000 half of it.
  EXPECT_EQ(bench.wod(0, WODM_SETPLAYBACKRATE, client, 0x00008000), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wod(0, WODM_GETPLAYBACKRATE, client, reinterpret_cast<DWORD_PTR>(&value)), MMSYSERR_NOERROR);
  EXPECT_EQ(value, 0x8000u);
  EXPECT_EQ(bench.wod(0, WODM_SETPLAYBACKRATE, client, 0x100), DWORD(MMSYSERR_NOTSUPPORTED));

  auto sets = bench.trace(deviceName(), IOCTL_WAVE_SET_PLAYBACK_RATE);
  // Both sets reached the card, the refused 0x100 as well, so the driver passes the rate on
  // without judging its range.
  ASSERT_EQ(sets.size(), 2u);
  // 0x00008000 as it lies in memory, lowest byte first.
  EXPECT_EQ(sets[0].input, (Bytes{0x00, 0x80, 0x00, 0x00}));
  EXPECT_NE(sets[0].threadId, GetCurrentThreadId());
  auto pitch = bench.trace(deviceName(), IOCTL_WAVE_GET_PITCH);
  ASSERT_EQ(pitch.size(), 1u);
  EXPECT_EQ(pitch[0].outputSize, 4u);
  // The pitch and rate requests share a file id, so they went through one handle, the one opened
  // for this client.
  EXPECT_EQ(pitch[0].fileId, sets[0].fileId);
}

TEST_F(WaveClientTest, OutputHeaderChecks) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  struct Case {
    const char* label;
    DWORD flags;
    DWORD status;
    DWORD after;
  };
  // The first two rows are refused and the third is taken. In the first and third, bits outside
  // the known flags are stripped: 0x40 goes even though the header is refused, and an accepted
  // header also loses WHDR_DONE and gains WHDR_INQUEUE.
  const Case cases[] = {
      {"unprepared", WHDR_BEGINLOOP | 0x40, WAVERR_UNPREPARED, WHDR_BEGINLOOP},
      {"already queued", WHDR_PREPARED | WHDR_INQUEUE, WAVERR_STILLPLAYING, WHDR_PREPARED | WHDR_INQUEUE},
      {"done and other bits", WHDR_PREPARED | WHDR_DONE | 0x80000020, MMSYSERR_NOERROR, WHDR_PREPARED | WHDR_INQUEUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Buffer& b = buffer(100, 0, c.flags);
    EXPECT_EQ(add(client, b), c.status);
    EXPECT_EQ(b.header.dwFlags, c.after);
    if (c.status == MMSYSERR_NOERROR) {
      // An accepted header is tied to its client through the reserved field.
      EXPECT_EQ(b.header.reserved, client);
    }
  }
  // Of the three headers only the accepted one reached the card. It is still pending, as nothing
  // released it.
  EXPECT_EQ(out().pendingCount(), 1u);
  EXPECT_EQ(bench.wod(0, WODM_PREPARE, client), DWORD(MMSYSERR_NOTSUPPORTED));
  EXPECT_EQ(bench.wod(0, WODM_UNPREPARE, client), DWORD(MMSYSERR_NOTSUPPORTED));
  EXPECT_EQ(bench.wid(0, WIDM_PREPARE, 0), DWORD(MMSYSERR_NOTSUPPORTED));
  EXPECT_EQ(bench.wod(0, 0x4093, client), DWORD(MMSYSERR_NOTSUPPORTED));
  EXPECT_EQ(bench.wod(0, 99, client), DWORD(MMSYSERR_NOTSUPPORTED));
}

}  // namespace

// After a failed library initialisation the shared lock no longer exists: an
// open finds no device before it would take the lock.
TEST(WaveFailedInitTest, OpenAfterAFailedInitialisationAnswersBadDeviceId) {
  testbench::Options options;
  // The driver is loaded by hand, so that the registry value can be written before device
  // discovery reads it.
  options.loadDriver = false;
  testbench::Bench bench(options);
  // A malformed entry makes device discovery fail.
  bench.setValue(testbench::Bench::parametersKey() + u"\\Broken\\Devices", u"bad", REG_BINARY, "\x05\x00", 2);
  // Loading still succeeds although discovery fails. The failure shows in the answers below: no
  // devices, and every id unknown, including 0, which is valid on a working bench.
  ASSERT_TRUE(bench.loadDriver());
  WAVEFORMATEX format = pcm();
  WAVEOPENDESC d{};
  d.hWave = kWaveHandle;
  d.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
  DWORD_PTR slot = 0;
  auto user = reinterpret_cast<DWORD_PTR>(&slot);
  auto p1 = reinterpret_cast<DWORD_PTR>(&d);
  for (UINT id : {0u, 1u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(bench.wod(id, WODM_GETNUMDEVS), 0u);
    EXPECT_EQ(bench.wod(id, WODM_OPEN, user, p1, CALLBACK_NULL), DWORD(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(bench.wid(id, WIDM_OPEN, user, p1, CALLBACK_NULL), DWORD(MMSYSERR_BADDEVICEID));
    EXPECT_EQ(slot, 0u);
  }
}

// A header the application added again while it is still queued (its flags
// cleared behind the driver's back) is refused: appended a second time it
// would link the queue into a loop.
TEST_F(WaveClientTest, HeaderStillQueuedIsRefusedWhenAddedAgain) {
  struct Case {
    const char* label;
    bool input;
  };
  const Case cases[] = {{"output", false}, {"input", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both passes use one bench, so callbacks of the output pass would otherwise mix with those of
    // the input pass.
    bench.clearCallbacks();
    DWORD_PTR client = 0;
    WAVEFORMATEX format = pcm();
    WAVEOPENDESC d = desc(&format, testbench::Bench::functionCallback());
    auto user = reinterpret_cast<DWORD_PTR>(&client);
    auto p1 = reinterpret_cast<DWORD_PTR>(&d);
    ASSERT_EQ(c.input ? bench.wid(0, WIDM_OPEN, user, p1, CALLBACK_FUNCTION)
                      : bench.wod(0, WODM_OPEN, user, p1, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    auto send = [&](UINT msg, DWORD_PTR p = 0) {
      return c.input ? bench.wid(0, msg, client, p, sizeof(WAVEHDR)) : bench.wod(0, msg, client, p, sizeof(WAVEHDR));
    };
    UINT addMessage = c.input ? WIDM_ADDBUFFER : WODM_WRITE;
    Buffer& first = buffer(100, 0x10);
    Buffer& second = buffer(100, 0x20);
    ASSERT_EQ(send(addMessage, first.address()), MMSYSERR_NOERROR);
    ASSERT_EQ(send(addMessage, second.address()), MMSYSERR_NOERROR);
    first.header.dwBytesRecorded = 0;
    // Both ends of the queue are tried. The last header has no successor, so a check that looked
    // only at the header's own link could miss it.
    for (Buffer* again : {&first, &second}) {
      again->header.dwFlags = WHDR_PREPARED;
      EXPECT_EQ(send(addMessage, again->address()), DWORD(WAVERR_STILLPLAYING));
      // The refusal also sets WHDR_INQUEUE again, so the flags once more tell the truth about a
      // header that never left the queue.
      EXPECT_EQ(again->header.dwFlags, DWORD(WHDR_PREPARED | WHDR_INQUEUE));
    }
    // The queue is as it was: each header comes back once, in order.
    ASSERT_EQ(send(c.input ? WIDM_RESET : WODM_RESET), MMSYSERR_NOERROR);
    std::vector<DWORD_PTR> back;
    for (const auto& record : bench.callbacks(c.input ? WIM_DATA : WOM_DONE)) back.push_back(record.param1);
    EXPECT_EQ(back, (std::vector<DWORD_PTR>{first.address(), second.address()}));
    ASSERT_EQ(send(c.input ? WIDM_CLOSE : WODM_CLOSE), MMSYSERR_NOERROR);
  }
}

// A header never queued is taken whatever the application left in its
// reserved link, and the queue stays in order behind it.
TEST_F(WaveClientTest, AHeaderWithAStaleLinkIsStillTaken) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  Buffer& first = buffer(100, 0x10);
  Buffer& stale = buffer(100, 0x20);
  Buffer& last = buffer(100, 0x30);
  ASSERT_EQ(add(client, first), MMSYSERR_NOERROR);
  // The link now looks as it would for a queued header, so whether a header is queued cannot be
  // judged by its link alone. Adding it must also reset the link, or first would follow stale
  // again.
  stale.header.lpNext = &first.header;  // as if it were queued before first
  ASSERT_EQ(add(client, stale), MMSYSERR_NOERROR);
  ASSERT_EQ(add(client, last), MMSYSERR_NOERROR);
  release(client, 3);
  EXPECT_EQ(returned(), headers({&first, &stale, &last}));
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
}

// A card that answers pitch: the value it reads back reaches the caller as it
// is, through the worker; a refused read leaves the caller's value alone.
TEST_F(WaveClientTest, PitchReadBackFromTheCardReachesTheCaller) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  // Matches this one control request on the output device, so that opening and other requests
  // still get the card's own answers.
  const card::Match getPitch{deviceName(), RequestKind::Control, IOCTL_WAVE_GET_PITCH};
  struct Case {
    const char* label;
    std::vector<uint8_t> answer;
    DWORD status;
    DWORD pitch;
  };
  // The answers are DWORDs with the lowest byte first, so 00 80 00 00 reads as 0x8000. An empty
  // answer means that nothing is scripted and the card itself refuses.
  const Case cases[] = {
      {"half speed", {0x00, 0x80, 0x00, 0x00}, MMSYSERR_NOERROR, 0x8000},
      {"every bit", {0xFF, 0xFF, 0xFF, 0xFF}, MMSYSERR_NOERROR, 0xFFFFFFFF},
      {"the card's own answer: not supported", {}, MMSYSERR_NOTSUPPORTED, 0x5A5A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A scripted answer serves one request: the last row gets the card's refusal although the
    // script is not cleared in between.
    if (!c.answer.empty()) bench.card().script().answer(getPitch, c.answer);
    // Reset for each row, so a refused read is seen to leave this value and not the previous row's
    // result.
    DWORD pitch = 0x5A5A;
    EXPECT_EQ(bench.wod(0, WODM_GETPITCH, client, reinterpret_cast<DWORD_PTR>(&pitch)), c.status);
    EXPECT_EQ(pitch, c.pitch);
  }
}

// The close callback comes before the card sees the handle's cleanup, in the
// one order callbacks and requests share.
TEST_F(WaveClientTest, CloseCallbackComesBeforeTheCleanupRequest) {
  for (bool input : {false, true}) {
    SCOPED_TRACE(input ? "input" : "output");
    bench.clearCallbacks();
    bench.card().trace().clear();
    DWORD_PTR client = 0;
    WAVEFORMATEX format = pcm();
    WAVEOPENDESC d = desc(&format, testbench::Bench::functionCallback());
    auto user = reinterpret_cast<DWORD_PTR>(&client);
    auto p1 = reinterpret_cast<DWORD_PTR>(&d);
    ASSERT_EQ(input ? bench.wid(0, WIDM_OPEN, user, p1, CALLBACK_FUNCTION)
                    : bench.wod(0, WODM_OPEN, user, p1, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_EQ(input ? bench.wid(0, WIDM_CLOSE, client) : bench.wod(0, WODM_CLOSE, client), MMSYSERR_NOERROR);
    auto closes = bench.callbacks(input ? WIM_CLOSE : WOM_CLOSE);
    auto opens = bench.callbacks(input ? WIM_OPEN : WOM_OPEN);
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_EQ(opens.size(), 1u);
    std::vector<card::TraceEntry> creates, cleanups;
    for (auto& entry : bench.trace(input ? in().name() : out().name())) {
      // Read-only handles are left out, so exactly one create and one cleanup remain: those of the
      // client's own handle.
      if (entry.kind == RequestKind::Create && (entry.access & GENERIC_WRITE)) creates.push_back(entry);
      if (entry.kind == RequestKind::Cleanup && (entry.access & GENERIC_WRITE)) cleanups.push_back(entry);
    }
    ASSERT_EQ(creates.size(), 1u);
    ASSERT_EQ(cleanups.size(), 1u);
    // The sequence numbers give both ends of the client's life: the handle is opened before
    // WOM_OPEN or WIM_OPEN goes out, and the close callback precedes the cleanup. An application
    // is thus never told of an open that could still fail at the create.
    EXPECT_TRUE(testbench::Bench::before(creates[0], opens[0]));
    EXPECT_TRUE(testbench::Bench::before(closes[0], cleanups[0]));
  }
}
