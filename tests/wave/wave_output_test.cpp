// Wave output streaming through the bench, on a held card: how headers are cut
// into transfers, the in-flight limit, loops and broken loops, reset, pause,
// and the failure paths of submission.
#include "tests/wave/wave_helpers.h"

#include <algorithm>
#include <functional>

namespace {

using namespace wavetest;
using winapi::Fault;

constexpr DWORD K = 8192;

class WaveOutputTest : public WaveOutFixture {
 protected:
  void SetUp() override { ASSERT_EQ(open(&client), MMSYSERR_NOERROR); }

  DWORD write(Buffer& b) { return add(client, b); }
  void release(size_t count) { WaveOutFixture::release(client, count); }
  void sync() { WaveOutFixture::sync(client); }
  size_t zeroLengthWrites() {
    auto sizes = transferSizes();
    return std::count(sizes.begin(), sizes.end(), 0u);
  }

  DWORD_PTR client = 0;
};

struct SplitCase {
  const char* label;
  DWORD size;
  std::vector<DWORD> transfers;
};

// Each header goes out in transfers of at most 8192 bytes and comes back only
// after its last one; the in-flight count is back at 0 afterwards, which a
// full pipe of five transfers shows.
TEST_F(WaveOutputTest, HeadersAreCutIntoTransfersAndReturnedAfterTheLast) {
  const SplitCase cases[] = {
      {"two and a bit maximum transfers", 2 * K + 100, {K, K, 100}},
      {"exactly two maximum transfers", 2 * K, {K, K}},
      {"one byte", 1, {1}},
      {"zero length", 0, {0}},
      {"more than the pipe holds", 5 * K + 1, {K, K, K, K, K, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    bench.clearCallbacks();
    Buffer& b = buffer(c.size);
    ASSERT_EQ(write(b), MMSYSERR_NOERROR);
    std::vector<DWORD> first(c.transfers.begin(), c.transfers.begin() + std::min<size_t>(5, c.transfers.size()));
    EXPECT_EQ(out().pendingSizes(), first);
    for (size_t i = 0; i < c.transfers.size(); i++) {
      EXPECT_TRUE(returned().empty()) << "returned before transfer " << i;
      release(1);
    }
    EXPECT_EQ(returned(), headers({&b}));
    EXPECT_EQ(b.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE));
    EXPECT_EQ(transferSizes(), c.transfers);

    Buffer& probe = buffer(5 * K);
    ASSERT_EQ(write(probe), MMSYSERR_NOERROR);
    EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>(5, K));
    release(5);
    EXPECT_EQ(returned(), headers({&b, &probe}));
  }
}

TEST_F(WaveOutputTest, ZeroLengthHeaderGoesOutWhileThePipeIsFull) {
  Buffer& full = buffer(5 * K);
  Buffer& empty = buffer(0);
  ASSERT_EQ(write(full), MMSYSERR_NOERROR);
  ASSERT_EQ(write(empty), MMSYSERR_NOERROR);
  EXPECT_EQ(out().pendingSizes(), (std::vector<DWORD>{K, K, K, K, K, 0}));
  release(5);
  EXPECT_EQ(returned(), headers({&full}));
  release(1);
  EXPECT_EQ(returned(), headers({&full, &empty}));
  EXPECT_EQ(empty.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE));
}

TEST_F(WaveOutputTest, NewHeaderWaitsForACompletionWhenThePipeIsFull) {
  Buffer& full = buffer(5 * K, 0x10);
  Buffer& next = buffer(100, 0x20);
  ASSERT_EQ(write(full), MMSYSERR_NOERROR);
  ASSERT_EQ(write(next), MMSYSERR_NOERROR);
  EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>(5, K));
  release(1);
  EXPECT_EQ(out().pendingSizes(), (std::vector<DWORD>{K, K, K, K, 100}));
  release(5);
  EXPECT_EQ(returned(), headers({&full, &next}));
  EXPECT_EQ(out().played(), concat({full.data, next.data}));
}

