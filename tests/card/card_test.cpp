// The card framework: publication, trace and scripted requests.
#include "tests/testbench/testbench.h"

#include "card/device_lock.h"
#include "core/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using testbench::Bench;
using testbench::Options;

HANDLE openDevice(const char16_t* name, DWORD access, DWORD flags) {
  std::u16string path = std::u16string(u"\\\\.\\") + name;
  return CreateFileW(path.c_str(), access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The devices' lock: threads that meet at it take turns (no increment of the
// unguarded count is lost), and those that sleep in it are woken.
TEST(DeviceLockTest, ThreadsThatMeetTakeTurns) {
  card::DeviceLock lock;
  uint64_t count = 0;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  lock.lock();  // the first comers find it taken and sleep
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        lock.lock();
        ++count;
        lock.unlock();
      }
    });
  // The lock was taken before the first thread started, so count is still 0 here. The thread that
  // locked it is the one that unlocks it.
  lock.unlock();
  // The joins must come before count is read: count is a plain integer, and the end of each thread
  // is what makes its last increments visible here.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count, uint64_t(kThreads) * kEach);
}

TEST(CardTest, PublishesEveryDeviceWithItsTypeCode) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  // The expected list is the card's own configuration, so a device added there is checked without
  // a change here.
  for (const auto& device : bench.card().config().devices) {
    auto value = bench.value(Bench::parametersKey() + u"\\Device0\\Devices", device.name);
    // This has to stop the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(value.has_value()) << winapi::toUtf8(device.name);
    EXPECT_EQ(value->first, DWORD(REG_DWORD));
    // The size is asserted first because the copy below reads 4 bytes whatever the value holds.
    ASSERT_EQ(value->second.size(), 4u);
    DWORD code;
    std::memcpy(&code, value->second.data(), 4);
    EXPECT_EQ(code, DWORD(device.type));
  }
}

TEST(CardTest, TraceKeepsKindCodeSizesAndInput) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
  ASSERT_NE(aux, INVALID_HANDLE_VALUE);
  DWORD volume[2] = {0x12340000, 0x56780000};
  ASSERT_TRUE(DeviceIoControl(aux, IOCTL_AUX_SET_VOLUME, volume, 8, nullptr, 0, nullptr, nullptr));
  // The close makes the third trace entry, Cleanup, so it must come before the trace is read.
  CloseHandle(aux);
  auto trace = bench.trace(u"zkAux0");
  // Create, Control and Cleanup make three. A wrong count stops the test before the indexing
  // below.
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].kind, winapi::RequestKind::Create);
  EXPECT_EQ(trace[0].access, GENERIC_READ);
  EXPECT_EQ(trace[1].kind, winapi::RequestKind::Control);
  EXPECT_EQ(trace[1].code, DWORD(IOCTL_AUX_SET_VOLUME));
  EXPECT_EQ(trace[1].inputSize, 8u);
  // Compares all 8 bytes in memory order, so both DWORDs must have been kept, not just the size.
  EXPECT_EQ(trace[1].input, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(volume), reinterpret_cast<uint8_t*>(volume) + 8));
  EXPECT_EQ(trace[2].kind, winapi::RequestKind::Cleanup);
  // The request was not merely traced: the device took the first DWORD as the first half of its
  // record and the second as the other.
  EXPECT_EQ(bench.card().aux().volumeRecord(), std::make_pair(DWORD(0x12340000), DWORD(0x56780000)));
}

TEST(CardTest, ScriptedFailureHitsOnlyMatchingRequestsAndOnlyAsOftenAsAsked) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  // The rule names device, kind and control code, and the last argument limits it to one request.
  bench.card().script().fail({u"zkAux0", winapi::RequestKind::Control, IOCTL_AUX_GET_VOLUME}, ERROR_GEN_FAILURE, 1);
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
  DWORD volume[2] = {};
  DWORD caps[20];
  // Same device and same kind as the rule but another control code, so it must pass and must not
  // use up the single failure.
  EXPECT_TRUE(DeviceIoControl(aux, IOCTL_AUX_GET_CAPABILITIES, nullptr, 0, caps, 80, nullptr, nullptr));
  // A marker value, so that the check below proves the failing call set the error itself and did
  // not leave an old one standing.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, volume, 8, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  // The one failure is spent, so the same request now reaches the device.
  EXPECT_TRUE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, volume, 8, nullptr, nullptr));
  CloseHandle(aux);
}

