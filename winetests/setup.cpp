// The driver's own setup under Wine, through the multimedia layer and the real
// configuration dialog (these need a display): the dialog, worked from another
// thread, creates and starts the card's kernel driver service; a second
// configuration reaches the attached card; removal stops and deletes the
// service while the card process is attached to it, and the setup brings it
// back. The test command runs them in this order before the other scenarios,
// which then use the service the setup made. Each runs in a process of its own.
#include "card/card.h"
#include "card/mixer_device.h"
#include "wincard/host/bridge.h"
#include "wincard/host/service.h"
#include "winetests/common.h"

#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Controls of the configuration dialog in qlres32.dll.
enum : int { IDC_PORT = 6006, IDC_INTERRUPT = 6008, IDC_JOYSTICK = 6010, IDC_WAVESET = 6011 };
// The static text of a message box.
enum : int { MESSAGE_BOX_TEXT = 0xFFFF };
// The card's vendor requests that follow each start from the configuration.
enum : DWORD { IOCTL_CARD_SET_PARAMETER = 0x7D002614, IOCTL_CARD_SET_JOYSTICK = 0x7D002618 };

const wchar_t kService[] = L"zk804040";
const wchar_t kDevice0[] = L"SYSTEM\\CurrentControlSet\\Services\\zk804040\\Parameters\\Device0";
const wchar_t kWaveset[] = L"SOFTWARE\\QUELLIX\\Waveset";
const wchar_t kMidimap[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";
const wchar_t kShellFolders[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// Where NT 4.0 keeps the programs all users share; the shortcut goes there.
const wchar_t kCommonPrograms[] = L"%SystemRoot%\\Profiles\\All Users\\Start Menu\\Programs";
const wchar_t kShortcut[] = L"\\Profiles\\All Users\\Start Menu\\Programs\\QUELLIX VelaTone Mixer.lnk";

// Windows activated on the thread that sends the installation messages.
struct Activations {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HWND> windows;
  bool returned = false;  // the message that showed the dialog came back
};
Activations activations;

LRESULT CALLBACK watchActivations(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    std::lock_guard guard(activations.mutex);
    activations.windows.push_back(reinterpret_cast<HWND>(wParam));
    activations.changed.notify_all();
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::wstring itemText(HWND window, int id) {
  wchar_t text[512] = {};
  GetDlgItemTextW(window, id, text, 512);
  return text;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// What a configuration through the dialog saw and answered.
struct DialogRun {
  LRESULT result = 0;
  bool shown = false;
  std::wstring port, interrupt;
  std::wstring alert;  // the message box that a failed OK showed instead
};

// Sends DRV_CONFIGURE on this thread. Once its dialog is up, another thread
// reads the port and interrupt, lets work() change the dialog and presses OK.
// A message box that comes instead of the dialog's end is read, closed, and
// the dialog cancelled, so that a failure ends the scenario rather than hanging it.
DialogRun configureThroughTheDialog(HDRVR driver, const std::function<void(HWND)>& work) {
  DialogRun run;
  size_t first;
  {
    std::lock_guard guard(activations.mutex);
    activations.returned = false;
    first = activations.windows.size();
  }
  HHOOK hook = SetWindowsHookExW(WH_CBT, watchActivations, nullptr, GetCurrentThreadId());
  if (!hook) {
    run.alert = L"no activation hook";
    return run;
  }
  std::thread user([&] {
    std::unique_lock guard(activations.mutex);
    auto some = [&](size_t count) { return activations.returned || activations.windows.size() > count; };
    if (!activations.changed.wait_for(guard, 30s, [&] { return some(first); }) || activations.returned) return;
    HWND dialog = activations.windows[first];
    guard.unlock();
    run.shown = true;
    run.port = itemText(dialog, IDC_PORT);
    run.interrupt = itemText(dialog, IDC_INTERRUPT);
    work(dialog);
    PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    guard.lock();
    auto other = [&] {
      for (size_t i = first + 1; i < activations.windows.size(); i++)
        if (activations.windows[i] != dialog) return activations.windows[i];
      return HWND(nullptr);
    };
    activations.changed.wait_for(guard, 60s, [&] { return activations.returned || other() != nullptr; });
    if (activations.returned) return;
    HWND box = other();
    guard.unlock();
    if (box) {
      run.alert = itemText(box, MESSAGE_BOX_TEXT);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    } else {
      run.alert = L"the dialog did not end after OK";
      PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
  });
  run.result = SendDriverMessage(driver, DRV_CONFIGURE, 0, 0);
  {
    std::lock_guard guard(activations.mutex);
    activations.returned = true;
    activations.changed.notify_all();
  }
  user.join();
  UnhookWindowsHookEx(hook);
  return run;
}

void click(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

// Selects the waveset whose number is the item's data; the number of items.
LRESULT chooseWaveset(HWND dialog, DWORD number) {
  HWND list = GetDlgItem(dialog, IDC_WAVESET);
  LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; i++)
    if (DWORD(SendMessageW(list, CB_GETITEMDATA, WPARAM(i), 0)) == number)
      SendMessageW(list, CB_SETCURSEL, WPARAM(i), 0);
  return count;
}

struct RegKey {
  HKEY h = nullptr;
  ~RegKey() {
    if (h) RegCloseKey(h);
  }
};

bool readDword(const wchar_t* path, const wchar_t* name, DWORD* value) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key.h) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof *value;
  return RegQueryValueExW(key.h, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}

std::wstring readText(const wchar_t* path, const wchar_t* name) {
  RegKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key.h) != ERROR_SUCCESS) return L"(no key)";
  wchar_t text[256] = {};
  DWORD size = sizeof text - sizeof(wchar_t);
  if (RegQueryValueExW(key.h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
    return L"(no value)";
  return text;
}

void writeValue(const wchar_t* path, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  RegKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.h, nullptr),
            ERROR_SUCCESS)
      << narrow(path);
  ASSERT_EQ(RegSetValueExW(key.h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
}

void writeDword(const wchar_t* path, const wchar_t* name, DWORD value) {
  writeValue(path, name, REG_DWORD, &value, sizeof value);
}

std::wstring windowsPath(const wchar_t* rest) {
  wchar_t windows[MAX_PATH] = {};
  GetWindowsDirectoryW(windows, MAX_PATH);
  return std::wstring(windows) + rest;
}

bool shortcutExists() { return GetFileAttributesW(windowsPath(kShortcut).c_str()) != INVALID_FILE_ATTRIBUTES; }

struct ServiceState {
  DWORD error = 0;  // of the open: ERROR_SERVICE_DOES_NOT_EXIST once it is gone
  DWORD type = 0, start = 0, state = 0;
  std::wstring display, image, group;
};

ServiceState service() {
  ServiceState s;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    s.error = GetLastError();
    return s;
  }
  SC_HANDLE handle = OpenServiceW(manager, kService, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (!handle) {
    s.error = GetLastError();
    CloseServiceHandle(manager);
    return s;
  }
  std::vector<uint8_t> buffer(8192);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD needed = 0;
  if (QueryServiceConfigW(handle, config, DWORD(buffer.size()), &needed)) {
    s.type = config->dwServiceType;
    s.start = config->dwStartType;
    s.display = config->lpDisplayName ? config->lpDisplayName : L"";
    s.image = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    s.group = config->lpLoadOrderGroup ? config->lpLoadOrderGroup : L"";
  }
  SERVICE_STATUS status{};
  if (QueryServiceStatus(handle, &status)) s.state = status.dwCurrentState;
  CloseServiceHandle(handle);
  CloseServiceHandle(manager);
  return s;
}

using winetests::DeviceMessage;

void CALLBACK ignoreCallback(HDRVR, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

class WineSetup : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() && card_) printTrace();
    closeDriver();
    detachCard();
  }

  void openDriver() {
    driver_ = OpenDriver(L"zk8040.dll", nullptr, 0);
    ASSERT_NE(driver_, nullptr) << "the multimedia layer could not open zk8040.dll";
    HMODULE module = GetDriverModuleHandle(driver_);
    aux_ = reinterpret_cast<DeviceMessage>(GetProcAddress(module, "auxMessage"));
    mxd_ = reinterpret_cast<DeviceMessage>(GetProcAddress(module, "mxdMessage"));
    ASSERT_TRUE(aux_ && mxd_);
  }
  void closeDriver() {
    if (driver_) CloseDriver(driver_, 0, 0);
    driver_ = nullptr;
  }

  // The card process of the setup's service: this one.
  void attachCard() {
    std::string failure;
    ASSERT_TRUE(wincard::startService(&failure)) << failure;
    if (!card_) card_ = std::make_unique<card::Card>();
    card_->start();
    ASSERT_TRUE(wincard::connected()) << wincard::error();
  }
  void detachCard() {
    if (card_) card_->stop();
    wincard::disconnect();
  }

  // The driver's auxiliary device reaches the card and comes back.
  void expectAuxiliaryVolumeRoundTrip(DWORD volume) {
    ASSERT_EQ(aux_(0, AUXDM_GETNUMDEVS, 0, 0, 0), 1u) << "the driver found no card at its load";
    ASSERT_EQ(aux_(0, AUXDM_SETVOLUME, 0, volume, 0), DWORD(MMSYSERR_NOERROR));
    DWORD back = 0;
    ASSERT_EQ(aux_(0, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&back), 0), DWORD(MMSYSERR_NOERROR));
    EXPECT_EQ(back, volume);
  }

  void printTrace() const {
    std::printf("the card's trace:\n");
    for (const auto& e : card_->trace().entries()) {
      std::printf("  %s kind %d code %08lx:", std::string(e.device.begin(), e.device.end()).c_str(), int(e.kind),
                  (unsigned long)e.code);
      for (size_t i = 0; i < e.input.size() && i < 8; i++) std::printf(" %02x", e.input[i]);
      std::printf("\n");
    }
  }

  // The setup's install: DRV_INSTALL, then the configuration dialog confirmed.
  void installThroughTheSetup(const std::function<void(HWND)>& work, DialogRun* run) {
    ASSERT_EQ(SendDriverMessage(driver_, DRV_INSTALL, 0, 0), LRESULT(DRVCNF_OK));
    *run = configureThroughTheDialog(driver_, work);
    ASSERT_TRUE(run->shown) << "no configuration dialog came up";
    ASSERT_EQ(run->alert, L"") << narrow(run->alert);
    ASSERT_EQ(run->result, 1) << "DRV_CONFIGURE";
  }

  std::unique_ptr<card::Card> card_;
  HDRVR driver_ = nullptr;
  DeviceMessage aux_ = nullptr, mxd_ = nullptr;
};

TEST_F(WineSetup, InstallCreatesAndStartsTheCardsService) {
  // Only the setup makes the service here: two services may not share a name.
  ASSERT_EQ(service().error, DWORD(ERROR_SERVICE_DOES_NOT_EXIST)) << "the prefix already has a zk804040 service";
  // The machine as NT 4.0 lays it out: the shared programs below the Windows
  // directory, and a MIDI mapper key (a Wine prefix has neither).
  writeValue(kShellFolders, L"Common Programs", REG_EXPAND_SZ, kCommonPrograms, sizeof kCommonPrograms);
  std::wstring folder = windowsPath(L"");
  for (const wchar_t* part : {L"\\Profiles", L"\\All Users", L"\\Start Menu", L"\\Programs"}) {
    folder += part;
    CreateDirectoryW(folder.c_str(), nullptr);
  }
  RegKey midimap;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMidimap, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &midimap.h, nullptr),
            ERROR_SUCCESS);

  ASSERT_NO_FATAL_FAILURE(openDriver());
  EXPECT_EQ(aux_(0, AUXDM_GETNUMDEVS, 0, 0, 0), 0u) << "no card can be there before its service";
  ASSERT_EQ(SendDriverMessage(driver_, DRV_INSTALL, 0, 0), LRESULT(DRVCNF_OK));
  // A second waveset beside the install's default one, to choose.
  const wchar_t title[] = L"Concert hall";
  writeValue(L"SOFTWARE\\QUELLIX\\Waveset\\0003", L"Title", REG_SZ, title, sizeof title);

  bool joystickShown = false;
  LRESULT wavesets = 0;
  DialogRun run = configureThroughTheDialog(driver_, [&](HWND dialog) {
    joystickShown = IsDlgButtonChecked(dialog, IDC_JOYSTICK) == BST_CHECKED;
    click(dialog, IDC_JOYSTICK);
    wavesets = chooseWaveset(dialog, 3);
  });
  ASSERT_TRUE(run.shown) << "no configuration dialog came up";
  EXPECT_EQ(run.alert, L"") << narrow(run.alert);
  EXPECT_EQ(run.result, 1) << "DRV_CONFIGURE";
  // Nothing recorded yet: no port, no interrupt, the joystick port on.
  EXPECT_EQ(run.port, L"");
  EXPECT_EQ(run.interrupt, L"");
  EXPECT_TRUE(joystickShown);
  EXPECT_EQ(wavesets, 2);

  ServiceState s = service();
  ASSERT_EQ(s.error, 0u) << "the setup made no service";
  EXPECT_EQ(s.display, L"QUELLIX VelaTone");
  EXPECT_EQ(s.type, DWORD(SERVICE_KERNEL_DRIVER));
  EXPECT_EQ(s.start, DWORD(SERVICE_SYSTEM_START));
  EXPECT_EQ(s.group, L"Base");
  EXPECT_EQ(s.image, L"\\SystemRoot\\System32\\drivers\\zk804040.SYS");
  EXPECT_EQ(s.state, DWORD(SERVICE_RUNNING));
  DWORD joystick = 7, current = 0;
  EXPECT_TRUE(readDword(kDevice0, L"Joystick", &joystick));
  EXPECT_EQ(joystick, 0u);
  EXPECT_TRUE(readDword(kWaveset, L"current", &current));
  EXPECT_EQ(current, 3u);
  EXPECT_EQ(readText(kMidimap, L"Mapping Name"), L"Cordavoice");
  EXPECT_TRUE(shortcutExists()) << narrow(windowsPath(kShortcut));
}

