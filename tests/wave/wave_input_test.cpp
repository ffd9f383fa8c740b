// Wave input through the bench: reads waiting for a start, stop returning the
// partly filled header, reset, the input header mask, the low-priority message,
// and recording from the card's sources.
#include "tests/wave/wave_helpers.h"

#include <algorithm>
#include <thread>

namespace {

using namespace wavetest;
using winapi::RequestKind;

constexpr DWORD K = 8192;

Bytes pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = uint8_t(seed + i * 13 + (i >> 9));
  return bytes;
}

class WaveInputTest : public WaveInFixture {
 protected:
  void SetUp() override { ASSERT_EQ(open(&client), MMSYSERR_NOERROR); }
  DWORD start() { return bench.wid(0, WIDM_START, client); }
  DWORD stop() { return bench.wid(0, WIDM_STOP, client); }
  size_t creates() {
    size_t count = 0;
    for (auto& entry : bench.trace(deviceName()))
      if (entry.kind == RequestKind::Create) count++;
    return count;
  }

  DWORD_PTR client = 0;
};

// The stop returns the first header with what it captured; the rest of that
// header is never recorded into, and the next header is the first to be
// filled after the next start.
TEST_F(WaveInputTest, StopReturnsThePartlyFilledHeader) {
  struct Case {
    const char* label;
    DWORD firstSize;
    DWORD captured;
    std::vector<DWORD> reads;  // every read the card receives up to the end
  };
  const Case cases[] = {
      {"first header submitted whole", 2 * K, 5000, {K, K, K}},
      {"first header longer than the pipe", 6 * K, 100, {K, K, K, K, K, K}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    bench.clearCallbacks();
    Bytes supplied = pattern(c.captured + K, uint8_t(c.captured));
    in().supply(supplied);
    Buffer& first = buffer(c.firstSize, 0xEE);
    Buffer& second = buffer(K, 0xEE);
    ASSERT_EQ(add(client, first), MMSYSERR_NOERROR);
    ASSERT_EQ(add(client, second), MMSYSERR_NOERROR);
    ASSERT_EQ(start(), MMSYSERR_NOERROR);
    ASSERT_EQ(in().capture(c.captured), c.captured);
    ASSERT_EQ(stop(), MMSYSERR_NOERROR);

    EXPECT_EQ(returned(), headers({&first}));
    EXPECT_EQ(first.header.dwBytesRecorded, c.captured);
    EXPECT_EQ(first.recorded(), Bytes(supplied.begin(), supplied.begin() + c.captured));
    EXPECT_EQ(first.header.dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE));
    EXPECT_EQ(in().pendingSizes(), std::vector<DWORD>{K});

    ASSERT_EQ(start(), MMSYSERR_NOERROR);
    ASSERT_EQ(in().capture(K), K);
    ASSERT_TRUE(waitReturned(2));
    EXPECT_EQ(returned(), headers({&first, &second}));
    EXPECT_EQ(second.recorded(), Bytes(supplied.begin() + c.captured, supplied.end()));
    EXPECT_EQ(transferSizes(), c.reads);
    ASSERT_EQ(stop(), MMSYSERR_NOERROR);
  }
}

