// Conformance of the windowing subset: dialogs from the language module's
// templates, their controls, the system menu, message boxes and help calls,
// driven through the automation interface; and the file version calls.
#include "tests/testbench/testbench.h"

#include <winapi/ui.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using testbench::Bench;
using testbench::ModalCall;
namespace ui = winapi::ui;

constexpr UINT kConfigDialog = 6101;
constexpr UINT kAboutBox = 6100;

struct Message {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// What the test dialog procedure saw, and how it answers.
struct Recorder {
  // The dialog procedure runs inside the modal call while the test goes on reading, so both sides
  // take this lock to reach messages.
  std::mutex mutex;
  std::vector<Message> messages;
  bool handleClose = true;       // WM_CLOSE ends the dialog with 0
  bool handleSysCommand = false;
  bool endInInit = false;
  // Runs inside WM_INITDIALOG, before endInInit is looked at.
  std::function<void(HWND)> onInit;

  // Returns a copy, so the caller can walk it without the lock while further messages arrive.
  std::vector<Message> taken() {
    std::lock_guard guard(mutex);
    return messages;
  }
  // Filters the copy from taken() and takes no lock of its own; the mutex is not recursive, so
  // holding it across that call would hang.
  std::vector<Message> of(UINT message) {
    std::vector<Message> out;
    for (const auto& m : taken())
      if (m.message == message) out.push_back(m);
    return out;
  }
};
// A dialog procedure gets no pointer of its own with each message, so it finds the recorder here.
// The fixture sets this before a dialog can open and clears it in its destructor.
Recorder* gRecorder = nullptr;

INT_PTR CALLBACK recordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  Recorder& r = *gRecorder;
  {
    // The lock covers just the push and is released before the switch. onInit may open a nested
    // dialog that comes back into this procedure, and holding the lock until then would deadlock.
    std::lock_guard guard(r.mutex);
    r.messages.push_back({message, wParam, lParam});
  }
  // Each way out has its own result, so a test can tell from the number what ended the dialog: 77
  // from initialisation, 5 for OK, 6 for Cancel and 0 for WM_CLOSE.
  switch (message) {
    case WM_INITDIALOG:
      if (r.onInit) r.onInit(dialog);
      if (r.endInInit) EndDialog(dialog, 77);
      return TRUE;
    case WM_COMMAND:
      // Compares the whole wParam. For a button click the notification code in the high word is 0,
      // so the value equals the bare id; a notification with a nonzero code, such as
      // CBN_SELCHANGE, cannot match.
      if (wParam == IDOK) EndDialog(dialog, 5);
      if (wParam == IDCANCEL) EndDialog(dialog, 6);
      return TRUE;
    case WM_CLOSE:
      // FALSE hands the close back to the platform, which then sends Cancel, so the dialog ends
      // with 6 instead of 0.
      if (!r.handleClose) return FALSE;
      EndDialog(dialog, 0);
      return TRUE;
    case WM_SYSCOMMAND:
      return r.handleSysCommand ? TRUE : FALSE;
  }
  return FALSE;
}

class DialogManagerTest : public ::testing::Test {
 protected:
  DialogManagerTest() : bench_(testbench::Options{.startCard = false, .loadDriver = false}) {
    gRecorder = &recorder_;
    lang_ = LoadLibraryW(u"qlres32.dll");
  }
  ~DialogManagerTest() override {
    if (lang_) FreeLibrary(lang_);
    gRecorder = nullptr;
  }

  // Starts the dialog without blocking the test, which drives it from outside and collects the
  // EndDialog value through result(). The arguments are captured by value because this method
  // returns while the dialog is still open.
  std::unique_ptr<ModalCall> open(UINT id, HWND owner = nullptr, LPARAM param = 0) {
    return std::make_unique<ModalCall>([this, id, owner, param] {
      return LRESULT(DialogBoxParamW(lang_, MAKEINTRESOURCEW(id), owner, recordingProc, param));
    });
  }

  // Members go in reverse order after the destructor's body, so the language module is freed
  // first, then the recorder goes, and the bench last.
  Bench bench_;
  Recorder recorder_;
  HMODULE lang_ = nullptr;
};

