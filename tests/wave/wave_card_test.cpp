// The card's wave devices through the platform's own calls, without the
// driver: who may open them, and what closing a handle does to its transfers.
#include "tests/wave/wave_helpers.h"

#include <cstring>
#include <string>

namespace {

using namespace wavetest;

// Opens the card's wave devices with CreateFileW and sends them requests and transfers directly,
// on a Bench whose driver is not loaded. openDevice gives the handle, and control sends one
// request and waits for its end. Transfers finish in recordCompletion, which appends to
// gCompletions, the list the tests share. The platform runs such completion routines only while
// the issuing thread waits alertably, so a test drains them with SleepEx before it reads the list.
struct Completion {
  DWORD error;
  DWORD bytes;
};
// A completion routine gets no context argument of its own, hence a global. It outlives a fixture,
// so the constructor empties it. The routines run on the test's own thread, so there is no lock.
std::vector<Completion> gCompletions;

void CALLBACK recordCompletion(DWORD error, DWORD bytes, LPOVERLAPPED) { gCompletions.push_back({error, bytes}); }

class WaveCardTest : public ::testing::Test {
 protected:
  static testbench::Options noDriver() {
    testbench::Options o;
    o.loadDriver = false;
    return o;
  }
  WaveCardTest() : bench(noDriver()) { gCompletions.clear(); }

  // An access of exactly GENERIC_READ gives a synchronous handle; other access adds
  // FILE_FLAG_OVERLAPPED, which ReadFileEx and WriteFileEx need. On success error becomes 0, so a
  // stale last error never shows.
  HANDLE openDevice(card::DeviceType type, DWORD access, DWORD* error = nullptr) {
    std::u16string path = u"\\\\.\\" + bench.card().device(type)->name();
    HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                access == GENERIC_READ ? 0 : FILE_FLAG_OVERLAPPED, nullptr);
    if (error) *error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    return handle;
  }
  // Waiting for a pending request also keeps ovl, a local, alive until the request is done with
  // it. On failure the last error is left for the caller to read.
  static bool control(HANDLE handle, DWORD code, const void* input = nullptr, DWORD size = 0) {
    OVERLAPPED ovl{};
    DWORD returned;
    if (DeviceIoControl(handle, code, const_cast<void*>(input), size, nullptr, 0, &returned, &ovl)) return true;
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(handle, &ovl, &returned, TRUE);
  }

  testbench::Bench bench;
};

