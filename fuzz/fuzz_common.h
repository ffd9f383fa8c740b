// What the fuzz targets share: a check that ends the run with a message (the
// fuzzer keeps the input), the test bench's own failures turned into the same,
// the multimedia layer's status codes, and memory whose end is the end of
// readable memory.
#pragma once

#include <gtest/gtest.h>

#include <winapi/mmsystem.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fuzz {

[[noreturn]] inline void broken(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : ::fuzz::broken(__FILE__, __LINE__, #condition))

// With ZK_FUZZ_TRACE set in the environment, targets tell what each input
// does, to turn a crashing input into a readable scenario.
inline bool tracing() {
  static const bool on = std::getenv("ZK_FUZZ_TRACE") != nullptr;
  return on;
}
#define FUZZ_TRACE(...) (::fuzz::tracing() ? (void)std::fprintf(stderr, __VA_ARGS__) : (void)0)

// The bench reports through gtest (EXPECT_*, ADD_FAILURE); outside a test
// nothing would stop on those, so every failure aborts here.
inline void abortOnBenchFailures() {
  struct Listener : testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override {
      if (!result.failed()) return;
      std::fprintf(stderr, "%s:%d: test bench failure: %s\n", result.file_name() ? result.file_name() : "?",
                   result.line_number(), result.summary());
      std::abort();
    }
  };
  static bool installed = false;
  if (installed) return;
  installed = true;
  testing::UnitTest::GetInstance()->listeners().Append(new Listener);
}

// Work for the end of the process. The platform cannot be used by then (its
// per-thread state is gone before exit handlers run), so a bench still alive
// at exit is never ended: its memory stays reachable, and only its root
// folder is removed.
inline void atExit(void (*work)()) { FUZZ_CHECK(std::atexit(work) == 0); }

inline void removeFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// A status code the multimedia layer defines.
inline bool isStatus(DWORD status) {
  return status <= 13 || (status >= WAVERR_BASE && status <= WAVERR_SYNC) ||
         (status >= MIDIERR_BASE && status <= MIDIERR_INVALIDSETUP) ||
         (status >= MIXERR_INVALLINE && status <= MIXERR_INVALVALUE);
}

// Readable and writable pages followed by one that is neither: any access
// past end() faults at once, even from code the sanitizers do not see.
class GuardedMemory {
 public:
  explicit GuardedMemory(size_t size) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    usable_ = (size + page_ - 1) / page_ * page_;
    void* memory = mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(memory != MAP_FAILED);
    base_ = static_cast<uint8_t*>(memory);
    FUZZ_CHECK(mprotect(base_ + usable_, page_, PROT_NONE) == 0);
  }
  ~GuardedMemory() { munmap(base_, usable_ + page_); }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  size_t size() const { return usable_; }
  uint8_t* begin() { return base_; }
  uint8_t* end() { return base_ + usable_; }
  // The last `size` bytes before the guard page.
  uint8_t* tail(size_t size) {
    FUZZ_CHECK(size <= usable_);
    return end() - size;
  }
  // Fills everything with a mark, to tell later what was written.
  void mark() { std::memset(base_, kMark, usable_); }
  bool markedBelow(const uint8_t* at) const { return marked(base_, at); }
  static bool marked(const uint8_t* from, const uint8_t* to) {
    for (; from < to; ++from)
      if (*from != kMark) return false;
    return true;
  }
  static constexpr uint8_t kMark = 0xA5;

 private:
  size_t page_ = 0;
  size_t usable_ = 0;
  uint8_t* base_ = nullptr;
};

}  // namespace fuzz