TEST(CardTest, HeldRequestGoesOnWhenReleasedAndIsAbortedAtClose) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  auto& script = bench.card().script();
  // With no code given the rule matches any control code of zkAux0, and 2 covers the two requests
  // made below.
  script.pend({u"zkAux0", winapi::RequestKind::Control, std::nullopt}, 2);
  // The handle must be overlapped: on a synchronous one the held request would block this thread,
  // which is also the one that releases it.
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(aux, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED first{}, second{};
  first.hEvent = event;
  DWORD volume[2] = {};
  EXPECT_FALSE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, volume, 8, nullptr, &first));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_EQ(script.heldCount(), 1u);
  // Lets one held request go on. The volume buffer and the OVERLAPPED must stay alive until it has
  // completed.
  script.release(1);
  DWORD count = 0;
  EXPECT_TRUE(GetOverlappedResult(aux, &first, &count, TRUE));
  EXPECT_EQ(count, 8u);
  // The buffer started as zeros, so this value shows that the released request still went to the
  // device and brought its output back.
  EXPECT_EQ(volume[0], 0xFFFF0000u);

  // Filled with ones so that output written by mistake would show after the abort.
  DWORD more[2] = {1, 1};
  EXPECT_FALSE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, more, 8, nullptr, &second));
  EXPECT_EQ(script.heldCount(), 1u);
  // Closing the handle ends the request still held on it. The checks follow at once, so the abort
  // must be finished when CloseHandle returns.
  CloseHandle(aux);
  EXPECT_EQ(script.heldCount(), 0u);
  // The result is read straight from the structure, because the handle that GetOverlappedResult
  // would need is closed.
  EXPECT_EQ(second.Internal, ULONG_PTR(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(more[0], 1u) << "an aborted request wrote its output";
  CloseHandle(event);
}

TEST(CardTest, OpensAreNeverHeldButCanBeFailed) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  auto& script = bench.card().script();
  script.pend({u"zkAux0", std::nullopt, std::nullopt}, 0);  // everything of the device
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
  ASSERT_NE(aux, INVALID_HANDLE_VALUE) << "the open was held";
  EXPECT_EQ(script.heldCount(), 0u);
  CloseHandle(aux);
  // Drops the holding rule, so that the failure rule added next is the one that decides the open.
  script.clear();
  script.fail({u"zkAux0", winapi::RequestKind::Create, std::nullopt}, ERROR_BUSY);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(openDevice(u"zkAux0", GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
}

// Rules that let requests by first, fail after the work, or answer with data.
TEST(CardTest, ScriptPassesFailsAfterTheWorkAndAnswers) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  auto& script = bench.card().script();
  // The two matches differ in the control code alone, so a rule set for reading the volume leaves
  // setting it untouched, and the other way round.
  const card::Match getVolume{u"zkAux0", winapi::RequestKind::Control, IOCTL_AUX_GET_VOLUME};
  const card::Match setVolume{u"zkAux0", winapi::RequestKind::Control, IOCTL_AUX_SET_VOLUME};
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
  ASSERT_NE(aux, INVALID_HANDLE_VALUE);
  DWORD volume[2] = {};
  DWORD returned = 0;
  // Returns 0 on success and the last error otherwise. Each call overwrites volume and returned,
  // so check them before the next call; a failure that set no error would show up as 0xdeadbeef.
  auto get = [&] {
    SetLastError(0xdeadbeef);
    BOOL ok = DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, volume, 8, &returned, nullptr);
    return ok ? DWORD(0) : GetLastError();
  };

  // Two let by, the third fails, the fourth is the device's again.
  script.failAfter(getVolume, 2, ERROR_GEN_FAILURE);
  EXPECT_EQ(get(), 0u);
  EXPECT_EQ(get(), 0u);
  EXPECT_EQ(get(), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(get(), 0u);

  // The device does the work (the volume is set), and the request reports the failure.
  script.failAfterWork(setVolume, ERROR_NOT_READY);
  DWORD set[2] = {0x11110000, 0x22220000};
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(aux, IOCTL_AUX_SET_VOLUME, set, 8, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
  // The new volume is in the record although the call failed. The device's own answer further down
  // relies on this value.
  EXPECT_EQ(bench.card().aux().volumeRecord(), std::make_pair(DWORD(0x11110000), DWORD(0x22220000)));

  // Answered with the test's bytes, without the device; a smaller output is refused.
  script.answer(getVolume, {1, 2, 3, 4, 5, 6, 7, 8}, 2);
  EXPECT_EQ(get(), 0u);
  EXPECT_EQ(returned, 8u);
  // The bytes are read as little-endian DWORDs: 1, 2, 3, 4 gives 0x04030201.
  EXPECT_EQ(volume[0], 0x04030201u);
  EXPECT_EQ(volume[1], 0x08070605u);
  DWORD small = 0;
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeviceIoControl(aux, IOCTL_AUX_GET_VOLUME, nullptr, 0, &small, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // Both answers are used up, so this one comes from the device again and shows the 0x11110000 set
  // above.
  EXPECT_EQ(get(), 0u);
  EXPECT_EQ(volume[0], 0x11110000u);

  // Held after one let by.
  script.pendAfter(getVolume, 1, 1);
  // A second handle is needed because aux is synchronous, and a held request on it would block the
  // test.
  HANDLE overlapped = openDevice(u"zkAux0", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(overlapped, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED first{}, second{};
  // The two requests can share one event because the first has completed before the second starts.
  first.hEvent = second.hEvent = event;
  DWORD a[2], b[2];
  EXPECT_TRUE(DeviceIoControl(overlapped, IOCTL_AUX_GET_VOLUME, nullptr, 0, a, 8, &returned, &first));
  EXPECT_FALSE(DeviceIoControl(overlapped, IOCTL_AUX_GET_VOLUME, nullptr, 0, b, 8, &returned, &second));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_TRUE(bench.waitForPending(u"zkAux0", 1));
  EXPECT_EQ(bench.pending(u"zkAux0"), 1u);
  // With a zero time limit this asks without waiting; one request is held, so two cannot be
  // reached.
  EXPECT_FALSE(bench.waitForPending(u"zkAux0", 2, std::chrono::milliseconds(0)));
  script.release();
  EXPECT_TRUE(GetOverlappedResult(overlapped, &second, &returned, TRUE));
  EXPECT_EQ(bench.pending(u"zkAux0"), 0u);
  CloseHandle(event);
  CloseHandle(overlapped);
  CloseHandle(aux);
}

// Writes are traced by their size; their bytes only when the test asks.
TEST(CardTest, TraceKeepsWriteDataOnlyWhenAsked) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  HANDLE out = openDevice(u"zkWaveOut0", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const uint8_t data[4] = {9, 8, 7, 6};
  OVERLAPPED records[2] = {};  // the writes stay pending until the close
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    // Clearing on each pass removes the open and the earlier write, so exactly one entry is
    // expected below.
    bench.card().trace().clear();
    bench.card().trace().keepWriteData(keep);
    // The bool picks the record: 0 for the pass without data, 1 for the pass with it. Each pending
    // write needs its own OVERLAPPED that outlives the loop body.
    OVERLAPPED& ovl = records[keep];
    ovl.hEvent = event;
    DWORD written = 0;
    // Success at once and pending are both accepted, since the trace is what is tested here.
    if (!WriteFile(out, data, 4, &written, &ovl)) {
      ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    auto writes = bench.trace(u"zkWaveOut0");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].kind, winapi::RequestKind::Write);
    EXPECT_EQ(writes[0].inputSize, 4u);
    EXPECT_EQ(writes[0].input, keep ? std::vector<uint8_t>(data, data + 4) : std::vector<uint8_t>{});
  }
  // Closed before the event and the records go away, because the pending writes still refer to
  // them.
  CloseHandle(out);
  CloseHandle(event);
}

// Trace entries number on from one another, and from the callbacks between them.
TEST(CardTest, TraceAndCallbacksShareOneSequence) {
  Options options;
  options.loadDriver = false;
  Bench bench(options);
  HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
  ASSERT_NE(aux, INVALID_HANDLE_VALUE);
  // Sent between the open and the close, so its number must fall between those of the two trace
  // entries.
  DriverCallback(0, DCB_NULL, nullptr, 0x3BB, 0, 0, 0);
  CloseHandle(aux);
  auto trace = bench.trace(u"zkAux0");
  auto callbacks = bench.callbacks();
  ASSERT_EQ(trace.size(), 2u);
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_TRUE(Bench::before(trace[0], callbacks[0]));
  EXPECT_TRUE(Bench::before(callbacks[0], trace[1]));
  // The reverse order is checked too, or a comparison that always said yes would pass.
  EXPECT_FALSE(Bench::before(trace[1], callbacks[0]));
}

// With the trace off a request is neither kept nor numbered, and callbacks
// the bench stopped recording take no number either; what is kept stays in
// order. A new bench records callbacks again.
TEST(CardTest, OffTraceAndUnrecordedCallbacksTakeNoNumbers) {
  Options options;
  options.loadDriver = false;
  {
    Bench bench(options);
    HANDLE aux = openDevice(u"zkAux0", GENERIC_READ, 0);
    ASSERT_NE(aux, INVALID_HANDLE_VALUE);
    // The fifth argument is what the checks below read back as instance; 1, 2 and 3 tell the
    // callbacks apart.
    DriverCallback(0, DCB_NULL, nullptr, 0x3BB, 1, 0, 0);
    bench.card().trace().setEnabled(false);
    HANDLE unseen = openDevice(u"zkAux0", GENERIC_READ, 0);
    ASSERT_NE(unseen, INVALID_HANDLE_VALUE);
    bench.recordCallbacks(false);
    DriverCallback(0, DCB_NULL, nullptr, 0x3BB, 2, 0, 0);
    bench.recordCallbacks(true);
    DriverCallback(0, DCB_NULL, nullptr, 0x3BB, 3, 0, 0);
    // Must happen while the trace is still off. Moved below the next line, its Cleanup would be a
    // third entry.
    CloseHandle(unseen);
    bench.card().trace().setEnabled(true);
    CloseHandle(aux);
    auto trace = bench.trace(u"zkAux0");
    auto callbacks = bench.callbacks();
    ASSERT_EQ(trace.size(), 2u) << "the requests made while the trace was off are not kept";
    ASSERT_EQ(callbacks.size(), 2u);
    EXPECT_EQ(callbacks[0].instance, 1u);
    EXPECT_EQ(callbacks[1].instance, 3u);
    // Exact steps of one prove that nothing unrecorded took a number: if the open of aux is n,
    // callback 1 is n+1, callback 3 is n+2 and the close of aux is n+3.
    EXPECT_EQ(callbacks[0].sequence, trace[0].sequence + 1);
    EXPECT_EQ(callbacks[1].sequence, callbacks[0].sequence + 1);
    EXPECT_EQ(trace[1].sequence, callbacks[1].sequence + 1);
    // Recording is left off as the first bench ends, so the bench below has to turn it on again by
    // itself.
    bench.recordCallbacks(false);
  }
  Bench bench(options);
  DriverCallback(0, DCB_NULL, nullptr, 0x3BB, 4, 0, 0);
  ASSERT_EQ(bench.callbacks().size(), 1u);
  EXPECT_EQ(bench.callbacks()[0].instance, 4u);
}

}  // namespace
