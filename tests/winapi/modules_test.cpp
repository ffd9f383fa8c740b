// Conformance of the module and string-resource calls, with the language module.
#include "tests/testbench/testbench.h"

#include <winapi/resources.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks how module handles, exports, file names and string resources behave, mostly through one
// language module loaded from the emulated system directory. Each test gets its own bench with
// neither card nor driver started, loads the module itself and frees it again. Failing calls are
// preceded by SetLastError(0xdeadbeef), so a code left over from an earlier call cannot pass for
// the one expected, and an untouched error can be recognised. Several tests go on using the handle
// value after the last FreeLibrary to show that it is refused.
class ModulesTest : public ::testing::Test {
 protected:
  ModulesTest() : bench_(testbench::Options{.startCard = false, .loadDriver = false}) {}
  testbench::Bench bench_;
};

constexpr UINT kCaption = 1;  // the message-box caption, which every language module has

TEST_F(ModulesTest, LoadingAgainCountsReferencesUntilTheLastFree) {
  size_t handlesBefore = bench_.liveHandles();
  HMODULE first = LoadLibraryW(u"qlres32.dll");
  ASSERT_TRUE(first) << GetLastError();
  struct Case {
    const char* label;
    const char16_t* name;
  } aliases[] = {
      {"other case", u"QlRes32.DLL"},
      {"without extension", u"qlres32"},
      {"with a path", u"C:\\WINNT\\System32\\QLRES32.DLL"},
  };
  // Each successful load adds a reference even though the handle is the same, so these three
  // spellings bring the count to four.
  for (const Case& c : aliases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(LoadLibraryW(c.name), first);
  }
  EXPECT_EQ(bench_.liveHandles(), handlesBefore + 1) << "one module, one handle";
  // Gives back three of the four references; the lookups below must still work on the last one.
  for (size_t i = 0; i < std::size(aliases); ++i) ASSERT_TRUE(FreeLibrary(first));
  WCHAR text[64];
  EXPECT_GT(LoadStringW(first, kCaption, text, 64), 0) << "still loaded while one reference is left";
  EXPECT_TRUE(GetProcAddress(first, winapi::kResourceEntryName));

  ASSERT_TRUE(FreeLibrary(first));
  EXPECT_EQ(bench_.liveHandles(), handlesBefore);
  // The handle value is now stale. Each of the three calls must report that itself, so the marker
  // is set again before each one.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetProcAddress(first, winapi::kResourceEntryName));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DisableThreadLibraryCalls(first));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

  // A module unloaded completely can be loaded afresh, and turning off its thread notifications
  // must not disturb string lookup.
  HMODULE again = LoadLibraryW(u"qlres32.dll");
  ASSERT_TRUE(again);
  EXPECT_TRUE(DisableThreadLibraryCalls(again));
  EXPECT_GT(LoadStringW(again, kCaption, text, 64), 0);
  EXPECT_TRUE(FreeLibrary(again));
}

