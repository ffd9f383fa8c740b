// A SoundFont 2 bank made in the test: looped sine samples, one preset per
// program, so a rendered note has a pitch the test knows exactly. And the
// waveset files and library entries of the emulated machine that carry one,
// and the card with its synthesizer.
#pragma once

#include "card/midi_device.h"
#include "card/waveset.h"
#include "tests/testbench/testbench.h"

#include <winapi/machine.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace soundtest {

using Bytes = std::vector<uint8_t>;

struct Preset {
  int program;
  int rootKey;        // the key at which the sample sounds at its own pitch
  int coarseTune = 0;  // semitones added by the preset
};

class Riff {
 public:
  static void put16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  }
  static void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  }
  static void name(Bytes& out, const std::string& text, size_t size) {
    for (size_t i = 0; i < size; ++i) out.push_back(i < text.size() ? uint8_t(text[i]) : 0);
  }
  static Bytes chunk(const char* id, const Bytes& body) {
    Bytes out(id, id + 4);
    put32(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2) out.push_back(0);
    return out;
  }
  static Bytes list(const char* type, std::initializer_list<Bytes> chunks) {
    Bytes body(type, type + 4);
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    return chunk("LIST", body);
  }
};

// One sine sample (440 Hz at 44000 Hz: exactly 100 samples a period) shared
// by an instrument per preset.
inline Bytes makeSoundFont(const std::vector<Preset>& presets) {
  using R = Riff;
  const uint32_t length = 4400, loopStart = 100, loopEnd = 4300;
  Bytes smpl;
  for (uint32_t i = 0; i < length; ++i) R::put16(smpl, uint16_t(int16_t(std::lround(20000 * std::sin(2 * M_PI * i / 100.0)))));
  for (int i = 0; i < 46; ++i) R::put16(smpl, 0);

  Bytes phdr, pbag, pgen, inst, ibag, igen, shdr;
  uint16_t pgenAt = 0, igenAt = 0;
  for (size_t p = 0; p < presets.size(); ++p) {
    R::name(phdr, "preset" + std::to_string(p), 20);
    R::put16(phdr, uint16_t(presets[p].program));
    R::put16(phdr, 0);              // bank
    R::put16(phdr, uint16_t(p));    // bag index
    R::put32(phdr, 0), R::put32(phdr, 0), R::put32(phdr, 0);
    R::put16(pbag, pgenAt), R::put16(pbag, 0);
    if (presets[p].coarseTune) {
      R::put16(pgen, 51), R::put16(pgen, uint16_t(int16_t(presets[p].coarseTune)));  // coarseTune
      ++pgenAt;
    }
    R::put16(pgen, 41), R::put16(pgen, uint16_t(p));  // instrument
    ++pgenAt;

    R::name(inst, "inst" + std::to_string(p), 20);
    R::put16(inst, uint16_t(p));
    R::put16(ibag, igenAt), R::put16(ibag, 0);
    R::put16(igen, 54), R::put16(igen, 1);  // sampleModes: loop
    R::put16(igen, 58), R::put16(igen, uint16_t(presets[p].rootKey));  // overridingRootKey
    R::put16(igen, 53), R::put16(igen, 0);  // sampleID
    igenAt += 3;
  }
  R::name(phdr, "EOP", 20);
  R::put16(phdr, 0), R::put16(phdr, 0), R::put16(phdr, uint16_t(presets.size()));
  R::put32(phdr, 0), R::put32(phdr, 0), R::put32(phdr, 0);
  R::put16(pbag, pgenAt), R::put16(pbag, 0);
  R::put16(pgen, 0), R::put16(pgen, 0);
  R::name(inst, "EOI", 20);
  R::put16(inst, uint16_t(presets.size()));
  R::put16(ibag, igenAt), R::put16(ibag, 0);
  R::put16(igen, 0), R::put16(igen, 0);
  R::name(shdr, "sine", 20);
  R::put32(shdr, 0), R::put32(shdr, length), R::put32(shdr, loopStart), R::put32(shdr, loopEnd);
  R::put32(shdr, 44000);
  shdr.push_back(69), shdr.push_back(0);
  R::put16(shdr, 0), R::put16(shdr, 1);  // link, mono
  R::name(shdr, "EOS", 20);
  shdr.insert(shdr.end(), 26, 0);
  Bytes mod(10, 0);

  Bytes ifil;
  R::put16(ifil, 2), R::put16(ifil, 1);
  Bytes body = {'s', 'f', 'b', 'k'};
  for (const Bytes& part :
       {R::list("INFO", {R::chunk("ifil", ifil), R::chunk("isng", Bytes{'E', 'M', 'U', '8', '0', '0', '0', 0}),
                         R::chunk("INAM", Bytes{'t', 'e', 's', 't', 0, 0})}),
        R::list("sdta", {R::chunk("smpl", smpl)}),
        R::list("pdta", {R::chunk("phdr", phdr), R::chunk("pbag", pbag), R::chunk("pmod", mod),
                         R::chunk("pgen", pgen), R::chunk("inst", inst), R::chunk("ibag", ibag),
                         R::chunk("imod", mod), R::chunk("igen", igen), R::chunk("shdr", shdr)})})
    body.insert(body.end(), part.begin(), part.end());
  return R::chunk("RIFF", body);
}

// A bench whose card has the synthesizer: the port stays MIDI output 0, the
// synthesizer is 1.
inline testbench::Options withSynthesizer() {
  testbench::Options options;
  options.card = card::withSynthesizer(options.card);
  return options;
}

inline Bytes makeWaveset(const std::string& title, const Bytes& payload) {
  Bytes file = card::wavesetHeader(title, uint32_t(payload.size()));
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the file into the machine's system directory and registers it as
// entry number (title as the library keeps it); answers its Windows path.
inline std::u16string installWaveset(testbench::Bench& bench, DWORD number, const std::u16string& fileName,
                                     const Bytes& file, const std::u16string& title = u"Test") {
  std::u16string path = winapi::systemDirectory() + u"\\" + fileName;
  {
    std::ofstream out(winapi::hostPath(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  char name[8];
  std::snprintf(name, sizeof name, "%04x", unsigned(number));
  std::u16string key = std::u16string(card::kWavesetKey) + u"\\" + std::u16string(name, name + 4);
  bench.createKey(key);
  bench.setValue(key, u"Filename", REG_SZ, path.c_str(), DWORD(path.size() * 2));
  bench.setValue(key, u"Title", REG_SZ, title.c_str(), DWORD(title.size() * 2 + 2));
  return path;
}

inline void chooseWaveset(testbench::Bench& bench, DWORD number) {
  bench.setDword(card::kWavesetKey, u"current", number);
}

// The strongest frequency of a signal, searched from low to high Hz in steps
// of a tenth of a hertz around the best bin of a coarse scan.
inline double strongestFrequency(const std::vector<float>& samples, double rate, double low = 50, double high = 4000) {
  auto power = [&](double f) {  // Goertzel
    const double coeff = 2 * std::cos(2 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
      double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
  };
  double best = low, bestPower = -1;
  for (double f = low; f <= high; f += 2) {
    double p = power(f);
    if (p > bestPower) bestPower = p, best = f;
  }
  double fine = best;
  for (double f = best - 2; f <= best + 2; f += 0.1) {
    double p = power(f);
    if (p > bestPower) bestPower = p, fine = f;
  }
  return fine;
}

}  // namespace soundtest
