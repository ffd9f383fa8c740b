/*
 * Turns the numbers and records exchanged with the driver into the text zkctl prints. Each
 * function builds a new string from its arguments and keeps no state, so they can be called in any
 * order. Values without a name are still shown: statusName falls back on the decimal number, and
 * flags passes leftover bits to hex.
 */
#include "host/zkctl/text.h"

#include <winapi/machine.h>

#include <cstdio>
#include <string_view>

namespace zkctl {

std::string statusName(DWORD status) {
  struct Name {
    DWORD code;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {MMSYSERR_NOERROR, "MMSYSERR_NOERROR"},
      {MMSYSERR_ERROR, "MMSYSERR_ERROR"},
      {MMSYSERR_BADDEVICEID, "MMSYSERR_BADDEVICEID"},
      {MMSYSERR_NOTENABLED, "MMSYSERR_NOTENABLED"},
      {MMSYSERR_ALLOCATED, "MMSYSERR_ALLOCATED"},
      {MMSYSERR_INVALHANDLE, "MMSYSERR_INVALHANDLE"},
      {MMSYSERR_NODRIVER, "MMSYSERR_NODRIVER"},
      {MMSYSERR_NOMEM, "MMSYSERR_NOMEM"},
      {MMSYSERR_NOTSUPPORTED, "MMSYSERR_NOTSUPPORTED"},
      {MMSYSERR_INVALFLAG, "MMSYSERR_INVALFLAG"},
      {MMSYSERR_INVALPARAM, "MMSYSERR_INVALPARAM"},
      {WAVERR_BADFORMAT, "WAVERR_BADFORMAT"},
      {WAVERR_STILLPLAYING, "WAVERR_STILLPLAYING"},
      {WAVERR_UNPREPARED, "WAVERR_UNPREPARED"},
      {WAVERR_SYNC, "WAVERR_SYNC"},
      {MIDIERR_UNPREPARED, "MIDIERR_UNPREPARED"},
      {MIDIERR_STILLPLAYING, "MIDIERR_STILLPLAYING"},
      {MIDIERR_NOMAP, "MIDIERR_NOMAP"},
      {MIDIERR_NOTREADY, "MIDIERR_NOTREADY"},
      {MIDIERR_NODEVICE, "MIDIERR_NODEVICE"},
      {MIDIERR_INVALIDSETUP, "MIDIERR_INVALIDSETUP"},
      {MIXERR_INVALLINE, "MIXERR_INVALLINE"},
      {MIXERR_INVALCONTROL, "MIXERR_INVALCONTROL"},
      {MIXERR_INVALVALUE, "MIXERR_INVALVALUE"},
  };
  for (const auto& name : kNames)
    if (name.code == status) return std::string(name.text) + " (" + std::to_string(status) + ")";
  return "status " + std::to_string(status);
}

std::string productName(std::span<const WCHAR> field) {
  std::u16string_view text(field.data(), field.size());
  // Without a null the whole field is the name; the view keeps its length, so nothing past the
  // field is read.
  if (auto end = text.find(u'\0'); end != std::u16string_view::npos) text = text.substr(0, end);
  return winapi::toUtf8(text);
}

std::string hex(DWORD value, int digits) {
  // digits is a minimum width: hex(0x1F, 4) gives "0x001F", and a larger value is not cut. Eight
  // digits with the prefix and the null take 11 of the 16 bytes.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, static_cast<unsigned>(value));
  return buffer;
}

// Major number in the high byte, minor in the low one, both written in decimal: 0x040A gives
// "4.10".
std::string version(MMVERSION v) { return std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF); }

// Adding half the divisor rounds to the nearest percent: 0x8000 gives (3276800 + 32767) / 65535 =
// 50. For a 16-bit level the product stays well within 32 bits.
std::string percent(DWORD level) { return std::to_string((level * 100 + 0x7FFF) / 0xFFFF) + "%"; }

std::string flags(DWORD value, std::span<const Flag> table) {
  std::string out;
  // Collects the table's bits whether set or not, so what remains of value afterwards is unknown.
  // With a table of bits 1 and 2, the value 9 gives the name of bit 1 and then "0x00000008".
  DWORD known = 0;
  for (const auto& flag : table) {
    known |= flag.bit;
    if (value & flag.bit) out += (out.empty() ? "" : ", ") + std::string(flag.text);
  }
  if (value & ~known) out += (out.empty() ? "" : ", ") + hex(value & ~known, 8);
  return out.empty() ? "none" : out;
}

std::string hexBytes(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t byte : bytes) {
    char buffer[4];
    std::snprintf(buffer, sizeof buffer, "%02X", byte);
    out += (out.empty() ? "" : " ") + std::string(buffer);
  }
  return out;
}

std::string plural(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string formatText(const WAVEFORMATEX& format) {
  std::string channels = format.nChannels == 1   ? "mono"
                         : format.nChannels == 2 ? "stereo"
                                                 : std::to_string(format.nChannels) + " channels";
  return std::to_string(format.nSamplesPerSec) + " Hz, " + std::to_string(format.wBitsPerSample) + "-bit, " + channels;
}

}  // namespace zkctl
