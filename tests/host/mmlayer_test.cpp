// The multimedia layer's services as a driver uses them.
#include "host/winmm/mmlayer.h"

#include <winapi/machine.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Calls DriverCallback, mmTaskCreate and DefDriverProc directly and checks both their results and
// what mmhost logged of the calls. Callback tests deliver to record, which leaves its arguments in
// gSeen, or to a Windows event, and then read the log. Task tests pass the address of a struct on
// their own stack; the task routine fills it in and signals, and the test waits before reading it.
// The log, the recording switch, injected faults and the chosen DefDriverProc answer are not tied
// to one test, so the fixture or the test itself resets them.
struct Seen {
  HDRVR device = nullptr;
  UINT message = 0;
  DWORD_PTR user = 0, p1 = 0, p2 = 0;
  DWORD thread = 0;
};
// Holds the last function callback only. It is read without a lock or a wait, so the tests count
// on the callback having run by the time DriverCallback returns.
Seen gSeen;

void CALLBACK record(HDRVR device, UINT message, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
  gSeen = {device, message, user, p1, p2, GetCurrentThreadId()};
}

class MmLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { mmhost::clearCallbacks(); }
  // Runs even when an ASSERT ended the test early, so neither an injected fault nor switched-off
  // recording reaches the next test.
  void TearDown() override {
    winapi::clearFaults();
    mmhost::setCallbackRecording(true);
  }
};

TEST_F(MmLayerTest, FunctionCallbackGetsItsArgumentsAndIsRecorded) {
  HDRVR device = reinterpret_cast<HDRVR>(uintptr_t(0x1230));
  // The last three arguments differ, so a mix-up of user, p1 and p2 on the way would fail a check
  // below.
  EXPECT_TRUE(DriverCallback(reinterpret_cast<DWORD_PTR>(&record), DCB_FUNCTION, device, MM_WOM_DONE, 77, 5, 6));
  EXPECT_EQ(gSeen.device, device);
  EXPECT_EQ(gSeen.message, UINT(MM_WOM_DONE));
  EXPECT_EQ(gSeen.user, 77u);
  EXPECT_EQ(gSeen.p1, 5u);
  EXPECT_EQ(gSeen.p2, 6u);
  auto log = mmhost::callbacks();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, DWORD(MM_WOM_DONE));
  EXPECT_EQ(log[0].threadId, GetCurrentThreadId());
}

TEST_F(MmLayerTest, EventCallbackSignalsTheEvent) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(DriverCallback(reinterpret_cast<DWORD_PTR>(event), DCB_EVENT, nullptr, MM_WIM_DATA, 0, 0, 0));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
  EXPECT_FALSE(DriverCallback(reinterpret_cast<DWORD_PTR>(event), DCB_EVENT, nullptr, MM_WIM_DATA, 0, 0, 0))
      << "a closed event cannot be signalled";
  // The failed delivery is logged as well: the log counts calls, not successes.
  EXPECT_EQ(mmhost::callbacks().size(), 2u);
}

// A long log keeps every record, in call order and with its numbers, and a
// cleared one starts again from nothing.
TEST_F(MmLayerTest, LongCallbackLogKeepsEveryRecordInOrder) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first fill" : "after clearing");
    mmhost::clearCallbacks();
    constexpr DWORD_PTR kCount = 5000;
    // DCB_NULL has nothing to call, so just the log is exercised. Deriving param1 from i ties the
    // two values together: record 100 must hold 100 and 300.
    for (DWORD_PTR i = 0; i < kCount; ++i) DriverCallback(0, DCB_NULL, nullptr, MM_MIM_DATA, i, i * 3, 0);
    auto log = mmhost::callbacks();
    ASSERT_EQ(log.size(), size_t(kCount));
    for (DWORD_PTR i = 0; i < kCount; ++i) {
      ASSERT_EQ(log[i].instance, i) << "record " << i;
      ASSERT_EQ(log[i].param1, i * 3) << "record " << i;
      if (i) {
        ASSERT_GT(log[i].sequence, log[i - 1].sequence) << "record " << i;
      }
    }
  }
}

