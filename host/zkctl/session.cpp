#include "host/zkctl/session.h"

#include "host/zkctl/zkctl.h"

#include "card/card_service.h"

#include <winapi/machine.h>

#include <system_error>

namespace zkctl {

namespace fs = std::filesystem;

void Session::start(const GlobalOptions& options) {
  std::error_code error;
  fs::create_directories(options.root, error);
  if (error) throw Failure("cannot create the machine root " + options.root.string() + ": " + error.message());
  if (!fs::is_directory(options.moduleDir, error))
    throw Failure("module folder " + options.moduleDir.string() + " does not exist (see --modules)");

  // The card is the machine's kernel driver: an installed service boots it.
  card::registerCardDriver(card_);
  std::string why;
  if (!winapi::startMachine({options.root, options.moduleDir, true}, &why))
    throw Failure("cannot start the emulated machine in " + options.root.string() + ": " + why);
  machine_ = true;

  // The tool reads the devices' own records; a trace would keep every byte played.
  card_.trace().setEnabled(false);
  card_.start();

  if (!driver_.open(u"zk8040.dll")) throw Failure("cannot load the driver: " + driver_.error());
  if (driver_.loadResult() == 0) {
    // The layer sends nothing more to a driver that refused DRV_LOAD.
    loadFailed_ = true;
    throw Failure("the driver refused to load (DRV_LOAD answered 0; is the language module qlres32 in " +
                  options.moduleDir.string() + "?)");
  }
}

void Session::end() {
  if (driver_.isOpen() && !loadFailed_) driver_.free();
  if (machine_) winapi::shutdownMachine();  // ends the driver's threads before its module goes
  machine_ = false;
  driver_.detach();
  card_.stop();
  card::unregisterCardDriver();
}

}  // namespace zkctl
