// zkctl play and zkctl record: wave output and input through wodMessage and
// widMessage as an application drives them, with the card's wave devices
// playing into a WAV file and recording a tone or a WAV file.
#include "card/alsa_pcm.h"
#include "card/wave_file.h"
#include "host/zkctl/callbacks.h"
#include "host/zkctl/convert.h"
#include "host/zkctl/options.h"
#include "host/zkctl/progress.h"
#include "host/zkctl/session.h"
#include "host/zkctl/text.h"
#include "host/zkctl/zkctl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

namespace zkctl {

namespace {

namespace fs = std::filesystem;

// Headers cycled through the driver, as an application streams a file.
constexpr size_t kHeaderCount = 4;
// At 22050 Hz, 16-bit stereo (88200 bytes a second) one header lasts about 0.19 s and four about
// 0.74 s. runRecord rounds this down to whole frames.
constexpr DWORD kHeaderBytes = 16 * 1024;

using EntryPoint = DWORD (mmhost::InstalledDriver::*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) const;

// The messages of one direction.
struct Direction {
  // Starts WaveClient::name(), and with it the client's error texts.
  const char* kind;
  // A pointer to the driver's member function, so that one WaveClient serves both directions.
  EntryPoint entry;
  // add is the message that hands a header over: WODM_WRITE for output, WIDM_ADDBUFFER for input.
  NamedMessage open, close, reset, add, position;
  UINT done;  // the callback that hands a header back
};

constexpr Direction kOutput{"wave output",
                            &mmhost::InstalledDriver::wodMessage,
                            {WODM_OPEN, "WODM_OPEN"},
                            {WODM_CLOSE, "WODM_CLOSE"},
                            {WODM_RESET, "WODM_RESET"},
                            {WODM_WRITE, "WODM_WRITE"},
                            {WODM_GETPOS, "WODM_GETPOS"},
                            WOM_DONE};
constexpr Direction kInput{"wave input",
                           &mmhost::InstalledDriver::widMessage,
                           {WIDM_OPEN, "WIDM_OPEN"},
                           {WIDM_CLOSE, "WIDM_CLOSE"},
                           {WIDM_RESET, "WIDM_RESET"},
                           {WIDM_ADDBUFFER, "WIDM_ADDBUFFER"},
                           {WIDM_GETPOS, "WIDM_GETPOS"},
                           WIM_DATA};
// Starting and stopping exist for input alone, so they stay outside Direction; runRecord sends
// them through request().
constexpr NamedMessage kStart{WIDM_START, "WIDM_START"};
constexpr NamedMessage kStop{WIDM_STOP, "WIDM_STOP"};

std::string seconds(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f s", value);
  return buffer;
}

// The loudest sample of each channel in bytes [from, to) of PCM data (0 to
// 1; right -1 for mono). Offsets past the end wrap, as a loop plays them.
std::pair<double, double> peaks(const WAVEFORMATEX& format, const uint8_t* data, size_t size, uint64_t from,
                                uint64_t to) {
  // A right level of -1 stays only when there is a single channel; with more than two, the right
  // level takes the loudest of all channels after the first.
  double left = 0, right = format.nChannels == 2 ? 0 : -1;
  // At least 1, so that the divisions below cannot be by zero.
  const size_t align = std::max<size_t>(format.nBlockAlign, 1);
  // Less than one frame has no sample to measure; this also keeps at % size from dividing by zero.
  if (size < align) return {left, right};
  // Moves back to the start of a frame: with 4-byte frames, 10 becomes 8.
  from -= from % align;
  for (uint64_t at = from; at + align <= to; at += align) {
    // Wraps the offset and rounds it down to a frame: for 100 bytes of data in 4-byte frames,
    // offset 108 reads the frame at 8.
    const uint8_t* frame = data + (at % size) / align * align;
    for (WORD channel = 0; channel < format.nChannels; ++channel) {
      // 8-bit samples are unsigned around 128, so 0 gives 1.0 and 128 gives silence. 16-bit
      // samples are signed with the low byte first, so -32768 gives 1.0.
      double value = format.wBitsPerSample == 8 ? std::fabs((int(frame[channel]) - 128) / 128.0)
                                                : std::fabs(int16_t(frame[2 * channel] | frame[2 * channel + 1] << 8) /
                                                            32768.0);
      (channel == 0 ? left : right) = std::max(channel == 0 ? left : right, value);
    }
  }
  return {left, right};
}

// One open wave client with a function callback. It keeps the headers it
// handed over, and takes them back strictly in order. Whatever happens it is
// reset (every header comes back) and closed before it goes, so the headers
// must outlive it.
class WaveClient {
 public:
  // Opens the device at once. A refusal throws from the constructor, so the destructor does not
  // run and no reset or close is sent to a client that was not opened.
  WaveClient(const mmhost::InstalledDriver& driver, const Direction& direction, UINT device, const WAVEFORMATEX& format,
             CallbackQueue& callbacks)
      : driver_(driver), direction_(direction), device_(device), format_(format), callbacks_(callbacks) {
    WAVEOPENDESC desc{};
    desc.hWave = reinterpret_cast<HWAVE>(this);
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format_);
    desc.dwCallback = CallbackQueue::function();
    desc.dwInstance = callbacks_.instance();
    // Opening passes the address of user_, where the driver puts its instance value; send() passes
    // the value itself with each later message. CALLBACK_FUNCTION tells the driver how to read
    // dwCallback.
    DWORD status = (driver_.*direction_.entry)(device_, direction_.open.code, reinterpret_cast<DWORD_PTR>(&user_),
                                               reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    check(direction_.open, status);
    open_ = true;
  }
  // Does nothing after a successful close(). Otherwise reset comes first, because the driver
  // refuses to close while it holds headers. The answers are dropped: this may run while a Failure
  // is already on its way.
  ~WaveClient() {
    if (!open_) return;
    send(direction_.reset);
    send(direction_.close);
  }
  WaveClient(const WaveClient&) = delete;
  WaveClient& operator=(const WaveClient&) = delete;

