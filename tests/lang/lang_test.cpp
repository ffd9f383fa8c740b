// The language module as the driver sees it: loaded by name through the
// platform, strings read with LoadStringW.
#include "lang/string_ids.h"
#include "tests/testbench/testbench.h"

#include <winapi/resources.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Checks the string module qlres32.dll against lang/strings.inc, which is expanded here into kRows
// to supply the expected ids and texts. The fixture loads the module by name on a bench that
// starts neither card nor driver, and its load helper reads strings through LoadStringW into a
// guarded buffer. The tests cover the texts, the exported resource table, cutting at the capacity,
// absent ids and the one format string. The last test loads no module: it reads the resource
// script as text and requires the same include to be its whole string table.
struct Row {
  const char* name;
  UINT id;
  std::u16string_view text;
};

// The rows as the one table spells them.
constexpr Row kRows[] = {
#define ZK_STRING(name, id, text) {#name, id, u"" text},
#include "lang/strings.inc"
#undef ZK_STRING
};

// Gives an empty view for an unknown id, so a caller has to check the size before relying on the
// text.
std::u16string_view textOf(UINT id) {
  for (const auto& row : kRows)
    if (row.id == id) return row.text;
  return {};
}

testbench::Options machineOnly() {
  testbench::Options options;
  options.startCard = false;
  options.loadDriver = false;
  return options;
}

class LangModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(u"qlres32.dll");
    ASSERT_NE(module_, nullptr) << "LoadLibraryW failed with " << GetLastError();
  }
  // GoogleTest calls this even when the ASSERT in SetUp failed, hence the null check.
  void TearDown() override {
    if (module_) {
      EXPECT_TRUE(FreeLibrary(module_));
    }
  }

  // Loads into a buffer of `capacity` characters followed by guard characters.
  std::u16string load(UINT id, int capacity, int* length = nullptr) {
    // With a capacity of 32 the buffer has 40 characters, and those at 32 to 39 must still be '#'
    // after the call.
    std::vector<WCHAR> buffer(static_cast<size_t>(capacity) + kGuard, kFill);
    int result = LoadStringW(module_, id, buffer.data(), capacity);
    if (length) *length = result;
    for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i)
      EXPECT_EQ(buffer[i], kFill) << "wrote past the capacity at " << i;
    // The length comes from the result, not from a terminator. A negative result is raised to 0,
    // since the cast to size_t would make it huge.
    return std::u16string(buffer.data(), static_cast<size_t>(std::max(result, 0)));
  }

  static constexpr size_t kGuard = 8;
  static constexpr WCHAR kFill = u'#';
  // Built before SetUp loads the module and destroyed after TearDown frees it, so the simulated
  // machine is there for both.
  testbench::Bench bench_{machineOnly()};
  HMODULE module_ = nullptr;
};

TEST_F(LangModuleTest, EveryRowLoadsWithItsText) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    int length = -1;
    std::u16string text = load(row.id, 512, &length);
    EXPECT_EQ(length, static_cast<int>(row.text.size()));
    EXPECT_EQ(text, row.text);
  }
}

TEST_F(LangModuleTest, TableHoldsExactlyTheRows) {
  auto entry = reinterpret_cast<winapi::ResourceEntry>(GetProcAddress(module_, winapi::kResourceEntryName));
  ASSERT_NE(entry, nullptr);
  const winapi::ResourceTable* table = entry();
  ASSERT_NE(table, nullptr);
  // Must stop the test on a mismatch, because the loop indexes both tables with this count. The
  // order of the rows is compared too.
  ASSERT_EQ(table->stringCount, std::size(kRows));
  for (size_t i = 0; i < table->stringCount; ++i) {
    SCOPED_TRACE(kRows[i].name);
    EXPECT_EQ(table->strings[i].id, kRows[i].id);
    EXPECT_EQ(std::u16string_view(table->strings[i].text), kRows[i].text);
  }
  ASSERT_NE(table->version, nullptr);
  // Either number may be zero, but not both: 1.0 and 0.1 pass, 0.0 fails.
  EXPECT_NE(table->version->fileVersion[0] | table->version->fileVersion[1], 0);
}

