// Opening kernel devices, the control-request routines and the translation of
// error codes into status codes.
#include "direct.h"

#include <winapi/io.h>
#include <winapi/machine.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace coretest {
namespace {

using testbench::Bench;
using winapi::RequestKind;
using winapi::RequestPtr;

struct TranslateCase {
  const char* label;
  DWORD error;
  MMRESULT status;
};

// Codes without a row of their own fall back to MMSYSERR_ERROR, even close relatives:
// ERROR_NOT_ENOUGH_MEMORY gives MMSYSERR_NOMEM while ERROR_OUTOFMEMORY gives the general error.
// ERROR_IO_PENDING counts as success.
const TranslateCase kTranslateCases[] = {
    {"success", ERROR_SUCCESS, MMSYSERR_NOERROR},
    {"still in progress", ERROR_IO_PENDING, MMSYSERR_NOERROR},
    {"invalid function", ERROR_INVALID_FUNCTION, MMSYSERR_NOTSUPPORTED},
    {"not supported", ERROR_NOT_SUPPORTED, MMSYSERR_NOTSUPPORTED},
    {"access denied", ERROR_ACCESS_DENIED, MMSYSERR_BADDEVICEID},
    {"not enough memory", ERROR_NOT_ENOUGH_MEMORY, MMSYSERR_NOMEM},
    {"insufficient buffer", ERROR_INSUFFICIENT_BUFFER, MMSYSERR_INVALPARAM},
    {"busy", ERROR_BUSY, MMSYSERR_ALLOCATED},
    {"invalid parameter has no row", ERROR_INVALID_PARAMETER, MMSYSERR_ERROR},
    {"invalid data has no row", ERROR_INVALID_DATA, MMSYSERR_ERROR},
    {"out of memory has no row", ERROR_OUTOFMEMORY, MMSYSERR_ERROR},
    {"aborted has no row", ERROR_OPERATION_ABORTED, MMSYSERR_ERROR},
};

TEST(TranslateStatusTest, MapsEveryRow) {
  for (const auto& c : kTranslateCases) {
    SCOPED_TRACE(c.label);
    // The routine takes no argument and reads the thread's last error, so nothing that could
    // change that error may stand between this line and the call.
    SetLastError(c.error);
    EXPECT_EQ(sndTranslateStatus(), c.status);
  }
}

// A device of the test's own: records what each open asked for, and answers
// control requests at once or holds them until the test completes them.
class ProbeDevice : public winapi::DeviceObject {
 public:
  struct Open {
    DWORD access;
    bool overlapped;
  };

  // The mutex guards the probe's own fields. The paths that complete a request unlock first, so
  // that completion does not run under the mutex; the holding path returns without completing, and
  // its lock ends with the scope.
  void dispatch(const RequestPtr& request) override {
    std::unique_lock lock(mutex_);
    switch (request->kind()) {
      case RequestKind::Create:
        opens_.push_back({request->access(), request->overlapped()});
        lock.unlock();
        request->complete(0, 0);
        return;
      case RequestKind::Control:
        if (hold_) {
          // There is one slot, so a second held request would replace the first. A test may hold
          // one control request at a time.
          held_ = request;
          changed_.notify_all();
          return;
        }
        lock.unlock();
        answer(request, 0);
        return;
      // Other kinds, such as the Cleanup of a close, succeed at once with no bytes, even while
      // control requests are being held.
      default:
        lock.unlock();
        request->complete(0, 0);
        return;
    }
  }

  // Ends the caller's wait with an error when a handle is closed under a held request. It does not
  // touch the probe's fields and so needs no lock.
  void cancel(const RequestPtr& request) override { request->complete(ERROR_OPERATION_ABORTED, 0); }

