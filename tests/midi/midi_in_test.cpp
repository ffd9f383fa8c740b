// MIDI input through the bench: the worker's reads, the parser's callbacks for
// byte streams the card delivers, system exclusive collection into client
// buffers, start, stop, reset and close.
#include "tests/midi/midi_helpers.h"

#include "midi/midi.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace miditest;
using Bytes = std::vector<uint8_t>;
using winapi::RequestKind;

// The last read of a case: a real-time byte whose callback shows that
// everything before it has been parsed.
constexpr int64_t kSentinelStamp = 9990000;
constexpr DWORD kSentinelTime = 999;

struct ReadStep {
  int64_t stamp;
  Bytes bytes;
  size_t index = 0;  // which pending read completes, oldest first
};

class MidiInTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override {
    if (client_) {
      reset();
      EXPECT_EQ(close(), MMSYSERR_NOERROR);
    }
  }
  void reopen() {
    if (client_) {
      reset();
      ASSERT_EQ(close(), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(openClient(bench, true, &client_), MMSYSERR_NOERROR);
    bench.clearCallbacks();
    bench.card().trace().clear();
  }

  DWORD start() { return bench.mid(0, MIDM_START, client_); }
  DWORD stop() { return bench.mid(0, MIDM_STOP, client_); }
  DWORD reset() { return bench.mid(0, MIDM_RESET, client_); }
  DWORD close() {
    DWORD result = bench.mid(0, MIDM_CLOSE, client_);
    if (result == MMSYSERR_NOERROR) client_ = 0;
    return result;
  }
  // Buffers live as long as the fixture, past the reset in TearDown.
  Buffer& buffer(DWORD size) { return *buffers_.emplace_back(std::make_unique<Buffer>(size)); }
  DWORD add(Buffer& buffer) { return bench.mid(0, MIDM_ADDBUFFER, client_, buffer.address(), sizeof(MIDIHDR)); }

  card::MidiInDevice& in() { return midiIn(bench); }
  size_t reads() { return traceOf(bench, in().name(), RequestKind::Read).size(); }
  std::vector<card::TraceEntry> states() { return bench.trace(in().name(), IOCTL_MIDI_SET_STATE); }

  void read(const ReadStep& step) {
    ASSERT_TRUE(in().waitForPendingReads(step.index + 1));
    ASSERT_TRUE(in().completeRead(step.index, step.stamp, step.bytes));
  }
  // Waits until the sentinel read has been parsed; answers the callbacks before it.
  std::vector<Event> settle() {
    read({kSentinelStamp, {0xFE}});
    for (size_t n = 1;; ++n) {
      if (!bench.waitForCallbacks(n)) {
        ADD_FAILURE() << "the sentinel never came back";
        return events(bench);
      }
      auto all = events(bench);
      if (all[n - 1] == Event{MIM_DATA, 0xFE, kSentinelTime}) {
        EXPECT_EQ(all.size(), n) << "callbacks after the sentinel";
        all.pop_back();
        return all;
      }
    }
  }

  std::vector<std::unique_ptr<Buffer>> buffers_;
  testbench::Bench bench;
  DWORD_PTR client_ = 0;
};

// What a callback must be: for buffer callbacks param1 is the address of the
// case's buffer `buffer`, which must hold `recorded`.
struct Expect {
  DWORD message;
  DWORD_PTR param1;
  DWORD time;
  int buffer = -1;
  Bytes recorded = {};
};

struct ParserCase {
  const char* label;
  std::vector<DWORD> buffers;
  std::vector<ReadStep> reads;
  std::vector<Expect> expected;
};

constexpr int B0 = 0, B1 = 1, B2 = 2;

const ParserCase kParserCases[] = {
    {"note-on, time 15 from a stamp of 150000", {}, {{150000, {0x90, 0x3C, 0x40}}}, {{MIM_DATA, 0x403C90, 15}}},
    {"running status",
     {},
     {{150000, {0x90, 0x3C, 0x40}}, {200000, {0x3E, 0x00}}},
     {{MIM_DATA, 0x403C90, 15}, {MIM_DATA, 0x003E90, 20}}},
    {"a real-time byte between status and data comes first, with its read's time",
     {},
     {{10000, {0x90}}, {20000, {0xF8}}, {30000, {0x3C, 0x40}}},
     {{MIM_DATA, 0xF8, 2}, {MIM_DATA, 0x403C90, 3}}},
    {"real-time bytes inside one read leave the message alone",
     {},
     {{10000, {0x90, 0xF8, 0x3C, 0xFA, 0x40}}},
     {{MIM_DATA, 0xF8, 1}, {MIM_DATA, 0xFA, 1}, {MIM_DATA, 0x403C90, 1}}},
    {"a message split over three reads takes the time of its first data byte",
     {},
     {{10000, {0x90}}, {20000, {0x3C}}, {30000, {0x40}}},
     {{MIM_DATA, 0x403C90, 2}}},
    {"an interrupted message is an error and the new one begins",
     {},
     {{10000, {0x90, 0x3C}}, {20000, {0x80, 0x3C, 0x00}}},
     {{MIM_ERROR, 0x3C90, 1}, {MIM_DATA, 0x003C80, 2}}},
    {"a system common byte interrupts too",
     {},
     {{10000, {0x90, 0x3C, 0xF6}}},
     {{MIM_ERROR, 0x3C90, 1}, {MIM_DATA, 0xF6, 1}}},
    {"a stray data byte at open", {}, {{10000, {0x45}}}, {{MIM_ERROR, 0x45, 0}}},
    {"a stray data byte after 0xF6 has the time of 0xF6",
     {},
     {{10000, {0xF6}}, {20000, {0x45}}},
     {{MIM_DATA, 0xF6, 1}, {MIM_ERROR, 0x45, 1}}},
    {"program changes under running status",
     {},
     {{10000, {0xC0, 0x05, 0x06}}},
     {{MIM_DATA, 0x05C0, 1}, {MIM_DATA, 0x06C0, 1}}},
    {"0xF2 cancels running status",
     {},
     {{10000, {0x90, 0x3C, 0x40}}, {20000, {0xF2, 0x10, 0x20}}, {30000, {0x11}}},
     {{MIM_DATA, 0x403C90, 1}, {MIM_DATA, 0x2010F2, 2}, {MIM_ERROR, 0x11, 2}}},
    {"time code and song select take one data byte",
     {},
     {{10000, {0xF1, 0x05, 0xF3, 0x07}}},
     {{MIM_DATA, 0x05F1, 1}, {MIM_DATA, 0x07F3, 1}}},
    {"a stray 0xF7", {}, {{10000, {0xF7}}}, {{MIM_ERROR, 0xF7, 1}}},
    {"the time keeps the low 32 bits of the milliseconds",
     {},
     {{int64_t(0x100000005) * 10000, {0xF8}}},
     {{MIM_DATA, 0xF8, 5}}},
    {"reads of 8 bytes bring no bytes",
     {},
     {{70000, {}}, {150000, {0x90, 0x3C, 0x40}}},
     {{MIM_DATA, 0x403C90, 15}}},
    {"sysex into one 16-byte buffer",
     {16},
     {{50000, {0xF0, 0x7E, 0x01, 0xF7}}},
     {{MIM_LONGDATA, 0, 5, B0, {0xF0, 0x7E, 0x01, 0xF7}}}},
    {"sysex across 2-byte buffers keeps the time of its 0xF0",
     {2, 2},
     {{50000, {0xF0, 0x7E}}, {90000, {0x01, 0xF7}}},
     {{MIM_LONGDATA, 0, 5, B0, {0xF0, 0x7E}}, {MIM_LONGDATA, 0, 5, B1, {0x01, 0xF7}}}},
    {"sysex broken by a status byte",
     {16},
     {{10000, {0xF0, 0x01}}, {20000, {0x90, 0x3C, 0x40}}},
     {{MIM_LONGERROR, 0, 1, B0, {0xF0, 0x01}}, {MIM_DATA, 0x403C90, 2}}},
    {"sysex broken by a system common message",
     {16},
     {{10000, {0xF0, 0x01, 0xF1, 0x05}}},
     {{MIM_LONGERROR, 0, 1, B0, {0xF0, 0x01}}, {MIM_DATA, 0x05F1, 1}}},
    {"an incomplete message before a sysex",
     {16},
     {{10000, {0x90, 0x3C, 0xF0, 0x01, 0xF7}}},
     {{MIM_ERROR, 0x3C90, 1}, {MIM_LONGDATA, 0, 1, B0, {0xF0, 0x01, 0xF7}}}},
    {"sysex with no buffer queued is lost without a word",
     {},
     {{10000, {0xF0, 0x01, 0x02, 0xF7}}, {20000, {0x05}}},
     {{MIM_ERROR, 0x05, 1}}},
    {"real-time bytes inside a sysex",
     {16},
     {{10000, {0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7}}},
     {{MIM_DATA, 0xF8, 1}, {MIM_DATA, 0xFE, 1}, {MIM_LONGDATA, 0, 1, B0, {0xF0, 0x01, 0x02, 0xF7}}}},
    {"a sysex longer than every queued buffer together",
     {2, 2},
     {{10000, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}}, {20000, {0x90, 0x3C, 0x40}}},
     {{MIM_LONGDATA, 0, 1, B0, {0xF0, 0x01}},
      {MIM_LONGDATA, 0, 1, B1, {0x02, 0x03}},
      {MIM_DATA, 0x403C90, 2}}},
    {"1-byte buffers",
     {1, 1, 1},
     {{10000, {0xF0, 0x7F, 0xF7}}},
     {{MIM_LONGDATA, 0, 1, B0, {0xF0}}, {MIM_LONGDATA, 0, 1, B1, {0x7F}}, {MIM_LONGDATA, 0, 1, B2, {0xF7}}}},
    {"running status through a read, the last message finished by the next",
     {},
     {{10000, {0x90, 0x3C, 0x40, 0x3E, 0x41, 0x40, 0x42, 0x43}}, {20000, {0x44, 0x45, 0x46}}},
     {{MIM_DATA, 0x403C90, 1},
      {MIM_DATA, 0x413E90, 1},
      {MIM_DATA, 0x424090, 1},
      {MIM_DATA, 0x444390, 1},
      {MIM_DATA, 0x464590, 2}}},
    {"real-time and status bytes inside runs of messages",
     {},
     {{10000, {0xB0, 0x07, 0x64, 0xF8, 0x0A, 0x40, 0x0B, 0xC1, 0x05, 0x06, 0xFE, 0x07}}},
     {{MIM_DATA, 0x6407B0, 1},
      {MIM_DATA, 0xF8, 1},
      {MIM_DATA, 0x400AB0, 1},
      {MIM_ERROR, 0x0BB0, 1},
      {MIM_DATA, 0x05C1, 1},
      {MIM_DATA, 0x06C1, 1},
      {MIM_DATA, 0xFE, 1},
      {MIM_DATA, 0x07C1, 1}}},
    {"a long sysex whose end falls between two of its words",
     {40},
     {{10000, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
               0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0xF7}}},
     {{MIM_LONGDATA, 0, 1, B0, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0xF7}}}},
    {"a long sysex broken by a status byte that begins its second word",
     {40},
     {{10000, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x90, 0x3C, 0x40, 0x3E, 0x41, 0x40, 0x42,
               0x43, 0x44}}},
     {{MIM_LONGERROR, 0, 1, B0, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}},
      {MIM_DATA, 0x403C90, 1},
      {MIM_DATA, 0x413E90, 1},
      {MIM_DATA, 0x424090, 1},
      {MIM_DATA, 0x444390, 1}}},
    {"a long sysex filling its first buffer in the middle of a run",
     {8, 16},
     {{10000, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xF7}}},
     {{MIM_LONGDATA, 0, 1, B0, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
      {MIM_LONGDATA, 0, 1, B1, {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xF7}}}},
};

