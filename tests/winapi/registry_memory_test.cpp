// The machine's registry kept in memory (written once at shutdown), and the
// per-kind call counts of the fault injection.
#include <winapi/machine.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace {

// Compares what the registry calls return with the text of registry.txt on the host, to show when
// a change is written, and then checks how injected failures are counted and what they leave
// behind. Tests choose the mode through start, change and read values through setDword and dword,
// and look past the registry calls with fileText. Each test starts its own machine on a temporary
// root; TearDown ends it before that root is deleted.
class RegistryInMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkregmem-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root_ = pattern;
  }
  void TearDown() override {
    winapi::shutdownMachine();
    std::filesystem::remove_all(root_);
  }
  bool start(bool inMemory) {
    winapi::MachineOptions options{root_, {}, true};
    options.registryInMemory = inMemory;
    return winapi::startMachine(options);
  }
  // Reads the file anew at each call. A file that does not exist gives an empty string, so a
  // search for a name then simply finds nothing.
  std::string fileText() const {
    std::ifstream in(root_ / "registry.txt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // An ASSERT that fails here leaves only this helper; the calling test goes on with the failure
  // recorded.
  static void setDword(const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkMemory", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // A missing key and a missing value both give nullopt, so a test can tell absence from a stored
  // zero.
  static std::optional<DWORD> dword(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkMemory", 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::nullopt;
    DWORD value = 0, size = sizeof value, type = 0;
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return value;
  }
  std::filesystem::path root_;
};

TEST_F(RegistryInMemoryTest, ChangesReachTheFileOnlyAtShutdown) {
  ASSERT_TRUE(start(true));
  setDword(u"Answer", 42);
  EXPECT_EQ(dword(u"Answer"), 42u) << "the change is visible at once";
  EXPECT_EQ(fileText().find("ZkMemory"), std::string::npos) << "written before shutdown";
  winapi::shutdownMachine();
  EXPECT_NE(fileText().find("ZkMemory"), std::string::npos) << "not written at shutdown";

  // The second machine uses the same root, so the value can only come from the file written by the
  // shutdown above.
  ASSERT_TRUE(start(false));
  EXPECT_EQ(dword(u"Answer"), 42u) << "the saved registry does not load again";
}

TEST_F(RegistryInMemoryTest, DurableRegistryWritesEveryChange) {
  ASSERT_TRUE(start(false));
  setDword(u"Answer", 7);
  EXPECT_NE(fileText().find("ZkMemory"), std::string::npos) << "a change of the durable registry waits for shutdown";
}

TEST_F(RegistryInMemoryTest, TheSettingLastsOneMachine) {
  ASSERT_TRUE(start(true));
  winapi::shutdownMachine();
  ASSERT_TRUE(start(false));
  setDword(u"Later", 1);
  // Read while the second machine is still running, since a shutdown would write the value in
  // either mode.
  EXPECT_NE(fileText().find("Later"), std::string::npos) << "the in-memory setting outlived its machine";
}

TEST_F(RegistryInMemoryTest, CallCountsCountFailedAndSucceededCalls) {
  ASSERT_TRUE(start(true));
  const auto before = winapi::faultCalls(winapi::Fault::CreateEvent);
  const auto heapBefore = winapi::faultCalls(winapi::Fault::HeapAlloc);
  // The count starts when the rule is armed: the second creation from here fails, and the third
  // succeeds because the rule is used up.
  winapi::failNth(winapi::Fault::CreateEvent, 2, ERROR_NOT_ENOUGH_MEMORY);
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE third = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(first && !second && third);
  // The failed creation counts as well, so three calls add three. Differences are compared because
  // the counter may not start at zero.
  EXPECT_EQ(winapi::faultCalls(winapi::Fault::CreateEvent) - before, 3u);
  EXPECT_EQ(winapi::faultCalls(winapi::Fault::HeapAlloc), heapBefore) << "another kind counted";
  CloseHandle(first);
  CloseHandle(third);
}

TEST_F(RegistryInMemoryTest, RegistryWriteFaultsFailChangesBeforeTheyHappen) {
  ASSERT_TRUE(start(true));
  setDword(u"Kept", 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkMemory", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // The calls are wrapped in functions so that each runs only after its own rule is armed.
  struct Case {
    const char* label;
    std::function<LSTATUS()> call;
  };
  DWORD two = 2;
  // Each call would succeed without the injected error: the value exists, the handle has every
  // access and the key to delete has no sub-keys.
  const Case cases[] = {
      {"set a value", [&] { return RegSetValueExW(key, u"Kept", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4); }},
      {"delete a value", [&] { return RegDeleteValueW(key, u"Kept"); }},
      {"create a key", [&] {
         HKEY sub = nullptr;
         LSTATUS status = RegCreateKeyExW(key, u"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
         if (sub) RegCloseKey(sub);
         return status;
       }},
      {"delete a key", [&] { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkMemory"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto calls = winapi::faultCalls(winapi::Fault::RegistryWrite);
    winapi::failNth(winapi::Fault::RegistryWrite, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(c.call(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(winapi::faultCalls(winapi::Fault::RegistryWrite), calls + 1);
    // This opens the key by its path again, so it also shows that the key itself was not deleted.
    EXPECT_EQ(dword(u"Kept"), 1u) << "the failed call changed the registry";
    HKEY sub = nullptr;
    EXPECT_NE(RegOpenKeyExW(key, u"Sub", 0, KEY_READ, &sub), ERROR_SUCCESS);
  }
  // A rule that its case did not use up would otherwise fail some later write.
  winapi::clearFaults();
  RegCloseKey(key);
}

}  // namespace
