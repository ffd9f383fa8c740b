// Conformance of the file calls on the emulated machine's drive C:.
#include "tests/winapi/injected_faults.h"

#include <winapi/machine.h>
#include <winapi/windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Runs the machine's file calls on a real temporary folder and checks both sides: the result and
// last error a caller sees, and what the host's disk holds afterwards. root_ serves as drive C:,
// and outside_ lies beside it as a place the calls must not reach. writeHost, readHost and listing
// go straight to the host, while writeFile and readFile use the machine's handle calls, so a test
// can prepare on one side and check on the other. The machine starts once the folders exist and
// stops before they are removed.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkfiles-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so it needs the string's own buffer, and
    // pattern holds the real path afterwards.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    base_ = pattern;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
    std::string why;
    // Only the bare root is created above; the tests rely on WINNT and WINNT\System32 being there
    // once the machine has started.
    ASSERT_TRUE(winapi::startMachine({root_, {}, true}, &why)) << why;
  }
  void TearDown() override {
    // The machine goes first, so that it no longer runs on the folder when the tree is deleted.
    winapi::shutdownMachine();
    std::filesystem::remove_all(base_);
  }

  // The parent folder must already exist, because a stream creates only the file itself. Existing
  // content is replaced.
  static void writeHost(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  // A missing file reads as an empty string, so tests for absence ask std::filesystem::exists
  // instead.
  static std::string readHost(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    // A directory iterator promises no order; sorting lets two listings be compared directly.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Reads a whole file of the machine through its handle calls.
  static std::string readFile(const char16_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The caller compares the returned text with the content it expects, so this text makes a
    // failed open visible there.
    if (file == INVALID_HANDLE_VALUE) return "<cannot open>";
    std::string text(GetFileSize(file, nullptr), '\0');
    DWORD done = 0;
    // For an empty file no read is made; done stays 0 and still equals the size.
    if (!text.empty()) {
      EXPECT_TRUE(ReadFile(file, text.data(), DWORD(text.size()), &done, nullptr));
    }
    EXPECT_EQ(done, text.size());
    CloseHandle(file);
    return text;
  }
  // Replaces an existing file and shares nothing, so no other handle may be open on it. The ASSERT
  // leaves only this helper, not the test that called it.
  static void writeFile(const char16_t* path, const std::string& text) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(file, text.data(), DWORD(text.size()), &done, nullptr));
    EXPECT_EQ(done, text.size());
    CloseHandle(file);
  }

  std::filesystem::path base_, root_, outside_;
};