TEST_F(MidiInTest, ParserTurnsByteStreamsIntoCallbacks) {
  for (const auto& c : kParserCases) {
    SCOPED_TRACE(c.label);
    reopen();
    std::vector<Buffer*> buffers;
    for (DWORD size : c.buffers) {
      buffers.push_back(&buffer(size));
      ASSERT_EQ(add(*buffers.back()), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(start(), MMSYSERR_NOERROR);
    for (const auto& step : c.reads) read(step);

    std::vector<Event> expected;
    for (const auto& e : c.expected) {
      DWORD_PTR param1 = e.buffer < 0 ? e.param1 : buffers[e.buffer]->address();
      expected.push_back({e.message, param1, e.time});
    }
    EXPECT_EQ(settle(), expected);
    for (const auto& e : c.expected) {
      if (e.buffer < 0) continue;
      SCOPED_TRACE(e.buffer);
      const Buffer& buffer = *buffers[e.buffer];
      EXPECT_EQ(buffer.recorded(), e.recorded);
      EXPECT_EQ(DWORD(buffer.header.dwFlags), DWORD(MHDR_PREPARED | MHDR_DONE));
    }
  }
}

TEST_F(MidiInTest, ReadsAreParsedInTheOrderTheyWereIssued) {
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({20000, {0xF8, 0x3C, 0x40}, 1});
  // A request is answered only after the completions before it were looked at.
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  EXPECT_TRUE(events(bench).empty()) << "a later read was parsed before an earlier one";
  read({10000, {0x90}, 0});
  EXPECT_EQ(settle(), (std::vector<Event>{{MIM_DATA, 0xF8, 2}, {MIM_DATA, 0x403C90, 2}}));
}

// Chosen: input counts as started before state 3 goes out, so a read the
// device completes while it answers is parsed and issued again, not lost.
TEST_F(MidiInTest, AReadCompletingWhileInputStartsIsKept) {
  in().setClock(30000);
  in().arriveAtStart({0x90, 0x3C, 0x40});
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  EXPECT_EQ(settle(), (std::vector<Event>{{MIM_DATA, 0x403C90, 3}}));
  EXPECT_TRUE(in().waitForPendingReads(8));
}

TEST_F(MidiInTest, StartKeepsEightReadsOfThirtyTwoBytesPending) {
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  auto issued = traceOf(bench, in().name(), RequestKind::Read);
  ASSERT_EQ(issued.size(), 8u);
  for (const auto& entry : issued) EXPECT_EQ(entry.outputSize, 32u);
  EXPECT_EQ(in().pendingReads(), 8u);
  auto sent = states();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].input, (Bytes{3, 0, 0, 0}));

  // A second start issues nothing and answers 0.
  EXPECT_EQ(start(), MMSYSERR_NOERROR);
  EXPECT_EQ(reads(), 8u);
  EXPECT_EQ(states().size(), 1u);

  // A completed read is issued again.
  read({10000, {0x90, 0x3C, 0x40}});
  settle();
  EXPECT_TRUE(in().waitForPendingReads(8));
  EXPECT_EQ(reads(), 10u);
}

