// The driver's dialogs drawn in the terminal with ncurses, laid out from their
// templates (four dialog units across and eight down to a character cell).
// Keys: Tab / Shift-Tab or the arrows move between controls; Space ticks the
// check box or presses the button; Up and Down choose in the waveset list;
// Enter presses the focused button (the default one elsewhere); Esc closes;
// F10 opens the system menu.
#include "host/ui/presenters.h"

#include <winapi/machine.h>

#include <curses.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <unistd.h>

namespace zkui {

namespace ui = winapi::ui;
using winapi::ControlKind;
using winapi::toUtf8;

// Writes the reason to why only when it returns false; why must not be null.
bool terminalAvailable(std::string* why) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    *why = "standard input and output are not a terminal";
    return false;
  }
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::string(term) == "dumb") {
    *why = "TERM names no terminal that can show a dialog";
    return false;
  }
  return true;
}

namespace {

constexpr int kEscape = 27;

// Integer division rounds down to a whole cell, so 10 units across give column 2 and 10 units down
// give row 1.
int columnOf(int units) { return units / 4; }
int rowOf(int units) { return units / 8; }

// The kinds that the focus can rest on; dialog() skips the others when it moves the focus.
bool focusable(ControlKind kind) {
  return kind == ControlKind::CheckBox || kind == ControlKind::ComboBox || kind == ControlKind::PushButton ||
         kind == ControlKind::DefPushButton;
}

bool isButton(ControlKind kind) { return kind == ControlKind::PushButton || kind == ControlKind::DefPushButton; }

// Text of a control without the "&" that marks its access key.
std::string plain(const std::u16string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // In a doubled "&" the first is kept, because another follows it, and the second is dropped as
    // a marker: "A && B" becomes "A & B" and "&Open" becomes "Open". An "&" at the very end stays.
    if (text[i] == u'&' && i + 1 < text.size() && text[i + 1] != u'&') continue;
    out += text[i];
  }
  return toUtf8(out);
}

// Breaks only at spaces and measures width in bytes. With width 5, "aa bb cc" gives "aa bb" (2 + 1
// + 2 fits exactly) and then "cc". A word longer than the width stays whole on its line and is cut
// when drawn. Empty text gives no lines.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Owns the curses screen: the destructor gives the terminal back to the shell, on whichever path
// the owner is left. Copying is forbidden because two owners would end the same screen twice.
class Screen {
 public:
  Screen() {
    // The locale has to be set before curses starts, or curses does not know the terminal's
    // character encoding.
    std::setlocale(LC_ALL, "");
    // newterm returns null on failure, where initscr would end the whole program; callers check
    // ok() before drawing.
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) return;
    set_term(screen_);
    cbreak();
    noecho();
    // Makes curses report arrows and function keys as single KEY_ codes, which the switches below
    // depend on.
    keypad(stdscr, TRUE);
    // Arrow and function keys also begin with the Esc byte, so curses waits for more bytes before
    // it reports Esc alone. 25 milliseconds keeps Esc quick and still lets those sequences arrive
    // whole.
    set_escdelay(25);
    curs_set(0);
  }
  ~Screen() {
    if (!screen_) return;
    endwin();
    delscreen(screen_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return screen_ != nullptr; }

 private:
  SCREEN* screen_ = nullptr;
};

