/*
 * Turns a sound file into a format and PCM bytes that the card accepts. loadPlayable reads the
 * file's header through libsndfile and takes one of two paths: a WAV file already in an accepted
 * format goes to card::readWavFile, while any other is decoded to floats, folded to two channels
 * if it has more, resampled if its rate is not a card rate, and rounded to 8-bit or 16-bit
 * samples. Folding comes before resampling, so libsoxr handles two channels at most.
 */
#include "host/zkctl/convert.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace zkctl {

namespace {

// Keep these ascending: cardRate takes the first entry that is high enough and falls back on the
// last one as the highest.
constexpr std::array<DWORD, 4> kCardRates = {8000, 11025, 22050, 44100};

std::string sampleKind(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return "8-bit";
    case SF_FORMAT_PCM_16: return "16-bit";
    case SF_FORMAT_PCM_24: return "24-bit";
    case SF_FORMAT_PCM_32: return "32-bit";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    case SF_FORMAT_ULAW: return "mu-law";
    case SF_FORMAT_ALAW: return "A-law";
    default: return "compressed";
  }
}

std::string channelText(int channels) {
  return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}

// The smallest rate the card plays that loses nothing, else its highest.
DWORD cardRate(int rate) {
  // For example, 16000 gives 22050 and 32000 gives 44100, while 48000 passes every entry and ends
  // at 44100.
  for (DWORD candidate : kCardRates)
    if (candidate >= DWORD(rate)) return candidate;
  return kCardRates.back();
}

// More than two channels become stereo: 5.1 and 7.1 as usually folded down
// (centre and surrounds at -3 dB, no LFE), others by averaging the even and
// the odd channels. Both are scaled so that nothing clips.
std::vector<float> toStereo(const std::vector<float>& in, int channels, size_t frames) {
  std::vector<float> out(frames * 2);
  const float h = float(M_SQRT1_2);
  for (size_t f = 0; f < frames; ++f) {
    const float* s = &in[f * size_t(channels)];
    float left = 0, right = 0;
    if (channels == 6 || channels == 8) {  // FL FR FC LFE SL SR (BL BR)
      left = s[0] + h * s[2] + h * s[4];
      right = s[1] + h * s[2] + h * s[5];
      // The divisor is the sum of the weights on one side, so full-scale input stays within 1: 1 +
      // 0.707 + 0.707 = 2.414 for six channels, and 3.121 for eight.
      float scale = 1 + 2 * h;
      if (channels == 8) {
        left += h * s[6];
        right += h * s[7];
        scale += h;
      }
      left /= scale;
      right /= scale;
    } else {
      int evens = 0, odds = 0;
      // With three channels, left is the mean of channels 0 and 2, and right is channel 1 alone.
      for (int c = 0; c < channels; ++c) (c % 2 ? (right += s[c], ++odds) : (left += s[c], ++evens));
      left /= float(std::max(evens, 1));
      right /= float(std::max(odds, 1));
    }
    out[2 * f] = left;
    out[2 * f + 1] = right;
  }
  return out;
}

}  // namespace

std::string cardFormats() { return "PCM at 8000, 11025, 22050 or 44100 Hz, 8 or 16 bits, mono or stereo"; }

std::optional<Playable> loadPlayable(const std::filesystem::path& path, bool exact, std::string* error) {
  // libsndfile expects the format field to be zero when it opens a file for reading, hence the
  // braces.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    *error = "cannot read " + path.string() + ": " + sf_strerror(nullptr);
    return std::nullopt;
  }
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  Playable playable;
  playable.fileFormat =
      std::to_string(info.samplerate) + " Hz, " + sampleKind(subtype) + ", " + channelText(info.channels);
  // Container, sample type, channel count and rate must all fit. A FLAC file with 16-bit stereo
  // samples at 44100 Hz therefore still takes the conversion path.
  const bool asIs = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV &&
                    (subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_16) &&
                    (info.channels == 1 || info.channels == 2) &&
                    std::find(kCardRates.begin(), kCardRates.end(), DWORD(info.samplerate)) != kCardRates.end();
  if (asIs) {
    sf_close(file);
    auto wav = card::readWavFile(path, error);
    if (!wav) return std::nullopt;
    playable.wav = std::move(*wav);
    return playable;
  }
  if (exact) {
    sf_close(file);
    *error = path.string() + " is " + playable.fileFormat + "; the card plays " + cardFormats() +
             ". Leave out --exact to let zkctl convert it, or convert it yourself (sox IN.wav -r 44100 -b 16 OUT.wav)";
    return std::nullopt;
  }
  // The sizes below are unsigned and the rate is a divisor, so zero and negative values must stop
  // here.
  if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    *error = path.string() + " holds no sound to play";
    return std::nullopt;
  }
  const size_t frames = size_t(info.frames);
  std::vector<float> samples(frames * size_t(info.channels));
  // Counts frames, not single samples, and scales integer samples to the range -1 to 1.
  const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  if (got != info.frames) {
    *error = "cannot read " + path.string() + ": it ends early";
    return std::nullopt;
  }
  int channels = info.channels;
  if (channels > 2) {
    samples = toStereo(samples, channels, frames);
    channels = 2;
  }
  const DWORD rate = cardRate(info.samplerate);
  size_t outFrames = frames;
  if (DWORD(info.samplerate) != rate) {
    // Rounded up so that a last partial frame has room: 100 frames at 48000 Hz make 91.875 at
    // 44100 Hz, so 92 are reserved. The count really written comes back in done, and the buffer is
    // cut to it.
    outFrames = size_t(std::ceil(double(frames) * rate / info.samplerate));
    std::vector<float> resampled(outFrames * size_t(channels));
    size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failed = soxr_oneshot(info.samplerate, rate, unsigned(channels), samples.data(), frames, nullptr,
                                       resampled.data(), outFrames, &done, &io, &quality, nullptr);
    if (failed) {
      *error = "cannot convert " + path.string() + " to " + std::to_string(rate) + " Hz: " + failed;
      return std::nullopt;
    }
    resampled.resize(done * size_t(channels));
    samples = std::move(resampled);
    outFrames = done;
  }
  // Only 8-bit PCM sources stay at 8 bits; mu-law, 24-bit and float ones, among others, become
  // 16-bit.
  const bool eightBit = subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8;
  playable.wav.format = card::pcmFormat(rate, eightBit ? 8 : 16, WORD(channels));
  auto& bytes = playable.wav.bytes;
  bytes.reserve(samples.size() * (eightBit ? 1 : 2));
  for (float sample : samples) {
    // Float files and the resampler's filter can both exceed full scale, and without the clamp
    // such peaks would wrap round in the integer casts below.
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    if (eightBit) {
      // 8-bit PCM is unsigned around 128: -1 becomes 1, 0 becomes 128 and 1 becomes 255.
      bytes.push_back(uint8_t(std::lround(128 + clamped * 127)));
    } else {
      const auto value = int16_t(std::lround(clamped * 32767));
      // Low byte first, as PCM in WAV files has it: 0.5 becomes 16384, stored as 00 40.
      bytes.push_back(uint8_t(value & 0xFF));
      bytes.push_back(uint8_t((value >> 8) & 0xFF));
    }
  }
  playable.converted = true;
  return playable;
}

}  // namespace zkctl
