// The waveset file's header and information block alone: the input is the
// file, which the driver's registration routine (linked into this program)
// reads through the platform from the emulated machine's disk. A file without
// the "QWSF" header is registered under no number and leaves the library as
// it was; any other file is registered under the first free number with its
// path, and with the title from its information block (the 80 bytes at 80,
// from the code page) or, when that is empty, the caller's; the caller's title
// buffer gets the block's title cut to 80 characters. Whatever the offset of
// the block: inside, past the end, far past 2 GB.
#include "fuzz/fuzz_common.h"

#include <winapi/machine.h>

// The driver's code under test, linked with coverage; no driver module is loaded.
#include "core/devio.h"
#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"
#include "setup/setup.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

const char16_t kLibrary[] = u"SOFTWARE\\QUELLIX\\Waveset";
const char16_t kPath[] = u"C:\\WINNT\\System32\\fuzz.qws";
const char16_t kGiven[] = u"Given title";
std::filesystem::path gRoot, gFile;

// A planted fault (ZK_FUZZ_PLANT set): the entry loses its title after the
// routine answered its number.
bool planted() {
  static const bool on = std::getenv("ZK_FUZZ_PLANT") != nullptr;
  return on;
}

std::optional<std::u16string> text(HKEY key, const char16_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
  std::u16string value(size / 2, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS)
    return {};
  return value;
}

size_t entries(HKEY library) {
  size_t count = 0;
  for (;; ++count) {
    WCHAR name[64];
    DWORD chars = 64;
    if (RegEnumKeyExW(library, DWORD(count), name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zkfuzz-waveset-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  gRoot = pattern;
  winapi::MachineOptions options{gRoot, {}, true};
  options.registryInMemory = true;
  FUZZ_CHECK(winapi::startMachine(options));
  fuzz::atExit([] { fuzz::removeFolder(gRoot); });
  hHeap = GetProcessHeap();
  HKEY library = nullptr;
  FUZZ_CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLibrary, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &library, nullptr) ==
             ERROR_SUCCESS);
  RegCloseKey(library);
  gFile = winapi::hostPath(kPath);
  FUZZ_CHECK(!gFile.empty());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    FUZZ_CHECK(out.good());
  }
  HKEY library = nullptr;
  FUZZ_CHECK(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLibrary, 0, KEY_ALL_ACCESS, &library) == ERROR_SUCCESS);
  FUZZ_CHECK(entries(library) == 0);

  WCHAR title[WAVESET_TITLE_CHARS + 1] = {};
  lstrcpyW(title, kGiven);
  const size_t blocksBefore = winapi::liveHeapBlocks();
  const size_t handlesBefore = winapi::liveHandleCount();
  DWORD number = waverom_add_file_to_registry(kPath, title);
  FUZZ_CHECK(winapi::liveHeapBlocks() == blocksBefore);
  FUZZ_CHECK(winapi::liveHandleCount() == handlesBefore);

  const bool waveset = size >= 16 && std::memcmp(data, "QWSF", 4) == 0;
  if (!waveset) {
    FUZZ_CHECK(number == 0);
    FUZZ_CHECK(entries(library) == 0);
    FUZZ_CHECK(std::u16string(title) == kGiven);
    RegCloseKey(library);
    return 0;
  }
  FUZZ_CHECK(number == WAVESET_FIRST);
  WCHAR name[16];
  wsprintfW(name, WSTR("%04lx"), number);
  HKEY entry = nullptr;
  FUZZ_CHECK(RegOpenKeyExW(library, name, 0, KEY_ALL_ACCESS, &entry) == ERROR_SUCCESS);
  if (planted()) RegDeleteValueW(entry, u"Title");

  // The block as the routine sees it: zeros past the end of the file.
  uint32_t offset = uint32_t(data[12]) | uint32_t(data[13]) << 8 | uint32_t(data[14]) << 16 | uint32_t(data[15]) << 24;
  char field[80] = {};
  for (size_t i = 0; i < sizeof field; ++i)
    if (uint64_t(offset) + 80 + i < size) field[i] = char(data[offset + 80 + i]);

  FUZZ_CHECK(text(entry, u"Filename") == std::u16string(kPath));
  auto stored = text(entry, u"Title");
  FUZZ_CHECK(stored.has_value());
  if (field[0] == 0) {
    FUZZ_CHECK(*stored == kGiven);
    FUZZ_CHECK(std::u16string(title) == kGiven);
  } else {
    WCHAR converted[81] = {};
    int chars = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, field, 80, converted, 80);
    FUZZ_CHECK(chars > 0);
    FUZZ_CHECK(*stored == std::u16string(converted, size_t(chars)));
    FUZZ_CHECK(std::u16string(title) == std::u16string(converted).substr(0, WAVESET_TITLE_CHARS));
  }
  RegCloseKey(entry);
  FUZZ_CHECK(RegDeleteKeyW(library, name) == ERROR_SUCCESS);
  RegCloseKey(library);
  return 0;
}
