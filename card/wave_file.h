// WAV files as the wave devices' sink and source, for the host tool and the
// round-trip tests. Sample data passes through unchanged, byte for byte.
#pragma once

#include "card/wave_device.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sf_private_tag;

namespace card {

// Writes what the output device plays into a WAV file in the stream's format.
// The file is (re)created at the first format, and again when a stream sets a
// different format; it is complete once the sink is destroyed or closed.
class WavFileSink : public WaveSink {
 public:
  explicit WavFileSink(std::filesystem::path path);
  ~WavFileSink() override;
  WavFileSink(const WavFileSink&) = delete;
  WavFileSink& operator=(const WavFileSink&) = delete;

  void format(const WAVEFORMATEX& format) override;
  void write(const uint8_t* data, size_t size) override;
  void close();
  std::string describe() const override { return "WAV file " + path_.string(); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint64_t bytesWritten() const { return written_; }

 private:
  std::filesystem::path path_;
  sf_private_tag* file_ = nullptr;
  std::optional<WAVEFORMATEX> format_;
  std::vector<uint8_t> partial_;  // the start of a frame a write cut
  uint64_t written_ = 0;
  std::string error_;
};

// Reads a PCM WAV file (8-bit unsigned or 16-bit, mono or stereo) as input;
// silence follows its end.
class WavFileSource : public WaveSource {
 public:
  explicit WavFileSource(std::filesystem::path path);
  ~WavFileSource() override;
  WavFileSource(const WavFileSource&) = delete;
  WavFileSource& operator=(const WavFileSource&) = delete;

  void read(uint8_t* data, size_t size) override;
  std::string describe() const override { return "WAV file " + path_.string(); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The file's own format, to open the device with.
  const WAVEFORMATEX& fileFormat() const { return format_; }
  bool finished() const { return finished_; }

 private:
  std::filesystem::path path_;
  sf_private_tag* file_ = nullptr;
  WAVEFORMATEX format_{};
  bool finished_ = false;
  std::string error_;
};

// The sample data of a PCM WAV file, as raw bytes, and its format.
struct WavData {
  WAVEFORMATEX format{};
  std::vector<uint8_t> bytes;
};
std::optional<WavData> readWavFile(const std::filesystem::path& path, std::string* error = nullptr);
bool writeWavFile(const std::filesystem::path& path, const WavData& data, std::string* error = nullptr);

}  // namespace card