  // Call this before the request is made; one that has already been dispatched was answered at
  // once.
  void holdControls() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Waits for a held control request; null on time-out.
  RequestPtr waitHeld() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a request that arrived ahead of this call is
    // found too. The time limit keeps a failing test from hanging.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ != nullptr; });
    // Moving the request out empties the slot, so the next call waits for a new one.
    return std::move(held_);
  }
  // Success fills the output with kAnswer.
  static void answer(const RequestPtr& request, DWORD error) {
    // An output too small for the 4 bytes still succeeds but reports zero bytes. A set request,
    // which has no output, takes that path.
    if (error == 0 && request->outputSize() >= sizeof(kAnswer)) {
      std::memcpy(request->output(), &kAnswer, sizeof(kAnswer));
      request->complete(0, sizeof(kAnswer));
    } else {
      request->complete(error, 0);
    }
  }
  // Returns a copy made under the mutex, so the caller can index it while more opens arrive.
  std::vector<Open> opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }

  static constexpr DWORD kAnswer = 0x5EC0DA7A;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Open> opens_;
  bool hold_ = false;
  RequestPtr held_;
};

// Registers a probe under a device name for the life of the object.
class ProbeRegistration {
 public:
  explicit ProbeRegistration(std::u16string name) : name_(std::move(name)) {
    // Uses the member, because the parameter has already been moved from. Both members are
    // initialised before this body runs.
    winapi::registerDevice(name_, device_);
  }
  ~ProbeRegistration() { winapi::unregisterDevice(name_); }
  ProbeDevice& device() { return *device_; }

 private:
  std::u16string name_;
  std::shared_ptr<ProbeDevice> device_ = std::make_shared<ProbeDevice>();
};

class DeviceOpenTest : public DirectCoreTest {};

