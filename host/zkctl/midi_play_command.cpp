// zkctl midi-play: a Standard MIDI File through modMessage in real time. To
// the card's synthesizer it renders into a WAV file a person can listen to
// (or plays on an ALSA PCM); to the MIDI port it only sends.
#include "card/alsa_pcm.h"
#include "card/fluid_synth.h"
#include "card/wave_file.h"
#include "card/waveset.h"
#include "host/zkctl/midi_play.h"
#include "host/zkctl/options.h"
#include "host/zkctl/progress.h"
#include "host/zkctl/session.h"
#include "host/zkctl/text.h"
#include "host/zkctl/zkctl.h"

#include <filesystem>
#include <iostream>

namespace zkctl {

namespace {

namespace fs = std::filesystem;

// A song's last notes ring on after its last message, up to this long.
constexpr double kMaxTail = 3.0;


// The synthesizer among the MIDI outputs: the first whose capabilities say so.
std::optional<UINT> findSynth(const mmhost::InstalledDriver& driver) {
  // For MODM_GETNUMDEVS the return value is the count itself, not a status.
  DWORD count = driver.modMessage(0, MODM_GETNUMDEVS, 0, 0, 0);
  for (UINT index = 0; index < count; ++index) {
    MIDIOUTCAPSW caps{};
    if (driver.modMessage(index, MODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps) ==
            MMSYSERR_NOERROR &&
        caps.wTechnology == MOD_SYNTH)
      return index;
  }
  return std::nullopt;
}

}  // namespace

// Works in a fixed order: check the options, load the song, choose the output, attach a renderer
// and its sink, open, play, let the last notes ring, reset, close and finish the sink. Problems
// are thrown as UsageError or Failure, and a bad song is refused before the driver is asked for
// anything.
int runMidiPlay(Session& session, std::span<const std::string> args) {
  Arguments arguments(args, {{"--device", Option::Value},
                             {"--out", Option::Value},
                             {"--alsa", Option::OptionalValue},
                             {"--fast", Option::Flag},
                             {"--quiet", Option::Flag}});
  if (arguments.positional().size() != 1) throw UsageError("give one MIDI file (.mid) to play");
  if (arguments.has("--out") && arguments.has("--alsa")) throw UsageError("give --out or --alsa, not both");
  if (arguments.has("--fast") && arguments.has("--alsa"))
    throw UsageError("--fast does not go with --alsa: a PCM plays in real time");
  const fs::path input = arguments.positional()[0];
  const bool quiet = arguments.has("--quiet");
  const bool fast = arguments.has("--fast");

  std::string error;
  auto song = loadMidiFile(input, &error);
  if (!song) throw Failure(error);

  const auto& driver = session.driver();
  UINT device;
  if (arguments.has("--device")) {
    // A given --device wins over the search, and it is the way to reach an output that is not a
    // synthesizer.
    device = arguments.number("--device", 0, 0, 0xFFFFFFFF);
  } else if (auto synth = findSynth(driver)) {
    device = *synth;
  } else {
    throw Failure("the driver offers no synthesizer among its MIDI outputs; name a MIDI output with --device N");
  }
  auto* cardDevice = session.cardDevice<card::MidiOutDevice>(card::DeviceType::MidiOut, device);
  // When this is false, renderer, wav and pcm all stay null, and the later steps test those
  // pointers.
  const bool synth = cardDevice && cardDevice->synth();

  std::shared_ptr<card::FluidSynthRenderer> renderer;
  std::shared_ptr<card::WavFileSink> wav;
  std::shared_ptr<card::AlsaSink> pcm;
  fs::path out;
  if (synth) {
    card::SynthOptions options;
    // With --fast the renderer is not paced: waiting on its clock renders up to the wanted time,
    // so the song takes only as long as the rendering does.
    options.paced = !fast;
    renderer = std::make_shared<card::FluidSynthRenderer>(options);
    if (!renderer->ok()) throw Failure("the synthesizer cannot start: " + renderer->error());
    // --alsa without a value means the PCM named "default"; without --alsa the name stays empty
    // and the WAV branch runs.
    if (auto name = arguments.has("--alsa") ? std::optional(arguments.value("--alsa").value_or("default"))
                                            : std::nullopt) {
      card::AlsaOptions alsa;
      alsa.pcm = *name;
      pcm = std::make_shared<card::AlsaSink>(alsa);
      if (!pcm->ok()) throw Failure(pcm->error());
      renderer->setSink(pcm);
    } else {
      // Without --out the file takes the song's base name and lands in the current directory:
      // songs/a.mid gives a.wav there.
      out = fs::absolute(arguments.value("--out").value_or(input.stem().string() + ".wav"));
      wav = std::make_shared<card::WavFileSink>(out);
      renderer->setSink(wav);
      if (!wav->ok()) throw Failure("cannot write " + out.string() + ": " + wav->error());
    }
    cardDevice->setRecording(false);  // a long song would keep every byte
    cardDevice->setRenderer(renderer);
  } else if (arguments.has("--out") || arguments.has("--alsa")) {
    throw UsageError("MIDI output " + std::to_string(device) +
                     " is a MIDI port, not the synthesizer: it makes no sound to " +
                     (arguments.has("--out") ? "write" : "play") + "; leave out --device or name the synthesizer");
  }
  // Whatever happens, the card's synthesizer is left as it was.
  struct Detach {
    card::MidiOutDevice* device;
    bool attached;
    // Runs on every return and throw after this point. Since detach is declared after renderer and
    // the sinks, it is destroyed before them, so the card lets go of the renderer while this
    // function still holds it. The attached flag guards device, which may be null when there is no
    // synthesizer.
    ~Detach() {
      if (attached) device->setRenderer(nullptr);
    }
  } detach{cardDevice, synth};

  DWORD_PTR client = 0;
  DWORD status = openMidiOut(driver, device, &client);
  if (status != MMSYSERR_NOERROR) {
    // A waveset problem says more than the MODM_OPEN status does, so it is reported first when the
    // card names one.
    std::string why = synth ? cardDevice->wavesetError() : "";
    if (!why.empty()) throw Failure("the synthesizer cannot play: " + why);
    throw Failure("MIDI output " + std::to_string(device) + ": MODM_OPEN answered " + statusName(status));
  }

  if (!quiet) {
    std::cout << "playing " << input.string() << " on MIDI output " << device << (synth ? " (the synthesizer)" : "")
              << ": " << plural(size_t(song->tracks), "track") << ", " << plural(song->events.size(), "message")
              << ", " << plural(song->tempoChanges, "tempo change") << ", " << Progress::clock(song->length);
    if (synth) {
      card::WavesetEntry waveset;
      std::string ignored;
      if (card::currentWaveset(&waveset, &ignored))
        std::cout << "\n  waveset " << waveset.number << " \"" << card::narrow(waveset.title) << "\" ("
                  << card::narrow(waveset.filename) << ")";
      std::cout << (pcm ? "\n  sound to " + pcm->describe() : "\n  sound to " + out.string());
    }
    std::cout << std::endl;
  }

  SteadyClock steady;
  // With a renderer, events are timed by its clock, so they line up with the rendered sound and
  // not with wall time; under --fast the two run apart.
  std::unique_ptr<SynthClock> synthClock = renderer ? std::make_unique<SynthClock>(*renderer) : nullptr;
  SongClock& clock = synthClock ? static_cast<SongClock&>(*synthClock) : steady;
  Progress progress(Progress::styleFor(quiet), song->length, std::cout);
  auto tick = [&](double now) {
    auto [left, right] = renderer ? renderer->takePeaks() : std::pair{0.0, 0.0};
    progress.update(now, left, right);
  };
  PlayResult result = playSong(driver, device, client, *song, clock, tick);

  if (renderer) {
    // The last notes ring on until they end (or for a few seconds at most).
    const double end = std::max(song->length, clock.now());
    // For a song of 60 s whose clock stands at 60 s or earlier, this stops once the clock reaches
    // 63 s, or at the first check from 60 s on that finds no active voice.
    for (double now = clock.now(); now < end + kMaxTail; now = clock.now()) {
      // Silence before the song's length does not end the loop: the end of track may lie after the
      // last message, and that closing rest is rendered too.
      if (now >= song->length && renderer->activeVoices() == 0) break;
      if (!clock.waitUntil(now + 0.05)) break;
      tick(clock.now());
    }
  }
  progress.finish(clock.now());
  // MODM_RESET silences sounding notes, so it comes after the tail. Its status is only looked at
  // once the client is closed and the renderer stopped, so a failure does not skip those steps.
  DWORD reset = driver.modMessage(device, MODM_RESET, client, 0, 0);
  driver.modMessage(device, MODM_CLOSE, client, 0, 0);
  if (renderer) renderer->stop();
  if (result.status != MMSYSERR_NOERROR)
    throw Failure("MIDI output " + std::to_string(device) + ": " + result.failedMessage + " answered " +
                  statusName(result.status));
  if (reset != MMSYSERR_NOERROR)
    throw Failure("MIDI output " + std::to_string(device) + ": MODM_RESET answered " + statusName(reset));

  if (!quiet)
    std::cout << "sent " << plural(result.shortMessages, "short message") << " and "
              << plural(result.longMessages, "long message") << "\n";
  if (pcm) {
    pcm->drain();
    if (!pcm->ok()) throw Failure(pcm->error());
    if (!quiet) std::cout << "played " << Progress::clock(clock.now()) << " on " << pcm->describe() << "\n";
  }
  if (wav) {
    wav->close();
    // A write error can surface as late as the close, so ok() is asked again here.
    if (!wav->ok()) throw Failure("cannot write " + out.string() + ": " + wav->error());
    // The length is bytes divided by bytes per second: 1764000 bytes at 176400 a second are 10 s.
    // This line is printed with --quiet too.
    std::cout << "wrote " << out.string() << ": "
              << Progress::clock(double(wav->bytesWritten()) / renderer->outputFormat().nAvgBytesPerSec) << " of "
              << formatText(renderer->outputFormat()) << "\n";
  }
  return 0;
}

}  // namespace zkctl