  std::string name() const { return std::string(direction_.kind) + " " + std::to_string(device_); }

  // The header is the driver's from the message on, until it comes back.
  void add(WAVEHDR& header) {
    // Worked out before the message goes, since the header may no longer be touched afterwards. A
    // header the driver refuses throws in check() and is not counted as queued.
    const double bytes = bytesToMove(header);
    check(direction_.add, send(direction_.add, reinterpret_cast<DWORD_PTR>(&header), sizeof header));
    queued_.push_back(&header);
    queuedBytes_ += bytes;
  }
  size_t queued() const { return queued_.size(); }

  // The next header handed back (the oldest one queued); Failure when it does
  // not come within twice the time the queued data takes.
  // While it waits, waiting() is called every tenth of a second.
  WAVEHDR& awaitReturn(const std::function<void()>& waiting = nullptr) {
    // The time allowed follows the data still queued: 65536 bytes at 88200 bytes a second are 0.74
    // s of sound. A rate of 0 is taken as 1 to avoid dividing by zero.
    auto deadline = deadlineFor(queuedBytes_ / std::max<DWORD>(format_.nAvgBytesPerSec, 1));
    for (;;) {
      // With a waiting function, each wait lasts at most 100 ms and is cut short at the deadline,
      // so the display keeps moving while a long header plays.
      auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      auto entry = callbacks_.next(waiting ? slice : deadline);
      if (!entry && std::chrono::steady_clock::now() < deadline) {
        waiting();
        continue;
      }
      if (!entry)
        throw Failure(name() + ": no header came back in time (" + std::to_string(queued_.size()) + " queued)");
      if (entry->message != direction_.done) continue;  // the open callback
      auto* header = reinterpret_cast<WAVEHDR*>(entry->param1);
      // Headers are compared by address with the oldest one queued, so a repeated or unknown
      // header is caught here as well.
      if (queued_.empty() || header != queued_.front())
        throw Failure(name() + ": the driver handed back a header out of order");
      queued_.pop_front();
      // Takes off what add() put on. The two agree as long as the header's length, loop count and
      // loop flag are unchanged while it is queued.
      queuedBytes_ -= bytesToMove(*header);
      // A returned header must be marked done and no longer in the queue; only then may the caller
      // read or refill it.
      if (!(header->dwFlags & WHDR_DONE) || (header->dwFlags & WHDR_INQUEUE))
        throw Failure(name() + ": a header came back without WHDR_DONE");
      return *header;
    }
  }

