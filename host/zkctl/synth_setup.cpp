/*
 * Gives the session's card its synthesizer, provides the waveset file it can play, and describes
 * where a device's sound goes. Session builds its card from toolCardConfig, while
 * shipDefaultWaveset copies a file from the host into the machine's system directory. soundBackend
 * then looks the device up in the session and, for a synthesizer, follows the current waveset
 * entry to its file. Problems come back as text, not as exceptions.
 */
#include "host/zkctl/synth_setup.h"

#include "card/alsa_pcm.h"
#include "card/midi_device.h"
#include "card/waveset.h"
#include "host/zkctl/session.h"

#include <fluidsynth.h>
#include <winapi/machine.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zkctl {

namespace fs = std::filesystem;

card::CardConfig toolCardConfig() { return card::withSynthesizer(card::defaultCardConfig()); }

std::string shipDefaultWaveset() {
  const fs::path built = ZK_DEFAULT_WAVESET;
  const fs::path target = winapi::hostPath(winapi::systemDirectory() + u"\\stdw.qws");
  std::error_code error;
  // A file already in place is left as it is, so a second call changes nothing.
  if (target.empty() || fs::exists(target, error)) return {};
  if (!fs::exists(built, error))
    return "the default waveset " + built.string() + " was not built (install timgm6mb-soundfont and build again)";
  fs::copy_file(built, target, error);
  if (error) return "cannot put the default waveset into " + target.string() + ": " + error.message();
  return {};
}

std::string soundBackend(Session& session, card::DeviceType type, unsigned index) {
  const std::string alsa = "ALSA " + card::alsaVersion();
  switch (type) {
    case card::DeviceType::WaveOut:
      return "    sound: into a WAV file (play --out FILE) or on an ALSA PCM (play --alsa [PCM]; " + alsa + ")\n";
    case card::DeviceType::WaveIn:
      return "    sound: a tone, a WAV file (record --in FILE) or an ALSA PCM (record --alsa [PCM]; " + alsa + ")\n";
    case card::DeviceType::MidiOut: {
      auto* device = session.cardDevice<card::MidiOutDevice>(type, index);
      if (!device || !device->synth()) return "    sound: none (a MIDI port: the card keeps the bytes it plays)\n";
      std::string text = std::string("    sound: FluidSynth ") + fluid_version_str() +
                         ", into a WAV file or on an ALSA PCM (midi-play)\n";
      card::WavesetEntry waveset;
      std::string error;
      // Each failure ends the description early with its reason, so the text shows how far it got:
      // no current entry, an entry whose file cannot be read, or a file with its title and size.
      if (!card::currentWaveset(&waveset, &error)) return text + "    waveset: none: " + error + "\n";
      text += "    waveset: " + std::to_string(waveset.number) + " \"" + card::narrow(waveset.title) + "\" (" +
              card::narrow(waveset.filename) + ")";
      card::WavesetFile file;
      if (!card::readWavesetFile(waveset.filename, &file, &error)) return text + "\n      cannot play: " + error + "\n";
      return text + ", \"" + file.title + "\", SoundFont bank of " + std::to_string(file.payloadSize) + " bytes\n";
    }
    default:
      return {};
  }
}

}  // namespace zkctl
