/*
 * Sends a loaded song to a MIDI output in step with a clock. playSong waits on the SongClock until
 * an event is due, then hands it to modMessage, either packed into one DWORD or, for system
 * exclusive, through a MIDIHDR. The two clocks differ in what waiting means: one follows the
 * renderer's own time, the other sleeps on the system's steady clock. The client that openMidiOut
 * obtains is the one playSong has to be given.
 */
#include "host/zkctl/midi_play.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace zkctl {

namespace {

constexpr double kTick = 0.1;

std::string hexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    // The buffer holds a space, two digits and the terminator, so 4 chars are just enough.
    std::snprintf(byte, sizeof byte, "%s%02X", text.empty() ? "" : " ", b);
    text += byte;
  }
  return text;
}

DWORD pack(const std::vector<uint8_t>& bytes) {
  DWORD packed = 0;
  // The first byte goes lowest: 90 3C 40 becomes 0x00403C90. Bytes past the third are left out.
  for (size_t i = 0; i < std::min<size_t>(bytes.size(), 3); ++i) packed |= DWORD(bytes[i]) << (8 * i);
  return packed;
}

}  // namespace

double SynthClock::now() const { return renderer_.clock(); }

bool SynthClock::waitUntil(double seconds) {
  // A paced synthesizer makes a second of sound in a second; allow for a slow machine.
  return renderer_.waitUntil(seconds, std::chrono::milliseconds(2000 + int(1000 * std::max(0.0, seconds - now()))));
}

SteadyClock::SteadyClock() : start_(std::chrono::steady_clock::now()) {}

double SteadyClock::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool SteadyClock::waitUntil(double seconds) {
  std::this_thread::sleep_until(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds)));
  return true;
}

DWORD openMidiOut(const mmhost::InstalledDriver& driver, UINT device, DWORD_PTR* client) {
  MIDIOPENDESC desc{};
  desc.hMidi = reinterpret_cast<HMIDI>(client);
  return driver.modMessage(device, MODM_OPEN, reinterpret_cast<DWORD_PTR>(client), reinterpret_cast<DWORD_PTR>(&desc),
                           CALLBACK_NULL);
}

PlayResult playSong(const mmhost::InstalledDriver& driver, UINT device, DWORD_PTR client, const MidiSong& song,
                    SongClock& clock, const std::function<void(double)>& tick) {
  PlayResult result;
  auto fail = [&](DWORD status, const char* message, const std::vector<uint8_t>& bytes) {
    // Only the first failure is kept; the messages after it are still sent and counted.
    if (status == MMSYSERR_NOERROR || result.status != MMSYSERR_NOERROR) return;
    result.status = status;
    result.failedMessage = std::string(message) + " " + hexText(bytes);
  };
  for (const auto& event : song.events) {
    // Wait in steps, so the progress moves during long notes too.
    for (double now = clock.now(); now < event.seconds; now = clock.now()) {
      // A stopped clock ends the song early, with the counts so far and whatever status was
      // already recorded.
      if (!clock.waitUntil(std::min(event.seconds, now + kTick))) return result;
      tick(clock.now());
    }
    if (event.bytes[0] == 0xF0) {
      MIDIHDR header{};
      header.lpData = reinterpret_cast<LPSTR>(const_cast<uint8_t*>(event.bytes.data()));
      header.dwBufferLength = DWORD(event.bytes.size());
      header.dwFlags = MHDR_PREPARED;  // as the layer leaves a prepared header
      fail(driver.modMessage(device, MODM_LONGDATA, client, reinterpret_cast<DWORD_PTR>(&header), sizeof header),
           "MODM_LONGDATA", event.bytes);
      ++result.longMessages;
    } else {
      fail(driver.modMessage(device, MODM_DATA, client, pack(event.bytes), 0), "MODM_DATA", event.bytes);
      ++result.shortMessages;
    }
  }
  tick(clock.now());
  return result;
}

}  // namespace zkctl
