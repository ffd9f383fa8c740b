// Conformance of the I/O manager: device handles, synchronous and overlapped
// requests, completion routines and cancellation at close.
#include <winapi/io.h>
#include <winapi/machine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using winapi::RequestKind;
using winapi::RequestPtr;

// Holds every read, write and control request until the test completes it;
// answers creates at once, refusing a second opener when exclusive.
class HoldingDevice : public winapi::DeviceObject {
 public:
  // The mutex stays held while creates, cleanups and at-once requests complete, so a completion
  // reached from here must not come back into this device on the same thread. The other requests
  // are completed with the mutex released.
  void dispatch(const RequestPtr& request) override {
    std::lock_guard guard(mutex_);
    switch (request->kind()) {
      case RequestKind::Create:
        // A refused create leaves opens_ alone, because a refused open is expected to bring no
        // cleanup that would take the count back down.
        if (exclusive && opens_ > 0) {
          request->complete(ERROR_BUSY, 0);
        } else {
          ++opens_;
          request->complete(0, 0);
        }
        return;
      case RequestKind::Cleanup:
        --opens_;
        ++cleanups;
        request->complete(0, 0);
        return;
      default:
        if (completeAtOnce) {
          finish(request);
          return;
        }
        // The request stays unended after dispatch returns, so a synchronous call goes on waiting
        // and an overlapped one is left pending until completeOldest() or cancel() takes it out of
        // the queue.
        held_.push_back(request);
        arrived_.notify_all();
    }
  }
  // Whoever takes the request out of held_ under the mutex is the one to end it. If
  // completeOldest() has already popped it, the search finds nothing and returns without
  // completing, so the request is not ended a second time.
  void cancel(const RequestPtr& request) override {
    std::lock_guard guard(mutex_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (*it == request) {
        held_.erase(it);
        ++cancelled;
        request->complete(ERROR_OPERATION_ABORTED, 0);
        return;
      }
    }
  }
  // Completes the oldest held request as the device would.
  bool completeOldest() {
    RequestPtr request;
    {
      std::lock_guard guard(mutex_);
      if (held_.empty()) return false;
      request = held_.front();
      held_.pop_front();
    }
    // Completing after the lock is released leaves a window in which the request is in nobody's
    // queue but not yet ended. CloseRacingTheLastCompletionEndsTheRequestOnce relies on a close
    // coping with that window.
    finish(request);
    return true;
  }
  size_t heldCount() {
    std::lock_guard guard(mutex_);
    return held_.size();
  }
  // Lets a test know that a request issued on another thread has reached the device. It returns
  // false after ten seconds, so a request that does not arrive fails the test instead of hanging
  // it.
  bool waitForHeld(size_t count) {
    std::unique_lock guard(mutex_);
    return arrived_.wait_for(guard, std::chrono::seconds(10), [&] { return held_.size() >= count; });
  }

  // Tests set these three switches before issuing the requests they affect. The error is read when
  // a request finishes, not when it arrives.
  bool exclusive = false;
  bool completeAtOnce = false;
  DWORD error = 0;
  int cancelled = 0;
  int cleanups = 0;