TEST_F(DialogManagerTest, MissingTemplateOrBadOwnerCreatesNoDialog) {
  ASSERT_TRUE(lang_);
  // Seeded before each failing call, so an error code left over from earlier cannot satisfy the
  // check.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(DialogBoxParamW(lang_, MAKEINTRESOURCEW(4242), nullptr, recordingProc, 0), -1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kConfigDialog), nullptr, recordingProc, 0), -1);
  // An owner that is no window fails first, with 0, whatever the template.
  SetLastError(0xdeadbeef);
  EXPECT_EQ(DialogBoxParamW(lang_, MAKEINTRESOURCEW(4242), reinterpret_cast<HWND>(0x1234), recordingProc, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
  // The failed calls never reached the dialog procedure, not even with WM_INITDIALOG.
  EXPECT_TRUE(recorder_.taken().empty());
  EXPECT_TRUE(ui::windows().empty());
}

TEST_F(DialogManagerTest, TemplateGivesTheControlsAndInitGetsTheParameter) {
  auto call = open(kConfigDialog, nullptr, 0x5150);
  auto dialog = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(dialog);
  struct Expected {
    int id;
    winapi::ControlKind kind;
  } controls[] = {{6006, winapi::ControlKind::Static},     {6008, winapi::ControlKind::Static},
                  {6010, winapi::ControlKind::CheckBox},   {6011, winapi::ControlKind::ComboBox},
                  {6012, winapi::ControlKind::PushButton}, {IDOK, winapi::ControlKind::DefPushButton},
                  {IDCANCEL, winapi::ControlKind::PushButton}, {32651, winapi::ControlKind::PushButton}};
  for (const auto& c : controls) {
    SCOPED_TRACE(c.id);
    const auto* view = dialog->control(c.id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, c.kind);
    // The lookup is checked in both directions: from id to window, and from window back to its id
    // and its parent.
    EXPECT_EQ(GetDlgItem(dialog->hwnd, c.id), view->hwnd);
    EXPECT_EQ(GetDlgCtrlID(view->hwnd), c.id);
    EXPECT_EQ(GetParent(view->hwnd), dialog->hwnd);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetDlgItem(dialog->hwnd, 4711), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CONTROL_ID_NOT_FOUND));

  auto init = recorder_.of(WM_INITDIALOG);
  ASSERT_EQ(init.size(), 1u);
  // The last argument of DialogBoxParamW arrives as lParam of WM_INITDIALOG, and that message
  // comes exactly once.
  EXPECT_EQ(init[0].lParam, 0x5150);
  EXPECT_EQ(HWND(init[0].wParam), dialog->control(6010)->hwnd) << "focus goes to the first control that takes input";

  ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
  EXPECT_EQ(call->result(), 5);
  // The view was taken while the dialog was open and still supplies the old handles, so IsWindow
  // can be asked about windows that are gone.
  EXPECT_FALSE(IsWindow(dialog->hwnd)) << "the dialog and its controls go when it ends";
  EXPECT_FALSE(IsWindow(dialog->control(6010)->hwnd));
}

TEST_F(DialogManagerTest, EndDialogDuringInitEndsBeforeAnyInput) {
  // Must be set before open(), since the procedure reads it as soon as the dialog initialises.
  recorder_.endInInit = true;
  auto call = open(kAboutBox);
  EXPECT_EQ(call->result(), 77);
  EXPECT_TRUE(ui::windows().empty());
}

TEST_F(DialogManagerTest, ComboBoxMessages) {
  auto call = open(kConfigDialog);
  auto dialog = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(dialog);
  HWND d = dialog->hwnd;
  // The steps build on each other, so their order matters: the data and selection steps need the
  // two items added before them. Deselecting with -1 answers CB_ERR although it works, which is
  // why the next step reads the selection back. The text length of "Orchestra" is 9, without a
  // terminator.
  struct Step {
    const char* label;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT expected;
  } steps[] = {
      {"nothing selected at first", CB_GETCURSEL, 0, 0, CB_ERR},
      {"first item", CB_ADDSTRING, 0, LPARAM(u"Default"), 0},
      {"second item", CB_ADDSTRING, 0, LPARAM(u"Orchestra"), 1},
      {"data of an item", CB_SETITEMDATA, 1, 10, TRUE},
      {"data past the end", CB_SETITEMDATA, 5, 10, CB_ERR},
      {"data read back", CB_GETITEMDATA, 1, 0, 10},
      {"data never set", CB_GETITEMDATA, 0, 0, 0},
      {"data read past the end", CB_GETITEMDATA, 5, 0, CB_ERR},
      {"select", CB_SETCURSEL, 1, 0, 1},
      {"selected", CB_GETCURSEL, 0, 0, 1},
      {"select none", CB_SETCURSEL, WPARAM(-1), 0, CB_ERR},
      {"none selected", CB_GETCURSEL, 0, 0, CB_ERR},
      {"count", CB_GETCOUNT, 0, 0, 2},
      {"text length", CB_GETLBTEXTLEN, 1, 0, 9},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    EXPECT_EQ(SendDlgItemMessageW(d, 6011, step.message, step.wParam, step.lParam), step.expected);
  }
  // A new view is needed, since the one from waitForDialog was taken before the items were added.
  auto view = ui::top();
  ASSERT_TRUE(view);
  const auto* combo = view->control(6011);
  ASSERT_EQ(combo->items.size(), 2u);
  EXPECT_EQ(combo->items[1].text, u"Orchestra");
  EXPECT_EQ(combo->items[1].data, 10);

  // A person's choice reaches the dialog as a selection change of the control.
  ASSERT_TRUE(ui::select(d, 6011, 0));
  EXPECT_EQ(SendDlgItemMessageW(d, 6011, CB_GETCURSEL, 0, 0), 0);
  auto commands = recorder_.of(WM_COMMAND);
  // Exactly one: the CB_SETCURSEL steps above changed the selection too, but a change made by
  // message sends the dialog no notification.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].wParam, MAKEWPARAM(6011, CBN_SELCHANGE));
  EXPECT_EQ(HWND(commands[0].lParam), combo->hwnd);
  EXPECT_FALSE(ui::select(d, 6011, 2)) << "no such item";
  EXPECT_FALSE(ui::select(d, 6010, 0)) << "not a combo box";

  SetLastError(0xdeadbeef);
  // A control that does not exist gives 0 here, which looks like an empty list; only the last
  // error tells the two apart.
  EXPECT_EQ(SendDlgItemMessageW(d, 4711, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CONTROL_ID_NOT_FOUND));
  ASSERT_TRUE(ui::click(d, IDCANCEL));
  EXPECT_EQ(call->result(), 6);
}

TEST_F(DialogManagerTest, CheckBoxAndTexts) {
  auto call = open(kConfigDialog);
  auto dialog = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(dialog);
  HWND d = dialog->hwnd;
  EXPECT_EQ(IsDlgButtonChecked(d, 6010), UINT(BST_UNCHECKED));
  EXPECT_TRUE(CheckDlgButton(d, 6010, BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(d, 6010), UINT(BST_CHECKED));
  EXPECT_TRUE(CheckDlgButton(d, 6010, 2));
  EXPECT_EQ(IsDlgButtonChecked(d, 6010), UINT(BST_CHECKED)) << "a two-state box takes 2 as ticked";
  // The call reports success even on a push button, so only the state read back shows that nothing
  // was kept.
  EXPECT_TRUE(CheckDlgButton(d, IDOK, BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(d, IDOK), UINT(BST_UNCHECKED)) << "a push button keeps no state";
  EXPECT_EQ(IsDlgButtonChecked(reinterpret_cast<HWND>(0x1234), 6010), 0u);

  // A click ticks the box itself, then tells the dialog.
  ASSERT_TRUE(ui::click(d, 6010));
  // The box was ticked before the click, so the click clears it.
  EXPECT_EQ(IsDlgButtonChecked(d, 6010), UINT(BST_UNCHECKED));
  auto commands = recorder_.of(WM_COMMAND);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].wParam, MAKEWPARAM(6010, BN_CLICKED));
  EXPECT_TRUE(ui::setChecked(d, 6010, false));
  EXPECT_EQ(recorder_.of(WM_COMMAND).size(), 1u) << "already clear: no click";
  EXPECT_FALSE(ui::click(d, 6006)) << "static text takes no click";

  EXPECT_TRUE(SetDlgItemTextW(d, 6006, u"220h"));
  WCHAR text[8];
  // A buffer of 4 holds three characters and the terminator, and the return value counts just the
  // characters. The control itself keeps all of "220h".
  EXPECT_EQ(GetDlgItemTextW(d, 6006, text, 4), 3u);
  EXPECT_EQ(std::u16string(text), u"220") << "cut to the buffer";
  EXPECT_EQ(ui::top()->control(6006)->text, u"220h");
  ASSERT_TRUE(ui::close(d));
  EXPECT_EQ(call->result(), 0);
}

TEST_F(DialogManagerTest, SystemCommandsTheProcedureLeavesGoToThePlatform) {
  // The procedure now declines WM_CLOSE, so the close at the end takes the platform's default
  // path.
  recorder_.handleClose = false;
  auto call = open(kConfigDialog);
  auto dialog = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->systemMenu.size(), 2u) << "Move and Close";
  HMENU menu = GetSystemMenu(dialog->hwnd, FALSE);
  ASSERT_TRUE(menu);
  EXPECT_TRUE(AppendMenuW(menu, MF_STRING, 43, u"About..."));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(AppendMenuW(reinterpret_cast<HMENU>(0x1234), MF_STRING, 44, u"x"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_MENU_HANDLE));
  auto view = ui::top();
  ASSERT_EQ(view->systemMenu.size(), 3u);
  EXPECT_EQ(view->systemMenu[2].id, 43u);
  EXPECT_EQ(view->systemMenu[2].text, u"About...");

  ASSERT_TRUE(ui::systemCommand(dialog->hwnd, 42));
  // The procedure answered WM_SYSCOMMAND with FALSE, so the command ended up with the platform.
  // The list is read before the dialog is closed, so it holds just the command sent above.
  auto left = ui::defaultSystemCommands();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].command, 42u);
  // The close box: the platform turns it into WM_CLOSE and, unhandled, into Cancel.
  ASSERT_TRUE(ui::close(dialog->hwnd));
  // The result 6 shows the whole chain: WM_CLOSE is declined, the platform sends WM_COMMAND with
  // IDCANCEL, and the procedure ends the dialog on that.
  EXPECT_EQ(call->result(), 6);
  auto commands = recorder_.of(WM_COMMAND);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].wParam, WPARAM(IDCANCEL));
  // The platform's Cancel carries the button's handle, just as a real click on it would.
  EXPECT_EQ(HWND(commands[0].lParam), dialog->control(IDCANCEL)->hwnd);
}

