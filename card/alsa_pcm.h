// The card's wave devices on an ALSA PCM: a sink that plays what the output
// device moves and a source that captures what the input device hands out.
// Both have a clock of their own, so a paced stream follows the PCM (what it
// has room for, what it holds) instead of the card's clock; an underrun or
// overrun is recovered at once and reported to the device, which counts it.
//
// The PCM is opened at construction (so a wrong name fails at once) and set to
// each stream's format when the device announces it. Non-blocking: nothing
// here waits for the PCM except drain().
//
// Threads: the device calls the WaveSink/WaveSource methods with its lock
// held; ok(), error() and drain() may be called from any thread.
#pragma once

#include "card/wave_device.h"

#include <mutex>
#include <string>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;
typedef struct _snd_config snd_config_t;

namespace card {

struct AlsaOptions {
  std::string pcm = "default";
  // An ALSA configuration of its own (the text of an asoundrc) in which the
  // name is looked up; empty: the system's configuration.
  std::string config;
  // How much the PCM holds ahead, in microseconds.
  unsigned latencyUs = 100000;
};

// What the PCMs share: opening, the format, the error text.
class AlsaPcm {
 public:
  AlsaPcm(AlsaOptions options, bool capture);
  ~AlsaPcm();
  AlsaPcm(const AlsaPcm&) = delete;
  AlsaPcm& operator=(const AlsaPcm&) = delete;

  bool ok() const;
  std::string error() const;
  const std::string& name() const { return options_.pcm; }

 protected:
  bool setFormatLocked(const WAVEFORMATEX& format);
  // Recovers from an xrun or suspend; counts it unless the stream had ended.
  bool recoverLocked(long error);
  void failLocked(const std::string& what, long error);

  mutable std::mutex mutex_;
  AlsaOptions options_;
  snd_pcm_t* pcm_ = nullptr;
  snd_config_t* config_ = nullptr;
  size_t frameBytes_ = 1;
  bool eightBit_ = false;
  unsigned xruns_ = 0;
  bool ended_ = false;  // the stream stopped feeding on purpose: what runs out next is no xrun
  std::vector<uint8_t> partial_;  // the part of a frame a transfer cut
  std::string error_;
};

class AlsaSink : public WaveSink, public AlsaPcm {
 public:
  explicit AlsaSink(AlsaOptions options);
  ~AlsaSink() override;

  void format(const WAVEFORMATEX& format) override;
  void write(const uint8_t* data, size_t size) override;
  std::optional<size_t> room() override;
  size_t delay() override;
  unsigned takeXruns() override;
  void endOfData() override;
  std::string describe() const override;
  // Waits until the PCM has played what it holds.
  void drain();
};

class AlsaSource : public WaveSource, public AlsaPcm {
 public:
  explicit AlsaSource(AlsaOptions options);
  ~AlsaSource() override;

  void format(const WAVEFORMATEX& format) override;
  void read(uint8_t* data, size_t size) override;
  std::optional<size_t> available() override;
  unsigned takeXruns() override;
  void endOfData() override;
  std::string describe() const override;

 private:
  bool started_ = false;
};

// "ALSA PCM 'default'" and what the system offers, for the tool's messages.
std::string alsaVersion();

}  // namespace card
