// The control panel's side of installing, configuring and removing the driver:
// DRV_INSTALL, DRV_CONFIGURE, DRV_QUERYCONFIGURE and DRV_REMOVE sent to the
// loaded driver through the test bench, its dialogs driven through the
// automation interface, and what they leave on the machine.
#pragma once

#include "card/card_service.h"
#include "tests/setup/setup_fixture.h"
#include "tests/testbench/testbench.h"

#include <winapi/chooser.h>
#include <winapi/ui.h>
#include <winapi/winsvc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace flows {

namespace ui = winapi::ui;
using testbench::Bench;
using testbench::ModalCall;

inline constexpr UINT kConfigDialog = 6101;
inline constexpr UINT kAboutBox = 6100;
inline constexpr int kPort = 6006, kInterrupt = 6008, kJoystick = 6010, kWavesets = 6011, kAddWaveset = 6012,
                     kHelp = 32651, kVersion = 6016;

inline const std::u16string kWavesetKey = u"SOFTWARE\\QUELLIX\\Waveset";
inline const std::u16string kMidimapKey = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";
inline const std::u16string kShellFolders =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

using setuptest::dwordOf;
using setuptest::kDevice0Key;
using setuptest::kServiceKey;
using setuptest::serviceState;
using setuptest::textOf;

inline void setText(Bench& bench, const std::u16string& key, const std::u16string& name, const std::u16string& text,
                    DWORD type = REG_SZ) {
  bench.setValue(key, name, type, text.c_str(), DWORD((text.size() + 1) * 2));
}

// A string of the language module, formatted as AlertBox formats it.
inline std::u16string langString(UINT id) {
  HMODULE lang = LoadLibraryW(u"qlres32.dll");
  WCHAR text[256] = {0};
  if (lang) {
    LoadStringW(lang, id, text, 256);
    FreeLibrary(lang);
  }
  return text;
}

class FlowTest : public ::testing::Test {
 protected:
  // A machine with the card ready to be loaded as the kernel driver service;
  // the file chooser is a window the test drives.
  void SetUp() override { start({}); }

  void start(testbench::Options options) {
    options.startCard = false;
    bench_.reset();
    winapi::setFileChooser(nullptr);
    bench_ = std::make_unique<Bench>(std::move(options));
  }

  void TearDown() override {
    configure_.reset();
    bench_.reset();
  }

  Bench& bench() { return *bench_; }

  // DRV_CONFIGURE on the control panel's thread; answers the dialog once it waits for input.
  std::optional<ui::WindowView> openConfigure(LPARAM parent = 0) {
    configure_ = testbench::driverProcAsync(*bench_, DRV_CONFIGURE, parent);
    return ui::waitForDialog(kConfigDialog);
  }
  std::optional<LRESULT> configureResult() { return configure_->result(); }

  // Installs as the control panel does, confirming the dialog with OK.
  void install() {
    ASSERT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_OK);
    auto dialog = openConfigure();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
    ASSERT_EQ(configureResult(), DRVCNF_OK);
  }

  // Ends the machine and starts it again, then loads the driver as at logon.
  void reboot() {
    ASSERT_TRUE(bench().reboot());
    ASSERT_TRUE(bench().loadDriver());
  }

  // As the service control manager knows it (the driver's own registry reads
  // create the service's key without making it a service).
  static bool serviceExists() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, u"zk804040", SERVICE_QUERY_STATUS) : nullptr;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return service != nullptr;
  }

  std::optional<DWORD> joystickValue() const { return dwordOf(bench_->value(kDevice0Key, u"Joystick")); }
  std::optional<DWORD> currentWaveset() const { return dwordOf(bench_->value(kWavesetKey, u"current")); }

  std::filesystem::path shortcut() const {
    return bench_->root() / "WINNT/Profiles/All Users/Start Menu/Programs/QUELLIX VelaTone Mixer.lnk";
  }

  std::unique_ptr<Bench> bench_;
  std::unique_ptr<ModalCall> configure_;
};

}  // namespace flows
