// The windowing subset: modal dialogs from a module's templates with their
// controls, the system menu, message boxes, the file chooser window and help
// calls, with the automation interface that feeds them input.
//
// One lock guards every window. A dialog procedure always runs without it, on
// the thread that opened the dialog, inside that dialog's modal loop; input
// from the automation interface reaches the loop as tasks.
#include <winapi/machine.h>
#include <winapi/resources.h>
#include <winapi/ui.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace winapi::ui {
namespace {

// Dialog base units of the dialog font, and the frame of a dialog window.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
constexpr int kFrame = 3;
constexpr int kCaption = 19;

// Dialog units to pixels, a quarter of the base width each, rounded to the nearest: 5 units are
// 7.5 pixels and give (30 + 2) / 4 = 8.
int pixelsX(int units) { return (units * kBaseUnitX + 2) / 4; }
// The vertical unit is an eighth of the base height: 10 units are 16.25 pixels and give (130 + 4)
// / 8 = 16.
int pixelsY(int units) { return (units * kBaseUnitY + 4) / 8; }

// One record serves dialogs, message boxes, file choosers and controls; isControl and kind tell
// which fields count. Records are shared pointers, so code that found one can go on using it after
// the window has left the map.
struct Window {
  HWND hwnd = nullptr;
  HWND parent = nullptr;  // a top-level window's owner; a control's dialog
  bool isControl = false;
  WindowKind kind = WindowKind::Dialog;
  DWORD thread = 0;
  std::u16string text;  // caption, or the control's text
  RECT rect{};          // top-level: screen pixels; control: client pixels
  RECT units{};         // the template's rectangle in dialog units

  // Controls.
  ControlKind control = ControlKind::Static;
  int id = -1;
  bool checked = false;
  std::vector<ComboItem> items;
  int selection = -1;

  // Top-level windows.
  UINT templateId = 0;
  DLGPROC proc = nullptr;
  std::vector<HWND> children;
  HMENU menu = nullptr;
  std::vector<MenuItemView> systemMenu;
  bool waiting = false;  // its modal loop waits for input
  bool ended = false;
  bool closeSent = false;  // abandoned: the close went out once
  INT_PTR result = 0;
  std::u16string message;  // message box text
  UINT type = 0;
  std::vector<int> buttons;
  size_t record = 0;  // message box: its entry in the records
  FileChooserView chooser;
};

// One piece of input on its way from an automation thread to a modal loop. Both sides hold it, so
// the poster can still read the flags after the loop has taken it from the queue.
struct Task {
  HWND target;
  std::function<void()> run;
  bool started = false;
  bool done = false;
  bool dropped = false;  // the window went before the input reached it
};

// All fields are guarded by the mutex. The one condition variable serves modal loops, posters and
// waiters alike, so changes are announced with notify_all and each waiter tests its own condition
// again.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::map<HMENU, HWND> menus;
  std::vector<HWND> modal;  // open modal windows, innermost last
  std::deque<std::shared_ptr<Task>> tasks;
  uintptr_t nextHandle = 0x10010;
  bool abandoned = false;
  int screenWidth = 1024;
  int screenHeight = 768;
  std::vector<HelpCall> help;
  std::vector<MessageBoxRecord> boxes;
  std::vector<SystemCommandRecord> systemCommands;
};

// The state is allocated once and never freed, so the lock and the windows remain usable for
// threads still running while static objects are destroyed at exit.
State& state() {
  static State* s = new State;
  return *s;
}

using Lock = std::unique_lock<std::mutex>;

// The caller holds the lock. A null or unknown handle gives null, since no window is ever stored
// under the null handle.
std::shared_ptr<Window> findLocked(HWND hwnd) {
  auto& windows = state().windows;
  auto it = windows.find(hwnd);
  return it == windows.end() ? nullptr : it->second;
}

// The window, or null with ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<Window> find(HWND hwnd) {
  std::shared_ptr<Window> window;
  {
    std::lock_guard guard(state().mutex);
    window = findLocked(hwnd);
  }
  if (!window) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return window;
}

// Windows, controls and menus draw from this one counter, so their values never collide: 0x10010,
// 0x10012 and so on. It runs on through reset, which keeps old handles from naming new windows.
HWND newHandleLocked() {
  HWND hwnd = reinterpret_cast<HWND>(state().nextHandle);
  state().nextHandle += 2;
  return hwnd;
}

std::vector<MenuItemView> defaultSystemMenu() { return {{SC_MOVE, u"&Move", 0}, {SC_CLOSE, u"&Close", 0}}; }

std::shared_ptr<Window> innermostLocked() {
  if (state().modal.empty()) return nullptr;
  return findLocked(state().modal.back());
}

// Quiet means that no procedure is busy: either no window is open or the innermost one waits for
// input. post relies on this to notice that a task has opened a nested window.
bool quietLocked() {
  auto top = innermostLocked();
  return !top || top->waiting;
}

ControlView viewOf(const Window& control) {
  ControlView view;
  view.hwnd = control.hwnd;
  view.id = control.id;
  view.kind = control.control;
  view.text = control.text;
  view.checked = control.checked;
  view.items = control.items;
  view.selection = control.selection;
  // A control is shown in the template's dialog units, not in pixels, so a caller can compare it
  // with the template.
  view.rect = control.units;
  return view;
}

