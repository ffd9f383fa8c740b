// The emulated machine's start and end, as the host and the bench rely on them.
#include <winapi/machine.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkmachine-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root_ = pattern;
  }
  void TearDown() override {
    winapi::shutdownMachine();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

DWORD WINAPI waitForever(LPVOID event) {
  WaitForSingleObjectEx(static_cast<HANDLE>(event), INFINITE, TRUE);
  return 0;
}

TEST_F(MachineTest, StartBuildsTheWindowsTree) {
  ASSERT_TRUE(winapi::startMachine({root_, {}, true}));
  EXPECT_TRUE(winapi::machineRunning());
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "WINNT" / "System32"));
  std::string why;
  EXPECT_FALSE(winapi::startMachine({root_, {}, true}, &why)) << "two machines in one process";
  EXPECT_FALSE(why.empty());
}

TEST_F(MachineTest, ShutdownEndsWaitingThreadsAndReleasesEverything) {
  ASSERT_TRUE(winapi::startMachine({root_, {}, true}));
  size_t handlesBefore = winapi::liveHandleCount();
  size_t blocksBefore = winapi::liveHeapBlocks();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, waitForever, event, 0, nullptr);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(HeapAlloc(GetProcessHeap(), 0, 64));  // kept for the life of the process
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);

  winapi::shutdownMachine();  // returns only once the thread has ended
  EXPECT_FALSE(winapi::machineRunning());
  EXPECT_EQ(winapi::liveHandleCount(), handlesBefore) << "handles left open by the machine's programs";
  EXPECT_EQ(winapi::liveHeapBlocks(), blocksBefore);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CloseHandle(thread));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(MachineTest, HeapFaultsHitTheNthAllocation) {
  ASSERT_TRUE(winapi::startMachine({root_, {}, true}));
  winapi::failNth(winapi::Fault::HeapAlloc, 2, ERROR_NOT_ENOUGH_MEMORY);
  void* first = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 16), nullptr);
  void* third = HeapAlloc(GetProcessHeap(), 0, 16);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(first)[15], 0);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, first));
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, third));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, third)) << "a double free must be refused";
}

}  // namespace
