// zkctl as a user runs it: the built program in a process of its own, on a
// machine in a fresh folder, with the card in its fast mode. What it plays
// must reach the card's WAV file byte for byte, what it records must have the
// asked length and format, and every failure must exit nonzero with a message
// that names the status.
#include "card/wave_file.h"

#include "tests/zkctl/shell.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Checks the card's data path with exact numbers: noise made from a fixed seed goes in through WAV
// files, and the bytes, lengths and formats that come out are compared with values worked out
// beforehand. MIDI, volume and mixer commands are checked through their printed lines instead,
// which lines() first strips of column padding and contains() then matches whole. Each test
// installs the driver on its own machine before anything else, and each command after that is a
// new process. Most tests are tables of cases run in a loop, with the label traced so that a
// failure names its row.
WAVEFORMATEX pcm(DWORD rate, WORD bits, WORD channels) { return card::pcmFormat(rate, bits, channels); }

// Noise makes a lost, repeated or swapped block show up as a difference, which silence or a
// regular wave could hide. The same seed gives the same bytes on each run, so a failure can be
// repeated.
card::WavData randomWav(const WAVEFORMATEX& format, size_t frames, unsigned seed) {
  card::WavData wav{format, Bytes(frames * format.nBlockAlign)};
  std::mt19937 random(seed);
  for (auto& byte : wav.bytes) byte = uint8_t(random());
  return wav;
}

// Builds what a looped header should have put out: the same bytes times over, with nothing between
// the rounds.
Bytes repeat(const Bytes& bytes, size_t times) {
  Bytes result;
  for (size_t i = 0; i < times; i++) result.insert(result.end(), bytes.begin(), bytes.end());
  return result;
}

// The output's lines with runs of spaces made one, so that column widths do
// not matter.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string words, word;
    // Extraction with >> skips any run of white space, so "0:   VelaTone Mixer" becomes "0:
    // VelaTone Mixer". Expected lines must therefore be written with single spaces and no indent.
    std::istringstream split(line);
    while (split >> word) words += (words.empty() ? "" : " ") + word;
    result.push_back(words);
  }
  return result;
}

// The whole line must be equal, not just a part of it, so a wrong number at the end of a line is
// not missed.
bool contains(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}

using zkctltest::Outcome;

class ZkctlTest : public zkctltest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // Without this check a failure to make the folder would still be followed by an install,
    // because the ASSERT in the base class returns only from that SetUp.
    if (HasFatalFailure()) return;
    // The card runs once its driver is installed, as on a real machine.
    Outcome install = zkctl({"install", "--yes"});
    ASSERT_EQ(install.exitCode, 0) << install;
  }

  // zkctl with the machine in the test's folder and the given arguments.
  Outcome zkctl(const std::vector<std::string>& args) { return runZkctl(args, false); }
};

TEST_F(ZkctlTest, PlayPutsTheFileIntoTheCardsFileByteForByte) {
  struct Case {
    // loops 0 stands for leaving the option out, which plays the file once.
    const char* label;
    WAVEFORMATEX format;
    size_t frames;
    int loops;
  };
  const Case cases[] = {
      // 120044 bytes: eight headers through the four the tool cycles, the last one short.
      {"16-bit stereo through cycled headers", pcm(22050, 16, 2), 30011, 0},
      {"8-bit mono in one header looped three times", pcm(11025, 8, 1), 9001, 3},
  };
  unsigned seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The seed moves on with each row, so output left in the shared out.wav by one row cannot pass
    // for the next.
    card::WavData original = randomWav(c.format, c.frames, seed++);
    ASSERT_TRUE(card::writeWavFile(file("in.wav"), original));
    std::vector<std::string> args = {"play", file("in.wav").string(), "--out", file("out.wav").string(), "--fast"};
    if (c.loops) args.insert(args.end(), {"--loops", std::to_string(c.loops)});
    Outcome run = zkctl(args);
    ASSERT_EQ(run.exitCode, 0) << run;

    // Makes loops 0 count as one round: the first row expects 120044 bytes, the second 9001 * 3 =
    // 27003.
    const size_t times = std::max(c.loops, 1);
    const size_t played = original.bytes.size() * times;
    auto out = lines(run.out);
    // The position the driver reports and the size of the file written must both equal the bytes
    // handed in, so a card that stops early shows up here before the contents are compared.
    EXPECT_TRUE(contains(out, "position: " + std::to_string(played) + " bytes")) << run;
    EXPECT_TRUE(contains(out, "wrote " + file("out.wav").string() + ": " + std::to_string(played) + " bytes")) << run;

    std::string error;
    auto result = card::readWavFile(file("out.wav"), &error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->format.nSamplesPerSec, c.format.nSamplesPerSec);
    EXPECT_EQ(result->format.wBitsPerSample, c.format.wBitsPerSample);
    EXPECT_EQ(result->format.nChannels, c.format.nChannels);
    // The sizes are settled first, so a failure of the comparison below means wrong content rather
    // than a short file.
    ASSERT_EQ(result->bytes.size(), played);
    EXPECT_TRUE(result->bytes == repeat(original.bytes, times));
  }
}