TEST_F(DeviceOpenTest, AccessDecidesTheOverlappedAttribute) {
  Bench& b = bench();
  ProbeRegistration probe(u"zkProbe");
  // The registry entry makes the driver list the name, and the registration above puts a device
  // behind it. An open through sndOpenDev needs both, and the discovery below in between.
  b.setDword(devicesKey(u"Device0"), u"zkProbe", DEVTYPE_AUX);
  ASSERT_EQ(sndFindDevices(), MMSYSERR_NOERROR);

  struct Case {
    const char* label;
    DWORD access;
    bool overlapped;
  };
  const Case cases[] = {
      {"read alone is synchronous", GENERIC_READ, false},
      {"read and write is overlapped", GENERIC_READ | GENERIC_WRITE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The probe keeps adding to its record across the cases, so each case compares with the count
    // before its own open.
    size_t before = probe.device().opens().size();
    HANDLE handle = nullptr;
    ASSERT_EQ(sndOpenDev(DEVTYPE_AUX, 0, &handle, c.access), MMSYSERR_NOERROR);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    auto opens = probe.device().opens();
    ASSERT_EQ(opens.size(), before + 1);
    EXPECT_EQ(opens.back().access, c.access);
    // The access asked for decides this: read alone arrives as a synchronous open, read with write
    // as an overlapped one.
    EXPECT_EQ(opens.back().overlapped, c.overlapped);
    CloseHandle(handle);
  }
}

TEST_F(DeviceOpenTest, OverlappedHandleDoesNotBlockOnAPendingRequest) {
  Bench& b = bench(withCard());
  ASSERT_EQ(sndFindDevices(), MMSYSERR_NOERROR);
  HANDLE handle;
  ASSERT_EQ(sndOpenDev(DEVTYPE_AUX, 0, &handle, GENERIC_READ | GENERIC_WRITE), MMSYSERR_NOERROR);

  // Set after the open and limited to one control code, so it holds just the request below.
  b.card().script().pend({u"zkAux0", RequestKind::Control, IOCTL_AUX_GET_VOLUME});
  KernelVolume volume{};
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  // If sndOpenDev had made a synchronous handle, this call would not return, since the release
  // comes later on the same thread.
  EXPECT_FALSE(DeviceIoControl(handle, IOCTL_AUX_GET_VOLUME, nullptr, 0, &volume, sizeof volume, &returned,
                               &overlapped));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  b.card().script().release();
  EXPECT_TRUE(GetOverlappedResult(handle, &overlapped, &returned, TRUE));
  EXPECT_EQ(returned, sizeof volume);
  CloseHandle(overlapped.hEvent);
  CloseHandle(handle);
}

TEST_F(DeviceOpenTest, FailuresLeaveTheInvalidHandle) {
  struct Case {
    const char* label;
    DWORD index;
    DWORD createError;  // 0: the card accepts the open
    bool registered;    // whether the device object exists
    MMRESULT status;
  };
  const Case cases[] = {
      {"index beyond the list", 1, 0, true, MMSYSERR_BADDEVICEID},
      {"device refuses a second user", 0, ERROR_BUSY, true, MMSYSERR_ALLOCATED},
      {"access denied", 0, ERROR_ACCESS_DENIED, true, MMSYSERR_BADDEVICEID},
      {"device object missing", 0, 0, false, MMSYSERR_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without a card, the name is written to the registry by hand. Discovery then lists a device
    // that has no object behind it, and the open itself fails.
    Bench& b = bench(c.registered ? withCard() : noCard());
    if (!c.registered) b.setDword(devicesKey(u"Device0"), u"zkAux0", DEVTYPE_AUX);
    ASSERT_EQ(sndFindDevices(), MMSYSERR_NOERROR);
    if (c.createError) b.card().script().fail({u"zkAux0", RequestKind::Create, std::nullopt}, c.createError);
    // Counted after discovery, so the comparison below measures sndOpenDev alone.
    size_t handles = b.liveHandles();

    // Starts as a junk value, so the check below proves that the routine stored
    // INVALID_HANDLE_VALUE itself and did not leave the variable as it was.
    HANDLE handle = reinterpret_cast<HANDLE>(uintptr_t(0x1234));
    EXPECT_EQ(sndOpenDev(DEVTYPE_AUX, c.index, &handle, GENERIC_READ | GENERIC_WRITE), c.status);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(b.liveHandles(), handles);
    reset();
  }
}

TEST_F(DeviceOpenTest, DeviceNameOf79CharactersFits) {
  const std::u16string name(79, u'D');
  Bench& b = bench();
  ProbeRegistration probe(name);
  b.setDword(devicesKey(u"Device0"), name, DEVTYPE_AUX);
  ASSERT_EQ(sndFindDevices(), MMSYSERR_NOERROR);
  HANDLE handle;
  ASSERT_EQ(sndOpenDev(DEVTYPE_AUX, 0, &handle, GENERIC_READ), MMSYSERR_NOERROR);
  EXPECT_EQ(probe.device().opens().size(), 1u);
  CloseHandle(handle);
}

class OneShotRequestTest : public DirectCoreTest {};

TEST_F(OneShotRequestTest, OpensSynchronouslyAndClosesInEveryCase) {
  struct Case {
    const char* label;
    bool get;
    DWORD error;  // scripted failure of the control request, 0 for none
    MMRESULT status;
  };
  const Case cases[] = {
      {"get succeeds", true, 0, MMSYSERR_NOERROR},
      {"set succeeds", false, 0, MMSYSERR_NOERROR},
      {"get refused", true, ERROR_NOT_SUPPORTED, MMSYSERR_NOTSUPPORTED},
      {"set with a short buffer", false, ERROR_INSUFFICIENT_BUFFER, MMSYSERR_INVALPARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench& b = bench(withCard());
    ASSERT_EQ(sndFindDevices(), MMSYSERR_NOERROR);
    DWORD code = c.get ? IOCTL_AUX_GET_VOLUME : IOCTL_AUX_SET_VOLUME;
    // The rule names the same code the case sends, so the open and the close are left alone and
    // still appear in the trace.
    if (c.error) b.card().script().fail({u"zkAux0", RequestKind::Control, code}, c.error);
    b.card().aux().setVolumeRecord(0x12340000, 0x56780000);
    size_t handles = b.liveHandles();

    // Differs from the record set on the device, so a get that succeeds must be seen to overwrite
    // it.
    KernelVolume volume{0xAAAA0000, 0xBBBB0000};
    MMRESULT status = c.get ? sndGetData(DEVTYPE_AUX, 0, sizeof volume, &volume, code)
                            : sndSetData(DEVTYPE_AUX, 0, sizeof volume, &volume, code);
    EXPECT_EQ(status, c.status);
    // The routine opens a handle of its own for the one request, and must have closed it even when
    // the request failed.
    EXPECT_EQ(b.liveHandles(), handles);

    auto trace = b.trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].kind, RequestKind::Create);
    EXPECT_EQ(trace[0].access, GENERIC_READ);
    EXPECT_EQ(trace[1].kind, RequestKind::Control);
    EXPECT_EQ(trace[1].code, code);
    // A get sends no input and asks for 8 bytes; a set sends 8 bytes and asks for none. Requests
    // failed by the script are traced with these sizes too.
    EXPECT_EQ(trace[1].inputSize, c.get ? 0u : 8u);
    EXPECT_EQ(trace[1].outputSize, c.get ? 8u : 0u);
    EXPECT_EQ(trace[2].kind, RequestKind::Cleanup);
    if (c.get && c.error == 0) {
      EXPECT_EQ(volume.Left, 0x12340000u);
      EXPECT_EQ(volume.Right, 0x56780000u);
    }
    reset();
  }
}

TEST_F(OneShotRequestTest, NoDeviceAnswersBadIdWithoutOpening) {
  Bench& b = bench(withCard());
  ASSERT_EQ(sndFindDevices(), MMSYSERR_NOERROR);
  KernelVolume volume{};
  // The index is one past the single aux device, and the type 7 below has no entry at all. The
  // empty trace shows that both are refused from the list, before any open.
  EXPECT_EQ(sndGetData(DEVTYPE_AUX, 1, sizeof volume, &volume, IOCTL_AUX_GET_VOLUME), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(sndSetData(DEVTYPE_AUX, 1, sizeof volume, &volume, IOCTL_AUX_SET_VOLUME), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(sndGetData(7, 0, sizeof volume, &volume, IOCTL_AUX_GET_VOLUME), MMSYSERR_BADDEVICEID);
  EXPECT_TRUE(b.trace().empty());
}

// The routines for handles a client holds, on a real overlapped handle.
class HandleRequestTest : public DirectCoreTest {
 protected:
  // Opens the device directly, so these tests need neither discovery nor the driver's list. A
  // failed open is reported but does not end the test, and the caller closes the handle.
  HANDLE openOverlapped(const std::u16string& device) {
    HANDLE handle = CreateFileW((u"\\\\.\\" + device).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    return handle;
  }
};

TEST_F(HandleRequestTest, EventStateAfterARequestThatCompletesAtOnce) {
  Bench& b = bench(withCard());
  HANDLE handle = openOverlapped(u"zkAux0");
  // With an auto-reset event each successful wait also clears it, so the check after the set
  // leaves it unsignalled for the get.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset

  KernelVolume set{0x11110000, 0x22220000};
  ASSERT_EQ(sndSetHandleData(handle, sizeof set, &set, IOCTL_AUX_SET_VOLUME, event), MMSYSERR_NOERROR);
  EXPECT_EQ(b.card().aux().volumeRecord(), std::make_pair(DWORD(0x11110000), DWORD(0x22220000)));
  // Left as the request left it: signalled.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  KernelVolume get{};
  ASSERT_EQ(sndGetHandleData(handle, sizeof get, &get, IOCTL_AUX_GET_VOLUME, event), MMSYSERR_NOERROR);
  EXPECT_EQ(get.Left, 0x11110000u);
  EXPECT_EQ(get.Right, 0x22220000u);
  // The last alertable wait consumed the signal.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  CloseHandle(event);
  CloseHandle(handle);
}

std::atomic<int> gApcRuns{0};
void CALLBACK countApc(ULONG_PTR) { gApcRuns++; }

TEST_F(HandleRequestTest, RunTheCallingThreadsQueuedRoutines) {
  bench(withCard());
  HANDLE handle = openOverlapped(u"zkAux0");
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (bool get : {false, true}) {
    SCOPED_TRACE(get ? "get" : "set");
    gApcRuns = 0;
    // Routines queued to a thread run when that thread waits alertably. They are queued before the
    // call, so a count of 2 afterwards proves that it made such a wait, although the request
    // completes at once.
    ASSERT_NE(QueueUserAPC(countApc, GetCurrentThread(), 0), 0u);
    ASSERT_NE(QueueUserAPC(countApc, GetCurrentThread(), 0), 0u);
    KernelVolume volume{};
    MMRESULT status = get ? sndGetHandleData(handle, sizeof volume, &volume, IOCTL_AUX_GET_VOLUME, event)
                          : sndSetHandleData(handle, sizeof volume, &volume, IOCTL_AUX_SET_VOLUME, event);
    EXPECT_EQ(status, MMSYSERR_NOERROR);
    EXPECT_EQ(gApcRuns.load(), 2);
  }
  CloseHandle(event);
  CloseHandle(handle);
}

TEST_F(HandleRequestTest, WaitForAPendingRequest) {
  struct Case {
    const char* label;
    bool get;
    DWORD error;  // how the device completes the request
    MMRESULT status;
  };
  const Case cases[] = {
      {"get completes", true, 0, MMSYSERR_NOERROR},
      {"set completes", false, 0, MMSYSERR_NOERROR},
      {"get fails later", true, ERROR_NOT_SUPPORTED, MMSYSERR_NOTSUPPORTED},
      {"set fails later", false, ERROR_BUSY, MMSYSERR_ALLOCATED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench();
    ProbeRegistration probe(u"zkProbe");
    probe.device().holdControls();
    HANDLE handle = openOverlapped(u"zkProbe");
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    DWORD buffer = 0;
    // Atomic because this thread reads it while the caller is still running. The status is a plain
    // variable and is read after the join.
    std::atomic<bool> returned{false};
    // A value that no case expects, so a status that was not stored would show.
    MMRESULT status = 0xFFFF;
    // The routine blocks until the request completes, so it runs on its own thread while this one
    // plays the device.
    std::thread caller([&] {
      status = c.get ? sndGetHandleData(handle, sizeof buffer, &buffer, IOCTL_AUX_GET_VOLUME, event)
                     : sndSetHandleData(handle, sizeof buffer, &buffer, IOCTL_AUX_SET_VOLUME, event);
      returned = true;
    });
    RequestPtr request = probe.device().waitHeld();
    EXPECT_NE(request, nullptr);
    // The device still holds the request: the routine must still be waiting.
    EXPECT_FALSE(returned);
    if (request) {
      ProbeDevice::answer(request, c.error);
    } else {
      // Without this, a request that was not seen in time could leave the caller waiting and the
      // join below would hang.
      CloseHandle(handle);  // cancels whatever the caller waits for
      handle = nullptr;
    }
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(status, c.status);
    // The buffer gets kAnswer from a get that succeeds. A set has no output and a failed get
    // writes none, so it stays 0.
    EXPECT_EQ(buffer, c.get && c.error == 0 ? ProbeDevice::kAnswer : 0u);
    CloseHandle(event);
    if (handle) CloseHandle(handle);
    reset();
  }
}

TEST_F(HandleRequestTest, ImmediateFailureIsTranslated) {
  Bench& b = bench(withCard());
  HANDLE handle = openOverlapped(u"zkAux0");
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // No code is given, so one rule covers both the set and the get, and 2 is one failure for each.
  b.card().script().fail({u"zkAux0", RequestKind::Control, std::nullopt}, ERROR_ACCESS_DENIED, 2);
  KernelVolume volume{};
  EXPECT_EQ(sndSetHandleData(handle, sizeof volume, &volume, IOCTL_AUX_SET_VOLUME, event), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(sndGetHandleData(handle, sizeof volume, &volume, IOCTL_AUX_GET_VOLUME, event), MMSYSERR_BADDEVICEID);
  CloseHandle(event);
  CloseHandle(handle);
}

}  // namespace
}  // namespace coretest