  // Bytes played or recorded, from the card's position.
  DWORD position() {
    MMTIME time{};
    // A driver may answer in another unit by changing wType, which is why it is checked again
    // after the call.
    time.wType = TIME_BYTES;
    check(direction_.position, send(direction_.position, reinterpret_cast<DWORD_PTR>(&time), sizeof time));
    if (time.wType != TIME_BYTES) throw Failure(name() + ": the position did not come in bytes");
    // A 32-bit count, which starts again from 0 after 4 GiB.
    return time.u.cb;
  }

  // For messages without parameters; an answer other than success throws.
  void request(const NamedMessage& message) { check(message, send(message)); }

  // Close answers 0 only once every header is back.
  void close() {
    check(direction_.close, send(direction_.close));
    // Cleared only after the driver agreed. When check() throws, open_ stays true and the
    // destructor still resets and closes.
    open_ = false;
  }

 private:
  // A looping header plays its data dwLoops times.
  static double bytesToMove(const WAVEHDR& header) {
    // A loop count of 0 counts as one pass. A looping header of 16384 bytes with dwLoops 3 gives
    // 49152.
    bool loop = header.dwFlags & WHDR_BEGINLOOP;
    return double(header.dwBufferLength) * (loop ? std::max<DWORD>(header.dwLoops, 1) : 1);
  }
  DWORD send(const NamedMessage& message, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
    return (driver_.*direction_.entry)(device_, message.code, user_, p1, p2);
  }
  void check(const NamedMessage& message, DWORD status) {
    // A refused format gets its own text, which names the format asked for and those the card
    // takes, as this is something the user can change.
    if (status == WAVERR_BADFORMAT)
      throw Failure(name() + ": " + message.name + " answered " + statusName(status) + ": " + formatText(format_) +
                    " is not a format the card takes; it takes " + cardFormats());
    if (status != MMSYSERR_NOERROR) throw Failure(name() + ": " + message.name + " answered " + statusName(status));
  }

  // The driver, the direction and the callback queue are held by reference and not owned, so they
  // must outlive the client.
  const mmhost::InstalledDriver& driver_;
  const Direction& direction_;
  UINT device_;
  // The client's own copy: the open descriptor points at it, and the time limits and error texts
  // use it later.
  WAVEFORMATEX format_;
  CallbackQueue& callbacks_;
  DWORD_PTR user_ = 0;  // the driver's instance value for the client
  // True from an accepted open to an accepted close.
  bool open_ = false;
  // Oldest first. The headers belong to the caller; this holds their addresses.
  std::deque<WAVEHDR*> queued_;
  double queuedBytes_ = 0;  // still to be played or recorded, loops counted
};

card::AlsaOptions alsaPcm(const std::string& name) {
  card::AlsaOptions options;
  options.pcm = name;
  return options;
}

// The card's output for one play: its mode and the WAV file it plays into.
class OutputSetup {
 public:
  // Sets the device up before the client opens it. An ALSA sink that failed throws before it
  // reaches the device, whereas the WAV sink's state is checked by runPlay after the open.
  OutputSetup(card::WaveOutDevice* device, bool fast, const std::optional<std::string>& out,
              const std::optional<std::string>& alsa)
      : device_(device) {
    if (!device_) return;  // the driver refuses the device id
    device_->setMode(fast ? card::WaveMode::Fast : card::WaveMode::Paced);
    device_->setRecording(false);  // the card need not keep what it played
    if (out) {
      sink_ = std::make_shared<card::WavFileSink>(*out);
      device_->setSink(sink_);
    } else if (alsa) {
      alsa_ = std::make_shared<card::AlsaSink>(alsaPcm(*alsa));
      if (!alsa_->ok()) throw Failure(alsa_->error());
      device_->setSink(alsa_);
    }
  }
  ~OutputSetup() {
    // The device belongs to the session's card and outlives this play, so the sink is taken off it
    // again.
    if (device_) device_->setSink(nullptr);
  }
  OutputSetup(const OutputSetup&) = delete;
  OutputSetup& operator=(const OutputSetup&) = delete;

  card::WavFileSink* sink() const { return sink_.get(); }
  card::AlsaSink* alsa() const { return alsa_.get(); }
  size_t underruns() const { return device_ ? device_->underruns() : 0; }

