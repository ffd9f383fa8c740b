// The card as the kernel driver service "zk804040": the platform's service
// control manager loads it when the service starts. Its start publishes the
// card's devices and writes the resources it chose ("Port", "Interrupt") into
// the device key; a card set to fail writes "Configuration Error" there
// instead and the start answers an error.
#pragma once

#include "card/card.h"

#include <winapi/drivers.h>

#include <mutex>
#include <optional>

namespace card {

// The image file name the service's ImagePath ends in.
inline constexpr char16_t kCardImageName[] = u"zk804040.sys";

struct ServiceSettings {
  DWORD port = 0x220;
  DWORD interrupt = 5;
  // Set: the start fails, writing this "Configuration Error" and answering startError.
  std::optional<DWORD> configurationError;
  DWORD startError = ERROR_GEN_FAILURE;
};

class CardService : public winapi::KernelDriver {
 public:
  explicit CardService(Card& card) : card_(card) {}

  void setSettings(ServiceSettings settings);
  ServiceSettings settings() const;
  // How many times the service was started and stopped.
  unsigned loads() const;
  unsigned unloads() const;

  DWORD load(const std::u16string& serviceKey) override;
  void unload() override;

 private:
  Card& card_;
  mutable std::mutex mutex_;
  ServiceSettings settings_;
  unsigned loads_ = 0;
  unsigned unloads_ = 0;
};

// Makes the card the machine's "zk804040.sys"; call before the machine starts,
// so that a boot can start it.
std::shared_ptr<CardService> registerCardDriver(Card& card);
void unregisterCardDriver();

}  // namespace card
