// The installable-driver entry point, library start-up and shut-down, the
// string loader and the library-wide state.
#include "core/driver.h"

#include "core/devlist.h"
#include "core/kernel.h"

#include <cstring>

HMODULE ghModule = nullptr;
HANDLE hHeap = nullptr;
HMODULE ghLangDLL = nullptr;
CRITICAL_SECTION mmDrvCritSec;
CRITICAL_SECTION mxdDevCritSec;
const WCHAR DriverName[10] = WSTR("zk804040");
const WCHAR gszHelpFile[] = WSTR("zk8040.hlp");
BYTE bInstall = 0;

// mmDrvCritSec is live only between a successful initialisation and
// termination; a failed one must not be deleted again.
static BOOL bCritSecLive = FALSE;

void TerminateWave() {}
void TerminateMidi() {}

DWORD DrvLibInit(HMODULE module, DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      hHeap = GetProcessHeap();
      if (hHeap == nullptr) return 0;
      DisableThreadLibraryCalls(module);
      InitializeCriticalSection(&mmDrvCritSec);
      InitializeCriticalSection(&mxdDevCritSec);
      bCritSecLive = TRUE;
      if (sndFindDevices() == MMSYSERR_NOERROR) return 1;
      DeleteCriticalSection(&mxdDevCritSec);
      DeleteCriticalSection(&mmDrvCritSec);
      bCritSecLive = FALSE;
      return 0;

    case DLL_PROCESS_DETACH:
      TerminateMidi();
      TerminateWave();
      if (bCritSecLive) {
        DeleteCriticalSection(&mxdDevCritSec);
        DeleteCriticalSection(&mmDrvCritSec);
        bCritSecLive = FALSE;
      }
      return 1;

    default:
      return 1;
  }
}

void InternalLoadString(INT stringId, LPWSTR buffer, DWORD capacity) {
  // A capacity of 0 would make LoadStringW hand back a pointer into the
  // module instead of a copy.
  if (ghLangDLL == nullptr || buffer == nullptr || capacity == 0) return;
  std::memset(buffer, 0, capacity * sizeof(WCHAR));
  if (stringId != 0) LoadStringW(ghLangDLL, (UINT)stringId, buffer, (int)capacity);
}

void sndLoadProductName(WCHAR* productName) {
  DWORD stringId;
  std::memcpy(&stringId, productName, sizeof(stringId));
  InternalLoadString((INT)stringId, productName, CAPS_PNAME_CHARS);
}

static LRESULT DrvIdentify(LPARAM param1) {
  DriverIdentifyRecord* record = (DriverIdentifyRecord*)param1;
  if (record == nullptr || record->Size != sizeof(DriverIdentifyRecord)) return 0;
  record->Signature = DRIVER_SIGNATURE;
  return 1;
}

extern "C" LRESULT WINAPI DriverProc(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM param1,
                                     LPARAM param2) {
  switch (message) {
    case DRV_LOAD:
      ghModule = GetDriverModuleHandle(driver);
      // A failed initialisation still loads, with no devices, so the
      // configuration messages keep working.
      DrvLibInit(ghModule, DLL_PROCESS_ATTACH);
      ghLangDLL = LoadLibraryW(WSTR("qlres32.dll"));
      return ghLangDLL != nullptr ? 1 : 0;

    case DRV_FREE:
      DrvLibInit(ghModule, DLL_PROCESS_DETACH);
      if (ghLangDLL != nullptr) {
        FreeLibrary(ghLangDLL);
        // No text may be read from the released module.
        ghLangDLL = nullptr;
      }
      return 1;

    case DRV_ENABLE:
    case DRV_OPEN:
    case DRV_CLOSE:
    case DRV_DISABLE:
      return 1;

    case DRV_CONFIGURE:
    case DRV_QUERYCONFIGURE:
    case DRV_INSTALL:
    case DRV_REMOVE:
      return DrvInstallMessage(driverId, driver, message, param1, param2);

    case DRV_IDENTIFY:
      return DrvIdentify(param1);

    default:
      return DefDriverProc(driverId, driver, message, param1, param2);
  }
}
