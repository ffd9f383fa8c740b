/*
 * Registers, starts, stops and deletes a kernel driver service through the Windows service control
 * manager. Each public function opens the manager, then the service, with handles that close
 * themselves on return, so no state is kept between calls. Starting or stopping needs an earlier
 * install, since both fail when the service cannot be opened.
 */
#include "wincard/host/service.h"

#include <windows.h>

namespace wincard {
namespace {

const wchar_t kService[] = L"zk804040";
// Not the driver's own display name: two services may not share one.
const wchar_t kDisplayName[] = L"QUELLIX VelaTone card (zkcard)";
// An NT path, resolved by the kernel when it loads the driver; it must name the same file that
// installService copies.
const wchar_t kImagePath[] = L"\\SystemRoot\\System32\\drivers\\zk804040.SYS";

// Call it right after the failing API call, before anything else can replace the thread's last
// error. Callers return its result directly, so the text is built before their Handle destructors
// run.
bool fail(std::string* failure, const char* what) {
  *failure = std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
  return false;
}

struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

}  // namespace

bool installService(const std::string& sysPath, std::string* failure) {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // The margin leaves room for what is appended: at most 219 characters plus the 21 of
  // "\drivers\zk804040.sys" make 240, below MAX_PATH (260).
  if (n == 0 || n >= MAX_PATH - 40) return fail(failure, "cannot find the system folder");
  std::wstring drivers = std::wstring(system) + L"\\drivers";
  // The result is ignored because the folder usually exists; if it is really missing, the copy
  // below fails and reports it.
  CreateDirectoryW(drivers.c_str(), nullptr);
  std::wstring source(sysPath.begin(), sysPath.end());
  // FALSE lets the copy replace a file left by an earlier install.
  if (!CopyFileW(source.c_str(), (drivers + L"\\zk804040.sys").c_str(), FALSE))
    return fail(failure, "cannot copy the kernel driver into the drivers folder");
  Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!manager.h) return fail(failure, "cannot open the service control manager");
  Handle service{CreateServiceW(manager.h, kService, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImagePath, nullptr, nullptr, nullptr,
                                nullptr, nullptr)};
  if (service.h) return true;
  if (GetLastError() != ERROR_SERVICE_EXISTS) return fail(failure, "cannot create the service");
  service.h = OpenServiceW(manager.h, kService, SERVICE_ALL_ACCESS);
  if (!service.h) return fail(failure, "cannot open the service");
  // The null arguments leave those settings as they are, including the existing display name.
  if (!ChangeServiceConfigW(service.h, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImagePath,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return fail(failure, "cannot update the service");
  return true;
}

bool startService(std::string* failure) {
  Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return fail(failure, "cannot open the service control manager");
  Handle service{OpenServiceW(manager.h, kService, SERVICE_START)};
  if (!service.h) return fail(failure, "cannot open the service");
  if (!StartServiceW(service.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return fail(failure, "cannot start the service");
  return true;
}

bool stopService(std::string* failure) {
  Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return fail(failure, "cannot open the service control manager");
  Handle service{OpenServiceW(manager.h, kService, SERVICE_STOP)};
  if (!service.h) return fail(failure, "cannot open the service");
  SERVICE_STATUS status;
  if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    return fail(failure, "cannot stop the service");
  return true;
}

bool removeService(std::string* failure) {
  Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return fail(failure, "cannot open the service control manager");
  Handle service{OpenServiceW(manager.h, kService, SERVICE_STOP | DELETE)};
  if (!service.h) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    return fail(failure, "cannot open the service");
  }
  SERVICE_STATUS status;
  // The result is ignored: a service that is not running cannot be stopped, yet must still be
  // deleted.
  ControlService(service.h, SERVICE_CONTROL_STOP, &status);
  // Deletion only marks the service; the entry goes once it has stopped and its last open handle
  // closes, so an earlier mark counts as success.
  if (!DeleteService(service.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    return fail(failure, "cannot delete the service");
  return true;
}

}  // namespace wincard
