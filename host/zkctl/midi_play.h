// Playing a MIDI song through modMessage in real time (or as fast as the
// synthesizer renders): every message at its time on a clock, short messages
// packed as the layer packs them, system exclusive as one long message.
#pragma once

#include "card/fluid_synth.h"
#include "host/winmm/mmlayer.h"
#include "host/zkctl/midi_file.h"

#include <functional>
#include <string>

namespace zkctl {

// What the player waits on: the synthesizer's own clock when it plays one,
// else the steady clock.
class SongClock {
 public:
  virtual ~SongClock() = default;
  virtual double now() const = 0;
  // Returns once the clock shows at least seconds; false when it stopped.
  virtual bool waitUntil(double seconds) = 0;
};

// The card's synthesizer's clock: paced, waiting waits for it; manual,
// waiting renders up to the time.
class SynthClock : public SongClock {
 public:
  explicit SynthClock(card::FluidSynthRenderer& renderer) : renderer_(renderer) {}
  double now() const override;
  bool waitUntil(double seconds) override;

 private:
  card::FluidSynthRenderer& renderer_;
};

class SteadyClock : public SongClock {
 public:
  SteadyClock();
  double now() const override;
  bool waitUntil(double seconds) override;

 private:
  std::chrono::steady_clock::time_point start_;
};

struct PlayResult {
  size_t shortMessages = 0;
  size_t longMessages = 0;
  DWORD status = MMSYSERR_NOERROR;  // the first failure, if any
  std::string failedMessage;        // which message failed ("MODM_DATA 90 3C 40")
};

// Sends the song to an open client; tick is called at least every 100 ms of
// the clock with the time it shows.
PlayResult playSong(const mmhost::InstalledDriver& driver, UINT device, DWORD_PTR client, const MidiSong& song,
                    SongClock& clock, const std::function<void(double)>& tick);

// Opens MIDI output device with no callback; the status on failure.
DWORD openMidiOut(const mmhost::InstalledDriver& driver, UINT device, DWORD_PTR* client);

}  // namespace zkctl
