// How zkctl writes status codes, numbers, flags and bytes.
#pragma once

#include <winapi/mmddk.h>

#include <cstdint>
#include <span>
#include <string>

namespace zkctl {

// A driver message with the name reports give it.
struct NamedMessage {
  UINT code;
  const char* name;
};

// "WAVERR_BADFORMAT (32)"; unknown codes as "status N".
std::string statusName(DWORD status);

// A capabilities record's name need not be terminated: read at most its field.
std::string productName(std::span<const WCHAR> field);

std::string hex(DWORD value, int digits);
std::string version(MMVERSION v);
// A 16-bit level as a rounded percentage, "50%".
std::string percent(DWORD level);

struct Flag {
  DWORD bit;
  const char* text;
};
// The names of the set bits, unknown ones in hex; "none" when no bit is set.
std::string flags(DWORD value, std::span<const Flag> table);

// "90 3C 40"
std::string hexBytes(std::span<const uint8_t> bytes);

// "1 header", "4 headers"
std::string plural(size_t count, const char* noun);

// "22050 Hz, 16-bit, stereo"
std::string formatText(const WAVEFORMATEX& format);

}  // namespace zkctl