TEST_F(LangModuleTest, DriverIdsArePresentAndFitTheirBuffers) {
  struct Case {
    const char* label;
    UINT id;
    int capacity;  // the buffer the driver loads the string into
  };
  // A capacity of 32 also marks a product name in the loop below, so a message listed with 32
  // would escape the check against cutting.
  const Case cases[] = {
      {"message caption", 1, 100},          {"error 4", 5, 256},
      {"about menu item", 301, 40},         {"error 0x80000010", 6001, 256},
      {"error 1", 6002, 256},               {"removal failed", 6014, 256},
      {"other error", 6015, 256},           {"wave out name", IDS_PRODUCT_WAVE_OUT, 32},
      {"wave in name", IDS_PRODUCT_WAVE_IN, 32}, {"synth name", IDS_PRODUCT_SYNTH, 32},
      {"MIDI out name", IDS_PRODUCT_MIDI_OUT, 32}, {"MIDI in name", IDS_PRODUCT_MIDI_IN, 32},
      {"aux name", IDS_PRODUCT_AUX, 32},    {"mixer name", IDS_PRODUCT_MIXER, 32},
  };
  bool someNameCut = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int length = 0;
    // Loads into far more room than the driver has, to learn the uncut length. The terminator
    // takes one place, so a 256-character buffer holds a text of at most 255.
    std::u16string full = load(c.id, 1024, &length);
    EXPECT_GT(length, 0);
    // Messages and the menu item must never be cut; product names may be.
    if (c.capacity == 32)
      someNameCut |= length > 31;
    else
      EXPECT_LT(length, c.capacity);
  }
  EXPECT_TRUE(someNameCut) << "no product name is long enough to show the cut to 31 characters";
}

TEST_F(LangModuleTest, OnlyTheLastMessageTakesAnArgument) {
  // Messages go through wvsprintfW: only 6015 may hold a conversion, exactly one integer.
  for (UINT id : {1u, 5u, 301u, 6001u, 6002u, 6014u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(load(id, 512).find(u'%'), std::u16string::npos);
  }
  std::u16string format = load(6015, 512);
  // Must stop the test otherwise: with a second conversion wsprintfW would read an argument that
  // was never passed.
  ASSERT_EQ(std::count(format.begin(), format.end(), u'%'), 1);
  WCHAR out[1024];
  // Looking for the decimal digits also checks the kind of conversion, as a hexadecimal one would
  // print 1267.
  wsprintfW(out, format.c_str(), 4711);
  EXPECT_NE(std::u16string_view(out).find(u"4711"), std::u16string_view::npos);
}

TEST_F(LangModuleTest, CutsToCapacityLessOne) {
  const std::u16string_view name = textOf(IDS_PRODUCT_SYNTH);
  ASSERT_GT(name.size(), 31u);
  struct Case {
    const char* label;
    int capacity;
  };
  // One more than the text, for the terminator. A 40-character name fits whole at 41, while a
  // capacity of 40 gives 39 characters.
  const int fit = static_cast<int>(name.size()) + 1;
  const Case cases[] = {{"capabilities field", 32}, {"two characters", 2}, {"exact fit", fit}, {"one short", fit - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<WCHAR> buffer(static_cast<size_t>(c.capacity) + kGuard, kFill);
    int length = LoadStringW(module_, IDS_PRODUCT_SYNTH, buffer.data(), c.capacity);
    size_t expected = std::min(name.size(), static_cast<size_t>(c.capacity - 1));
    EXPECT_EQ(length, static_cast<int>(expected));
    EXPECT_EQ(std::u16string_view(buffer.data(), expected), name.substr(0, expected));
    EXPECT_EQ(buffer[expected], u'\0');
    for (size_t i = static_cast<size_t>(c.capacity); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kFill);
  }
}

TEST_F(LangModuleTest, MissingIdsLoadNothing) {
  // Includes gaps and edges of the used ids: 300 lies just below the menu item 301, and 6016 just
  // above the message 6015.
  for (UINT id : {0u, 2u, 300u, IDS_MIXER_NAMES_LAST + 1, 6016u, 0xFFFFu}) {
    SCOPED_TRACE(id);
    WCHAR buffer[32] = {};
    EXPECT_EQ(LoadStringW(module_, id, buffer, 32), 0);
  }
}

// The Windows module compiles the same rows: its string table is nothing but
// the one include.
TEST(LangSourceTest, WindowsStringTableIsTheSharedTable) {
  // Found relative to this source file, so the source tree must be reachable at run time, and a
  // relative __FILE__ depends on the working directory.
  auto rc = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "lang" / "qlres32.rc";
  std::ifstream in(rc);
  ASSERT_TRUE(in) << "cannot read " << rc;
  std::vector<std::string> body;
  bool inTable = false, sawTable = false;
  for (std::string line; std::getline(in, line);) {
    line.erase(0, line.find_first_not_of(" \t"));
    // Also drops the carriage return of CRLF files. On a blank line the search gives npos, and
    // npos + 1 wraps to 0, which erases the whole line.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line == "STRINGTABLE") {
      EXPECT_FALSE(sawTable) << "a second string table";
      sawTable = inTable = true;
      continue;
    }
    if (!inTable || line == "BEGIN") continue;
    if (line == "END") {
      inTable = false;
      continue;
    }
    // Blank lines and comments inside the table are collected too, so they fail the comparison
    // just as an extra string would.
    body.push_back(line);
  }
  EXPECT_TRUE(sawTable);
  EXPECT_EQ(body, std::vector<std::string>{"#include \"strings.inc\""});
}

}  // namespace
