// Direct tests of the wave routines linked into this program, for what the
// entry points cannot show: which locks an open takes.
#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"
#include "tests/testbench/testbench.h"
#include "wave/wave.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// An open of a device that does not exist is answered before the shared
// lock is taken: after a failed library initialisation the lock is gone
// (here another thread holds it, so an open that took it would wait).
TEST(WaveDirectTest, OpenOfAMissingDeviceTakesNoLock) {
  testbench::Options options;
  options.startCard = false;
  options.loadDriver = false;
  testbench::Bench bench(options);
  hHeap = GetProcessHeap();
  ASSERT_EQ(DeviceList, nullptr);
  InitializeCriticalSection(&mmDrvCritSec);
  std::promise<void> held, done;
  std::thread holder([&] {
    EnterCriticalSection(&mmDrvCritSec);
    held.set_value();
    done.get_future().wait();
    LeaveCriticalSection(&mmDrvCritSec);
  });
  held.get_future().wait();

  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  WAVEOPENDESC desc{};
  desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
  DWORD_PTR slot = 0;
  auto opened = std::async(std::launch::async, [&] {
    return std::make_pair(waveOpen(DEVTYPE_WAVE_OUT, 0, &slot, &desc, 0), waveOpen(DEVTYPE_WAVE_IN, 3, &slot, &desc, 0));
  });
  bool answered = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the open waited for the shared lock";
  done.set_value();
  holder.join();
  auto [output, input] = opened.get();
  EXPECT_EQ(output, MMRESULT(MMSYSERR_BADDEVICEID));
  EXPECT_EQ(input, MMRESULT(MMSYSERR_BADDEVICEID));
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(WaveHandleList, nullptr);
  DeleteCriticalSection(&mmDrvCritSec);
}

}  // namespace
