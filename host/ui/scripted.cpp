// Answers the driver's dialogs with settings given in advance, as a person
// would: add the wavesets, tick or clear the joystick port, choose the
// waveset, then OK (or Cancel); a message box is read and acknowledged.
#include "host/ui/presenters.h"

#include <winapi/machine.h>

#include <charconv>

namespace zkui {

namespace ui = winapi::ui;
using winapi::toUtf8;

namespace {

// Control ids that configure() passes to ui:: calls; they have to match the ids in the driver's
// configuration dialog.
constexpr int kJoystick = 6010;
constexpr int kWavesets = 6011;
constexpr int kAddWaveset = 6012;

// Compares byte by byte. The casts are needed because std::tolower is undefined for negative
// values, which bytes above 127 can be as plain char.
bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The item a person means by "N" (a waveset's number) or by its title.
int findWaveset(const ui::ControlView& list, const std::string& wanted) {
  // The number is matched against an item's data, while the result is its position in the list.
  // The whole string has to parse: "2" looks for data 2, but "2 MB" stops at the space and is
  // compared only as a title. A number that matches no data is tried as a title too.
  unsigned long number = 0;
  auto [end, error] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), number);
  if (error == std::errc() && end == wanted.data() + wanted.size()) {
    for (size_t i = 0; i < list.items.size(); ++i)
      if (static_cast<unsigned long>(list.items[i].data) == number) return int(i);
  }
  for (size_t i = 0; i < list.items.size(); ++i)
    if (equalNoCase(toUtf8(list.items[i].text), wanted)) return int(i);
  return -1;
}

std::string listed(const ui::ControlView& list) {
  std::string out;
  for (const auto& item : list.items)
    out += (out.empty() ? "" : ", ") + std::to_string(item.data) + " \"" + toUtf8(item.text) + "\"";
  return out.empty() ? "the list is empty" : "the list holds " + out;
}

}  // namespace

// Keeps the first error, so that later failures caused by giving up do not hide it. Cancelling
// lets the driver leave its dialog, and run() goes on until everything has finished.
bool ScriptedPresenter::fail(HWND dialog, std::string why) {
  if (error_.empty()) error_ = std::move(why);
  if (!ui::click(dialog, IDCANCEL)) ui::close(dialog);
  return false;
}

// Does one step for each time run() sees the dialog. After pressing the add button it returns at
// once, because run() has to serve the file chooser and any message box before the next step.
bool ScriptedPresenter::configure(const ui::WindowView& dialog) {
  if (dialog.hwnd == configured_ && pressed_) {
    // Still open after OK: the driver could not be set up.
    return fail(dialog.hwnd, messages_.empty() ? "the driver could not be set up" : messages_.back());
  }
  configured_ = dialog.hwnd;
  if (nextWaveset_ < choices_.addWavesets.size()) {
    if (nextWaveset_ > 0 && messages_.size() > messagesBeforeAdd_)
      return fail(dialog.hwnd, "adding a waveset failed: " + messages_.back());
    // A message that arrives after this count is taken as a failure of the add. With two paths,
    // the second visit checks the first add and the third visit checks the second.
    messagesBeforeAdd_ = messages_.size();
    pendingPath_ = choices_.addWavesets[nextWaveset_++];
    if (!ui::click(dialog.hwnd, kAddWaveset)) return fail(dialog.hwnd, "the dialog has no button to add a waveset");
    return true;
  }
  if (!choices_.addWavesets.empty() && messages_.size() > messagesBeforeAdd_)
    return fail(dialog.hwnd, "adding a waveset failed: " + messages_.back());
  // run() clears the path once a chooser has accepted it, so a path still held here was never
  // entered.
  if (pendingPath_) return fail(dialog.hwnd, "the file chooser did not open");
  if (choices_.joystick && !ui::setChecked(dialog.hwnd, kJoystick, *choices_.joystick))
    return fail(dialog.hwnd, "the joystick box could not be set");
  if (choices_.waveset) {
    const auto* list = dialog.control(kWavesets);
    if (!list) return fail(dialog.hwnd, "the dialog has no waveset list");
    int index = findWaveset(*list, *choices_.waveset);
    if (index < 0) return fail(dialog.hwnd, "no waveset " + *choices_.waveset + " to choose: " + listed(*list));
    if (!ui::select(dialog.hwnd, kWavesets, index)) return fail(dialog.hwnd, "the waveset could not be chosen");
  }
  // Set before the click, so that seeing the same window again means it did not close.
  pressed_ = true;
  return ui::click(dialog.hwnd, choices_.cancel ? IDCANCEL : IDOK);
}

bool ScriptedPresenter::run(const std::function<bool()>& finished) {
  for (;;) {
    auto view = ui::waitFor({}, std::chrono::seconds(60), finished);
    if (!view) {
      // Finishing is not enough for success: a dialog cancelled by fail() finishes as well, but
      // leaves an error.
      if (finished()) return error_.empty();
      if (error_.empty()) error_ = "the dialogs stopped answering";
      return false;
    }
    switch (view->kind) {
      case ui::WindowKind::MessageBox: {
        std::string line = toUtf8(view->caption) + ": " + toUtf8(view->text);
        messages_.push_back(line);
        log_ << line << "\n";
        ui::answer(view->hwnd, view->buttons.empty() ? IDOK : view->buttons.front());
        break;
      }
      case ui::WindowKind::FileChooser:
        if (pendingPath_ && ui::typePath(view->hwnd, *pendingPath_)) {
          pendingPath_.reset();
          ui::choose(view->hwnd, true);
        } else {
          // A chooser that nobody asked for, or that refuses the path, is cancelled.
          ui::choose(view->hwnd, false);
        }
        break;
      case ui::WindowKind::Dialog:
        if (view->templateId == kConfigDialog) {
          configure(*view);
        } else if (!ui::click(view->hwnd, IDOK)) {
          ui::close(view->hwnd);
        }
        break;
    }
  }
}

}  // namespace zkui
