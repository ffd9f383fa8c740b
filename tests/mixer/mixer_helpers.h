// What the mixer tests share: a bench with the card's mixer, the card's
// mixer device, and the driver's mixer messages with their records.
#pragma once

#include "card/mixer_device.h"
#include "core/kernel.h"
#include "lang/string_ids.h"
#include "tests/testbench/testbench.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace mixertest {

using testbench::Bench;

// Messages carry pointers as integers, so the object must outlive the call that uses it.
inline DWORD_PTR ptr(const void* p) { return reinterpret_cast<DWORD_PTR>(p); }

// Control and line ids of the card's own mixer.
enum : DWORD {
  // Lines and controls are numbered separately: 2 is kWaveLine in a line query and kBass in a
  // control query.
  kSpeakers = 0,
  kRecording = 1,
  kWaveLine = 2,
  kAuxLine = 7,
  kLines = 13,
  kMasterVolume = 0,
  kMasterMute = 1,
  kBass = 2,
  kRecordSource = 4,
  kRecordVolume = 5,
  kWaveVolume = 6,
  kWaveMute = 7,
  kAuxVolume = 16,
  kControls = 18,
};

inline const std::u16string kMixer = u"zkMixer0";

// Lines one can lay out in a test: a destination and its sources.
inline card::MixerLineRow line(BYTE destination, BYTE source, DWORD component, BYTE channels,
                               std::vector<card::MixerControlRow> controls = {}) {
  // The row takes channels before component, the reverse of the parameters. The text ids are the
  // same for each line built here.
  return {destination, source, channels, component, IDS_MIX_WAVE, IDS_MIX_WAVE_NAME, 0, 0, 0, std::move(controls), {}};
}

inline card::MixerControlRow control(DWORD type, DWORD flags = 0) {
  // The names and numbers are fixed whatever the type, so a test that needs others edits the row
  // or the built bytes.
  return {type, flags, IDS_MIX_VOLUME, IDS_MIX_WAVE_VOLUME, 0, 0xFFFF, 32, 0, {}};
}

inline card::MixerLayout layout(std::vector<card::MixerLineRow> lines) {
  return {0x0180, 0x8044, 0x0400, IDS_PRODUCT_MIXER, std::move(lines)};
}

inline std::vector<uint8_t> block(const card::MixerLayout& layout) { return card::buildMixerBlock(layout).block; }

// The copy works at unaligned offsets and writes sizeof(T) bytes, so callers name T to fix the
// width. Nothing checks the end: offset + sizeof(T) must not exceed the vector's size.
template <class T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

inline std::string narrow(const WCHAR* text, size_t capacity) {
  std::string out;
  // Stops at the capacity too, so an unterminated field is not overrun. Characters are cut to one
  // byte, which suits ASCII texts.
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) out += char(text[i]);
  return out;
}

// GoogleTest builds a new fixture for each test, so the bench, its trace and the mixer record
// start afresh.
class MixerTest : public ::testing::Test {
 protected:
  card::MixerDevice& mixer() { return bench.card().as<card::MixerDevice>(card::DeviceType::Mixer); }

  DWORD lineInfo(MIXERLINEW* line, DWORD flags) { return bench.mxd(0, MXDM_GETLINEINFO, 0, ptr(line), flags); }

  MIXERLINEW lineById(DWORD id) {
    MIXERLINEW line{};
    line.cbStruct = sizeof line;
    line.dwLineID = id;
    // ASSERT macros need a void function, so a failure is recorded here and the caller still gets
    // the structure.
    EXPECT_EQ(lineInfo(&line, MIXER_GETLINEINFOF_LINEID), MMSYSERR_NOERROR);
    return line;
  }

  DWORD controls(MIXERLINECONTROLSW* query, DWORD flags) {
    return bench.mxd(0, MXDM_GETLINECONTROLS, 0, ptr(query), flags);
  }

  MIXERCONTROLW controlById(DWORD id) {
    MIXERCONTROLW control{};
    // The braces fill the control id in the union, and room is given for one control.
    MIXERLINECONTROLSW query{sizeof query, 0, {id}, 1, sizeof control, &control};
    EXPECT_EQ(controls(&query, MIXER_GETLINECONTROLSF_ONEBYID), MMSYSERR_NOERROR);
    return control;
  }

  // The size is that of one item, not of the whole buffer, and data must stay alive until the
  // message returns.
  static MIXERCONTROLDETAILS details(DWORD id, DWORD channels, DWORD items, void* data, DWORD size) {
    MIXERCONTROLDETAILS d{};
    d.cbStruct = sizeof d;
    d.dwControlID = id;
    d.cChannels = channels;
    d.cMultipleItems = items;
    d.cbDetails = size;
    d.paDetails = data;
    return d;
  }

  DWORD getDetails(MIXERCONTROLDETAILS* d, DWORD flags = MIXER_GETCONTROLDETAILSF_VALUE) {
    return bench.mxd(0, MXDM_GETCONTROLDETAILS, 0, ptr(d), flags);
  }
  DWORD setDetails(MIXERCONTROLDETAILS* d, DWORD flags = MIXER_SETCONTROLDETAILSF_VALUE) {
    return bench.mxd(0, MXDM_SETCONTROLDETAILS, 0, ptr(d), flags);
  }

  // Values of a control through the driver, cChannels channels.
  std::vector<DWORD> value(DWORD id, DWORD channels, DWORD items = 0) {
    // Items 0 counts as one per channel: 2 channels with 3 items need 6 values, with 0 items 2.
    // The fill pattern exposes slots the driver leaves unwritten.
    std::vector<DWORD> values(size_t(channels) * (items ? items : 1), 0xDEADBEEF);
    auto d = details(id, channels, items, values.data(), 4);
    EXPECT_EQ(getDetails(&d), MMSYSERR_NOERROR);
    return values;
  }
  // The vector must hold channels times items values, with items 0 again counting as one.
  DWORD setValue(DWORD id, std::vector<DWORD> values, DWORD channels, DWORD items = 0) {
    auto d = details(id, channels, items, values.data(), 4);
    return setDetails(&d);
  }

  // Opens a client; flags 0 asks for no callbacks.
  DWORD open(DWORD_PTR* client, DWORD flags, DWORD_PTR instance = 0, DWORD_PTR callback = Bench::functionCallback(),
             HMIXER handle = reinterpret_cast<HMIXER>(0x1234)) {
    // The handle and instance come back in each callback, which lets tests tell clients apart.
    MIXEROPENDESC desc{};
    desc.hmx = handle;
    desc.dwCallback = callback;
    desc.dwInstance = instance;
    return bench.mxd(0, MXDM_OPEN, ptr(client), ptr(&desc), flags);
  }
  // Takes the value that the driver stored through the client pointer of open().
  DWORD close(DWORD_PTR client) { return bench.mxd(0, MXDM_CLOSE, client); }

  // Configuration requests the card received.
  size_t configReads() { return bench.trace(kMixer, IOCTL_MIX_GET_CONFIGURATION).size(); }

  Bench bench;
};

}  // namespace mixertest
