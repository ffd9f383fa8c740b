// The card's internal synthesizer on FluidSynth, driven through modMessage:
// notes rendered at their pitch, a program change changing what sounds, the
// waveset "current" names being the one that plays, volume and patch caching
// acting on it, and wavesets that cannot be played refused with a message
// that says why. The clock is manual, so every render is exact and quick.
#include "card/fluid_synth.h"
#include "tests/midi/midi_helpers.h"
#include "tests/sound/soundfont.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace soundtest;

// What the synthesizer renders, kept as floats per channel.
class MemorySink : public card::WaveSink {
 public:
  void write(const uint8_t* data, size_t size) override {
    for (size_t i = 0; i + 3 < size; i += 4) {
      left.push_back(float(int16_t(data[i] | data[i + 1] << 8)) / 32768.0f);
      right.push_back(float(int16_t(data[i + 2] | data[i + 3] << 8)) / 32768.0f);
    }
  }
  std::vector<float> left, right;
};

constexpr UINT kSynth = 1;
constexpr double kRate = 44100;

double peak(const std::vector<float>& samples, size_t from = 0) {
  double p = 0;
  for (size_t i = from; i < samples.size(); ++i) p = std::max<double>(p, std::fabs(samples[i]));
  return p;
}

std::vector<float> slice(const std::vector<float>& samples, double from, double to) {
  size_t a = std::min(samples.size(), size_t(from * kRate)), b = std::min(samples.size(), size_t(to * kRate));
  return {samples.begin() + ptrdiff_t(a), samples.begin() + ptrdiff_t(b)};
}

class SynthTest : public ::testing::Test {
 protected:
  SynthTest() : bench(withSynthesizer()) {
    device().setRenderer(renderer);
    renderer->setSink(sink);
  }
  ~SynthTest() override {
    if (client) {
      EXPECT_EQ(bench.mod(kSynth, MODM_CLOSE, client), MMSYSERR_NOERROR);
    }
    device().setRenderer(nullptr);
  }
  card::MidiOutDevice& device() { return static_cast<card::MidiOutDevice&>(*bench.card().device(u"zkSynth0")); }

  DWORD open() { return miditest::openClient(bench, false, &client, testbench::Bench::functionCallback(), kSynth); }
  void close() {
    ASSERT_EQ(bench.mod(kSynth, MODM_CLOSE, client), MMSYSERR_NOERROR);
    client = 0;
  }
  void send(uint8_t status, uint8_t a, uint8_t b = 0) {
    ASSERT_EQ(bench.mod(kSynth, MODM_DATA, client, DWORD(status | a << 8 | b << 16)), MMSYSERR_NOERROR);
  }
  // Plays the key for half a second from now and answers the strongest
  // frequency of its steady part.
  double notePitch(int key, int channel = 0) {
    const double start = renderer->clock();
    send(uint8_t(0x90 | channel), uint8_t(key), 100);
    renderer->advanceTo(start + 0.5);
    send(uint8_t(0x80 | channel), uint8_t(key), 0);
    return strongestFrequency(slice(sink->left, start + 0.1, start + 0.5), kRate);
  }

  testbench::Bench bench;
  std::shared_ptr<card::FluidSynthRenderer> renderer =
      std::make_shared<card::FluidSynthRenderer>(card::SynthOptions{44100, false});
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  DWORD_PTR client = 0;
};

TEST_F(SynthTest, NoteSoundsAtItsPitch) {
  installWaveset(bench, 2, u"sine.qws", makeWaveset("Sine", makeSoundFont({{0, 69}})));
  chooseWaveset(bench, 2);
  ASSERT_EQ(open(), MMSYSERR_NOERROR) << device().wavesetError();
  struct Case {
    const char* label;
    int key;
    double hertz;
  };
  const Case cases[] = {{"A4 at the sample's own key", 69, 440}, {"an octave up", 81, 880}, {"E4", 64, 329.63}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    double pitch = notePitch(c.key);
    EXPECT_NEAR(pitch, c.hertz, 3);
  }
  EXPECT_GT(peak(sink->left), 0.05);
}

