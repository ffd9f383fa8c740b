// The emulated machine's start and end, as the host and the bench rely on them.
#include <winapi/machine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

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

// A thread that polls with zero sleeps, never blocking: it is told to start and
// gives up after a long while, which a shutdown must not let it reach.
struct Poller {
  HANDLE started;
  std::atomic<bool> escaped{false};
};

DWORD WINAPI pollWithZeroSleeps(LPVOID raw) {
  auto* poller = static_cast<Poller*>(raw);
  SetEvent(poller->started);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    SleepEx(0, TRUE);
    SleepEx(0, FALSE);
  }
  poller->escaped = true;
  return 0;
}

TEST_F(MachineTest, ShutdownEndsAThreadPollingWithZeroSleeps) {
  ASSERT_TRUE(winapi::startMachine({root_, {}, true}));
  Poller poller;
  poller.started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, pollWithZeroSleeps, &poller, 0, nullptr);
  ASSERT_TRUE(thread);
  ASSERT_EQ(WaitForSingleObject(poller.started, 10000), WAIT_OBJECT_0);

  winapi::shutdownMachine();  // returns only once the thread has ended
  EXPECT_FALSE(poller.escaped) << "the thread ran to its own end instead of ending at a zero sleep";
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

// Calls and blocks are counted per thread and summed when read: the totals
// hold every thread's, whether the platform knows it or not, whether it still
// runs or has ended (its state perhaps taken by a later thread), and blocks
// freed by another thread than the one that allocated them.
TEST_F(MachineTest, CallAndBlockCountsHoldEveryThreads) {
  ASSERT_TRUE(winapi::startMachine({root_, {}, true}));
  struct Case {
    const char* label;
    bool allocatorsKnown;  // the platform made the threads' states first
    bool freersKnown;
    bool readWhileRunning;  // read before the allocating threads end
  };
  const Case cases[] = {
      {"known threads, read after they ended", true, true, false},
      {"known threads, read while they run", true, true, true},
      {"unknown threads", false, false, false},
      {"known allocators, unknown freers", true, false, true},
      {"unknown allocators, known freers", false, true, false},
  };
  constexpr int kThreads = 4, kBlocks = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const unsigned long long calls = winapi::faultCalls(winapi::Fault::HeapAlloc);
    const size_t blocks = winapi::liveHeapBlocks();
    std::vector<std::vector<void*>> made(kThreads);
    std::latch allocated(kThreads + 1), read(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        if (c.allocatorsKnown) GetCurrentThreadId();
        for (int i = 0; i < kBlocks; ++i) made[t].push_back(HeapAlloc(GetProcessHeap(), 0, 40));
        allocated.count_down();
        if (c.readWhileRunning) read.wait();
      });
    allocated.arrive_and_wait();
    if (!c.readWhileRunning)
      for (auto& thread : threads) thread.join();
    EXPECT_EQ(winapi::faultCalls(winapi::Fault::HeapAlloc), calls + kThreads * kBlocks);
    EXPECT_EQ(winapi::liveHeapBlocks(), blocks + kThreads * kBlocks);
    read.count_down();
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        if (c.freersKnown) GetCurrentThreadId();
        for (void* block : made[(t + 1) % kThreads]) EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winapi::liveHeapBlocks(), blocks);
    EXPECT_EQ(winapi::faultCalls(winapi::Fault::HeapAlloc), calls + kThreads * kBlocks);
  }
}

// A rule counts the calls of every thread: the nth from now fails once,
// whichever thread makes it.
TEST_F(MachineTest, AnArmedRuleCountsTheCallsOfEveryThread) {
  ASSERT_TRUE(winapi::startMachine({root_, {}, true}));
  constexpr int kThreads = 4, kBlocks = 50;
  winapi::failNth(winapi::Fault::HeapAlloc, 123, ERROR_NOT_ENOUGH_MEMORY);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      if (t % 2) GetCurrentThreadId();
      for (int i = 0; i < kBlocks; ++i) {
        void* block = HeapAlloc(GetProcessHeap(), 0, 24);
        if (block)
          HeapFree(GetProcessHeap(), 0, block);
        else
          failed++;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 1);
  winapi::clearFaults();
}

#if defined(__SANITIZE_ADDRESS__)
// The heap makes small blocks to the size of their class, and keeps freed ones
// for the next allocation of that class: still the byte past what was asked
// for is outside the block, fresh or kept.
TEST_F(MachineTest, TheByteAfterASmallBlockIsOutsideIt) {
  ASSERT_TRUE(winapi::startMachine({root_, {}, true}));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* fresh = static_cast<volatile char*>(HeapAlloc(GetProcessHeap(), 0, 20));
  ASSERT_NE(fresh, nullptr);
  fresh[19] = 1;
  EXPECT_DEATH(fresh[20] = 1, "use-after-poison");
  ASSERT_TRUE(HeapFree(GetProcessHeap(), 0, const_cast<char*>(fresh)));
  auto* kept = static_cast<volatile char*>(HeapAlloc(GetProcessHeap(), 0, 18));
  ASSERT_NE(kept, nullptr);
  kept[17] = 1;
  EXPECT_DEATH(kept[18] = 1, "use-after-poison");
  ASSERT_TRUE(HeapFree(GetProcessHeap(), 0, const_cast<char*>(kept)));
}
#endif

// Only blocks the heap gave out, each once, are freed; anything else is
// refused without touching it, and the heap keeps working.
TEST_F(MachineTest, HeapRefusesWhatItNeverGaveOut) {
  ASSERT_TRUE(winapi::startMachine({root_, {}, true}));
  const size_t before = winapi::liveHeapBlocks();
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, 24)));
  for (unsigned char* block : blocks) ASSERT_NE(block, nullptr);
  EXPECT_EQ(winapi::liveHeapBlocks(), before + blocks.size());
  int onStack = 0;
  static int inData = 0;
  struct Case {
    const char* label;
    void* pointer;
  };
  const Case cases[] = {
      {"a stack variable", &onStack},
      {"a static variable", &inData},
      {"inside a block", blocks[3] + 8},
      {"just past a block", blocks[5] + 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, c.pointer));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(winapi::liveHeapBlocks(), before + blocks.size());
  for (unsigned char* block : blocks) EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
  EXPECT_EQ(winapi::liveHeapBlocks(), before);
  for (unsigned char* block : blocks) EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, block));
}

}  // namespace
