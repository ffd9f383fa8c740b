// Conformance of events, waits, threads and completion routines, through the
// public calls only.
#include <winapi/windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Owns one handle and closes it at the end of the scope, skipping null, which is what a failed
// CreateEventW or CreateThread returns. It converts to HANDLE, so it can be passed straight to the
// calls. Keep a single owner for each handle, as a copy would close it a second time. Closing a
// thread's handle does not end the thread.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

// Thread body: waits for the event and adds one only if the wait was satisfied. The count goes up
// before the thread ends, so whoever has waited for the thread sees it. It is atomic because two
// threads share it.
DWORD WINAPI waitAndCount(LPVOID raw) {
  auto* args = static_cast<std::pair<HANDLE, std::atomic<int>*>*>(raw);
  if (WaitForSingleObject(args->first, INFINITE) == WAIT_OBJECT_0) ++*args->second;
  return 0;
}

// Two threads wait on one auto-reset event. The first signal must end just one of them, and the
// second signal the other.
TEST(EventTest, AutoResetReleasesOneWaiterPerSignal) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> woken{0};
  // Both threads read this one pair on the test's stack, so they must have ended before the test
  // returns.
  std::pair<HANDLE, std::atomic<int>*> args{event, &woken};
  Handle a(CreateThread(nullptr, 0, waitAndCount, &args, 0, nullptr));
  Handle b(CreateThread(nullptr, 0, waitAndCount, &args, 0, nullptr));
  ASSERT_TRUE(a.h && b.h);

  ASSERT_TRUE(SetEvent(event));
  HANDLE both[] = {a, b};
  // Exactly one thread ends; the other still waits.
  DWORD first = WaitForMultipleObjects(2, both, FALSE, INFINITE);
  ASSERT_LT(first, 2u);
  // The result is the index of the thread that ended, 0 or 1, so one minus it is the index of the
  // other.
  HANDLE other = both[1 - first];
  // A time-out of 0 only looks at the state and returns at once.
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the signal was consumed";

  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(woken.load(), 2);
}

