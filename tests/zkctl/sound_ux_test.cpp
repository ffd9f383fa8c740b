// zkctl's sound commands as a person meets them, each run as a process of its
// own: progress and level redrawn on a pseudo-terminal, plain lines without
// escape codes through a pipe, nothing with --quiet; WAV files the card cannot
// take converted (or refused with --exact); errors that say what to do; and
// qwswrap making a waveset of a SoundFont bank.
#include "card/wave_file.h"
#include "card/waveset.h"
#include "tests/sound/soundfont.h"
#include "tests/zkctl/shell.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using soundtest::Bytes;

using zkctltest::Outcome;

// Starts the built programs directly with fork and exec, so that standard output can be either a
// real terminal or a pipe, and compares what they print and write. run() starts the child, drain()
// empties its outputs and the exit status is collected last. The fixture installs the driver into
// the test's folder first, since playing and recording need it. writeSine() supplies input whose
// pitch and level are known, so the tests can measure the sound that comes out as well as read the
// messages.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return text;  // end of file, or EIO once the terminal's other side has gone
  }
}

// Runs a program with its standard output on a pseudo-terminal or on a pipe.
Outcome run(const std::vector<std::string>& args, bool terminal) {
  // The pointers borrow the strings in args, which outlive the call. execv needs the list to end
  // with a null pointer.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Standard error gets a pipe in both modes, so even on a terminal the errors stay apart from the
  // redrawn progress.
  int errPipe[2];
  if (pipe(errPipe) != 0) return {};
  int master = -1, outPipe[2] = {-1, -1};
  pid_t pid;
  if (terminal) {
    // The new terminal gets 24 lines of 120 columns, so the width the child can ask for does not
    // depend on where the tests run.
    struct winsize size{24, 120, 0, 0};
    pid = forkpty(&master, nullptr, nullptr, &size);
  } else {
    if (pipe(outPipe) != 0) return {};
    pid = fork();
  }
  if (pid == 0) {
    // forkpty has already put the child's standard output on the terminal, so only the pipe case
    // needs this. The next line then takes standard error off the terminal again.
    if (!terminal) dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  // The parent has to give up its own write ends. A pipe reports end of file only when no writer
  // is left, so drain() would otherwise wait forever after the child had gone.
  close(errPipe[1]);
  if (!terminal) close(outPipe[1]);
  Outcome outcome;
  // Reading comes before waitpid: a child with more output than the channel holds blocks in its
  // write, and a parent already waiting for its exit would never make room.
  outcome.out = drain(terminal ? master : outPipe[0]);
  outcome.err = drain(errPipe[0]);
  close(terminal ? master : outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal keeps the -1 that Outcome starts with, which matches none of the
  // expected codes.
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

// A sine at half scale on every channel, in any format libsndfile writes.
void writeSine(const fs::path& path, int rate, int channels, int subtype, double seconds, double hertz) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed ASSERT returns from this helper only; the calling test goes on. It also requires the
  // helper to return void.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // Samples are interleaved, and the frame count is cut to a whole number before it is multiplied
  // by the channels: 0.5 s at 22050 Hz in stereo gives 11025 frames, 22050 floats.
  std::vector<float> frames(size_t(seconds * rate) * size_t(channels));
  // Dividing the index by the channel count gives the frame, so all channels of a frame carry the
  // same value: in stereo, indexes 6 and 7 are both frame 3.
  for (size_t i = 0; i < frames.size(); ++i)
    frames[i] = float(0.5 * std::sin(2 * M_PI * hertz * double(i / size_t(channels)) / rate));
  sf_writef_float(file, frames.data(), sf_count_t(frames.size() / size_t(channels)));
  sf_close(file);
}

// Splits at line feeds and drops them. A last line without one still counts, and empty text gives
// no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test a machine with the driver installed. Both terminal and pipe runs go through
// zkctl(), which points them at the same machine folder.
class ZkctlSoundTest : public zkctltest::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from there, so without this check the install
    // would run with no folder to work in.
    if (HasFatalFailure()) return;
    // The card runs once its driver is installed, as on a real machine.
    Outcome install = zkctl({"install", "--yes"});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  }
  Outcome zkctl(std::vector<std::string> args, bool terminal = false) {
    // args is a copy, so the caller's list can be used again, as the first test does with play.
    // The program and --root must stand before the command.
    args.insert(args.begin(), {ZKCTL_PATH, "--root", file("machine").string()});
    return run(args, terminal);
  }
};

