// Library initialisation and termination, on the core linked into this test.
#include "direct.h"

namespace coretest {
namespace {

class LibInitTest : public DirectCoreTest {};

TEST_F(LibInitTest, AnswersByDiscoveryAndTerminatesOnce) {
  struct Case {
    const char* label;
    bool malformed;
    DWORD result;
    size_t entries;
  };
  const Case cases[] = {
      {"devices found", false, 1, 2},
      {"discovery fails", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testbench::Bench& b = bench();
    b.setDword(devicesKey(u"A"), u"aux", DEVTYPE_AUX);
    b.setDword(devicesKey(u"A"), u"out", DEVTYPE_WAVE_OUT);
    if (c.malformed) b.setValue(devicesKey(u"B"), u"bad", REG_BINARY, "\x05\x00", 2);
    hHeap = nullptr;

    EXPECT_EQ(DrvLibInit(nullptr, DLL_PROCESS_ATTACH), c.result);
    EXPECT_EQ(hHeap, GetProcessHeap());
    EXPECT_EQ(listContents().size(), c.entries);
    if (c.result == 1) {
      // The lock is live until termination.
      EnterCriticalSection(&mmDrvCritSec);
      LeaveCriticalSection(&mmDrvCritSec);
    }
    EXPECT_EQ(DrvLibInit(nullptr, DLL_PROCESS_DETACH), 1u);
    // Nothing left to delete a second time; the list stays until unload.
    EXPECT_EQ(DrvLibInit(nullptr, DLL_PROCESS_DETACH), 1u);
    EXPECT_EQ(listContents().size(), c.entries);
    reset();
  }
}

TEST_F(LibInitTest, OtherReasonsDoNothing) {
  testbench::Bench& b = bench();
  b.setDword(devicesKey(u"A"), u"aux", DEVTYPE_AUX);
  hHeap = nullptr;
  for (DWORD reason : {DWORD(DLL_THREAD_ATTACH), DWORD(DLL_THREAD_DETACH), DWORD(7)}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(DrvLibInit(nullptr, reason), 1u);
  }
  EXPECT_EQ(hHeap, nullptr);
  EXPECT_EQ(DeviceList, nullptr);
}

}  // namespace
}  // namespace coretest
