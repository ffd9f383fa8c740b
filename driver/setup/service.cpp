// The kernel-mode driver's service: creation, start, stop, state and deletion
// through the service control manager, and the card's two vendor requests
// after each start from the configuration code.
#include "setup/setup.h"

#include "core/devio.h"
#include "core/devlist.h"
#include "core/kernel.h"

// Installs, starts, stops and deletes the driver through the service control manager, with all
// state carried in the caller's RegAccessRecord. DrvCreateServicesNode has to come first, because
// it fills in the service name and manager handle through which the other routines open the
// service. Those routines take a service handle of their own and close it before returning, while
// the manager handle stays open until DrvCloseServiceManager. DrvConfigureDriver chains creation,
// parameter callback, start and card requests; DrvRemoveDriver chains state check, stop and
// deletion.
static const WCHAR gszDisplayName[] = WSTR("QUELLIX VelaTone");
static const WCHAR gszImagePrefix[] = WSTR("\\SystemRoot\\System32\\drivers\\");
static const WCHAR gszImageSuffix[] = WSTR(".SYS");
static const WCHAR gszGroupSynth[] = WSTR("Synthesizer Drivers");
static const WCHAR gszGroupBase[] = WSTR("Base");
// An empty dependency list: one empty string, then the list's end.
static const WCHAR gszNoDependencies[] = WSTR("\0");

enum : DWORD { DRIVER_KIND_SYNTH = 2, CARD_PARAMETER = 2 };

// The manager refuses while another program holds the lock; that program
// normally lets go within moments, but one that never does must not hang the
// control panel, so the wait is bounded.
static SC_LOCK DrvLockServiceDatabase(SC_HANDLE manager) {
  for (DWORD attempt = 0;; ++attempt) {
    SC_LOCK lock = LockServiceDatabase(manager);
    if (lock != nullptr) return lock;
    // With 20 attempts and 100 ms between them, the last failure comes after 19 sleeps, about 1.9
    // seconds. Any error other than a held lock ends the wait at once.
    if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || attempt + 1 >= SERVICE_LOCK_ATTEMPTS) return nullptr;
    Sleep(SERVICE_LOCK_RETRY_MS);
  }
}

SC_HANDLE DrvOpenService(RegAccessRecord* access) {
  return OpenServiceW(access->hServiceManager, access->ServiceName, SERVICE_ALL_ACCESS);
}

BOOL DrvCloseService(RegAccessRecord* access, SC_HANDLE service) { return CloseServiceHandle(service); }

BOOL DrvCreateServicesNode(LPCWSTR serviceName, DWORD driverKind, RegAccessRecord* access, BOOL create) {
  // Only the pointer is kept, so the caller's string must outlive every later use of the record.
  access->ServiceName = serviceName;
  if (access->hServiceManager == nullptr) {
    access->hServiceManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (access->hServiceManager == nullptr) return FALSE;
  }

  SC_HANDLE service = DrvOpenService(access);
  // Only a missing service leads to creation; any other open error, such as denied access, leaves
  // the handle null and fails below.
  if (service == nullptr && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST && create) {
    WCHAR imagePath[MAX_PATH];
    int length = lstrlenW(gszImagePrefix) + lstrlenW(serviceName) + lstrlenW(gszImageSuffix);
    // The length leaves out the terminating null, hence >= here. Prefix and suffix take 29 + 4
    // characters, so a name of 226 gives 259 and just fits with its null.
    if (length >= MAX_PATH) {
      SetLastError(ERROR_INVALID_NAME);
      return FALSE;
    }
    lstrcpyW(imagePath, gszImagePrefix);
    lstrcatW(imagePath, serviceName);
    lstrcatW(imagePath, gszImageSuffix);

    SC_LOCK lock = DrvLockServiceDatabase(access->hServiceManager);
    if (lock == nullptr) return FALSE;
    service = CreateServiceW(access->hServiceManager, serviceName, gszDisplayName, SERVICE_ALL_ACCESS,
                             SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, imagePath,
                             driverKind == DRIVER_KIND_SYNTH ? gszGroupSynth : gszGroupBase, nullptr,
                             gszNoDependencies, nullptr, nullptr);
    // Unlocking may overwrite the last error, so the creation's own error is saved and put back
    // for the caller.
    DWORD error = GetLastError();
    UnlockServiceDatabase(lock);
    SetLastError(error);
  }
  if (service == nullptr) return FALSE;

  SERVICE_STATUS status;
  if (!QueryServiceStatus(service, &status) || status.dwServiceType != SERVICE_KERNEL_DRIVER) {
    // Some other kind of service holds the name: nothing here may touch it.
    CloseServiceHandle(access->hServiceManager);
    // Null lets a later DrvCreateServicesNode reopen the manager and keeps DrvCloseServiceManager
    // from closing the handle twice.
    access->hServiceManager = nullptr;
    DrvCloseService(access, service);
    return FALSE;
  }
  DrvCloseService(access, service);
  return TRUE;
}

