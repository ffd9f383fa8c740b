// The waveset library's current entry and the waveset file's header.
#include "card/waveset.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace card {

namespace {

// Finds the selected waveset in the registry, checks a waveset file and builds the front part of a
// new one. The registry lookup goes from the library key through its current number to that
// entry's file name. The file check follows the header to the information block and from there to
// the payload, testing each offset before it is used. Failures return false with a message, so the
// error pointers must not be null.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Lowest byte first, the order le32 reads: 0x12345678 is stored as 78 56 34 12.
void put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(value >> (8 * i));
}

// A REG_SZ value up to its first null character or the end of its data.
bool readString(HKEY key, const char16_t* name, std::u16string* text) {
  DWORD type = 0, size = 0;
  LPCWSTR valueName = reinterpret_cast<LPCWSTR>(name);  // the same 16-bit units on both platforms
  if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
  // Registry strings may lack a terminator, so there is room for one more unit: 6 bytes of text
  // give 4 units, and the null goes to index 3. If the value grows between the two queries, the
  // second one fails and text stays unchanged.
  std::vector<char16_t> data(size / 2 + 1, 0);
  if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) != ERROR_SUCCESS)
    return false;
  data[std::min<size_t>(size / 2, data.size() - 1)] = 0;
  *text = std::u16string(data.data());
  return true;
}

// Owns the handle for its lifetime; a copy would close it a second time, so copying is deleted.
// While it is open, others may open the file for reading but not for writing.
class File {
 public:
  explicit File(const std::u16string& path)
      : handle_(CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr)) {}
  ~File() {
    if (ok()) CloseHandle(handle_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  uint64_t size() const {
    DWORD high = 0;
    DWORD low = GetFileSize(handle_, &high);
    return uint64_t(high) << 32 | low;
  }
  // Reads up to size bytes at offset; answers how many came.
  DWORD read(uint32_t offset, void* data, DWORD size) {
    if (SetFilePointer(handle_, LONG(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != NO_ERROR)
      return 0;
    DWORD got = 0;
    // A failed read counts as 0 bytes, so callers only need to compare the count with what they
    // asked for.
    if (!ReadFile(handle_, data, size, &got, nullptr)) return 0;
    return got;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // The upper bits go into the lead byte and six into each following one: 0x00E9 becomes C3
      // A9, and below 0x20AC becomes E2 82 AC.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool currentWaveset(WavesetEntry* entry, std::string* error) {
  const std::string library = "HKEY_LOCAL_MACHINE\\SOFTWARE\\QUELLIX\\Waveset";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(kWavesetKey), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    *error = "the waveset library " + library + " does not exist; install the driver (zkctl install)";
    return false;
  }
  DWORD current = 0, type = 0, size = sizeof current;
  LSTATUS status = RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(u"current"), nullptr, &type,
                                    reinterpret_cast<LPBYTE>(&current), &size);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof current) {
    RegCloseKey(key);
    *error = "the waveset library " + library + " has no \"current\" value; choose a waveset (zkctl configure)";
    return false;
  }
  char name[16];
  // Entries are named in hexadecimal with at least four digits: 26 opens "001a". A DWORD needs at
  // most eight digits, so the buffer is large enough. The message below shows the number itself in
  // decimal.
  std::snprintf(name, sizeof name, "%04lx", static_cast<unsigned long>(current));
  const std::string entryName = library + "\\" + name;
  std::u16string subkey(name, name + std::strlen(name));
  HKEY item = nullptr;
  status = RegOpenKeyExW(key, reinterpret_cast<LPCWSTR>(subkey.c_str()), 0, KEY_READ, &item);
  // The opened entry doesn't depend on its parent key, which can be closed here for both outcomes.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    *error = "\"current\" names waveset " + std::to_string(current) + ", but " + entryName +
             " does not exist; choose another waveset (zkctl configure)";
    return false;
  }
  entry->number = current;
  // A title is optional; clearing it first keeps an earlier entry's title from remaining when this
  // one has none.
  entry->title.clear();
  readString(item, u"Title", &entry->title);
  bool named = readString(item, u"Filename", &entry->filename) && !entry->filename.empty();
  RegCloseKey(item);
  if (!named) {
    *error = entryName + " names no file (its \"Filename\" is missing or empty); add the waveset again";
    return false;
  }
  return true;
}