// One frame of output: the constructor erases the screen and draws the box, so it has to come
// before any text or status line. The rows and cols are the inside of the box, and positions given
// to text() and frame() count from there. Nothing reaches the terminal until the caller calls
// refresh().
class Drawing {
 public:
  Drawing(int rows, int cols, const std::string& caption) : rows_(rows), cols_(cols) {
    // Centres the box, counting two more cells for its border. On a terminal of 24 lines, 7 rows
    // give (24 - 7 - 2) / 2 = 7. A box larger than the terminal starts at 0, so its top left part
    // stays visible.
    top_ = std::max(0, (LINES - rows - 2) / 2);
    left_ = std::max(0, (COLS - cols - 2) / 2);
    erase();
    for (int r = 0; r < rows + 2; ++r) mvhline(top_ + r, left_, ' ', cols + 2);
    mvaddch(top_, left_, ACS_ULCORNER);
    mvhline(top_, left_ + 1, ACS_HLINE, cols);
    mvaddch(top_, left_ + cols + 1, ACS_URCORNER);
    mvvline(top_ + 1, left_, ACS_VLINE, rows);
    mvvline(top_ + 1, left_ + cols + 1, ACS_VLINE, rows);
    mvaddch(top_ + rows + 1, left_, ACS_LLCORNER);
    mvhline(top_ + rows + 1, left_ + 1, ACS_HLINE, cols);
    mvaddch(top_ + rows + 1, left_ + cols + 1, ACS_LRCORNER);
    attron(A_BOLD);
    mvaddnstr(top_, left_ + 2, (" " + caption + " ").c_str(), cols - 2);
    attroff(A_BOLD);
  }
  void text(int row, int col, const std::string& s, int width, attr_t attributes = A_NORMAL) {
    // Text starting below or to the right of the inside is dropped, and longer text is cut, so
    // that a control cannot overwrite the border.
    if (row < 0 || row >= rows_ || col >= cols_) return;
    width = std::min(width, cols_ - col);
    if (width <= 0) return;
    attron(attributes);
    mvaddnstr(top_ + 1 + row, left_ + 1 + col, s.c_str(), width);
    attroff(attributes);
  }
  // The height and width include the frame's own edges, hence the minimum of 2 for each. The title
  // is written over the top edge last, and width - 4 leaves a corner and a piece of line on both
  // sides of it.
  void frame(int row, int col, int height, int width, const std::string& title) {
    if (height < 2 || width < 2) return;
    mvaddch(top_ + 1 + row, left_ + 1 + col, ACS_ULCORNER);
    mvhline(top_ + 1 + row, left_ + 2 + col, ACS_HLINE, width - 2);
    mvaddch(top_ + 1 + row, left_ + col + width, ACS_URCORNER);
    mvvline(top_ + 2 + row, left_ + 1 + col, ACS_VLINE, height - 2);
    mvvline(top_ + 2 + row, left_ + col + width, ACS_VLINE, height - 2);
    mvaddch(top_ + row + height, left_ + 1 + col, ACS_LLCORNER);
    mvhline(top_ + row + height, left_ + 2 + col, ACS_HLINE, width - 2);
    mvaddch(top_ + row + height, left_ + col + width, ACS_LRCORNER);
    text(row, col + 2, " " + title + " ", width - 4);
  }
  void status(const std::string& s) {
    move(LINES - 1, 0);
    clrtoeol();
    // Stops one cell short of the right edge, because curses cannot advance the cursor past the
    // lower right corner.
    mvaddnstr(LINES - 1, 0, s.c_str(), COLS - 1);
  }

 private:
  int rows_, cols_, top_ = 0, left_ = 0;
};

// Draws one window and handles input for it, then returns so that run() can fetch a fresh view.
// The view is a snapshot, and what a key changes in the driver's window shows only in the next
// one. The fields keep what must outlast a single drawing.
class Terminal {
 public:
  void show(const ui::WindowView& view);

 private:
  void dialog(const ui::WindowView& view);
  void messageBox(const ui::WindowView& view);
  void fileChooser(const ui::WindowView& view);
  bool systemMenu(const ui::WindowView& view);
  std::string help();
  int key() { return getch(); }

  HWND shown_ = nullptr;
  // An index into the controls of a dialog, but into the buttons of a message box.
  size_t focus_ = 0;
  // The file name being typed; the chooser window gets it only when Enter is pressed.
  std::u16string path_;
  size_t helpSeen_ = 0;
};

// Looks only at the help calls made since the last time, so each topic is announced in one
// drawing. If several came in, the last HELP_CONTEXT call wins; other commands are counted as seen
// but not shown.
std::string Terminal::help() {
  auto calls = ui::helpCalls();
  std::string line;
  for (size_t i = helpSeen_; i < calls.size(); ++i) {
    if (calls[i].command == HELP_CONTEXT)
      line = "Help: topic " + std::to_string(calls[i].data) + " of " + toUtf8(calls[i].file) +
             " (there is no help viewer on this machine)";
  }
  helpSeen_ = calls.size();
  return line;
}

