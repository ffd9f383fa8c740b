// The kernel-mode driver's device parameters below its service key, and the
// MIDI mapper's scheme name.
#include "setup/setup.h"

#include "core/devlist.h"

// Keeps the driver's settings as DWORD values in per-device registry keys, and stores the scheme
// name for the MIDI mapper. Reads find a device's key by its position among the subkeys, while
// writes for device 0 use its fixed name. The service is taken from the access record, so its
// ServiceName must be set before any of these calls. Reading a configuration replaces each missing
// value by its default; writing one stores the joystick setting alone.
RegAccessRecord RegAccess = {};
// The settings as they were when the configuration dialog opened; cancelling writes them back.
ConfigRecord CurrentConfig = {};

const WCHAR gszDevice0[] = WSTR("Device0");
static const WCHAR gszPort[] = WSTR("Port");
static const WCHAR gszInterrupt[] = WSTR("Interrupt");
const WCHAR gszJoystick[] = WSTR("Joystick");
static const WCHAR gszMidimapKey[] = WSTR("Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap");
static const WCHAR gszMappingName[] = WSTR("Mapping Name");

// deviceIndex is a position in the enumeration, not the number in the key's name. The result is
// null past the last subkey; otherwise the caller closes the key.
HKEY DrvOpenDeviceKey(LPCWSTR serviceName, DWORD deviceIndex) {
  HKEY parameters = DrvOpenRegKey(serviceName, nullptr);
  if (parameters == nullptr) return nullptr;
  WCHAR name[MAX_PATH];
  DWORD length = MAX_PATH;
  HKEY device = nullptr;
  if (RegEnumKeyExW(parameters, deviceIndex, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    if (RegOpenKeyW(parameters, name, &device) != ERROR_SUCCESS) device = nullptr;
  }
  RegCloseKey(parameters);
  return device;
}

LSTATUS DrvSetDeviceIdParameter(RegAccessRecord* access, DWORD deviceIndex, LPCWSTR valueName, DWORD value) {
  HKEY key = deviceIndex == 0 ? DrvOpenRegKey(access->ServiceName, gszDevice0)
                              : DrvOpenDeviceKey(access->ServiceName, deviceIndex);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  LSTATUS status = RegSetValueExW(key, valueName, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
  RegCloseKey(key);
  return status;
}

// *value is written only on success, so a caller may preset it and ignore the status.
LSTATUS DrvQueryDeviceIdParameter(RegAccessRecord* access, DWORD deviceIndex, LPCWSTR valueName, DWORD* value) {
  HKEY key = DrvOpenDeviceKey(access->ServiceName, deviceIndex);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  // A value shorter than 4 bytes fills only part of the buffer: start from
  // zero so no stale bytes are handed back.
  DWORD data = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof data;
  LSTATUS status = RegQueryValueExW(key, valueName, nullptr, &type, (LPBYTE)&data, &size);
  RegCloseKey(key);
  // A value of another type is not found, whatever its length: a string too
  // long for the buffer reads as 2 like a short one.
  if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type != REG_DWORD) return ERROR_FILE_NOT_FOUND;
  if (status != ERROR_SUCCESS) return status;
  *value = data;
  return ERROR_SUCCESS;
}

ConfigRecord DrvGetConfiguration() {
  ConfigRecord config;
  // The record starts uninitialized and a failed query leaves its field alone, so each of the
  // three needs its own default.
  if (DrvQueryDeviceIdParameter(&RegAccess, 0, gszInterrupt, &config.Interrupt) != ERROR_SUCCESS)
    config.Interrupt = DEFAULT_INTERRUPT;
  if (DrvQueryDeviceIdParameter(&RegAccess, 0, gszPort, &config.Port) != ERROR_SUCCESS) config.Port = DEFAULT_PORT;
  if (DrvQueryDeviceIdParameter(&RegAccess, 0, gszJoystick, &config.Joystick) != ERROR_SUCCESS)
    config.Joystick = DEFAULT_JOYSTICK;
  return config;
}

// Takes a PVOID because it is also handed to DrvConfigureDriver as a callback.
BOOL DrvSetConfiguration(PVOID configuration) {
  const ConfigRecord* config = (const ConfigRecord*)configuration;
  return DrvSetDeviceIdParameter(&RegAccess, 0, gszJoystick, config->Joystick) == ERROR_SUCCESS;
}

void DrvSetMapperName(LPCWSTR schemeName) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, gszMidimapKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
  // The size of a REG_SZ is in bytes and includes the terminator: a name of 10 characters gives
  // 22.
  DWORD bytes = (DWORD)(lstrlenW(schemeName) + 1) * sizeof(WCHAR);
  RegSetValueExW(key, gszMappingName, 0, REG_SZ, (const BYTE*)schemeName, bytes);
  RegCloseKey(key);
}
