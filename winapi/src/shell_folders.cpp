// What a freshly installed machine holds for its shell and the multimedia
// layer: the common Start-menu programs folder and the MIDI mapper's key.
#include "services.h"

#include <winapi/windows.h>

#include <string>

namespace winapi::shell {
namespace {

constexpr char16_t kShellFolders[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char16_t kCommonPrograms[] = u"%SystemRoot%\\Profiles\\All Users\\Start Menu\\Programs";
constexpr char16_t kMidimap[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";

}  // namespace

void setupMachine() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShellFolders, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    // A value the user changed stays as it is.
    if (RegQueryValueExW(key, u"Common Programs", nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      std::u16string value = kCommonPrograms;
      RegSetValueExW(key, u"Common Programs", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     DWORD((value.size() + 1) * sizeof(WCHAR)));
    }
    RegCloseKey(key);
  }
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMidimap, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS)
    RegCloseKey(key);
}

}  // namespace winapi::shell