TEST_F(MidiInTest, CallbacksComeFromTheWorkerOpenAndCloseFromTheCaller) {
  ASSERT_EQ(add(buffer(4)), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({10000, {0xF0, 0x01, 0x02, 0xF7}});
  settle();
  DWORD worker = traceOf(bench, in().name(), RequestKind::Read).at(0).threadId;
  EXPECT_NE(worker, GetCurrentThreadId());
  for (const auto& record : bench.callbacks()) EXPECT_EQ(record.threadId, worker);
  EXPECT_EQ(GetThreadPriority(reinterpret_cast<MidiClient*>(client_)->hThread), THREAD_PRIORITY_TIME_CRITICAL);

  bench.clearCallbacks();
  EXPECT_FALSE(bench.threadEnded(worker));
  ASSERT_EQ(close(), MMSYSERR_NOERROR);
  // Close ended the worker before it answered.
  EXPECT_TRUE(bench.threadEnded(worker));
  auto records = bench.callbacks();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, DWORD(MIM_CLOSE));
  EXPECT_EQ(records[0].threadId, GetCurrentThreadId());
  EXPECT_EQ(records[0].device, reinterpret_cast<HDRVR>(kMidiHandle));
  EXPECT_EQ(records[0].instance, kInstance);
}

TEST_F(MidiInTest, StopReturnsThePartlyFilledBuffer) {
  Buffer& first = buffer(16);
  Buffer& second = buffer(16);
  ASSERT_EQ(add(first), MMSYSERR_NOERROR);
  ASSERT_EQ(add(second), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({10000, {0xF0, 0x01, 0x02}});
  EXPECT_TRUE(settle().empty());

  ASSERT_EQ(stop(), MMSYSERR_NOERROR);
  EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_DATA, 0xFE, kSentinelTime}, {MIM_LONGERROR, first.address(), 1}}));
  EXPECT_EQ(first.recorded(), (Bytes{0xF0, 0x01, 0x02}));
  EXPECT_EQ(DWORD(first.header.dwFlags), DWORD(MHDR_PREPARED | MHDR_DONE));
  EXPECT_EQ(DWORD(second.header.dwFlags), DWORD(MHDR_PREPARED | MHDR_INQUEUE));
  EXPECT_EQ(states().back().input, (Bytes{4, 0, 0, 0}));
  // The device completed every read before it answered.
  EXPECT_EQ(in().pendingReads(), 0u);

  // A second stop does nothing.
  EXPECT_EQ(stop(), MMSYSERR_NOERROR);
  EXPECT_EQ(states().size(), 2u);
}