// A snapshot by value, taken under the lock. It does not follow later changes to the window.
WindowView viewOfLocked(const Window& window) {
  WindowView view;
  view.hwnd = window.hwnd;
  view.owner = window.parent;
  view.kind = window.kind;
  view.templateId = window.templateId;
  view.caption = window.text;
  view.rect = window.rect;
  view.templateRect = window.units;
  for (HWND child : window.children)
    if (auto control = findLocked(child)) view.controls.push_back(viewOf(*control));
  view.systemMenu = window.systemMenu;
  view.text = window.message;
  view.type = window.type;
  view.buttons = window.buttons;
  view.chooser = window.chooser;
  return view;
}

// A top-level window at the given size, placed relative to its owner's client
// area (or the screen), and made the innermost modal window.
std::shared_ptr<Window> openLocked(WindowKind kind, HWND owner, std::u16string caption, int x, int y, int width,
                                   int height) {
  auto window = std::make_shared<Window>();
  window->hwnd = newHandleLocked();
  window->parent = owner;
  window->kind = kind;
  window->thread = GetCurrentThreadId();
  window->text = std::move(caption);
  int originX = 0, originY = 0;
  // An owner moves the origin to its client area, inside the frame and below the caption. With an
  // owner at (100, 50), an offset of (20, 20) gives 100 + 3 + 20 = 123 and 50 + 3 + 19 + 20 = 92.
  if (auto ownerWindow = findLocked(owner)) {
    originX = ownerWindow->rect.left + kFrame;
    originY = ownerWindow->rect.top + kFrame + kCaption;
  }
  window->rect = {originX + x, originY + y, originX + x + width, originY + y + height};
  state().windows[window->hwnd] = window;
  // From here on input for the windows below is refused, because post accepts only the last entry.
  state().modal.push_back(window->hwnd);
  return window;
}

// Removes the window, its controls and its menu from the maps. Runs under the lock, as the modal
// loop's last step.
void destroyLocked(const std::shared_ptr<Window>& window) {
  auto& s = state();
  for (HWND child : window->children) s.windows.erase(child);
  if (window->menu) s.menus.erase(window->menu);
  s.windows.erase(window->hwnd);
  s.modal.erase(std::remove(s.modal.begin(), s.modal.end(), window->hwnd), s.modal.end());
  // Input that never reached the window goes with it.
  for (auto& task : s.tasks)
    if (task->target == window->hwnd) task->done = task->dropped = true;
  s.tasks.erase(std::remove_if(s.tasks.begin(), s.tasks.end(), [&](auto& t) { return t->target == window->hwnd; }),
                s.tasks.end());
  s.changed.notify_all();
}

LRESULT sendToDialog(const std::shared_ptr<Window>& dialog, UINT message, WPARAM wParam, LPARAM lParam);

// How an abandoned window ends: as if the person closed it.
void abandonWindow(const std::shared_ptr<Window>& window, Lock& lock) {
  switch (window->kind) {
    case WindowKind::Dialog:
      if (!window->closeSent) {
        // Set before the lock goes, so the close is sent at most once.
        window->closeSent = true;
        lock.unlock();
        sendToDialog(window, WM_CLOSE, 0, 0);
        lock.lock();
      }
      // The procedure may have called EndDialog during the close, and then its result stands. A
      // dialog that ignored the close is ended with 0.
      if (!window->ended) {
        window->ended = true;
        window->result = 0;
      }
      break;
    case WindowKind::MessageBox: {
      auto& b = window->buttons;
      bool cancel = std::find(b.begin(), b.end(), IDCANCEL) != b.end();
      // Cancel wins where there is one; otherwise the first button counts, so a Yes/No box answers
      // IDYES and an OK box IDOK.
      window->result = cancel ? IDCANCEL : (b.empty() ? IDOK : b.front());
      window->ended = true;
      break;
    }
    case WindowKind::FileChooser:
      window->result = 0;
      window->ended = true;
      break;
  }
}

// Runs the window's modal loop until it ends; then destroys it.
INT_PTR runModal(const std::shared_ptr<Window>& window) {
  auto& s = state();
  Lock lock(s.mutex);
  // Tested before any wait, so a dialog ended during WM_INITDIALOG closes without ever accepting
  // input.
  while (!window->ended) {
    // Abandoning goes before queued input; tasks left over are dropped when the window is
    // destroyed.
    if (s.abandoned) {
      window->waiting = false;
      abandonWindow(window, lock);
      continue;
    }
    auto it = std::find_if(s.tasks.begin(), s.tasks.end(), [&](auto& t) { return t->target == window->hwnd; });
    if (it == s.tasks.end()) {
      // Announced only on the change to waiting. Wakeups meant for others leave the flag up and
      // cause no further notification.
      if (!window->waiting) {
        window->waiting = true;
        s.changed.notify_all();
      }
      s.changed.wait(lock);
      continue;
    }
    std::shared_ptr<Task> task = *it;
    s.tasks.erase(it);
    task->started = true;
    // Cleared while the lock is still held, so that no poster sees the window as ready once its
    // task has begun.
    window->waiting = false;
    s.changed.notify_all();
    // The task runs unlocked because it calls the dialog procedure, which calls back into
    // functions that take the same non-recursive mutex.
    lock.unlock();
    task->run();
    lock.lock();
    task->done = true;
    s.changed.notify_all();
  }
  window->waiting = false;
  INT_PTR result = window->result;
  destroyLocked(window);
  return result;
}

