// The installation messages: DRV_CONFIGURE, DRV_QUERYCONFIGURE, DRV_INSTALL and
// DRV_REMOVE. Each opens the service control manager first (without creating
// the service) and releases it last, so it is never kept between messages.
#include "core/driver.h"
#include "setup/dialogs.h"
#include "setup/setup.h"

LRESULT DrvInstallMessage(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM param1, LPARAM param2) {
  LRESULT result = 0;
  DrvCreateServicesNode(DriverName, DRIVER_KIND, &RegAccess, FALSE);
  switch (message) {
    case DRV_CONFIGURE:
      result = DrvConfig((HWND)param1, ghModule);
      break;

    case DRV_QUERYCONFIGURE:
      result = RegAccess.hServiceManager != nullptr ? 1 : 0;
      break;

    case DRV_INSTALL:
      if (RegAccess.hServiceManager == nullptr) break;
      DrvCloseServiceManager(&RegAccess);
      // The service is created when the configuration dialog that follows is confirmed.
      if (drvproc_create_keys() != 0) return DRVCNF_CANCEL;
      bInstall = 1;
      return DRVCNF_OK;

    case DRV_REMOVE:
      if (RegAccess.hServiceManager == nullptr) break;
      drvproc_RemoveMixerFromStartMenu();
      result = ConfigRemove((HWND)param1);
      break;

    default:
      result = DefDriverProc(driverId, driver, message, param1, param2);
      break;
  }
  DrvCloseServiceManager(&RegAccess);
  return result;
}