TEST_F(SynthTest, ProgramChangeChangesWhatSounds) {
  // Program 1 is the same sine an octave up.
  installWaveset(bench, 2, u"sine.qws", makeWaveset("Sine", makeSoundFont({{0, 69}, {1, 69, 12}})));
  chooseWaveset(bench, 2);
  ASSERT_EQ(open(), MMSYSERR_NOERROR) << device().wavesetError();
  EXPECT_NEAR(notePitch(69), 440, 3);
  send(0xC0, 1);
  EXPECT_NEAR(notePitch(69), 880, 3);
  // Running status after the program change: a note-on whose status was sent before.
  send(0xC0, 0);
  EXPECT_NEAR(notePitch(69), 440, 3);
}

TEST_F(SynthTest, TheWavesetCurrentNamesIsTheOneThatPlays) {
  // The same sine, rooted an octave apart: the key sounds at 440 Hz in one, 880 Hz in the other.
  installWaveset(bench, 2, u"low.qws", makeWaveset("Low", makeSoundFont({{0, 69}})));
  installWaveset(bench, 3, u"high.qws", makeWaveset("High", makeSoundFont({{0, 57}})));
  struct Case {
    DWORD current;
    const char16_t* file;
    double hertz;
  };
  for (const Case& c : {Case{3, u"high.qws", 880}, Case{2, u"low.qws", 440}, Case{3, u"high.qws", 880}}) {
    SCOPED_TRACE(c.current);
    chooseWaveset(bench, c.current);
    ASSERT_EQ(open(), MMSYSERR_NOERROR) << device().wavesetError();
    EXPECT_EQ(renderer->loadedFile(), winapi::systemDirectory() + u"\\" + c.file);
    EXPECT_NEAR(notePitch(69), c.hertz, 3);
    close();
  }
}

