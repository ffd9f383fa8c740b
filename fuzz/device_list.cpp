// The driver's device discovery, fed registry layouts decoded from the input:
// a few groups under the card's Parameters key with names around the 41/42
// character limit, with or without their Devices key, holding values with names
// around the 79/80 limit, of device, string and other types with 0 to 8 bytes.
// The driver is loaded on that layout; every *_GETNUMDEVS must give the count
// the layout calls for (none at all when any part of it is malformed), and a
// GETDEVCAPS for index 0 of each type must open exactly the device found last
// and answer a status code, writing only the caller's buffer.
#include "fuzz/fuzz_common.h"
#include "tests/testbench/testbench.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using testbench::Bench;

constexpr size_t kGroupNameLimit = 41;
constexpr size_t kDeviceNameLimit = 79;
constexpr DWORD kTypes = 6;  // device type codes 1..6

// The card's own devices, so that some names open something.
const card::CardConfig kCard = card::defaultCardConfig();

struct Value {
  std::u16string name;
  DWORD type;
  std::vector<uint8_t> data;
};

// A group as the registry holds it: names are case-insensitive, so a second
// spelling of a group or value lands on the first one.
struct Group {
  std::u16string name;
  bool hasDevices = false;
  std::vector<Value> values;
};

std::u16string upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

std::u16string makeName(FuzzedDataProvider& in, size_t length) {
  static const char16_t kAlphabet[] = u"abzABZ09_. ";
  std::u16string name;
  for (size_t i = 0; i < length; ++i)
    name += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, std::size(kAlphabet) - 2)];
  return name;
}

template <class T, size_t N>
T pick(FuzzedDataProvider& in, const T (&table)[N]) {
  return table[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

Value makeValue(FuzzedDataProvider& in) {
  static const size_t kLengths[] = {0, 1, 3, 10, 78, 79, 79, 80, 80, 81};
  static const DWORD kValueTypes[] = {REG_DWORD, REG_DWORD, REG_DWORD, REG_BINARY, REG_BINARY,
                                      REG_SZ,    REG_NONE,  REG_MULTI_SZ, REG_DWORD_BIG_ENDIAN, 11};
  Value value;
  if (in.ConsumeIntegralInRange(0, 3) == 0)
    value.name = kCard.devices[in.ConsumeIntegralInRange<size_t>(0, kCard.devices.size() - 1)].name;
  else
    value.name = makeName(in, pick(in, kLengths));
  value.type = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<DWORD>() : pick(in, kValueTypes);
  size_t size = in.ConsumeIntegralInRange<size_t>(0, 8);
  // Mostly a device type code (7 and 0 are codes no entry point asks for).
  DWORD code = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<DWORD>() : in.ConsumeIntegralInRange(0, 7);
  for (size_t i = 0; i < size; ++i) value.data.push_back(i < 4 ? uint8_t(code >> (8 * i)) : in.ConsumeIntegral<uint8_t>());
  return value;
}

struct Layout {
  std::map<std::u16string, Group> groups;  // by uppercased name: the registry's enumeration order
};

// Decodes the layout and writes it below the Parameters key.
Layout writeLayout(Bench& bench, FuzzedDataProvider& in) {
  static const size_t kLengths[] = {1, 2, 8, 40, 41, 41, 42, 42, 43, 49};
  static const char16_t* kDevicesSpellings[] = {u"Devices", u"DEVICES", u"devices"};
  const std::u16string parameters = Bench::parametersKey();
  Layout layout;
  bench.createKey(parameters);
  size_t groups = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t g = 0; g < groups; ++g) {
    std::u16string name = makeName(in, pick(in, kLengths));
    Group& group = layout.groups.try_emplace(upper(name), Group{name, false, {}}).first->second;
    std::u16string path = parameters + u"\\" + name;
    FUZZ_TRACE("group \"%s\" (%zu)\n", winapi::toUtf8(name).c_str(), name.size());
    bench.createKey(path);
    if (in.ConsumeIntegralInRange(0, 7) == 0) bench.createKey(path + u"\\Other");  // a key discovery never reads
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      bench.createKey(path + u"\\Other");
      bench.setDword(path, u"NotADevice", 2);  // a value discovery never reads
    }
    if (in.ConsumeIntegralInRange(0, 7) == 0) continue;
    group.hasDevices = true;
    std::u16string devices = path + u"\\" + pick(in, kDevicesSpellings);
    bench.createKey(devices);
    size_t values = in.ConsumeIntegralInRange<size_t>(0, 5);
    for (size_t v = 0; v < values; ++v) {
      Value value = makeValue(in);
      FUZZ_TRACE("  value \"%s\" (%zu), type %u, %zu bytes\n", winapi::toUtf8(value.name).c_str(), value.name.size(),
                 value.type, value.data.size());
      bench.setValue(devices, value.name, value.type, value.data.data(), DWORD(value.data.size()));
      auto same = std::find_if(group.values.begin(), group.values.end(),
                               [&](const Value& old) { return upper(old.name) == upper(value.name); });
      if (same != group.values.end()) {
        same->type = value.type;
        same->data = value.data;
      } else {
        group.values.push_back(value);
      }
    }
  }
  return layout;
}

// What discovery must have found: nothing at all when any part is malformed.
struct Expected {
  std::array<DWORD, kTypes + 1> counts{};
  std::array<std::optional<std::u16string>, kTypes + 1> first;  // the name of index 0
};