// Only bytes limit the pipe: 409 small headers (40900 bytes) are all in
// flight, a zero-length header still goes out beside them, and the next small
// one waits for a completion.
TEST_F(WaveOutputTest, SmallHeadersFillThePipeUpToTheByteLimit) {
  std::vector<Buffer*> small;
  for (int i = 0; i < 409; i++) {
    small.push_back(&buffer(100, uint8_t(i)));
    ASSERT_EQ(write(*small.back()), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(out().pendingCount(), 409u);
  Buffer& empty = buffer(0);
  Buffer& last = buffer(100, 0x77);
  ASSERT_EQ(write(empty), MMSYSERR_NOERROR);
  ASSERT_EQ(write(last), MMSYSERR_NOERROR);
  EXPECT_EQ(out().pendingCount(), 410u);
  release(1);
  EXPECT_EQ(out().pendingCount(), 410u);
  EXPECT_EQ(out().pendingSizes().back(), 100u);
  release(410);
  std::vector<const WAVEHDR*> all;
  for (Buffer* b : small) all.push_back(&b->header);
  all.push_back(&empty.header);
  all.push_back(&last.header);
  EXPECT_EQ(returned(), all);
}

// H1 H2 H3 with dwLoops 3 play three times in a row, then H4; each header is
// returned once, when its transfer of the third repetition has completed.
TEST_F(WaveOutputTest, LoopOfThreeHeadersPlaysNineWritesAndReturnsEachOnce) {
  Buffer& h1 = buffer(100, 0x10, WHDR_PREPARED | WHDR_BEGINLOOP, 3);
  Buffer& h2 = buffer(200, 0x20);
  Buffer& h3 = buffer(300, 0x30, WHDR_PREPARED | WHDR_ENDLOOP);
  Buffer& h4 = buffer(400, 0x40);
  for (Buffer* b : {&h1, &h2, &h3, &h4}) ASSERT_EQ(write(*b), MMSYSERR_NOERROR);
  EXPECT_EQ(transferSizes(), (std::vector<DWORD>{100, 200, 300, 100, 200, 300, 100, 200, 300, 400}));

  const std::vector<std::vector<const WAVEHDR*>> expected = {
      {}, {}, {}, {}, {}, {},
      headers({&h1}), headers({&h1, &h2}), headers({&h1, &h2, &h3}), headers({&h1, &h2, &h3, &h4}),
  };
  for (size_t i = 0; i < expected.size(); i++) {
    release(1);
    EXPECT_EQ(returned(), expected[i]) << "after transfer " << i + 1;
  }
  EXPECT_EQ(out().played(), concat({repeat(concat({h1.data, h2.data, h3.data}), 3), h4.data}));
  EXPECT_EQ(h1.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_DONE));
  EXPECT_EQ(h3.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_ENDLOOP | WHDR_DONE));
}