// A card that records at once when the stop restarts it fills a later read of
// the header while an earlier one came back short: the header counts only the
// bytes that lie contiguously from its start.
TEST_F(WaveInputTest, StopCountsOnlyBytesContiguousFromTheStart) {
  struct Case {
    const char* label;
    DWORD size;
    DWORD captured;   // before the stop
    DWORD atRestart;  // by the stop's restart
  };
  const Case cases[] = {
      {"first read short, the next filled at the restart", 2 * K, 100, K},
      {"first read whole, the second short, the third filled", 3 * K, K + 50, K},
      {"nothing captured at the restart", 2 * K, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.clearCallbacks();
    Bytes supplied = pattern(c.captured + c.atRestart, uint8_t(c.captured));
    in().supply(supplied);
    Buffer& b = buffer(c.size, 0xEE);
    ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
    ASSERT_EQ(start(), MMSYSERR_NOERROR);
    ASSERT_EQ(in().capture(c.captured), c.captured);
    in().captureAtStart(c.atRestart);
    ASSERT_EQ(stop(), MMSYSERR_NOERROR);
    EXPECT_EQ(returned(), headers({&b}));
    EXPECT_EQ(b.header.dwBytesRecorded, c.captured);
    EXPECT_EQ(b.recorded(), Bytes(supplied.begin(), supplied.begin() + c.captured));
    EXPECT_EQ(in().pendingCount(), 0u);
    EXPECT_EQ(in().suppliedLeft(), 0u);
  }
}

// A stop the card refuses after the first stop completed a read short: the
// bytes a later read of the header brings lie beyond the gap and are not
// counted, whether the card refused before stopping or after.
TEST_F(WaveInputTest, RefusedStopLeavesNoGapInTheHeader) {
  struct Case {
    const char* label;
    // The stop's restart captures into the header's second read, and the
    // refused stop stopped all the same, completing that read.
    bool worked;
  };
  const Case cases[] = {{"refused", false}, {"stopped, then reported a failure", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.clearCallbacks();
    Bytes supplied = pattern(5000, 9);
    in().supply(supplied);
    Buffer& b = buffer(2 * K, 0xEE);
    ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
    ASSERT_EQ(start(), MMSYSERR_NOERROR);
    ASSERT_EQ(in().capture(3000), 3000u);
    // Stop, record, and the second stop fails.
    const card::Match setState{deviceName(), RequestKind::Control, IOCTL_WAVE_SET_STATE};
    if (c.worked) {
      in().captureAtStart(2000);
      bench.card().script().failAfterWork(setState, ERROR_GEN_FAILURE, 1, 2);
    } else {
      bench.card().script().failAfter(setState, 2, ERROR_GEN_FAILURE);
    }
    EXPECT_EQ(stop(), DWORD(MMSYSERR_ERROR));
    if (!c.worked) {
      EXPECT_TRUE(returned().empty());
      EXPECT_EQ(b.header.dwFlags & WHDR_DONE, 0u);
      ASSERT_EQ(start(), MMSYSERR_NOERROR);
      ASSERT_EQ(in().capture(2000), 2000u);
      ASSERT_EQ(stop(), MMSYSERR_NOERROR);
    }
    // A failed state request leaves the completions it caused to the worker's
    // next wait: the header may come back just after the stop answered.
    ASSERT_TRUE(waitReturned(1));
    EXPECT_EQ(returned(), headers({&b}));
    EXPECT_EQ(b.header.dwBytesRecorded, 3000u);
    EXPECT_EQ(b.recorded(), Bytes(supplied.begin(), supplied.begin() + 3000));
    EXPECT_EQ(in().pendingCount(), 0u);
    EXPECT_EQ(in().suppliedLeft(), 0u);
  }
}

TEST_F(WaveInputTest, HeadersAddedWhileStoppedAreSubmittedAndWaitForTheStart) {
  Bytes supplied = pattern(300, 1);
  in().supply(supplied);
  Buffer& b = buffer(300, 0xEE);
  b.header.dwBytesRecorded = 999;  // cleared when queued
  ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
  EXPECT_EQ(in().pendingSizes(), std::vector<DWORD>{300});
  EXPECT_EQ(in().capture(300), 0u);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  EXPECT_EQ(in().capture(300), 300u);
  ASSERT_TRUE(waitReturned(1));
  EXPECT_EQ(b.header.dwBytesRecorded, 300u);
  EXPECT_EQ(b.recorded(), supplied);
}

TEST_F(WaveInputTest, ResetReturnsEveryHeaderWithWhatItHolds) {
  Bytes supplied = pattern(300, 2);
  in().supply(supplied);
  Buffer& h1 = buffer(K, 0xEE);
  Buffer& h2 = buffer(K, 0xEE);
  ASSERT_EQ(add(client, h1), MMSYSERR_NOERROR);
  ASSERT_EQ(add(client, h2), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  ASSERT_EQ(in().capture(300), 300u);
  ASSERT_EQ(bench.wid(0, WIDM_RESET, client), MMSYSERR_NOERROR);
  EXPECT_EQ(returned(), headers({&h1, &h2}));
  EXPECT_EQ(h1.recorded(), supplied);
  EXPECT_EQ(h2.header.dwBytesRecorded, 0u);
  EXPECT_EQ(in().pendingCount(), 0u);
  EXPECT_EQ(in().states(), (std::vector<DWORD>{3, 4}));
}

// Input headers never loop: the loop flags are masked off before the checks,
// and stay off even when the header is refused.
TEST_F(WaveInputTest, InputHeadersLoseTheLoopFlags) {
  struct Case {
    const char* label;
    DWORD flags;
    DWORD status;
    DWORD after;
  };
  const Case cases[] = {
      {"prepared loop header", WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | 0x100, MMSYSERR_NOERROR,
       WHDR_PREPARED | WHDR_INQUEUE},
      {"unprepared", WHDR_BEGINLOOP | WHDR_DONE, WAVERR_UNPREPARED, WHDR_DONE},
      {"already queued", WHDR_PREPARED | WHDR_INQUEUE | WHDR_ENDLOOP, WAVERR_STILLPLAYING,
       WHDR_PREPARED | WHDR_INQUEUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Buffer& b = buffer(100, 0, c.flags, 3);
    EXPECT_EQ(add(client, b), c.status);
    EXPECT_EQ(b.header.dwFlags, c.after);
  }
  EXPECT_EQ(in().pendingSizes(), std::vector<DWORD>{100});
}

// A client that sent the low-priority message lets a second client open the
// device, with a record of its own, and the card then captures for the second.
// Closing drops the flag: the record is found again while the other client,
// now low-priority itself (the message's other value), is passed over.
TEST_F(WaveInputTest, LowPriorityClientLetsASecondClientOpen) {
  ASSERT_EQ(bench.wid(0, 0x4093, client), MMSYSERR_NOERROR);
  DWORD_PTR second = 0;
  ASSERT_EQ(open(&second), MMSYSERR_NOERROR);
  EXPECT_NE(second, client);
  EXPECT_EQ(in().clients(), 2u);

  Bytes supplied = pattern(100, 3);
  in().supply(supplied);
  Buffer& mine = buffer(100, 0xEE);
  Buffer& theirs = buffer(100, 0xEE);
  ASSERT_EQ(add(client, mine), MMSYSERR_NOERROR);
  ASSERT_EQ(add(second, theirs), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wid(0, WIDM_START, client), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wid(0, WIDM_START, second), MMSYSERR_NOERROR);
  ASSERT_EQ(in().capture(100), 100u);
  ASSERT_TRUE(waitReturned(1));
  EXPECT_EQ(returned(), headers({&theirs}));
  EXPECT_EQ(theirs.recorded(), supplied);

  ASSERT_EQ(bench.wid(0, WIDM_RESET, client), MMSYSERR_NOERROR);
  DWORD_PTR first = client;
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wid(0, 0xFFFF4093, second), MMSYSERR_NOERROR);
  DWORD_PTR third = 0;
  ASSERT_EQ(open(&third), MMSYSERR_NOERROR);
  EXPECT_EQ(third, first);
  EXPECT_EQ(in().clients(), 2u);
}

TEST_F(WaveInputTest, SecondOpenWithoutLowPriorityIsRefusedWithoutAskingTheCard) {
  size_t before = creates();
  DWORD_PTR second = 0;
  EXPECT_EQ(open(&second), DWORD(MMSYSERR_ALLOCATED));
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(creates(), before);
}

// The flag is set before the request and stays when the card refuses it: the
// second open is passed to the card, which refuses it as busy.
TEST_F(WaveInputTest, LowPriorityFlagStaysWhenTheCardRefusesIt) {
  bench.card().script().fail({deviceName(), RequestKind::Control, IOCTL_WAVE_SET_LOW_PRIORITY}, ERROR_GEN_FAILURE);
  EXPECT_EQ(bench.wid(0, 0x4093, client), DWORD(MMSYSERR_ERROR));
  size_t before = creates();
  DWORD_PTR second = 0;
  EXPECT_EQ(open(&second), DWORD(MMSYSERR_ALLOCATED));
  EXPECT_EQ(creates(), before + 1);
  EXPECT_EQ(in().clients(), 1u);
}

// The open search reads the low-priority flag on another thread while the
// message sets it: an open racing the message either finds the device in use
// or opens beside the low-priority client, and no access races.
TEST_F(WaveInputTest, LowPriorityMessageRacingASecondOpen) {
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    DWORD_PTR second = 0;
    DWORD opened = 0;
    std::thread opener([&] { opened = open(&second); });
    ASSERT_EQ(bench.wid(0, 0x4093, client), MMSYSERR_NOERROR);
    opener.join();
    if (opened == MMSYSERR_NOERROR) {
      EXPECT_NE(second, client);
      ASSERT_EQ(close(second), MMSYSERR_NOERROR);
    } else {
      EXPECT_EQ(opened, DWORD(MMSYSERR_ALLOCATED));
      EXPECT_EQ(second, 0u);
    }
    // Closing drops the flag: the device is this client's alone again.
    ASSERT_EQ(close(client), MMSYSERR_NOERROR);
    ASSERT_EQ(open(&client), MMSYSERR_NOERROR);
  }
  DWORD_PTR other = 0;
  EXPECT_EQ(open(&other), DWORD(MMSYSERR_ALLOCATED));
}

TEST_F(WaveInputTest, FastCardRecordsFromAToneSource) {
  in().setMode(card::WaveMode::Fast);
  in().setSource(std::make_shared<card::ToneSource>(441.0));
  Buffer& b = buffer(2 * K + 4, 0xEE);
  ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(1));
  EXPECT_EQ(b.header.dwBytesRecorded, b.data.size());
  // 16-bit stereo: both channels of every frame are the same sample of a sine.
  auto sample = [&](size_t frame, int channel) {
    return int16_t(b.data[frame * 4 + channel * 2] | (b.data[frame * 4 + channel * 2 + 1] << 8));
  };
  int16_t lowest = 0, highest = 0;
  for (size_t frame = 0; frame < b.data.size() / 4; frame++) {
    EXPECT_EQ(sample(frame, 0), sample(frame, 1));
    lowest = std::min(lowest, sample(frame, 0));
    highest = std::max(highest, sample(frame, 0));
  }
  EXPECT_LT(lowest, -10000);
  EXPECT_GT(highest, 10000);
}

// Captured in real time by the card's own clock.
TEST_F(WaveInputTest, PacedCardFillsTheHeader) {
  in().setMode(card::WaveMode::Paced);
  Bytes supplied = pattern(2205 * 4, 4);  // 100 ms at 22050 Hz, 16-bit stereo
  in().supply(supplied);
  Buffer& b = buffer(DWORD(supplied.size()), 0xEE);
  ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
  ASSERT_EQ(start(), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(1));
  EXPECT_EQ(b.recorded(), supplied);
  MMTIME time{};
  time.wType = TIME_SAMPLES;
  ASSERT_EQ(bench.wid(0, WIDM_GETPOS, client, reinterpret_cast<DWORD_PTR>(&time), sizeof time), MMSYSERR_NOERROR);
  EXPECT_EQ(time.u.sample, 2205u);
}

}  // namespace
