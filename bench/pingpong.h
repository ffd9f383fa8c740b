// What the benchmarks measure against: a bare round trip between two platform
// threads through two auto-reset events, the least any handoff costs.
#pragma once

#include <winapi/windows.h>

#include <atomic>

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

}  // namespace bench