TEST_F(WaveOutputTest, LoopCountDecidesHowOftenAOneHeaderLoopPlays) {
  struct Case {
    const char* label;
    DWORD loops;
    size_t plays;
  };
  const Case cases[] = {{"dwLoops 0", 0, 1}, {"dwLoops 1", 1, 1}, {"dwLoops 2", 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    bench.clearCallbacks();
    out().clearPlayed();
    Buffer& b = buffer(300, 0x50, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, c.loops);
    ASSERT_EQ(write(b), MMSYSERR_NOERROR);
    EXPECT_EQ(transferSizes(), std::vector<DWORD>(c.plays, 300));
    release(c.plays);
    EXPECT_EQ(returned(), headers({&b}));
    EXPECT_EQ(out().played(), repeat(b.data, c.plays));
  }
}

// The transfer that starts a loop's last repetition cannot start at once (the
// card refuses it, or there is no memory for it) while the repetitions before
// it are in flight: tried again, it keeps the loop's count.
TEST_F(WaveOutputTest, LastRepetitionThatCannotStartAtOnceKeepsTheLoopCount) {
  enum class Failure { CardRefuses, NoMemory };
  struct Case {
    const char* label;
    size_t headers;
    DWORD loops;
    Failure failure;
  };
  std::vector<Case> cases;
  for (size_t headers : {1, 2})
    for (DWORD loops : {2, 3, 4})
      for (Failure failure : {Failure::CardRefuses, Failure::NoMemory})
        cases.push_back({failure == Failure::CardRefuses ? "the card refuses the write" : "no memory for the transfer",
                         headers, loops, failure});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.label << ", " << c.headers << " header(s), dwLoops " << c.loops);
    bench.clearCallbacks();
    out().clearPlayed();
    std::vector<Buffer*> loop;
    if (c.headers == 1) {
      loop.push_back(&buffer(100, 0x31, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, c.loops));
    } else {
      loop.push_back(&buffer(100, 0x41, WHDR_PREPARED | WHDR_BEGINLOOP, c.loops));
      loop.push_back(&buffer(60, 0x51, WHDR_PREPARED | WHDR_ENDLOOP));
    }
    // Every write of the loop goes out with the last header's; the first of
    // the last repetition is the one that fails.
    unsigned before = unsigned(c.headers * (c.loops - 1));
    if (c.failure == Failure::CardRefuses)
      bench.card().script().failAfter({deviceName(), winapi::RequestKind::Write, std::nullopt}, before,
                                      ERROR_NOT_ENOUGH_MEMORY);
    else
      winapi::failNth(Fault::HeapAlloc, before + 1, ERROR_NOT_ENOUGH_MEMORY);
    for (size_t i = 0; i + 1 < loop.size(); i++) ASSERT_EQ(write(*loop[i]), MMSYSERR_NOERROR);
    EXPECT_EQ(write(*loop.back()), DWORD(MMSYSERR_NOMEM));
    winapi::clearFaults();
    bench.card().script().clear();
    // Played out one pass of the card at a time.
    while (returned().size() < loop.size()) {
      size_t pending = out().pendingCount();
      ASSERT_NE(pending, 0u) << "the loop stalled";
      release(pending);
    }
    Bytes once;
    for (Buffer* b : loop) once.insert(once.end(), b->data.begin(), b->data.end());
    EXPECT_EQ(out().played(), repeat(once, c.loops));
    std::vector<const WAVEHDR*> expected;
    for (Buffer* b : loop) expected.push_back(&b->header);
    EXPECT_EQ(returned(), expected);
    EXPECT_EQ(out().pendingCount(), 0u);
  }
}

// Broken while a repetition is part-way submitted: that repetition finishes, a
// zero-length write follows, and the header comes back when it completes.
TEST_F(WaveOutputTest, OneHeaderLoopBrokenPartWayEndsWithTheZeroLengthWrite) {
  Buffer& loop = buffer(3 * K, 0x60, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 10);
  Buffer& after = buffer(100, 0x70);
  ASSERT_EQ(write(loop), MMSYSERR_NOERROR);
  ASSERT_EQ(write(after), MMSYSERR_NOERROR);
  // The first repetition and two thirds of the second fill the pipe.
  EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>(5, K));
  ASSERT_EQ(bench.wod(0, WODM_BREAKLOOP, client), MMSYSERR_NOERROR);

  release(1);
  EXPECT_EQ(out().pendingSizes(), (std::vector<DWORD>{K, K, K, K, K, 0}));
  release(5);
  EXPECT_TRUE(returned().empty());
  EXPECT_EQ(out().pendingSizes(), (std::vector<DWORD>{0, 100}));
  release(1);
  EXPECT_EQ(returned(), headers({&loop}));
  release(1);
  EXPECT_EQ(returned(), headers({&loop, &after}));
  EXPECT_EQ(out().played(), concat({repeat(loop.data, 2), after.data}));
  EXPECT_EQ(transferSizes(), (std::vector<DWORD>{K, K, K, K, K, K, 0, 100}));
}

// Broken between repetitions: those already submitted play, then one more.
TEST_F(WaveOutputTest, OneHeaderLoopBrokenBetweenRepetitionsPlaysOneMore) {
  Buffer& loop = buffer(K, 0x60, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 10);
  ASSERT_EQ(write(loop), MMSYSERR_NOERROR);
  EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>(5, K));
  ASSERT_EQ(bench.wod(0, WODM_BREAKLOOP, client), MMSYSERR_NOERROR);
  release(5);
  EXPECT_TRUE(returned().empty());
  EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>{K});
  release(1);
  EXPECT_EQ(returned(), headers({&loop}));
  EXPECT_EQ(out().played(), repeat(loop.data, 6));
  EXPECT_EQ(zeroLengthWrites(), 0u);
}