TEST_F(ZkctlSoundTest, ProgressAndMeterAreRedrawnOnATerminalAndPlainLinesElsewhere) {
  // At 22050 Hz a 441 Hz wave has 50 samples a period. The sample nearest the crest reaches about
  // 0.499, which is -6.04 dB and prints as -6.0 dB.
  writeSine(file("tone.wav"), 22050, 2, SF_FORMAT_PCM_16, 0.5, 441);
  const std::vector<std::string> play = {"play", file("tone.wav").string(), "--fast", "--out", file("out.wav").string()};

  Outcome onTerminal = zkctl(play, true);
  ASSERT_EQ(onTerminal.exitCode, 0) << onTerminal;
  EXPECT_NE(onTerminal.out.find("\r\x1b[K"), std::string::npos) << onTerminal;  // one line redrawn in place
  EXPECT_NE(onTerminal.out.find("█"), std::string::npos) << onTerminal;         // the bar and the meter
  EXPECT_NE(onTerminal.out.find("0:00.5 / 0:00.5"), std::string::npos) << onTerminal;
  EXPECT_NE(onTerminal.out.find("100%  L "), std::string::npos) << onTerminal;
  EXPECT_NE(onTerminal.out.find(" R "), std::string::npos) << onTerminal;
  EXPECT_NE(onTerminal.out.find("-6.0 dB"), std::string::npos) << onTerminal;

  Outcome plain = zkctl(play, false);
  ASSERT_EQ(plain.exitCode, 0) << plain;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain;
  EXPECT_EQ(plain.out.find('\r'), std::string::npos) << plain;
  size_t progressLines = 0;
  for (const auto& line : linesOf(plain.out))
    if (line.starts_with("progress: ")) ++progressLines;
  // The number of lines may vary within these bounds, but the upper one keeps plain output from
  // getting a line for every redraw.
  EXPECT_GE(progressLines, 1u);
  EXPECT_LE(progressLines, 11u);
  EXPECT_NE(plain.out.find("progress: 0:00.5 of 0:00.5 (100%), peak left -6.0 dB, right -6.0 dB\n"),
            std::string::npos)
      << plain;

  Outcome quiet = zkctl({"play", file("tone.wav").string(), "--fast", "--quiet", "--out", file("out.wav").string()});
  ASSERT_EQ(quiet.exitCode, 0) << quiet;
  // Comparing the whole list shows that nothing else was printed. The size is 11025 frames of 4
  // bytes, 44100.
  EXPECT_EQ(linesOf(quiet.out), std::vector<std::string>{"wrote " + file("out.wav").string() + ": 44100 bytes"})
      << quiet;
}