TEST_F(ZkctlTest, RecordWritesTheAskedLengthInTheAskedFormat) {
  // 4410 frames: exactly 0.4 s at 11025 Hz.
  card::WavData source = randomWav(pcm(11025, 16, 1), 4410, 3);
  ASSERT_TRUE(card::writeWavFile(file("source.wav"), source));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    WAVEFORMATEX format;
    size_t bytes;
    bool fromSource;
  };
  // Half a frame is dropped, not rounded up: 0.5 s at 11025 Hz is 5512.5 frames and gives 5512.
  // The second row leaves out rate and bits and so also pins the defaults, 22050 Hz and 16 bits:
  // 0.25 s is again 5512 frames, here of 4 bytes. The third row gives no format at all and must
  // take the file's own.
  const Case cases[] = {
      {"a 1 kHz tone, 8-bit mono",
       {"--seconds", "0.5", "--rate", "11025", "--bits", "8", "--tone", "1000"},
       pcm(11025, 8, 1),
       5512,
       false},
      {"the default tone, 16-bit stereo", {"--seconds", "0.25", "--channels", "2"}, pcm(22050, 16, 2), 5512 * 4, false},
      {"a WAV file, in its own format",
       {"--seconds", "0.4", "--in", file("source.wav").string()},
       source.format,
       source.bytes.size(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"record", file("rec.wav").string(), "--fast"};
    // The options of the row follow the common ones, so each row lists only what sets it apart.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = zkctl(args);
    ASSERT_EQ(run.exitCode, 0) << run;
    EXPECT_TRUE(contains(lines(run.out), "position: " + std::to_string(c.bytes) + " bytes")) << run;

    std::string error;
    auto recorded = card::readWavFile(file("rec.wav"), &error);
    ASSERT_TRUE(recorded) << error;
    EXPECT_EQ(recorded->format.nSamplesPerSec, c.format.nSamplesPerSec);
    EXPECT_EQ(recorded->format.wBitsPerSample, c.format.wBitsPerSample);
    EXPECT_EQ(recorded->format.nChannels, c.format.nChannels);
    ASSERT_EQ(recorded->bytes.size(), c.bytes);
    // A recording from the WAV file can be compared exactly. The tones are only measured, since
    // their exact samples are not fixed here.
    if (c.fromSource) {
      EXPECT_TRUE(recorded->bytes == source.bytes);
      continue;
    }
    // A tone at half amplitude swings over about half the scale; silence does not move.
    int low = INT32_MAX, high = INT32_MIN;
    // Steps by whole frames and reads only the first channel.
    for (size_t at = 0; at + c.format.nBlockAlign <= recorded->bytes.size(); at += c.format.nBlockAlign) {
      const uint8_t* frame = &recorded->bytes[at];
      // Brings both widths to the range -128 to 127: an 8-bit byte 0xC0 gives 192 - 128 = 64, and
      // a 16-bit 0x4000 gives 16384 / 256 = 64.
      int sample = c.format.wBitsPerSample == 8 ? frame[0] - 0x80 : int16_t(frame[0] | frame[1] << 8) / 256;
      low = std::min(low, sample);
      high = std::max(high, sample);
    }
    // Half amplitude runs from about -64 to 64, a swing near 128. The limit of 96 leaves room for
    // rounding, while silence, with a swing of 0, still fails.
    EXPECT_GT(high - low, 96) << "from " << low << " to " << high;
  }
}

