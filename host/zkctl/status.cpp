// zkctl status: what installing left on the machine, read as the platform
// keeps it: the kernel driver's service (its state from the service control
// manager, its entry from its registry key), the card's parameters, the
// waveset library, the MIDI mapper's scheme and the mixer shortcut.
#include "host/zkctl/session.h"
#include "host/zkctl/text.h"
#include "host/zkctl/zkctl.h"

#include <winapi/machine.h>
#include <winapi/winsvc.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

namespace zkctl {

namespace {

// These paths are all opened under HKEY_LOCAL_MACHINE. printParameters appends the device's subkey
// to this one.
const char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\zk804040";
const char16_t kWavesetKey[] = u"SOFTWARE\\QUELLIX\\Waveset";
const char16_t kMidimapKey[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";
const char16_t kShellFolders[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// A key opened for reading; closed when it goes.
class Key {
 public:
  Key(HKEY parent, const std::u16string& path) {
    // A missing key and one that may not be read look the same afterwards: key_ is null, and
    // dword() and text() answer nullopt. Callers may therefore read values without testing the key
    // first.
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

  std::optional<DWORD> dword(const char16_t* name) const {
    DWORD value = 0, type = 0, size = sizeof value;
    // Type and size are both checked, so a four-byte string is not taken for a number, and a
    // longer value fails the query because it does not fit.
    if (!key_ || RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
      return std::nullopt;
    return value;
  }
  // A string value up to its first null.
  std::optional<std::string> text(const char16_t* name) const {
    DWORD type = 0, size = 0;
    // The first query passes no buffer and learns the size in bytes; the second fetches the data.
    if (!key_ || RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    // One unit more than the size needs, so even an empty value has a buffer to point at. A value
    // of 10 bytes gets 6 units, is cut to 5, and then ends at its first null.
    std::u16string data(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
      return std::nullopt;
    data.resize(std::min(data.size(), size_t(size / 2)));
    if (auto end = data.find(u'\0'); end != std::u16string::npos) data.resize(end);
    return winapi::toUtf8(data);
  }

 private:
  HKEY key_ = nullptr;
};

// The start value is the index into the table: 2 gives "automatic (2)", while 7 lies past the end
// and gives "unknown (7)".
std::string startType(DWORD start) {
  static constexpr const char* kNames[] = {"boot start", "system start", "automatic", "on demand", "disabled"};
  return (start < std::size(kNames) ? std::string(kNames[start]) : "unknown") + " (" + std::to_string(start) + ")";
}

// Asks for no more than the right to connect and to query the status. printService compares the
// answer with the text "not installed", so that wording must stay the same in both places.
std::string serviceState() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return "unknown: the service control manager does not open (error " + std::to_string(GetLastError()) + ")";
  SC_HANDLE service = OpenServiceW(manager, u"zk804040", SERVICE_QUERY_STATUS);
  std::string state;
  if (!service) {
    // Read at once, before another call can change the thread's last error.
    DWORD error = GetLastError();
    state = error == ERROR_SERVICE_DOES_NOT_EXIST ? "not installed" : "unknown (error " + std::to_string(error) + ")";
  } else {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
      state = "unknown (error " + std::to_string(GetLastError()) + ")";
    } else {
      switch (status.dwCurrentState) {
        case SERVICE_STOPPED: state = "stopped"; break;
        case SERVICE_START_PENDING: state = "starting"; break;
        case SERVICE_STOP_PENDING: state = "stopping"; break;
        case SERVICE_RUNNING: state = "running"; break;
        default: state = "state " + std::to_string(status.dwCurrentState); break;
      }
    }
    CloseServiceHandle(service);
  }
  // Reached on each path once the manager is open; the service handle is closed above, in the
  // branch where it was opened.
  CloseServiceHandle(manager);
  return state;
}

void printService() {
  std::string state = serviceState();
  std::cout << "Service zk804040: " << state << "\n";
  Key key(HKEY_LOCAL_MACHINE, kServiceKey);
  // Without a service or a readable key there are no details to print, and the state line stands
  // alone.
  if (state == "not installed" || !key) return;
  if (auto name = key.text(u"DisplayName")) std::cout << "  display name: " << *name << "\n";
  if (auto type = key.dword(u"Type"))
    std::cout << "  type: " << (*type == SERVICE_KERNEL_DRIVER ? "kernel driver" : "other") << " (" << *type << ")\n";
  if (auto start = key.dword(u"Start")) std::cout << "  start type: " << startType(*start) << "\n";
  if (auto image = key.text(u"ImagePath")) std::cout << "  image: " << *image << "\n";
  if (auto group = key.text(u"Group")) std::cout << "  group: " << *group << "\n";
  // Tests that the value exists, not what it holds: a DWORD of 0 also counts as marked.
  if (key.dword(u"DeleteFlag")) std::cout << "  marked for deletion\n";
}

void printParameters() {
  Key device(HKEY_LOCAL_MACHINE, std::u16string(kServiceKey) + u"\\Parameters\\Device0");
  std::cout << "Parameters (Device0):";
  if (!device) {
    std::cout << " none\n";
    return;
  }
  std::cout << "\n";
  auto port = device.dword(u"Port");
  auto interrupt = device.dword(u"Interrupt");
  auto joystick = device.dword(u"Joystick");
  auto error = device.dword(u"Configuration Error");
  // As the configuration dialog shows them.
  char portText[16] = "not recorded";
  // 0xFFFF is shown like a missing value. A port of 0x220 prints as "220h"; even eight digits, the
  // h and the null fit the buffer.
  if (port && *port != 0xFFFF) std::snprintf(portText, sizeof portText, "%03Xh", unsigned(*port));
  // Interrupt 16 is likewise shown as not recorded. A missing joystick value is shown as on, with
  // a note that it was not recorded.
  std::cout << "  port: " << portText << "\n"
            << "  interrupt: " << (interrupt && *interrupt != 16 ? std::to_string(*interrupt) : "not recorded") << "\n"
            << "  joystick port: " << (joystick ? (*joystick ? "on" : "off") : "on (not recorded)") << "\n"
            << "  configuration error: " << (error ? hex(*error, 8) : std::string("none")) << "\n";
}

// Lists the library's subkeys, whose names are the waveset numbers in hex, and marks the one that
// the value "current" names.
void printWavesets() {
  Key library(HKEY_LOCAL_MACHINE, kWavesetKey);
  std::cout << "Waveset library:";
  if (!library) {
    std::cout << " none\n";
    return;
  }
  auto current = library.dword(u"current");
  std::cout << " current " << (current ? std::to_string(*current) : std::string("not set")) << "\n";
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    // Set again for each key, because the call replaces it with the length of the name it
    // returned.
    DWORD length = 256;
    LONG status = RegEnumKeyExW(library.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // Any status but success ends the list, the normal end being that no key is left at this
    // index.
    if (status != ERROR_SUCCESS) break;
    Key entry(library.get(), name);
    // Reads the key name as hex up to the first other character, so that it can be compared with
    // current: "001A" gives 1 * 16 + 10 = 26.
    DWORD number = 0;
    for (const WCHAR* c = name; *c; ++c) {
      int digit = (*c >= '0' && *c <= '9') ? *c - '0' : (*c >= 'a' && *c <= 'f') ? *c - 'a' + 10
                                                    : (*c >= 'A' && *c <= 'F') ? *c - 'A' + 10 : -1;
      if (digit < 0) break;
      number = number * 16 + DWORD(digit);
    }
    std::cout << "  " << winapi::toUtf8(name) << " \"" << entry.text(u"Title").value_or("") << "\" "
              << entry.text(u"Filename").value_or("(no file)") << (current && *current == number ? "  (current)" : "")
              << "\n";
  }
}

void printMapperAndShortcut() {
  Key midimap(HKEY_LOCAL_MACHINE, kMidimapKey);
  std::cout << "MIDI mapper scheme: " << midimap.text(u"Mapping Name").value_or("not set") << "\n";
  Key folders(HKEY_LOCAL_MACHINE, kShellFolders);
  auto programs = folders.text(u"Common Programs");
  // 12 is the length of "%SystemRoot%". The test also keeps substr(12) below from throwing on a
  // shorter value.
  if (!programs || programs->size() < 12) {
    std::cout << "Mixer shortcut: no Common Programs folder\n";
    return;
  }
  // The folder value starts with %SystemRoot%, which stands for the Windows directory.
  std::u16string path = winapi::windowsDirectory() + winapi::toUtf16(programs->substr(12)) + u"\\QUELLIX VelaTone Mixer.lnk";
  // With an error code exists() does not throw; a path that cannot be examined is shown as absent.
  std::error_code error;
  bool present = std::filesystem::exists(winapi::hostPath(path), error);
  std::cout << "Mixer shortcut: " << winapi::toUtf8(path) << (present ? "" : " (absent)") << "\n";
}

}  // namespace

// The session goes unused, because everything is read from the registry, the service control
// manager and the file system. The status is 0 even when nothing is installed.
int runStatus(Session&, std::span<const std::string> args) {
  if (!args.empty()) throw UsageError("no arguments expected");
  printService();
  printParameters();
  printWavesets();
  printMapperAndShortcut();
  return 0;
}

}  // namespace zkctl