// A loop of several headers broken while its last header is part-way
// submitted: the break write's completion hands back every header of the loop.
TEST_F(WaveOutputTest, SeveralHeaderLoopBrokenInItsLastHeaderReturnsAllAtTheBreakWrite) {
  Buffer& h1 = buffer(2 * K, 0x10, WHDR_PREPARED | WHDR_BEGINLOOP, 5);
  Buffer& h2 = buffer(2 * K, 0x20);
  Buffer& h3 = buffer(2 * K, 0x30, WHDR_PREPARED | WHDR_ENDLOOP);
  Buffer& h4 = buffer(100, 0x40);
  for (Buffer* b : {&h1, &h2, &h3, &h4}) ASSERT_EQ(write(*b), MMSYSERR_NOERROR);
  EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>(5, K));  // h3 is half submitted
  ASSERT_EQ(bench.wod(0, WODM_BREAKLOOP, client), MMSYSERR_NOERROR);

  release(1);
  EXPECT_EQ(out().pendingSizes(), (std::vector<DWORD>{K, K, K, K, K, 0}));
  release(5);
  EXPECT_TRUE(returned().empty());
  release(1);  // the break write
  EXPECT_EQ(returned(), headers({&h1, &h2, &h3}));
  release(1);
  EXPECT_EQ(returned(), headers({&h1, &h2, &h3, &h4}));
  EXPECT_EQ(out().played(), concat({h1.data, h2.data, h3.data, h4.data}));
  EXPECT_EQ(close(client), MMSYSERR_NOERROR);
}

// Broken while an earlier header of the loop is part-way submitted: the rest
// of the loop plays as the last repetition, and when its end has played every
// header of the loop comes back, also those that completed as repetitions.
TEST_F(WaveOutputTest, SeveralHeaderLoopBrokenBeforeItsLastHeaderReturnsAllAtItsEnd) {
  Buffer& h1 = buffer(K, 0x10, WHDR_PREPARED | WHDR_BEGINLOOP, 5);
  Buffer& h2 = buffer(5 * K, 0x20);
  Buffer& h3 = buffer(100, 0x30, WHDR_PREPARED | WHDR_ENDLOOP);
  for (Buffer* b : {&h1, &h2, &h3}) ASSERT_EQ(write(*b), MMSYSERR_NOERROR);
  EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>(5, K));  // h2 is part-way
  ASSERT_EQ(bench.wod(0, WODM_BREAKLOOP, client), MMSYSERR_NOERROR);

  release(2);
  EXPECT_EQ(out().pendingSizes(), (std::vector<DWORD>{K, K, K, K, 100}));
  release(4);
  EXPECT_TRUE(returned().empty());
  EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>{100});
  release(1);
  EXPECT_EQ(returned(), headers({&h1, &h2, &h3}));
  EXPECT_EQ(out().played(), concat({h1.data, h2.data, h3.data}));
  EXPECT_EQ(zeroLengthWrites(), 0u);
}

// BreakOvl carries one break write at a time. A second loop that ends while the
// first break write is pending plays its last header once more instead, as
// when a break write cannot be started, and both loops come back in order.
TEST_F(WaveOutputTest, SecondBreakWhileTheFirstBreakWriteIsPendingPlaysOneMoreRepetition) {
  Buffer& a = buffer(2 * K, 0x10, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 5);
  Buffer& b = buffer(2 * K, 0x20, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 5);
  ASSERT_EQ(write(a), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wod(0, WODM_BREAKLOOP, client), MMSYSERR_NOERROR);
  release(1);
  EXPECT_EQ(out().pendingSizes(), (std::vector<DWORD>{K, K, K, K, K, 0}));

  ASSERT_EQ(write(b), MMSYSERR_NOERROR);
  release(1);  // room for b's first transfer
  ASSERT_EQ(bench.wod(0, WODM_BREAKLOOP, client), MMSYSERR_NOERROR);
  release(1);  // b's repetition ends while a's break write is still pending
  EXPECT_EQ(out().pendingSizes(), (std::vector<DWORD>{K, K, K, 0, K, K}));
  release(3);
  EXPECT_TRUE(returned().empty());
  release(1);  // a's break write
  EXPECT_EQ(returned(), headers({&a}));
  release(3);
  EXPECT_EQ(returned(), headers({&a}));
  release(1);
  EXPECT_EQ(returned(), headers({&a, &b}));
  EXPECT_EQ(out().pendingCount(), 0u);
  EXPECT_EQ(zeroLengthWrites(), 1u);
  EXPECT_EQ(out().played(), concat({repeat(a.data, 3), repeat(b.data, 2)}));
}