TEST_F(ZkctlTest, VolumeSetIsReadBackThroughTheDriver) {
  // The two channels take different notations, a plain hexadecimal value and a percentage. 75% of
  // 65535 is 49151.25, which becomes 49151 or 0xBFFF.
  Outcome set = zkctl({"volume", "0x4000", "75%"});
  ASSERT_EQ(set.exitCode, 0) << set;
  EXPECT_EQ(lines(set.out),
            std::vector<std::string>{"auxiliary device 0 volume: left 0x4000 (25%), right 0xBFFF (75%)"});

  // Each run starts the card afresh, at full volume.
  Outcome get = zkctl({"volume"});
  ASSERT_EQ(get.exitCode, 0) << get;
  EXPECT_EQ(lines(get.out),
            std::vector<std::string>{"auxiliary device 0 volume: left 0xFFFF (100%), right 0xFFFF (100%)"});
}

TEST_F(ZkctlTest, MidiSendShowsWhatTheCardPlayed) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> out;
  };
  // The first row adds up to 3 + 2 + 2 + 1 + 1 = 9 bytes in 5 messages. 3E 00 borrows the status
  // 90, and F8, a real-time byte, leaves the status C5 in force, so 13 alone is a complete message
  // after it. Bytes may come as separate arguments or joined by spaces or commas. The long message
  // reaches the card one byte per request.
  const Case cases[] = {
      {"short messages, one under running status, one after a real-time byte",
       {"90", "3C", "40", "3E 00", "C5,0x12", "F8", "13"},
       {"MIDI output 0: sent 5 short messages, 9 bytes",
        "card played 9 bytes in 5 requests: [90 3C 40] [3E 00] [C5 12] [F8] [13]"}},
      {"one long message",
       {"--long", "F0", "7E", "01", "F7"},
       {"MIDI output 0: sent a long message of 4 bytes, MOM_DONE received",
        "card played 4 bytes in 4 requests: [F0] [7E] [01] [F7]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"midi-send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = zkctl(args);
    ASSERT_EQ(run.exitCode, 0) << run;
    // The complete output is compared, so an extra request or a status byte put back in would
    // fail.
    EXPECT_EQ(lines(run.out), c.out) << run;
  }
}

TEST_F(ZkctlTest, MidiMonitorPrintsEachCallbackWithItsTime) {
  // The items with @ set the time in milliseconds for what follows and are not bytes, which leaves
  // 14 injected bytes. The final 90 is there only to cut off the message begun by F0; it has no
  // data of its own and so prints no line.
  Outcome run = zkctl({"midi-monitor", "--inject", "90", "3C", "40", "@15", "3E", "00", "F0 7E 01 F7", "3C", "@20",
                       "F0", "01", "02", "90"});
  ASSERT_EQ(run.exitCode, 0) << run;
  const std::vector<std::string> expected = {
      "MIDI input 0: injected 14 bytes",
      "0 ms MIM_DATA 90 3C 40",
      // Running status, stamped when its first data byte came.
      "15 ms MIM_DATA 90 3E 00",
      "15 ms MIM_LONGDATA F0 7E 01 F7 (4 bytes)",
      // The system exclusive message ended the running status.
      "15 ms MIM_ERROR 3C",
      // Cut by a status byte: the second buffer goes back with what it holds.
      "20 ms MIM_LONGERROR F0 01 02 (3 bytes)",
      "MIDI input 0: stopped, reset (0 buffers handed back empty) and closed",
  };
  // The order counts here too: callbacks must appear as the bytes caused them. Both long buffers
  // are used up, one by the complete message and one by the cut one, which is why none comes back
  // empty.
  EXPECT_EQ(lines(run.out), expected) << run;
}

TEST_F(ZkctlTest, FailuresExitNonzeroWithAMessage) {
  // A valid file, so that the rows using it fail for the device or the output path and not for
  // their input.
  ASSERT_TRUE(card::writeWavFile(file("in.wav"), randomWav(pcm(22050, 16, 1), 1000, 1)));
  std::ofstream(file("text.wav")) << "not a sound file\n";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  // Exit code 1 stands for a file or driver call that failed, 2 for arguments turned down. Driver
  // failures must name the device, the message sent and the status with its number, so that a user
  // can look the status up.
  const Case cases[] = {
      {"a missing file", {"play", file("missing.wav").string(), "--fast"}, 1, "cannot read"},
      {"a file that is no WAV file", {"play", file("text.wav").string(), "--fast"}, 1, "cannot read"},
      {"a wave output the driver does not have",
       {"play", file("in.wav").string(), "--device", "3", "--out", file("out.wav").string(), "--fast"},
       1,
       "wave output 3: WODM_OPEN answered MMSYSERR_BADDEVICEID (2)"},
      {"an output file that cannot be written, with the device open",
       {"play", file("in.wav").string(), "--out", file("no/such/folder/out.wav").string(), "--fast"},
       1,
       "cannot write"},
      {"a format the card refuses",
       {"record", file("rec.wav").string(), "--seconds", "1", "--bits", "24", "--fast"},
       1,
       "wave input 0: WIDM_OPEN answered WAVERR_BADFORMAT (32)"},
      {"an auxiliary device the driver does not have",
       {"volume", "--device", "1"},
       1,
       "auxiliary device 1: AUXDM_GETVOLUME answered MMSYSERR_BADDEVICEID (2)"},
      {"a MIDI output the driver does not have",
       {"midi-send", "--device", "2", "90", "3C", "40"},
       1,
       "MIDI output 2: MODM_OPEN answered MMSYSERR_BADDEVICEID (2)"},
      {"an incomplete MIDI message", {"midi-send", "90", "3C"}, 2, "message 90 3C is incomplete"},
      {"a volume out of range", {"volume", "70000", "0"}, 2, "LEFT must be from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome run = zkctl(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run;
    // Messages belong on standard error; text on standard output would not satisfy this.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run;
  }
  // Nothing was played, so nothing was written.
  EXPECT_FALSE(fs::exists(file("out.wav")));
  // The refused recording must not leave an empty file behind either.
  EXPECT_FALSE(fs::exists(file("rec.wav")));
}

TEST_F(ZkctlTest, MixerTableShowsLinesControlsAndItems) {
  Outcome run = zkctl({"mixer"});
  ASSERT_EQ(run.exitCode, 0) << run;
  // The table is indented and padded, so it is checked line by line after the spaces are reduced,
  // and only for chosen lines.
  auto out = lines(run.out);
  EXPECT_TRUE(contains(out, "mixer 0: VelaTone Mixer, 2 destinations")) << run;
  EXPECT_TRUE(contains(out, "destination 0: Speaker Output [speakers, 2 channels, active] (line 0)")) << run;
  // The values are those of a freshly started card. 49152 of 65535 is shown as 75%, one value for
  // each of the two channels.
  EXPECT_TRUE(contains(out, "Speakers/Volume #0: volume, 0..65535, 32 steps = 49152 (75%) 49152 (75%)")) << run;
  EXPECT_TRUE(contains(out, "source 0: Wave Output [wave output, 2 channels, active, source, feeds wave output "
                            "\"VelaTone Wave Out\"] (line 2)"))
      << run;
  EXPECT_TRUE(contains(out, "Microphone/Mute #15: mute, off/on = on")) << run;
  EXPECT_TRUE(contains(out, "Recording/Source #4: multiplexer, 5 items = Microphone")) << run;
  EXPECT_TRUE(
      contains(out, "items: Microphone, Line Input, CD Audio, Wavetable Synthesizer, Auxiliary Input"))
      << run;

  // The device list must agree with the mixer table on the name and on the two destinations.
  Outcome devices = zkctl({"devices"});
  ASSERT_EQ(devices.exitCode, 0) << devices;
  auto listed = lines(devices.out);
  EXPECT_TRUE(contains(listed, "Mixer devices: 1")) << devices;
  EXPECT_TRUE(contains(listed, "0: VelaTone Mixer")) << devices;
  EXPECT_TRUE(contains(listed, "destinations: 2")) << devices;
}

TEST_F(ZkctlTest, MixerSetTakesEachKindOfValue) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* shown;
  };
  // Controls can be named by line and short name, by long name or by number, and case does not
  // matter. 50% of 65535 is 32767.5 and becomes 32768; 0x1000 and 4096 are the same value, about
  // 6%. Items count from 0, so 1 is Line Input, the second in the multiplexer's list.
  const Case cases[] = {
      {"a percentage for both channels", {"Wave/Volume", "50%"}, "Wave/Volume = 32768 (50%) 32768 (50%)"},
      {"one value per channel", {"Speakers/Volume", "0x1000,4096"}, "Speakers/Volume = 4096 (6%) 4096 (6%)"},
      {"a switch", {"speakers/mute", "on"}, "Speakers/Mute = on"},
      {"an item by name, the control by its long name", {"Recording Source", "cd audio"},
       "Recording/Source = CD Audio"},
      {"an item by number, the control by id", {"#4", "1"}, "Recording/Source = Line Input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"mixer", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = zkctl(args);
    ASSERT_EQ(run.exitCode, 0) << run;
    // The reply uses the control's own spelling whatever form was typed, so speakers/mute comes
    // back as Speakers/Mute.
    EXPECT_TRUE(contains(lines(run.out), c.shown)) << run;
  }
}

TEST_F(ZkctlTest, MixerMistakesAreReported) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  // Arguments that do not fit the control give exit code 2, while the mixer that does not exist
  // gives 1. The limits come from the control itself: 65535 is the top of the volume range, and
  // the 2 in the message is its number of channels.
  const Case cases[] = {
      {"an unknown control", {"mixer", "set", "Wave/Loudness", "1"}, 2, "no control named Wave/Loudness"},
      {"a value out of range", {"mixer", "set", "Wave/Volume", "70000"}, 2, "VALUE must be from 0 to 65535"},
      {"a switch given a number", {"mixer", "set", "Wave/Mute", "2"}, 2, "VALUE: on or off"},
      {"an item the multiplexer lacks", {"mixer", "set", "Recording/Source", "Telephone"}, 2, "VALUE"},
      {"three values for two channels", {"mixer", "set", "Wave/Volume", "1,2,3"}, 2, "give one value or 2"},
      {"a mixer the driver does not have", {"mixer", "--device", "1"}, 1, "no mixer 1"},
      {"an unknown subcommand", {"mixer", "turn"}, 2, "unknown mixer command turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome run = zkctl(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run;
  }
}

TEST_F(ZkctlTest, MixerWatchPrintsEachChangeAsItComes) {
  // --count matches the three changes given after --knob, so the watch ends by itself once it has
  // seen them all. One change is made for each kind of control: volume, switch and multiplexer.
  Outcome run = zkctl({"mixer", "watch", "--count", "3", "--knob", "Wave/Volume=25%", "Speakers/Mute=on",
                       "Recording/Source=Auxiliary Input"});
  ASSERT_EQ(run.exitCode, 0) << run;
  auto out = lines(run.out);
  // 25% of 65535 is 16383.75, which is rounded to 16384 for both channels.
  EXPECT_TRUE(contains(out, "control change: Wave/Volume = 16384 (25%) 16384 (25%)")) << run;
  EXPECT_TRUE(contains(out, "control change: Speakers/Mute = on")) << run;
  EXPECT_TRUE(contains(out, "control change: Recording/Source = Auxiliary Input")) << run;
  // The closing count shows that no change was reported twice.
  EXPECT_TRUE(contains(out, "3 changes")) << run;
}

TEST_F(ZkctlTest, MixerDotWritesTheTopologyAsAGraph) {
  Outcome run = zkctl({"mixer", "--dot", file("mixer.dot").string()});
  ASSERT_EQ(run.exitCode, 0) << run;
  std::ifstream in(file("mixer.dot"));
  std::string graph{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // rfind with start position 0 can match only at the very beginning, so the result 0 means the
  // file starts with this text.
  EXPECT_EQ(graph.rfind("digraph mixer {", 0), 0u) << graph;
  // The doubled backslashes put a backslash and an n into the file, which is how DOT writes a line
  // break inside a label. The node number is the line number the mixer table prints, 2 for Wave
  // Output.
  EXPECT_NE(graph.find("line2 [label=\"Wave Output\\nwave output\\nVolume: 65535 (100%) 65535 (100%)\\nMute: off\""),
            std::string::npos)
      << graph;
  // Each source feeds its destination; the recording source chosen is drawn bold.
  EXPECT_NE(graph.find("line2 -> line0;"), std::string::npos) << graph;
  EXPECT_NE(graph.find("line8 -> line1 [style=bold"), std::string::npos) << graph;
  // The semicolon straight after the target shows that a source not chosen gets no style.
  EXPECT_NE(graph.find("line9 -> line1;"), std::string::npos) << graph;
  // The picture comes only where Graphviz is installed.
  bool haveDot = std::system("command -v dot >/dev/null 2>&1") == 0;
  // The test holds with or without Graphviz: the picture must exist exactly when the shell finds
  // dot, and a missing dot must not make the command fail.
  EXPECT_EQ(fs::exists(file("mixer.svg")), haveDot) << run;
  if (haveDot) {
    EXPECT_TRUE(contains(lines(run.out), "wrote " + file("mixer.dot").string() + " and " + file("mixer.svg").string()));
  }
}

}  // namespace