// Hands input to the innermost window's loop and waits until it is handled.
bool post(HWND target, std::function<bool(Window&)> check, std::function<void()> run, milliseconds timeout) {
  auto& s = state();
  Lock lock(s.mutex);
  auto top = innermostLocked();
  // Input is refused at once, not queued, unless the target is innermost and idle. A window behind
  // a message box thus takes none.
  if (!top || top->hwnd != target || !top->waiting || top->ended) return false;
  if (check && !check(*top)) return false;
  auto task = std::make_shared<Task>(Task{target, std::move(run)});
  s.tasks.push_back(task);
  s.changed.notify_all();
  // A click that opens a nested dialog does not finish until that dialog closes. The poster is
  // therefore released as soon as the task has started and the new innermost window waits, so it
  // can go on to operate that one.
  bool handled = s.changed.wait_for(lock, timeout, [&] { return task->done || (task->started && quietLocked()); });
  return handled && !task->dropped;
}

// Needs the lock, since it goes through findLocked. With duplicate ids the first control in
// template order wins.
std::shared_ptr<Window> controlOf(const std::shared_ptr<Window>& dialog, int id) {
  for (HWND child : dialog->children) {
    auto control = findLocked(child);
    if (control && control->id == id) return control;
  }
  return nullptr;
}

// The window procedure of the controls; runs under the lock and sends nothing.
LRESULT controlMessageLocked(Window& control, UINT message, WPARAM wParam, LPARAM lParam, bool* clicked) {
  // Text messages come before the kinds are told apart, so they work for every control, and for
  // dialogs too, which SendMessageW and GetWindowTextW pass in here.
  switch (message) {
    case WM_SETTEXT:
      control.text = lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string();
      return TRUE;
    case WM_GETTEXTLENGTH:
      return LRESULT(control.text.size());
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<LPWSTR>(lParam);
      if (!buffer || wParam == 0) return 0;
      // wParam counts the terminator. With a buffer of 4, the text "Hello" is copied as 3
      // characters plus the zero, and 3 is returned.
      size_t n = std::min<size_t>(control.text.size(), wParam - 1);
      std::memcpy(buffer, control.text.data(), n * sizeof(WCHAR));
      buffer[n] = 0;
      return LRESULT(n);
    }
  }
  bool button = control.control == ControlKind::PushButton || control.control == ControlKind::DefPushButton ||
                control.control == ControlKind::CheckBox;
  if (button) {
    switch (message) {
      case BM_GETCHECK:
        return control.checked ? BST_CHECKED : BST_UNCHECKED;
      case BM_SETCHECK:
        // A two-state box takes any nonzero state as ticked.
        if (control.control == ControlKind::CheckBox) control.checked = wParam != BST_UNCHECKED;
        return 0;
      case BM_CLICK:
        if (control.control == ControlKind::CheckBox) control.checked = !control.checked;
        *clicked = true;
        return 0;
    }
    return 0;
  }
  if (control.control != ControlKind::ComboBox) return 0;
  auto& items = control.items;
  const int count = int(items.size());
  const int index = int(wParam);
  const bool valid = index >= 0 && index < count;
  switch (message) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      if (count >= 32767) return CB_ERRSPACE;
      ComboItem item{lParam ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string(), 0};
      // An insertion at -1 appends, as an add does. The count was taken before the insertion, so
      // it is the new item's index.
      if (message == CB_ADDSTRING || index < 0 || index >= count) {
        items.push_back(std::move(item));
        return count;
      }
      items.insert(items.begin() + index, std::move(item));
      // Keeps the same item selected: with item 2 selected, an insertion at 1 makes it item 3. A
      // selection of -1 is never moved.
      if (control.selection >= index) ++control.selection;
      return index;
    }
    case CB_DELETESTRING:
      if (!valid) return CB_ERR;
      items.erase(items.begin() + index);
      // Deleting the selected item leaves none selected; deleting one before it shifts the
      // selection down.
      if (control.selection == index) control.selection = -1;
      else if (control.selection > index) --control.selection;
      return count - 1;
    case CB_GETCOUNT:
      return count;
    case CB_GETCURSEL:
      return control.selection;
    case CB_SETCURSEL:
      // An index out of range, -1 among them, clears the selection.
      control.selection = valid ? index : -1;
      return valid ? index : CB_ERR;
    case CB_GETITEMDATA:
      // CB_ERR is -1, so an item whose data is -1 looks the same as a bad index.
      return valid ? items[index].data : CB_ERR;
    case CB_SETITEMDATA:
      if (!valid) return CB_ERR;
      items[index].data = lParam;
      return TRUE;
    case CB_GETLBTEXTLEN:
      return valid ? LRESULT(items[index].text.size()) : CB_ERR;
    case CB_GETLBTEXT: {
      if (!valid || !lParam) return CB_ERR;
      auto* buffer = reinterpret_cast<LPWSTR>(lParam);
      // The message carries no buffer size. The caller must provide room for the length from
      // CB_GETLBTEXTLEN plus the terminator.
      std::memcpy(buffer, items[index].text.data(), items[index].text.size() * sizeof(WCHAR));
      buffer[items[index].text.size()] = 0;
      return LRESULT(items[index].text.size());
    }
    case CB_RESETCONTENT:
      items.clear();
      control.selection = -1;
      return 0;
    case CB_FINDSTRINGEXACT: {
      if (!lParam || count == 0) return CB_ERR;
      std::u16string wanted = reinterpret_cast<LPCWSTR>(lParam);
      // The search starts after the given item and wraps round to it last: with 3 items and index
      // 1 the order is 2, 0, 1. An index of -1 starts at the top. Whole strings are compared,
      // ignoring case.
      int start = (index >= 0 && index < count) ? index + 1 : 0;
      for (int n = 0; n < count; ++n) {
        int at = (start + n) % count;
        if (lstrcmpiW(items[at].text.c_str(), wanted.c_str()) == 0) return at;
      }
      return CB_ERR;
    }
  }
  return 0;
}

