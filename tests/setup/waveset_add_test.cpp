// Adding a waveset from the configuration dialog: the choice, the copy into
// the system directory and the registration.
#include "setup_fixture.h"

#include <winapi/machine.h>
#include <winapi/ui.h>

#include <filesystem>
#include <fstream>

namespace setuptest {
namespace {

namespace ui = winapi::ui;

// A file that cannot be opened reads as an empty vector, so comparing it with expected contents
// fails instead of throwing.
std::vector<uint8_t> readMachineFile(const std::u16string& path) {
  std::ifstream in(winapi::hostPath(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test starts with an installed library, whose default entry has number 2, and with
// C:\Wavesets as a folder outside the system directory. The first file added therefore gets number
// 3.
class WavesetAddTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    bench();
    ASSERT_EQ(drvproc_create_keys(), 0);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Wavesets", nullptr));
  }
  struct Added {
    BOOL result;
    std::u16string title;
    DWORD number;
  };
  Added add() {
    WCHAR title[WAVESET_TITLE_CHARS + 1];
    // 99 is a marker that the call must overwrite: with the entry number on success, with 0 after
    // a cancel or a failed copy.
    DWORD number = 99;
    BOOL result = drvproc_AddWaveset(nullptr, title, &number);
    // The title is read up to its first null, so the call must leave a terminated string in the
    // buffer even when it fails.
    return {result, title, number};
  }
};

TEST_F(WavesetAddTest, FileFromElsewhereIsCopiedAndRegistered) {
  writeMachineFile(u"C:\\Wavesets\\piano.qws", wavesetFile("Concert Grand"));
  // The answer is queued before add(), because the dialog opens and takes it inside that call.
  bench().chooseFiles({u"C:\\Wavesets\\piano.qws"});
  Added added = add();
  EXPECT_TRUE(added.result);
  EXPECT_EQ(added.number, 3u);
  EXPECT_EQ(added.title, u"Concert Grand");
  EXPECT_EQ(readMachineFile(u"C:\\WINNT\\System32\\piano.qws"), wavesetFile("Concert Grand"));
  // The entry names the copy in the system directory and not the file that was chosen.
  EXPECT_EQ(textOf(bench().value(kLibrary + u"\\0003", u"Filename")), u"C:\\WINNT\\System32\\piano.qws");
  EXPECT_EQ(bench().liveHandles(), 0u);
}

TEST_F(WavesetAddTest, FileChosenInTheSystemDirectoryIsNotCopiedOntoItself) {
  writeMachineFile(u"C:\\WINNT\\System32\\organ.qws", wavesetFile(""));
  // Another case than the directory's own: the comparison ignores case.
  bench().chooseFiles({u"c:\\winnt\\system32\\organ.qws"});
  Added added = add();
  EXPECT_TRUE(added.result);
  EXPECT_EQ(added.number, 3u);
  // The file's title field is empty, so the file name serves as the title.
  EXPECT_EQ(added.title, u"organ.qws");
  EXPECT_EQ(readMachineFile(u"C:\\WINNT\\System32\\organ.qws"), wavesetFile(""));
  // Copying a file onto itself would be expected to fail and raise the error box, so an empty list
  // shows that no copy was tried.
  EXPECT_TRUE(ui::messageBoxes().empty());
}

TEST_F(WavesetAddTest, CopyReplacesAFileOfTheSameNameAndAddsASecondEntry) {
  writeMachineFile(u"C:\\WINNT\\System32\\piano.qws", wavesetFile("Old"));
  // The title argument is read and written, hence the writable buffer with the file name in it.
  // The temporary string lives until the end of this statement, which is long enough for the call.
  ASSERT_EQ(waverom_add_file_to_registry(u"C:\\WINNT\\System32\\piano.qws", std::u16string(u"piano.qws").data()), 3u);
  writeMachineFile(u"C:\\Wavesets\\piano.qws", wavesetFile("New"));
  bench().chooseFiles({u"C:\\Wavesets\\piano.qws"});
  Added added = add();
  EXPECT_TRUE(added.result);
  EXPECT_EQ(added.number, 4u);
  EXPECT_EQ(readMachineFile(u"C:\\WINNT\\System32\\piano.qws"), wavesetFile("New"));
  // Registration does not look for an entry with the same path. Both entries name the one file, so
  // the older one now leads to the new contents too.
  EXPECT_EQ(bench().value(kLibrary + u"\\0003", u"Filename"), bench().value(kLibrary + u"\\0004", u"Filename"));
}

TEST_F(WavesetAddTest, NameTooLongForTheFileTitleIsTakenFromThePath) {
  // These 30 characters do not fit the 16 that the dialog is given for a file title, so the name
  // has to come from the end of the full path.
  const std::u16string name = u"a rather long waveset name.qws";
  writeMachineFile(u"C:\\Wavesets\\" + name, wavesetFile(""));
  bench().chooseFiles({u"C:\\Wavesets\\" + name});
  Added added = add();
  EXPECT_TRUE(added.result);
  EXPECT_EQ(added.title, name);
  EXPECT_TRUE(std::filesystem::is_regular_file(winapi::hostPath(u"C:\\WINNT\\System32\\" + name)));
}

TEST_F(WavesetAddTest, CancelChangesNothing) {
  bench().chooseFiles({std::nullopt});
  Added added = add();
  EXPECT_FALSE(added.result);
  EXPECT_EQ(added.number, 0u);
  EXPECT_FALSE(bench().hasKey(kLibrary + u"\\0003"));
}

TEST_F(WavesetAddTest, FailedCopyShowsTheErrorAndRegistersNothing) {
  writeMachineFile(u"C:\\Wavesets\\piano.qws", wavesetFile("New"));
  writeMachineFile(u"C:\\WINNT\\System32\\piano.qws", wavesetFile("Locked"));
  std::filesystem::permissions(winapi::hostPath(u"C:\\WINNT\\System32\\piano.qws"),
                               std::filesystem::perms::owner_read);  // read-only: the copy cannot replace it
  bench().chooseFiles({u"C:\\Wavesets\\piano.qws"});
  Added added{};
  // The error box keeps add() from returning until it is answered. Running it through ModalCall
  // lets the test go on to find the box and answer it; a direct call would never get that far.
  testbench::ModalCall call([&] {
    added = add();
    return LRESULT(0);
  });
  auto box = ui::waitForMessageBox();
  ASSERT_TRUE(box);
  auto records = ui::messageBoxes();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].owner, nullptr);
  EXPECT_EQ(records[0].caption, u"Error");
  EXPECT_EQ(records[0].text, u"There was an error copying the .QWS file.");
  EXPECT_EQ(records[0].type, UINT(MB_ICONERROR));
  EXPECT_TRUE(ui::answer(box->hwnd, IDOK));
  // The lambda writes the result into added, so it may be read only once result() shows that the
  // call has ended.
  ASSERT_TRUE(call.result());
  EXPECT_FALSE(added.result);
  EXPECT_EQ(added.number, 0u);
  EXPECT_FALSE(bench().hasKey(kLibrary + u"\\0003"));
  EXPECT_EQ(readMachineFile(u"C:\\WINNT\\System32\\piano.qws"), wavesetFile("Locked"));
}

TEST_F(WavesetAddTest, DestinationIsAPlainFileNameOnly) {
  struct Case {
    const char* label;
    const char16_t* path;
    const char16_t* fileTitle;
    const char16_t* name;  // null: refused
  };
  // The name is what follows the last slash or backslash of the title, or of the path when the
  // title is empty. "dir\" leaves nothing and is refused, as is a name with a drive. Device names
  // count without their extension and in any case, so "com1.qws" is refused, while "LPT10.qws"
  // passes because the name must match as a whole.
  const Case cases[] = {
      {"the file title", u"C:\\Wavesets\\piano.qws", u"piano.qws", u"piano.qws"},
      {"no title: the path's last component", u"C:\\Wavesets\\b.qws", u"", u"b.qws"},
      {"a title with a path keeps only its name", u"C:\\x.qws", u"..\\..\\evil.qws", u"evil.qws"},
      {"forward slashes too", u"C:\\x.qws", u"../evil.qws", u"evil.qws"},
      {"a drive", u"C:\\x.qws", u"D:evil.qws", nullptr},
      {"dot dot", u"C:\\x.qws", u"..", nullptr},
      {"a trailing separator", u"C:\\x.qws", u"dir\\", nullptr},
      {"a device", u"C:\\x.qws", u"NUL", nullptr},
      {"a device with an extension", u"C:\\x.qws", u"com1.qws", nullptr},
      {"a device name in other case", u"C:\\x.qws", u"Aux.qws", nullptr},
      {"a name that only starts like a device", u"C:\\x.qws", u"CONFIG.qws", u"CONFIG.qws"},
      {"LPT with two digits is a file", u"C:\\x.qws", u"LPT10.qws", u"LPT10.qws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LPCWSTR name = nullptr;
    BOOL ok = DrvWavesetFileName(c.path, c.fileTitle, &name);
    EXPECT_EQ(ok, c.name != nullptr);
    if (c.name) {
      // This must stop the test before the next line, since building a string from a null pointer
      // is undefined.
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::u16string(name), c.name);
    }
  }
}

}  // namespace
}  // namespace setuptest