TEST_F(MidiInTest, ResetReturnsThePartlyFilledBufferThenEveryOtherInOrder) {
  Buffer* buffers[3] = {&buffer(16), &buffer(16), &buffer(16)};
  for (auto* b : buffers) ASSERT_EQ(add(*b), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({10000, {0xF0, 0x01, 0x02}});
  settle();
  bench.clearCallbacks();

  ASSERT_EQ(reset(), MMSYSERR_NOERROR);
  // The returned empty buffers carry the time of the last read.
  EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_LONGERROR, buffers[0]->address(), 1},
                                               {MIM_LONGDATA, buffers[1]->address(), kSentinelTime},
                                               {MIM_LONGDATA, buffers[2]->address(), kSentinelTime}}));
  EXPECT_EQ(DWORD(buffers[0]->header.dwBytesRecorded), 3u);
  for (auto* b : buffers) EXPECT_EQ(DWORD(b->header.dwFlags), DWORD(MHDR_PREPARED | MHDR_DONE));
  EXPECT_EQ(DWORD(buffers[1]->header.dwBytesRecorded), 0u);
  EXPECT_EQ(DWORD(buffers[2]->header.dwBytesRecorded), 0u);
  EXPECT_EQ(states().size(), 2u);

  // Input starts again with eight fresh reads.
  size_t before = reads();
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  EXPECT_EQ(reads() - before, 8u);
  bench.clearCallbacks();
  read({20000, {0x90, 0x3C, 0x40}});
  EXPECT_EQ(settle(), (std::vector<Event>{{MIM_DATA, 0x403C90, 2}}));
}