// What the platform does with a message the dialog procedure did not handle.
LRESULT defaultDialogMessage(const std::shared_ptr<Window>& dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_CLOSE: {
      // The command is sent even if the dialog has no cancel button; its handle is then null.
      HWND cancel = nullptr;
      {
        std::lock_guard guard(state().mutex);
        if (auto control = controlOf(dialog, IDCANCEL)) cancel = control->hwnd;
      }
      sendToDialog(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), LPARAM(cancel));
      return 0;
    }
    case WM_SYSCOMMAND: {
      {
        std::lock_guard guard(state().mutex);
        // Only commands that the procedure left unhandled are recorded, since handled ones never
        // get this far.
        state().systemCommands.push_back({dialog->hwnd, wParam});
      }
      // The low four bits are the platform's own.
      if ((wParam & 0xFFF0) == SC_CLOSE) sendToDialog(dialog, WM_CLOSE, 0, 0);
      return 0;
    }
  }
  return 0;
}

// The single way to a dialog procedure. The lock must not be held, since the procedure may call
// any function here. A result of zero means not handled and leads to the default; a dialog without
// a procedure gets the default for everything.
LRESULT sendToDialog(const std::shared_ptr<Window>& dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!dialog->proc) return defaultDialogMessage(dialog, message, wParam, lParam);
  INT_PTR handled = dialog->proc(dialog->hwnd, message, wParam, lParam);
  if (!handled) return defaultDialogMessage(dialog, message, wParam, lParam);
  return handled;
}

// A click as the button's own window procedure reports it to the dialog.
void sendClick(HWND control) {
  std::shared_ptr<Window> dialog;
  int id = 0;
  {
    std::lock_guard guard(state().mutex);
    auto window = findLocked(control);
    // The control may have gone between the click and this call, and then nothing is sent.
    if (!window) return;
    dialog = findLocked(window->parent);
    id = window->id;
  }
  if (dialog) sendToDialog(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(control));
}

// The lookup behind the dialog item calls. The last error tells a bad dialog handle from an id
// that the dialog does not have.
std::shared_ptr<Window> dialogItem(HWND dialog, int id) {
  std::lock_guard guard(state().mutex);
  auto window = findLocked(dialog);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  auto control = controlOf(window, id);
  if (!control) SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return control;
}

}  // namespace

