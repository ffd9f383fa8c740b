// The device list: the kernel devices the card's driver published under
// Parameters\<group>\Devices, read once at load.
#include "core/devlist.h"

#include "core/devio.h"
#include "core/driver.h"

#include <cstddef>
#include <cstring>

// Builds a linked list of the card's devices from the registry and answers lookups by device type
// and index. sndFindDevices walks the group keys below Parameters, sndProcessDevices turns each
// value of a group's Devices key into an entry, and the lookups then scan the finished list.
// Entries come from hHeap, which must be set before discovery starts. Nothing here takes a lock on
// DeviceList. Failures travel through the last-error code, which sndFindDevices finally turns into
// a status code.
DeviceListEntry* DeviceList = nullptr;

// Buffer sizes of the enumeration, terminator included.
enum : DWORD { GROUP_NAME_CHARS = 50, DEVICE_NAME_CHARS = 80, REG_PATH_CHARS = MAX_PATH };

// The registry answers its error instead of leaving it as the last-error
// code; discovery reports failures through the last-error code.
static void sndSetRegError(LSTATUS status) { SetLastError((DWORD)status); }

// Opens Services\<serviceName>\Parameters, or a key below it; a null and an empty subKeyName both
// mean Parameters itself. The caller closes the returned key; null means failure, with the
// last-error code set.
HKEY DrvOpenRegKey(LPCWSTR serviceName, LPCWSTR subKeyName) {
  static const WCHAR servicesPath[] = WSTR("SYSTEM\\CurrentControlSet\\Services\\");
  static const WCHAR parameters[] = WSTR("\\Parameters");
  if (serviceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool haveSubKey = subKeyName != nullptr && subKeyName[0] != 0;
  int length = lstrlenW(servicesPath) + lstrlenW(serviceName) + lstrlenW(parameters);
  if (haveSubKey) length += 1 + lstrlenW(subKeyName);
  // The length leaves out the terminator, so 259 characters is the longest path that fits the
  // 260-character buffer.
  if (length >= (int)REG_PATH_CHARS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }

  WCHAR path[REG_PATH_CHARS];
  lstrcpyW(path, servicesPath);
  lstrcatW(path, serviceName);
  lstrcatW(path, parameters);
  if (haveSubKey) {
    lstrcatW(path, WSTR("\\"));
    lstrcatW(path, subKeyName);
  }

  HKEY key = nullptr;
  // This creates the key when it is absent, so a missing Parameters key yields an empty one, and
  // discovery succeeds with no devices.
  LSTATUS status = RegCreateKeyW(HKEY_LOCAL_MACHINE, path, &key);
  if (status != ERROR_SUCCESS) {
    sndSetRegError(status);
    return nullptr;
  }
  return key;
}

HKEY sndOpenParametersKey() { return DrvOpenRegKey(DriverName, WSTR("")); }

// Has three outcomes: TRUE with an open key, TRUE with a null key once the index is past the last
// subkey, and FALSE on an error. The caller closes the key.
BOOL sndEnumKey(HKEY key, DWORD index, LPCWSTR suffix, HKEY* subKey) {
  *subKey = nullptr;
  WCHAR name[GROUP_NAME_CHARS];
  int suffixLength = suffix != nullptr ? lstrlenW(suffix) : 0;
  if (suffixLength >= (int)GROUP_NAME_CHARS - 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Leave room for "\" and the suffix behind the name.
  DWORD room = GROUP_NAME_CHARS - suffixLength - (suffixLength != 0 ? 1 : 0);

  // For "Devices" the room is 50 - 7 - 1 = 42 characters with the terminator, so a group name of
  // up to 41 fits; a longer one makes the call fail.
  LSTATUS status = RegEnumKeyExW(key, index, name, &room, nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_NO_MORE_ITEMS) return TRUE;
  if (status != ERROR_SUCCESS) {
    sndSetRegError(status);
    return FALSE;
  }

  if (suffixLength != 0) {
    lstrcatW(name, WSTR("\\"));
    lstrcatW(name, suffix);
  }
  HKEY opened = nullptr;
  status = RegOpenKeyExW(key, name, 0, KEY_READ, &opened);
  if (status != ERROR_SUCCESS) {
    sndSetRegError(status);
    return FALSE;
  }
  *subKey = opened;
  return TRUE;
}

// Puts the new entry at the head, so the list runs in reverse order of discovery.
BOOL sndAppendToDeviceList(DeviceListEntry** list, DWORD deviceType, LPCWSTR deviceName) {
  // The name is stored inline: a 5-character name needs 6 WCHARs, 12 bytes from the offset of
  // Name.
  SIZE_T size = offsetof(DeviceListEntry, Name) + (SIZE_T)(lstrlenW(deviceName) + 1) * sizeof(WCHAR);
  DeviceListEntry* entry = (DeviceListEntry*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, size);
  if (entry == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  entry->DeviceType = deviceType;
  entry->InstanceData = nullptr;
  lstrcpyW((LPWSTR)((BYTE*)entry + offsetof(DeviceListEntry, Name)), deviceName);
  entry->Next = *list;
  *list = entry;
  return TRUE;
}

// The value name is the device name and the first four bytes of its data are the device type.
// Entries added before a failure stay in the list; the caller drops them.
BOOL sndProcessDevices(HKEY devicesKey, DeviceListEntry** list) {
  for (DWORD index = 0;; index++) {
    WCHAR name[DEVICE_NAME_CHARS];
    DWORD nameChars = DEVICE_NAME_CHARS;
    DWORD dataSize = 0;
    LSTATUS status = RegEnumValueW(devicesKey, index, name, &nameChars, nullptr, nullptr, nullptr, &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) return TRUE;
    if (status != ERROR_SUCCESS) {
      sndSetRegError(status);
      return FALSE;
    }
    if (dataSize < sizeof(DWORD)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }

    BYTE* data = (BYTE*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, dataSize);
    if (data == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    DWORD type = REG_NONE;
    DWORD readSize = dataSize;
    // The size is checked again after this read, since the value may have changed since it was
    // enumerated.
    status = RegQueryValueExW(devicesKey, name, nullptr, &type, data, &readSize);
    DWORD deviceType = 0;
    if (status == ERROR_SUCCESS && readSize >= sizeof(DWORD)) std::memcpy(&deviceType, data, sizeof(deviceType));
    HeapFree(hHeap, 0, data);

    if (status != ERROR_SUCCESS) {
      sndSetRegError(status);
      return FALSE;
    }
    if ((type != REG_DWORD && type != REG_BINARY) || readSize < sizeof(DWORD)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    if (!sndAppendToDeviceList(list, deviceType, name)) return FALSE;
  }
}

// InstanceData is released to hHeap as well, so it must have been allocated there.
void sndFreeDeviceList() {
  while (DeviceList != nullptr) {
    DeviceListEntry* entry = DeviceList;
    DeviceList = entry->Next;
    if (entry->InstanceData != nullptr) HeapFree(hHeap, 0, entry->InstanceData);
    HeapFree(hHeap, 0, entry);
  }
}

// One group that lacks a Devices key or holds a bad value fails the whole discovery.
DWORD sndFindDevices() {
  HKEY parameters = sndOpenParametersKey();
  if (parameters == nullptr) {
    MMRESULT status = sndTranslateStatus();
    return status != MMSYSERR_NOERROR ? status : MMSYSERR_ERROR;
  }

  for (DWORD group = 0;; group++) {
    HKEY devices = nullptr;
    if (!sndEnumKey(parameters, group, WSTR("Devices"), &devices)) break;
    if (devices == nullptr) {
      RegCloseKey(parameters);
      return MMSYSERR_NOERROR;
    }
    BOOL ok = sndProcessDevices(devices, &DeviceList);
    // Closing must not replace the code that tells why the group failed.
    DWORD error = GetLastError();
    RegCloseKey(devices);
    SetLastError(error);
    if (!ok) break;
  }

  // Never a partial list: drop what earlier groups added too.
  DWORD error = GetLastError();
  sndFreeDeviceList();
  RegCloseKey(parameters);
  // sndTranslateStatus reads the last-error code, which the cleanup calls may have changed.
  SetLastError(error);
  MMRESULT status = sndTranslateStatus();
  // A failure must never read as success.
  return status != MMSYSERR_NOERROR ? status : MMSYSERR_ERROR;
}

// The index counts entries of the same type only. If A and then B of one type were discovered, B
// is index 0 and A is index 1.
DeviceListEntry* sndFindDevice(DWORD deviceType, DWORD deviceIndex) {
  DWORD count = 0;
  for (DeviceListEntry* entry = DeviceList; entry != nullptr; entry = entry->Next) {
    if (entry->DeviceType != deviceType) continue;
    if (count == deviceIndex) return entry;
    count++;
  }
  return nullptr;
}

DWORD sndGetNumDevs(DWORD deviceType) {
  DWORD count = 0;
  for (DeviceListEntry* entry = DeviceList; entry != nullptr; entry = entry->Next)
    if (entry->DeviceType == deviceType) count++;
  return count;
}

// TRUE with a null pointer means the device exists but has no data yet; on FALSE the output is
// left untouched.
BOOL sndFindDeviceInstanceData(DWORD deviceType, DWORD deviceIndex, void** data) {
  DeviceListEntry* entry = sndFindDevice(deviceType, deviceIndex);
  if (entry == nullptr) return FALSE;
  *data = entry->InstanceData;
  return TRUE;
}

BOOL sndSetDeviceInstanceData(DWORD deviceType, DWORD deviceIndex, void* data) {
  DeviceListEntry* entry = sndFindDevice(deviceType, deviceIndex);
  // Its caller has just found the device; refuse rather than crash if not.
  if (entry == nullptr) return FALSE;
  // Only the pointer is kept, and the entry owns it from here on.
  entry->InstanceData = data;
  return TRUE;
}
