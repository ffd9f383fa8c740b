// What the benchmarks measure against: a bare round trip between two platform
// threads through two auto-reset events, the least any handoff costs.
#pragma once

#include <winapi/windows.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

namespace bench {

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

// The mean of a measured time and of the round trip per iteration, beside
// each other as NAME_ns and pingpong_ns, with their ratio NAME_per_pingpong.
inline void reportBesidePingPong(benchmark::State& state, const std::string& name,
                                 std::chrono::steady_clock::duration measured, std::chrono::steady_clock::duration bare) {
  const double n = double(state.iterations());
  const double measuredNs = std::chrono::duration<double, std::nano>(measured).count() / n;
  const double bareNs = std::chrono::duration<double, std::nano>(bare).count() / n;
  state.counters[name + "_ns"] = measuredNs;
  state.counters["pingpong_ns"] = bareNs;
  state.counters[name + "_per_pingpong"] = bareNs > 0 ? measuredNs / bareNs : 0;
}

}  // namespace bench