// Reads only the first 12 bytes, while size is the length of the whole bank. A caller may
// therefore pass a short buffer with a larger size, as long as those 12 bytes are there.
bool isSoundFont(const uint8_t* bytes, size_t size, std::string* why) {
  if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "sfbk", 4) != 0) {
    *why = "no RIFF \"sfbk\" header";
    return false;
  }
  // The RIFF size excludes its own 8-byte start, so a 100-byte bank may claim at most 92. The sum
  // is made in 64 bits because a claim of 0xFFFFFFFF would otherwise wrap to 7 and pass.
  if (uint64_t(le32(bytes + 4)) + 8 > size) {
    *why = "it is cut short: its RIFF header claims " + std::to_string(le32(bytes + 4) + 8ull) + " bytes, there are " +
           std::to_string(size);
    return false;
  }
  return true;
}

bool readWavesetFile(const std::u16string& path, WavesetFile* file, std::string* error) {
  const std::string name = narrow(path);
  File in(path);
  if (!in.ok()) {
    *error = "cannot open the waveset file " + name + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  const uint64_t size = in.size();
  uint8_t header[qws::kHeaderSize] = {};
  if (in.read(0, header, sizeof header) != sizeof header || std::memcmp(header, qws::kSignature, 4) != 0) {
    *error = name + " is not a waveset file (no \"QWSF\" signature)";
    return false;
  }
  const uint32_t infoOffset = le32(header + qws::kInfoOffsetField);
  std::vector<uint8_t> info(qws::kInfoSize, 0);
  if (infoOffset >= size) {
    *error = name + ": its information block lies past the end of the file";
    return false;
  }
  in.read(infoOffset, info.data(), qws::kInfoSize);  // past the end reads as zeros
  const char* title = reinterpret_cast<const char*>(info.data() + qws::kTitleOffset);
  // The title may fill its field without a null, so the search stops at the field's end.
  file->title.assign(title, strnlen(title, qws::kTitleSize));
  // These fields are stored before they are checked; use them only when the function returns true.
  file->payloadOffset = le32(info.data());
  file->payloadSize = le32(info.data() + 4);
  if (std::memcmp(info.data() + 8, qws::kKindSoundFont, 4) != 0) {
    *error = name + " does not carry a SoundFont 2 bank (its payload kind is not \"SF2 \")";
    return false;
  }
  // The payload may not overlap the header. The end is computed in 64 bits, since offset
  // 0xFFFFFF00 plus size 0x200 would wrap to 0x100 in 32.
  if (file->payloadSize == 0 || file->payloadOffset < qws::kHeaderSize ||
      uint64_t(file->payloadOffset) + file->payloadSize > size) {
    *error = name + ": its payload (" + std::to_string(file->payloadSize) + " bytes at " +
             std::to_string(file->payloadOffset) + ") does not lie inside the file (" + std::to_string(size) +
             " bytes)";
    return false;
  }
  uint8_t riff[12] = {};
  // A payload under 12 bytes gives a short count, which isSoundFont then refuses.
  DWORD got = in.read(file->payloadOffset, riff, std::min<uint32_t>(sizeof riff, file->payloadSize));
  std::string why;
  // The RIFF size is checked against the payload, not against the 12 bytes read.
  if (!isSoundFont(riff, got < sizeof riff ? got : file->payloadSize, &why)) {
    *error = name + ": its payload is not a SoundFont 2 bank (" + why + ")";
    return false;
  }
  return true;
}

std::vector<uint8_t> wavesetHeader(const std::string& title, uint32_t payloadSize) {
  std::vector<uint8_t> bytes(qws::kHeaderSize + qws::kInfoSize, 0);
  std::memcpy(bytes.data(), qws::kSignature, 4);
  put32(bytes.data() + 4, qws::kVersion);
  put32(bytes.data() + qws::kInfoOffsetField, qws::kHeaderSize);
  uint8_t* info = bytes.data() + qws::kHeaderSize;
  // The payload is expected directly after these bytes, and the caller has to append exactly
  // payloadSize bytes for readWavesetFile to accept the result.
  put32(info, qws::kHeaderSize + qws::kInfoSize);
  put32(info + 4, payloadSize);
  std::memcpy(info + 8, qws::kKindSoundFont, 4);
  // One byte less than the field is copied at most, so the zero fill always leaves a terminator
  // after a long title.
  std::memcpy(info + qws::kTitleOffset, title.data(), std::min<size_t>(title.size(), qws::kTitleSize - 1));
  return bytes;
}

}  // namespace card