 private:
  // Not owned; null when the card has no such device, and then the methods do nothing or answer 0.
  card::WaveOutDevice* device_;
  std::shared_ptr<card::WavFileSink> sink_;
  std::shared_ptr<card::AlsaSink> alsa_;
};

// The PCM named by --alsa ("default" when none is named).
std::optional<std::string> alsaOption(const Arguments& arguments) {
  // Three outcomes: no option gives nullopt, --alsa alone gives "default", and --alsa with a value
  // gives that name.
  if (!arguments.has("--alsa")) return std::nullopt;
  if (arguments.has("--fast")) throw UsageError("--fast does not go with --alsa: a PCM plays in real time");
  return arguments.value("--alsa").value_or("default");
}

// The card's input for one recording: its mode and what it hears.
class InputSetup {
 public:
  // Without a device the source is dropped and the driver is left to refuse the device id.
  InputSetup(card::WaveInDevice* device, bool fast, std::shared_ptr<card::WaveSource> source) : device_(device) {
    if (!device_) return;
    device_->setMode(fast ? card::WaveMode::Fast : card::WaveMode::Paced);
    device_->setSource(std::move(source));
  }
  // For input, the device's underruns() count is what the tool reports as overruns.
  size_t overruns() const { return device_ ? device_->underruns() : 0; }
  ~InputSetup() {
    // The device outlives the recording, so it must not keep the source.
    if (device_) device_->setSource(nullptr);
  }
  InputSetup(const InputSetup&) = delete;
  InputSetup& operator=(const InputSetup&) = delete;