TEST_F(WaveOutputTest, ResetReturnsEveryHeaderInOrderBeforeItAnswers) {
  Buffer& h1 = buffer(5 * K, 0x10);
  Buffer& h2 = buffer(100, 0x20);
  Buffer& h3 = buffer(100, 0x30, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 50);
  for (Buffer* b : {&h1, &h2, &h3}) ASSERT_EQ(write(*b), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wod(0, WODM_RESET, client), MMSYSERR_NOERROR);
  EXPECT_EQ(returned(), headers({&h1, &h2, &h3}));
  EXPECT_EQ(out().pendingCount(), 0u);
  EXPECT_EQ(out().states(), std::vector<DWORD>{4});
  EXPECT_EQ(h1.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE));
  EXPECT_EQ(h3.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_DONE));

  // The loop is gone with the queue.
  bench.card().trace().clear();
  Buffer& h4 = buffer(100, 0x40);
  ASSERT_EQ(write(h4), MMSYSERR_NOERROR);
  release(1);
  EXPECT_EQ(transferSizes(), std::vector<DWORD>{100});
  EXPECT_EQ(returned(), headers({&h1, &h2, &h3, &h4}));
}

// A reset the card refuses still answers 0 and gives up the queue; the
// transfers it left pending end before their headers go back.
TEST_F(WaveOutputTest, ResetTheCardRefusesStillReturnsEveryHeaderWithNothingPending) {
  Buffer& h1 = buffer(5 * K, 0x10);
  Buffer& h2 = buffer(100, 0x20);
  ASSERT_EQ(write(h1), MMSYSERR_NOERROR);
  ASSERT_EQ(write(h2), MMSYSERR_NOERROR);
  bench.card().script().fail({deviceName(), winapi::RequestKind::Control, IOCTL_WAVE_SET_STATE}, ERROR_GEN_FAILURE);
  ASSERT_EQ(bench.wod(0, WODM_RESET, client), MMSYSERR_NOERROR);
  EXPECT_EQ(returned(), headers({&h1, &h2}));
  EXPECT_EQ(out().pendingCount(), 0u);
  EXPECT_EQ(out().release(), 0u);
  sync();
  EXPECT_EQ(h1.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE));
  EXPECT_EQ(returned().size(), 2u);
  EXPECT_TRUE(out().played().empty());
}

TEST_F(WaveOutputTest, PauseHoldsTransfersAndRestartPlaysThemBeforeItAnswers) {
  out().setMode(card::WaveMode::Fast);
  ASSERT_EQ(bench.wod(0, WODM_PAUSE, client), MMSYSERR_NOERROR);
  Buffer& b = buffer(3 * K, 0x10);
  ASSERT_EQ(write(b), MMSYSERR_NOERROR);
  EXPECT_EQ(out().pendingCount(), 3u);
  EXPECT_TRUE(out().played().empty());
  ASSERT_EQ(bench.wod(0, WODM_RESTART, client), MMSYSERR_NOERROR);
  EXPECT_EQ(returned(), headers({&b}));
  EXPECT_EQ(out().played(), b.data);
  EXPECT_EQ(out().states(), (std::vector<DWORD>{1, 2}));
}

