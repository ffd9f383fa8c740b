// The string loader every part uses for texts from the language module, and
// the product-name replacement of the capabilities records.
#include "direct.h"
#include "lang/string_ids.h"

#include <algorithm>
#include <cstring>

namespace coretest {
namespace {

constexpr WCHAR kUntouched = 0x5A5A;

class LoadStringTest : public DirectCoreTest {
 protected:
  void SetUp() override {
    DirectCoreTest::SetUp();
    bench();
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
  }
  void loadLanguageModule() {
    ghLangDLL = LoadLibraryW(u"qlres32.dll");
    ASSERT_NE(ghLangDLL, nullptr);
  }
  // The full text, straight from the module.
  static std::u16string fullText(UINT id) {
    HMODULE module = LoadLibraryW(u"qlres32.dll");
    WCHAR text[256] = {};
    LoadStringW(module, id, text, 256);
    FreeLibrary(module);
    return text;
  }
  bool restIs(size_t from, size_t to, WCHAR value) const {
    return std::all_of(buffer + from, buffer + to, [&](WCHAR c) { return c == value; });
  }

  WCHAR buffer[64];
};

TEST_F(LoadStringTest, WithoutModuleLeavesTheBufferAlone) {
  InternalLoadString(IDS_PRODUCT_AUX, buffer, 32);
  EXPECT_TRUE(restIs(0, 64, kUntouched));
}

TEST_F(LoadStringTest, CutsToCapacityLessOneAndClearsTheRest) {
  loadLanguageModule();
  const std::u16string synth = fullText(IDS_PRODUCT_SYNTH);
  ASSERT_GT(synth.size(), 31u) << "needs a text longer than a product name";
  const std::u16string aux = fullText(IDS_PRODUCT_AUX);
  ASSERT_FALSE(aux.empty());

  struct Case {
    const char* label;
    INT id;
    DWORD capacity;
    std::u16string text;
  };
  const Case cases[] = {
      {"long text, capacity 32", INT(IDS_PRODUCT_SYNTH), 32, synth.substr(0, 31)},
      {"short text", INT(IDS_PRODUCT_AUX), 32, aux},
      {"capacity 1", INT(IDS_PRODUCT_AUX), 1, u""},
      {"id 0", 0, 32, u""},
      {"id the module lacks", 65000, 32, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
    InternalLoadString(c.id, buffer, c.capacity);
    EXPECT_EQ(std::u16string(buffer), c.text);
    // The whole capacity is cleared behind the text, and nothing beyond it is written.
    EXPECT_TRUE(restIs(c.text.size(), c.capacity, 0));
    EXPECT_TRUE(restIs(c.capacity, 64, kUntouched));
  }
}

TEST_F(LoadStringTest, CapacityZeroWritesNothing) {
  loadLanguageModule();
  InternalLoadString(IDS_PRODUCT_AUX, buffer, 0);
  EXPECT_TRUE(restIs(0, 64, kUntouched));
}

TEST_F(LoadStringTest, ProductNameReplacesTheStringId) {
  loadLanguageModule();
  struct Case {
    const char* label;
    DWORD id;
    std::u16string text;
  };
  const Case cases[] = {
      {"known id", IDS_PRODUCT_SYNTH, fullText(IDS_PRODUCT_SYNTH).substr(0, 31)},
      {"id 0", 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
    std::memcpy(buffer, &c.id, sizeof c.id);
    sndLoadProductName(buffer);
    EXPECT_EQ(std::u16string(buffer), c.text);
    EXPECT_TRUE(restIs(c.text.size(), 32, 0));
    EXPECT_TRUE(restIs(32, 64, kUntouched));
  }
}

TEST_F(LoadStringTest, FreedModuleIsNotReadAgain) {
  // DRV_LOAD and DRV_FREE through the entry point, on this copy of the core.
  ASSERT_EQ(DriverProc(0, nullptr, DRV_LOAD, 0, 0), 1);
  ASSERT_NE(ghLangDLL, nullptr);
  ASSERT_EQ(DriverProc(0, nullptr, DRV_FREE, 0, 0), 1);
  EXPECT_EQ(ghLangDLL, nullptr);
  InternalLoadString(IDS_PRODUCT_AUX, buffer, 32);
  EXPECT_TRUE(restIs(0, 64, kUntouched));
  // A second free finds nothing left to release or delete.
  EXPECT_EQ(DriverProc(0, nullptr, DRV_FREE, 0, 0), 1);
}

}  // namespace
}  // namespace coretest