TEST_F(FilesTest, PathsThatCouldLeaveTheRootAreRefused) {
  // The target exists, so a refusal cannot be mistaken for a file that is merely missing.
  writeHost(outside_ / "secret", "outside");
  // These links sit inside the root but lead out of it. Their paths contain no climb, so they must
  // be refused for where they lead, not for how they are spelled.
  std::filesystem::create_directory_symlink(outside_, root_ / "WINNT" / "dirlink");
  std::filesystem::create_symlink(outside_ / "secret", root_ / "WINNT" / "filelink");
  struct Case {
    const char* label;
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {"relative climb", u"..\\x", ERROR_ACCESS_DENIED},
      {"climb from the root", u"C:\\..\\..\\outside\\secret", ERROR_ACCESS_DENIED},
      {"climb to the host", u"C:\\..\\..\\..\\..\\..\\..\\etc\\passwd", ERROR_ACCESS_DENIED},
      {"climb in the middle", u"C:\\WINNT\\..\\..\\outside\\secret", ERROR_ACCESS_DENIED},
      {"dots the platform reads as a climb", u"C:\\WINNT\\... \\x", ERROR_ACCESS_DENIED},
      {"forward slashes", u"C:/../../outside/secret", ERROR_ACCESS_DENIED},
      {"another drive", u"D:\\x", ERROR_ACCESS_DENIED},
      {"long path prefix", u"\\\\?\\C:\\x", ERROR_ACCESS_DENIED},
      {"native prefix", u"\\??\\C:\\x", ERROR_ACCESS_DENIED},
      {"UNC share", u"\\\\server\\share\\x", ERROR_ACCESS_DENIED},
      {"device name", u"C:\\WINNT\\NUL", ERROR_ACCESS_DENIED},
      {"device name with extension", u"C:\\con.txt", ERROR_ACCESS_DENIED},
      {"device name in lower case", u"C:\\WINNT\\com1", ERROR_ACCESS_DENIED},
      {"printer port with extension", u"lpt9.log", ERROR_ACCESS_DENIED},
      {"device name as a folder", u"C:\\aux\\x", ERROR_ACCESS_DENIED},
      {"link to a folder outside", u"C:\\WINNT\\dirlink\\secret", ERROR_ACCESS_DENIED},
      {"link to a file outside", u"C:\\WINNT\\FileLink", ERROR_ACCESS_DENIED},
      {"wildcard", u"C:\\WINNT\\*.ini", ERROR_INVALID_NAME},
      {"stream name", u"C:\\WINNT\\x:stream", ERROR_INVALID_NAME},
      {"control character", u"C:\\WINNT\\a\x01", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty host path is the answer for a refused name. The same name then goes through open,
    // attribute query and delete, which must all report the same error: access denied for names
    // that lead away or mean a device, invalid name for malformed ones.
    EXPECT_TRUE(winapi::hostPath(c.path).empty()) << winapi::hostPath(c.path);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeleteFileW(c.path));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Writing through the refused names reaches nothing outside.
  writeFile(u"C:\\WINNT\\win.ini", "[windows]");
  SetLastError(0xdeadbeef);
  // CREATE_ALWAYS would empty the file outside if the link were followed; the content check below
  // would show it.
  EXPECT_EQ(CreateFileW(u"C:\\WINNT\\filelink", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CopyFileW(u"C:\\WINNT\\win.ini", u"C:\\WINNT\\dirlink\\copy", FALSE));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\..\\made", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\WINNT\\dirlink\\made", nullptr));
  EXPECT_EQ(readHost(outside_ / "secret"), "outside");
  EXPECT_EQ(listing(outside_), std::vector<std::string>{"secret"});
  // Taken literally from root_, "C:\..\made" would land in base_, next to the root.
  EXPECT_FALSE(std::filesystem::exists(base_ / "made"));
}

