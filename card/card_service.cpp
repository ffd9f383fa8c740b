// The card's service entry and exit.
#include "card/card_service.h"

namespace card {
namespace {

// Opens the key or creates it if missing. The caller owns the handle and must close it; null means
// the registry refused.
HKEY createKey(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return nullptr;
  return key;
}

void setDword(HKEY key, const char16_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

void CardService::setSettings(ServiceSettings settings) {
  std::lock_guard guard(mutex_);
  settings_ = settings;
}

ServiceSettings CardService::settings() const {
  std::lock_guard guard(mutex_);
  return settings_;
}

unsigned CardService::loads() const {
  std::lock_guard guard(mutex_);
  return loads_;
}

unsigned CardService::unloads() const {
  std::lock_guard guard(mutex_);
  return unloads_;
}

DWORD CardService::load(const std::u16string& serviceKey) {
  // One copy serves the whole load, so a setSettings call from another thread takes effect at the
  // next load, and mutex_ is not held during registry work or the card's start.
  ServiceSettings settings = this->settings();
  {
    std::lock_guard guard(mutex_);
    ++loads_;
  }
  // The device key the driver's parameters live in, beside its published devices.
  HKEY device = createKey(serviceKey + u"\\Parameters\\" + card_.config().group);
  // A scripted failure returns before card_.start(), so no device is registered. startError is
  // returned even when the key could not be opened.
  if (settings.configurationError) {
    if (device) {
      setDword(device, u"Configuration Error", *settings.configurationError);
      RegCloseKey(device);
    }
    return settings.startError;
  }
  if (device) {
    // The joystick port follows the setting written before the start; it is on
    // unless told otherwise.
    DWORD joystick = 1, type = 0, size = sizeof joystick;
    // A value of another type is ignored like a missing one: DWORD 0 turns the port off, while a
    // string leaves it at 1.
    if (RegQueryValueExW(device, u"Joystick", nullptr, &type, reinterpret_cast<BYTE*>(&joystick), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
      joystick = 1;
    card_.setJoystickEnabled(joystick != 0);
    setDword(device, u"Port", settings.port);
    setDword(device, u"Interrupt", settings.interrupt);
    // Removes what an earlier failed load left behind, so the key does not report an error for a
    // card that started.
    RegDeleteValueW(device, u"Configuration Error");
    RegCloseKey(device);
  }
  card_.start();
  return 0;
}

void CardService::unload() {
  {
    std::lock_guard guard(mutex_);
    ++unloads_;
  }
  // Called after the lock is released, so loads() and settings() do not wait for the devices to
  // unregister.
  card_.stop();
}

std::shared_ptr<CardService> registerCardDriver(Card& card) {
  auto service = std::make_shared<CardService>(card);
  winapi::registerKernelDriver(kCardImageName, service);
  return service;
}

void unregisterCardDriver() { winapi::unregisterKernelDriver(kCardImageName); }

}  // namespace card
