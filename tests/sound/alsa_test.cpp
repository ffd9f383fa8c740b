// The card's wave devices on ALSA without sound hardware: each test brings an
// ALSA configuration of its own, a file PCM over a null PCM, so what the
// driver streams lands in a file that must hold every byte in order, and what
// the file PCM reads is what the driver records. The card's underrun count is
// checked on its own clock, where a gap can be made without timing anything.
#include "card/alsa_pcm.h"
#include "tests/wave/wave_helpers.h"

#include <filesystem>
#include <fstream>
#include <random>

namespace {

using namespace wavetest;
namespace fs = std::filesystem;

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An asoundrc of the test's own: "zkout" writes raw samples to out, "zkin"
// reads them from in.
std::string alsaConfig(const fs::path& out, const fs::path& in) {
  return "pcm.zkout { type file slave.pcm { type null } file \"" + out.string() +
         "\" format raw }\n"
         "pcm.zkin { type file slave.pcm { type null } file \"" +
         (out.string() + ".unused") + "\" infile \"" + in.string() + "\" format raw }\n";
}

Bytes randomBytes(size_t size, unsigned seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = uint8_t(random());
  return bytes;
}

class AlsaOutputTest : public WaveOutFixture {
 protected:
  AlsaOutputTest() { out().setMode(card::WaveMode::Paced); }
  fs::path file(const char* name) { return bench.root() / name; }
};

TEST_F(AlsaOutputTest, BytesStreamedThroughTheDriverReachThePcmInOrderAndComplete) {
  struct Case {
    const char* label;
    WAVEFORMATEX format;
    std::vector<DWORD> headers;  // sizes; odd ones cut frames between transfers
  };
  const Case cases[] = {
      {"16-bit stereo, frames cut by odd headers", pcm(44100, 16, 2), {20001, 8192, 3, 30000, 1}},
      {"8-bit mono", pcm(11025, 8, 1), {5000, 12345}},
  };
  unsigned seed = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.clearCallbacks();
    const fs::path raw = file("out.raw");
    Bytes expected;
    {
      auto sink = std::make_shared<card::AlsaSink>(card::AlsaOptions{"zkout", alsaConfig(raw, file("in.raw"))});
      ASSERT_TRUE(sink->ok()) << sink->error();
      out().setSink(sink);
      DWORD_PTR client = 0;
      ASSERT_EQ(open(&client, c.format), MMSYSERR_NOERROR);
      for (DWORD size : c.headers) {
        Buffer& b = buffer(size);
        b.data = randomBytes(size, seed++);
        b.header.lpData = reinterpret_cast<LPSTR>(b.data.data());
        expected.insert(expected.end(), b.data.begin(), b.data.end());
        ASSERT_EQ(add(client, b), MMSYSERR_NOERROR);
      }
      ASSERT_TRUE(waitReturned(c.headers.size()));
      MMTIME time{};
      time.wType = TIME_BYTES;
      ASSERT_EQ(bench.wod(0, WODM_GETPOS, client, reinterpret_cast<DWORD_PTR>(&time), sizeof time), MMSYSERR_NOERROR);
      // The null PCM plays at once, so the position has caught up to the last whole frame.
      EXPECT_EQ(time.u.cb, expected.size() / c.format.nBlockAlign * c.format.nBlockAlign);
      ASSERT_EQ(close(client), MMSYSERR_NOERROR);
      EXPECT_TRUE(sink->ok()) << sink->error();
      EXPECT_EQ(out().backend(), "ALSA PCM 'zkout'");
      out().setSink(nullptr);
    }
    // A PCM takes whole frames; a cut one at the very end is not heard.
    expected.resize(expected.size() / c.format.nBlockAlign * c.format.nBlockAlign);
    Bytes written = readFile(raw);
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
  }
}

TEST_F(AlsaOutputTest, PcmThatCannotBeOpenedSaysWhatToDo) {
  card::AlsaSink sink(card::AlsaOptions{"zk-no-such-pcm", alsaConfig(file("out.raw"), file("in.raw"))});
  EXPECT_FALSE(sink.ok());
  EXPECT_NE(sink.error().find("'zk-no-such-pcm'"), std::string::npos) << sink.error();
  EXPECT_NE(sink.error().find("aplay -L"), std::string::npos) << sink.error();
  card::AlsaSink broken(card::AlsaOptions{"zkout", "pcm.zkout { type"});
  EXPECT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("configuration"), std::string::npos) << broken.error();
}

class AlsaInputTest : public WaveInFixture {
 protected:
  AlsaInputTest() { in().setMode(card::WaveMode::Paced); }
  fs::path file(const char* name) { return bench.root() / name; }
};