TEST_F(DialogManagerTest, PlacementAndMetrics) {
  ui::setScreenSize(800, 600);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 800);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 600);
  auto call = open(kConfigDialog);
  auto dialog = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(dialog);
  RECT before{}, control{};
  ASSERT_TRUE(GetWindowRect(dialog->hwnd, &before));
  ASSERT_TRUE(GetWindowRect(dialog->control(IDOK)->hwnd, &control));
  EXPECT_GT(before.right - before.left, 0);
  // SWP_NOSIZE makes the zero width and height ignored, and SWP_NOZORDER does the same for the
  // null window to insert after, so only the position changes.
  EXPECT_TRUE(SetWindowPos(dialog->hwnd, nullptr, 100, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  RECT after{}, controlAfter{};
  ASSERT_TRUE(GetWindowRect(dialog->hwnd, &after));
  EXPECT_EQ(after.left, 100);
  EXPECT_EQ(after.top, 50);
  EXPECT_EQ(after.right - after.left, before.right - before.left) << "size kept";
  EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
  ASSERT_TRUE(GetWindowRect(dialog->control(IDOK)->hwnd, &controlAfter));
  // Window rectangles are in screen coordinates, so the button shifts by as much as the dialog:
  // had the dialog stood at 30, both would move by 70.
  EXPECT_EQ(controlAfter.left - control.left, 100 - before.left) << "controls move with the dialog";
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetWindowRect(reinterpret_cast<HWND>(0x1234), &after));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
  ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
  EXPECT_EQ(call->result(), 5);
}

