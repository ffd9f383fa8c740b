// Direct tests of the driver core's routines (linked into this program) on a
// bench machine whose registry and devices the test lays out. The driver
// module itself is not loaded.
#pragma once

#include "core/devio.h"
#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"
#include "tests/testbench/testbench.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace coretest {

inline std::u16string devicesKey(const std::u16string& group) {
  return testbench::Bench::parametersKey() + u"\\" + group + u"\\Devices";
}

// The list as (type, name), head first.
inline std::vector<std::pair<DWORD, std::u16string>> listContents() {
  std::vector<std::pair<DWORD, std::u16string>> result;
  for (DeviceListEntry* entry = DeviceList; entry != nullptr; entry = entry->Next)
    result.emplace_back(entry->DeviceType, std::u16string(entry->Name));
  return result;
}

// Owns a bench with no driver loaded and resets the core's globals around
// each test, so every test starts from a module that was just mapped.
class DirectCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { hHeap = GetProcessHeap(); }

  void TearDown() override { reset(); }

  // Back to a freshly mapped module on a fresh machine, for table rows.
  void reset() {
    sndFreeDeviceList();
    if (ghLangDLL != nullptr) FreeLibrary(ghLangDLL);
    ghLangDLL = nullptr;
    bench_.reset();
    hHeap = GetProcessHeap();
  }

  // The machine; the card is started only when the test asks for it.
  testbench::Bench& bench(testbench::Options options = noCard()) {
    if (!bench_) {
      options.loadDriver = false;
      bench_ = std::make_unique<testbench::Bench>(std::move(options));
    }
    return *bench_;
  }

  static testbench::Options noCard() {
    testbench::Options options;
    options.startCard = false;
    options.loadDriver = false;
    return options;
  }

  static testbench::Options withCard(card::CardConfig config = card::defaultCardConfig()) {
    testbench::Options options;
    options.card = std::move(config);
    options.startCard = true;
    options.loadDriver = false;
    return options;
  }

 private:
  std::unique_ptr<testbench::Bench> bench_;
};

}  // namespace coretest