TEST_F(SynthTest, WavesetThatCannotPlayIsRefusedSayingWhy) {
  Bytes sf2 = makeSoundFont({{0, 69}});
  Bytes cut(sf2.begin(), sf2.begin() + 200);
  Bytes text(500, 'x');
  Bytes noSignature = makeWaveset("Bad", sf2);
  noSignature[0] = 'X';
  Bytes payloadPastEnd = makeWaveset("Bad", sf2);
  payloadPastEnd.resize(payloadPastEnd.size() - 100);
  struct Case {
    const char* label;
    Bytes file;  // empty: no file at all
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"payload that is not a SoundFont", makeWaveset("Text", text), {"bad.qws", "not a SoundFont 2 bank"}},
      {"SoundFont cut short", makeWaveset("Cut", Bytes(cut.begin(), cut.end())), {"bad.qws", "cut short"}},
      {"not a waveset file", noSignature, {"bad.qws", "QWSF"}},
      {"payload past the end of the file", payloadPastEnd, {"bad.qws", "does not lie inside the file"}},
      {"file missing", {}, {"bad.qws", "cannot open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::u16string path = installWaveset(bench, 2, u"bad.qws", c.file);
    if (c.file.empty()) std::filesystem::remove(winapi::hostPath(path));
    chooseWaveset(bench, 2);
    EXPECT_NE(open(), MMSYSERR_NOERROR);
    client = 0;
    for (const auto& words : c.says) EXPECT_NE(device().wavesetError().find(words), std::string::npos) << device().wavesetError();
    EXPECT_TRUE(renderer->loadedFile().empty());
  }
  // A library entry "current" does not name: the message names the entry.
  chooseWaveset(bench, 9);
  EXPECT_NE(open(), MMSYSERR_NOERROR);
  client = 0;
  EXPECT_NE(device().wavesetError().find("Waveset\\0009"), std::string::npos) << device().wavesetError();
  // No library at all: install the driver.
  bench.deleteTree(card::kWavesetKey);
  EXPECT_NE(open(), MMSYSERR_NOERROR);
  client = 0;
  EXPECT_NE(device().wavesetError().find("zkctl install"), std::string::npos) << device().wavesetError();
}

TEST_F(SynthTest, VolumeActsOnEachChannel) {
  installWaveset(bench, 2, u"sine.qws", makeWaveset("Sine", makeSoundFont({{0, 69}})));
  chooseWaveset(bench, 2);
  ASSERT_EQ(open(), MMSYSERR_NOERROR) << device().wavesetError();
  notePitch(69);
  const double full = peak(sink->left);
  ASSERT_GT(full, 0.05);
  // Left at full, right silent: the low 16 bits are the left channel.
  ASSERT_EQ(bench.mod(kSynth, MODM_SETVOLUME, client, 0x0000FFFF), MMSYSERR_NOERROR);
  size_t from = sink->left.size();
  renderer->advanceTo(renderer->clock() + 1.0);  // the last note's release dies away
  from = sink->left.size();
  notePitch(69);
  EXPECT_NEAR(peak(sink->left, from), full, full * 0.1);
  EXPECT_EQ(peak(sink->right, from), 0.0);
  ASSERT_EQ(bench.mod(kSynth, MODM_SETVOLUME, client, 0x40004000), MMSYSERR_NOERROR);
  renderer->advanceTo(renderer->clock() + 1.0);
  from = sink->left.size();
  notePitch(69);
  EXPECT_NEAR(peak(sink->left, from), full / 4, full * 0.05);
  EXPECT_NEAR(peak(sink->right, from), full / 4, full * 0.05);
}

TEST_F(SynthTest, CachedPatchesStayLoadedUntilUncached) {
  installWaveset(bench, 2, u"sine.qws", makeWaveset("Sine", makeSoundFont({{0, 69}, {1, 69, 12}, {5, 69}})));
  chooseWaveset(bench, 2);
  ASSERT_EQ(open(), MMSYSERR_NOERROR) << device().wavesetError();
  WORD patches[MIDIPATCHSIZE] = {};
  patches[1] = 0x0001;  // channel 0 uses program 1
  patches[5] = 0x0004;
  patches[7] = 0x0001;  // the waveset has no program 7: nothing to keep
  ASSERT_EQ(bench.mod(kSynth, MODM_CACHEPATCHES, client, reinterpret_cast<DWORD_PTR>(patches), MAKELONG(MIDI_CACHE_ALL, 0)),
            MMSYSERR_NOERROR);
  EXPECT_EQ(renderer->cachedPresets(), (std::vector<std::pair<int, int>>{{0, 1}, {0, 5}}));
  // Caching does not play: nothing sounds until a note.
  renderer->advanceTo(0.2);
  EXPECT_EQ(peak(sink->left), 0.0);
  WORD uncache[MIDIPATCHSIZE] = {};
  uncache[5] = 0x0004;
  ASSERT_EQ(bench.mod(kSynth, MODM_CACHEPATCHES, client, reinterpret_cast<DWORD_PTR>(uncache), MAKELONG(MIDI_UNCACHE, 0)),
            MMSYSERR_NOERROR);
  EXPECT_EQ(renderer->cachedPresets(), (std::vector<std::pair<int, int>>{{0, 1}}));
  // The cached program still plays as itself.
  send(0xC0, 1);
  EXPECT_NEAR(notePitch(69), 880, 3);
}

TEST_F(SynthTest, MessagesLandOnTheFrameTheClockShows) {
  installWaveset(bench, 2, u"sine.qws", makeWaveset("Sine", makeSoundFont({{0, 69}})));
  chooseWaveset(bench, 2);
  ASSERT_EQ(open(), MMSYSERR_NOERROR) << device().wavesetError();
  renderer->advanceTo(0.25);
  send(0x90, 69, 127);
  renderer->advanceTo(0.5);
  const auto times = device().playTimes();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_NEAR(times[0], 0.25, 1.0 / kRate);
  // Silence before the note, sound within a block after it.
  EXPECT_EQ(peak(slice(sink->left, 0, 0.25)), 0.0);
  EXPECT_GT(peak(slice(sink->left, 0.25, 0.26)), 0.01);
}

}  // namespace