TEST_F(DialogManagerTest, NestedDialogIsModalOverItsOwner) {
  recorder_.onInit = [this](HWND dialog) {
    // The about box opens from the configuration dialog's initialisation once.
    static bool nested = false;
    if (nested) return;
    // Set before the about box opens, because that box runs through the same procedure and calls
    // onInit again. Setting it afterwards would open about boxes without end.
    nested = true;
    // Blocks inside the owner's WM_INITDIALOG until the about box ends. The result is written to a
    // static text of the owner, where the test can read it.
    INT_PTR r = DialogBoxParamW(lang_, MAKEINTRESOURCEW(kAboutBox), dialog, recordingProc, 0);
    SetDlgItemTextW(dialog, 6006, r == 5 ? u"about OK" : u"about other");
  };
  auto call = open(kConfigDialog);
  auto about = ui::waitForDialog(kAboutBox);
  ASSERT_TRUE(about);
  auto all = ui::windows();
  // The windows are listed oldest first, so the configuration dialog is at index 0.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(about->owner, all[0].hwnd);
  EXPECT_FALSE(ui::click(all[0].hwnd, IDOK)) << "the owner takes no input while the about box is open";
  ASSERT_TRUE(ui::click(about->hwnd, IDOK));
  // Waits again instead of using an older view, because the text is written only after the about
  // box has closed and the owner's initialisation has gone on.
  auto config = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->control(6006)->text, u"about OK");
  ASSERT_TRUE(ui::click(config->hwnd, IDCANCEL));
  EXPECT_EQ(call->result(), 6);
}