void Terminal::show(const ui::WindowView& view) {
  // Focus and typed path start afresh only for a different window. The same window comes back
  // after nearly every key, and resetting then would lose the user's place.
  if (view.hwnd != shown_) {
    shown_ = view.hwnd;
    focus_ = 0;
    path_ = view.chooser.path;
    // The focus starts on the first control that takes input.
    for (size_t i = 0; i < view.controls.size(); ++i)
      if (focusable(view.controls[i].kind)) {
        focus_ = i;
        break;
      }
  }
  switch (view.kind) {
    case ui::WindowKind::Dialog:
      dialog(view);
      break;
    case ui::WindowKind::MessageBox:
      messageBox(view);
      break;
    case ui::WindowKind::FileChooser:
      fileChooser(view);
      break;
  }
}

void Terminal::dialog(const ui::WindowView& view) {
  // The added cell makes room for a last part that the division cut off: a bottom of 100 units
  // gives 12 + 1 = 13 rows.
  int rows = rowOf(view.templateRect.bottom) + 1, cols = columnOf(view.templateRect.right) + 1;
  Drawing d(rows, cols, plain(view.caption));
  for (size_t i = 0; i < view.controls.size(); ++i) {
    const auto& c = view.controls[i];
    int row = rowOf(c.rect.top), col = columnOf(c.rect.left), width = columnOf(c.rect.right - c.rect.left);
    bool focused = i == focus_;
    attr_t mark = focused ? A_REVERSE : A_NORMAL;
    switch (c.kind) {
      case ControlKind::Static:
        d.text(row, col, plain(c.text), width);
        break;
      case ControlKind::GroupBox:
        // Both end rows belong to the frame, hence the + 1: from 8 to 40 units it runs from row 1
        // to row 5, a height of 5.
        d.frame(row, col, rowOf(c.rect.bottom) - row + 1, width, plain(c.text));
        break;
      case ControlKind::CheckBox:
        d.text(row, col, std::string(c.checked ? "[x] " : "[ ] ") + plain(c.text), width, mark);
        break;
      case ControlKind::ComboBox: {
        // With nothing selected, or an index outside the list, the box is drawn empty.
        std::string shown = c.selection >= 0 && c.selection < int(c.items.size()) ? toUtf8(c.items[c.selection].text) : "";
        // The brackets, the space and the "v" take four cells, so a width of 20 leaves 16 for the
        // item, padded or cut to fit.
        shown.resize(std::max(0, width - 4), ' ');
        d.text(row, col, "[" + shown + " v]", width, mark);
        break;
      }
      case ControlKind::PushButton:
      case ControlKind::DefPushButton: {
        std::string label = plain(c.text);
        std::string button = c.kind == ControlKind::DefPushButton ? "<" + label + ">" : "[" + label + "]";
        // Centres the label in its control: "<OK>" in a width of 12 starts 4 cells in. A label
        // that is too long starts at the left edge and is cut.
        int pad = std::max(0, (width - int(button.size())) / 2);
        d.text(row, col + pad, button, width, mark | (c.kind == ControlKind::DefPushButton ? A_BOLD : A_NORMAL));
        break;
      }
    }
  }
  std::string helpLine = help();
  d.status(helpLine.empty() ? "Tab: next  Space: tick/press  Up/Down: choose  Enter: OK  Esc: close  F10: menu"
                            : helpLine);
  refresh();

  const auto& controls = view.controls;
  // Steps to the next control that takes input, wrapping at both ends. The size is added before
  // the step so that going back from 0 does not wrap the unsigned index: with 5 controls, (0 + 5 -
  // 1) % 5 = 4. The count bounds the search; if nothing is focusable, the focus ends where it
  // began, and an empty list never reaches the modulo.
  auto move = [&](int step) {
    for (size_t n = 0; n < controls.size(); ++n) {
      focus_ = (focus_ + controls.size() + step) % controls.size();
      if (focusable(controls[focus_].kind)) return;
    }
  };
  // Keys that may change something return, which leads to a new view and a new drawing. Keys
  // without a meaning stay in the loop, since the picture is still right.
  for (;;) {
    int k = key();
    const ui::ControlView* focused = focus_ < controls.size() ? &controls[focus_] : nullptr;
    switch (k) {
      case '\t':
      case KEY_RIGHT:
        move(1);
        return;
      case KEY_BTAB:
      case KEY_LEFT:
        move(-1);
        return;
      case KEY_UP:
      case KEY_DOWN:
        if (focused && focused->kind == ControlKind::ComboBox && !focused->items.empty()) {
          int next = focused->selection + (k == KEY_UP ? -1 : 1);
          // The choice stops at the ends of the list instead of wrapping. With nothing selected
          // (-1), Down gives 0 and Up gives -2, which is raised to 0.
          next = std::clamp(next, 0, int(focused->items.size()) - 1);
          ui::select(view.hwnd, focused->id, next);
        } else {
          move(k == KEY_UP ? -1 : 1);
        }
        return;
      case ' ':
        if (focused && (focused->kind == ControlKind::CheckBox || isButton(focused->kind)))
          ui::click(view.hwnd, focused->id);
        return;
      case '\n':
      case '\r':
      case KEY_ENTER:
        if (focused && isButton(focused->kind)) {
          ui::click(view.hwnd, focused->id);
          return;
        }
        // Enter on a control that is not a button presses the first default button; without one,
        // the key is ignored.
        for (const auto& c : controls)
          if (c.kind == ControlKind::DefPushButton) {
            ui::click(view.hwnd, c.id);
            return;
          }
        break;
      case kEscape:
        ui::close(view.hwnd);
        return;
      case KEY_F(10):
        // Returns in either case: the menu was drawn over the dialog, so the dialog needs a new
        // drawing even if nothing was chosen.
        if (systemMenu(view)) return;
        return;
      // Returning is enough, because the next drawing takes its place from the new LINES and COLS.
      case KEY_RESIZE:
        return;
      default:
        break;
    }
  }
}

