// Kernel-mode drivers of the emulated machine: in-process objects the service
// control manager loads when a kernel driver service starts, found by the
// file name of the service's image ("zk804040.sys").
//
// Contract:
// - Registrations are process-wide and outlive machines, so a driver can be
//   registered before the machine that boots it starts. startMachine places the
//   image file of every registered driver in System32\drivers (the machine's
//   set-up installs the drivers it has) and then starts every boot and system
//   start driver service, as a boot does.
// - load() and unload() run on the thread that starts or stops the service
//   (the booting thread at machine start, the shutting-down one at its end),
//   never two at once for one driver, and never while the service control
//   manager's lock is held, so a driver may use any platform call.
#pragma once

#include <winapi/winsvc.h>

#include <memory>
#include <string>

namespace winapi {

class KernelDriver {
 public:
  virtual ~KernelDriver() = default;
  // The driver's entry: serviceKey is the service's key below HKEY_LOCAL_MACHINE
  // ("SYSTEM\CurrentControlSet\Services\<name>"). Answers 0 when the driver
  // runs, else the error StartServiceW reports.
  virtual DWORD load(const std::u16string& serviceKey) = 0;
  // The driver's devices go away.
  virtual void unload() = 0;
};

// imageName is a file name ("zk804040.sys"), compared without case.
// Registering a name again replaces the driver for later starts.
void registerKernelDriver(const std::u16string& imageName, std::shared_ptr<KernelDriver> driver);
void unregisterKernelDriver(const std::u16string& imageName);

// For leak checks: service control manager and service handles still open,
// and database locks held (LockServiceDatabase without its unlock: 0 or 1).
size_t liveServiceHandleCount();
size_t heldServiceLockCount();

}  // namespace winapi
