// Adding a waveset from the configuration dialog: the file chooser, the copy
// into the system directory, the registration and the new item.
#include "tests/setup_flows/flow_fixture.h"

#include <fstream>

namespace flows {
namespace {

using setuptest::wavesetFile;

// Drives the dialog's add button on a simulated machine and checks the list, the copied file and
// the registry entry it leaves. Each test installs first, so the list starts with one waveset and
// an added one gets number 3. A shared helper presses the button and answers the file chooser,
// with a path to accept or without one to cancel. The dialog is then looked up again, since the
// checks need the list as it stands after the add.
class AddWavesetTest : public FlowTest {
 protected:
  // Puts a file on the machine at a Windows path below C:\.
  void writeFile(const std::u16string& windowsPath, const std::vector<uint8_t>& bytes) {
    auto host = winapi::hostPath(windowsPath);
    ASSERT_FALSE(host.empty());
    std::filesystem::create_directories(host.parent_path());
    std::ofstream out(host, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  bool exists(const std::u16string& windowsPath) { return std::filesystem::exists(winapi::hostPath(windowsPath)); }

  // Presses "Add Waveset...", and answers the chooser with the path (or cancels it).
  void add(HWND dialog, std::optional<std::u16string> path) {
    ASSERT_TRUE(ui::click(dialog, kAddWaveset));
    auto chooser = ui::waitForFileChooser();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->owner, dialog);
    EXPECT_EQ(chooser->chooser.title, u"Load MIDI Waveset");
    EXPECT_EQ(chooser->chooser.initialDir, u"C:\\WINNT");
    if (path) {
      ASSERT_TRUE(ui::typePath(chooser->hwnd, *path));
    }
    // The optional decides the button as well as the typing: a path accepts the chooser, nullopt
    // cancels it with nothing typed.
    ASSERT_TRUE(ui::choose(chooser->hwnd, path.has_value()));
  }
};

TEST_F(AddWavesetTest, ChosenFileIsCopiedRegisteredListedAndSelected) {
  ASSERT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_OK);
  writeFile(u"C:\\Sets\\piano.qws", wavesetFile("Grand Piano"));
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  add(dialog->hwnd, u"C:\\Sets\\piano.qws");
  auto after = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(after);
  const auto* list = after->control(kWavesets);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].text, u"Grand Piano");
  // Installation took number 2, so the new entry gets 3, and its registry key is that number in
  // four digits, 0003.
  EXPECT_EQ(list->items[1].data, 3);
  EXPECT_EQ(list->selection, 1);
  EXPECT_TRUE(exists(u"C:\\WINNT\\System32\\piano.qws"));
  EXPECT_EQ(textOf(bench().value(kWavesetKey + u"\\0003", u"Filename")), u"C:\\WINNT\\System32\\piano.qws");

  ASSERT_TRUE(ui::click(after->hwnd, IDOK));
  EXPECT_EQ(configureResult(), DRVCNF_OK);
  // OK stores the number of the selected item, so "current" goes from the installed 2 to 3.
  EXPECT_EQ(currentWaveset(), 3u);
}

TEST_F(AddWavesetTest, FileInTheSystemDirectoryIsRegisteredWhereItIs) {
  ASSERT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_OK);
  writeFile(u"C:\\WINNT\\System32\\strings.qws", wavesetFile(""));
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  // The typed path differs from the written one only in case, so recognising the system directory
  // must ignore case. The list then shows the name as typed, STRINGS.QWS and not strings.qws.
  add(dialog->hwnd, u"C:\\WINNT\\SYSTEM32\\STRINGS.QWS");
  auto after = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(after);
  const auto* list = after->control(kWavesets);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].text, u"STRINGS.QWS") << "no title in the file: its name";
  EXPECT_TRUE(ui::messageBoxes().empty());
  ASSERT_TRUE(ui::click(after->hwnd, IDCANCEL));
  // This tests only that the optional holds a result, meaning the modal call returned; the value
  // itself is not compared.
  ASSERT_TRUE(configureResult());
}

TEST_F(AddWavesetTest, CancelledChoiceOrFailedCopyChangesNothing) {
  ASSERT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_OK);
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  add(dialog->hwnd, std::nullopt);
  auto after = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->control(kWavesets)->items.size(), 1u);

  // The system directory holds a folder of the file's name: the copy fails.
  writeFile(u"C:\\Sets\\drums.qws", wavesetFile("Drums"));
  std::filesystem::create_directories(winapi::hostPath(u"C:\\WINNT\\System32\\drums.qws"));
  // The same dialog is used again after the cancelled choice, which shows that cancelling leaves
  // the add button working.
  add(dialog->hwnd, u"C:\\Sets\\drums.qws");
  auto box = ui::waitForMessageBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->caption, u"Error");
  EXPECT_EQ(box->text, u"There was an error copying the .QWS file.");
  EXPECT_EQ(box->type, UINT(MB_ICONERROR));
  EXPECT_EQ(box->owner, nullptr);
  ASSERT_TRUE(ui::answer(box->hwnd, IDOK));
  // The message box must be answered before the dialog can take input again, so the list is read
  // only after that.
  after = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->control(kWavesets)->items.size(), 1u);
  EXPECT_FALSE(bench().hasKey(kWavesetKey + u"\\0003")) << "nothing registered";
  ASSERT_TRUE(ui::click(after->hwnd, IDCANCEL));
  ASSERT_TRUE(configureResult());
}

}  // namespace
}  // namespace flows
