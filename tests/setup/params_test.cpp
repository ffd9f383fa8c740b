// The device parameters below the service key and the mapper's scheme name.
#include "setup_fixture.h"

namespace setuptest {
namespace {

using ParamsTest = SetupTest;

// Reading the configuration also creates the Parameters key, so the key must be absent before the
// call for the later check to mean anything. The handle count shows that the keys opened on the
// way are closed again.
TEST_F(ParamsTest, NoParametersKeyGivesDefaultsAndCreatesTheKey) {
  bench();
  ASSERT_FALSE(bench().hasKey(kServiceKey));
  ConfigRecord config = DrvGetConfiguration();
  EXPECT_EQ(config.Port, 0xFFFFu);
  EXPECT_EQ(config.Interrupt, 16u);
  EXPECT_EQ(config.Joystick, 1u);
  EXPECT_TRUE(bench().hasKey(testbench::Bench::parametersKey()));
  EXPECT_EQ(bench().liveHandles(), 0u);
}

// Type and bytes are held separately so that a case can store data whose length does not suit its
// type.
struct StoredValue {
  std::u16string name;
  DWORD type;
  std::vector<uint8_t> data;
};

StoredValue dword(std::u16string name, DWORD value) {
  std::vector<uint8_t> data(4);
  std::memcpy(data.data(), &value, 4);
  return {std::move(name), REG_DWORD, std::move(data)};
}

struct ConfigCase {
  const char* label;
  // Names left out here must come back as the defaults 0xFFFF, 16 and 1.
  std::vector<StoredValue> values;  // in Device0
  DWORD port, interrupt, joystick;
};

// A value that cannot be read falls back to its own default without affecting the others, as with
// the Port string beside Interrupt 7. The short Port is stored as the bytes 0x30, 0x03 and reads
// as 0x330, with its upper half zero.
const ConfigCase kConfigCases[] = {
    {"all three recorded", {dword(u"Port", 0x220), dword(u"Interrupt", 5), dword(u"Joystick", 0)}, 0x220, 5, 0},
    {"a string under a DWORD name reads as the default",
     {{u"Port", REG_SZ, bytesOf(u"220", true)}, dword(u"Interrupt", 7)},
     0xFFFF,
     7,
     1},
    {"a binary value of four bytes is not a DWORD", {{u"Interrupt", REG_BINARY, {5, 0, 0, 0}}}, 0xFFFF, 16, 1},
    {"a DWORD of two bytes leaves no stale high bytes", {{u"Port", REG_DWORD, {0x30, 0x03}}}, 0x330, 16, 1},
    {"a DWORD of eight bytes does not fit and reads as the default",
     {{u"Joystick", REG_DWORD, {0, 0, 0, 0, 0, 0, 0, 0}}},
     0xFFFF,
     16,
     1},
};

TEST_F(ParamsTest, ConfigurationReadsDeviceZeroWithDefaults) {
  for (const auto& c : kConfigCases) {
    SCOPED_TRACE(c.label);
    for (const auto& v : c.values) bench().setValue(kDevice0Key, v.name, v.type, v.data.data(), DWORD(v.data.size()));
    ConfigRecord config = DrvGetConfiguration();
    EXPECT_EQ(config.Port, c.port);
    EXPECT_EQ(config.Interrupt, c.interrupt);
    EXPECT_EQ(config.Joystick, c.joystick);
    // Gives each row an empty registry. Otherwise the Joystick of 0 stored by the first row would
    // still be there for the second, which expects the default 1.
    TearDown();
    SetUp();
  }
}

TEST_F(ParamsTest, ShortDwordQueryWritesOnlyWhatWasStored) {
  bench().setValue(kDevice0Key, u"Interrupt", REG_DWORD, "\x05\x00", 2);
  // The variable starts with all bytes set. A query that stored two bytes and left the rest would
  // give 0xAAAA0005, so the expected 5 proves that the upper half is cleared.
  DWORD value = 0xAAAAAAAA;
  EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Interrupt", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 5u);
}

// The type decides before the length does: "5" with its null is exactly four bytes and is still
// not found. Only a value of the right type that is too long answers ERROR_MORE_DATA. The caller's
// variable keeps 0x1234 in each case.
TEST_F(ParamsTest, OtherTypesReadAsNotFoundWhateverTheirLength) {
  struct Case {
    const char* label;
    DWORD type;
    std::vector<uint8_t> data;
    LSTATUS status;
  };
  const Case cases[] = {
      {"a short string", REG_SZ, bytesOf(u"5", true), ERROR_FILE_NOT_FOUND},
      {"a string longer than a DWORD", REG_SZ, bytesOf(u"220", true), ERROR_FILE_NOT_FOUND},
      {"binary of four bytes", REG_BINARY, {1, 0, 0, 0}, ERROR_FILE_NOT_FOUND},
      {"a DWORD longer than four bytes", REG_DWORD, {1, 0, 0, 0, 0, 0}, ERROR_MORE_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench().setValue(kDevice0Key, u"Port", c.type, c.data.data(), DWORD(c.data.size()));
    DWORD value = 0x1234;
    EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Port", &value), c.status);
    EXPECT_EQ(value, 0x1234u);
  }
}

TEST_F(ParamsTest, SetCreatesDeviceZeroWhileQueryReadsTheFirstSubkey) {
  // "Alpha" sorts before "Device0": device 0 is "Alpha" for reading.
  bench().setDword(testbench::Bench::parametersKey() + u"\\Alpha", u"Port", 0x240);
  EXPECT_EQ(DrvSetDeviceIdParameter(&RegAccess, 0, u"Port", 0x220), ERROR_SUCCESS);
  EXPECT_EQ(dwordOf(bench().value(kDevice0Key, u"Port")), 0x220u);
  DWORD value = 0;
  EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Port", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0x240u);
  // Device0 is now the second subkey, so the value just written through index 0 is read through
  // index 1.
  EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 1, u"Port", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0x220u);
}

TEST_F(ParamsTest, IndexPastTheLastDeviceAnswersNotFound) {
  bench().createKey(kDevice0Key);
  DWORD value = 77;
  EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 1, u"Port", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value, 77u);
  // Writing does not create a key for index 1, whereas index 0 gets its Device0 key in the test
  // above.
  EXPECT_EQ(DrvSetDeviceIdParameter(&RegAccess, 1, u"Port", 1), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(bench().hasKey(testbench::Bench::parametersKey() + u"\\Device1"));
  // A missing value in an existing key gives the same status as a missing device, so callers
  // cannot tell the two apart.
  EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Missing", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value, 77u);
}

TEST_F(ParamsTest, SetConfigurationWritesOnlyTheJoystick) {
  bench();
  // Port and Interrupt are given values other than the defaults, yet neither may appear in the
  // registry afterwards.
  ConfigRecord config{0x220, 5, 0};
  EXPECT_TRUE(DrvSetConfiguration(&config));
  EXPECT_EQ(dwordOf(bench().value(kDevice0Key, u"Joystick")), 0u);
  EXPECT_FALSE(bench().value(kDevice0Key, u"Port"));
  EXPECT_FALSE(bench().value(kDevice0Key, u"Interrupt"));
}

TEST_F(ParamsTest, SetConfigurationFailsForAUserWithoutRights) {
  bench(false, false);
  ConfigRecord config{0, 0, 1};
  EXPECT_FALSE(DrvSetConfiguration(&config));
}

const std::u16string kMidimap = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";

TEST_F(ParamsTest, MapperNameIsStoredWithItsTerminatingNull) {
  bench().createKey(kMidimap);
  DrvSetMapperName(u"Cordavoice");
  auto value = bench().value(kMidimap, u"Mapping Name");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->first, DWORD(REG_SZ));
  // The stored length includes the null: 10 characters and the terminator make 22 bytes.
  EXPECT_EQ(value->second, bytesOf(u"Cordavoice", true));
}

// Setting the name must not create the key when it is absent; the call then leaves the registry
// without it.
TEST_F(ParamsTest, MapperNameNeedsTheMapperKey) {
  bench().deleteTree(kMidimap);
  DrvSetMapperName(u"Cordavoice");
  EXPECT_FALSE(bench().hasKey(kMidimap));
}

}  // namespace
}  // namespace setuptest
