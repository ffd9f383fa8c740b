// zkctl install, configure, remove and status: the control panel's messages
// DRV_INSTALL, DRV_CONFIGURE and DRV_REMOVE, with the driver's dialogs shown in
// the terminal or answered from the options (--yes); and what they left on the
// machine: the kernel driver's service, its parameters and the waveset library.
#include "host/ui/presenters.h"
#include "host/zkctl/options.h"
#include "host/zkctl/session.h"
#include "host/zkctl/text.h"
#include "host/zkctl/zkctl.h"

#include <winapi/machine.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

namespace zkctl {

namespace ui = winapi::ui;
namespace fs = std::filesystem;

namespace {

// Ends the error that needTerminal throws, so a run without a terminal names the options that
// stand in for the dialog.
const char* const kNonInteractive =
    "run with --yes, and --joystick on|off, --waveset N|TITLE, --add-waveset FILE or --cancel for what a person "
    "would set";

// What one command's dialog is answered with. yes picks the presenter in withDialogs; choices go
// to the scripted presenter alone, so dialogOptions refuses them without --yes.
struct DialogOptions {
  bool yes = false;
  zkui::DialogChoices choices;
};

// A waveset file given on the host is put where the machine's file chooser can
// reach it (C:\TEMP); a Windows path is typed as it is.
std::u16string wavesetPath(const std::string& file) {
  // The length test comes first because three characters are indexed, and the cast is needed
  // because isalpha is undefined for a negative char. C:\a.qws passes as a Windows path; C:a does
  // not and is looked up on the host.
  bool windowsPath = file.size() > 2 && std::isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':' &&
                     (file[2] == '\\' || file[2] == '/');
  if (windowsPath) return winapi::toUtf16(file);
  std::error_code error;
  if (!fs::is_regular_file(file, error)) throw UsageError("--add-waveset: no file " + file);
  std::u16string name = winapi::toUtf16(fs::path(file).filename().string());
  std::u16string target = u"C:\\TEMP\\" + name;
  fs::path host = winapi::hostPath(target);
  if (host.empty()) throw UsageError("--add-waveset: the file name " + fs::path(file).filename().string() +
                                     " cannot be used on the machine");
  // This error is not looked at: copy_file sets the code anew, and it fails in its turn when the
  // directory is missing. Overwriting lets the same file be given again on a later run.
  fs::create_directories(host.parent_path(), error);
  fs::copy_file(file, host, fs::copy_options::overwrite_existing, error);
  if (error) throw Failure("cannot copy " + file + " onto the machine: " + error.message());
  return target;
}

// Turns the parsed arguments into the presenter's answers. Files named by --add-waveset are copied
// onto the machine here, before the driver gets a message, because the choices hold the path as
// the machine sees it.
DialogOptions dialogOptions(const Arguments& arguments) {
  DialogOptions options;
  options.yes = arguments.has("--yes");
  if (auto joystick = arguments.value("--joystick")) {
    if (*joystick == "on")
      options.choices.joystick = true;
    else if (*joystick == "off")
      options.choices.joystick = false;
    else
      throw UsageError("--joystick takes on or off, not " + *joystick);
  }
  options.choices.waveset = arguments.value("--waveset");
  for (const auto& file : arguments.values("--add-waveset")) options.choices.addWavesets.push_back(wavesetPath(file));
  options.choices.cancel = arguments.has("--cancel");
  // Settings without --yes are an error rather than ignored, since the terminal presenter is not
  // given them.
  bool chose = options.choices.joystick || options.choices.waveset || !options.choices.addWavesets.empty() ||
               options.choices.cancel;
  if (chose && !options.yes) throw UsageError("the dialog's settings go with --yes");
  if (!arguments.positional().empty()) throw UsageError("unexpected argument " + arguments.positional().front());
  return options;
}

Arguments dialogArguments(std::span<const std::string> args) {
  return Arguments(args, {{"--yes", Option::Flag},
                          {"--joystick", Option::Value},
                          {"--waveset", Option::Value},
                          {"--add-waveset", Option::Value},
                          {"--cancel", Option::Flag}});
}

// Sends one driver message on a thread of its own, as the control panel's
// thread does, while this thread plays the person's part in its windows.
LRESULT withDialogs(const std::function<LRESULT()>& call, const DialogOptions& options, std::string* problem) {
  // The call runs on the second thread while the presenter runs on this one and polls finished().
  // The mutex guards result, which is empty until the driver has answered. problem is written only
  // on failure, so the caller passes an empty string.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<LRESULT> result;
  std::thread thread([&] {
    LRESULT r = call();
    {
      // The result is stored before ui::wake(), so a presenter roused by it finds finished() true.
      std::lock_guard guard(mutex);
      result = r;
    }
    done.notify_all();
    ui::wake();
  });
  auto finished = [&] {
    std::lock_guard guard(mutex);
    return result.has_value();
  };
  bool ok;
  if (options.yes) {
    zkui::ScriptedPresenter presenter(options.choices, std::cout);
    ok = presenter.run(finished);
    if (!ok) *problem = presenter.error();
  } else {
    zkui::TerminalPresenter presenter;
    ok = presenter.run(finished);
    if (!ok) *problem = "the terminal could not be set up for the dialog";
  }
  // When the presenter gave up while the driver is still inside its call, the windows are
  // abandoned first; otherwise the join below could wait for an answer that nobody gives.
  if (!ok && !finished()) ui::abandon(true);  // nobody is left to answer the windows
  // The thread uses this function's locals and the caller's call by reference, so it has to end
  // before they go. After the join, result is set and can be read without the lock.
  thread.join();
  // Takes the abandoned state back, so the next dialog in this process starts normally.
  ui::abandon(false);
  return *result;
}

// Called before the first driver message, so a missing terminal stops the command before the
// driver has changed anything.
void needTerminal(const DialogOptions& options) {
  if (options.yes) return;
  std::string why;
  if (!zkui::terminalAvailable(&why)) throw UsageError("the dialog needs a terminal (" + why + "); " + kNonInteractive);
}

// The answer of a configuration message in words, and the exit status for it.
int report(const char* what, LRESULT result, const std::string& problem) {
  // OK and restart needed leave 0; cancelled, failed and unknown answers give 1. A problem text
  // forces 1 even when the driver answered OK.
  int status = 0;
  std::string words;
  switch (result) {
    case DRVCNF_OK:
      words = "OK";
      break;
    case DRVCNF_RESTART:
      words = "restart needed: the change takes effect when the machine starts again";
      break;
    case DRVCNF_CANCEL:
      words = "cancelled";
      status = 1;
      break;
    case -1:
      words = "failed: the configuration dialog could not be created (is the language module qlres32 there?)";
      status = 1;
      break;
    default:
      words = "answered " + std::to_string(result);
      status = 1;
      break;
  }
  std::cout << what << ": " << words << "\n";
  if (!problem.empty()) {
    std::cerr << "zkctl: " << what << ": " << problem << "\n";
    status = 1;
  }
  return status;
}

}  // namespace

// Sends two messages: DRV_INSTALL directly on this thread, then DRV_CONFIGURE with its dialog, the
// second only when the first answered DRVCNF_OK. After that the exit status is that of the
// dialog's answer.
int runInstall(Session& session, std::span<const std::string> args) {
  DialogOptions options = dialogOptions(dialogArguments(args));
  needTerminal(options);
  const auto& driver = session.driver();
  LRESULT installed = driver.driverProc(DRV_INSTALL, 0, 0);
  if (installed != DRVCNF_OK) {
    std::cout << "install: refused\n";
    std::cerr << "zkctl: install: DRV_INSTALL answered " << installed
              << " (the service control manager did not open with full access, or the waveset library could not be "
                 "created)\n";
    return 1;
  }
  std::string problem;
  LRESULT result = withDialogs([&] { return driver.driverProc(DRV_CONFIGURE, 0, 0); }, options, &problem);
  return report("install", result, problem);
}

int runConfigure(Session& session, std::span<const std::string> args) {
  DialogOptions options = dialogOptions(dialogArguments(args));
  needTerminal(options);
  const auto& driver = session.driver();
  std::string problem;
  LRESULT result = withDialogs([&] { return driver.driverProc(DRV_CONFIGURE, 0, 0); }, options, &problem);
  return report("configure", result, problem);
}

// Accepts --yes alone, since removing has no settings to choose, and so does not go through
// dialogOptions.
int runRemove(Session& session, std::span<const std::string> args) {
  Arguments arguments(args, {{"--yes", Option::Flag}});
  if (!arguments.positional().empty()) throw UsageError("unexpected argument " + arguments.positional().front());
  DialogOptions options;
  options.yes = arguments.has("--yes");
  if (!options.yes) {
    std::string why;
    if (!zkui::terminalAvailable(&why))
      throw UsageError("removing asks for confirmation on a terminal (" + why + "); run with --yes");
    // Flushed by hand because the prompt ends without a newline.
    std::cout << "Remove the QUELLIX VelaTone driver? [y/N] " << std::flush;
    std::string answer;
    // At end of input the answer stays empty and counts as no, like anything but y, Y or yes.
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
      std::cout << "remove: cancelled\n";
      return 1;
    }
  }
  const auto& driver = session.driver();
  std::string problem;
  // Removal also runs under a presenter, so windows the driver opens meanwhile get an answer,
  // scripted or from the terminal.
  LRESULT result = withDialogs([&] { return driver.driverProc(DRV_REMOVE, 0, 0); }, options, &problem);
  return report("remove", result, problem);
}

}  // namespace zkctl
