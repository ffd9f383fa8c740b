// The waveset library: its default entry, registering files under their
// titles, and choosing a file through the common dialog.
#include "setup_fixture.h"

#include <winapi/chooser.h>
#include <winapi/machine.h>

#include <filesystem>
#include <fstream>

namespace setuptest {
namespace {

// Gives the number as four lowercase hex digits, highest first, by shifting 12, 8, 4 and 0 bits: 2
// becomes "0002" and 254 becomes "00fe". Bits above the low 16 are dropped.
std::u16string entryKey(DWORD number) {
  char16_t name[8];
  const char16_t digits[] = u"0123456789abcdef";
  for (int i = 0; i < 4; ++i) name[i] = digits[(number >> (12 - 4 * i)) & 0xF];
  name[4] = 0;
  return kLibrary + u"\\" + name;
}

using WavesetTest = SetupTest;

TEST_F(WavesetTest, InstallCreatesTheDefaultEntry) {
  bench();
  EXPECT_EQ(drvproc_create_keys(), 0);
  EXPECT_EQ(dwordOf(bench().value(kLibrary, u"current")), 2u);
  auto filename = bench().value(entryKey(2), u"Filename");
  ASSERT_TRUE(filename);
  EXPECT_EQ(filename->first, DWORD(REG_SZ));
  // 520 bytes are 260 two-byte characters, or MAX_PATH: the whole path buffer is stored and not
  // just the text. textOf cuts it at the first null.
  EXPECT_EQ(filename->second.size(), 520u);
  EXPECT_EQ(textOf(filename), u"C:\\WINNT\\System32\\stdw.qws");
  auto title = bench().value(entryKey(2), u"Title");
  ASSERT_TRUE(title);
  // The title, by contrast, is stored at its exact length with its null: 8 characters, 16 bytes.
  EXPECT_EQ(title->second, bytesOf(u"Default", true));
  EXPECT_EQ(bench().liveHandles(), 0u);
}

TEST_F(WavesetTest, ReinstallResetsCurrentAndKeepsOtherEntries) {
  bench();
  ASSERT_EQ(drvproc_create_keys(), 0);
  bench().setDword(kLibrary, u"current", 5);
  // The sizes 8 and 14 cover the letters without a closing null, which textOf accepts.
  bench().setValue(entryKey(5), u"Title", REG_SZ, u"Mine", 8);
  bench().setValue(entryKey(2), u"Title", REG_SZ, u"Changed", 14);
  EXPECT_EQ(drvproc_create_keys(), 0);
  EXPECT_EQ(dwordOf(bench().value(kLibrary, u"current")), 2u);
  EXPECT_EQ(textOf(bench().value(entryKey(5), u"Title")), u"Mine");
  EXPECT_EQ(textOf(bench().value(entryKey(2), u"Title")), u"Default");
}

TEST_F(WavesetTest, InstallFailsWithoutTheRightToWriteTheLibrary) {
  bench(false, false);
  EXPECT_EQ(drvproc_create_keys(), 1);
  EXPECT_FALSE(bench().hasKey(kLibrary));
}

// The rows below fill these fields by position, so the order matters. A row that leaves out the
// last one gets 0 and keeps the header as wavesetFile wrote it.
struct AddCase {
  const char* label;
  std::vector<uint8_t> file;       // empty: no file at all
  std::vector<DWORD> existing;     // entries before the call
  bool library = true;             // the library key exists
  DWORD number;                    // 0: nothing registered
  std::u16string title;            // the title buffer afterwards
  std::vector<uint8_t> storedTitle;  // the stored "Title"
  DWORD headerOffset = 0;            // nonzero: written into the header instead
};

// Asks for index 0, 1, 2 and so on until the enumeration fails. A key that cannot be opened counts
// as 0, which suits the row "never installed", where no entry existed before.
size_t subkeyCount(const std::u16string& path) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  size_t count = 0;
  for (;; ++count) {
    WCHAR name[64];
    // The call replaces the size with the length of the name it found, so the full capacity must
    // be set again each round.
    DWORD size = 64;
    if (RegEnumKeyExW(key, DWORD(count), name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  return count;
}

// The whole title field as it is stored: 80 characters of two bytes, padded with zeros. The text
// must not be longer than that.
std::vector<uint8_t> field(const std::u16string& text) {
  std::vector<uint8_t> data(160, 0);
  std::memcpy(data.data(), text.data(), text.size() * 2);
  return data;
}

const std::u16string kName = u"piano.qws";
const std::u16string kPath = u"C:\\WINNT\\System32\\piano.qws";

// Both ends are included: range(2, 254) gives 253 numbers, which is a full library.
std::vector<DWORD> range(DWORD first, DWORD last) {
  std::vector<DWORD> numbers;
  for (DWORD n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

TEST_F(WavesetTest, RegistrationTakesTheFirstFreeNumberAndTheFilesTitle) {
  // In "title partly past the end" the file has 99 bytes and the title starts at 16 + 80 = 96, so
  // only "Abc" can be read. A title from the file is stored as the full 160-byte field, but a file
  // name used instead is stored as its letters alone, 18 bytes for "piano.qws".
  const AddCase cases[] = {
      {"title from the file", wavesetFile("Grand Piano"), {2}, true, 3, u"Grand Piano", field(u"Grand Piano")},
      {"first gap after 0002 0003 0005", wavesetFile("Gap"), {2, 3, 5}, true, 4, u"Gap", field(u"Gap")},
      {"title in Windows-1252", wavesetFile("Caf\xE9 \x80"), {2}, true, 3, u"Caf\u00E9 \u20AC",
       field(u"Caf\u00E9 \u20AC")},
      {"empty title: the file name", wavesetFile(""), {2}, true, 3, kName, bytesOf(kName, false)},
      {"block past the end of the file", wavesetFile("Lost", 4000, 16), {2}, true, 3, kName, bytesOf(kName, false)},
      {"title partly past the end", wavesetFile("Abcdef", 16, 16 + 80 + 3), {2}, true, 3, u"Abc", field(u"Abc")},
      {"block offset past 2 GB", wavesetFile("Far"), {2}, true, 3, kName, bytesOf(kName, false), 0xFFFFFF00u},
      {"title filling the whole field", wavesetFile(std::string(80, 'T')), {2}, true, 3, std::u16string(80, u'T'),
       bytesOf(std::u16string(80, u'T'), false)},
      {"full library", wavesetFile("Full"), range(2, 254), true, 0, kName, {}},
      {"no signature", wavesetFile("Fake", 16, 0, "RIFF"), {2}, true, 0, kName, {}},
      {"shorter than the header", {'Q', 'W', 'S', 'F', 0, 0}, {2}, true, 0, kName, {}},
      {"no such file", {}, {2}, true, 0, kName, {}},
      {"never installed", wavesetFile("Orphan"), {}, false, 0, kName, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench();
    if (c.library) bench().createKey(kLibrary);
    for (DWORD n : c.existing) bench().createKey(entryKey(n));
    if (!c.file.empty()) {
      std::vector<uint8_t> file = c.file;
      // wavesetFile sizes its data by the offset, so 0xFFFFFF00 would need about 4 GB there.
      // Patching the header, low byte first, puts that offset in a file of ordinary size. Taken as
      // a signed number it would be -256.
      if (c.headerOffset)
        for (int i = 0; i < 4; ++i) file[12 + i] = uint8_t(c.headerOffset >> (8 * i));
      writeMachineFile(kPath, file);
    }
    WCHAR title[WAVESET_TITLE_CHARS + 1];
    // The buffer goes in holding the file name. That name must still be there when the file has no
    // usable title or is refused.
    lstrcpyW(title, kName.c_str());
    EXPECT_EQ(waverom_add_file_to_registry(kPath.c_str(), title), c.number);
    EXPECT_EQ(std::u16string(title), c.title);
    if (c.number) {
      auto stored = bench().value(entryKey(c.number), u"Title");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->first, DWORD(REG_SZ));
      EXPECT_EQ(stored->second, c.storedTitle);
      auto filename = bench().value(entryKey(c.number), u"Filename");
      ASSERT_TRUE(filename);
      // The path is stored without a closing null, 54 bytes for its 27 characters, unlike the
      // default entry's full buffer.
      EXPECT_EQ(filename->second, bytesOf(kPath, false));
    } else {
      EXPECT_EQ(subkeyCount(kLibrary), c.existing.size()) << "nothing registered";
    }
    EXPECT_EQ(bench().liveHandles(), 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(WavesetTest, SameFileRegisteredTwiceGetsTwoEntries) {
  // Registration needs the library key, which comes into being here together with its entry 0002.
  bench().createKey(entryKey(2));
  writeMachineFile(kPath, wavesetFile("Twice"));
  WCHAR title[WAVESET_TITLE_CHARS + 1];
  lstrcpyW(title, kName.c_str());
  EXPECT_EQ(waverom_add_file_to_registry(kPath.c_str(), title), 3u);
  // The first call replaced the name in the buffer with the title "Twice", so it is filled again
  // to give both calls the same input.
  lstrcpyW(title, kName.c_str());
  EXPECT_EQ(waverom_add_file_to_registry(kPath.c_str(), title), 4u);
  EXPECT_EQ(bench().value(entryKey(3), u"Filename"), bench().value(entryKey(4), u"Filename"));
}

TEST_F(WavesetTest, FileChooserGetsTheWavesetRequest) {
  bench();
  // The file has to exist, because the dialog does not accept the name of a missing one.
  writeMachineFile(kPath, wavesetFile("x"));
  bench().chooseFiles({kPath});
  WCHAR path[MAX_PATH] = u"stale";
  WCHAR fileTitle[WAVESET_FILE_TITLE_CHARS] = {};
  ASSERT_TRUE(GetFileNameForOpen(nullptr, path, fileTitle));
  EXPECT_EQ(std::u16string(path), kPath);
  EXPECT_EQ(std::u16string(fileTitle), kName);
  auto requests = bench().fileRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.structSize, DWORD(OPENFILENAME_SIZE_VERSION_400W));
  EXPECT_EQ(r.title, u"Load MIDI Waveset");
  EXPECT_EQ(r.initialDir, u"C:\\WINNT");
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].first, u"waveset files (*.QWS)");
  EXPECT_EQ(r.filters[0].second, u"*.qws");
  EXPECT_EQ(r.filterIndex, 1u);
  EXPECT_EQ(r.flags, 0x81804u);
  EXPECT_EQ(r.maxFile, 255u);
  // A name that does not fit here comes back without a file title;
  // NameTooLongForTheFileTitleIsTakenFromThePath covers that.
  EXPECT_EQ(r.maxFileTitle, 16u);
  EXPECT_EQ(bench().liveHandles(), 0u) << "the dialog's module is unloaded again";
}

TEST_F(WavesetTest, FileChooserThatGivesNoFile) {
  struct Case {
    const char* label;
    bool hideModule;
    std::vector<std::optional<std::u16string>> answers;
  };
  // The last row queues a file that exists, so its failure can only come from the hidden dialog
  // module.
  const Case cases[] = {
      {"cancelled", false, {std::nullopt}},
      {"a file that does not exist, then cancelled", false, {u"C:\\WINNT\\absent.qws"}},
      {"no dialog module", true, {kPath}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench();
    writeMachineFile(kPath, wavesetFile("x"));
    winapi::hideModule(u"COMDLG32.DLL", c.hideModule);
    bench().chooseFiles(c.answers);
    WCHAR path[MAX_PATH] = u"stale";
    WCHAR fileTitle[WAVESET_FILE_TITLE_CHARS] = {};
    EXPECT_FALSE(GetFileNameForOpen(nullptr, path, fileTitle));
    // A failed choice must clear the path, so that a caller cannot take the old contents for a
    // chosen file.
    EXPECT_EQ(path[0], 0);
    // The module is made visible again for every row, so that hiding it does not carry over into
    // the next test.
    winapi::hideModule(u"COMDLG32.DLL", false);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace setuptest