// The system menu as a list; a choice is sent as a system command.
bool Terminal::systemMenu(const ui::WindowView& view) {
  // Holds pointers into the view, which has to outlive the menu. Separators are left out, so each
  // entry here can be chosen and run. The result is true only if a command was sent.
  std::vector<const ui::MenuItemView*> items;
  for (const auto& item : view.systemMenu)
    if (!(item.flags & MF_SEPARATOR)) items.push_back(&item);
  if (items.empty()) return false;
  size_t chosen = 0;
  for (;;) {
    int width = 10;
    for (const auto* item : items) width = std::max(width, int(plain(item->text).size()) + 4);
    Drawing d(int(items.size()), width, "Menu");
    for (size_t i = 0; i < items.size(); ++i)
      d.text(int(i), 1, plain(items[i]->text), width - 2, i == chosen ? A_REVERSE : A_NORMAL);
    d.status("Up/Down: choose  Enter: run  Esc: back");
    refresh();
    switch (key()) {
      case KEY_UP:
        // Adding the size before taking 1 away keeps the unsigned index from passing below zero,
        // so Up on the first entry goes to the last.
        chosen = (chosen + items.size() - 1) % items.size();
        break;
      case KEY_DOWN:
        chosen = (chosen + 1) % items.size();
        break;
      case '\n':
      case '\r':
      case KEY_ENTER:
        ui::systemCommand(view.hwnd, items[chosen]->id);
        return true;
      case kEscape:
        return false;
    }
  }
}