TEST_F(WaveOutputTest, ResetWhilePausedReturnsEverythingUnplayed) {
  out().setMode(card::WaveMode::Fast);
  ASSERT_EQ(bench.wod(0, WODM_PAUSE, client), MMSYSERR_NOERROR);
  Buffer& h1 = buffer(K, 0x10);
  Buffer& h2 = buffer(100, 0x20, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 4);
  ASSERT_EQ(write(h1), MMSYSERR_NOERROR);
  ASSERT_EQ(write(h2), MMSYSERR_NOERROR);
  EXPECT_EQ(out().pendingCount(), 5u);
  ASSERT_EQ(bench.wod(0, WODM_RESET, client), MMSYSERR_NOERROR);
  EXPECT_EQ(returned(), headers({&h1, &h2}));
  EXPECT_EQ(out().pendingCount(), 0u);
  EXPECT_TRUE(out().played().empty());
  // The card's reset ends its pause: the next header plays at once.
  Buffer& h3 = buffer(50, 0x30);
  ASSERT_EQ(write(h3), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(3));
  EXPECT_EQ(out().played(), h3.data);
}

// Transfers of a client must all have ended when its headers are back, so
// nothing reaches the application after WOM_CLOSE.
TEST_F(WaveOutputTest, NoCallbackAfterClose) {
  Buffer& loop = buffer(3 * K, 0x10, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 10);
  Buffer& empty = buffer(0);
  ASSERT_EQ(write(loop), MMSYSERR_NOERROR);
  ASSERT_EQ(write(empty), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wod(0, WODM_BREAKLOOP, client), MMSYSERR_NOERROR);
  release(1);  // the break write is now pending too
  ASSERT_EQ(bench.wod(0, WODM_RESET, client), MMSYSERR_NOERROR);
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  auto closedAt = bench.callbacks().size();
  ASSERT_EQ(bench.callbacks().back().message, DWORD(WOM_CLOSE));
  EXPECT_EQ(out().pendingCount(), 0u);

  out().setMode(card::WaveMode::Fast);
  DWORD_PTR other = 0;
  ASSERT_EQ(open(&other, pcm(), testbench::Bench::functionCallback(), kInstance + 1), MMSYSERR_NOERROR);
  Buffer& b = buffer(100);
  ASSERT_EQ(add(other, b), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(3));
  auto all = bench.callbacks();
  for (size_t i = closedAt; i < all.size(); i++) EXPECT_EQ(all[i].instance, kInstance + 1) << "callback " << i;
  for (Buffer* h : {&loop, &empty}) EXPECT_EQ(h->header.dwFlags & WHDR_COMPLETE_MARK, 0u);
}

TEST_F(WaveOutputTest, NoMemoryForATransferLeavesTheHeaderQueuedForTheNextRequest) {
  Buffer& b = buffer(100);
  // Also the return pass of the same request finds no memory.
  winapi::failEvery(Fault::HeapAlloc, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(write(b), DWORD(MMSYSERR_NOMEM));
  winapi::clearFaults();
  EXPECT_EQ(out().pendingCount(), 0u);
  EXPECT_TRUE(returned().empty());
  sync();
  EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>{100});
  release(1);
  EXPECT_EQ(returned(), headers({&b}));
  EXPECT_EQ(out().played(), b.data);
}

// A transfer that cannot start with nothing in flight gives up the queue: the
// headers are back before the message answers the translated error.
TEST_F(WaveOutputTest, TransferThatCannotStartWithNothingInFlightGivesUpTheQueue) {
  struct Case {
    const char* label;
    std::function<void(testbench::Bench&, const std::u16string&)> inject;
    DWORD status;
  };
  const Case cases[] = {
      {"the platform refuses the write",
       [](testbench::Bench&, const std::u16string&) { winapi::failNth(Fault::DeviceWrite, 1, ERROR_GEN_FAILURE); },
       MMSYSERR_ERROR},
      {"the card refuses the write",
       [](testbench::Bench& b, const std::u16string& name) {
         b.card().script().fail({name, winapi::RequestKind::Write, std::nullopt}, ERROR_NOT_ENOUGH_MEMORY);
       },
       MMSYSERR_NOMEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.clearCallbacks();
    Buffer& loop = buffer(100, 0x10, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 3);
    c.inject(bench, deviceName());
    EXPECT_EQ(write(loop), c.status);
    winapi::clearFaults();
    EXPECT_EQ(returned(), headers({&loop}));
    EXPECT_EQ(loop.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_DONE));
    EXPECT_EQ(out().pendingCount(), 0u);
    // The client goes on; the loop ended with the queue.
    out().clearPlayed();
    Buffer& next = buffer(50, 0x20);
    ASSERT_EQ(write(next), MMSYSERR_NOERROR);
    release(1);
    EXPECT_EQ(returned(), headers({&loop, &next}));
    EXPECT_EQ(out().played(), next.data);
  }
}