TEST_F(DialogManagerTest, MessageBoxesShowTheirButtonsAndAreRecorded) {
  struct Case {
    const char* label;
    UINT type;
    std::vector<int> buttons;
    int answer;
  } cases[] = {
      {"information", MB_ICONINFORMATION, {IDOK}, IDOK},
      {"ok and cancel", MB_OKCANCEL, {IDOK, IDCANCEL}, IDCANCEL},
      {"yes and no", MB_YESNO | MB_ICONQUESTION, {IDYES, IDNO}, IDNO},
      {"retry and cancel", MB_RETRYCANCEL, {IDRETRY, IDCANCEL}, IDRETRY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Records add up across calls, so each row starts with none and can then expect exactly one.
    ui::clearRecords();
    ModalCall call([&] { return LRESULT(MessageBoxW(nullptr, u"Text", u"Caption", c.type)); });
    auto box = ui::waitForMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->caption, u"Caption");
    EXPECT_EQ(box->text, u"Text");
    EXPECT_EQ(box->buttons, c.buttons);
    // A refused answer leaves the box open, so the valid answer that follows still finds it.
    EXPECT_FALSE(ui::answer(box->hwnd, IDABORT)) << "no such button";
    ASSERT_TRUE(ui::answer(box->hwnd, c.answer));
    EXPECT_EQ(call.result(), c.answer);
    auto records = ui::messageBoxes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, c.type);
    EXPECT_EQ(records[0].result, c.answer);
  }
  // Without a caption the platform writes "Error".
  ModalCall call([] { return LRESULT(MessageBoxW(nullptr, u"x", nullptr, MB_OK)); });
  auto box = ui::waitForMessageBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->caption, u"Error");
  ASSERT_TRUE(ui::close(box->hwnd));
  // A box with nothing but an OK button reports IDOK even when it is closed rather than answered.
  EXPECT_EQ(call.result(), IDOK);
  SetLastError(0xdeadbeef);
  // A bad owner gives 0, which is no button's id, and no box appears that would have to be
  // answered.
  EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x1234), u"x", u"y", MB_OK), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(DialogManagerTest, HelpCallsAreRecorded) {
  EXPECT_TRUE(WinHelpW(nullptr, u"zk8040.hlp", HELP_CONTEXT, 5000));
  EXPECT_TRUE(WinHelpW(nullptr, u"zk8040.hlp", HELP_QUIT, 5000));
  auto calls = ui::helpCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].file, u"zk8040.hlp");
  EXPECT_EQ(calls[0].command, UINT(HELP_CONTEXT));
  EXPECT_EQ(calls[1].command, UINT(HELP_QUIT));
  // The data argument is recorded as passed, also with HELP_QUIT.
  EXPECT_EQ(calls[1].data, 5000u);
}