TEST(EventTest, ManualResetStaysSignalled) {
  // The second argument makes the event manual-reset and the third sets it from the start. The
  // first wait below therefore takes nothing away, and the second succeeds as well.
  Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// The events are manual-reset, so no wait here changes them and the three results depend only on
// which are set. With e1 and e2 set the answer is index 1, and once e0 is set it is 0.
TEST(WaitTest, MultipleReportsLowestSignalledIndex) {
  Handle e0(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle e1(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  Handle e2(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE list[] = {e0, e1, e2};
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(e0);
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0);
  // A wait for all does not pick an index: once everything is set it returns WAIT_OBJECT_0.
  EXPECT_EQ(WaitForMultipleObjects(3, list, TRUE, 0), WAIT_OBJECT_0);
}

TEST(WaitTest, WaitAllNeedsEveryObject) {
  // Auto-reset and already set, so a wait-all that took its objects one by one would clear it
  // before finding e1 unset. The single wait at the end shows that it is still set.
  Handle e0(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Handle e1(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE list[] = {e0, e1};
  EXPECT_EQ(WaitForMultipleObjects(2, list, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e0, 0), WAIT_OBJECT_0) << "a failed wait-all consumes nothing";
}

TEST(HandleTest, ClosedHandleIsRefusedEvenWhenItsSlotIsReused) {
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(first));
  // Created straight after the close, so that it can take the place the first handle had.
  Handle second(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // A marker value, so the code read below must have been set by the failing call.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetEvent(first));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The second event was never set, so a time-out here means that SetEvent on the old handle did
  // not touch it.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT) << "the stale handle reached the new event";
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
}

TEST(ThreadTest, LastErrorIsPerThread) {
  SetLastError(1234);
  // The thread returns its own last error as its exit code, which is how this thread gets to read
  // it.
  Handle thread(CreateThread(
      nullptr, 0,
      [](LPVOID) WINAPI -> DWORD {
        SetLastError(42);
        return GetLastError();
      },
      nullptr, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  // Still the value set before the thread ran, so the thread's 42 went elsewhere and the
  // successful calls in between left it alone.
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(ThreadTest, PriorityIsKeptAndChecked) {
  // Created suspended, so the priority can be set and read before the thread runs and ends.
  Handle thread(CreateThread(nullptr, 0, [](LPVOID) WINAPI -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr));
  ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(SetThreadPriority(thread, 7));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT) << "a suspended thread must not run";
  // ResumeThread returns the suspend count from before the call. One means that this call lets the
  // thread run.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
}

// Records the thread on which each routine ran. It has no lock, so another thread may read it only
// after waiting for the recording thread to end.
struct ApcLog {
  std::vector<DWORD> threads;
};

// The single integer argument of a completion routine carries the log's address, so the log must
// live until the routine has run.
void CALLBACK recordApc(ULONG_PTR raw) { reinterpret_cast<ApcLog*>(raw)->threads.push_back(GetCurrentThreadId()); }

TEST(ApcTest, RunsOnlyInAlertableWaitsOfItsThread) {
  ApcLog log;
  // Queued to the calling thread itself, so each wait below decides on this same thread whether
  // the routine runs.
  ASSERT_TRUE(QueueUserAPC(recordApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&log)));
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // A wait that is not alertable leaves the routine queued.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  Sleep(0);
  EXPECT_EQ(SleepEx(0, FALSE), 0u);
  EXPECT_TRUE(log.threads.empty());
  // An alertable wait that would block runs it, on this thread, and says so.
  EXPECT_EQ(WaitForSingleObjectEx(event, 0, TRUE), WAIT_IO_COMPLETION);
  ASSERT_EQ(log.threads.size(), 1u);
  EXPECT_EQ(log.threads[0], GetCurrentThreadId());
  // The routine was taken off the queue when it ran, so an alertable sleep now ends as an ordinary
  // one, with 0.
  EXPECT_EQ(SleepEx(0, TRUE), 0u) << "nothing left to run";
  EXPECT_EQ(WaitForSingleObjectEx(event, 0, TRUE), WAIT_TIMEOUT);
}

// A plain int is enough, because the routines are queued to the thread that reads it and run only
// there.
int gApcRuns = 0;
void CALLBACK countApc(ULONG_PTR) { ++gApcRuns; }
// Queues a plain routine behind itself while it runs.
void CALLBACK queueAnotherApc(ULONG_PTR) {
  ++gApcRuns;
  QueueUserAPC(countApc, GetCurrentThread(), 0);
}

// What an alertable wait does with routines already queued, as measured on the
// platform: the objects are looked at first, and a wait they satisfy takes its
// object and runs nothing; only a wait that would block (a zero time-out
// included) runs every routine queued, those queued meanwhile too.
TEST(ApcTest, AlertableWaitLooksAtItsObjectsFirst) {
  struct Objects {
    HANDLE autoSet, manualSet, unset;
  };
  struct Case {
    const char* label;
    // How many routines are queued before the call under test.
    int queued;
    bool chained;  // the first routine queues one more
    // A plain function pointer, so the lambdas can't capture anything and get the events as a
    // parameter.
    DWORD (*call)(const Objects&);
    DWORD result;
    // How many routines must have run when the call returns, including one queued by another
    // routine.
    int ran;
    // Whether the auto-reset event is still set afterwards, which shows if the wait took it.
    bool autoStillSet;
  };
  const Case cases[] = {
      {"SingleSignalledAutoReset", 2, false,
       [](const Objects& o) { return WaitForSingleObjectEx(o.autoSet, 0, TRUE); }, WAIT_OBJECT_0, 0, false},
      {"SingleSignalledInfinite", 2, false,
       [](const Objects& o) { return WaitForSingleObjectEx(o.manualSet, INFINITE, TRUE); }, WAIT_OBJECT_0, 0, true},
      {"SingleUnsignalledZero", 1, false, [](const Objects& o) { return WaitForSingleObjectEx(o.unset, 0, TRUE); },
       WAIT_IO_COMPLETION, 1, true},
      {"SingleUnsignalledWithTimeOut", 3, false,
       [](const Objects& o) { return WaitForSingleObjectEx(o.unset, 60000, TRUE); }, WAIT_IO_COMPLETION, 3, true},
      {"AnyOneSignalled", 1, false,
       [](const Objects& o) {
         // Two objects are set, and the lower index wins. Only that object is taken, so the
         // auto-reset event at index 2 stays set.
         HANDLE list[] = {o.unset, o.manualSet, o.autoSet};
         return WaitForMultipleObjectsEx(3, list, FALSE, 0, TRUE);
       },
       WAIT_OBJECT_0 + 1, 0, true},
      {"AnyOneSignalledInfinite", 1, false,
       [](const Objects& o) {
         // Here the auto-reset event is the one reported, so the wait clears it.
         HANDLE list[] = {o.unset, o.autoSet};
         return WaitForMultipleObjectsEx(2, list, FALSE, INFINITE, TRUE);
       },
       WAIT_OBJECT_0 + 1, 0, false},
      {"AnyNoneSignalled", 1, false,
       [](const Objects& o) {
         HANDLE list[] = {o.unset, o.unset};
         return WaitForMultipleObjectsEx(2, list, FALSE, 0, TRUE);
       },
       WAIT_IO_COMPLETION, 1, true},
      {"AllSignalled", 1, false,
       [](const Objects& o) {
         // With both set the wait for all succeeds at once: it clears the auto-reset event and
         // leaves the routine queued.
         HANDLE list[] = {o.manualSet, o.autoSet};
         return WaitForMultipleObjectsEx(2, list, TRUE, 0, TRUE);
       },
       WAIT_OBJECT_0, 0, false},
      {"AllButOneSignalled", 1, false,
       [](const Objects& o) {
         // One object is missing, so the wait would block. It runs the routine and leaves the
         // auto-reset event set, although that one was ready.
         HANDLE list[] = {o.autoSet, o.unset};
         return WaitForMultipleObjectsEx(2, list, TRUE, 0, TRUE);
       },
       WAIT_IO_COMPLETION, 1, true},
      {"ZeroSleep", 2, false, [](const Objects&) { return SleepEx(0, TRUE); }, WAIT_IO_COMPLETION, 2, true},
      {"InfiniteSleepRunsEveryRoutine", 5, false, [](const Objects&) { return SleepEx(INFINITE, TRUE); },
       WAIT_IO_COMPLETION, 5, true},
      {"RoutineQueuedByARoutineRunsInTheSameWait", 1, true, [](const Objects&) { return SleepEx(0, TRUE); },
       WAIT_IO_COMPLETION, 2, true},
      {"ZeroSleepWithNothingQueued", 0, false, [](const Objects&) { return SleepEx(0, TRUE); }, 0, 0, true},
      {"UnsignalledWithNothingQueued", 0, false,
       [](const Objects& o) { return WaitForSingleObjectEx(o.unset, 0, TRUE); }, WAIT_TIMEOUT, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // New events for each case, since some cases clear the auto-reset one.
    Handle autoSet(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    Handle manualSet(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    Handle unset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    gApcRuns = 0;
    // In a chained case the first routine queued is the one that queues another, so one queued
    // routine makes two runs.
    for (int i = 0; i < c.queued; ++i)
      ASSERT_TRUE(QueueUserAPC(c.chained && i == 0 ? queueAnotherApc : countApc, GetCurrentThread(), 0));
    EXPECT_EQ(c.call({autoSet, manualSet, unset}), c.result);
    EXPECT_EQ(gApcRuns, c.ran);
    // This wait is not alertable, so it reads the event without running the routines that are
    // still queued.
    EXPECT_EQ(WaitForSingleObject(autoSet, 0), c.autoStillSet ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // What the wait left queued runs in the next one that would block, all of it.
    int left = (c.queued + (c.chained ? 1 : 0)) - c.ran;
    // With 2 queued and 0 run, 2 are left and the sleep reports them. In the chained case 1 + 1 -
    // 2 leaves 0, and the sleep returns 0.
    EXPECT_EQ(SleepEx(0, TRUE), left ? WAIT_IO_COMPLETION : 0u);
    EXPECT_EQ(gApcRuns, c.queued + (c.chained ? 1 : 0));
    // Confirms that the queue is empty, so no routine is carried over into the next case.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
  }
}

// The worker sleeps without a time limit, so only the routine queued from this thread can end its
// sleep. Its exit code is 0 if the sleep reported a routine and the log holds exactly one entry.
TEST(ApcTest, QueuedFromAnotherThreadWakesAnAlertableSleep) {
  ApcLog log;
  struct Args {
    ApcLog* log;
  } args{&log};
  Handle worker(CreateThread(
      nullptr, 0,
      [](LPVOID raw) WINAPI -> DWORD {
        auto* a = static_cast<Args*>(raw);
        return SleepEx(INFINITE, TRUE) == WAIT_IO_COMPLETION && a->log->threads.size() == 1 ? 0 : 1;
      },
      &args, 0, nullptr));
  ASSERT_TRUE(QueueUserAPC(recordApc, worker, reinterpret_cast<ULONG_PTR>(&log)));
  // Waiting for the worker to end comes before this thread reads the log, which has no lock of its
  // own.
  ASSERT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
  // Starts at the failing value, so a call that did not fill it in could not pass for success.
  DWORD code = 1;
  GetExitCodeThread(worker, &code);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(log.threads.size(), 1u);
  // The routine ran on the thread it was queued to and not on the one that queued it.
  EXPECT_NE(log.threads[0], GetCurrentThreadId());
}

TEST(CriticalSectionTest, IsRecursiveAndExcludes) {
  // Static, like the counter, so that the thread body can reach both without a capture and still
  // convert to a plain function pointer.
  static CRITICAL_SECTION section;
  static int counter;
  counter = 0;  // the test may run again in the same process
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  // Two entries and one leave: this thread still owns the section, and the workers started below
  // must wait until the second leave.
  LeaveCriticalSection(&section);
  auto body = [](LPVOID) WINAPI -> DWORD {
    for (int i = 0; i < 10000; ++i) {
      EnterCriticalSection(&section);
      ++counter;
      LeaveCriticalSection(&section);
    }
    return 0;
  };
  Handle a(CreateThread(nullptr, 0, body, nullptr, 0, nullptr));
  Handle b(CreateThread(nullptr, 0, body, nullptr, 0, nullptr));
  // The worker can't get past its first EnterCriticalSection, so it can't have ended, however long
  // it has been running.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT) << "the section is still held by this thread";
  LeaveCriticalSection(&section);
  HANDLE both[] = {a, b};
  // Both workers must have ended before the counter is read and the section is deleted.
  ASSERT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
  // Two threads of 10000 steps each. The counter is a plain int, so if the section let both in at
  // once, lost updates could leave it lower.
  EXPECT_EQ(counter, 20000);
  DeleteCriticalSection(&section);
}

}  // namespace