// The pointer leads into this view's own list, so it lasts only as long as the view. Null when no
// control has the id.
const ControlView* WindowView::control(int id) const {
  for (const auto& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}

// Lists the open modal windows from outermost to innermost, those busy in a procedure included.
std::vector<WindowView> windows() {
  std::lock_guard guard(state().mutex);
  std::vector<WindowView> result;
  for (HWND hwnd : state().modal)
    if (auto window = findLocked(hwnd)) result.push_back(viewOfLocked(*window));
  return result;
}

std::optional<WindowView> top() {
  std::lock_guard guard(state().mutex);
  auto window = innermostLocked();
  // A window whose procedure is still running is not reported, as post would refuse input for it.
  if (!window || !window->waiting) return std::nullopt;
  return viewOfLocked(*window);
}

// Both pred and stop are called with the lock held, so they must not call functions of this
// interface that lock. An empty pred accepts any window. Timeout and stop both give an empty
// result.
std::optional<WindowView> waitFor(const std::function<bool(const WindowView&)>& pred, milliseconds timeout,
                                  const std::function<bool()>& stop) {
  auto& s = state();
  Lock lock(s.mutex);
  std::optional<WindowView> found;
  s.changed.wait_for(lock, timeout, [&] {
    // A window already ended is passed over: it may still be innermost until its loop destroys it.
    if (auto window = innermostLocked(); window && window->waiting && !window->ended) {
      WindowView view = viewOfLocked(*window);
      if (!pred || pred(view)) {
        found = std::move(view);
        return true;
      }
    }
    // stop is looked at only when something notifies or the time runs out, so whoever changes its
    // outcome should call wake afterwards.
    return stop && stop();
  });
  return found;
}

std::optional<WindowView> waitForDialog(UINT templateId, milliseconds timeout) {
  return waitFor([&](const WindowView& v) { return v.kind == WindowKind::Dialog && v.templateId == templateId; },
                 timeout);
}

std::optional<WindowView> waitForMessageBox(milliseconds timeout) {
  return waitFor([](const WindowView& v) { return v.kind == WindowKind::MessageBox; }, timeout);
}

std::optional<WindowView> waitForFileChooser(milliseconds timeout) {
  return waitFor([](const WindowView& v) { return v.kind == WindowKind::FileChooser; }, timeout);
}

bool waitUntilNoWindows(milliseconds timeout) {
  Lock lock(state().mutex);
  return state().changed.wait_for(lock, timeout, [] { return state().modal.empty(); });
}

void wake() {
  // Taking the lock keeps the notification from falling between a waiter's test and its sleep,
  // where it would be lost.
  std::lock_guard guard(state().mutex);
  state().changed.notify_all();
}

// The control of the innermost dialog, when it is one of the kinds given.
static HWND inputControl(HWND window, int controlId, std::initializer_list<ControlKind> kinds) {
  std::lock_guard guard(state().mutex);
  auto dialog = findLocked(window);
  if (!dialog || dialog->kind != WindowKind::Dialog) return nullptr;
  auto control = controlOf(dialog, controlId);
  // The list of kinds keeps input to what the control can take, such as no click on a static text.
  // Whether the dialog is innermost is left to post.
  if (!control || std::find(kinds.begin(), kinds.end(), control->control) == kinds.end()) return nullptr;
  return control->hwnd;
}

bool click(HWND window, int controlId) {
  HWND control = inputControl(window, controlId,
                              {ControlKind::PushButton, ControlKind::DefPushButton, ControlKind::CheckBox});
  if (!control) return false;
  return post(
      window, nullptr,
      [control] {
        {
          std::lock_guard guard(state().mutex);
          auto c = findLocked(control);
          if (!c) return;
          // The box is toggled before the command goes out, so a procedure that asks for the state
          // in its handler sees the new one. The handle is looked up again because the control may
          // have gone since the task was queued.
          if (c->control == ControlKind::CheckBox) c->checked = !c->checked;
        }
        sendClick(control);
      },
      kDefaultWait);
}

bool setChecked(HWND window, int controlId, bool checked) {
  HWND control = inputControl(window, controlId, {ControlKind::CheckBox});
  if (!control) return false;
  {
    std::lock_guard guard(state().mutex);
    auto c = findLocked(control);
    // A box already in the wanted state counts as success, and the procedure hears nothing.
    // Otherwise this is a real click, with its command.
    if (c && c->checked == checked) return true;
  }
  return click(window, controlId);
}

bool select(HWND window, int controlId, int index) {
  HWND control = inputControl(window, controlId, {ControlKind::ComboBox});
  if (!control) return false;
  return post(
      window,
      [control, index](Window&) {
        auto c = findLocked(control);
        return c && index >= 0 && index < int(c->items.size());
      },
      [window, control, controlId, index] {
        std::shared_ptr<Window> dialog;
        {
          std::lock_guard guard(state().mutex);
          auto c = findLocked(control);
          if (!c) return;
          // Stored before CBN_SELCHANGE is sent, so the handler's CB_GETCURSEL gives the new item.
          // A CB_SETCURSEL message, by contrast, changes the selection without notifying.
          c->selection = index;
          dialog = findLocked(window);
        }
        if (dialog) sendToDialog(dialog, WM_COMMAND, MAKEWPARAM(controlId, CBN_SELCHANGE), LPARAM(control));
      },
      kDefaultWait);
}

// The message sent to the dialog from inside its own modal loop.
static bool postToDialog(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return post(
      window, [](Window& w) { return w.kind == WindowKind::Dialog; },
      [window, message, wParam, lParam] {
        if (auto dialog = find(window)) sendToDialog(dialog, message, wParam, lParam);
      },
      kDefaultWait);
}

bool command(HWND window, WPARAM wParam, LPARAM lParam) { return postToDialog(window, WM_COMMAND, wParam, lParam); }

bool systemCommand(HWND window, WPARAM commandId) { return postToDialog(window, WM_SYSCOMMAND, commandId, 0); }

bool close(HWND window) {
  std::shared_ptr<Window> target;
  {
    std::lock_guard guard(state().mutex);
    target = findLocked(window);
  }
  if (!target) return false;
  switch (target->kind) {
    case WindowKind::Dialog:
      // The close travels as a system command, so the procedure can intercept it at WM_SYSCOMMAND,
      // at WM_CLOSE or at the IDCANCEL command.
      return systemCommand(window, SC_CLOSE);
    case WindowKind::MessageBox: {
      // The close box of a message box is the button that cancels, or its only button.
      const auto& b = target->buttons;
      if (std::find(b.begin(), b.end(), IDCANCEL) != b.end()) return answer(window, IDCANCEL);
      if (b.size() == 1) return answer(window, b.front());
      // A box with several buttons and no cancel, such as Yes/No, cannot be closed this way.
      return false;
    }
    case WindowKind::FileChooser:
      return choose(window, false);
  }
  return false;
}

// Ends the message box or file chooser with result, once check accepts it.
static bool endWith(HWND window, std::function<bool(Window&)> check, INT_PTR result) {
  return post(
      window, std::move(check),
      [window, result] {
        std::lock_guard guard(state().mutex);
        if (auto w = findLocked(window)) {
          w->result = result;
          w->ended = true;
        }
      },
      kDefaultWait);
}

bool answer(HWND messageBox, int button) {
  return endWith(
      messageBox,
      [button](Window& w) {
        // A button that the box does not show is refused, and the box stays open.
        return w.kind == WindowKind::MessageBox && std::find(w.buttons.begin(), w.buttons.end(), button) != w.buttons.end();
      },
      button);
}

// Fills in the path and leaves the chooser open; choose ends it.
bool typePath(HWND chooser, const std::u16string& path) {
  return post(
      chooser, [](Window& w) { return w.kind == WindowKind::FileChooser; },
      [chooser, path] {
        std::lock_guard guard(state().mutex);
        if (auto w = findLocked(chooser)) w->chooser.path = path;
      },
      kDefaultWait);
}

bool choose(HWND chooser, bool ok) {
  return endWith(chooser, [](Window& w) { return w.kind == WindowKind::FileChooser; }, ok ? IDOK : IDCANCEL);
}

std::vector<HelpCall> helpCalls() {
  std::lock_guard guard(state().mutex);
  return state().help;
}

std::vector<MessageBoxRecord> messageBoxes() {
  std::lock_guard guard(state().mutex);
  return state().boxes;
}

std::vector<SystemCommandRecord> defaultSystemCommands() {
  std::lock_guard guard(state().mutex);
  return state().systemCommands;
}

// A message box may still be open at this point, which is why MessageBoxW checks its index before
// storing the result.
void clearRecords() {
  std::lock_guard guard(state().mutex);
  state().help.clear();
  state().boxes.clear();
  state().systemCommands.clear();
}

// Affects GetSystemMetrics and message boxes opened later. Windows already open stay where they
// are.
void setScreenSize(int width, int height) {
  std::lock_guard guard(state().mutex);
  state().screenWidth = width;
  state().screenHeight = height;
}

// While this is on, each modal loop closes its window, including windows opened afterwards. It
// lasts until it is switched off or the state is reset. Nested windows unwind from the innermost
// outwards, since each outer loop is still inside its task.
void abandon(bool on) {
  std::lock_guard guard(state().mutex);
  state().abandoned = on;
  state().changed.notify_all();
}

// Blocks until the chooser is ended. An empty result means either a bad owner or a cancel, and
// shown tells them apart: it is true only once the window was opened.
std::optional<std::u16string> runFileChooser(const FileChooserRequest& request, bool* shown) {
  if (shown) *shown = false;
  std::shared_ptr<Window> window;
  {
    std::lock_guard guard(state().mutex);
    if (request.owner && !findLocked(request.owner)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return std::nullopt;
    }
    window = openLocked(WindowKind::FileChooser, request.owner, request.title, 20, 20, 420, 300);
    window->chooser.title = request.title;
    window->chooser.initialDir = request.initialDir;
    window->chooser.filters = request.filters;
    state().changed.notify_all();
  }
  if (shown) *shown = true;
  INT_PTR result = runModal(window);
  if (result != IDOK) return std::nullopt;
  // The loop has removed the window from the map, but this shared pointer still holds the path. It
  // is empty if none was typed.
  return window->chooser.path;
}

// Back to the starting values, except that the handle counter keeps counting.
void reset() {
  std::lock_guard guard(state().mutex);
  auto& s = state();
  s.windows.clear();
  s.menus.clear();
  s.modal.clear();
  s.tasks.clear();
  s.abandoned = false;
  s.screenWidth = 1024;
  s.screenHeight = 768;
  s.help.clear();
  s.boxes.clear();
  s.systemCommands.clear();
  s.changed.notify_all();
}

}  // namespace winapi::ui