TEST_F(WaveCardTest, OneWriterOnOutputAndAnotherOnInputOnlyBesideLowPriority) {
  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  DWORD error = 0;
  HANDLE out = openDevice(card::DeviceType::WaveOut, rw);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  EXPECT_EQ(openDevice(card::DeviceType::WaveOut, rw, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, DWORD(ERROR_BUSY));
  // Queries, capabilities and volume use read-only handles beside a client.
  HANDLE reader = openDevice(card::DeviceType::WaveOut, GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  WAVEFORMATEX format = pcm();
  EXPECT_TRUE(control(reader, IOCTL_WAVE_QUERY_FORMAT, &format, 16));
  // Cleared first, so that the code read below can only come from the refused request.
  SetLastError(0);
  EXPECT_FALSE(control(reader, IOCTL_WAVE_SET_FORMAT, &format, 16));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  CloseHandle(reader);

  HANDLE in = openDevice(card::DeviceType::WaveIn, rw);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  EXPECT_EQ(openDevice(card::DeviceType::WaveIn, rw, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, DWORD(ERROR_BUSY));
  EXPECT_FALSE(control(out, IOCTL_WAVE_SET_LOW_PRIORITY));
  // Marking the first input handle low-priority makes room for one more writer. The output device
  // refused the same request just above.
  ASSERT_TRUE(control(in, IOCTL_WAVE_SET_LOW_PRIORITY));
  HANDLE second = openDevice(card::DeviceType::WaveIn, rw);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // The second is not low-priority: no third.
  EXPECT_EQ(openDevice(card::DeviceType::WaveIn, rw, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, DWORD(ERROR_BUSY));

  CloseHandle(out);
  HANDLE again = openDevice(card::DeviceType::WaveOut, rw);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  for (HANDLE h : {again, in, second}) CloseHandle(h);
}

// Closing the handle completes its pending transfers as aborted, and the card
// never writes into their buffers afterwards.
TEST_F(WaveCardTest, CloseAbortsPendingReadsAndLeavesTheirBuffersAlone) {
  auto& device = bench.card().as<card::WaveInDevice>(card::DeviceType::WaveIn);
  device.setMode(card::WaveMode::Held);
  HANDLE in = openDevice(card::DeviceType::WaveIn, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  WAVEFORMATEX format = pcm(11025, 8, 1);
  ASSERT_TRUE(control(in, IOCTL_WAVE_SET_FORMAT, &format, 16));
  DWORD record = 3;
  ASSERT_TRUE(control(in, IOCTL_WAVE_SET_STATE, &record, 4));

  Bytes first(100, 0xEE), second(100, 0xEE);
  OVERLAPPED ovl1{}, ovl2{};
  ASSERT_TRUE(ReadFileEx(in, first.data(), 100, &ovl1, recordCompletion) || GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(ReadFileEx(in, second.data(), 100, &ovl2, recordCompletion) || GetLastError() == ERROR_IO_PENDING);
  // The reads ask for 200 bytes and 300 are supplied. 30 go into first, and the 270 left could
  // still fill the other 170, so the capture of 0 after the close comes from having no reads, not
  // from having no data.
  device.supply(Bytes(300, 0x42));
  ASSERT_EQ(device.capture(30), 30u);
  ASSERT_EQ(device.pendingCount(), 2u);

  CloseHandle(in);
  // SleepEx returns WAIT_IO_COMPLETION after it has run queued routines, so the loop ends once
  // none is left.
  while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
  }
  ASSERT_EQ(gCompletions.size(), 2u);
  EXPECT_EQ(gCompletions[0].error, DWORD(ERROR_OPERATION_ABORTED));
  // An aborted read still reports what it had received: 30 of 100 bytes for first, none for
  // second.
  EXPECT_EQ(gCompletions[0].bytes, 30u);
  EXPECT_EQ(gCompletions[1].error, DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(gCompletions[1].bytes, 0u);
  EXPECT_EQ(device.pendingCount(), 0u);
  EXPECT_EQ(device.capture(200), 0u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 30), Bytes(30, 0x42));
  EXPECT_EQ(Bytes(first.begin() + 30, first.end()), Bytes(70, 0xEE));
  EXPECT_EQ(second, Bytes(100, 0xEE));
}

// Requests of several handles, one after another and as handles close and
// open, each reach their own handle's stream: the writer's position counts
// its bytes alone, whichever handle came before.
TEST_F(WaveCardTest, EachHandleReachesItsOwnStreamAsHandlesComeAndGo) {
  bench.card().as<card::WaveOutDevice>(card::DeviceType::WaveOut).setMode(card::WaveMode::Fast);
  HANDLE writer = openDevice(card::DeviceType::WaveOut, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  WAVEFORMATEX format = pcm(22050, 16, 2);  // 4 bytes a sample
  ASSERT_TRUE(control(writer, IOCTL_WAVE_SET_FORMAT, &format, 16));
  Bytes data(400, 0x11);
  auto write = [&] {
    // ovl is a local, so the write must be complete and its routine run before the lambda returns.
    // Fast mode lets a wait of 0 suffice.
    OVERLAPPED ovl{};
    EXPECT_TRUE(WriteFileEx(writer, data.data(), DWORD(data.size()), &ovl, recordCompletion));
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
  };
  auto position = [&](HANDLE handle) {
    // The card answers with samples, then bytes. A record left unwritten fails the check below,
    // because 0xFFFFFFFF * 4 wraps to 0xFFFFFFFC.
    DWORD record[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    OVERLAPPED ovl{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_WAVE_GET_POSITION, nullptr, 0, record, sizeof record, &returned, &ovl)) {
      EXPECT_TRUE(GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(handle, &ovl, &returned, TRUE));
    }
    EXPECT_EQ(record[0] * 4, record[1]) << "samples and bytes disagree";
    return record[1];
  };

  HANDLE reader = openDevice(card::DeviceType::WaveOut, GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 3; ++i) {
    write();
    EXPECT_TRUE(control(reader, IOCTL_WAVE_QUERY_FORMAT, &format, 16));
  }
  EXPECT_EQ(position(writer), 1200u);
  // The reader's stream was the last one reached when it closes.
  EXPECT_TRUE(control(reader, IOCTL_WAVE_QUERY_FORMAT, &format, 16));
  CloseHandle(reader);
  write();
  HANDLE another = openDevice(card::DeviceType::WaveOut, GENERIC_READ);
  ASSERT_NE(another, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(control(another, IOCTL_WAVE_QUERY_FORMAT, &format, 16));
  write();
  // Five writes of 400 bytes: the count ran on through the reader's close and the opening of
  // another handle.
  EXPECT_EQ(position(writer), 2000u);
  ASSERT_EQ(gCompletions.size(), 5u);
  for (const Completion& c : gCompletions) {
    EXPECT_EQ(c.error, 0u);
    EXPECT_EQ(c.bytes, 400u);
  }
  CloseHandle(another);
  CloseHandle(writer);
}

}  // namespace
