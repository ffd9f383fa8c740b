// zkctl devices: every device the driver offers, with its capabilities.
#include "host/zkctl/session.h"
#include "host/zkctl/synth_setup.h"
#include "host/zkctl/text.h"
#include "host/zkctl/zkctl.h"

#include <iostream>

namespace zkctl {

namespace {

// Lists the set bits as one line per rate. For 0x808, bit 3 is rate 0, kind 3 (11025 Hz, stereo
// 16-bit) and bit 11 is rate 2, kind 3 (44100 Hz, stereo 16-bit); 22050 Hz has no bits set and
// gets no line. The result brings its own leading line break or space, so callers put it straight
// after "formats:".
std::string waveFormats(DWORD formats) {
  // Bits come in groups of four per rate: mono 8, stereo 8, mono 16, stereo 16.
  static constexpr const char* kRates[] = {"11025 Hz", "22050 Hz", "44100 Hz"};
  static constexpr const char* kKinds[] = {"mono 8-bit", "stereo 8-bit", "mono 16-bit", "stereo 16-bit"};
  std::string out;
  for (int rate = 0; rate < 3; ++rate) {
    std::string kinds;
    for (int kind = 0; kind < 4; ++kind)
      if (formats & (1u << (rate * 4 + kind))) kinds += (kinds.empty() ? "" : ", ") + std::string(kKinds[kind]);
    if (!kinds.empty()) out += "\n      " + std::string(kRates[rate]) + ": " + kinds;
  }
  // Bits above the twelve known ones are shown as a raw mask, so that a format without a name here
  // still appears in the listing.
  if (formats & ~0xFFFu) out += "\n      other: " + hex(formats & ~0xFFFu, 8);
  return out.empty() ? " none" : out;
}

void printIds(WORD mid, WORD pid, MMVERSION driverVersion) {
  std::cout << "    manufacturer " << hex(mid, 4) << ", product " << hex(pid, 4) << ", driver version "
            << version(driverVersion) << "\n";
}

using EntryPoint = DWORD (mmhost::InstalledDriver::*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) const;

// Asks one device type for its devices; each printer gets the device index and
// answers false when the device failed.
template <class Caps, class Print>
bool listDevices(const mmhost::InstalledDriver& driver, EntryPoint entry, const char* title, UINT numDevs, UINT getCaps,
                 Print print) {
  DWORD count = (driver.*entry)(0, numDevs, 0, 0, 0);
  std::cout << title << ": " << count << "\n";
  bool ok = true;
  for (UINT index = 0; index < count; ++index) {
    // Zeroed for each device, so a field the driver leaves alone prints as zero or empty and not
    // as the previous device's value. The size passed along tells the driver how much room it has.
    Caps caps{};
    DWORD status = (driver.*entry)(index, getCaps, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps);
    // A device that fails is noted and skipped, and the rest are still listed. The message goes to
    // both streams: the listing keeps an entry for that index, and the error stays visible when
    // standard output is redirected.
    if (status != MMSYSERR_NOERROR) {
      std::cout << "  " << index << ": capabilities not available: " << statusName(status) << "\n";
      std::cerr << "zkctl: " << title << " " << index << ": capabilities request failed with " << statusName(status)
                << "\n";
      ok = false;
      continue;
    }
    std::cout << "  " << index << ": " << productName(caps.szPname) << "\n";
    // Each Caps type used with this template has wMid, wPid, vDriverVersion and szPname, which is
    // what lets one function serve all six device types. Whatever differs between them belongs in
    // the printer.
    printIds(caps.wMid, caps.wPid, caps.vDriverVersion);
    if (!print(index, caps)) ok = false;
  }
  return ok;
}

}  // namespace

// Returns the exit status for main: 0 when every request succeeded, 1 when one or more failed. A
// stray argument throws instead, which main reports with the command's synopsis.
int runDevices(Session& session, std::span<const std::string> args) {
  if (!args.empty()) throw UsageError("no arguments expected");
  const auto& driver = session.driver();
  using D = mmhost::InstalledDriver;
  bool ok = true;

  static constexpr Flag kWaveSupport[] = {
      {WAVECAPS_PITCH, "pitch"},      {WAVECAPS_PLAYBACKRATE, "playback rate"},
      {WAVECAPS_VOLUME, "volume"},    {WAVECAPS_LRVOLUME, "left/right volume"},
      {WAVECAPS_SYNC, "synchronous"}, {WAVECAPS_SAMPLEACCURATE, "sample-accurate position"}};
  static constexpr Flag kMidiSupport[] = {{MIDICAPS_VOLUME, "volume"},
                                          {MIDICAPS_LRVOLUME, "left/right volume"},
                                          {MIDICAPS_CACHE, "patch caching"},
                                          {MIDICAPS_STREAM, "stream"}};
  static constexpr Flag kAuxSupport[] = {{AUXCAPS_VOLUME, "volume"}, {AUXCAPS_LRVOLUME, "left/right volume"}};

  // The &= evaluates its right side whatever ok already holds. Chaining the calls with && would
  // drop the remaining device types after the first failure.
  ok &= listDevices<WAVEOUTCAPSW>(driver, &D::wodMessage, "Wave output devices", WODM_GETNUMDEVS, WODM_GETDEVCAPS,
                                  [&session](UINT index, const WAVEOUTCAPSW& caps) {
                                    // No line break is added after soundBackend's text, here or in
                                    // the other printers that use it, so that text has to end its
                                    // own line.
                                    std::cout << "    formats:" << waveFormats(caps.dwFormats) << "\n"
                                              << "    channels: " << caps.wChannels << "\n"
                                              << "    support: " << flags(caps.dwSupport, kWaveSupport) << "\n"
                                              << soundBackend(session, card::DeviceType::WaveOut, index);
                                    return true;
                                  });
  // WAVEINCAPSW has no dwSupport field, so wave inputs get no support line.
  ok &= listDevices<WAVEINCAPSW>(driver, &D::widMessage, "Wave input devices", WIDM_GETNUMDEVS, WIDM_GETDEVCAPS,
                                 [&session](UINT index, const WAVEINCAPSW& caps) {
                                   std::cout << "    formats:" << waveFormats(caps.dwFormats) << "\n"
                                             << "    channels: " << caps.wChannels << "\n"
                                             << soundBackend(session, card::DeviceType::WaveIn, index);
                                   return true;
                                 });
  ok &= listDevices<MIDIOUTCAPSW>(
      driver, &D::modMessage, "MIDI output devices", MODM_GETNUMDEVS, MODM_GETDEVCAPS,
      [&session](UINT index, const MIDIOUTCAPSW& caps) {
        // Indexed by wTechnology, whose defined values start at 1 with MOD_MIDIPORT; entry 0 only
        // fills the gap, so the order must follow the constants. A value past the end, such as 7,
        // is shown as "unknown", and the number printed beside it still tells which it was.
        static constexpr const char* kTechnology[] = {
            "unknown", "MIDI port", "synthesizer", "square-wave synthesizer", "FM synthesizer", "MIDI mapper"};
        const char* technology = caps.wTechnology < std::size(kTechnology) ? kTechnology[caps.wTechnology] : "unknown";
        std::cout << "    technology: " << technology << " (" << caps.wTechnology << ")\n"
                  << "    voices: " << caps.wVoices << ", notes: " << caps.wNotes
                  << ", channel mask: " << hex(caps.wChannelMask, 4) << "\n"
                  << "    support: " << flags(caps.dwSupport, kMidiSupport) << "\n"
                  << soundBackend(session, card::DeviceType::MidiOut, index);
        return true;
      });
  // Nothing is printed beyond the name and the ids, so only a failed capabilities request can make
  // this listing fail.
  ok &= listDevices<MIDIINCAPSW>(driver, &D::midMessage, "MIDI input devices", MIDM_GETNUMDEVS, MIDM_GETDEVCAPS,
                                 [](UINT, const MIDIINCAPSW&) { return true; });
  // The one printer that sends the driver a further request, for the volume, and so the one that
  // can answer false. It captures the driver for that purpose.
  ok &= listDevices<AUXCAPSW>(driver, &D::auxMessage, "Auxiliary devices", AUXDM_GETNUMDEVS, AUXDM_GETDEVCAPS,
                              [&driver](UINT index, const AUXCAPSW& caps) {
                                const char* technology = caps.wTechnology == AUXCAPS_CDAUDIO ? "CD audio"
                                                         : caps.wTechnology == AUXCAPS_AUXIN ? "auxiliary input"
                                                                                             : "unknown";
                                std::cout << "    technology: " << technology << " (" << caps.wTechnology << ")\n"
                                          << "    support: " << flags(caps.dwSupport, kAuxSupport) << "\n";
                                DWORD volume = 0;
                                DWORD status = driver.auxMessage(index, AUXDM_GETVOLUME, 0,
                                                                 reinterpret_cast<DWORD_PTR>(&volume), 0);
                                // The name and capabilities are already printed by now; a failure
                                // here replaces the volume line alone, but still makes the exit
                                // status 1.
                                if (status != MMSYSERR_NOERROR) {
                                  std::cout << "    volume: not available: " << statusName(status) << "\n";
                                  std::cerr << "zkctl: auxiliary device " << index << ": volume request failed with "
                                            << statusName(status) << "\n";
                                  return false;
                                }
                                // Both channels share one DWORD, left in the low word and right in
                                // the high word: 0x8000FFFF is left FFFF and right 8000.
                                DWORD left = LOWORD(volume), right = HIWORD(volume);
                                std::cout << "    volume: left " << hex(left, 4) << " (" << percent(left) << "), right "
                                          << hex(right, 4) << " (" << percent(right) << ")\n";
                                return true;
                              });
  ok &= listDevices<MIXERCAPSW>(driver, &D::mxdMessage, "Mixer devices", MXDM_GETNUMDEVS, MXDM_GETDEVCAPS,
                                [](UINT, const MIXERCAPSW& caps) {
                                  std::cout << "    destinations: " << caps.cDestinations << "\n";
                                  return true;
                                });
  return ok ? 0 : 1;
}

}  // namespace zkctl
