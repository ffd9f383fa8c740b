// The session: the emulated machine, the simulated card and the driver loaded
// as the multimedia layer loads it, torn down in the order the test bench uses
// (driver messages, machine, then the module and the card).
#pragma once

#include "card/card.h"
#include "card/card_service.h"
#include "host/winmm/mmlayer.h"
#include "host/zkctl/synth_setup.h"

#include <filesystem>

namespace zkctl {

struct GlobalOptions {
  std::filesystem::path root;
  std::filesystem::path moduleDir = ZK_MODULE_DIR;
};

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { end(); }

  // Throws Failure when the machine or the driver cannot be started.
  void start(const GlobalOptions& options);
  void end();

  const mmhost::InstalledDriver& driver() const { return driver_; }

  // The card's device behind the driver's device index of a type; null when
  // the card has none. The driver's device list puts the device found last in
  // the registry first.
  template <class T>
  T* cardDevice(card::DeviceType type, unsigned index) {
    return static_cast<T*>(cardDeviceAt(type, index));
  }
  card::CardDevice* cardDeviceAt(card::DeviceType type, unsigned index);

 private:
  bool machine_ = false;
  bool loadFailed_ = false;
  card::Card card_{toolCardConfig()};
  std::shared_ptr<card::CardService> cardService_;
  mmhost::InstalledDriver driver_;
};

}  // namespace zkctl