void DrvCloseServiceManager(RegAccessRecord* access) {
  if (access->hServiceManager != nullptr) {
    CloseServiceHandle(access->hServiceManager);
    access->hServiceManager = nullptr;
  }
  if (access->TempFileName[0] != 0) DeleteFileW(access->TempFileName);
}

BOOL DrvDeleteServicesNode(RegAccessRecord* access) {
  SC_HANDLE service = DrvOpenService(access);
  // A service that is already absent counts as deleted.
  if (service == nullptr) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  BOOL deleted = FALSE;
  SC_LOCK lock = DrvLockServiceDatabase(access->hServiceManager);
  if (lock != nullptr) {
    // This only marks the service for deletion; the entry goes once the driver has stopped and
    // every open handle to it is closed.
    deleted = DeleteService(service);
    DWORD error = GetLastError();
    UnlockServiceDatabase(lock);
    SetLastError(error);
  }
  DrvCloseService(access, service);
  return deleted;
}

BOOL DrvLoadKernelDriver(RegAccessRecord* access) {
  SC_HANDLE service = DrvOpenService(access);
  if (service == nullptr) return FALSE;
  BOOL result;
  if (StartServiceW(service, 0, nullptr)) {
    // Running now: load it with the system from now on.
    result = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_SYSTEM_START, SERVICE_NO_CHANGE, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    // A driver that was already running counts as success, and its start type is left as it is.
    result = GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
  }
  DrvCloseService(access, service);
  return result;
}

BOOL DrvUnloadKernelDriver(RegAccessRecord* access) {
  SC_HANDLE service = DrvOpenService(access);
  if (service == nullptr) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  // The start type changes first: if that fails no stop is sent, and if the stop fails the driver
  // still stays out of the next system start.
  BOOL result = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (result && DrvIsDriverLoaded(access)) {
    SERVICE_STATUS status;
    result = ControlService(service, SERVICE_CONTROL_STOP, &status);
  }
  DrvCloseService(access, service);
  return result;
}

BOOL DrvIsDriverLoaded(RegAccessRecord* access) {
  SC_HANDLE service = DrvOpenService(access);
  if (service == nullptr) return FALSE;
  SERVICE_STATUS status;
  // A stopping driver still counts as loaded; one that is paused or still starting does not.
  BOOL loaded = QueryServiceStatus(service, &status) && status.dwServiceType == SERVICE_KERNEL_DRIVER &&
                (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_STOP_PENDING);
  DrvCloseService(access, service);
  return loaded;
}

BOOL DrvConfigureDriver(RegAccessRecord* access, LPCWSTR serviceName, DWORD driverKind,
                        DrvParameterCallback callback, PVOID argument) {
  if (!DrvCreateServicesNode(serviceName, driverKind, access, TRUE)) return FALSE;
  // The callback runs before the joystick value is read below, so a value it has just written
  // reaches the card.
  if (callback != nullptr) callback(argument);

  // The value's type is not examined: whatever 4 bytes are there go to the card.
  DWORD joystick = 0;
  HKEY device = DrvOpenRegKey(access->ServiceName, gszDevice0);
  if (device != nullptr) {
    DWORD size = sizeof joystick;
    DWORD type = REG_NONE;
    // A value longer than 4 bytes fails with ERROR_MORE_DATA and is sent as 0, like a missing one.
    if (RegQueryValueExW(device, gszJoystick, nullptr, &type, (LPBYTE)&joystick, &size) != ERROR_SUCCESS)
      joystick = 0;
    RegCloseKey(device);
  }

  if (!DrvLoadKernelDriver(access)) return FALSE;

  HANDLE aux = INVALID_HANDLE_VALUE;
  // The driver already runs here, so a failed open or request does not change the result.
  if (sndOpenDev(DEVTYPE_AUX, 0, &aux, GENERIC_READ | GENERIC_WRITE) == MMSYSERR_NOERROR) {
    DWORD parameter = CARD_PARAMETER;
    DWORD returned = 0;
    DeviceIoControl(aux, IOCTL_CARD_SET_JOYSTICK, &joystick, sizeof joystick, nullptr, 0, &returned, nullptr);
    DeviceIoControl(aux, IOCTL_CARD_SET_PARAMETER, &parameter, sizeof parameter, nullptr, 0, &returned, nullptr);
    CloseHandle(aux);
  }
  return TRUE;
}

DWORD DrvRemoveDriver(RegAccessRecord* access) {
  // The state must be taken before the stop and the deletion, since it decides between
  // DRVCNF_RESTART and DRVCNF_OK afterwards.
  BOOL wasRunning = DrvIsDriverLoaded(access);
  if (wasRunning) DrvUnloadKernelDriver(access);
  if (!DrvDeleteServicesNode(access)) return DRVCNF_CANCEL;
  return wasRunning ? DRVCNF_RESTART : DRVCNF_OK;
}