using namespace winapi;
using namespace winapi::ui;

extern "C" {

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
  {
    // The owner is checked before the template is looked for.
    std::lock_guard guard(state().mutex);
    if (hWndParent && !findLocked(hWndParent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  const ResourceTable* table = moduleResources(hInstance);
  const DialogResource* resource = nullptr;
  // Templates are found by number only; a template named by a string ends as not found.
  if (table && IS_INTRESOURCE(lpTemplateName)) {
    UINT id = UINT(reinterpret_cast<ULONG_PTR>(lpTemplateName));
    for (size_t i = 0; i < table->dialogCount && !resource; ++i)
      if (table->dialogs[i].id == id) resource = &table->dialogs[i];
  }
  if (!resource) {
    // A module with dialogs but not this one lacks the name; a module with no dialogs at all lacks
    // the resource type.
    SetLastError(table && table->dialogCount ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return -1;
  }
  std::shared_ptr<Window> dialog;
  HWND focus = nullptr;
  {
    std::lock_guard guard(state().mutex);
    // Checked again because the lock was released during the template search, and the owner may
    // have been destroyed meanwhile.
    if (hWndParent && !findLocked(hWndParent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // The template gives the client size, to which the frame and caption are added. A template of
    // 100 by 50 units becomes 150 + 6 = 156 by 81 + 6 + 19 = 106 pixels.
    dialog = openLocked(WindowKind::Dialog, hWndParent, resource->caption, pixelsX(resource->x), pixelsY(resource->y),
                        pixelsX(resource->cx) + 2 * kFrame, pixelsY(resource->cy) + 2 * kFrame + kCaption);
    dialog->templateId = resource->id;
    dialog->proc = lpDialogFunc;
    dialog->units = {0, 0, resource->cx, resource->cy};
    dialog->menu = reinterpret_cast<HMENU>(newHandleLocked());
    dialog->systemMenu = defaultSystemMenu();
    // Lets AppendMenuW get from the menu handle back to the dialog that stores the items.
    state().menus[dialog->menu] = dialog->hwnd;
    for (size_t i = 0; i < resource->controlCount; ++i) {
      const DialogControl& c = resource->controls[i];
      auto control = std::make_shared<Window>();
      control->hwnd = newHandleLocked();
      control->parent = dialog->hwnd;
      control->isControl = true;
      control->thread = dialog->thread;
      control->control = c.kind;
      control->id = c.id;
      control->text = c.text;
      control->units = {c.x, c.y, c.x + c.cx, c.y + c.cy};
      // Edges are converted, not widths, so controls that touch in the template also touch in
      // pixels. One at 5 with width 5 spans 8 to 15, and a neighbour at 10 starts at 15.
      control->rect = {pixelsX(c.x), pixelsY(c.y), pixelsX(c.x + c.cx), pixelsY(c.y + c.cy)};
      state().windows[control->hwnd] = control;
      dialog->children.push_back(control->hwnd);
      bool focusable = c.kind != ControlKind::Static && c.kind != ControlKind::GroupBox;
      // The first control that is neither static text nor a group box is offered as the focus in
      // WM_INITDIALOG.
      if (!focus && focusable) focus = control->hwnd;
    }
    state().changed.notify_all();
  }
  // Sent before the loop starts and without the lock. The dialog is not yet waiting, so automation
  // cannot see it as ready or send input until the procedure has set it up.
  sendToDialog(dialog, WM_INITDIALOG, WPARAM(focus), dwInitParam);
  return runModal(dialog);
}

// Records the result and returns at once. The window stays valid until the procedure returns to
// the modal loop, which then destroys it. A second call before that replaces the result.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
  std::lock_guard guard(state().mutex);
  auto window = findLocked(hDlg);
  if (!window || window->isControl || window->kind != WindowKind::Dialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  window->result = nResult;
  window->ended = true;
  state().changed.notify_all();
  return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
  auto control = dialogItem(hDlg, nIDDlgItem);
  return control ? control->hwnd : nullptr;
}

// A top-level window is valid but has no control id, so it gives 0 without an error.
int WINAPI GetDlgCtrlID(HWND hWnd) {
  auto window = find(hWnd);
  if (!window) return 0;
  return window->isControl ? window->id : 0;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Window> window = find(hWnd);
  if (!window) return 0;
  if (!window->isControl) {
    if (window->kind != WindowKind::Dialog) return 0;
    // Text messages to a dialog act on its caption directly and bypass the procedure.
    if (Msg == WM_SETTEXT || Msg == WM_GETTEXT || Msg == WM_GETTEXTLENGTH) {
      std::lock_guard guard(state().mutex);
      bool unused = false;
      return controlMessageLocked(*window, Msg, wParam, lParam, &unused);
    }
    return sendToDialog(window, Msg, wParam, lParam);
  }
  bool clicked = false;
  LRESULT result;
  {
    std::lock_guard guard(state().mutex);
    result = controlMessageLocked(*window, Msg, wParam, lParam, &clicked);
  }
  // Sent after the lock is released, because the dialog procedure runs inside this call.
  if (clicked) sendClick(hWnd);
  return result;
}

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto control = dialogItem(hDlg, nIDDlgItem);
  if (!control) return 0;
  return SendMessageW(control->hwnd, Msg, wParam, lParam);
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
  auto control = dialogItem(hDlg, nIDDlgItem);
  if (!control) return FALSE;
  return SendMessageW(control->hwnd, WM_SETTEXT, 0, LPARAM(lpString)) ? TRUE : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
  auto control = dialogItem(hDlg, nIDDlgItem);
  if (!control) {
    // A failed lookup still leaves the caller an empty string, provided there is room for the
    // terminator.
    if (lpString && cchMax > 0) lpString[0] = 0;
    return 0;
  }
  return UINT(SendMessageW(control->hwnd, WM_GETTEXT, WPARAM(cchMax), LPARAM(lpString)));
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
  auto control = dialogItem(hDlg, nIDButton);
  if (!control) return FALSE;
  // The message has an effect only on a check box. For another control the call still answers
  // TRUE.
  SendMessageW(control->hwnd, BM_SETCHECK, uCheck, 0);
  return TRUE;
}

UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton) {
  auto control = dialogItem(hDlg, nIDButton);
  if (!control) return 0;
  return UINT(SendMessageW(control->hwnd, BM_GETCHECK, 0, 0));
}

BOOL WINAPI IsWindow(HWND hWnd) {
  std::lock_guard guard(state().mutex);
  return findLocked(hWnd) ? TRUE : FALSE;
}

// A control gives its dialog, a top-level window its owner. Null is also the regular answer for a
// window without an owner, and then no error is set.
HWND WINAPI GetParent(HWND hWnd) {
  auto window = find(hWnd);
  return window ? window->parent : nullptr;
}

// Sets the text directly, so no WM_SETTEXT is sent. Null clears it.
BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  auto window = find(hWnd);
  if (!window) return FALSE;
  std::lock_guard guard(state().mutex);
  window->text = lpString ? std::u16string(lpString) : std::u16string();
  return TRUE;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  auto window = find(hWnd);
  if (!window) {
    if (lpString && nMaxCount > 0) lpString[0] = 0;
    return 0;
  }
  std::lock_guard guard(state().mutex);
  bool unused = false;
  // A negative count becomes 0, for which WM_GETTEXT returns 0 and leaves the buffer alone.
  return int(controlMessageLocked(*window, WM_GETTEXT, WPARAM(std::max(nMaxCount, 0)), LPARAM(lpString), &unused));
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
  if (!lpRect) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::lock_guard guard(state().mutex);
  auto window = findLocked(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  RECT rect = window->rect;
  // Controls are stored relative to the client area and moved to the screen here. In a dialog at
  // (100, 50), a control at (10, 10) gives 100 + 3 + 10 = 113 and 50 + 3 + 19 + 10 = 82.
  if (window->isControl) {
    if (auto dialog = findLocked(window->parent)) {
      LONG dx = dialog->rect.left + kFrame, dy = dialog->rect.top + kFrame + kCaption;
      rect = {rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
    }
  }
  *lpRect = rect;
  return TRUE;
}

int WINAPI GetSystemMetrics(int nIndex) {
  std::lock_guard guard(state().mutex);
  switch (nIndex) {
    case SM_CXSCREEN:
      return state().screenWidth;
    case SM_CYSCREEN:
      return state().screenHeight;
    case SM_CYCAPTION:
      return kCaption;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
      return kFrame;
    // An index not listed gives 0, with no error set.
    default:
      return 0;
  }
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  std::lock_guard guard(state().mutex);
  auto window = findLocked(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  RECT& r = window->rect;
  LONG width = r.right - r.left, height = r.bottom - r.top;
  if (!(uFlags & SWP_NOSIZE)) {
    width = std::max(cx, 0);
    height = std::max(cy, 0);
  }
  LONG left = r.left, topEdge = r.top;
  if (!(uFlags & SWP_NOMOVE)) {
    left = X;
    topEdge = Y;
  }
  // Built from the possibly unchanged corner and size, so a move keeps the size and a resize keeps
  // the corner. Controls need no update, as their rectangles are relative to the dialog.
  r = {left, topEdge, left + width, topEdge + height};
  state().changed.notify_all();
  return TRUE;
}

HMENU WINAPI GetSystemMenu(HWND hWnd, BOOL bRevert) {
  std::lock_guard guard(state().mutex);
  auto window = findLocked(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Only dialogs get a menu handle. For other windows the answer is null with no error set.
  if (!window->menu) return nullptr;
  if (bRevert) {
    // Drops appended items. The handle itself stays valid, though a revert returns null.
    window->systemMenu = defaultSystemMenu();
    return nullptr;
  }
  return window->menu;
}

BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
  std::lock_guard guard(state().mutex);
  auto it = state().menus.find(hMenu);
  auto window = it == state().menus.end() ? nullptr : findLocked(it->second);
  if (!window) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  MenuItemView item{uIDNewItem, {}, uFlags};
  // A separator keeps an empty text, whatever string was passed.
  if (!(uFlags & MF_SEPARATOR)) item.text = lpNewItem ? std::u16string(lpNewItem) : std::u16string();
  window->systemMenu.push_back(std::move(item));
  state().changed.notify_all();
  return TRUE;
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::vector<int> buttons;
  switch (uType & MB_TYPEMASK) {
    case MB_OK: buttons = {IDOK}; break;
    case MB_OKCANCEL: buttons = {IDOK, IDCANCEL}; break;
    case MB_ABORTRETRYIGNORE: buttons = {IDABORT, IDRETRY, IDIGNORE}; break;
    case MB_YESNOCANCEL: buttons = {IDYES, IDNO, IDCANCEL}; break;
    case MB_YESNO: buttons = {IDYES, IDNO}; break;
    case MB_RETRYCANCEL: buttons = {IDRETRY, IDCANCEL}; break;
    default: buttons = {IDOK}; break;  // the platform shows an unknown kind with OK alone
  }
  std::shared_ptr<Window> box;
  {
    std::lock_guard guard(state().mutex);
    if (hWnd && !findLocked(hWnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    std::u16string caption = lpCaption ? std::u16string(lpCaption) : std::u16string(u"Error");
    std::u16string text = lpText ? std::u16string(lpText) : std::u16string();
    // Centred on the screen, sized to a line of text.
    int width = std::clamp(int(text.size()) * 7 + 80, 200, 600), height = 130;
    int x = (state().screenWidth - width) / 2, y = (state().screenHeight - height) / 2;
    // Opened without an owner so that the position counts from the screen and not from the owner's
    // client area. The real owner is filled in right after, under the same lock.
    box = openLocked(WindowKind::MessageBox, nullptr, caption, x, y, width, height);
    box->parent = hWnd;
    box->message = text;
    box->type = uType;
    box->buttons = buttons;
    box->record = state().boxes.size();
    // Recorded before the box is answered, so the record can be read while the box is open. Its
    // result stays 0 until then.
    state().boxes.push_back({hWnd, caption, text, uType, 0});
    state().changed.notify_all();
  }
  INT_PTR result = runModal(box);
  std::lock_guard guard(state().mutex);
  // The records may have been cleared while the box was open, so the index is checked before use.
  if (box->record < state().boxes.size()) state().boxes[box->record].result = int(result);
  return int(result);
}

// No help is shown. The call is recorded for helpCalls and always succeeds.
BOOL WINAPI WinHelpW(HWND hWndMain, LPCWSTR lpszHelp, UINT uCommand, ULONG_PTR dwData) {
  std::lock_guard guard(state().mutex);
  state().help.push_back({hWndMain, lpszHelp ? std::u16string(lpszHelp) : std::u16string(), uCommand, dwData});
  state().changed.notify_all();
  return TRUE;
}

}  // extern "C"
