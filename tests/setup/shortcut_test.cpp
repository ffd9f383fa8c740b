// The mixer's Start-menu shortcut, written through the shell's link object and
// read back by a shortcut reader this project did not write (lnkinfo).
#include "setup_fixture.h"

#include <winapi/machine.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace setuptest {
namespace {

const std::u16string kShellFolders = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// Where the link lands when the folder value is unchanged: %SystemRoot% stands for C:\WINNT on the
// bench machine.
const std::u16string kShortcut = u"C:\\WINNT\\Profiles\\All Users\\Start Menu\\Programs\\QUELLIX VelaTone Mixer.lnk";

// Runs the shell link reader on a file; its output, or empty when it failed.
std::string lnkinfo(const std::filesystem::path& file) {
  // The single quotes keep a path with spaces together as one argument, so the path itself must
  // hold no single quote. Error messages are merged into the output and so reach the failure text.
  std::string command = "lnkinfo '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string output;
  std::array<char, 512> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  int status = pclose(pipe);
  // A nonzero exit status returns the output behind a prefix, so a failed check prints the reason.
  // A pipe that cannot be opened gives an empty string.
  return status == 0 ? output : "lnkinfo failed: " + output;
}

void setFolder(testbench::Bench& bench, const std::u16string& value, DWORD type = REG_EXPAND_SZ) {
  // The size is in bytes and includes the closing null, so an empty value is stored as 2 bytes.
  bench.setValue(kShellFolders, u"Common Programs", type, value.c_str(), DWORD((value.size() + 1) * 2));
}

// Every file below the machine's root, as host paths relative to it.
std::vector<std::string> filesBelow(const std::filesystem::path& root) {
  std::vector<std::string> files;
  // The registry's own files are left out, since a test may change values between two snapshots
  // and only other files should count.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().filename() != "registry.txt" &&
        entry.path().filename() != "registry.txt.tmp")
      files.push_back(std::filesystem::relative(entry.path(), root).string());
  // Directory iteration has no fixed order, so two snapshots can be compared with == only after
  // sorting.
  std::sort(files.begin(), files.end());
  return files;
}

using ShortcutTest = SetupTest;

TEST_F(ShortcutTest, StartMenuFolderIsTheMachinesCommonPrograms) {
  bench();
  BYTE buffer[256] = {};
  DWORD size = sizeof buffer;
  ASSERT_EQ(drvproc_GetStartMenuDir(buffer, &size), 0u);
  std::u16string value(reinterpret_cast<const char16_t*>(buffer));
  EXPECT_EQ(value, u"%SystemRoot%\\Profiles\\All Users\\Start Menu\\Programs");
  // The size goes in as the buffer's capacity and comes back as the bytes used, null included: 51
  // characters give 104. The %SystemRoot% reference is returned unexpanded.
  EXPECT_EQ(size, DWORD((value.size() + 1) * 2));
}

TEST_F(ShortcutTest, ShortcutPointsAtTheMixerAndReadsBack) {
  bench();
  // An answer of 1 does not prove that a link was written, because FolderValuesThatGiveNoShortcut
  // expects 1 as well. The file itself has to be checked.
  EXPECT_EQ(drvproc_AddMixerToStartMenu(), 1u);
  auto file = winapi::hostPath(kShortcut);
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
  std::string info = lnkinfo(file);
  if (std::getenv("ZK_SHOW_LNKINFO")) std::fputs(info.c_str(), stderr);
  EXPECT_NE(info.find("C:\\WINNT\\system32\\qlxmix32.exe"), std::string::npos) << info;
  EXPECT_NE(info.find("Shortcut to qlxmix32.exe"), std::string::npos) << info;

  // The platform's own link object reads it back the same.
  // The driver initialised COM on this thread and left it so.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  IShellLinkW* link = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (LPVOID*)&link), S_OK);
  IPersistFile* persist = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, (void**)&persist), S_OK);
  EXPECT_EQ(persist->Load(kShortcut.c_str(), STGM_READ), S_OK);
  WCHAR text[MAX_PATH];
  EXPECT_EQ(link->GetPath(text, MAX_PATH, nullptr, 0), S_OK);
  EXPECT_EQ(std::u16string(text), u"C:\\WINNT\\system32\\qlxmix32.exe");
  EXPECT_EQ(link->GetDescription(text, MAX_PATH), S_OK);
  EXPECT_EQ(std::u16string(text), u"Shortcut to qlxmix32.exe");
  persist->Release();
  link->Release();
  // This balances the test's own CoInitialize, since an S_FALSE answer also counts. Both
  // interfaces must be released before it.
  CoUninitialize();

  // Re-creating overwrites; removing deletes it.
  EXPECT_EQ(drvproc_AddMixerToStartMenu(), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  drvproc_RemoveMixerFromStartMenu();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(bench().liveHandles(), 0u);
}