 private:
  card::WaveInDevice* device_;
};

}  // namespace

// Loads the file, sets the card's output up, opens a client and plays the data as one looping
// header or as a stream of small ones. It then reads the position, closes the client and finishes
// the sink, in that order, before it reports.
int runPlay(Session& session, std::span<const std::string> args) {
  Arguments arguments(args, {{"--device", Option::Value},
                             {"--loops", Option::Value},
                             {"--out", Option::Value},
                             {"--alsa", Option::OptionalValue},
                             {"--exact", Option::Flag},
                             {"--quiet", Option::Flag},
                             {"--fast", Option::Flag}});
  if (arguments.positional().size() != 1) throw UsageError("give one WAV file to play");
  const bool quiet = arguments.has("--quiet");
  if (arguments.has("--out") && arguments.has("--alsa")) throw UsageError("give --out or --alsa, not both");
  const auto alsa = alsaOption(arguments);
  const std::string input = arguments.positional()[0];
  const UINT device = arguments.number("--device", 0, 0, 0xFFFFFFFF);
  // 0 means that no loop was asked for, as the smallest count the option accepts is 1.
  const DWORD loops = arguments.number("--loops", 0, 1, 0xFFFF);

  std::string error;
  auto playable = loadPlayable(input, arguments.has("--exact"), &error);
  if (!playable) throw Failure(error);
  card::WavData* wav = &playable->wav;
  if (playable->converted && !quiet)
    std::cout << "converting " << input << " from " << playable->fileFormat << " to " << formatText(wav->format)
              << ": the card plays " << cardFormats() << std::endl;
  // Keeps size times loops within 32 bits, the width of the driver's byte position. With 1000
  // loops the limit is 4294967 bytes; a longer file is refused below, not cut.
  const DWORD size = DWORD(std::min<size_t>(wav->bytes.size(), 0xFFFFFFFF / std::max<DWORD>(loops, 1)));
  if (size < wav->bytes.size())
    throw Failure(input + " is too large to loop " + std::to_string(loops) + " times in one header");

  OutputSetup card(session.cardDevice<card::WaveOutDevice>(card::DeviceType::WaveOut, device), arguments.has("--fast"),
                   arguments.value("--out"), alsa);
  // The queue and the headers are declared before the client so that they are destroyed after it:
  // its destructor resets the driver, which still hands headers back through them.
  CallbackQueue callbacks;
  std::array<WAVEHDR, kHeaderCount> headers{};
  WaveClient client(session.driver(), kOutput, device, wav->format, callbacks);
  if (card.sink() && !card.sink()->ok())
    throw Failure("cannot write " + *arguments.value("--out") + ": " + card.sink()->error());

  const DWORD rate = std::max<DWORD>(wav->format.nAvgBytesPerSec, 1);
  // The length in seconds with all passes counted, against which the progress is shown.
  const double total = double(size) * std::max<DWORD>(loops, 1) / rate;
  if (!quiet)
    std::cout << "playing " << input << " on " << client.name() << ": " << formatText(wav->format) << ", " << size
              << " bytes (" << seconds(total) << ")" << std::endl;
  // What the card has played so far, and how loud it was since last shown.
  Progress progress(Progress::styleFor(quiet), total, std::cout);
  // Where the last display ended; the next one measures the peaks from here to the new position.
  uint64_t shown = 0;
  auto show = [&] {
    const uint64_t now = client.position();
    if (now < shown) shown = 0;  // the position wraps at 4 GiB
    // In a loop the position runs on past size, and peaks() wraps it back into the file's data.
    auto [left, right] = peaks(wav->format, wav->bytes.data(), size, shown, now);
    progress.update(double(now) / rate, left, right);
    shown = now;
  };

  // The headers point into the file's data: nothing is copied.
  auto* data = reinterpret_cast<LPSTR>(wav->bytes.data());
  size_t headersWritten = 0;
  if (loops) {
    WAVEHDR& header = headers[0];
    header.lpData = data;
    header.dwBufferLength = size;
    // Both loop flags on one header make it a loop of its own. WHDR_PREPARED is set by hand,
    // because the header goes straight to the driver with no prepare call.
    header.dwFlags = WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP;
    header.dwLoops = loops;
    client.add(header);
    ++headersWritten;
    // The header comes back once, after the last pass, so the display in between depends on show
    // being called while waiting.
    client.awaitReturn(show);
  } else {
    DWORD offset = 0;
    // Sends the next piece of the file, the last one shorter: 40000 bytes go out as 16384, 16384
    // and 7232, and the fourth header stays unused.
    auto write = [&](WAVEHDR& header) {
      const DWORD length = std::min(kHeaderBytes, size - offset);
      // Clears the flags of the previous round, WHDR_DONE among them, before the header is used
      // again.
      header = WAVEHDR{};
      header.lpData = data + offset;
      header.dwBufferLength = length;
      header.dwFlags = WHDR_PREPARED;
      client.add(header);
      offset += length;
      ++headersWritten;
    };
    // Queues up to four headers before the first wait, so the card has more to play while a
    // returned one is refilled.
    for (auto& header : headers)
      if (offset < size) write(header);
    // Each returned header is refilled while data is left. After that the queue shrinks, and the
    // loop ends when the last header is back.
    while (client.queued() > 0) {
      WAVEHDR& header = client.awaitReturn(show);
      show();
      if (offset < size) write(header);
    }
  }
  show();
  // Read before the close, as the position is asked of the open client.
  const DWORD position = client.position();
  client.close();
  if (auto* pcm = card.alsa()) {
    // Comes after the close, when this client can send no more data. A PCM that failed while
    // playing is also reported here.
    pcm->drain();
    if (!pcm->ok()) throw Failure(pcm->error());
  }
  progress.finish(total);

  const uint64_t played = uint64_t(size) * std::max<DWORD>(loops, 1);
  if (quiet) {
  } else if (loops)
    std::cout << "played " << played << " bytes: 1 header of " << size << " bytes, looped " << plural(loops, "time")
              << "\n";
  else
    std::cout << "played " << played << " bytes in " << plural(headersWritten, "header") << " of up to " << kHeaderBytes
              << " bytes\n";
  if (!quiet) {
    std::cout << "position: " << position << " bytes\n";
    std::cout << "underruns: " << card.underruns() << "\n";
    if (card.alsa()) std::cout << "played on " << card.alsa()->describe() << "\n";
  }
  if (auto* sink = card.sink()) {
    // Closed before its state is checked, so an error in finishing the file is not missed. The
    // line about the file is printed even with --quiet.
    sink->close();
    if (!sink->ok()) throw Failure("cannot write " + *arguments.value("--out") + ": " + sink->error());
    std::cout << "wrote " << *arguments.value("--out") << ": " << sink->bytesWritten() << " bytes\n";
  }
  return 0;
}

// Chooses what the card hears, queues empty buffers, starts the input and writes each buffer to
// the file as it comes back, until the requested length is reached.
int runRecord(Session& session, std::span<const std::string> args) {
  Arguments arguments(args, {{"--seconds", Option::Value},
                             {"--device", Option::Value},
                             {"--rate", Option::Value},
                             {"--bits", Option::Value},
                             {"--channels", Option::Value},
                             {"--tone", Option::Value},
                             {"--in", Option::Value},
                             {"--alsa", Option::OptionalValue},
                             {"--quiet", Option::Flag},
                             {"--fast", Option::Flag}});
  if (arguments.positional().size() != 1) throw UsageError("give one file to record into");
  const bool quiet = arguments.has("--quiet");
  const std::string output = arguments.positional()[0];
  if (!arguments.has("--seconds")) throw UsageError("--seconds S is missing");
  const double duration = parseDecimal(*arguments.value("--seconds"), "--seconds", 0, 3600);
  const UINT device = arguments.number("--device", 0, 0, 0xFFFFFFFF);
  // Counts the options given; with none of them the card hears a 440 Hz tone.
  if (int(arguments.has("--tone")) + int(arguments.has("--in")) + int(arguments.has("--alsa")) > 1)
    throw UsageError("give one of --tone, --in and --alsa");
  const auto alsa = alsaOption(arguments);

  WAVEFORMATEX format;
  std::shared_ptr<card::WaveSource> source;
  std::string heard;
  if (auto in = arguments.value("--in")) {
    auto file = std::make_shared<card::WavFileSource>(*in);
    if (!file->ok()) throw Failure("cannot read " + *in + ": " + file->error());
    // The card hands the file's samples on unchanged, so the recording takes its format.
    format = file->fileFormat();
    // The file's own values serve as defaults, so an option left out passes and one that differs
    // from the file is refused.
    if (arguments.number("--rate", format.nSamplesPerSec, 1, 0xFFFFFFFF) != format.nSamplesPerSec ||
        arguments.number("--bits", format.wBitsPerSample, 1, 0xFFFF) != format.wBitsPerSample ||
        arguments.number("--channels", format.nChannels, 1, 0xFFFF) != format.nChannels)
      throw UsageError(*in + " is " + formatText(format) + "; the card records it unchanged, in that format");
    source = std::move(file);
    heard = *in;
  } else {
    const DWORD rate = arguments.number("--rate", 22050, 1, 1000000);
    const DWORD bits = arguments.number("--bits", 16, 8, 32);
    // 12 is refused here, while 24 goes on to the driver, whose refusal is reported with the
    // formats the card takes.
    if (bits % 8) throw UsageError("--bits must be a multiple of 8, not " + std::to_string(bits));
    const DWORD channels = arguments.number("--channels", 1, 1, 8);
    format = card::pcmFormat(rate, WORD(bits), WORD(channels));
    // A tone may go up to half the sample rate, 11025 Hz at 22050, the highest frequency the rate
    // can represent.
    const double tone =
        arguments.has("--tone") ? parseDecimal(*arguments.value("--tone"), "--tone", 1, rate / 2.0) : 440.0;
    if (alsa) {
      auto pcm = std::make_shared<card::AlsaSource>(alsaPcm(*alsa));
      if (!pcm->ok()) throw Failure(pcm->error());
      source = std::move(pcm);
    } else {
      source = std::make_shared<card::ToneSource>(tone);
    }
    // Asked for now, because source is moved into InputSetup further down.
    heard = source->describe();
  }
  // Whole frames only: 0.5 s at 22050 Hz gives 11025. Less than one frame is refused below, since
  // no buffer would be queued.
  const double frames = std::floor(duration * format.nSamplesPerSec);
  if (frames < 1) throw UsageError("--seconds is shorter than one sample");
  // Checked as a double, before the product is put into 32 bits, where it could overflow.
  if (frames * format.nBlockAlign > 0xFFFFFFFF) throw UsageError("--seconds is too long for this format");
  const DWORD total = DWORD(frames) * format.nBlockAlign;

  InputSetup card(session.cardDevice<card::WaveInDevice>(card::DeviceType::WaveIn, device), arguments.has("--fast"),
                  std::move(source));
  CallbackQueue callbacks;
  // Rounds down to whole frames: with 6-byte frames 16384 becomes 2730 * 6 = 16380. A frame larger
  // than that still gets a buffer of one frame.
  const DWORD headerBytes = std::max<DWORD>(kHeaderBytes / format.nBlockAlign, 1) * format.nBlockAlign;
  // One block shared by the four headers. It must not be resized while their pointers are in use,
  // and it is declared before the client so that it outlives it.
  std::vector<uint8_t> storage(size_t(headerBytes) * kHeaderCount);
  std::array<WAVEHDR, kHeaderCount> headers{};
  for (size_t i = 0; i < kHeaderCount; ++i) headers[i].lpData = reinterpret_cast<LPSTR>(&storage[i * headerBytes]);
  // Opened before the output file is set up, so a refused device or format throws without touching
  // that file.
  WaveClient client(session.driver(), kInput, device, format, callbacks);

  card::WavFileSink file(output);
  file.format(format);
  if (!file.ok()) throw Failure("cannot write " + output + ": " + file.error());

  DWORD submitted = 0;
  size_t headersAdded = 0;
  auto add = [&](WAVEHDR& header) {
    // The last buffer asks for just what is missing: 44100 bytes are requested as 16384, 16384 and
    // 11332.
    const DWORD length = std::min(headerBytes, total - submitted);
    header.dwBufferLength = length;
    header.dwBytesRecorded = 0;
    header.dwFlags = WHDR_PREPARED;
    client.add(header);
    submitted += length;
    ++headersAdded;
  };
  // Buffers are queued before WIDM_START, so the input has somewhere to record from its first
  // sample.
  for (auto& header : headers)
    if (submitted < total) add(header);

  if (!quiet)
    std::cout << "recording " << seconds(frames / format.nSamplesPerSec) << " from " << client.name() << ": "
              << formatText(format) << ", hearing " << heard << std::endl;
  Progress progress(Progress::styleFor(quiet), frames / format.nSamplesPerSec, std::cout);
  uint64_t recorded = 0;
  // Between buffers only the position is known, so the levels are shown as silence; the real peaks
  // come with each returned buffer.
  auto show = [&] { progress.update(double(client.position()) / format.nAvgBytesPerSec, 0, format.nChannels == 2 ? 0 : -1); };
  client.request(kStart);
  while (client.queued() > 0) {
    WAVEHDR& header = client.awaitReturn(show);
    {
      // Measured while the buffer is still ours; add() below gives it back to the driver.
      auto [left, right] = peaks(format, reinterpret_cast<const uint8_t*>(header.lpData), header.dwBytesRecorded, 0,
                                 header.dwBytesRecorded);
      recorded += header.dwBytesRecorded;
      progress.update(double(recorded) / format.nAvgBytesPerSec, left, right);
    }
    // No reset is sent before this loop ends, so a buffer that is not full counts as an error.
    if (header.dwBytesRecorded != header.dwBufferLength)
      throw Failure(client.name() + ": a buffer came back with " + std::to_string(header.dwBytesRecorded) + " of " +
                    std::to_string(header.dwBufferLength) + " bytes");
    // Written out before add() hands the same memory over to be recorded into again.
    file.write(reinterpret_cast<const uint8_t*>(header.lpData), header.dwBytesRecorded);
    if (submitted < total) add(header);
  }
  // Read before the reset, which sets the position back to 0.
  const DWORD position = client.position();
  client.request(kStop);
  client.request(kInput.reset);
  client.close();
  // Closed before the check, so that an error in finishing the file is reported too.
  file.close();
  if (!file.ok()) throw Failure("cannot write " + output + ": " + file.error());
  progress.finish(double(recorded) / format.nAvgBytesPerSec);

  if (quiet) {
    std::cout << "wrote " << output << ": " << file.bytesWritten() << " bytes\n";
    return 0;
  }
  std::cout << "recorded " << total << " bytes in " << plural(headersAdded, "header") << " of up to " << headerBytes
            << " bytes\n"
            << "position: " << position << " bytes\n"
            << "overruns: " << card.overruns() << "\n"
            << "wrote " << output << ": " << file.bytesWritten() << " bytes\n";
  return 0;
}

}  // namespace zkctl