TEST_F(AlsaInputTest, WhatThePcmCapturesIsWhatTheDriverRecords) {
  const WAVEFORMATEX format = pcm(22050, 16, 1);
  const Bytes source = randomBytes(20000, 11);
  {
    std::ofstream(file("in.raw"), std::ios::binary).write(reinterpret_cast<const char*>(source.data()), source.size());
  }
  auto pcmSource = std::make_shared<card::AlsaSource>(card::AlsaOptions{"zkin", alsaConfig(file("o.raw"), file("in.raw"))});
  ASSERT_TRUE(pcmSource->ok()) << pcmSource->error();
  in().setSource(pcmSource);
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, format), MMSYSERR_NOERROR);
  Buffer& first = buffer(6001);
  Buffer& second = buffer(9999);
  ASSERT_EQ(add(client, first), MMSYSERR_NOERROR);
  ASSERT_EQ(add(client, second), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wid(0, WIDM_START, client), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(2));
  ASSERT_EQ(bench.wid(0, WIDM_STOP, client), MMSYSERR_NOERROR);
  Bytes recorded = concat({first.recorded(), second.recorded()});
  ASSERT_EQ(recorded.size(), 16000u);
  EXPECT_TRUE(recorded == Bytes(source.begin(), source.begin() + 16000));
  EXPECT_EQ(in().backend(), "ALSA PCM 'zkin'");
  ASSERT_EQ(bench.wid(0, WIDM_RESET, client), MMSYSERR_NOERROR);
  ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  in().setSource(nullptr);
}

// The card's own clock: a stream that ran dry while its client still streamed
// counts one underrun; a pause, reset or close before the gap is no underrun.
class UnderrunTest : public WaveOutFixture {
 protected:
  UnderrunTest() { out().setMode(card::WaveMode::Paced); }
  void playAndWait(DWORD_PTR client, DWORD size, size_t returnedSoFar) {
    ASSERT_EQ(add(client, buffer(size)), MMSYSERR_NOERROR);
    ASSERT_TRUE(waitReturned(returnedSoFar + 1));
  }
};

TEST_F(UnderrunTest, OutputThatRanDryWhileStreamingIsCountedOnce) {
  struct Case {
    const char* label;
    UINT between;  // message sent in the gap; 0 none, WODM_CLOSE reopens
    size_t underruns;
  };
  const Case cases[] = {
      {"gap while playing", 0, 1},
      {"paused in the gap", WODM_PAUSE, 0},
      {"reset in the gap", WODM_RESET, 0},
      {"closed and opened again", WODM_CLOSE, 0},
  };
  const WAVEFORMATEX format = pcm(44100, 16, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.clearCallbacks();
    const size_t before = out().underruns();
    DWORD_PTR client = 0;
    ASSERT_EQ(open(&client, format), MMSYSERR_NOERROR);
    playAndWait(client, 1764, 0);  // 10 ms
    if (c.between == WODM_CLOSE) {
      ASSERT_EQ(close(client), MMSYSERR_NOERROR);
      ASSERT_EQ(open(&client, format), MMSYSERR_NOERROR);
    } else if (c.between) {
      ASSERT_EQ(bench.wod(0, c.between, client), MMSYSERR_NOERROR);
      if (c.between == WODM_PAUSE) {
        ASSERT_EQ(bench.wod(0, WODM_RESTART, client), MMSYSERR_NOERROR);
      }
    }
    bench.clearCallbacks();
    playAndWait(client, 1764, 0);
    EXPECT_EQ(out().underruns() - before, c.underruns);
    ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  }
}

class OverrunTest : public WaveInFixture {
 protected:
  OverrunTest() { in().setMode(card::WaveMode::Paced); }
};

TEST_F(OverrunTest, InputThatRanOutOfBuffersWhileRecordingIsCounted) {
  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, pcm(22050, 16, 1)), MMSYSERR_NOERROR);
  ASSERT_EQ(add(client, buffer(882)), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wid(0, WIDM_START, client), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(1));
  EXPECT_EQ(in().underruns(), 0u);
  ASSERT_EQ(add(client, buffer(882)), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(2));
  EXPECT_EQ(in().underruns(), 1u);
  // Stopped, nothing is lost: a buffer added then is no overrun.
  ASSERT_EQ(bench.wid(0, WIDM_STOP, client), MMSYSERR_NOERROR);
  ASSERT_EQ(add(client, buffer(882)), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wid(0, WIDM_START, client), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(3));
  EXPECT_EQ(in().underruns(), 1u);
}

}  // namespace
