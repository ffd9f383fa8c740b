// The two ways a person's part in the driver's dialogs is played on Linux,
// both over the automation interface (winapi/ui.h), on the host's main thread
// while the driver message that opened the dialogs runs on another:
// - TerminalPresenter draws each dialog, message box and file chooser in the
//   terminal (ncurses) and turns keys into input;
// - ScriptedPresenter answers them with settings given in advance (--yes).
#pragma once

#include <winapi/ui.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zkui {

// True when the process has a terminal to draw on; otherwise *why says what is missing.
bool terminalAvailable(std::string* why);

class TerminalPresenter {
 public:
  // Shows the windows until finished() holds. False when the terminal could not be set up.
  bool run(const std::function<bool()>& finished);
};

// What a person would set in the configuration dialog.
struct DialogChoices {
  std::optional<bool> joystick;
  std::optional<std::string> waveset;      // a number in the list's item data, or a title
  std::vector<std::u16string> addWavesets; // Windows paths typed into the file chooser, in order
  bool cancel = false;                     // Cancel instead of OK
};

class ScriptedPresenter {
 public:
  ScriptedPresenter(DialogChoices choices, std::ostream& log) : choices_(std::move(choices)), log_(log) {}
  // Answers the windows until finished() holds. Every message box is written to
  // the log and answered with its first button. False (with error()) when a
  // choice could not be made or the windows stopped answering; the dialog is
  // then cancelled.
  bool run(const std::function<bool()>& finished);
  const std::string& error() const { return error_; }
  // Message boxes seen, "caption: text".
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  bool configure(const winapi::ui::WindowView& dialog);
  bool fail(HWND dialog, std::string why);

  DialogChoices choices_;
  std::ostream& log_;
  std::string error_;
  std::vector<std::string> messages_;
  HWND configured_ = nullptr;
  size_t nextWaveset_ = 0;
  size_t messagesBeforeAdd_ = 0;
  bool pressed_ = false;
  std::optional<std::u16string> pendingPath_;
};

// The configuration dialog's template id, for the presenters.
inline constexpr UINT kConfigDialog = 6101;

}  // namespace zkui