TEST_F(MidiInTest, ResetWhileStoppedReturnsBuffersWithoutAStateRequest) {
  Buffer& first = buffer(8);
  Buffer& second = buffer(8);
  ASSERT_EQ(add(first), MMSYSERR_NOERROR);
  ASSERT_EQ(add(second), MMSYSERR_NOERROR);
  ASSERT_EQ(reset(), MMSYSERR_NOERROR);
  EXPECT_EQ(events(bench),
            (std::vector<Event>{{MIM_LONGDATA, first.address(), 0}, {MIM_LONGDATA, second.address(), 0}}));
  EXPECT_TRUE(states().empty());
}

TEST_F(MidiInTest, BytesArrivingWhileStoppedAreDropped) {
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  // The card still holds these when input stops; the reads it completes with
  // them at the stop are not parsed.
  in().hold(true);
  in().inject({0x90, 0x3C, 0x40});
  ASSERT_EQ(stop(), MMSYSERR_NOERROR);
  in().hold(false);
  in().inject({0x90, 0x3D, 0x40});  // the stopped port drops these itself
  EXPECT_TRUE(events(bench).empty());

  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  in().setClock(50000);
  in().inject({0xF8});
  ASSERT_TRUE(bench.waitForCallbacks(1));
  EXPECT_EQ(settle(), (std::vector<Event>{{MIM_DATA, 0xF8, 5}}));
}

TEST_F(MidiInTest, OnlyWholeTimeStampsMoveTheReadTime) {
  Buffer& queued = buffer(8);
  ASSERT_EQ(add(queued), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({70000, {}});
  // Three bytes are no time stamp; the buffer holds none of its own yet.
  ASSERT_TRUE(in().waitForPendingReads(1));
  ASSERT_TRUE(in().completeReadRaw(0, {0x01, 0x02, 0x03}));
  ASSERT_EQ(reset(), MMSYSERR_NOERROR);
  EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_LONGDATA, queued.address(), 7}}));
}

TEST_F(MidiInTest, CloseIsRefusedWhileBuffersAreQueued) {
  Buffer& queued = buffer(16);
  ASSERT_EQ(add(queued), MMSYSERR_NOERROR);
  EXPECT_EQ(close(), MIDIERR_STILLPLAYING);
  EXPECT_TRUE(bench.callbacks(MIM_CLOSE).empty());
  EXPECT_TRUE(traceOf(bench, in().name(), RequestKind::Cleanup).empty());

  // Still fully usable.
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({10000, {0xF0, 0x01, 0xF7}});
  EXPECT_EQ(settle(), (std::vector<Event>{{MIM_LONGDATA, queued.address(), 1}}));
  EXPECT_EQ(queued.recorded(), (Bytes{0xF0, 0x01, 0xF7}));
  EXPECT_EQ(close(), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.callbacks(MIM_CLOSE).size(), 1u);
  EXPECT_EQ(traceOf(bench, in().name(), RequestKind::Cleanup).size(), 1u);
}

TEST_F(MidiInTest, CloseWhileStartedEndsTheReadsAndNothingFollows) {
  ASSERT_EQ(close(), MMSYSERR_NOERROR);
  size_t handles = bench.liveHandles();
  size_t blocks = winapi::liveHeapBlocks();
  ASSERT_EQ(openClient(bench, true, &client_), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({10000, {0x90, 0x3C}});
  ASSERT_TRUE(in().waitForPendingReads(8));
  bench.clearCallbacks();

  ASSERT_EQ(close(), MMSYSERR_NOERROR);
  EXPECT_EQ(in().pendingReads(), 0u);
  EXPECT_FALSE(in().started());
  in().inject({0x90, 0x3C, 0x40});
  EXPECT_FALSE(in().completeRead(0, 0, {0xF8}));
  EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_CLOSE, 0, 0}}));
  EXPECT_EQ(bench.liveHandles(), handles);
  EXPECT_EQ(winapi::liveHeapBlocks(), blocks);
}

TEST_F(MidiInTest, AddBufferChecksTheHeader) {
  struct Case {
    const char* label;
    DWORD length;
    bool data;
    DWORD flags;
    DWORD result;
  };
  const Case cases[] = {
      {"unprepared", 16, true, 0, MIDIERR_UNPREPARED},
      {"unprepared and queued", 16, true, MHDR_INQUEUE, MIDIERR_UNPREPARED},
      {"already queued", 16, true, MHDR_PREPARED | MHDR_INQUEUE, MIDIERR_STILLPLAYING},
      // Chosen: a buffer that can hold nothing is refused, so collecting never writes into it.
      {"zero length", 0, true, MHDR_PREPARED, MMSYSERR_INVALPARAM},
      {"no data", 16, false, MHDR_PREPARED, MMSYSERR_INVALPARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Buffer& offered = buffer(16);
    offered.header.dwBufferLength = c.length;
    if (!c.data) offered.header.lpData = nullptr;
    offered.header.dwFlags = c.flags;
    EXPECT_EQ(add(offered), c.result);
    EXPECT_EQ(DWORD(offered.header.dwFlags), c.flags);
  }
  EXPECT_EQ(bench.mid(0, MIDM_ADDBUFFER, client_, 0, sizeof(MIDIHDR)), MMSYSERR_INVALPARAM);
  // None of them was queued: a sysex finds no buffer, and close is not refused.
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({10000, {0xF0, 0x01, 0xF7}});
  EXPECT_TRUE(settle().empty());
  for (const auto& b : buffers_) EXPECT_EQ(b->data, Bytes(16, 0xEE));
  EXPECT_EQ(close(), MMSYSERR_NOERROR);
  EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_DATA, 0xFE, kSentinelTime}, {MIM_CLOSE, 0, 0}}));
}

