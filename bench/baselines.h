// What the benchmarks compare against, measured in the same run: a raw futex
// pair, one futex wake and an 8 KiB memcpy; and the counting mode, in which a
// program runs fixed numbers of units between callgrind's zero and dump
// requests so bench/callgrind.sh can print instructions per unit.
#pragma once

#include <winapi/windows.h>

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace bench {

inline void futexWait(std::atomic<uint32_t>& word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
inline void futexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Two threads handing a token back and forth on two futex words: the least a
// request and its answer between two threads can cost.
class FutexPair {
 public:
  FutexPair() : thread_([this] { serve(); }) {}
  ~FutexPair() {
    stop_.store(true);
    ping_.store(1, std::memory_order_release);
    futexWake(ping_);
    thread_.join();
  }
  void roundTrip() {
    ping_.store(1, std::memory_order_release);
    futexWake(ping_);
    while (pong_.load(std::memory_order_acquire) == 0) futexWait(pong_, 0);
    pong_.store(0, std::memory_order_relaxed);
  }

 private:
  void serve() {
    for (;;) {
      while (ping_.load(std::memory_order_acquire) == 0) futexWait(ping_, 0);
      ping_.store(0, std::memory_order_relaxed);
      if (stop_.load()) return;
      pong_.store(1, std::memory_order_release);
      futexWake(pong_);
    }
  }
  std::atomic<uint32_t> ping_{0}, pong_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A thread asleep on a futex word; wake() is the one futex wake that hands it
// work, settle() waits (outside any measurement) until it has gone back to sleep.
class FutexSleeper {
 public:
  FutexSleeper() : thread_([this] { serve(); }) {}
  ~FutexSleeper() {
    stop_.store(true);
    wake();
    thread_.join();
  }
  void wake() {
    word_.store(1, std::memory_order_release);
    futexWake(word_);
  }
  void settle() {
    while (served_.load(std::memory_order_acquire) != woken_ + 1) std::this_thread::yield();
    ++woken_;
  }

 private:
  void serve() {
    for (;;) {
      while (word_.load(std::memory_order_acquire) == 0) futexWait(word_, 0);
      word_.store(0, std::memory_order_relaxed);
      if (stop_.load()) return;
      served_.fetch_add(1, std::memory_order_release);
    }
  }
  std::atomic<uint32_t> word_{0};
  std::atomic<uint64_t> served_{0};
  uint64_t woken_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An 8 KiB copy: what moving one transfer's bytes costs at least.
inline void copy8k(void* to, const void* from) {
  std::memcpy(to, from, 8192);
  asm volatile("" : : "r"(to) : "memory");
}

// Counting mode: `program --instructions` runs each section once. Under
// callgrind each section's instructions land in a dump of their own, labelled
// "name units unit"; bench/callgrind.sh divides and prints the table.
inline bool countingMode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--instructions") == 0) return true;
  return false;
}

// The main of a program with a counting mode: the sections it counts once, or
// the benchmarks as Google Benchmark runs them.
inline int runBenchmarks(int argc, char** argv, void (*countInstructions)()) {
  if (countingMode(argc, argv)) {
    countInstructions();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The label of the dump that ends what a section does not count.
constexpr const char* kSetupDump = "setup";

template <class Body>
void countSection(const char* name, uint64_t units, const char* unit, Body&& body) {
  std::string label = std::string(name) + " " + std::to_string(units) + " " + unit;
  // A dump starts the section rather than a zeroing: zeroing leaves behind
  // counts of the other threads' calls made before it (an append behind
  // 10,000 queued headers carried 300 instructions of the queue's setup).
  CALLGRIND_DUMP_STATS_AT(kSetupDump);
  body();
  CALLGRIND_DUMP_STATS_AT(label.c_str());
  if (!RUNNING_ON_VALGRIND) std::printf("ran %s (run under bench/callgrind.sh for its instructions)\n", label.c_str());
}

// Two platform threads and two auto-reset events: the least a handoff through
// the platform's events costs.
class PingPong {
 public:
  PingPong() {
    ping_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    pong_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &PingPong::run, this, 0, nullptr);
  }
  ~PingPong() {
    stop_.store(true);
    SetEvent(ping_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(ping_);
    CloseHandle(pong_);
  }
  bool ok() const { return ping_ && pong_ && thread_; }
  void roundTrip() {
    SetEvent(ping_);
    WaitForSingleObject(pong_, INFINITE);
  }

 private:
  static DWORD WINAPI run(LPVOID self) {
    auto* p = static_cast<PingPong*>(self);
    for (;;) {
      WaitForSingleObject(p->ping_, INFINITE);
      if (p->stop_.load()) return 0;
      SetEvent(p->pong_);
    }
  }
  HANDLE ping_ = nullptr;
  HANDLE pong_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<bool> stop_{false};
};

}  // namespace bench
