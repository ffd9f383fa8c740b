// The installable-driver entry point, as the multimedia layer drives it
// through the loaded module.
#include "core/driver.h"
#include "core/kernel.h"
#include "lang/string_ids.h"
#include "tests/testbench/testbench.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using testbench::Bench;
using testbench::Options;

// Turns off just the card. The driver is still loaded when the bench is built, so tests using this
// can call driverProc at once.
Options driverOnly() {
  Options options;
  options.startCard = false;
  return options;
}

// Full registry path of one device group, for tests that write device values by hand.
std::u16string devicesKey(const std::u16string& group) { return Bench::parametersKey() + u"\\" + group + u"\\Devices"; }

TEST(DriverIdentifyTest, WritesTheSignatureOnlyIntoAnEightByteRecord) {
  Bench bench(driverOnly());
  struct Case {
    const char* label;
    bool record;
    DWORD size;
    LRESULT result;
  };
  // Sizes 7 and 9 sit on either side of the one accepted size, so the check must be for exactly 8,
  // not for at least 8.
  const Case cases[] = {
      {"no record", false, 0, 0},
      {"size 7", true, 7, 0},
      {"size 8", true, 8, 1},
      {"size 9", true, 9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    mmhost::clearDefDriverCalls();
    // The signature starts as 0xDEADBEEF, so a refused call that wrote it anyway would show up
    // below.
    DriverIdentifyRecord record{c.size, 0xDEADBEEF};
    LPARAM param1 = c.record ? reinterpret_cast<LPARAM>(&record) : 0;
    EXPECT_EQ(bench.driverProc(DRV_IDENTIFY, param1, 0), c.result);
    EXPECT_EQ(record.Size, c.size);
    if (c.result == 1)
      EXPECT_EQ(std::memcmp(&record.Signature, "ZK80", 4), 0);
    else
      EXPECT_EQ(record.Signature, 0xDEADBEEFu);
    // Refused requests are answered by the driver as well; none of the four rows is passed on to
    // DefDriverProc.
    EXPECT_TRUE(mmhost::defDriverCalls().empty());
  }
}

TEST(DriverProcTest, LifecycleMessagesAnswerOneAndDoNothing) {
  Bench bench;
  DWORD auxDevices = bench.aux(0, AUXDM_GETNUMDEVS);
  mmhost::clearDefDriverCalls();
  // Whatever was traced up to here, the count above included, is dropped, so the empty trace
  // checked below speaks for the four messages alone.
  bench.card().trace().clear();
  for (UINT message : {DRV_ENABLE, DRV_OPEN, DRV_CLOSE, DRV_DISABLE}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(bench.driverProc(message, 0x1111, 0x2222), 1);
  }
  EXPECT_TRUE(mmhost::defDriverCalls().empty());
  EXPECT_TRUE(bench.trace().empty());
  EXPECT_EQ(bench.aux(0, AUXDM_GETNUMDEVS), auxDevices);
}

// Messages the driver does not handle itself go to DefDriverProc exactly as
// they came.
TEST(DriverProcTest, OtherMessagesReachDefDriverProcUnchanged) {
  Bench bench(driverOnly());
  const UINT messages[] = {DRV_EXITSESSION, DRV_IDENTIFY + 1, DRV_USER};
  for (UINT message : messages) {
    SCOPED_TRACE(message);
    // Neither value survives a trip through 32 bits: the first would shrink to 0x89ABCDEF, and -2
    // would come back as 4294967294 if its sign were lost.
    const LPARAM p1 = LPARAM(0x7123456789ABCDEFll), p2 = LPARAM(-2);
    mmhost::clearDefDriverCalls();
    LRESULT result = bench.driverProc(message, p1, p2);

    // Fetched before the test calls DefDriverProc itself further down, so that extra call cannot
    // be mistaken for one the driver made.
    auto calls = mmhost::defDriverCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].driverId, bench.driver().driverId());
    EXPECT_EQ(calls[0].driver, bench.driver().handle());
    EXPECT_EQ(calls[0].message, message);
    EXPECT_EQ(calls[0].param1, p1);
    EXPECT_EQ(calls[0].param2, p2);
    // Its answer comes back unchanged.
    EXPECT_EQ(result, DefDriverProc(calls[0].driverId, calls[0].driver, message, p1, p2));
  }
}