TEST_F(DialogManagerTest, AbandonedWindowsEndAsIfClosed) {
  recorder_.handleClose = false;
  auto call = open(kConfigDialog);
  ASSERT_TRUE(ui::waitForDialog(kConfigDialog));
  // Ends the dialog that is already open and stays in force, so the message box opened next is
  // closed without anyone answering it. It is switched off again at the end.
  ui::abandon(true);
  EXPECT_EQ(call->result(), 6) << "closed, so the platform's Cancel ran";
  ModalCall box([] { return LRESULT(MessageBoxW(nullptr, u"x", u"y", MB_YESNOCANCEL)); });
  EXPECT_EQ(box.result(), IDCANCEL);
  ui::abandon(false);
}

TEST_F(DialogManagerTest, FileChooserReturnsTheTypedPath) {
  struct Case {
    const char* label;
    bool ok;
  } cases[] = {{"open", true}, {"cancel", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written by the lambda while the chooser runs, so it must not be read before call.result()
    // has returned.
    std::optional<std::u16string> chosen;
    ModalCall call([&] {
      chosen = ui::runFileChooser({nullptr, u"Load MIDI Waveset", u"C:\\WINNT", {{u"waveset files (*.QWS)", u"*.qws"}}});
      return LRESULT(0);
    });
    auto chooser = ui::waitForFileChooser();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->chooser.title, u"Load MIDI Waveset");
    ASSERT_EQ(chooser->chooser.filters.size(), 1u);
    EXPECT_EQ(chooser->chooser.filters[0].second, u"*.qws");
    // The path is typed in both rows, so the cancelled one shows that a typed path is dropped and
    // not returned.
    ASSERT_TRUE(ui::typePath(chooser->hwnd, u"C:\\sets\\a.qws"));
    ASSERT_TRUE(ui::choose(chooser->hwnd, c.ok));
    // The lambda returns 0 in both rows, so this checks that a result arrived at all, not what its
    // value is.
    ASSERT_TRUE(call.result());
    if (c.ok) {
      EXPECT_EQ(chosen, std::u16string(u"C:\\sets\\a.qws"));
    } else {
      EXPECT_FALSE(chosen);
    }
  }
}

// The version resource of the language module, in the platform's layout.
TEST_F(DialogManagerTest, VersionOfTheLanguageModule) {
  WCHAR path[200];
  ASSERT_GT(GetModuleFileNameW(lang_, path, 200), 0u);
  // Starts at 1 so that the 0 written by the size query can be seen.
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(handle, 0u);
  std::vector<unsigned char> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, data.data()));

  // The queries return pointers into data rather than copies, so the vector has to stay alive and
  // unchanged while they are read.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), u"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  // The high word comes before the low one in each half: 0x00040001 is 4.1 and 0x000C0000 is 12.0,
  // together version 4.1.12.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00040001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x000C0000u);

  WCHAR* product = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), u"\\StringFileInfo\\040904b0\\ProductName", reinterpret_cast<void**>(&product),
                             &length));
  EXPECT_EQ(std::u16string(product), u"QUELLIX VelaTone");
  EXPECT_EQ(length, 17u) << "characters with the terminator";
  DWORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), u"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  // Language and code page stand the other way round than in the block name: 040904b0 puts 0409
  // first, while the DWORD holds 0x0409 in its low word and 0x04B0 in its high word.
  EXPECT_EQ(*translation, 0x04B00409u);
  void* nothing = nullptr;
  EXPECT_FALSE(VerQueryValueW(data.data(), u"\\StringFileInfo\\040904b0\\Nothing", &nothing, &length));

  // A short buffer holds the start of the block, and queries stay inside it.
  std::vector<unsigned char> cut(64);
  // The call succeeds with only 64 bytes and cuts the block off. The translation found in the full
  // block is then out of reach, and the query has to fail instead of reading past the end.
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, DWORD(cut.size()), cut.data()));
  EXPECT_FALSE(VerQueryValueW(cut.data(), u"\\VarFileInfo\\Translation", &nothing, &length));

  SetLastError(0xdeadbeef);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\WINNT\\System32\\nothing.dll", &handle), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
