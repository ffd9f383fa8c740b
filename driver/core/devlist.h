// The kernel devices the card's driver published in the registry, read once at
// load. The device found last is index 0 of its type.
#pragma once

#include "core/platform.h"

struct DeviceListEntry {
  DeviceListEntry* Next;
  DWORD DeviceType;
  void* InstanceData;  // owned by the entry; only the mixer sets it
  WCHAR Name[1];       // the registry value name, stored inline, terminated
};

extern DeviceListEntry* DeviceList;

DWORD sndFindDevices();
HKEY sndOpenParametersKey();
HKEY DrvOpenRegKey(LPCWSTR serviceName, LPCWSTR subKeyName);
BOOL sndEnumKey(HKEY key, DWORD index, LPCWSTR suffix, HKEY* subKey);
BOOL sndProcessDevices(HKEY devicesKey, DeviceListEntry** list);
BOOL sndAppendToDeviceList(DeviceListEntry** list, DWORD deviceType, LPCWSTR deviceName);
void sndFreeDeviceList();
DeviceListEntry* sndFindDevice(DWORD deviceType, DWORD deviceIndex);
DWORD sndGetNumDevs(DWORD deviceType);
BOOL sndFindDeviceInstanceData(DWORD deviceType, DWORD deviceIndex, void** data);
BOOL sndSetDeviceInstanceData(DWORD deviceType, DWORD deviceIndex, void* data);
