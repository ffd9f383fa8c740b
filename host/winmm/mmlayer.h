// The multimedia layer's side on Linux, beyond the four services a driver
// imports (declared in <winapi/mmddk.h>): loading an installable driver by name
// and sending it messages, and the record of every callback and every message
// that reached DefDriverProc, for tests and the command-line tool.
#pragma once

#include <winapi/mmddk.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mmhost {

struct CallbackRecord {
  DWORD_PTR callback;
  DWORD flags;
  HDRVR device;
  DWORD message;
  DWORD_PTR instance;
  DWORD_PTR param1;
  DWORD_PTR param2;
  DWORD threadId;  // platform thread that made the callback
  // Where the callback came in the order it shares with the card's trace.
  uint64_t sequence = 0;
};

// The process's one sequence of events: callbacks take their numbers from it,
// and the test bench gives it to the card's trace too.
uint64_t nextSequence();

// Every DriverCallback call, delivered or not, in call order.
std::vector<CallbackRecord> callbacks();
void clearCallbacks();
// While off, callbacks are still delivered but neither recorded nor numbered:
// streaming benchmarks turn it off, as they turn off the card's trace. On
// until turned off.
void setCallbackRecording(bool on);
// Waits until at least count callbacks were recorded; false on time-out.
bool waitForCallbacks(size_t count, std::chrono::milliseconds timeout);

struct DefDriverCall {
  DWORD_PTR driverId;
  HDRVR driver;
  UINT message;
  LPARAM param1;
  LPARAM param2;
};
std::vector<DefDriverCall> defDriverCalls();
void clearDefDriverCalls();
// While set, DefDriverProc answers this for every message, so a test can tell
// its answer from the driver's own; nullopt restores its usual answers.
void setDefDriverAnswer(std::optional<LRESULT> answer);

// Tasks started through mmTaskCreate, by platform thread id: ended once the
// task's routine has returned (its thread ends with it). A thread that was
// never a task has not ended as far as these know.
bool taskEnded(DWORD threadId);
bool waitForTaskEnd(DWORD threadId, std::chrono::milliseconds timeout);

using DriverProcFn = LRESULT(WINAPI*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);
using DeviceMessageFn = DWORD(APIENTRY*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// An installable driver as the layer holds it: the module, its entry points and
// the driver handle that GetDriverModuleHandle answers for.
class InstalledDriver {
 public:
  InstalledDriver() = default;
  ~InstalledDriver();
  InstalledDriver(const InstalledDriver&) = delete;
  InstalledDriver& operator=(const InstalledDriver&) = delete;

  // LoadLibraryW(name), then DRV_LOAD, DRV_ENABLE and DRV_OPEN, as the layer does.
  // False when the module or its DriverProc is missing (see error()).
  bool open(const std::u16string& name);
  // DRV_CLOSE, DRV_DISABLE, DRV_FREE and FreeLibrary.
  void close();
  // The two halves of close: the messages, then the unload. A host that ends
  // the machine in between (which unloads every module) calls detach() instead.
  void free();
  void unload();
  void detach();
  bool isOpen() const { return module_ != nullptr; }

  LRESULT loadResult() const { return loadResult_; }
  const std::string& error() const { return error_; }
  HMODULE module() const { return module_; }
  HDRVR handle() const { return handle_; }
  DWORD_PTR driverId() const { return driverId_; }

  LRESULT driverProc(UINT message, LPARAM param1 = 0, LPARAM param2 = 0) const;
  // Device entry points; a missing one answers MMSYSERR_NOTSUPPORTED.
  DWORD wodMessage(UINT device, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) const;
  DWORD widMessage(UINT device, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) const;
  DWORD modMessage(UINT device, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) const;
  DWORD midMessage(UINT device, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) const;
  DWORD mxdMessage(UINT device, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) const;
  DWORD auxMessage(UINT device, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) const;

 private:
  static DWORD call(DeviceMessageFn fn, UINT device, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2);
  HMODULE module_ = nullptr;
  HDRVR handle_ = nullptr;
  DWORD_PTR driverId_ = 0;
  bool freed_ = false;
  LRESULT loadResult_ = 0;
  std::string error_;
  DriverProcFn driverProc_ = nullptr;
  DeviceMessageFn wod_ = nullptr, wid_ = nullptr, mod_ = nullptr, mid_ = nullptr, mxd_ = nullptr, aux_ = nullptr;
};

}  // namespace mmhost
