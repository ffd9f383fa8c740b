// The internal synthesizer's sound through FluidSynth: it plays the SoundFont
// bank inside the current waveset file, read in place through FluidSynth's
// loader callbacks (the platform's file calls, no copy), and renders 16-bit
// stereo into a wave sink (a WAV file, an ALSA PCM).
//
// The synthesizer has a clock of its own: the frames it has rendered. Paced,
// a thread renders in real time (at the sink's pace when the sink has a
// clock of its own, else at the steady clock's). Manual, nothing renders
// until advanceTo() asks, so a test or a fast render places every message on
// an exact frame. A message takes effect at the frame the clock shows when
// it arrives.
//
// Patch caching: the bank's samples are loaded when a preset is first
// selected; a cache record keeps the presets it names loaded (selected on
// channels of their own that play nothing) until they are uncached.
//
// Threads: every public method may be called from any thread; FluidSynth is
// called under one lock of ours.
#pragma once

#include "card/midi_device.h"
#include "card/wave_device.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _fluid_hashtable_t fluid_settings_t;
typedef struct _fluid_synth_t fluid_synth_t;

namespace card {

struct SynthOptions {
  unsigned rate = 44100;
  bool paced = true;   // false: the clock moves only when advanceTo() asks
  double gain = 0.9;   // FluidSynth's master gain
};

class FluidSynthRenderer : public MidiRenderer {
 public:
  explicit FluidSynthRenderer(SynthOptions options = {});
  ~FluidSynthRenderer() override;
  FluidSynthRenderer(const FluidSynthRenderer&) = delete;
  FluidSynthRenderer& operator=(const FluidSynthRenderer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Where the sound goes, from the next frame on (nullptr: nowhere).
  void setSink(std::shared_ptr<WaveSink> sink);
  // The format the sink receives.
  WAVEFORMATEX outputFormat() const;

  // Manual clock: renders until the clock shows at least seconds.
  void advanceTo(double seconds);
  // Waits until the clock shows seconds (paced) or renders up to it
  // (manual); false when the paced clock did not get there in time.
  bool waitUntil(double seconds, std::chrono::milliseconds timeout);
  // Voices still sounding.
  int activeVoices() const;
  // The loudest sample per channel (0 to 1) since last asked.
  std::pair<double, double> takePeaks();
  // The waveset that plays: its file and its title ("" when none).
  std::u16string loadedFile() const;
  // Presets kept loaded by cache records, as (bank, program).
  std::vector<std::pair<int, int>> cachedPresets() const;
  // Ends the render thread; the clock stands from then on.
  void stop();

  bool load(const WavesetEntry& waveset, std::string* error) override;
  void play(const uint8_t* bytes, size_t count) override;
  void reset() override;
  void setVolume(DWORD volume) override;
  void cache(bool drum, DWORD bankOrPatch, DWORD flags, const WORD* patches) override;
  double clock() const override;

 private:
  fluid_synth_t* makeSynth(std::string* error);
  void renderLocked(size_t frames);
  void renderThread();
  void dispatch(const uint8_t* message, size_t size);
  void pin(int channel, int bank, int program);

  SynthOptions options_;
  std::string error_;
  fluid_settings_t* settings_ = nullptr;
  fluid_synth_t* synth_ = nullptr;  // replaced under mutex_, cacheMutex_ and synthMutex_
  int fontId_ = -1;       // under cacheMutex_
  std::u16string file_;   // under cacheMutex_

  mutable std::mutex mutex_;  // the sink, the clock, the render buffers
  std::condition_variable changed_;
  std::shared_ptr<WaveSink> sink_;
  std::atomic<uint64_t> frames_{0};
  std::vector<float> left_, right_;
  std::vector<int16_t> pcm_;
  std::atomic<uint32_t> volume_{0xFFFFFFFF};
  double peakLeft_ = 0, peakRight_ = 0;
  bool stopping_ = false;
  std::thread thread_;

  // Every call into FluidSynth, and the byte stream of play requests parsed
  // into messages (running status, system exclusive, real-time bytes in
  // between). Taken last: nothing else is locked while it is held, but for
  // mutex_ and cacheMutex_ that come before it.
  mutable std::mutex synthMutex_;
  uint8_t status_ = 0;
  uint8_t data_[2] = {};
  size_t have_ = 0;
  std::vector<uint8_t> sysex_;
  bool inSysex_ = false;

  // The loaded bank and the presets kept loaded for it.
  mutable std::mutex cacheMutex_;
  std::vector<std::pair<int, int>> pinned_;  // per reserved channel; bank -1: none
};

}  // namespace card