TEST_F(ZkctlSoundTest, WavTheCardCannotTakeIsConvertedToTheNearestItPlays) {
  // rate, channels and subtype describe the file written; the three card fields are the format
  // expected in the card's output.
  struct Case {
    const char* label;
    int rate, channels, subtype;
    DWORD cardRate;
    WORD cardBits, cardChannels;
  };
  // The rows cover a rate above and one below what the card has, more channels and more bits than
  // it takes, and float samples. 6000 Hz goes up to 8000, the lowest rate, and 8-bit input stays
  // 8-bit.
  const Case cases[] = {
      {"48 kHz 24-bit 5.1", 48000, 6, SF_FORMAT_PCM_24, 44100, 16, 2},
      {"float mono at a rate the card has", 22050, 1, SF_FORMAT_FLOAT, 22050, 16, 1},
      {"96 kHz 16-bit stereo", 96000, 2, SF_FORMAT_PCM_16, 44100, 16, 2},
      {"6 kHz 8-bit", 6000, 1, SF_FORMAT_PCM_U8, 8000, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeSine(file("in.wav"), c.rate, c.channels, c.subtype, 0.5, 1000);
    Outcome converted = zkctl({"play", file("in.wav").string(), "--fast", "--out", file("out.wav").string()});
    ASSERT_EQ(converted.exitCode, 0) << converted;
    EXPECT_NE(converted.out.find("converting " + file("in.wav").string() + " from " + std::to_string(c.rate) + " Hz"),
              std::string::npos)
        << converted;
    std::string error;
    auto out = card::readWavFile(file("out.wav"), &error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->format.nSamplesPerSec, c.cardRate);
    EXPECT_EQ(out->format.wBitsPerSample, c.cardBits);
    EXPECT_EQ(out->format.nChannels, c.cardChannels);
    const size_t frames = out->bytes.size() / out->format.nBlockAlign;
    // Resampling may round the length by a frame or two: 0.5 s should give about 22050 frames at
    // 44100 Hz and 4000 at 8000 Hz.
    EXPECT_NEAR(double(frames), 0.5 * c.cardRate, 2);
    // The tone is still a 1 kHz tone at half scale.
    std::vector<float> left;
    for (size_t f = 0; f < frames; ++f) {
      const uint8_t* p = &out->bytes[f * out->format.nBlockAlign];
      // In WAV data 8-bit samples are unsigned around 128 and 16-bit ones signed little-endian, so
      // the byte 192 and the bytes 00 40 both become 0.5. Only the first channel is read.
      left.push_back(c.cardBits == 8 ? (p[0] - 128) / 128.0f : float(int16_t(p[0] | p[1] << 8)) / 32768.0f);
    }
    // The first and last 400 frames are left out, so the edges of the conversion do not count. The
    // shortest output still leaves about 3200.
    EXPECT_NEAR(soundtest::strongestFrequency({left.begin() + 400, left.end() - 400}, c.cardRate, 200, 3000), 1000, 3);
    float peak = 0;
    for (size_t i = 400; i + 400 < left.size(); ++i) peak = std::max(peak, std::fabs(left[i]));
    // At 6000 Hz the 1 kHz input is sampled only every 60 degrees and reaches just 0.433, so
    // passing here takes real interpolation of the wave. The six equal channels of the first row
    // must also mix down without growing louder.
    EXPECT_NEAR(peak, 0.5, 0.03);

    // With --exact the same file must fail, and the message must give both the formats that would
    // work and the way out.
    Outcome exact = zkctl({"play", file("in.wav").string(), "--fast", "--exact"});
    EXPECT_EQ(exact.exitCode, 1) << exact;
    EXPECT_NE(exact.err.find("the card plays PCM at 8000, 11025, 22050 or 44100 Hz, 8 or 16 bits, mono or stereo"),
              std::string::npos)
        << exact;
    EXPECT_NE(exact.err.find("Leave out --exact"), std::string::npos) << exact;
  }
}

TEST_F(ZkctlSoundTest, ErrorsSayWhatToDo) {
  // A format 0 tune with one track at 96 ticks per quarter note. The 12 track bytes are a note on
  // for key 69, its note off 0x60 = 96 ticks later, and the end of the track.
  Bytes tune = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0, 12,
                0x00, 0x90, 69, 100, 0x60, 0x80, 69, 0, 0x00, 0xFF, 0x2F, 0x00};
  std::ofstream(file("tune.mid"), std::ios::binary).write(reinterpret_cast<const char*>(tune.data()), tune.size());
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> says;
  };
  // Exit code 1 marks a run that failed on the machine or a file; 2 marks options that do not go
  // together or a device of the wrong kind.
  const Case cases[] = {
      {"a synthesizer with no waveset library",
       {"midi-play", file("tune.mid").string(), "--fast", "--out", file("t.wav").string()},
       1,
       {"HKEY_LOCAL_MACHINE\\SOFTWARE\\QUELLIX\\Waveset", "zkctl install"}},
      {"a file that is not MIDI", {"midi-play", file("tone.wav").string()}, 1, {"cannot read", "Standard MIDI File"}},
      {"sound from the MIDI port", {"midi-play", file("tune.mid").string(), "--device", "0", "--out", "x.wav"}, 2,
       {"is a MIDI port, not the synthesizer"}},
      {"an ALSA PCM that does not exist", {"play", file("tone.wav").string(), "--alsa", "zk-no-such-pcm"}, 1,
       {"'zk-no-such-pcm'", "aplay -L"}},
      {"fast on a PCM", {"play", file("tone.wav").string(), "--alsa", "--fast"}, 2, {"--fast does not go with --alsa"}},
  };
  // The cases above hold only this file's path, so writing it now is early enough. It serves both
  // as valid sound and as the file that is not MIDI.
  writeSine(file("tone.wav"), 22050, 1, SF_FORMAT_PCM_16, 0.1, 441);
  // The driver is installed, and its waveset library was taken off the machine
  // again: the sections of the library's keys leave the registry file.
  {
    std::ifstream in(file("machine") / "registry.txt");
    std::string kept, line;
    bool library = false;
    while (std::getline(in, line)) {
      // The flag changes only at a section header and holds for the lines under it. The compared
      // text has no closing bracket, so sections of keys below Waveset are dropped too.
      if (line.starts_with("[")) library = line.starts_with("[HKEY_LOCAL_MACHINE\\SOFTWARE\\QUELLIX\\Waveset");
      if (!library) kept += line + "\n";
    }
    // The whole file has been read into kept by now, which matters because opening it for writing
    // below empties it.
    in.close();
    std::ofstream(file("machine") / "registry.txt") << kept;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = zkctl(c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome;
    // Each phrase must be found in standard error, so a message with the cause but not the remedy
    // fails.
    for (const auto& words : c.says) EXPECT_NE(outcome.err.find(words), std::string::npos) << outcome;
  }
}