Expected expect(const Layout& layout) {
  Expected e;
  for (const auto& [upperName, group] : layout.groups) {
    if (group.name.size() > kGroupNameLimit || !group.hasDevices) return Expected{};
    for (const Value& value : group.values) {
      if (value.name.size() > kDeviceNameLimit || value.data.size() < 4) return Expected{};
      if (value.type != REG_DWORD && value.type != REG_BINARY) return Expected{};
      DWORD code = DWORD(value.data[0]) | DWORD(value.data[1]) << 8 | DWORD(value.data[2]) << 16 |
                   DWORD(value.data[3]) << 24;
      if (code >= 1 && code <= kTypes) {
        e.counts[code]++;
        e.first[code] = value.name;  // found later, put in front
      }
    }
  }
  return e;
}

struct EntryPoint {
  DWORD type;
  UINT numDevs, devCaps;
  DWORD capsSize;
  DWORD (Bench::*call)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
};

const EntryPoint kEntryPoints[] = {
    {1, WIDM_GETNUMDEVS, WIDM_GETDEVCAPS, sizeof(WAVEINCAPSW), &Bench::wid},
    {2, WODM_GETNUMDEVS, WODM_GETDEVCAPS, sizeof(WAVEOUTCAPSW), &Bench::wod},
    {3, MIDM_GETNUMDEVS, MIDM_GETDEVCAPS, sizeof(MIDIINCAPSW), &Bench::mid},
    {4, MODM_GETNUMDEVS, MODM_GETDEVCAPS, sizeof(MIDIOUTCAPSW), &Bench::mod},
    {5, AUXDM_GETNUMDEVS, AUXDM_GETDEVCAPS, sizeof(AUXCAPSW), &Bench::aux},
    {6, MXDM_GETNUMDEVS, MXDM_GETDEVCAPS, 80, &Bench::mxd},
};

std::optional<card::DeviceType> cardDeviceType(const std::u16string& name) {
  for (const auto& device : kCard.devices)
    if (device.name == name) return device.type;
  return std::nullopt;
}

// A planted fault (ZK_FUZZ_PLANT set): a device id reaches the entry after
// its own, as from a lookup off by one.
bool planted() {
  static const bool on = std::getenv("ZK_FUZZ_PLANT") != nullptr;
  return on;
}

void queryDevices(Bench& bench, const Expected& expected, FuzzedDataProvider& in) {
  static fuzz::GuardedMemory caps(4096);
  for (const EntryPoint& entry : kEntryPoints) {
    DWORD count = (bench.*entry.call)(0, entry.numDevs, 0, 0, 0);
    FUZZ_TRACE("type %u: %u devices, %u expected\n", entry.type, count, expected.counts[entry.type]);
    if (entry.type == 6) {
      // No mixer is offered yet; one never counts more than discovery found.
      FUZZ_CHECK(count <= expected.counts[6]);
    } else {
      FUZZ_CHECK(count == expected.counts[entry.type]);
    }

    DWORD room = in.ConsumeIntegralInRange<DWORD>(0, entry.capsSize + 8);
    caps.mark();
    uint8_t* buffer = caps.tail(room);
    bench.card().trace().clear();
    DWORD status =
        (bench.*entry.call)(planted() ? 1 : 0, entry.devCaps, 0, reinterpret_cast<DWORD_PTR>(buffer), room);
    FUZZ_CHECK(fuzz::isStatus(status));
    FUZZ_CHECK(caps.markedBelow(buffer));
    if (entry.type == 6) continue;
    if (count == 0) {
      FUZZ_CHECK(status == MMSYSERR_BADDEVICEID);
      continue;
    }
    // Index 0 is the device found last: only it may have been opened.
    const std::u16string& name = *expected.first[entry.type];
    auto type = cardDeviceType(name);
    size_t opens = 0;
    for (const auto& request : bench.trace()) {
      if (request.kind != winapi::RequestKind::Create) continue;
      FUZZ_CHECK(request.device == name);
      ++opens;
    }
    FUZZ_CHECK(opens == (type ? 1u : 0u));
    if (!type) FUZZ_CHECK(status != MMSYSERR_NOERROR);
    if (type && DWORD(*type) == entry.type) FUZZ_CHECK(status == MMSYSERR_NOERROR);
  }
}

// The bench of the last input lives until the next one starts; the last one
// is never ended (see fuzz::atExit). AddressSanitizer keeps a few kilobytes for
// the globals of every module load for good, so a long run grows by that much
// per input.
Bench* gBench = nullptr;

Bench* newBench() {
  testbench::Options options;
  options.card = kCard;
  options.card.publish = false;
  options.startCard = false;
  options.loadDriver = false;
  options.registryInMemory = true;  // every layout is written key by key
  return new Bench(options);
}

void loadDriver(Bench& bench) { FUZZ_CHECK(bench.loadDriver()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::abortOnBenchFailures();
  gBench = newBench();
  loadDriver(*gBench);
  fuzz::atExit([] { fuzz::removeFolder(gBench->root()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  delete gBench;
  gBench = newBench();
  Bench& bench = *gBench;
  FuzzedDataProvider in(data, size);
  Layout layout = writeLayout(bench, in);
  bench.startCard();
  loadDriver(bench);
  queryDevices(bench, expect(layout), in);
  return 0;
}
