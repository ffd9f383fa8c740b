// Round trips no one can fake: a WAV file played through the driver reaches
// the card's WAV sink byte for byte (with loops, exactly as often as asked),
// and a WAV file as the card's source is recorded byte for byte.
#include "tests/wave/wave_helpers.h"

#include "card/wave_file.h"

#include <filesystem>
#include <random>

namespace {

using namespace wavetest;

// Random samples of an odd length, so that no transfer or header boundary
// falls on a round number.
card::WavData randomWav(const WAVEFORMATEX& format, size_t frames, unsigned seed) {
  card::WavData wav;
  wav.format = format;
  wav.bytes.resize(frames * format.nBlockAlign);
  std::mt19937 random(seed);
  for (auto& byte : wav.bytes) byte = uint8_t(random());
  return wav;
}

class WaveRoundTripTest : public WaveOutFixture {
 protected:
  WaveRoundTripTest() { out().setMode(card::WaveMode::Fast); }
  std::filesystem::path file(const char* name) { return bench.root() / name; }

  // Plays the file as an application would: its format at open, its data in
  // headers of the given size, the loop over the headers from first to last.
  void play(const std::filesystem::path& path, DWORD headerSize, DWORD loops) {
    std::string error;
    auto wav = card::readWavFile(path, &error);
    ASSERT_TRUE(wav) << error;
    DWORD_PTR client = 0;
    ASSERT_EQ(open(&client, wav->format), MMSYSERR_NOERROR);
    std::vector<Buffer*> parts;
    for (size_t at = 0; at < wav->bytes.size(); at += headerSize) {
      size_t size = std::min<size_t>(headerSize, wav->bytes.size() - at);
      Buffer& b = buffer(DWORD(size));
      std::copy(wav->bytes.begin() + at, wav->bytes.begin() + at + size, b.data.begin());
      parts.push_back(&b);
    }
    if (loops) {
      parts.front()->header.dwFlags |= WHDR_BEGINLOOP;
      parts.front()->header.dwLoops = loops;
      parts.back()->header.dwFlags |= WHDR_ENDLOOP;
    }
    for (Buffer* b : parts) ASSERT_EQ(add(client, *b), MMSYSERR_NOERROR);
    ASSERT_TRUE(waitReturned(parts.size()));
    ASSERT_EQ(close(client), MMSYSERR_NOERROR);
  }
};

TEST_F(WaveRoundTripTest, WavFilePlayedThroughTheDriverReachesTheSinkByteForByte) {
  struct Case {
    const char* label;
    WAVEFORMATEX format;
    size_t frames;
    DWORD headerSize;
    DWORD loops;
    size_t times;
  };
  const Case cases[] = {
      {"16-bit stereo in headers that cut frames", pcm(22050, 16, 2), 12503, 12001, 0, 1},
      {"8-bit mono in one header", pcm(11025, 8, 1), 30011, 40000, 0, 1},
      {"one header looped three times", pcm(44100, 16, 1), 10007, 30000, 3, 3},
      {"three headers looped twice", pcm(22050, 8, 2), 9001, 7000, 2, 2},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.clearCallbacks();
    card::WavData original = randomWav(c.format, c.frames, seed++);
    ASSERT_TRUE(card::writeWavFile(file("in.wav"), original));
    auto sink = std::make_shared<card::WavFileSink>(file("out.wav"));
    out().setSink(sink);
    play(file("in.wav"), c.headerSize, c.loops);
    out().setSink(nullptr);
    sink->close();
    ASSERT_TRUE(sink->ok()) << sink->error();

    std::string error;
    auto played = card::readWavFile(file("out.wav"), &error);
    ASSERT_TRUE(played) << error;
    EXPECT_EQ(played->format.nChannels, c.format.nChannels);
    EXPECT_EQ(played->format.nSamplesPerSec, c.format.nSamplesPerSec);
    EXPECT_EQ(played->format.wBitsPerSample, c.format.wBitsPerSample);
    ASSERT_EQ(played->bytes.size(), original.bytes.size() * c.times);
    EXPECT_TRUE(played->bytes == repeat(original.bytes, c.times));
  }
}

class WaveRecordRoundTripTest : public WaveInFixture {};

TEST_F(WaveRecordRoundTripTest, WavFileAsTheSourceIsRecordedByteForByte) {
  const WAVEFORMATEX format = pcm(22050, 16, 2);
  card::WavData original = randomWav(format, 7001, 42);
  auto path = bench.root() / "source.wav";
  ASSERT_TRUE(card::writeWavFile(path, original));
  auto source = std::make_shared<card::WavFileSource>(path);
  ASSERT_TRUE(source->ok()) << source->error();
  in().setMode(card::WaveMode::Fast);
  in().setSource(source);

  DWORD_PTR client = 0;
  ASSERT_EQ(open(&client, source->fileFormat()), MMSYSERR_NOERROR);
  std::vector<Buffer*> parts;
  for (int i = 0; i < 3; i++) parts.push_back(&buffer(10000, 0xEE));
  for (Buffer* b : parts) ASSERT_EQ(add(client, *b), MMSYSERR_NOERROR);
  ASSERT_EQ(bench.wid(0, WIDM_START, client), MMSYSERR_NOERROR);
  ASSERT_TRUE(waitReturned(3));
  Bytes recorded;
  for (Buffer* b : parts) {
    ASSERT_EQ(b->header.dwBytesRecorded, 10000u);
    recorded.insert(recorded.end(), b->data.begin(), b->data.end());
  }
  // 28004 bytes of file, then silence.
  ASSERT_EQ(original.bytes.size(), 28004u);
  EXPECT_TRUE(Bytes(recorded.begin(), recorded.begin() + 28004) == original.bytes);
  EXPECT_EQ(Bytes(recorded.begin() + 28004, recorded.end()), Bytes(30000 - 28004, 0));
  EXPECT_TRUE(source->finished());
}

}  // namespace