TEST_F(ZkctlSoundTest, PlayOnAnAlsaPcmHandsItEveryByteAndRecordTakesWhatItCaptures) {
  // An ALSA configuration of the test's own, in place of the system's: a file
  // PCM over a null PCM, which plays what it is given into out.raw and
  // captures from in.raw.
  std::ofstream(file("asound.conf")) << "pcm.zkout { type file slave.pcm { type null } file \""
                                     << file("out.raw").string() << "\" format raw }\n"
                                     << "pcm.zkin { type file slave.pcm { type null } file \""
                                     << file("unused.raw").string() << "\" infile \"" << file("in.raw").string()
                                     << "\" format raw }\n";
  // run() passes the test's own environment on to the child, so setting the variable here reaches
  // both the play and the record run.
  setenv("ALSA_CONFIG_PATH", file("asound.conf").c_str(), 1);
  writeSine(file("tone.wav"), 22050, 2, SF_FORMAT_PCM_16, 0.3, 441);
  std::string error;
  auto tone = card::readWavFile(file("tone.wav"), &error);
  ASSERT_TRUE(tone) << error;

  Outcome played = zkctl({"play", file("tone.wav").string(), "--alsa", "zkout"});
  EXPECT_EQ(played.exitCode, 0) << played;
  EXPECT_NE(played.out.find("played on ALSA PCM 'zkout'"), std::string::npos) << played;
  EXPECT_NE(played.out.find("underruns: "), std::string::npos) << played;
  // The raw file has no header, so it must equal the data part of the WAV file: 0.3 s is 6615
  // frames, 26460 bytes.
  EXPECT_TRUE(soundtest::readFile(file("out.raw")) == tone->bytes);

  // The capture side gets the same samples. Recording takes 0.2 s, 17640 of the 26460 bytes, so
  // the input does not run out.
  std::ofstream(file("in.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(tone->bytes.data()), std::streamsize(tone->bytes.size()));
  Outcome recorded = zkctl({"record", file("rec.wav").string(), "--seconds", "0.2", "--rate", "22050", "--channels",
                            "2", "--alsa", "zkin"});
  unsetenv("ALSA_CONFIG_PATH");
  EXPECT_EQ(recorded.exitCode, 0) << recorded;
  EXPECT_NE(recorded.out.find("hearing ALSA PCM 'zkin'"), std::string::npos) << recorded;
  auto rec = card::readWavFile(file("rec.wav"), &error);
  ASSERT_TRUE(rec) << error;
  ASSERT_EQ(rec->bytes.size(), 4410u * 4);
  // The recording has to begin with the very first captured frame; a lost or added frame at the
  // start would shift every byte after it.
  EXPECT_TRUE(rec->bytes == Bytes(tone->bytes.begin(), tone->bytes.begin() + 4410 * 4));
}

TEST_F(ZkctlSoundTest, QwswrapMakesAWavesetOfASoundFontAndRefusesAnythingElse) {
  const Bytes bank = soundtest::makeSoundFont({{0, 69}});
  std::ofstream(file("bank.sf2"), std::ios::binary).write(reinterpret_cast<const char*>(bank.data()), bank.size());
  Outcome wrapped = run({QWSWRAP_PATH, file("bank.sf2").string(), file("bank.qws").string(), "--title", "My Bank"}, false);
  ASSERT_EQ(wrapped.exitCode, 0) << wrapped;
  const Bytes qws = soundtest::readFile(file("bank.qws"));
  ASSERT_GT(qws.size(), bank.size());
  EXPECT_EQ(std::string(qws.begin(), qws.begin() + 4), "QWSF");
  // The offset of the information block is stored little-endian. The top byte is widened to
  // unsigned first, because shifting it by 24 as an int could run into the sign bit.
  const uint32_t info = qws[12] | qws[13] << 8 | qws[14] << 16 | uint32_t(qws[15]) << 24;
  // The title is read as a C string, so it must end with a zero byte inside the block.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&qws[info + 80])), "My Bank");
  // The bank follows, untouched.
  EXPECT_TRUE(Bytes(qws.end() - ptrdiff_t(bank.size()), qws.end()) == bank);

  // Without a title the bank's own name is taken.
  ASSERT_EQ(run({QWSWRAP_PATH, file("bank.sf2").string(), file("named.qws").string()}, false).exitCode, 0);
  const Bytes named = soundtest::readFile(file("named.qws"));
  // info still comes from the first file, so this also relies on both files placing the block at
  // the same offset.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&named[info + 80])), "test");

  std::ofstream(file("notes.txt")) << "not a bank at all";
  Outcome refused = run({QWSWRAP_PATH, file("notes.txt").string(), file("bad.qws").string()}, false);
  EXPECT_EQ(refused.exitCode, 1) << refused;
  EXPECT_NE(refused.err.find("is not a SoundFont 2 bank (.sf2)"), std::string::npos) << refused;
  // A refused input must not leave an output file that could later be taken for a waveset.
  EXPECT_FALSE(fs::exists(file("bad.qws")));
}

}  // namespace
