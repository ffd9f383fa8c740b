// Library-wide state and the routines every subsystem uses.
#pragma once

#include "core/layout.h"
#include "core/platform.h"

#include <cstddef>

extern HMODULE ghModule;
extern HANDLE hHeap;
extern HMODULE ghLangDLL;
extern CRITICAL_SECTION mmDrvCritSec;
// Serialises the creation of mixer records; nothing else is taken while it is held.
extern CRITICAL_SECTION mxdDevCritSec;
extern const WCHAR DriverName[10];
extern const WCHAR gszHelpFile[];
extern BYTE bInstall;

// Private installable-driver message: a caller asks which driver it talks to.
enum : UINT { DRV_IDENTIFY = 0x4878 };
struct DriverIdentifyRecord {
  DWORD Size;       // in: must be sizeof(DriverIdentifyRecord)
  DWORD Signature;  // out: DRIVER_SIGNATURE
};
static_assert(sizeof(DriverIdentifyRecord) == 8 && offsetof(DriverIdentifyRecord, Signature) == 4);
// "ZK80" as four bytes in memory.
enum : DWORD { DRIVER_SIGNATURE = 'Z' | ('K' << 8) | ('8' << 16) | ((DWORD)'0' << 24) };

DWORD DrvLibInit(HMODULE module, DWORD reason);
// Clears the buffer and loads string id (cut to capacity - 1); leaves the
// buffer alone while no language module is loaded.
void InternalLoadString(INT stringId, LPWSTR buffer, DWORD capacity);

// Replaces the string id in the first 4 bytes of a capabilities record's
// product name (32 characters) by its text.
void sndLoadProductName(WCHAR* productName);

// Termination hooks; they have nothing to do.
void TerminateWave();
void TerminateMidi();

// The installation messages DRV_CONFIGURE, DRV_QUERYCONFIGURE, DRV_INSTALL
// and DRV_REMOVE.
LRESULT DrvInstallMessage(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM param1, LPARAM param2);

// The exported entry points.
extern "C" {
LRESULT WINAPI DriverProc(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM param1, LPARAM param2);
DWORD APIENTRY wodMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);
DWORD APIENTRY widMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);
DWORD APIENTRY modMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);
DWORD APIENTRY midMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);
DWORD APIENTRY mxdMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);
DWORD APIENTRY auxMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);
}
