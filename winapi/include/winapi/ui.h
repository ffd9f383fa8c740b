// The automation interface of the windowing subset: what a person would see
// and do, for tests and for the host's presenters.
//
// Threads: a modal window (dialog, message box, file chooser) runs its loop on
// the thread that opened it. Every function here may be called from any other
// thread. Reading (windows, top, waitFor) takes a snapshot. Each input function
// hands the input to the innermost window's thread and returns once that thread
// has handled it and waits for input again, in that window or in one it opened,
// or has left its last window; it answers false when the window named is not
// the innermost one, cannot take that input, or the wait timed out.
#pragma once

#include <winapi/resources.h>
#include <winapi/windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace winapi::ui {

using std::chrono::milliseconds;
inline constexpr milliseconds kDefaultWait{10000};

enum class WindowKind { Dialog, MessageBox, FileChooser };

struct ComboItem {
  std::u16string text;
  LONG_PTR data = 0;
};

struct ControlView {
  HWND hwnd = nullptr;
  int id = -1;
  ControlKind kind = ControlKind::Static;
  std::u16string text;
  bool checked = false;           // check box
  std::vector<ComboItem> items;   // combo box
  int selection = -1;             // combo box: CB_GETCURSEL
  RECT rect{};                    // dialog units of the template
};

struct MenuItemView {
  UINT_PTR id = 0;
  std::u16string text;
  UINT flags = 0;
};

struct FileChooserView {
  std::u16string title;
  std::u16string initialDir;
  std::vector<std::pair<std::u16string, std::u16string>> filters;  // description, pattern
  std::u16string path;  // what has been typed so far
};

struct WindowView {
  HWND hwnd = nullptr;
  HWND owner = nullptr;
  WindowKind kind = WindowKind::Dialog;
  UINT templateId = 0;      // dialog
  std::u16string caption;
  RECT rect{};              // screen pixels (GetWindowRect)
  RECT templateRect{};      // dialog units of the template, size only
  std::vector<ControlView> controls;
  std::vector<MenuItemView> systemMenu;
  std::u16string text;      // message box
  UINT type = 0;            // message box: MB_* flags
  std::vector<int> buttons; // message box: the button ids, in order
  FileChooserView chooser;  // file chooser

  const ControlView* control(int id) const;
};

struct HelpCall {
  HWND hwnd;
  std::u16string file;
  UINT command;
  ULONG_PTR data;
};

struct MessageBoxRecord {
  HWND owner;
  std::u16string caption;
  std::u16string text;
  UINT type;
  int result;  // 0 while open
};

// A system command the dialog procedure left to the platform, and what that did.
struct SystemCommandRecord {
  HWND hwnd;
  WPARAM command;
};

// The open modal windows, outermost first.
std::vector<WindowView> windows();
// The innermost window, once its thread waits for input in it.
std::optional<WindowView> top();

// Waits until the innermost window waits for input and pred holds for it; or
// until stop() holds (checked whenever the windows change and after wake()).
// nullopt on time-out or stop.
std::optional<WindowView> waitFor(const std::function<bool(const WindowView&)>& pred, milliseconds timeout = kDefaultWait,
                                  const std::function<bool()>& stop = {});
std::optional<WindowView> waitForDialog(UINT templateId, milliseconds timeout = kDefaultWait);
std::optional<WindowView> waitForMessageBox(milliseconds timeout = kDefaultWait);
std::optional<WindowView> waitForFileChooser(milliseconds timeout = kDefaultWait);
// True once no modal window is open.
bool waitUntilNoWindows(milliseconds timeout = kDefaultWait);
// Wakes waitFor so that it checks stop() again.
void wake();

// Input to the innermost window.
bool click(HWND window, int controlId);                    // push button or check box
bool setChecked(HWND window, int controlId, bool checked); // clicks the check box when it differs
bool select(HWND window, int controlId, int index);        // combo box item, as a person picks it
bool command(HWND window, WPARAM wParam, LPARAM lParam);   // a WM_COMMAND as it comes
bool systemCommand(HWND window, WPARAM command);           // a system menu choice
bool close(HWND window);                                   // the close box
bool answer(HWND messageBox, int button);                  // a message box button
bool typePath(HWND chooser, const std::u16string& path);   // file chooser: the file name field
bool choose(HWND chooser, bool ok);                        // file chooser: Open (true) or Cancel

// What the windowing subset recorded since the machine started.
std::vector<HelpCall> helpCalls();
std::vector<MessageBoxRecord> messageBoxes();
std::vector<SystemCommandRecord> defaultSystemCommands();
void clearRecords();

// The screen the metrics report; 1024 x 768 unless set.
void setScreenSize(int width, int height);

// For a host that gives up on the windows (a test that failed, a tool being
// ended): while set, every open modal window ends as if cancelled (dialogs with
// 0, message boxes with IDCANCEL or their only button) and new ones end at once.
void abandon(bool on);

// The file chooser as a modal window of the calling thread; the common
// open-file dialog shows it while the host sets no chooser of its own
// (winapi/chooser.h). The typed path when the person chose Open, nullopt
// on Cancel. Fails (nullopt, false in *shown) when owner is not a window.
struct FileChooserRequest {
  HWND owner = nullptr;
  std::u16string title;
  std::u16string initialDir;
  std::vector<std::pair<std::u16string, std::u16string>> filters;
};
std::optional<std::u16string> runFileChooser(const FileChooserRequest& request, bool* shown = nullptr);

// Machine start: forgets every window and record.
void reset();

}  // namespace winapi::ui