TEST_F(ModulesTest, MissingAndHiddenModulesAreNotFound) {
  for (const char16_t* name : {u"nosuchmodule.dll", u"nosuchmodule", u"..\\..\\qlres32x.dll", u""}) {
    SCOPED_TRACE(winapi::toUtf8(name));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(LoadLibraryW(name));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  }
  // Hidden by one spelling and shown again by another: both must reduce to the same module, or the
  // last load would still fail.
  winapi::hideModule(u"QLRES32.DLL", true);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(LoadLibraryW(u"qlres32.dll"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
  winapi::hideModule(u"qlres32", false);
  HMODULE module = LoadLibraryW(u"qlres32.dll");
  EXPECT_TRUE(module);
  FreeLibrary(module);
}

TEST_F(ModulesTest, GetProcAddressFindsOnlyTheModulesOwnExports) {
  HMODULE module = LoadLibraryW(u"qlres32.dll");
  ASSERT_TRUE(module);
  EXPECT_TRUE(GetProcAddress(module, winapi::kResourceEntryName));
  struct Case {
    const char* label;
    const char* name;
  } cases[] = {
      {"no such export", "NoSuchExport"},
      {"other case", "zkresources"},
      {"a call the module imports", "SetLastError"},
      {"a C library routine", "malloc"},
      {"an ordinal", reinterpret_cast<const char*>(uintptr_t(1))},
  };
  // The ordinal row passes the number 1 in place of a name pointer, so the lookup has to recognise
  // it before reading any characters through it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetProcAddress(module, c.name));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
  }
  FreeLibrary(module);
}

TEST_F(ModulesTest, ModuleFileNamesAreCutAsOnXp) {
  HMODULE module = LoadLibraryW(u"QLRES32.DLL");
  ASSERT_TRUE(module);
  const std::u16string full = u"C:\\WINNT\\System32\\qlres32.dll";
  const DWORD length = DWORD(full.size());
  // The full path has 29 characters. Room 30 holds it with its terminator; room 29 keeps 28
  // characters and a terminator, yet returns 29, the room itself, with ERROR_INSUFFICIENT_BUFFER.
  struct Case {
    const char* label;
    HMODULE module;
    DWORD room;
    DWORD result;
    std::u16string text;
    DWORD error;  // 0xdeadbeef: untouched
  } cases[] = {
      {"roomy", module, MAX_PATH, length, full, 0xdeadbeef},
      {"exactly fitting", module, length + 1, length, full, 0xdeadbeef},
      {"no room for the terminator", module, length, length, full.substr(0, length - 1), ERROR_INSUFFICIENT_BUFFER},
      {"one character", module, 1, 1, u"", ERROR_INSUFFICIENT_BUFFER},
      {"the host program", nullptr, MAX_PATH, 28, u"C:\\WINNT\\System32\\zkhost.exe", 0xdeadbeef},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One element larger than the largest room, so that buf[c.room] is a valid guard even for
    // MAX_PATH.
    WCHAR buf[MAX_PATH + 1];
    std::fill(std::begin(buf), std::end(buf), u'#');
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetModuleFileNameW(c.module, buf, c.room), c.result);
    EXPECT_EQ(std::u16string(buf), c.text);
    EXPECT_EQ(buf[c.room], u'#') << "written past the room";
    EXPECT_EQ(GetLastError(), c.error);
  }
  FreeLibrary(module);
  WCHAR buf[8];
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetModuleFileNameW(module, buf, 8), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModulesTest, LoadStringCutsTerminatesAndPointsIntoTheModule) {
  HMODULE module = LoadLibraryW(u"qlres32.dll");
  ASSERT_TRUE(module);
  WCHAR full[512];
  int length = LoadStringW(module, kCaption, full, 512);
  // The five-character row expects four characters back, so the caption must be longer than that
  // to be cut at all.
  ASSERT_GT(length, 4);
  ASSERT_EQ(std::char_traits<char16_t>::length(full), size_t(length));

  // Unlike the file-name call, the result here counts the characters copied without the
  // terminator: a room equal to length gives length - 1.
  struct Case {
    const char* label;
    int room;
    int result;
  } cases[] = {
      {"roomy", 512, length},
      {"exactly fitting", length + 1, length},
      {"one short", length, length - 1},
      {"five characters", 5, 4},
      {"only the terminator", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WCHAR buf[514];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(LoadStringW(module, kCaption, buf, c.room), c.result);
    EXPECT_EQ(std::u16string(buf), std::u16string(full, size_t(c.result)));
    EXPECT_EQ(buf[c.room], u'#') << "written past the room";
  }

  // No room at all: a read-only pointer to the text itself.
  const WCHAR* text = nullptr;
  // With room 0 the buffer argument is taken as the address of a pointer, hence the cast. The
  // returned length bounds the text, which need not end in a terminator.
  EXPECT_EQ(LoadStringW(module, kCaption, reinterpret_cast<LPWSTR>(&text), 0), length);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::u16string(text, size_t(length)), std::u16string(full));

  WCHAR missing[8];
  std::fill(std::begin(missing), std::end(missing), u'#');
  EXPECT_EQ(LoadStringW(module, 0xFFF0, missing, 8), 0);
  EXPECT_EQ(missing[0], 0) << "a missing string leaves an empty buffer";
  EXPECT_EQ(LoadStringW(module, 0, missing, 8), 0);

  const winapi::ResourceTable* resources = winapi::moduleResources(module);
  ASSERT_TRUE(resources);
  EXPECT_TRUE(resources->version) << "the language module carries its version";
  FreeLibrary(module);
  // Once the module is gone its resource table is gone too, and a string lookup through the old
  // handle finds nothing.
  EXPECT_FALSE(winapi::moduleResources(module));
  EXPECT_EQ(LoadStringW(module, kCaption, missing, 8), 0);
}

}  // namespace
