// Direct tests of the installation routines on a bench machine that the test
// lays out; the driver module itself is not loaded.
#pragma once

#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"
#include "setup/setup.h"
#include "tests/testbench/testbench.h"

#include <winapi/machine.h>
#include <winapi/winsvc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace setuptest {

inline const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\zk804040";
inline const std::u16string kDevice0Key = kServiceKey + u"\\Parameters\\Device0";

inline std::vector<uint8_t> bytesOf(const std::u16string& text, bool withNull) {
  std::vector<uint8_t> data((text.size() + (withNull ? 1 : 0)) * 2, 0);
  std::memcpy(data.data(), text.data(), text.size() * 2);
  return data;
}

inline std::optional<DWORD> dwordOf(const std::optional<std::pair<DWORD, std::vector<uint8_t>>>& value) {
  if (!value || value->first != REG_DWORD || value->second.size() != 4) return std::nullopt;
  DWORD result;
  std::memcpy(&result, value->second.data(), 4);
  return result;
}

// The text of a string value, up to its first null.
inline std::optional<std::u16string> textOf(const std::optional<std::pair<DWORD, std::vector<uint8_t>>>& value) {
  if (!value) return std::nullopt;
  std::u16string text(value->second.size() / 2, u'\0');
  std::memcpy(text.data(), value->second.data(), text.size() * 2);
  if (auto end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
  return text;
}

inline const std::u16string kLibrary = u"SOFTWARE\\QUELLIX\\Waveset";

// A waveset file: the signature, the block offset, and the 80-byte title field
// at offset 80 of the block; fileSize cuts the file (0: the whole block).
inline std::vector<uint8_t> wavesetFile(const std::string& title, DWORD blockOffset = 16, size_t fileSize = 0,
                                        const char* signature = "QWSF") {
  std::vector<uint8_t> data(std::max<size_t>(16, size_t(blockOffset) + 1776), 0);
  std::memcpy(data.data(), signature, 4);
  for (int i = 0; i < 4; ++i) data[12 + i] = uint8_t(blockOffset >> (8 * i));
  if (size_t(blockOffset) + 160 <= data.size())
    std::memcpy(data.data() + blockOffset + 80, title.data(), std::min<size_t>(title.size(), 80));
  if (fileSize) data.resize(fileSize);
  return data;
}

inline void writeMachineFile(const std::u16string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(winapi::hostPath(path), std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The service's state as the platform reports it; 0 when it cannot be read.
inline DWORD serviceState() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, u"zk804040", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return state;
}

// Resets the library's globals around each test, as a freshly loaded module has them.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { resetGlobals(); }

  void TearDown() override {
    DrvCloseServiceManager(&RegAccess);
    sndFreeDeviceList();
    bench_.reset();
    resetGlobals();
  }

  static void resetGlobals() {
    hHeap = GetProcessHeap();
    RegAccess = RegAccessRecord{};
    RegAccess.ServiceName = DriverName;
    CurrentConfig = ConfigRecord{};
  }

  testbench::Bench& bench(bool startCard = false, bool administrator = true) {
    if (!bench_) {
      testbench::Options options;
      options.startCard = startCard;
      options.loadDriver = false;
      options.administrator = administrator;
      bench_ = std::make_unique<testbench::Bench>(std::move(options));
    }
    return *bench_;
  }

 private:
  std::unique_ptr<testbench::Bench> bench_;
};

}  // namespace setuptest
