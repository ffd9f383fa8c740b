// MIDI files played through modMessage to the card's synthesizer: the file's
// tempo changes decide when each note starts, measured on the card's own
// clock (the frames the synthesizer had made when the message arrived), and
// the default waveset, Debian's General MIDI bank, plays notes at their
// pitch with a program change changing the sound.
#include "card/fluid_synth.h"
#include "host/zkctl/midi_file.h"
#include "host/zkctl/midi_play.h"
#include "tests/midi/midi_helpers.h"
#include "tests/sound/soundfont.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace soundtest;
namespace fs = std::filesystem;

// Builds a MIDI variable-length number from its low end: the last byte has its top bit clear, and
// each higher group of seven bits goes in front with the top bit set. 480 gives 0x60, then 3 is
// left and becomes 0x83, so the bytes are 83 60. Zero still gives one byte.
Bytes varLength(uint32_t value) {
  Bytes out = {uint8_t(value & 0x7F)};
  while (value >>= 7) out.insert(out.begin(), uint8_t(0x80 | (value & 0x7F)));
  return out;
}

struct TrackEvent {
  uint32_t tick;
  Bytes bytes;
};

// Turns absolute ticks into the deltas a track stores. Events must come in tick order: an earlier
// tick after a later one would wrap the unsigned subtraction into a huge delta.
Bytes track(const std::vector<TrackEvent>& events) {
  Bytes body;
  uint32_t at = 0;
  for (const auto& e : events) {
    Bytes delta = varLength(e.tick - at);
    body.insert(body.end(), delta.begin(), delta.end());
    body.insert(body.end(), e.bytes.begin(), e.bytes.end());
    at = e.tick;
  }
  // The end-of-track event is added here, so callers leave it out, and it must go in before the
  // chunk's big-endian length is taken from the body.
  body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
  Bytes out = {'M', 'T', 'r', 'k', uint8_t(body.size() >> 24), uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
               uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The tempo event holds 24 bits, high byte first, so anything above 0xFFFFFF loses its top bits.
// 500000 is 0x07A120 and is stored as 07 A1 20.
Bytes tempo(uint32_t microsecondsPerQuarter) {
  return {0xFF, 0x51, 0x03, uint8_t(microsecondsPerQuarter >> 16), uint8_t(microsecondsPerQuarter >> 8),
          uint8_t(microsecondsPerQuarter)};
}

Bytes midiFile(uint16_t division, const std::vector<Bytes>& tracks) {
  // Format 0 for a single track, format 1 when there are several. The track count is written into
  // one byte, so at most 255 tracks fit.
  Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(tracks.size() > 1 ? 1 : 0), 0, uint8_t(tracks.size()),
               uint8_t(division >> 8), uint8_t(division)};
  for (const auto& t : tracks) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// A conductor track with three tempos and a melody track whose notes fall on
// every beat, partly in running status: 480 ticks a beat at 120, then 60,
// then 240 beats a minute.
Bytes tempoSong() {
  // 960 ticks are two beats: the first two last 0.5 s each, the next two 1 s each, so the last
  // tempo starts at 3.0 s and beat 5 falls at 3.25 s.
  Bytes conductor = track({{0, tempo(500000)}, {960, tempo(1000000)}, {1920, tempo(250000)}});
  std::vector<TrackEvent> notes = {{0, {0xC0, 0x00}}};
  for (uint32_t beat = 0; beat < 6; ++beat) {
    notes.push_back({beat * 480, {0x90, uint8_t(60 + beat), 100}});
    // Without a status byte of its own, the event depends on the 0x90 pushed just before it;
    // nothing may come between the two.
    notes.push_back({beat * 480 + 240, {uint8_t(60 + beat), 0}});  // running status: a note-on at velocity 0
  }
  return midiFile(480, {conductor, track(notes)});
}

// When each beat starts, from the tempos above.
constexpr double kBeatTimes[] = {0.0, 0.5, 1.0, 2.0, 3.0, 3.25};

class MidiPlayTest : public ::testing::Test {
 protected:
  MidiPlayTest() : bench(withSynthesizer()) {
    device().setRenderer(renderer);
    renderer->setSink(sink);
  }
  // Runs before any member is destroyed, so the device lets go of the renderer while bench,
  // renderer and sink still exist.
  ~MidiPlayTest() override { device().setRenderer(nullptr); }

  // The cast is unchecked: it relies on the device of that name, present because the bench was
  // built with the synthesizer, being a MidiOutDevice.
  card::MidiOutDevice& device() { return static_cast<card::MidiOutDevice&>(*bench.card().device(u"zkSynth0")); }
  fs::path write(const char* name, const Bytes& bytes) {
    fs::path path = bench.root() / name;
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // loader gets its path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }


  // Opens, plays and closes in one go, so a waveset must be installed and chosen first. It returns
  // a value, which rules out ASSERT macros; a failed open is recorded and the run goes on.
  zkctl::PlayResult play(const zkctl::MidiSong& song) {
    DWORD_PTR client = 0;
    EXPECT_EQ(zkctl::openMidiOut(bench.driver(), kSynth, &client), MMSYSERR_NOERROR) << device().wavesetError();
    zkctl::SynthClock clock(*renderer);  // manual: waiting renders up to the time
    size_t ticks = 0;
    auto result = zkctl::playSong(bench.driver(), kSynth, client, song, clock, [&](double) { ++ticks; });
    EXPECT_GT(ticks, song.length / 0.1 - 1);  // the progress heard of every tenth of a second
    // Half a second more is rendered before the close, so the sink also holds what sounds after
    // the last message.
    renderer->advanceTo(renderer->clock() + 0.5);
    EXPECT_EQ(bench.mod(kSynth, MODM_CLOSE, client), MMSYSERR_NOERROR);
    return result;
  }

  static constexpr UINT kSynth = 1;
  testbench::Bench bench;
  // The rate has to stay equal to the 44100 by which the tests turn seconds into sample indexes.
  std::shared_ptr<card::FluidSynthRenderer> renderer =
      std::make_shared<card::FluidSynthRenderer>(card::SynthOptions{44100, false});
  struct Sink : card::WaveSink {
    void write(const uint8_t* data, size_t size) override {
      // A frame is four bytes, left then right, 16 bits each with the low byte first; the right
      // one is dropped. Bytes 00 40 make 0x4000, stored as 0.5. One entry per frame keeps the
      // index equal to the frame number, provided each write brings whole frames.
      for (size_t i = 0; i + 3 < size; i += 4) left.push_back(float(int16_t(data[i] | data[i + 1] << 8)) / 32768.0f);
    }
    std::vector<float> left;
  };
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
};

TEST_F(MidiPlayTest, FileTimesFollowItsTempoChanges) {
  std::string error;
  auto song = zkctl::loadMidiFile(write("tempo.mid", tempoSong()), &error);
  ASSERT_TRUE(song) << error;
  EXPECT_EQ(song->tempoChanges, 3u);
  EXPECT_EQ(song->tracks, 2);
  std::vector<double> noteOns;
  // Note-ons at velocity 0 end notes, so they are left out and one start per beat remains.
  for (const auto& e : song->events)
    if ((e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] != 0) noteOns.push_back(e.seconds);
  ASSERT_EQ(noteOns.size(), std::size(kBeatTimes));
  for (size_t i = 0; i < noteOns.size(); ++i) EXPECT_NEAR(noteOns[i], kBeatTimes[i], 1e-6) << "beat " << i;
}

TEST_F(MidiPlayTest, NotesReachTheSynthesizerAtTheFilesTimesOnTheCardsClock) {
  installWaveset(bench, 2, u"sine.qws", makeWaveset("Sine", makeSoundFont({{0, 69}})));
  chooseWaveset(bench, 2);
  std::string error;
  auto song = zkctl::loadMidiFile(write("tempo.mid", tempoSong()), &error);
  ASSERT_TRUE(song) << error;
  auto result = play(*song);
  EXPECT_EQ(result.status, MMSYSERR_NOERROR) << result.failedMessage;
  // One program change, six note-ons and six note-offs; the tempo events are not sent as messages.
  EXPECT_EQ(result.shortMessages, 13u);

  const auto requests = device().playRequests();
  const auto times = device().playTimes();
  // Requests and times are paired by index below, so their counts must match.
  ASSERT_EQ(requests.size(), times.size());
  std::vector<double> noteOns;
  for (size_t i = 0; i < requests.size(); ++i)
    if (requests[i].size() == 3 && requests[i][0] == 0x90 && requests[i][2] != 0) noteOns.push_back(times[i]);
  ASSERT_EQ(noteOns.size(), std::size(kBeatTimes));
  for (size_t i = 0; i < noteOns.size(); ++i) EXPECT_NEAR(noteOns[i], kBeatTimes[i], 0.002) << "beat " << i;
  // And the sound starts there: silence just before each beat's note, sound just after.
  for (size_t i = 1; i < noteOns.size(); ++i) {
    SCOPED_TRACE(i);
    auto at = size_t(kBeatTimes[i] * 44100);
    float before = 0, after = 0;
    // The windows reach 10 ms to each side of the beat but leave out the nearest 64 frames, about
    // 1.5 ms, as tolerance. Beat 1 is frame 22050, so silence is checked from 21609 to 21985.
    for (size_t f = at - 441; f < at - 64; ++f) before = std::max(before, std::fabs(sink->left[f]));
    for (size_t f = at + 64; f < at + 441; ++f) after = std::max(after, std::fabs(sink->left[f]));
    EXPECT_LT(before, 0.001);
    EXPECT_GT(after, 0.01);
  }
}

TEST_F(MidiPlayTest, SystemExclusiveGoesAsOneLongMessage) {
  installWaveset(bench, 2, u"sine.qws", makeWaveset("Sine", makeSoundFont({{0, 69}})));
  chooseWaveset(bench, 2);
  // GM system on, then a note.
  Bytes file = midiFile(96, {track({{0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, {10, {0x90, 69, 100}},
                                    {96, {0x80, 69, 0}}})});
  std::string error;
  auto song = zkctl::loadMidiFile(write("sysex.mid", file), &error);
  ASSERT_TRUE(song) << error;
  auto result = play(*song);
  EXPECT_EQ(result.longMessages, 1u);
  EXPECT_EQ(result.shortMessages, 2u);
  const auto requests = device().playRequests();
  // Six single bytes of the long message and two notes, which also keeps the indexing below in
  // range.
  ASSERT_GE(requests.size(), 8u);
  // The driver sends a long message a byte at a time.
  Bytes sysex;
  for (size_t i = 0; i < 6; ++i) sysex.insert(sysex.end(), requests[i].begin(), requests[i].end());
  EXPECT_EQ(sysex, (Bytes{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
}

TEST_F(MidiPlayTest, FileThatIsNotMidiIsRefusedSayingWhat) {
  std::string error;
  EXPECT_FALSE(zkctl::loadMidiFile(write("text.mid", Bytes(100, 'x')), &error));
  EXPECT_NE(error.find("text.mid"), std::string::npos) << error;
  EXPECT_NE(error.find("Standard MIDI File"), std::string::npos) << error;
  EXPECT_NE(error.find("MThd"), std::string::npos) << error;  // what is wrong with it
  Bytes cut = tempoSong();
  // The track header still announces the full length, so the last track now runs beyond the file.
  cut.resize(cut.size() - 10);
  EXPECT_FALSE(zkctl::loadMidiFile(write("cut.mid", cut), &error));
  EXPECT_NE(error.find("past the end"), std::string::npos) << error;
  Bytes onlyTempo = midiFile(96, {track({{0, tempo(500000)}})});
  EXPECT_FALSE(zkctl::loadMidiFile(write("empty.mid", onlyTempo), &error));
  EXPECT_NE(error.find("no MIDI messages"), std::string::npos) << error;
}

// The default waveset: Debian's General MIDI bank in the waveset the build makes.
class DefaultWavesetTest : public MidiPlayTest {
 protected:
  void SetUp() override {
    Bytes stdw = readFile(ZK_DEFAULT_WAVESET);
    // readFile gives no bytes for a missing file as well as an empty one, so either skips the
    // test.
    if (stdw.empty()) GTEST_SKIP() << "no default waveset was built (" << ZK_DEFAULT_WAVESET << ")";
    installWaveset(bench, 2, u"stdw.qws", stdw, u"Default");
    chooseWaveset(bench, 2);
    ASSERT_EQ(zkctl::openMidiOut(bench.driver(), kSynth, &client), MMSYSERR_NOERROR) << device().wavesetError();
  }
  void TearDown() override { EXPECT_EQ(bench.mod(kSynth, MODM_CLOSE, client), MMSYSERR_NOERROR); }
  // Plays one note and returns 0.1 s to 0.6 s after its start, 22050 samples that leave out the
  // attack and stop at the note-off. Rendering on to 1.5 s gives the release time to fade before a
  // following call.
  std::vector<float> note(uint8_t program, uint8_t key) {
    EXPECT_EQ(bench.mod(kSynth, MODM_DATA, client, DWORD(0xC0 | program << 8)), MMSYSERR_NOERROR);
    const double start = renderer->clock();
    const size_t from = sink->left.size();
    // Status sits in the low byte, then key, then velocity: key 69 gives 0x644590.
    EXPECT_EQ(bench.mod(kSynth, MODM_DATA, client, DWORD(0x90 | key << 8 | 100 << 16)), MMSYSERR_NOERROR);
    renderer->advanceTo(start + 0.6);
    EXPECT_EQ(bench.mod(kSynth, MODM_DATA, client, DWORD(0x80 | key << 8)), MMSYSERR_NOERROR);
    renderer->advanceTo(start + 1.5);
    return {sink->left.begin() + ptrdiff_t(from + 4410), sink->left.begin() + ptrdiff_t(from + 26460)};
  }
  DWORD_PTR client = 0;
};

TEST_F(DefaultWavesetTest, FluteNoteSoundsAtItsPitch) {
  auto flute = note(73, 69);
  float loudest = 0;
  for (float x : flute) loudest = std::max(loudest, std::fabs(x));
  EXPECT_GT(loudest, 0.02);
  EXPECT_NEAR(strongestFrequency(flute, 44100), 440, 3);
}

TEST_F(DefaultWavesetTest, ProgramChangeChangesTheSound) {
  auto flute = note(73, 69);
  auto organ = note(19, 69);  // church organ: the same key, other partials
  // The same pitch...
  EXPECT_NEAR(strongestFrequency(organ, 44100, 300, 500), 440, 3);
  // ...but another sound: the share of energy above the fundamental differs.
  auto harmonics = [](const std::vector<float>& x) {
    double total = 0, smooth = 0;
    float previous = 0;
    for (float v : x) {
      total += double(v) * v;
      smooth += double(v - previous) * (v - previous);
      previous = v;
    }
    return smooth / total;
  };
  EXPECT_GT(std::fabs(harmonics(flute) - harmonics(organ)) / harmonics(flute), 0.2)
      << harmonics(flute) << " " << harmonics(organ);
}

}  // namespace