TEST_F(MidiInTest, AddBufferQueuesAndMarksTheHeader) {
  Buffer& queued = buffer(16);
  queued.header.dwFlags = MHDR_PREPARED | MHDR_DONE;
  queued.header.lpNext = &queued.header;  // a stale link
  ASSERT_EQ(add(queued), MMSYSERR_NOERROR);
  EXPECT_EQ(DWORD(queued.header.dwFlags), DWORD(MHDR_PREPARED | MHDR_INQUEUE));
  EXPECT_EQ(static_cast<LPMIDIHDR>(queued.header.lpNext), nullptr);
  EXPECT_EQ(add(queued), MIDIERR_STILLPLAYING);

  // Its flag cleared behind the driver's back, it is still refused: queued
  // twice, the queue would loop on itself.
  queued.header.dwFlags = MHDR_PREPARED;
  if (add(queued) != MIDIERR_STILLPLAYING) {
    queued.header.lpNext = nullptr;  // so that the reset at tear-down ends
    FAIL() << "a queued header was queued a second time";
  }
  Buffer& second = buffer(16);
  ASSERT_EQ(add(second), MMSYSERR_NOERROR);
  ASSERT_EQ(reset(), MMSYSERR_NOERROR);
  EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_LONGDATA, queued.address(), 0},
                                               {MIM_LONGDATA, second.address(), 0}}));
}

// Input that failed is never off behind a success: every later start answers
// the failure until a reset of started input clears it.
TEST_F(MidiInTest, FailedStateRequestAtStartLeavesInputUnableToStart) {
  Buffer& queued = buffer(16);
  ASSERT_EQ(add(queued), MMSYSERR_NOERROR);
  bench.card().script().fail({in().name(), RequestKind::Control, IOCTL_MIDI_SET_STATE}, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(start(), MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(reads(), 8u);

  EXPECT_EQ(start(), MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(stop(), MMSYSERR_NOERROR);
  EXPECT_EQ(reset(), MMSYSERR_NOERROR);  // not started: returns the buffer only
  EXPECT_EQ(start(), MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(reads(), 8u);
  EXPECT_EQ(states().size(), 1u);
  EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_LONGDATA, queued.address(), 0}}));
}

