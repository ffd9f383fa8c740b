#include "host/zkctl/session.h"

#include "host/zkctl/zkctl.h"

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

  // The tool reads the devices' own records; a trace would keep every byte played.
  card_.trace().setEnabled(false);
  // The card is the machine's kernel driver "zk804040.sys": it runs once its
  // service is installed, from the machine's start on.
  cardService_ = card::registerCardDriver(card_);

  std::string why;
  if (!winapi::startMachine({options.root, options.moduleDir, true}, &why))
    throw Failure("cannot start the emulated machine in " + options.root.string() + ": " + why);
  machine_ = true;
  // A missing default waveset only silences the synthesizer; it says why when asked to play.
  shipDefaultWaveset();

  if (!driver_.open(u"zk8040.dll")) throw Failure("cannot load the driver: " + driver_.error());
  if (driver_.loadResult() == 0) {
    // The layer sends nothing more to a driver that refused DRV_LOAD.
    loadFailed_ = true;
    throw Failure("the driver refused to load (DRV_LOAD answered 0; is the language module qlres32 in " +
                  options.moduleDir.string() + "?)");
  }
}

card::CardDevice* Session::cardDeviceAt(card::DeviceType type, unsigned index) {
  // The published names in the registry's order, as the driver read them.
  std::vector<std::u16string> names;
  HKEY key;
  const std::u16string path =
      u"SYSTEM\\CurrentControlSet\\Services\\zk804040\\Parameters\\" + card_.config().group + u"\\Devices";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD length = 256, valueType = 0, value = 0, size = sizeof value;
      if (RegEnumValueW(key, i, name, &length, nullptr, &valueType, reinterpret_cast<LPBYTE>(&value), &size) !=
          ERROR_SUCCESS)
        break;
      if (valueType == REG_DWORD && value == DWORD(type)) names.emplace_back(name, length);
    }
    RegCloseKey(key);
  }
  if (index >= names.size()) return nullptr;
  auto device = card_.device(names[names.size() - 1 - index]);
  return device && device->type() == type ? device.get() : nullptr;
}

void Session::end() {
  if (driver_.isOpen() && !loadFailed_) driver_.free();
  if (machine_) winapi::shutdownMachine();  // ends the driver's threads before its module goes
  machine_ = false;
  driver_.detach();
  card_.stop();
  if (cardService_) card::unregisterCardDriver();
  cardService_.reset();
}

}  // namespace zkctl
