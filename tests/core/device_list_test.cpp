// Device discovery from the registry: what the list holds, in which order,
// and that every malformed layout leaves no device at all.
#include "direct.h"

#include <winapi/machine.h>

#include <cstring>
#include <optional>

namespace coretest {
namespace {

using testbench::Bench;

// One registry value to write before discovery. The bytes are kept raw so that a case can give a
// wrong type or length.
struct RegValue {
  std::u16string group;
  std::u16string name;
  DWORD type;
  std::vector<uint8_t> data;
};

// Copies the number in the machine's own byte order, the layout a REG_DWORD has in the registry
// here.
RegValue dword(std::u16string group, std::u16string name, DWORD deviceType) {
  std::vector<uint8_t> data(4);
  std::memcpy(data.data(), &deviceType, 4);
  return {std::move(group), std::move(name), REG_DWORD, std::move(data)};
}

RegValue raw(std::u16string group, std::u16string name, DWORD type, std::vector<uint8_t> data) {
  return {std::move(group), std::move(name), type, std::move(data)};
}

using Entries = std::vector<std::pair<DWORD, std::u16string>>;

struct DiscoveryCase {
  const char* label;
  bool createParametersKey;
  std::vector<std::u16string> extraKeys;  // created below the parameters key
  std::vector<RegValue> values;
  DWORD status;
  Entries list;  // head first
};

// Each pair stands on both sides of a limit: 41 characters fit for a group and 42 do not, 79 fit
// for a device and 80 do not.
const std::u16string k41(41, u'g');
const std::u16string k42(42, u'g');
const std::u16string k79(79, u'n');
const std::u16string k80(80, u'n');

// Each entry goes in at the head, so values written as out, in, aux are listed as aux, in, out.
// One bad value or group fails the whole discovery: the entries already read are dropped too and
// the list is empty.
const DiscoveryCase kDiscoveryCases[] = {
    {"missing parameters key", false, {}, {}, MMSYSERR_NOERROR, {}},
    {"empty parameters key", true, {}, {}, MMSYSERR_NOERROR, {}},
    {"group with an empty Devices key", true, {u"Empty\\Devices"}, {}, MMSYSERR_NOERROR, {}},
    {"one group, values in creation order, last one at the head",
     true,
     {},
     {dword(u"Device0", u"out", 2), dword(u"Device0", u"in", 1), dword(u"Device0", u"aux", 5)},
     MMSYSERR_NOERROR,
     {{5, u"aux"}, {1, u"in"}, {2, u"out"}}},
    {"later group first",
     true,
     {},
     {dword(u"A", u"outA", 2), dword(u"B", u"outB", 2)},
     MMSYSERR_NOERROR,
     {{2, u"outB"}, {2, u"outA"}}},
    {"group name of 41 characters", true, {}, {dword(k41, u"aux", 5)}, MMSYSERR_NOERROR, {{5, u"aux"}}},
    {"group name of 42 characters drops every group",
     true,
     {},
     {dword(u"A", u"aux", 5), dword(k42, u"aux2", 5)},
     MMSYSERR_ERROR,
     {}},
    {"device name of 79 characters", true, {}, {dword(u"A", k79, 5)}, MMSYSERR_NOERROR, {{5, k79}}},
    {"device name of 80 characters", true, {}, {dword(u"A", k80, 5)}, MMSYSERR_ERROR, {}},
    {"REG_SZ value drops the groups read before",
     true,
     {},
     {dword(u"A", u"aux", 5), raw(u"B", u"text", REG_SZ, {'5', 0, 0, 0, 0, 0})},
     MMSYSERR_ERROR,
     {}},
    {"3-byte REG_BINARY drops the groups read before",
     true,
     {},
     {dword(u"A", u"aux", 5), raw(u"B", u"short", REG_BINARY, {5, 0, 0})},
     MMSYSERR_ERROR,
     {}},
    {"empty REG_BINARY", true, {}, {raw(u"A", u"empty", REG_BINARY, {})}, MMSYSERR_ERROR, {}},
    {"6-byte REG_BINARY takes its type from the first 4 bytes",
     true,
     {},
     {raw(u"A", u"bin", REG_BINARY, {4, 0, 0, 0, 9, 9})},
     MMSYSERR_NOERROR,
     {{4, u"bin"}}},
    {"type code 7 is kept", true, {}, {dword(u"A", u"seven", 7)}, MMSYSERR_NOERROR, {{7, u"seven"}}},
    {"group without a Devices key drops the groups read before",
     true,
     {u"B"},
     {dword(u"A", u"aux", 5)},
     MMSYSERR_ERROR,
     {}},
};

class DeviceDiscoveryTest : public DirectCoreTest {};

TEST_F(DeviceDiscoveryTest, BuildsListOrFailsWhole) {
  for (const auto& c : kDiscoveryCases) {
    SCOPED_TRACE(c.label);
    Bench& b = bench();
    if (c.createParametersKey) b.createKey(Bench::parametersKey());
    for (const auto& key : c.extraKeys) b.createKey(Bench::parametersKey() + u"\\" + key);
    for (const auto& v : c.values)
      b.setValue(devicesKey(v.group), v.name, v.type, v.data.data(), DWORD(v.data.size()));

    // Cleared so that an error left by the setup above cannot influence the status.
    SetLastError(0);
    EXPECT_EQ(sndFindDevices(), c.status);
    EXPECT_EQ(listContents(), c.list);
    // The key is created when it was missing.
    EXPECT_TRUE(b.hasKey(Bench::parametersKey()));
    // Nothing is left on the heap but the entries.
    EXPECT_EQ(winapi::liveHeapBlocks(), c.list.size());
    reset();
  }
}

TEST_F(DeviceDiscoveryTest, CountsAndIndexesPerType) {
  Bench& b = bench();
  b.setDword(devicesKey(u"A"), u"out0", 2);
  b.setDword(devicesKey(u"A"), u"seven", 7);
  b.setDword(devicesKey(u"A"), u"out1", 2);
  b.setDword(devicesKey(u"B"), u"aux", 5);
  ASSERT_EQ(sndFindDevices(), MMSYSERR_NOERROR);

  // A type code 7 entry is in the list but counted by no type.
  for (DWORD type = 1; type <= 6; type++) {
    SCOPED_TRACE(type);
    // Two outputs are spread around the type 7 entry, and one aux is in the other group; the
    // remaining types have none.
    DWORD expected = type == 2 ? 2 : type == 5 ? 1 : 0;
    EXPECT_EQ(sndGetNumDevs(type), expected);
  }
  // The count compares the stored code as it is, so asking for 7 itself does find the entry.
  EXPECT_EQ(sndGetNumDevs(7), 1u);
  EXPECT_EQ(listContents().size(), 4u);

  ASSERT_NE(sndFindDevice(2, 0), nullptr);
  // Index 0 is the one nearest the head: out1 was read after out0 and therefore comes first.
  EXPECT_EQ(std::u16string(sndFindDevice(2, 0)->Name), u"out1");
  EXPECT_EQ(std::u16string(sndFindDevice(2, 1)->Name), u"out0");
  EXPECT_EQ(std::u16string(sndFindDevice(5, 0)->Name), u"aux");
  // An index equal to the count finds nothing.
  EXPECT_EQ(sndFindDevice(2, 2), nullptr);
  EXPECT_EQ(sndFindDevice(6, 0), nullptr);
  // A marker value, to show that a failed lookup leaves the caller's pointer as it was.
  void* data = reinterpret_cast<void*>(uintptr_t(0x1234));
  EXPECT_FALSE(sndFindDeviceInstanceData(2, 2, &data));
  EXPECT_EQ(data, reinterpret_cast<void*>(uintptr_t(0x1234)));
}

TEST_F(DeviceDiscoveryTest, InstanceDataBelongsToItsEntry) {
  Bench& b = bench();
  b.setDword(devicesKey(u"A"), u"mix0", 6);
  b.setDword(devicesKey(u"A"), u"mix1", 6);
  ASSERT_EQ(sndFindDevices(), MMSYSERR_NOERROR);

  // Starts as something other than null, so the null below must have been written by the lookup.
  void* data = reinterpret_cast<void*>(uintptr_t(1));
  ASSERT_TRUE(sndFindDeviceInstanceData(6, 1, &data));
  EXPECT_EQ(data, nullptr);

  // Taken from the driver's heap, because the entry owns the record once it is set and freeing the
  // list frees it.
  void* record = HeapAlloc(hHeap, HEAP_ZERO_MEMORY, 32);
  ASSERT_TRUE(sndSetDeviceInstanceData(6, 1, record));
  ASSERT_TRUE(sndFindDeviceInstanceData(6, 1, &data));
  EXPECT_EQ(data, record);
  ASSERT_TRUE(sndFindDeviceInstanceData(6, 0, &data));
  EXPECT_EQ(data, nullptr);
  // No such device: refused, nothing stored anywhere.
  EXPECT_FALSE(sndSetDeviceInstanceData(6, 2, record));

  // Releasing the list releases the instance data with it.
  EXPECT_EQ(winapi::liveHeapBlocks(), 3u);
  sndFreeDeviceList();
  EXPECT_EQ(DeviceList, nullptr);
  EXPECT_EQ(winapi::liveHeapBlocks(), 0u);
}

struct HeapFailureCase {
  const char* label;
  unsigned nth;
};

// Two groups of two values: allocations alternate value buffer, entry.
const HeapFailureCase kHeapFailures[] = {
    {"first value buffer", 1},
    {"first entry", 2},
    {"entry in the second group", 6},
    {"last entry", 8},
};

TEST_F(DeviceDiscoveryTest, ExhaustedHeapEmptiesTheList) {
  for (const auto& c : kHeapFailures) {
    SCOPED_TRACE(c.label);
    Bench& b = bench();
    // The order fixes the numbers in the table: a0 uses allocations 1 and 2, a1 uses 3 and 4, b0
    // uses 5 and 6, b1 uses 7 and 8. Number 6 is thus the entry of b0, when both entries of group
    // A already exist and must be freed.
    b.setDword(devicesKey(u"A"), u"a0", 5);
    b.setDword(devicesKey(u"A"), u"a1", 5);
    b.setDword(devicesKey(u"B"), u"b0", 5);
    b.setDword(devicesKey(u"B"), u"b1", 5);
    // The platform reports its own code; discovery must say it ran out of memory.
    winapi::failNth(winapi::Fault::HeapAlloc, c.nth, ERROR_OUTOFMEMORY);
    EXPECT_EQ(sndFindDevices(), MMSYSERR_NOMEM);
    // The fault is removed before anything else allocates, so it cannot reach the checks or the
    // next case.
    winapi::clearFaults();
    EXPECT_EQ(DeviceList, nullptr);
    EXPECT_EQ(sndGetNumDevs(5), 0u);
    EXPECT_EQ(winapi::liveHeapBlocks(), 0u);
    reset();
  }
}

TEST_F(DeviceDiscoveryTest, OpenRegKeyCreatesTheWholePath) {
  Bench& b = bench();
  HKEY key = DrvOpenRegKey(u"zk804040", u"Device0");
  ASSERT_NE(key, nullptr);
  RegCloseKey(key);
  EXPECT_TRUE(b.hasKey(Bench::parametersKey() + u"\\Device0"));

  // With no subkey the Parameters key of the service is opened itself, and created when it is
  // missing.
  key = DrvOpenRegKey(u"other", nullptr);
  ASSERT_NE(key, nullptr);
  RegCloseKey(key);
  EXPECT_TRUE(b.hasKey(u"SYSTEM\\CurrentControlSet\\Services\\other\\Parameters"));

  // A path that does not fit 260 characters is refused, not overrun.
  std::u16string longName(250, u'x');
  EXPECT_EQ(DrvOpenRegKey(u"zk804040", longName.c_str()), nullptr);
  // The long name must not have been cut short and created either; a refusal leaves the registry
  // as it was.
  EXPECT_FALSE(b.hasKey(Bench::parametersKey() + u"\\" + longName));
}

}  // namespace
}  // namespace coretest