TEST(DriverLoadTest, NoDevicesInTheRegistryStillLoads) {
  struct Case {
    const char* label;
    bool createKey;
  };
  const Case cases[] = {{"no Parameters key", false}, {"empty Parameters key", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Options options;
    options.startCard = false;
    options.loadDriver = false;
    Bench bench(options);
    if (c.createKey) bench.createKey(Bench::parametersKey());
    ASSERT_TRUE(bench.loadDriver());
    EXPECT_EQ(bench.loadResult(), 1);
    // In the first row nothing has made the key beforehand, so finding it here means that loading
    // creates it.
    EXPECT_TRUE(bench.hasKey(Bench::parametersKey()));
    EXPECT_EQ(bench.aux(0, AUXDM_GETNUMDEVS), 0u);
  }
}

TEST(DriverLoadTest, LaterGroupGivesDeviceZero) {
  card::CardConfig config;
  config.devices = {{card::DeviceType::Aux, u"zkAuxA"}, {card::DeviceType::Aux, u"zkAuxB"}};
  // The card does not write its own registry entries here; the two values set below lay out the
  // groups instead.
  config.publish = false;
  Options options;
  options.card = config;
  options.loadDriver = false;
  Bench bench(options);
  bench.setDword(devicesKey(u"GroupA"), u"zkAuxA", 5);
  bench.setDword(devicesKey(u"GroupB"), u"zkAuxB", 5);
  ASSERT_TRUE(bench.loadDriver());

  EXPECT_EQ(bench.aux(0, AUXDM_GETNUMDEVS), 2u);
  DWORD volume;
  EXPECT_EQ(bench.aux(0, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
  // One volume request leaves three trace entries on the device it reaches. Device 0 is the one
  // from GroupB, though GroupA was written first, and zkAuxA must stay silent until device 1 is
  // asked.
  EXPECT_EQ(bench.trace(u"zkAuxB").size(), 3u);
  EXPECT_TRUE(bench.trace(u"zkAuxA").empty());
  EXPECT_EQ(bench.aux(1, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.trace(u"zkAuxA").size(), 3u);
}

TEST(DriverLoadTest, FailedDiscoveryOffersNoDeviceAndFreesCleanly) {
  struct Case {
    const char* label;
    bool heapFault;
  };
  const Case cases[] = {{"malformed value", false}, {"exhausted heap", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Options options;
    options.loadDriver = false;
    Bench bench(options);  // the card publishes its devices under Device0
    if (c.heapFault) {
      // The first two allocations succeed and the third fails. The fault has to be armed before
      // loadDriver and is cleared right after it, so the later calls run with a working heap.
      winapi::failNth(winapi::Fault::HeapAlloc, 3, ERROR_NOT_ENOUGH_MEMORY);
    } else {
      const char16_t text[] = u"5";
      // The text with its terminator takes 4 bytes, as many as a DWORD, so only the value's type
      // sets it apart from a well-formed entry.
      bench.setValue(devicesKey(u"Device1"), u"zkText", REG_SZ, text, sizeof text);
    }
    ASSERT_TRUE(bench.loadDriver());
    winapi::clearFaults();
    // The load answers by the language module alone.
    EXPECT_EQ(bench.loadResult(), 1);
    // The entries under Device0 are well formed, yet they are not offered either: one failure
    // leaves no devices at all, not a partial list.
    EXPECT_EQ(bench.aux(0, AUXDM_GETNUMDEVS), 0u);
    DWORD volume = 0x5A5A5A5A;
    EXPECT_EQ(bench.aux(0, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(volume, 0x5A5A5A5Au);
    EXPECT_TRUE(bench.trace().empty());
    // Termination after the failed initialisation; the bench frees once more.
    EXPECT_EQ(bench.driverProc(DRV_FREE), 1);
  }
}

TEST(DriverLoadTest, WithoutLanguageModuleAnswersZeroAndLeavesNamesAsSent) {
  Options options;
  options.languageModule = false;
  Bench bench(options);
  EXPECT_EQ(bench.loadResult(), 0);
  // The devices are there all the same.
  ASSERT_EQ(bench.aux(0, AUXDM_GETNUMDEVS), 1u);

  AUXCAPSW caps;
  // The fill makes any byte the driver leaves unwritten differ from the card's record in the
  // comparison below.
  std::memset(&caps, 0xCC, sizeof caps);
  ASSERT_EQ(bench.aux(0, AUXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps), MMSYSERR_NOERROR);
  // The card's record as it sent it: the string id, then zeros.
  AUXCAPSW sent{};
  // Opens the device directly, past the driver, to get the record to compare with.
  HANDLE device = CreateFileW(u"\\\\.\\zkAux0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  DWORD returned;
  ASSERT_TRUE(DeviceIoControl(device, IOCTL_AUX_GET_CAPABILITIES, nullptr, 0, &sent, sizeof sent, &returned, nullptr));
  CloseHandle(device);
  EXPECT_EQ(std::memcmp(&caps, &sent, sizeof caps), 0);
  DWORD id;
  // The product name starts at byte 8 of AUXCAPSW, after two WORDs and the DWORD version. With no
  // text to replace it, its first four bytes still hold the string id.
  std::memcpy(&id, reinterpret_cast<const BYTE*>(&caps) + 8, 4);
  EXPECT_EQ(id, DWORD(IDS_PRODUCT_AUX));
  EXPECT_EQ(bench.driverProc(DRV_FREE), 1);
}

}  // namespace