// A read that cannot be issued at the start is the start's answer, whatever
// the state request answers; input discards what arrives until a reset.
TEST_F(MidiInTest, AReadFailingAtStartIsAnsweredAndDiscardsInputUntilAResetOfStartedInput) {
  winapi::failNth(winapi::Fault::DeviceRead, 3, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(start(), MMSYSERR_NOMEM);
  winapi::clearFaults();
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(states().size(), 1u);
  read({10000, {0x90, 0x3C, 0x40}});
  EXPECT_EQ(start(), MMSYSERR_NOMEM);  // still failed; earlier completions are processed by its reply
  ASSERT_EQ(reset(), MMSYSERR_NOERROR);
  EXPECT_TRUE(events(bench).empty());

  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  EXPECT_EQ(reads(), 10u);
  read({20000, {0x90, 0x3C, 0x40}});
  EXPECT_EQ(settle(), (std::vector<Event>{{MIM_DATA, 0x403C90, 2}}));
}

TEST_F(MidiInTest, AReadFailingLeavesStoppedInputUnableToStart) {
  winapi::failNth(winapi::Fault::DeviceRead, 3, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(start(), MMSYSERR_NOMEM);
  winapi::clearFaults();
  ASSERT_EQ(stop(), MMSYSERR_NOERROR);
  EXPECT_EQ(start(), MMSYSERR_NOMEM);
  EXPECT_EQ(reset(), MMSYSERR_NOERROR);  // not started: the failure stays
  EXPECT_EQ(start(), MMSYSERR_NOMEM);
  EXPECT_EQ(reads(), 2u);
  ASSERT_EQ(states().size(), 2u);
  EXPECT_EQ(states()[0].input, (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(states()[1].input, (Bytes{4, 0, 0, 0}));
}

// Chosen: a read that fails to go out again stops input, and the client hears
// of it from its next start, which answers the read's status; a reset of the
// still started input clears it.
TEST_F(MidiInTest, AReadThatCannotBeIssuedAgainStopsInputAndTheNextStartSaysSo) {
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  winapi::failNth(winapi::Fault::DeviceRead, 1, ERROR_NOT_ENOUGH_MEMORY);
  read({10000, {0x90, 0x3C, 0x40}});  // parsed, then its read fails to go out again
  read({20000, {0xF8}});
  // The message is out, and the worker's pass that tried the read again ends
  // before it serves the next request.
  ASSERT_TRUE(bench.waitForCallbacks(1));
  EXPECT_EQ(start(), MMSYSERR_NOMEM);
  winapi::clearFaults();
  EXPECT_EQ(start(), MMSYSERR_NOMEM);
  EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_DATA, 0x403C90, 1}}));
  EXPECT_EQ(reads(), 8u);  // nothing issued after the failure

  ASSERT_EQ(reset(), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  read({30000, {0xC0, 0x05}});
  EXPECT_EQ(settle(), (std::vector<Event>{{MIM_DATA, 0x403C90, 1}, {MIM_DATA, 0x05C0, 3}}));
}

// Chosen: a start never issues a read on a buffer whose read is still
// pending, as after a stop that the kernel-mode driver refused.
TEST_F(MidiInTest, StartAfterARefusedStopIssuesNoReadTwice) {
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  bench.card().script().fail({in().name(), RequestKind::Control, IOCTL_MIDI_SET_STATE}, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(stop(), MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(in().pendingReads(), 8u);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  EXPECT_EQ(reads(), 8u);
  for (int i = 0; i < 12; ++i) read({10000 * (i + 1), {0xC0, uint8_t(i)}});
  std::vector<Event> expected;
  for (int i = 0; i < 12; ++i) expected.push_back({MIM_DATA, DWORD_PTR(0xC0 | (i << 8)), DWORD(i + 1)});
  EXPECT_EQ(settle(), expected);
}

// A refused state 4 leaves the reads with the card: stop returns no buffer,
// reset returns them all (none with its bytes), and input can start again.
TEST_F(MidiInTest, RefusedStopOrResetKeepsTheReadsAndFailsNothing) {
  struct Case {
    const char* label;
    UINT message;
    bool returnsAll;
  };
  const Case cases[] = {
      {"stop", MIDM_STOP, false},
      {"reset", MIDM_RESET, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reopen();
    Buffer& first = buffer(16);
    Buffer& second = buffer(16);
    ASSERT_EQ(add(first), MMSYSERR_NOERROR);
    ASSERT_EQ(add(second), MMSYSERR_NOERROR);
    ASSERT_EQ(start(), MMSYSERR_NOERROR);
    read({10000, {0xF0, 0x01, 0x02}});
    EXPECT_TRUE(settle().empty());
    bench.clearCallbacks();

    bench.card().script().fail({in().name(), RequestKind::Control, IOCTL_MIDI_SET_STATE}, ERROR_NOT_SUPPORTED);
    EXPECT_EQ(bench.mid(0, c.message, client_), MMSYSERR_NOTSUPPORTED);
    bench.card().script().clear();
    EXPECT_EQ(in().pendingReads(), 8u);
    if (c.returnsAll) {
      EXPECT_EQ(events(bench), (std::vector<Event>{{MIM_LONGDATA, first.address(), kSentinelTime},
                                                   {MIM_LONGDATA, second.address(), kSentinelTime}}));
      EXPECT_EQ(DWORD(first.header.dwBytesRecorded), 0u);
      EXPECT_EQ(DWORD(first.header.dwFlags), DWORD(MHDR_PREPARED | MHDR_DONE));
    } else {
      EXPECT_TRUE(events(bench).empty());
      EXPECT_EQ(DWORD(first.header.dwFlags), DWORD(MHDR_PREPARED | MHDR_INQUEUE));
    }

    // Not failed: input starts again on the reads still pending, and what
    // they bring is parsed. After a stop the interrupted sysex still holds
    // its buffer.
    ASSERT_EQ(start(), MMSYSERR_NOERROR);
    EXPECT_EQ(reads(), 10u);
    bench.clearCallbacks();
    read({20000, {0x90, 0x3C, 0x40}});
    std::vector<Event> expected;
    if (!c.returnsAll) expected.push_back({MIM_LONGERROR, first.address(), 1});
    expected.push_back({MIM_DATA, 0x403C90, 2});
    EXPECT_EQ(settle(), expected);
  }
}

// A port that never falls silent completes every read as it is issued, so
// the worker always has completions to handle: it still serves requests
// between its passes. The bytes make no callbacks (system exclusive with no
// buffer queued), and the trace is off, so the flood keeps nothing.
TEST_F(MidiInTest, RequestsAreServedWhileReadsFlood) {
  struct Case {
    const char* label;
    UINT message;
  };
  const Case cases[] = {{"stop", MIDM_STOP}, {"reset", MIDM_RESET}, {"start", MIDM_START}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(start(), MMSYSERR_NOERROR);
    bench.card().trace().setEnabled(false);
    size_t before = in().readsReceived();
    in().flood({0xF0, 0x7E, 0x01});
    // The request goes in only once the flood is under way.
    ASSERT_TRUE(in().waitForReadsReceived(before + 9)) << "no flood";
    auto answered = std::async(std::launch::async, [&] { return bench.mid(0, c.message, client_); });
    bool served = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    in().flood({});  // lets a starved request through, so the test can end
    EXPECT_TRUE(served) << "the request waited for the flood to end";
    EXPECT_EQ(answered.get(), MMSYSERR_NOERROR);
    bench.card().trace().setEnabled(true);
    ASSERT_EQ(stop(), MMSYSERR_NOERROR);
    EXPECT_TRUE(events(bench).empty());
  }
}

TEST(MidiInOpenTest, OpenFailuresLeaveNothingBehind) {
  testbench::Bench bench;
  size_t handles = bench.liveHandles();
  size_t blocks = winapi::liveHeapBlocks();
  struct Case {
    const char* label;
    winapi::Fault fault;
    unsigned nth;
    DWORD result;
  };
  const Case cases[] = {
      {"no memory for the record", winapi::Fault::HeapAlloc, 1, MMSYSERR_NOMEM},
      {"the device cannot be opened", winapi::Fault::DeviceOpen, 1, MMSYSERR_ALLOCATED},
      {"no completion event", winapi::Fault::CreateEvent, 1, MMSYSERR_NOMEM},
      {"no request event", winapi::Fault::CreateEvent, 2, MMSYSERR_NOMEM},
      {"no reply event", winapi::Fault::CreateEvent, 3, MMSYSERR_NOMEM},
      {"no worker", winapi::Fault::CreateThread, 1, MMSYSERR_NOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    winapi::failNth(c.fault, c.nth, c.fault == winapi::Fault::DeviceOpen ? ERROR_BUSY : ERROR_NOT_ENOUGH_MEMORY);
    DWORD_PTR client = 0;
    EXPECT_EQ(openClient(bench, true, &client), c.result);
    winapi::clearFaults();
    EXPECT_EQ(client, 0u);
    EXPECT_TRUE(bench.callbacks().empty());
    EXPECT_EQ(bench.liveHandles(), handles);
    EXPECT_EQ(winapi::liveHeapBlocks(), blocks);
  }
  DWORD_PTR client = 0;
  EXPECT_EQ(openClient(bench, true, &client, testbench::Bench::functionCallback(), 1), MMSYSERR_BADDEVICEID);
  ASSERT_EQ(openClient(bench, true, &client), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.callbacks(MIM_OPEN).size(), 1u);
  DWORD_PTR second = 0;
  EXPECT_EQ(openClient(bench, true, &second), MMSYSERR_ALLOCATED);
  EXPECT_EQ(bench.mid(0, MIDM_CLOSE, client), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.liveHandles(), handles);
}

// Chosen: the messages of one client are serialised, so requests from several
// threads each get their own reply.
TEST_F(MidiInTest, SeveralThreadsOnOneClient) {
  constexpr int kThreads = 4, kBuffers = 25;
  std::vector<Buffer*> buffers;
  for (int i = 0; i < kThreads * kBuffers; ++i) buffers.push_back(&buffer(4));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBuffers; ++i) {
        EXPECT_EQ(add(*buffers[t * kBuffers + i]), MMSYSERR_NOERROR);
        EXPECT_EQ(i % 2 ? stop() : start(), MMSYSERR_NOERROR);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(reset(), MMSYSERR_NOERROR);
  std::vector<DWORD_PTR> returned;
  for (const auto& e : events(bench)) {
    EXPECT_EQ(e.message, DWORD(MIM_LONGDATA));
    returned.push_back(e.param1);
  }
  std::vector<DWORD_PTR> all;
  for (auto* b : buffers) all.push_back(b->address());
  std::sort(returned.begin(), returned.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(returned, all);
}

TEST_F(MidiInTest, NothingIsAllocatedWhileInputRuns) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(add(buffer(64)), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  size_t blocks = winapi::liveHeapBlocks();
  winapi::failEvery(winapi::Fault::HeapAlloc, ERROR_NOT_ENOUGH_MEMORY);
  constexpr int kReads = 100;
  for (int i = 0; i < kReads; ++i) {
    if (i % 10 == 5)
      read({10000, {0xF0, 0x01, 0x02, 0xF7}});
    else
      read({10000, {0x90, uint8_t(i), 0x40, 0xF8}});
  }
  auto seen = settle();
  winapi::clearFaults();
  EXPECT_EQ(winapi::liveHeapBlocks(), blocks);
  EXPECT_EQ(seen.size(), size_t(kReads - 10) * 2 + 4);
  EXPECT_EQ(bench.callbacks(MIM_LONGDATA).size(), 4u);
}

}  // namespace