void Terminal::messageBox(const ui::WindowView& view) {
  static constexpr std::pair<int, const char*> kNames[] = {{IDOK, "OK"},       {IDCANCEL, "Cancel"}, {IDABORT, "Abort"},
                                                           {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}, {IDYES, "Yes"},
                                                           {IDNO, "No"}};
  auto name = [](int id) {
    for (const auto& [code, text] : kNames)
      if (code == id) return std::string(text);
    // A button id outside the table is shown as its number, so it can still be pressed.
    return std::to_string(id);
  };
  const char* icon = "";
  switch (view.type & MB_ICONMASK) {
    case MB_ICONERROR: icon = "(x) "; break;
    case MB_ICONQUESTION: icon = "(?) "; break;
    case MB_ICONWARNING: icon = "(!) "; break;
    case MB_ICONINFORMATION: icon = "(i) "; break;
  }
  // The wrap width equals the cols - 4 used for drawing, so wrapped lines fit unless a single word
  // is longer. The three extra rows are a blank one above the text, a blank one below it and the
  // buttons: two lines of text give 5 rows, with the buttons in row 4.
  auto lines = wrap(icon + toUtf8(view.text), 56);
  int cols = 60, rows = int(lines.size()) + 3;
  // show() may have set the focus from the window's controls, which need not match the number of
  // buttons.
  if (focus_ >= view.buttons.size()) focus_ = 0;
  Drawing d(rows, cols, toUtf8(view.caption));
  for (size_t i = 0; i < lines.size(); ++i) d.text(int(i) + 1, 2, lines[i], cols - 4);
  // Each button gets 12 columns and is cut to 11, which leaves a gap. Two buttons start at (60 -
  // 24) / 2 = 18 and at 30.
  int col = (cols - int(view.buttons.size()) * 12) / 2;
  for (size_t i = 0; i < view.buttons.size(); ++i)
    d.text(rows - 1, col + int(i) * 12, "[" + name(view.buttons[i]) + "]", 11, i == focus_ ? A_REVERSE : A_NORMAL);
  d.status("Left/Right: choose  Enter: press  Esc: close");
  refresh();
  switch (key()) {
    case KEY_LEFT:
    case KEY_BTAB:
      // The lower limit of 1 avoids a modulo by zero when the box has no buttons; the focus is
      // then 0.
      focus_ = (focus_ + view.buttons.size() - 1) % std::max<size_t>(view.buttons.size(), 1);
      return;
    case KEY_RIGHT:
    case '\t':
      focus_ = (focus_ + 1) % std::max<size_t>(view.buttons.size(), 1);
      return;
    case '\n':
    case '\r':
    case KEY_ENTER:
    case ' ':
      if (!view.buttons.empty()) ui::answer(view.hwnd, view.buttons[focus_]);
      return;
    case kEscape:
      ui::close(view.hwnd);
      return;
  }
}

void Terminal::fileChooser(const ui::WindowView& view) {
  const auto& c = view.chooser;
  int cols = 64, rows = 7;
  Drawing d(rows, cols, toUtf8(c.title.empty() ? u"Open" : c.title));
  d.text(1, 2, "Look in: " + toUtf8(c.initialDir), cols - 4);
  std::string filters;
  for (const auto& [description, pattern] : c.filters) filters += (filters.empty() ? "" : ", ") + toUtf8(description);
  d.text(2, 2, "Files of type: " + filters, cols - 4);
  d.text(4, 2, "File name:", 11);
  std::string typed = toUtf8(path_);
  // Shows the end of a long path, where the typing happens. The field is padded to 47, so at least
  // one blank follows the text.
  std::string field = typed.size() > 46 ? typed.substr(typed.size() - 46) : typed;
  field.resize(47, ' ');
  d.text(4, 13, field, 48, A_UNDERLINE);
  d.status("Type a Windows path (C:\\...)  Enter: open  Esc: cancel");
  refresh();
  int k = key();
  switch (k) {
    case '\n':
    case '\r':
    case KEY_ENTER:
      // The path has to be entered before the choice is confirmed, since until now it was kept
      // only here.
      ui::typePath(view.hwnd, path_);
      ui::choose(view.hwnd, true);
      return;
    case kEscape:
      ui::choose(view.hwnd, false);
      return;
    case KEY_BACKSPACE:
    // Terminals differ in what Backspace sends: the curses key code, DEL (127) or Ctrl-H (8).
    case 127:
    case 8:
      if (!path_.empty()) path_.pop_back();
      return;
    default:
      // Takes printable ASCII only. Each such key is one UTF-16 unit, so Backspace removes exactly
      // one typed character.
      if (k >= 32 && k < 127) path_ += char16_t(k);
      return;
  }
}

}  // namespace

bool TerminalPresenter::run(const std::function<bool()>& finished) {
  // The screen is taken over only once there is a window to show.
  std::optional<Screen> screen;
  // Lives across the whole loop, since the focus and the typed path have to survive from one view
  // to the next.
  Terminal terminal;
  for (;;) {
    auto view = ui::waitFor({}, std::chrono::hours(24), finished);
    // Without a view the run counts as a success. Leaving the function destroys the screen, if one
    // was opened, and that restores the terminal.
    if (!view) return true;
    if (!screen) {
      screen.emplace();
      if (!screen->ok()) return false;
    }
    terminal.show(*view);
  }
}

}  // namespace zkui