TEST_F(FilesTest, NamesMapOntoExistingEntriesWhateverTheirCase) {
  // Created on the host in mixed case, so that none of the spellings below matches it letter for
  // letter.
  writeHost(root_ / "WINNT" / "System32" / "Sound.INI", "[sound]");
  struct Case {
    const char* label;
    const char16_t* path;
  } cases[] = {
      {"other case", u"c:\\winnt\\SYSTEM32\\sound.ini"},
      {"relative to the Windows directory", u"system32\\SOUND.INI"},
      {"forward slashes", u"C:/WINNT/System32/Sound.ini"},
      {"trailing dot and doubled separators", u"C:\\\\WINNT\\.\\System32\\sound.ini."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The result carries the case found on disk, not the case asked for. Empty parts, "." and a
    // trailing dot drop out, and a relative name starts at C:\WINNT.
    EXPECT_EQ(winapi::hostPath(c.path), root_ / "WINNT" / "System32" / "Sound.INI");
    EXPECT_EQ(readFile(c.path), "[sound]");
    EXPECT_EQ(GetFileAttributesW(c.path), DWORD(FILE_ATTRIBUTE_ARCHIVE));
  }
  writeFile(u"C:\\WINNT\\SYSTEM32\\SOUND.INI", "[rewritten]");
  // On a host that tells case apart, creating the name as spelled would leave a second file beside
  // the first.
  EXPECT_EQ(listing(root_ / "WINNT" / "System32"), std::vector<std::string>{"Sound.INI"}) << "a second file appeared";
  EXPECT_EQ(readHost(root_ / "WINNT" / "System32" / "Sound.INI"), "[rewritten]");
  // A new name is created as given.
  writeFile(u"C:\\winnt\\NewFile.Txt", "new");
  EXPECT_TRUE(std::filesystem::exists(root_ / "WINNT" / "NewFile.Txt"));
  EXPECT_EQ(winapi::hostPath(u"C:\\"), root_);
}

// Each disposition meets a host file that holds "old" or is absent. Whether the open succeeds, the
// last error and the content afterwards are checked separately, since a call can fail and still
// damage the file.
TEST_F(FilesTest, CreationDispositions) {
  struct Case {
    const char* label;
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;          // last error after the call
    const char* content;  // of the file afterwards; null: no file
  } cases[] = {
      {"create new", CREATE_NEW, false, true, NO_ERROR, ""},
      {"create new over a file", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {"create always over a file", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {"create always", CREATE_ALWAYS, false, true, NO_ERROR, ""},
      {"open existing", OPEN_EXISTING, true, true, NO_ERROR, "old"},
      {"open existing without a file", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"open always a file", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {"open always", OPEN_ALWAYS, false, true, NO_ERROR, ""},
      {"truncate existing", TRUNCATE_EXISTING, true, true, NO_ERROR, ""},
      {"truncate without a file", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"no disposition", 0, true, false, ERROR_INVALID_PARAMETER, "old"},
  };
  auto host = root_ / "WINNT" / "Data.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes what the previous case left, so each row starts from its own exists value.
    std::filesystem::remove(host);
    if (c.exists) writeHost(host, "old");
    SetLastError(0xdeadbeef);
    HANDLE file = CreateFileW(u"C:\\WINNT\\Data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0,
                              nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    // A successful open also writes the last error: NO_ERROR as a rule, but ERROR_ALREADY_EXISTS
    // when CREATE_ALWAYS or OPEN_ALWAYS found a file. The marker must not survive in either case.
    EXPECT_EQ(GetLastError(), c.error);
    // The handle shares nothing, so leaving it open would make the next case fail on sharing.
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (c.content) {
      EXPECT_EQ(readHost(host), c.content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(host));
    }
  }
  SetLastError(0xdeadbeef);
  // A missing folder on the way is reported as a missing path, unlike the missing file in the
  // table above.
  EXPECT_EQ(CreateFileW(u"C:\\WINNT\\NoFolder\\x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileW(u"C:\\WINNT\\System32", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << "a directory is not a file";
  SetLastError(0xdeadbeef);
  // The last case left the file in place, so only the missing write access can be the reason for
  // the refusal.
  EXPECT_EQ(CreateFileW(u"C:\\WINNT\\data.bin", GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << "truncating needs write access";
}

TEST_F(FilesTest, ReadWriteSeekAndHandleAccess) {
  writeFile(u"C:\\WINNT\\text.txt", "hello world");
  HANDLE reader = CreateFileW(u"C:\\WINNT\\text.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Starts nonzero so that the call has to write the upper half of the size, even when that is 0.
  DWORD high = 0xdead;
  EXPECT_EQ(GetFileSize(reader, &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(SetFilePointer(reader, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  DWORD done = 0;
  // From offset 6 of 11 only 5 bytes remain; a read of 16 succeeds with the shorter count.
  ASSERT_TRUE(ReadFile(reader, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(std::string(buf, done), "world");
  ASSERT_TRUE(ReadFile(reader, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(done, 0u) << "end of file is a successful empty read";
  // 11 - 5 = 6, counted from the end.
  EXPECT_EQ(SetFilePointer(reader, -5, nullptr, FILE_END), 6u);
  SetLastError(0xdeadbeef);
  // 6 - 7 would be -1, before the start of the file.
  EXPECT_EQ(SetFilePointer(reader, -7, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), 131u) << "ERROR_NEGATIVE_SEEK";
  EXPECT_EQ(SetFilePointer(reader, 0, nullptr, FILE_CURRENT), 6u) << "a refused move leaves the position";
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  // Sharing: the reader shares reading only.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileW(u"C:\\WINNT\\text.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  SetLastError(0xdeadbeef);
  // CREATE_ALWAYS would empty the file, so the sharing check has to come before the truncation.
  EXPECT_EQ(CreateFileW(u"C:\\WINNT\\text.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(readHost(root_ / "WINNT" / "text.txt"), "hello world") << "a refused open truncated the file";
  // Reading fits what the first handle shares, and the first handle's reading fits what this one
  // shares. The other case of the name still reaches the same file.
  HANDLE second = CreateFileW(u"C:\\WINNT\\TEXT.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
  SetLastError(0xdeadbeef);
  // The reader does not share deletion, so the file cannot be removed until that handle is closed.
  EXPECT_FALSE(DeleteFileW(u"C:\\WINNT\\text.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(reader);

  // Opens with no sharing at all, which works only because the reader was closed just before.
  HANDLE writer = CreateFileW(u"C:\\WINNT\\text.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(writer, buf, sizeof buf, &done, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The move returns the new position, 11, which is where the next write goes; the file grows to
  // 12 bytes.
  EXPECT_EQ(SetFilePointer(writer, 0, nullptr, FILE_END), 11u);
  EXPECT_TRUE(WriteFile(writer, "!", 1, &done, nullptr));
  CloseHandle(writer);
  EXPECT_EQ(readHost(root_ / "WINNT" / "text.txt"), "hello world!");
  EXPECT_TRUE(DeleteFileW(u"c:\\winnt\\TEXT.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "WINNT" / "text.txt"));
}

// The attribute binds later opens, not the handle that created the file, so content can still be
// written once through that handle.
TEST_F(FilesTest, ReadOnlyFiles) {
  HANDLE file = CreateFileW(u"C:\\WINNT\\locked.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY,
                            nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD done;
  EXPECT_TRUE(WriteFile(file, "kept", 4, &done, nullptr)) << "the handle that created it may write";
  CloseHandle(file);
  // The archive bit is there although the creation asked only for read-only.
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINNT\\locked.txt"), DWORD(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  // All three ask for write access to a file that exists; two of them would also empty it if the
  // attribute were checked too late.
  for (DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
    SCOPED_TRACE(disposition);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateFileW(u"C:\\WINNT\\locked.txt", GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  }
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteFileW(u"C:\\WINNT\\locked.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // Reading stays allowed, and the content shows that no refused open truncated the file.
  EXPECT_EQ(readFile(u"C:\\WINNT\\locked.txt"), "kept");
}

TEST_F(FilesTest, CopyHonoursFailIfExists) {
  writeFile(u"C:\\WINNT\\source.dat", "source");
  // TRUE refuses only an existing target; here there is none yet, so the copy goes through.
  ASSERT_TRUE(CopyFileW(u"C:\\WINNT\\source.dat", u"C:\\copy.dat", TRUE));
  EXPECT_EQ(readFile(u"C:\\copy.dat"), "source");
  // Makes the target differ from the source, so that a refused copy can be told from one that
  // overwrote it.
  writeFile(u"C:\\copy.dat", "changed");
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CopyFileW(u"C:\\WINNT\\source.dat", u"C:\\COPY.DAT", TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  EXPECT_EQ(readFile(u"C:\\copy.dat"), "changed");
  EXPECT_TRUE(CopyFileW(u"C:\\WINNT\\source.dat", u"C:\\COPY.DAT", FALSE));
  EXPECT_EQ(readFile(u"C:\\copy.dat"), "source");

  // Taken once the good copies are done, so that a target created by a failing copy below shows up
  // as an extra name.
  auto windowsBefore = listing(root_ / "WINNT");
  auto rootBefore = listing(root_);
  struct Case {
    const char* label;
    const char16_t* from;
    const char16_t* to;
    DWORD error;
  } cases[] = {
      {"missing source", u"C:\\WINNT\\none.dat", u"C:\\x.dat", ERROR_FILE_NOT_FOUND},
      {"missing source folder", u"C:\\none\\none.dat", u"C:\\x.dat", ERROR_PATH_NOT_FOUND},
      {"missing target folder", u"C:\\WINNT\\source.dat", u"C:\\none\\x.dat", ERROR_PATH_NOT_FOUND},
      {"onto itself", u"C:\\WINNT\\source.dat", u"c:\\winnt\\SOURCE.DAT", ERROR_SHARING_VIOLATION},
      {"a folder", u"C:\\WINNT\\System32", u"C:\\x.dat", ERROR_ACCESS_DENIED},
      {"onto a folder", u"C:\\WINNT\\source.dat", u"C:\\WINNT\\System32", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0xdeadbeef);
    // FALSE permits overwriting, so none of these fails merely because its target exists. The copy
    // onto itself spells the target in another case and must be recognised by the file it reaches.
    EXPECT_FALSE(CopyFileW(c.from, c.to, FALSE));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A copy onto itself that opened its target for writing first would have emptied the source.
  EXPECT_EQ(readFile(u"C:\\WINNT\\source.dat"), "source");
  EXPECT_EQ(listing(root_ / "WINNT"), windowsBefore) << "a failed copy left something behind";
  EXPECT_EQ(listing(root_), rootBefore) << "a failed copy left something behind";
}

TEST_F(FilesTest, DirectoriesAndAttributes) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\WINNT\\Media", nullptr));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\winnt\\MEDIA", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CreateDirectoryW(u"C:\\WINNT\\None\\Media", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  // A trailing separator is accepted for a folder, and a folder carries no archive bit, unlike a
  // new file.
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINNT\\Media\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  // Gives the folder some content, which the first case below needs for its refusal.
  writeFile(u"C:\\WINNT\\Media\\chime.wav", "RIFF");

  struct Case {
    const char* label;
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {"folder not empty", u"C:\\WINNT\\Media", 145},
      {"a file", u"C:\\WINNT\\Media\\chime.wav", 267},
      {"missing", u"C:\\WINNT\\Gone", ERROR_FILE_NOT_FOUND},
      {"missing parent", u"C:\\Gone\\Gone", ERROR_PATH_NOT_FOUND},
      {"the Windows directory", u"C:\\WINNT", ERROR_ACCESS_DENIED},
      {"the drive", u"C:\\", ERROR_ACCESS_DENIED},
  };
  // The Windows directory is not empty either, yet it is expected to report access denied, as the
  // drive does: these two are protected in themselves.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(RemoveDirectoryW(c.path));
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0xdeadbeef);
  // Deleting files does not extend to folders, which have a call of their own.
  EXPECT_FALSE(DeleteFileW(u"C:\\WINNT\\Media"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  SetLastError(0xdeadbeef);
  // The folder exists and only the last name is missing, so this is a missing file; the next query
  // lacks the folder and reports a missing path.
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINNT\\Media\\none.wav"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINNT\\None\\none.wav"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  // The file has to go first, since the folder can be removed only when it is empty.
  EXPECT_TRUE(DeleteFileW(u"C:\\WINNT\\Media\\chime.wav"));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\WINNT\\media"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "WINNT" / "Media"));
}

TEST_F(FilesTest, WindowsAndSystemDirectories) {
  struct Case {
    const char* label;
    // Both calls have the same signature, so one pointer lets the table run the same checks on
    // each.
    UINT(WINAPI* call)(LPWSTR, UINT);
    std::u16string expected;
  } cases[] = {
      {"Windows directory", GetWindowsDirectoryW, u"C:\\WINNT"},
      {"system directory", GetSystemDirectoryW, u"C:\\WINNT\\System32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UINT length = UINT(c.expected.size());
    WCHAR buf[MAX_PATH];
    // The filler shows whether the call wrote anything, and a missing terminator would leave it in
    // the string.
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(c.call(buf, MAX_PATH), length);
    EXPECT_EQ(std::u16string(buf), c.expected);
    std::fill(std::begin(buf), std::end(buf), u'#');
    // "C:\WINNT" has 8 characters, so a room of 8 is one short: the answer is 9 and the buffer
    // stays as it was.
    EXPECT_EQ(c.call(buf, length), length + 1) << "too small: the size needed, terminator included";
    EXPECT_EQ(buf[0], u'#');
    // With a room of 9 the answer is 8. A result below the room means success, one above it means
    // the buffer was too small.
    EXPECT_EQ(c.call(buf, length + 1), length);
    EXPECT_EQ(c.call(nullptr, 0), length + 1);
    EXPECT_TRUE(std::filesystem::is_directory(winapi::hostPath(c.expected)));
  }
  // The machine's own interface must name the same folders as the platform calls.
  EXPECT_EQ(winapi::windowsDirectory(), u"C:\\WINNT");
  EXPECT_EQ(winapi::systemDirectory(), u"C:\\WINNT\\System32");
}

TEST_F(FilesTest, TheRegistryFileIsHeldByTheMachine) {
  HKEY key;
  // Creating a key puts content in the registry file, so the comparison at the end cannot pass on
  // an empty one.
  ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\ZkFiles", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  std::string before = readHost(winapi::registryFile());
  ASSERT_FALSE(before.empty());
  SetLastError(0xdeadbeef);
  // The machine keeps this file in use while it runs, so opening, deleting and copying over it are
  // refused like any clash between handles.
  EXPECT_EQ(CreateFileW(u"C:\\REGISTRY.TXT", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteFileW(u"C:\\registry.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  writeFile(u"C:\\other.txt", "x");
  EXPECT_FALSE(CopyFileW(u"C:\\other.txt", u"C:\\registry.txt", FALSE));
  // Checks the bytes on the host as well, since a refused call could still have changed the file.
  EXPECT_EQ(readHost(winapi::registryFile()), before);
}

// A test's write fault fails each call that changes the disk with the error
// given, before it does anything; reads and attribute queries never fail so.
TEST_F(FilesTest, InjectedWriteFaultsFailEachCallThatChangesTheDisk) {
  writeFile(u"C:\\WINNT\\kept.dat", "kept");
  writeFile(u"C:\\WINNT\\written.dat", "old");
  ASSERT_TRUE(CreateDirectoryW(u"C:\\WINNT\\Folder", nullptr));
  // Opened before any fault is set, because opening for writing is itself one of the calls that
  // fail. The write case needs a handle that already exists.
  HANDLE writer =
      CreateFileW(u"C:\\WINNT\\written.dat", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // Reports only whether the open worked and closes the handle at once, so no case leaves a file
  // in use for the next.
  auto opened = [](const char16_t* path, DWORD access, DWORD disposition) {
    HANDLE file = CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
  };
  // Each function returns whether its call succeeded. OPEN_ALWAYS belongs here even with read
  // access, because it may create the file.
  const std::vector<winapitest::FaultCase> cases = {
      {"create a new file", [&] { return opened(u"C:\\WINNT\\new.dat", GENERIC_WRITE, CREATE_NEW); }},
      {"create over a file", [&] { return opened(u"C:\\WINNT\\kept.dat", GENERIC_WRITE, CREATE_ALWAYS); }},
      {"open for writing", [&] { return opened(u"C:\\WINNT\\kept.dat", GENERIC_WRITE, OPEN_EXISTING); }},
      {"open a file that may be created", [&] { return opened(u"C:\\WINNT\\new.dat", GENERIC_READ, OPEN_ALWAYS); }},
      {"write", [&] {
         // Starts with a value no write of 3 bytes could report, so the failed call has to set the
         // count to 0 itself.
         DWORD done = 0xdeadbeef;
         BOOL ok = WriteFile(writer, "new", 3, &done, nullptr);
         EXPECT_EQ(done, 0u);
         return ok != FALSE;
       }},
      {"copy", [&] { return CopyFileW(u"C:\\WINNT\\kept.dat", u"C:\\WINNT\\new.dat", FALSE) != FALSE; }},
      {"delete", [&] { return DeleteFileW(u"C:\\WINNT\\kept.dat") != FALSE; }},
      {"create a folder", [&] { return CreateDirectoryW(u"C:\\WINNT\\Other", nullptr) != FALSE; }},
      {"remove a folder", [&] { return RemoveDirectoryW(u"C:\\WINNT\\Folder") != FALSE; }},
  };
  // Taken when the files and the folder are in place, so it is the state each failed call must
  // leave behind.
  const auto before = listing(root_ / "WINNT");
  // The names alone would not reveal changed content, hence the two reads. written.dat is read on
  // the host, because readFile shares only reading and would clash with the writer that is still
  // open.
  winapitest::expectEachFails(winapi::Fault::FileWrite, ERROR_DISK_FULL, cases, [&] {
    EXPECT_EQ(listing(root_ / "WINNT"), before) << "the failed call changed the folder";
    EXPECT_EQ(readFile(u"C:\\WINNT\\kept.dat"), "kept");
    EXPECT_EQ(readHost(root_ / "WINNT" / "written.dat"), "old");
  });

  winapi::failEvery(winapi::Fault::FileWrite, ERROR_ACCESS_DENIED);
  // The counter is compared across the two reads, so it proves that they were not even considered
  // for a fault, not merely that they succeeded.
  const auto calls = winapi::faultCalls(winapi::Fault::FileWrite);
  EXPECT_EQ(readFile(u"C:\\WINNT\\kept.dat"), "kept");
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINNT\\Folder"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(winapi::faultCalls(winapi::Fault::FileWrite), calls) << "a read counted as a write";
  EXPECT_FALSE(DeleteFileW(u"C:\\WINNT\\kept.dat"));
  EXPECT_FALSE(DeleteFileW(u"C:\\WINNT\\kept.dat")) << "every call fails until cleared";
  winapi::clearFaults();
  DWORD done = 0;
  // The handle outlives the faults. The failed write did not move its position, so "new" goes to
  // offset 0 and replaces the three bytes of "old" exactly.
  EXPECT_TRUE(WriteFile(writer, "new", 3, &done, nullptr));
  // Must come before readFile, whose open does not share writing.
  CloseHandle(writer);
  EXPECT_EQ(readFile(u"C:\\WINNT\\written.dat"), "new");
  EXPECT_TRUE(DeleteFileW(u"C:\\WINNT\\kept.dat"));
}

}  // namespace