 private:
  // Reads fill their buffer with 0xAB; controls echo their input into their output.
  void finish(const RequestPtr& request) {
    // The output is written even when error is set, and only the reported count drops to 0.
    // BufferedOutputReachesCallerOnlyOnSuccess needs this: the data is there, and the test checks
    // that it is not passed on.
    DWORD count = 0;
    if (request->kind() == RequestKind::Read) {
      std::memset(request->output(), 0xAB, request->outputSize());
      count = request->outputSize();
    } else if (request->kind() == RequestKind::Write) {
      count = request->inputSize();
    } else if (request->kind() == RequestKind::Control) {
      // The smaller size bounds the copy. With 4 bytes in and 4 out the count is 4; with 4 in and
      // no output buffer it is 0, and the copy is skipped because the pointers may then be null.
      count = std::min(request->inputSize(), request->outputSize());
      if (count) std::memcpy(request->output(), request->input(), count);
    }
    request->complete(error, error ? 0 : count);
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<RequestPtr> held_;
  int opens_ = 0;
};

// The fixture keeps its own reference to the device, so a test can still read the counters after
// its handles are closed.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<HoldingDevice>();
    winapi::registerDevice(u"TestDev0", device_);
  }
  void TearDown() override {
    winapi::unregisterDevice(u"TestDev0");
    // Faults are set through the library and not through the fixture's device, so they are cleared
    // here to keep one test's faults out of the next.
    winapi::clearFaults();
  }
  HANDLE open(DWORD access, DWORD flags) {
    // The name is written in lower case although the device is registered as TestDev0, so each
    // test that opens it also depends on device names being matched without regard to case.
    return CreateFileW(u"\\\\.\\testdev0", access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  std::shared_ptr<HoldingDevice> device_;
};

// In a Windows control code bits 14 and 15 state the access needed: 0x4000 is set here for read
// and 0x8000 in the next code for write. The two lowest bits are zero in both, which selects
// buffered transfer.
constexpr DWORD kReadCode = 0x1D4004;   // needs read access
constexpr DWORD kWriteCode = 0x1D8008;  // needs write access

TEST_F(IoTest, UnknownDeviceAndRefusedSecondOpener) {
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateFileW(u"\\\\.\\NoSuchDev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  device_->exclusive = true;
  HANDLE first = open(GENERIC_READ, 0);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(open(GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  CloseHandle(first);
  // One cleanup after two opens shows that the refused open did not send one. That cleanup also
  // took the open count back to 0, which is why the exclusive device accepts the next open.
  EXPECT_EQ(device_->cleanups, 1);
  HANDLE again = open(GENERIC_READ, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(IoTest, ControlCodeAccessIsChecked) {
  device_->completeAtOnce = true;
  HANDLE readOnly = open(GENERIC_READ, 0);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  DWORD in = 7, out = 0, count = 0;
  SetLastError(0xdeadbeef);
  // The handle was opened for reading alone, so the code that needs write access must be refused,
  // while the read code just below goes through on the same handle.
  EXPECT_FALSE(DeviceIoControl(readOnly, kWriteCode, &in, 4, nullptr, 0, &count, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeviceIoControl(readOnly, kReadCode, &in, 4, &out, 4, &count, nullptr));
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(count, 4u);
  CloseHandle(readOnly);
}

TEST_F(IoTest, BufferedOutputReachesCallerOnlyOnSuccess) {
  device_->completeAtOnce = true;
  device_->error = ERROR_NOT_SUPPORTED;
  HANDLE handle = open(GENERIC_READ, 0);
  DWORD in = 7, out = 99;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(handle, kReadCode, &in, 4, &out, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  // The device copied 7 into the request's output before failing it. The caller's variable still
  // holding 99 shows that the output is passed on only after success.
  EXPECT_EQ(out, 99u);
  CloseHandle(handle);
}

TEST_F(IoTest, SynchronousHandleBlocksUntilCompletion) {
  HANDLE handle = open(GENERIC_READ, 0);
  // The block lives on the test's stack and is used by the reader thread, so the test waits for
  // that thread to end before it reads the results and returns.
  struct Args {
    HANDLE handle;
    char buffer[16];
    DWORD count;
  } args{handle, {}, 0};
  HANDLE reader = CreateThread(
      nullptr, 0,
      [](LPVOID raw) WINAPI -> DWORD {
        auto* a = static_cast<Args*>(raw);
        // The result of ReadFile becomes the thread's exit code, which the test fetches below to
        // learn whether the read succeeded.
        return ReadFile(a->handle, a->buffer, sizeof a->buffer, &a->count, nullptr);
      },
      &args, 0, nullptr);
  // The read is held by the device: the reader cannot have finished.
  ASSERT_TRUE(device_->waitForHeld(1));
  // A zero timeout only polls. It is meaningful here because waitForHeld() has already shown that
  // the read reached the device.
  EXPECT_EQ(WaitForSingleObject(reader, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(device_->completeOldest());
  ASSERT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
  DWORD ok = 0;
  GetExitCodeThread(reader, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(args.count, 16u);
  EXPECT_EQ(uint8_t(args.buffer[15]), 0xAB);
  CloseHandle(reader);
  CloseHandle(handle);
}

TEST_F(IoTest, OverlappedRequestPendsThenSignalsItsEvent) {
  HANDLE handle = open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // starts signalled: the request must reset it
  OVERLAPPED ovl{};
  // The event is manual-reset, so the successful poll further down does not use up the signal, and
  // GetOverlappedResult can still wait on the same event afterwards.
  ovl.hEvent = event;
  DWORD in = 5, out = 0, count = 1234;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(handle, kWriteCode, &in, 4, &out, 4, &count, &ovl));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(GetOverlappedResult(handle, &ovl, &count, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

  ASSERT_TRUE(device_->completeOldest());
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(handle, &ovl, &count, TRUE));
  // The control request echoes its input, so 4 bytes in and 4 out give a count of 4, and the
  // caller's output becomes 5 even though the issuing call returned long before.
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(out, 5u);
  CloseHandle(event);
  CloseHandle(handle);
}

TEST_F(IoTest, RequestCompletedAtOnceStillSignalsTheEvent) {
  device_->completeAtOnce = true;
  HANDLE handle = open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED ovl{};
  ovl.hEvent = event;
  DWORD in = 5;
  // The event starts unsignalled, so the successful wait below can only come from this request: an
  // answer of TRUE does not excuse the call from setting the event.
  EXPECT_TRUE(DeviceIoControl(handle, kWriteCode, &in, 4, nullptr, 0, nullptr, &ovl));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
  CloseHandle(handle);
}

struct Completion {
  // The starting value differs from 0, so a routine that has not run cannot be mistaken for one
  // that reported success.
  DWORD error = 0xFFFF;
  DWORD count = 0;
  DWORD thread = 0;
  int calls = 0;
};
// Tests reset this before issuing requests. It has no lock: they read it on the thread that runs
// the routine or after waiting for that thread to end.
Completion gCompletion;

void CALLBACK onDone(DWORD error, DWORD count, LPOVERLAPPED) {
  gCompletion.error = error;
  gCompletion.count = count;
  gCompletion.thread = GetCurrentThreadId();
  ++gCompletion.calls;
}

TEST_F(IoTest, CompletionRoutineRunsOnIssuerOnlyInAlertableWait) {
  gCompletion = {};
  HANDLE handle = open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  struct Args {
    HANDLE handle;
    char data[8];
    OVERLAPPED ovl;
    HANDLE go;
    DWORD beforeAlertable;
  } args{handle, {}, {}, CreateEventW(nullptr, FALSE, FALSE, nullptr), 0};
  HANDLE writer = CreateThread(
      nullptr, 0,
      [](LPVOID raw) WINAPI -> DWORD {
        auto* a = static_cast<Args*>(raw);
        if (!WriteFileEx(a->handle, a->data, sizeof a->data, &a->ovl, onDone)) return 1;
        WaitForSingleObject(a->go, INFINITE);  // not alertable: nothing may run here
        // The request has already been completed when go is set, so a count of 0 here shows that
        // the plain wait did not let the queued routine run.
        a->beforeAlertable = gCompletion.calls;
        // The exit code tells the failures apart: 1 means the write was not issued and 2 that the
        // sleep ended for another reason. The test starts its own variable at 9, so an unfetched
        // code does not pass as 0.
        return SleepEx(INFINITE, TRUE) == WAIT_IO_COMPLETION ? 0 : 2;
      },
      &args, 0, nullptr);
  ASSERT_TRUE(device_->waitForHeld(1));
  ASSERT_TRUE(device_->completeOldest());  // completes on this thread
  EXPECT_EQ(SleepEx(0, TRUE), 0u) << "another thread's routine ran here";
  SetEvent(args.go);
  ASSERT_EQ(WaitForSingleObject(writer, INFINITE), WAIT_OBJECT_0);
  DWORD code = 9;
  GetExitCodeThread(writer, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(args.beforeAlertable, 0u);
  EXPECT_EQ(gCompletion.calls, 1);
  EXPECT_EQ(gCompletion.error, 0u);
  EXPECT_EQ(gCompletion.count, 8u);
  EXPECT_NE(gCompletion.thread, GetCurrentThreadId());
  CloseHandle(args.go);
  CloseHandle(writer);
  CloseHandle(handle);
}

TEST_F(IoTest, CloseCancelsPendingRequestsAndNothingIsWrittenAfterwards) {
  gCompletion = {};
  HANDLE handle = open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  char buffer[8] = {};
  OVERLAPPED ovl{};
  ASSERT_TRUE(ReadFileEx(handle, buffer, sizeof buffer, &ovl, onDone));
  ASSERT_EQ(device_->heldCount(), 1u);
  ASSERT_TRUE(CloseHandle(handle));
  EXPECT_EQ(device_->cancelled, 1);
  EXPECT_EQ(device_->cleanups, 1);
  // Closing the handle does not drop the routine. It stays queued to this thread and runs in this
  // alertable sleep, so the OVERLAPPED must remain valid beyond the close.
  EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(gCompletion.error, DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(buffer[0], 0) << "a cancelled read wrote into its buffer";
  // An empty queue shows that the request ended through cancel(), which removed it, and that
  // nothing is left to be completed later.
  EXPECT_EQ(device_->completeOldest(), false);
}

TEST_F(IoTest, RequestRefusedAtIssueQueuesNoRoutine) {
  gCompletion = {};
  device_->completeAtOnce = true;
  device_->error = ERROR_NOT_SUPPORTED;
  HANDLE handle = open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  char buffer[8];
  OVERLAPPED ovl{};
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFileEx(handle, buffer, sizeof buffer, &ovl, onDone));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  // FALSE from the issuing call is the whole answer. A routine queued as well would report the
  // same failure twice, so the alertable sleep must find nothing to run.
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  EXPECT_EQ(gCompletion.calls, 0);
  CloseHandle(handle);
}

TEST_F(IoTest, InjectedFaultsFailEachKindOfRequest) {
  device_->completeAtOnce = true;
  HANDLE handle = open(GENERIC_READ | GENERIC_WRITE, 0);
  char buffer[4];
  DWORD count;
  // Counting starts from this call: the first read succeeds, the second fails with the given
  // error, and the third succeeds again.
  winapi::failNth(winapi::Fault::DeviceRead, 2, ERROR_GEN_FAILURE);
  EXPECT_TRUE(ReadFile(handle, buffer, 4, &count, nullptr));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ReadFile(handle, buffer, 4, &count, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  EXPECT_TRUE(ReadFile(handle, buffer, 4, &count, nullptr)) << "only the nth call fails";

  // Unlike failNth, this fault stays in force until clearFaults(), after which the same control
  // request on the same handle succeeds.
  winapi::failEvery(winapi::Fault::DeviceControl, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(DeviceIoControl(handle, kReadCode, nullptr, 0, nullptr, 0, &count, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
  winapi::failEvery(winapi::Fault::DeviceOpen, ERROR_ACCESS_DENIED);
  EXPECT_EQ(open(GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  winapi::clearFaults();
  EXPECT_TRUE(DeviceIoControl(handle, kReadCode, nullptr, 0, nullptr, 0, &count, nullptr));
  CloseHandle(handle);
}

// Ends every read, write and control request at a moment the test picks, on
// this thread or another, so that each side of the call's decision is forced.
class RacingDevice : public winapi::DeviceObject {
 public:
  enum class When {
    InDispatch,              // on the issuing thread, before dispatch returns
    OtherThreadInDispatch,   // another thread, while dispatch waits for it
    OtherThreadAtDecision,   // another thread, after dispatch returned, before the call answers
    OtherThreadAfterReturn,  // another thread, once the call has answered
  };
  void dispatch(const RequestPtr& request) override {
    if (request->kind() == RequestKind::Create || request->kind() == RequestKind::Cleanup) {
      request->complete(0, 0);
      return;
    }
    switch (when) {
      case When::InDispatch:
        end(request);
        break;
      case When::OtherThreadInDispatch:
        // Joining inside dispatch makes sure the request has ended on the other thread before
        // dispatch returns, so the outcome does not depend on scheduling.
        std::thread([&] { end(request); }).join();
        break;
      case When::OtherThreadAtDecision:
      // Both moments park the request in the same way. They differ in who ends it: atDecision()
      // before the call answers, or the test itself after it has.
      case When::OtherThreadAfterReturn:
        held = request;
        break;
    }
  }
  void cancel(const RequestPtr&) override {}
  // Installed through setIssueHook with the device as its argument. The check on held lets calls
  // pass that have nothing parked.
  static void atDecision(void* raw) {
    auto* self = static_cast<RacingDevice*>(raw);
    if (self->when == When::OtherThreadAtDecision && self->held) self->endHeldFromAnotherThread();
  }
  void endHeldFromAnotherThread() {
    // Moving the request out empties held first, so the same request cannot be ended twice. The
    // join means the completion is finished when this function returns.
    RequestPtr request = std::move(held);
    std::thread([&] { end(request); }).join();
  }
  void end(const RequestPtr& request) {
    DWORD count = request->kind() == RequestKind::Write ? request->inputSize() : request->outputSize();
    request->complete(error, error ? 0 : count);
  }

  When when = When::InDispatch;
  DWORD error = 0;
  RequestPtr held;
};

// A call either starts (its routine runs once, its event is set once, and it
// answers TRUE or ERROR_IO_PENDING) or does not (FALSE with the error, no
// routine, the event left unsignalled), whichever thread ends the request and
// whenever it does.
TEST(IoRaceTest, ACallEitherStartsOrDoesNot) {
  auto device = std::make_shared<RacingDevice>();
  winapi::registerDevice(u"RaceDev0", device);
  // The hook is given a raw pointer to the device, so the test removes the hook at its end, before
  // its own reference to the device goes.
  winapi::setIssueHook(&RacingDevice::atDecision, device.get());
  HANDLE handle = CreateFileW(u"\\\\.\\RaceDev0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);  // auto-reset, starts signalled

  enum class Call { ReadEx, WriteEx, ReadWithEvent, ControlWithEvent };
  struct Kind {
    const char* label;
    Call call;
    bool routine;
  };
  const Kind kinds[] = {{"ReadFileEx", Call::ReadEx, true},
                        {"WriteFileEx", Call::WriteEx, true},
                        {"ReadFileWithEvent", Call::ReadWithEvent, false},
                        {"DeviceIoControlWithEvent", Call::ControlWithEvent, false}};
  struct Moment {
    const char* label;
    RacingDevice::When when;
  };
  const Moment moments[] = {{"InDispatch", RacingDevice::When::InDispatch},
                            {"OtherThreadInDispatch", RacingDevice::When::OtherThreadInDispatch},
                            {"OtherThreadAtDecision", RacingDevice::When::OtherThreadAtDecision},
                            {"OtherThreadAfterReturn", RacingDevice::When::OtherThreadAfterReturn}};
  // Four calls, four moments and two outcomes make 32 cases on one handle and one event, so each
  // case must leave no queued routine and no parked request behind.
  for (const Kind& kind : kinds) {
    for (const Moment& moment : moments) {
      for (DWORD error : {DWORD(0), DWORD(ERROR_GEN_FAILURE)}) {
        SCOPED_TRACE(std::string(kind.label) + " " + moment.label + (error ? " failing" : " succeeding"));
        device->when = moment.when;
        device->error = error;
        gCompletion = {};
        char buffer[8] = {};
        OVERLAPPED ovl{};
        // A call reports through its routine or through the event, not both, so the checks below
        // look at the one that applies.
        ovl.hEvent = kind.routine ? nullptr : event;
        SetLastError(0xdeadbeef);
        BOOL ok = FALSE;
        switch (kind.call) {
          case Call::ReadEx:
            ok = ReadFileEx(handle, buffer, sizeof buffer, &ovl, onDone);
            break;
          case Call::WriteEx:
            ok = WriteFileEx(handle, buffer, sizeof buffer, &ovl, onDone);
            break;
          case Call::ReadWithEvent:
            ok = ReadFile(handle, buffer, sizeof buffer, nullptr, &ovl);
            break;
          case Call::ControlWithEvent:
            ok = DeviceIoControl(handle, kReadCode, nullptr, 0, buffer, sizeof buffer, nullptr, &ovl);
            break;
        }
        // Saved at once, because the waits and checks that follow may change the last error.
        DWORD answer = GetLastError();
        const bool later = moment.when == RacingDevice::When::OtherThreadAfterReturn;
        if (later) {
          if (kind.routine) {
            EXPECT_TRUE(ok);
          } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(answer, DWORD(ERROR_IO_PENDING));
          }
          EXPECT_EQ(SleepEx(0, TRUE), 0u) << "a routine ran before its request ended";
          if (!kind.routine) {
            EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
          }
          ASSERT_TRUE(device->held);
          device->endHeldFromAnotherThread();
        }
        // With ERROR_GEN_FAILURE, a request ended in dispatch gives started == false and the call
        // itself returns the error. Ended after the return, the same error gives started == true,
        // since the call has already answered, and it arrives through the routine or
        // GetOverlappedResult.
        const bool started = later || error == 0;
        if (!later) {
          EXPECT_EQ(ok, started ? TRUE : FALSE);
          if (!started) {
            EXPECT_EQ(answer, error);
          }
        }
        if (kind.routine) {
          EXPECT_EQ(SleepEx(0, TRUE), started ? WAIT_IO_COMPLETION : 0u);
          EXPECT_EQ(gCompletion.calls, started ? 1 : 0);
          if (started) {
            EXPECT_EQ(gCompletion.error, error);
          }
          EXPECT_EQ(SleepEx(0, TRUE), 0u) << "a routine was queued twice";
        } else {
          // The event was signalled before the call, so a timeout for a refused call shows both
          // that the call reset it and that the failed request did not set it.
          EXPECT_EQ(WaitForSingleObject(event, 0), started ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
          EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the event was set twice";
          if (started) {
            DWORD count = 99;
            EXPECT_EQ(GetOverlappedResult(handle, &ovl, &count, FALSE), error ? FALSE : TRUE);
            if (error) {
              EXPECT_EQ(GetLastError(), error);
            }
          }
          SetEvent(event);  // each case starts with the event signalled: the call must reset it
        }
      }
    }
  }
  winapi::setIssueHook(nullptr, nullptr);
  CloseHandle(event);
  CloseHandle(handle);
  winapi::unregisterDevice(u"RaceDev0");
}

// The same without forcing the moment: the device's other thread ends each
// request as the call returns. Whatever the interleaving, the answer and the
// routine agree.
TEST(IoRaceTest, AnswerAndRoutineAgreeUnderARace) {
  struct Racer : winapi::DeviceObject {
    void dispatch(const RequestPtr& request) override {
      if (request->kind() == RequestKind::Create || request->kind() == RequestKind::Cleanup) {
        request->complete(0, 0);
        return;
      }
      // The lambda copies the request pointer, which keeps the request alive after dispatch
      // returns. The thread of the previous request must have been joined by now, because
      // assigning to a std::thread that is still joinable ends the program.
      completer = std::thread([request, this] { request->complete(error, 0); });
    }
    void cancel(const RequestPtr&) override {}
    std::thread completer;
    DWORD error = ERROR_GEN_FAILURE;
  };
  auto device = std::make_shared<Racer>();
  winapi::registerDevice(u"RaceDev1", device);
  HANDLE handle = CreateFileW(u"\\\\.\\RaceDev1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  int started = 0, refused = 0;
  for (int i = 0; i < 500; ++i) {
    gCompletion = {};
    char buffer[4];
    OVERLAPPED ovl{};
    BOOL ok = ReadFileEx(handle, buffer, sizeof buffer, &ovl, onDone);
    DWORD answer = GetLastError();
    device->completer.join();
    // Runs whatever was queued until nothing is left, so a routine queued twice would show up as
    // two calls.
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
    if (ok) {
      ++started;
      ASSERT_EQ(gCompletion.calls, 1) << "iteration " << i;
    } else {
      ++refused;
      ASSERT_EQ(answer, DWORD(ERROR_GEN_FAILURE)) << "iteration " << i;
      ASSERT_EQ(gCompletion.calls, 0) << "iteration " << i;
    }
  }
  // How the 500 calls divide between started and refused depends on scheduling, so only the sum is
  // checked.
  EXPECT_EQ(started + refused, 500);
  CloseHandle(handle);
  winapi::unregisterDevice(u"RaceDev1");
}

// A call whose request ended inside the device may still be inside it: a
// close on another thread waits until the call has left, so the device, which
// only the file holds, does not go from under the call.
TEST(IoRaceTest, ACloseWaitsForACallStillInsideTheDevice) {
  // Shared by the device, the closing thread and the test, and held by shared_ptr so that the test
  // can read it after the device is gone. The mutex guards the flags while the threads run.
  struct Moments {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;  // the write has ended; its call is still in the device
    bool closed = false;
    bool closedInside = false;
  };
  struct EndingDevice : winapi::DeviceObject {
    explicit EndingDevice(std::shared_ptr<Moments> m) : moments(std::move(m)) {}
    void dispatch(const RequestPtr& request) override {
      const bool write = request->kind() == RequestKind::Write;
      request->complete(0, write ? request->inputSize() : 0);
      // Opens and cleanups leave at once. Only a write lingers, so the close has exactly one call
      // to wait for.
      if (!write) return;
      std::unique_lock guard(moments->mutex);
      moments->ended = true;
      moments->changed.notify_all();
      // Long enough for a close that does not wait to return.
      moments->closedInside =
          moments->changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return moments->closed; });
      // Touches the device after the pause, which is sound only if the close has kept the file,
      // and with it the device, alive until this call leaves.
      ++writesLeft;
    }
    void cancel(const RequestPtr&) override {}
    std::shared_ptr<Moments> moments;
    int writesLeft = 0;
  };
  auto moments = std::make_shared<Moments>();
  winapi::registerDevice(u"EndingDev0", std::make_shared<EndingDevice>(moments));
  HANDLE handle = CreateFileW(u"\\\\.\\EndingDev0", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The registry drops its reference while the handle is open, which leaves the file as the
  // device's only owner.
  winapi::unregisterDevice(u"EndingDev0");
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  BOOL closeAnswer = FALSE;
  std::thread closer([&] {
    {
      // The close must not start before the write has ended inside the device. The inner block
      // gives the mutex back before CloseHandle: dispatch needs it to resume after its pause, so
      // holding it across a close that waits for dispatch would deadlock.
      std::unique_lock guard(moments->mutex);
      moments->changed.wait(guard, [&] { return moments->ended; });
    }
    BOOL answer = CloseHandle(handle);
    std::lock_guard guard(moments->mutex);
    closeAnswer = answer;
    // Set only after CloseHandle has returned, so if dispatch sees it during its 200 ms pause, the
    // close did not wait.
    moments->closed = true;
    moments->changed.notify_all();
  });
  char data[4] = {};
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(handle, data, sizeof data, &written, nullptr));
  EXPECT_EQ(written, 4u);
  closer.join();
  EXPECT_TRUE(closeAnswer);
  EXPECT_FALSE(moments->closedInside) << "the close returned while the call was inside the device";
}

// The last request of a closing handle may end on another thread just as the
// close goes on: it ends once, completed or aborted, and the close's cleanup
// (after which the file goes) comes only once that completion is done with it.
TEST_F(IoTest, CloseRacingTheLastCompletionEndsTheRequestOnce) {
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    gCompletion = {};
    HANDLE handle = open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    char buffer[8] = {};
    OVERLAPPED ovl{};
    ASSERT_TRUE(WriteFileEx(handle, buffer, sizeof buffer, &ovl, onDone));
    ASSERT_EQ(device_->heldCount(), 1u);
    // The completer and the close compete for the one held request. If completeOldest() pops it
    // first, the routine gets error 0 and a count of 8; if cancel() finds it first, the routine
    // gets ERROR_OPERATION_ABORTED.
    std::thread completer([&] { device_->completeOldest(); });
    BOOL closed = CloseHandle(handle);
    // The completer uses the device's queue and may still be running when the close returns, so it
    // is joined before the results are read and the next round issues a request.
    completer.join();
    ASSERT_TRUE(closed);
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
    ASSERT_EQ(gCompletion.calls, 1) << "round " << i;
    if (gCompletion.error != 0) {
      ASSERT_EQ(gCompletion.error, DWORD(ERROR_OPERATION_ABORTED)) << "round " << i;
    } else {
      ASSERT_EQ(gCompletion.count, 8u) << "round " << i;
    }
  }
  // One cleanup for each of the 200 closes, whichever side won the round.
  EXPECT_EQ(device_->cleanups, kRounds);
  EXPECT_EQ(device_->heldCount(), 0u);
}

// A completion routine already queued waits for a wait that would block: an
// alertable wait on a signalled object takes the object and leaves it queued.
TEST_F(IoTest, QueuedRoutineWaitsOutAWaitOnASignalledObject) {
  gCompletion = {};
  device_->completeAtOnce = true;
  HANDLE handle = open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  HANDLE signalled = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  char buffer[8];
  OVERLAPPED ovl{};
  ASSERT_TRUE(ReadFileEx(handle, buffer, sizeof buffer, &ovl, onDone));
  // The read has already completed, so its routine is queued before this wait begins. The event is
  // auto-reset, and this wait takes its only signal.
  EXPECT_EQ(WaitForSingleObjectEx(signalled, INFINITE, TRUE), WAIT_OBJECT_0);
  EXPECT_EQ(gCompletion.calls, 0);
  // Nothing signals the event now, so the wait cannot be met by the object and the queued routine
  // runs, even with a timeout of 0.
  EXPECT_EQ(WaitForSingleObjectEx(signalled, 0, TRUE), WAIT_IO_COMPLETION) << "the wait took the signal";
  EXPECT_EQ(gCompletion.calls, 1);
  EXPECT_EQ(gCompletion.count, 8u);
  CloseHandle(signalled);
  CloseHandle(handle);
}

}  // namespace