// With other transfers in flight nothing is given up: the message answers the
// error and the same transfer is tried again after the next completion. A
// zero-length transfer in flight counts as well: its header is still in use.
TEST_F(WaveOutputTest, TransferThatCannotStartWithOthersInFlightIsTriedAgain) {
  struct Case {
    const char* label;
    DWORD firstSize;
  };
  const Case cases[] = {{"a data transfer in flight", 100}, {"only a zero-length transfer in flight", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.clearCallbacks();
    out().clearPlayed();
    Buffer& first = buffer(c.firstSize, 0x10);
    Buffer& second = buffer(200, 0x20);
    ASSERT_EQ(write(first), MMSYSERR_NOERROR);
    // Also the return pass of the same request cannot start it.
    winapi::failEvery(Fault::DeviceWrite, ERROR_GEN_FAILURE);
    EXPECT_EQ(write(second), DWORD(MMSYSERR_ERROR));
    winapi::clearFaults();
    EXPECT_TRUE(returned().empty());
    EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>{c.firstSize});
    release(1);
    EXPECT_EQ(returned(), headers({&first}));
    EXPECT_EQ(out().pendingSizes(), std::vector<DWORD>{200});
    release(1);
    EXPECT_EQ(returned(), headers({&first, &second}));
    EXPECT_EQ(out().played(), concat({first.data, second.data}));
    EXPECT_EQ(first.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE));
  }
}

// A header looping without end: the transfers in flight stay bounded (a
// zero-length loop uses no in-flight bytes), and the worker still serves the
// break while a card that finishes every transfer as it starts keeps it busy.
TEST_F(WaveOutputTest, EndlessLoopKeepsTheWorkerResponsive) {
  struct Case {
    const char* label;
    DWORD size;
    card::WaveMode mode;
  };
  const Case cases[] = {
      {"zero length, held card", 0, card::WaveMode::Held},
      {"zero length, paced card", 0, card::WaveMode::Paced},
      {"zero length, fast card", 0, card::WaveMode::Fast},
      {"four bytes, fast card", 4, card::WaveMode::Fast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.clearCallbacks();
    out().clearPlayed();
    out().setMode(c.mode);
    Buffer& loop = buffer(c.size, 0x10, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, 0xFFFFFFFF);
    ASSERT_EQ(write(loop), MMSYSERR_NOERROR);
    if (c.mode == card::WaveMode::Held) {
      size_t pending = out().pendingCount();
      EXPECT_GT(pending, 5u);
      EXPECT_LE(pending, 64u);
    }
    ASSERT_EQ(bench.wod(0, WODM_BREAKLOOP, client), MMSYSERR_NOERROR);
    out().setMode(card::WaveMode::Fast);
    ASSERT_TRUE(waitReturned(1));
    sync();
    EXPECT_EQ(returned(), headers({&loop}));
    EXPECT_EQ(loop.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_DONE));
    EXPECT_EQ(out().pendingCount(), 0u);
    if (c.size) {
      EXPECT_EQ(out().played().size() % c.size, 0u);
    }
  }
}

// Played in real time by the card's own clock: the header comes back once the
// card has consumed it, and the position then counts every byte.
TEST_F(WaveOutputTest, PacedCardPlaysTheHeader) {
  out().setMode(card::WaveMode::Paced);
  Buffer& b = buffer(2205 * 4, 0x10);  // 100 ms at 22050 Hz, 16-bit stereo
  ASSERT_EQ(write(b), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(1));
  EXPECT_EQ(out().played(), b.data);
  MMTIME time{};
  time.wType = TIME_BYTES;
  ASSERT_EQ(bench.wod(0, WODM_GETPOS, client, reinterpret_cast<DWORD_PTR>(&time), sizeof time), MMSYSERR_NOERROR);
  EXPECT_EQ(time.u.cb, b.data.size());
}

}  // namespace