TEST_F(WineSetup, ConfigurationReachesTheAttachedCard) {
  ASSERT_NO_FATAL_FAILURE(attachCard());
  // The card's kernel driver records the resources it found at its start; on
  // Windows that is the card process's part.
  writeDword(kDevice0, L"Port", 0x220);
  writeDword(kDevice0, L"Interrupt", 5);
  // Loaded now, the driver reads the devices the attached card published.
  ASSERT_NO_FATAL_FAILURE(openDriver());
  card_->trace().clear();

  bool joystickShown = true;
  DialogRun run = configureThroughTheDialog(driver_, [&](HWND dialog) {
    joystickShown = IsDlgButtonChecked(dialog, IDC_JOYSTICK) == BST_CHECKED;
    click(dialog, IDC_JOYSTICK);
  });
  ASSERT_TRUE(run.shown) << "no configuration dialog came up";
  EXPECT_EQ(run.alert, L"") << narrow(run.alert);
  EXPECT_EQ(run.result, 1) << "DRV_CONFIGURE";
  EXPECT_EQ(run.port, L"220h");
  EXPECT_EQ(run.interrupt, L"5");
  EXPECT_FALSE(joystickShown) << "the install's setting was not shown";

  // The setting the box now has, then the parameter, in that order.
  std::vector<card::TraceEntry> vendor;
  for (const auto& e : card_->trace().entries(u"zkAux0"))
    if (e.kind == winapi::RequestKind::Control &&
        (e.code == IOCTL_CARD_SET_JOYSTICK || e.code == IOCTL_CARD_SET_PARAMETER))
      vendor.push_back(e);
  ASSERT_EQ(vendor.size(), 2u);
  EXPECT_EQ(vendor[0].code, DWORD(IOCTL_CARD_SET_JOYSTICK));
  EXPECT_EQ(vendor[0].input, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(vendor[1].code, DWORD(IOCTL_CARD_SET_PARAMETER));
  EXPECT_EQ(vendor[1].input, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_TRUE(card_->joystickEnabled());
  DWORD joystick = 0;
  EXPECT_TRUE(readDword(kDevice0, L"Joystick", &joystick));
  EXPECT_EQ(joystick, 1u);
  EXPECT_EQ(service().state, DWORD(SERVICE_RUNNING));
  expectAuxiliaryVolumeRoundTrip(0x12345678);
}

TEST_F(WineSetup, RemoveStopsAndDeletesTheServiceTheCardIsAttachedTo) {
  ASSERT_NO_FATAL_FAILURE(attachCard());
  ASSERT_NO_FATAL_FAILURE(openDriver());
  ASSERT_TRUE(shortcutExists()) << "the install made no shortcut";
  // A mixer client keeps the driver's change request pending at the card
  // while the service goes.
  auto& mixer = card_->as<card::MixerDevice>(card::DeviceType::Mixer);
  DWORD_PTR instance = 0;
  ASSERT_EQ(winetests::openMixer(mxd_, ignoreCallback, &instance), DWORD(MMSYSERR_NOERROR));
  ASSERT_TRUE(mixer.waitForPendingNotifies(1));

  EXPECT_EQ(SendDriverMessage(driver_, DRV_REMOVE, 0, 0), LRESULT(DRVCNF_OK));
  EXPECT_TRUE(wincard::waitForDetach(10000)) << "the card process was not let go";
  EXPECT_FALSE(wincard::connected());
  EXPECT_EQ(service().error, DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(shortcutExists());
  // The client's pending request ended with the service; it closes.
  EXPECT_EQ(mxd_(0, MXDM_CLOSE, instance, 0, 0), DWORD(MMSYSERR_NOERROR));

  // The setup installs it again, and the card attaches to the new start.
  DialogRun run;
  ASSERT_NO_FATAL_FAILURE(installThroughTheSetup([](HWND) {}, &run));
  EXPECT_EQ(service().state, DWORD(SERVICE_RUNNING));
  closeDriver();
  detachCard();
  ASSERT_NO_FATAL_FAILURE(attachCard());
  ASSERT_NO_FATAL_FAILURE(openDriver());
  expectAuxiliaryVolumeRoundTrip(0x0F0F8080);
}

}  // namespace
