// Wavesets as the card's synthesizer reads them: the library entry that
// "current" names (below HKEY_LOCAL_MACHINE, "SOFTWARE\QUELLIX\Waveset"), and
// the waveset file, a container whose payload is a SoundFont 2 bank.
//
// File layout (little-endian):
//   0   "QWSF"
//   4   format version, 32-bit (1)
//   8   reserved, 32-bit (0)
//   12  offset of the information block, 32-bit
// Information block (kInfoSize bytes; whatever lies past the end of the file
// reads as zeros):
//   0   payload offset from the start of the file, 32-bit
//   4   payload size, 32-bit
//   8   payload kind, 4 ASCII bytes: "SF2 "
//   12  reserved up to 80
//   80  title: 80 bytes of 8-bit text, ended by a zero byte or filling the field
//   160 reserved up to kInfoSize
// The payload follows the block; it is a RIFF "sfbk" file, read in place.
//
// Everything goes through the platform's registry and file calls, so Windows
// paths of the machine are what the library holds.
#pragma once

#include <winapi/windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace card {

namespace qws {
constexpr char kSignature[4] = {'Q', 'W', 'S', 'F'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kInfoOffsetField = 12;
constexpr uint32_t kInfoSize = 1776;
constexpr uint32_t kTitleOffset = 80;
constexpr uint32_t kTitleSize = 80;
constexpr char kKindSoundFont[4] = {'S', 'F', '2', ' '};
}  // namespace qws

inline constexpr const char16_t* kWavesetKey = u"SOFTWARE\\QUELLIX\\Waveset";

struct WavesetEntry {
  DWORD number = 0;
  std::u16string title;
  std::u16string filename;  // a Windows path of the machine
};

// The entry "current" names; false with a message that names the library
// entry (and the file, where one is named) and what to do.
bool currentWaveset(WavesetEntry* entry, std::string* error);

struct WavesetFile {
  std::string title;
  uint32_t payloadOffset = 0;
  uint32_t payloadSize = 0;
};

// Reads the header and the information block and checks that the payload is
// a SoundFont 2 bank that lies inside the file; false with a message otherwise.
bool readWavesetFile(const std::u16string& path, WavesetFile* file, std::string* error);

// The header and information block of a waveset whose payload (payloadSize
// bytes) follows them at once; the title is cut to 79 bytes.
std::vector<uint8_t> wavesetHeader(const std::string& title, uint32_t payloadSize);

// True when the bytes begin a RIFF "sfbk" file whose RIFF size fits in size
// (the size of the whole bank, of which at least 12 bytes are given); else
// why says what is wrong.
bool isSoundFont(const uint8_t* bytes, size_t size, std::string* why);

std::string narrow(const std::u16string& text);

}  // namespace card