// With recording off every kind of callback is still delivered, but none is
// recorded or numbered; turned on again, records go on in sequence.
TEST_F(MmLayerTest, UnrecordedCallbacksAreStillDelivered) {
  // Manual reset keeps the event signalled after the wait below, which is why each case resets it
  // first; otherwise the null case would still see the event case's signal.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HDRVR device = reinterpret_cast<HDRVR>(uintptr_t(0x4560));
  struct Case {
    const char* label;
    DWORD_PTR callback;
    DWORD flags;
    BOOL delivered;
  };
  const Case cases[] = {
      {"function", reinterpret_cast<DWORD_PTR>(&record), DCB_FUNCTION, TRUE},
      {"event", reinterpret_cast<DWORD_PTR>(event), DCB_EVENT, TRUE},
      {"null", 0, DCB_NULL, TRUE},
      {"unknown type", 0, 0x7, FALSE},
  };
  // Asking for the number uses it up. If this call gives 10, the one after the four unrecorded
  // callbacks gives 11, and the next recorded callback gets 12.
  const uint64_t before = mmhost::nextSequence();
  mmhost::setCallbackRecording(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    gSeen = {};
    ResetEvent(event);
    EXPECT_EQ(DriverCallback(c.callback, c.flags, device, MM_WOM_DONE, 11, 12, 13), c.delivered);
    EXPECT_EQ(gSeen.device, c.flags == DCB_FUNCTION ? device : nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.flags == DCB_EVENT ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  }
  EXPECT_TRUE(mmhost::callbacks().empty());
  EXPECT_FALSE(mmhost::waitForCallbacks(1, std::chrono::milliseconds(0)));
  EXPECT_EQ(mmhost::nextSequence(), before + 1) << "an unrecorded callback took a number";

  mmhost::setCallbackRecording(true);
  EXPECT_TRUE(DriverCallback(0, DCB_NULL, device, MM_WOM_DONE, 21, 0, 0));
  auto log = mmhost::callbacks();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].instance, 21u);
  EXPECT_EQ(log[0].sequence, before + 2);
  CloseHandle(event);
}

// A waiter hears of callbacks made on another thread after it began to wait.
TEST_F(MmLayerTest, WaitForCallbacksWakesOnAnotherThreadsCallbacks) {
  std::thread caller([] {
    for (int i = 0; i < 3; ++i) DriverCallback(0, DCB_NULL, nullptr, MM_WOM_DONE, 0, 0, 0);
  });
  // The count is the total since the log was cleared, so this succeeds whether the callbacks come
  // before or during the wait. It is an EXPECT so that a failure still reaches the join;
  // destroying a joinable std::thread ends the process.
  EXPECT_TRUE(mmhost::waitForCallbacks(3, std::chrono::seconds(10)));
  caller.join();
  EXPECT_EQ(mmhost::callbacks().size(), 3u);
  EXPECT_FALSE(mmhost::waitForCallbacks(4, std::chrono::milliseconds(0)));
}

struct TaskArgs {
  HANDLE done;
  DWORD thread = 0;
  DWORD_PTR instance = 0;
};

void task(DWORD_PTR instance) {  // mmTaskCreate tasks have the default convention
  auto* args = reinterpret_cast<TaskArgs*>(instance);
  args->thread = GetCurrentThreadId();
  args->instance = instance;
  SetEvent(args->done);
}

