// The common file dialog of the module "COMDLG32.DLL", against its exports.
#include "tests/testbench/testbench.h"

#include <winapi/commdlg.h>
#include <winapi/ui.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Loads the common dialog module at run time and drives its open-file call through the exported
// entry points, on a bench without card or driver. Most tests queue answers with chooseFiles first
// and then check the record, the extended error and the request the bench kept. The last test
// queues nothing and answers the dialog's window itself. The records point into the fixture's own
// buffers, so a test works with one record at a time.
typedef DWORD(WINAPI* ExtendedErrorProc)(void);

class ComdlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbench::Options options;
    options.startCard = false;
    options.loadDriver = false;
    bench_ = std::make_unique<testbench::Bench>(options);
    module_ = LoadLibraryW(u"COMDLG32.DLL");
    ASSERT_NE(module_, nullptr);
    open_ = reinterpret_cast<LPGETOPENFILENAMEW>(GetProcAddress(module_, "GetOpenFileNameW"));
    error_ = reinterpret_cast<ExtendedErrorProc>(GetProcAddress(module_, "CommDlgExtendedError"));
    ASSERT_NE(open_, nullptr);
    ASSERT_NE(error_, nullptr);
    // The records ask for OFN_FILEMUSTEXIST, so the file has to exist before it can be chosen; an
    // empty one will do.
    HANDLE file = CreateFileW(kFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
  }
  // The module is released while the bench it was loaded on still stands.
  void TearDown() override {
    FreeLibrary(module_);
    bench_.reset();
  }
  // Each call clears path_ and title_, and with them the results of an earlier record. The filter
  // is a list of label and pattern pairs closed by an empty string, which the literal's own
  // terminator supplies.
  OPENFILENAMEW record(DWORD size = sizeof(OPENFILENAMEW)) {
    OPENFILENAMEW ofn{};
    ofn.lStructSize = size;
    ofn.lpstrFile = path_;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrFileTitle = title_;
    ofn.nMaxFileTitle = 16;
    ofn.lpstrFilter = u"Text\0*.txt\0All\0*.*\0";
    ofn.Flags = OFN_FILEMUSTEXIST;
    path_[0] = 0;
    title_[0] = 0;
    return ofn;
  }

  static constexpr const char16_t* kFile = u"C:\\WINNT\\notes.txt";
  std::unique_ptr<testbench::Bench> bench_;
  HMODULE module_ = nullptr;
  LPGETOPENFILENAMEW open_ = nullptr;
  ExtendedErrorProc error_ = nullptr;
  WCHAR path_[MAX_PATH];
  WCHAR title_[16];
};

TEST_F(ComdlgTest, RecordSizes) {
  struct Case {
    const char* label;
    DWORD size;
    bool accepted;
  };
  const Case cases[] = {
      {"whole record", sizeof(OPENFILENAMEW), true},
      {"record without the later fields", DWORD(OPENFILENAME_SIZE_VERSION_400W), true},
      {"zero", 0, false},
      {"a size between the two", DWORD(OPENFILENAME_SIZE_VERSION_400W) + 4, false},
      // What a 32-bit program passes; a 64-bit dialog refuses it.
      {"76 bytes", 76, sizeof(OPENFILENAMEW) == 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench_->chooseFiles({std::u16string(kFile)});
    OPENFILENAMEW ofn = record(c.size);
    EXPECT_EQ(open_(&ofn), c.accepted ? TRUE : FALSE);
    EXPECT_EQ(error_(), c.accepted ? 0u : DWORD(CDERR_STRUCTSIZE));
  }
}

TEST_F(ComdlgTest, ChoiceFillsTheRecord) {
  bench_->chooseFiles({std::u16string(kFile)});
  OPENFILENAMEW ofn = record();
  ASSERT_TRUE(open_(&ofn));
  EXPECT_EQ(std::u16string(path_), kFile);
  EXPECT_EQ(std::u16string(title_), u"notes.txt");
  // "C:\WINNT\" is 9 characters, so the name starts at index 9; "notes." is 6 more, so the
  // extension starts at 15, after the dot.
  EXPECT_EQ(ofn.nFileOffset, 9);
  EXPECT_EQ(ofn.nFileExtension, 15);
  auto requests = bench_->fileRequests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].filters.size(), 2u);
  EXPECT_EQ(requests[0].filters[1].first, u"All");
  EXPECT_EQ(requests[0].filters[1].second, u"*.*");
}

TEST_F(ComdlgTest, CancelAndRefusedAnswers) {
  // The missing file is turned away inside the same call, which then takes the second answer, the
  // cancel. That is why one request holds one refused path.
  bench_->chooseFiles({std::u16string(u"C:\\WINNT\\missing.txt"), std::nullopt});
  OPENFILENAMEW ofn = record();
  EXPECT_FALSE(open_(&ofn));
  EXPECT_EQ(error_(), 0u) << "a cancel is no error";
  auto requests = bench_->fileRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].refused, std::vector<std::u16string>{u"C:\\WINNT\\missing.txt"});
}

TEST_F(ComdlgTest, PathThatDoesNotFitReportsTheSizeNeeded) {
  bench_->chooseFiles({std::u16string(kFile)});
  OPENFILENAMEW ofn = record();
  ofn.nMaxFile = 5;
  EXPECT_FALSE(open_(&ofn));
  EXPECT_EQ(error_(), DWORD(FNERR_BUFFERTOOSMALL));
  // The path has 18 characters, so the first element of the buffer holds 19, terminator included.
  EXPECT_EQ(path_[0], WCHAR(std::char_traits<char16_t>::length(kFile) + 1));
}

TEST_F(ComdlgTest, WithoutAChooserTheDialogsWindowAsks) {
  OPENFILENAMEW ofn = record();
  ofn.lpstrTitle = u"Pick one";
  ofn.lpstrInitialDir = u"C:\\WINNT";
  BOOL chosen = FALSE;
  // The dialog blocks its caller until it is answered, so the call runs beside this thread, which
  // plays the user. chosen and path_ are read only after call.result().
  testbench::ModalCall call([&] {
    chosen = open_(&ofn);
    return LRESULT(0);
  });
  auto window = winapi::ui::waitForFileChooser();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->chooser.title, u"Pick one");
  EXPECT_EQ(window->chooser.initialDir, u"C:\\WINNT");
  // A file that is not there is refused and the window asks again.
  ASSERT_TRUE(winapi::ui::typePath(window->hwnd, u"C:\\WINNT\\absent.txt"));
  ASSERT_TRUE(winapi::ui::choose(window->hwnd, true));
  window = winapi::ui::waitForFileChooser();
  ASSERT_TRUE(window);
  ASSERT_TRUE(winapi::ui::typePath(window->hwnd, kFile));
  ASSERT_TRUE(winapi::ui::choose(window->hwnd, true));
  ASSERT_TRUE(call.result());
  EXPECT_TRUE(chosen);
  EXPECT_EQ(std::u16string(path_), kFile);
}

}  // namespace