TEST_F(ShortcutTest, RemovingWithoutAShortcutChangesNothing) {
  bench();
  auto before = filesBelow(bench().root());
  drvproc_RemoveMixerFromStartMenu();
  EXPECT_EQ(filesBelow(bench().root()), before);
}

TEST_F(ShortcutTest, FolderValuesThatGiveNoShortcut) {
  struct Case {
    const char* label;
    std::optional<std::u16string> value;  // nullopt: the value is absent
  };
  // The first 12 characters, the length of "%SystemRoot%", are dropped and the rest is appended to
  // the Windows directory. "%SystemRoot" has only 11. "C:\Programs\Start Menu" leaves "Start Menu"
  // without a separator, which would give C:\WINNTStart Menu, beside the Windows directory. The
  // last row leaves "D:\x".
  const Case cases[] = {
      {"absent", std::nullopt},
      {"shorter than the reference", u"%SystemRoot"},
      {"empty", u""},
      {"climbing out with ..", u"%SystemRoot%\\..\\Evil"},
      {"a sibling of the Windows directory", u"C:\\Programs\\Start Menu"},
      {"another drive after the reference", u"%SystemRoot%D:\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench();
    if (c.value)
      setFolder(bench(), *c.value);
    else
      bench().deleteTree(kShellFolders);
    auto before = filesBelow(bench().root());
    EXPECT_EQ(drvproc_AddMixerToStartMenu(), 1u);
    EXPECT_EQ(filesBelow(bench().root()), before);
    // A shortcut at the usual place is not touched either.
    drvproc_RemoveMixerFromStartMenu();
    EXPECT_EQ(filesBelow(bench().root()), before);
    TearDown();
    SetUp();
  }
}

TEST_F(ShortcutTest, PlainPathStillLosesItsFirstTwelveCharacters) {
  bench();
  // "C:\WINNT\Pro" is exactly 12 characters, so "\Start Menu" is left and the link goes to
  // C:\WINNT\Start Menu instead of the folder named here.
  setFolder(bench(), u"C:\\WINNT\\Pro\\Start Menu", REG_SZ);
  // The folder must exist beforehand: saving a link into a missing one fails, as
  // CreateLinkAnswersTheSaveStatus shows.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\WINNT\\Start Menu", nullptr));
  drvproc_AddMixerToStartMenu();
  EXPECT_TRUE(std::filesystem::is_regular_file(winapi::hostPath(u"C:\\WINNT\\Start Menu\\QUELLIX VelaTone Mixer.lnk")));
}

TEST_F(ShortcutTest, CreateLinkAnswersTheSaveStatus) {
  bench();
  // A folder that does not exist.
  HRESULT result = drvproc_CreateLink(u"C:\\WINNT\\system32\\qlxmix32.exe", "C:\\WINNT\\Nowhere\\x.lnk", u"d");
  EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

TEST_F(ShortcutTest, FolderNamesOutsideTheAnsiCodePageDoNotSurviveTheWayThroughEightBits) {
  struct Case {
    const char* label;
    std::u16string folder;
    bool created;
  };
  // drvproc_CreateLink takes the link's path as an 8-bit string. U+00E9 has a place in
  // Windows-1252 and comes back unchanged; the two characters of the second row have none, so the
  // path no longer names the folder and no link appears.
  const Case cases[] = {
      {"a letter of Windows-1252", u"Programm\u00E9s", true},
      {"a letter outside it", u"\u4E2D\u6587", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench();
    std::u16string folder = u"C:\\WINNT\\" + c.folder;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    setFolder(bench(), u"%SystemRoot%\\" + c.folder);
    auto before = filesBelow(bench().root());
    drvproc_AddMixerToStartMenu();
    auto link = winapi::hostPath(folder + u"\\QUELLIX VelaTone Mixer.lnk");
    EXPECT_EQ(std::filesystem::is_regular_file(link), c.created);
    if (!c.created) {
      EXPECT_EQ(filesBelow(bench().root()), before);
    }
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace setuptest