TEST_F(MmLayerTest, TaskRunsOnAThreadOfItsOwn) {
  TaskArgs args{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  HANDLE thread = nullptr;
  ASSERT_EQ(mmTaskCreate(task, &thread, reinterpret_cast<DWORD_PTR>(&args)), UINT(MMSYSERR_NOERROR));
  ASSERT_NE(thread, nullptr);
  // Waits for the thread itself rather than for done, so the task is finished with args and its
  // event before they are read, closed and go out of scope.
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(args.instance, reinterpret_cast<DWORD_PTR>(&args));
  EXPECT_NE(args.thread, GetCurrentThreadId());
  CloseHandle(thread);
  CloseHandle(args.done);
}

TEST_F(MmLayerTest, TaskCreationFailsWhenNoThreadCanStart) {
  // Fails the next thread creation. The task must not run here, as it would write through the null
  // argument passed below.
  winapi::failNth(winapi::Fault::CreateThread, 1, ERROR_NOT_ENOUGH_MEMORY);
  HANDLE thread = reinterpret_cast<HANDLE>(uintptr_t(0x99));
  EXPECT_EQ(mmTaskCreate(task, &thread, 0), UINT(TASKERR_OUTOFMEMORY));
}

TEST_F(MmLayerTest, DefDriverProcRecordsAndAnswersAsAnUnconfigurableDriver) {
  // The fixture clears the callback log but not this one, so the size and index checks below need
  // a fresh start.
  mmhost::clearDefDriverCalls();
  // The checks after the loop use calls[4], the fifth row; a row inserted before it would shift
  // them.
  struct Row {
    UINT message;
    LRESULT answer;
  } rows[] = {{DRV_LOAD, 1}, {DRV_ENABLE, 1}, {DRV_QUERYCONFIGURE, 0}, {DRV_INSTALL, DRVCNF_RESTART}, {0x4879, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(DefDriverProc(7, nullptr, row.message, 1, 2), row.answer);
  }
  auto calls = mmhost::defDriverCalls();
  ASSERT_EQ(calls.size(), std::size(rows));
  EXPECT_EQ(calls[4].message, 0x4879u);
  EXPECT_EQ(calls[4].driverId, 7u);
  EXPECT_EQ(calls[4].param2, 2);
}

// A test chooses DefDriverProc's answer, to tell it from a driver's own.
TEST_F(MmLayerTest, DefDriverProcAnswersWhatTheTestChose) {
  mmhost::setDefDriverAnswer(0x5150);
  for (UINT message : {UINT(DRV_LOAD), UINT(DRV_QUERYCONFIGURE), UINT(0x4879)}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(DefDriverProc(7, nullptr, message, 1, 2), 0x5150);
  }
  // Restores the built-in answers, which the fixture does not do; left set, 0x5150 would also
  // answer later tests in this process.
  mmhost::setDefDriverAnswer(std::nullopt);
  EXPECT_EQ(DefDriverProc(7, nullptr, DRV_LOAD, 0, 0), 1);
  EXPECT_EQ(DefDriverProc(7, nullptr, 0x4879, 0, 0), 0);
}

struct TaskEvents {
  HANDLE started;
  HANDLE mayEnd;
  DWORD thread = 0;
};
void waitingTask(DWORD_PTR raw) {  // a task: the default convention
  auto* events = reinterpret_cast<TaskEvents*>(raw);
  events->thread = GetCurrentThreadId();
  // Signalled after thread is stored, so the test reads a valid id once its wait ends. The task
  // then stays blocked on mayEnd, which makes the "not ended" check independent of timing.
  SetEvent(events->started);
  WaitForSingleObject(events->mayEnd, INFINITE);
}

// A task is known from its start; it has ended once its routine returned.
TEST_F(MmLayerTest, TellsWhetherATaskHasEnded) {
  TaskEvents events{CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  HANDLE thread = nullptr;
  ASSERT_EQ(mmTaskCreate(waitingTask, &thread, reinterpret_cast<DWORD_PTR>(&events)), UINT(MMSYSERR_NOERROR));
  ASSERT_EQ(WaitForSingleObject(events.started, INFINITE), WAIT_OBJECT_0);
  EXPECT_FALSE(mmhost::taskEnded(events.thread));
  SetEvent(events.mayEnd);
  EXPECT_TRUE(mmhost::waitForTaskEnd(events.thread, std::chrono::seconds(10)));
  EXPECT_TRUE(mmhost::taskEnded(events.thread));
  // A thread that mmTaskCreate did not start is not reported as an ended task.
  EXPECT_FALSE(mmhost::taskEnded(GetCurrentThreadId()));
  // The routine has returned by now; this waits for its thread to finish too before the handles
  // are closed.
  WaitForSingleObject(thread, INFINITE);
  for (HANDLE h : {thread, events.started, events.mayEnd}) CloseHandle(h);
}

}  // namespace
