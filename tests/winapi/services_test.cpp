// The service control manager, against the public calls only, with the answers
// the platform gives (probed on a real service control manager).
#include "tests/winapi/injected_faults.h"

#include <winapi/drivers.h>
#include <winapi/machine.h>
#include <winapi/winsvc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// The file name at the end must match the name the fixture registers its driver under, because
// that is how a start reaches the ProbeDriver. Services created with the default image all share
// that one driver object and its counters.
constexpr char16_t kImage[] = u"\\SystemRoot\\System32\\drivers\\probe.sys";

// A driver that counts its loads and answers what it is told.
class ProbeDriver : public winapi::KernelDriver {
 public:
  // The count goes up before the answer is given, so a refused load counts too. Zero lets the
  // start succeed; any other value becomes the error of StartServiceW, as the "driver refuses"
  // case in StartRefusals shows.
  DWORD load(const std::u16string& key) override {
    ++loads;
    lastKey = key;
    return answer;
  }
  void unload() override { ++unloads; }
  DWORD answer = 0;
  int loads = 0, unloads = 0;
  std::u16string lastKey;
};

// Gives every test its own machine on a fresh temporary directory, one registered driver and an
// open manager handle. Tests act through the service calls, then look at the result from three
// sides: the returned status and last error, the registry keys, and the driver's own counters.
class ServicesTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in place, so the pattern has to be a writable string and root_ can
  // be set only afterwards. The driver is registered before the machine starts, since set-up
  // places the image file of a registered driver.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkscm-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root_ = pattern;
    winapi::registerKernelDriver(u"probe.sys", driver_);
    start();
  }
  // Undoes SetUp backwards: the manager handle is closed while its machine still runs, and the
  // directory goes last, after the machine that uses it has shut down. A null manager_ is normal
  // after restart(false).
  void TearDown() override {
    if (manager_) CloseServiceHandle(manager_);
    winapi::shutdownMachine();
    winapi::unregisterKernelDriver(u"probe.sys");
    std::filesystem::remove_all(root_);
  }
  // Without administrator rights the full-access open is refused and manager_ stays null, so only
  // the administrator path asserts on it. Such a test must open its own handle with fewer rights.
  void start(bool administrator = true) {
    ASSERT_TRUE(winapi::startMachine({root_, {}, administrator}));
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (administrator) {
      ASSERT_NE(manager_, nullptr);
    }
  }
  // Boots again on the same root_, so services created earlier are still in the registry, and the
  // driver stays registered. manager_ is cleared first because start() can return at its first
  // assertion, and TearDown would then close the old handle a second time.
  void restart(bool administrator = true) {
    if (manager_) CloseServiceHandle(manager_);
    manager_ = nullptr;
    winapi::shutdownMachine();
    start(administrator);
  }
  // Returns null on refusal and leaves the last error for the caller to check. The defaults
  // describe a demand-start driver that would be accepted, so a test needs to pass only the
  // argument it is about.
  SC_HANDLE create(const char16_t* name, const char16_t* display = nullptr, DWORD type = SERVICE_KERNEL_DRIVER,
                   DWORD start = SERVICE_DEMAND_START, const char16_t* image = kImage) {
    return CreateServiceW(manager_, name, display, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, image,
                          nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // A fatal assertion cannot be used in a function that returns a value, hence EXPECT. If the
  // query fails, the zeroed status gives 0, which is no valid service state, so the caller's
  // comparison fails as well.
  DWORD state(SC_HANDLE service) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    return status.dwCurrentState;
  }
  // Any failure to open the key counts as absence, whatever the error code was.
  bool keyExists(const std::u16string& name) {
    HKEY key;
    std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  std::filesystem::path root_;
  // The test keeps its own reference beside the registration, so it can set the answer and read
  // the counters at any time, also across a restart.
  std::shared_ptr<ProbeDriver> driver_ = std::make_shared<ProbeDriver>();
  SC_HANDLE manager_ = nullptr;
};

TEST_F(ServicesTest, CreationRefusals) {
  SC_HANDLE first = create(u"probe", u"Probe Driver");
  ASSERT_NE(first, nullptr);
  struct Case {
    const char* label;
    const char16_t* name;
    const char16_t* display;
    DWORD type, start;
    const char16_t* image;
    DWORD error;
  };
  // Each row breaks one rule and keeps the rest valid, so the expected error can have one cause.
  // The same-name rows use the free display name "Other"; the display-name row uses the free name
  // "probe2" and differs from "Probe Driver" in case alone, which shows that the comparison
  // ignores case. Start type 7 lies above SERVICE_DISABLED, which is 4.
  const Case cases[] = {
      {"same name", u"probe", u"Other", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, kImage, ERROR_SERVICE_EXISTS},
      {"same name in other case", u"PROBE", u"Other", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, kImage,
       ERROR_SERVICE_EXISTS},
      {"same display name", u"probe2", u"probe driver", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, kImage,
       ERROR_DUPLICATE_SERVICE_NAME},
      {"name with a slash", u"pro/be", nullptr, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, kImage,
       ERROR_INVALID_NAME},
      {"empty name", u"", nullptr, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, kImage, ERROR_INVALID_NAME},
      {"start type past disabled", u"probe3", nullptr, SERVICE_KERNEL_DRIVER, 7, kImage, ERROR_INVALID_PARAMETER},
      {"system start for a program", u"probe3", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_SYSTEM_START, kImage,
       ERROR_INVALID_PARAMETER},
      {"no image", u"probe3", nullptr, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A marker that no call here is expected to set. Without it, an error left by an earlier row
    // could pass for the answer of a call that set none. The other tests use it the same way.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(create(c.name, c.display, c.type, c.start, c.image), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Three rows tried this name, and none may leave a half-made key behind.
  EXPECT_FALSE(keyExists(u"probe3"));
  CloseServiceHandle(first);
  // The one handle left is manager_: first has just been closed, and the refused creations must
  // not have leaked any.
  EXPECT_EQ(winapi::liveServiceHandleCount(), 1u);
}

TEST_F(ServicesTest, NewServiceIsKeptInTheRegistryAndNeverStarted) {
  // System start is chosen on purpose: even a service meant to start by itself waits for the next
  // boot, so it must still be stopped here.
  SC_HANDLE service = create(u"probe", u"Probe Driver", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START);
  ASSERT_NE(service, nullptr);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\probe", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = 4;
  ASSERT_EQ(RegQueryValueExW(key, u"Start", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, DWORD(SERVICE_SYSTEM_START));
  WCHAR text[64];
  // The size is in bytes and the previous query has overwritten it, so it is set again. The buffer
  // offers 64 characters of 2 bytes, 128 in all; the path takes 38 characters and a terminator, 78
  // bytes.
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  // The path is stored as expandable text but must come back exactly as given, with \SystemRoot
  // unresolved.
  EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(std::u16string(text), kImage);
  RegCloseKey(key);
  SERVICE_STATUS status;
  // Filled with junk so that every field checked below must have been written by the call. With a
  // zeroed struct, the zero expected in dwControlsAccepted would prove nothing.
  std::memset(&status, 0xCC, sizeof status);
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwServiceType, DWORD(SERVICE_KERNEL_DRIVER));
  EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(status.dwControlsAccepted, 0u);
  EXPECT_EQ(status.dwWin32ExitCode, DWORD(ERROR_SERVICE_NEVER_STARTED));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, StartLoadsTheDriverAndStopUnloadsIt) {
  SC_HANDLE service = create(u"probe");
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(driver_->loads, 1);
  // The driver is handed the path of its service key relative to HKEY_LOCAL_MACHINE, without the
  // root's name.
  EXPECT_EQ(driver_->lastKey, u"SYSTEM\\CurrentControlSet\\Services\\probe");
  EXPECT_EQ(state(service), DWORD(SERVICE_RUNNING));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
  SERVICE_STATUS status;
  // The stop is complete when the call returns: the status already says stopped and the driver has
  // been unloaded, so no polling is needed.
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
  EXPECT_EQ(driver_->unloads, 1);
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, StartRefusals) {
  struct Case {
    const char* label;
    const char16_t* image;
    DWORD start;
    DWORD driverAnswer;
    DWORD error;
    bool recorded;  // the refusal becomes the service's exit code
  };
  // A failed start reports its error twice, as the last error and as the exit code kept in the
  // status. The disabled row is the exception: its exit code still says the service was never
  // started.
  const Case cases[] = {
      {"image file missing", u"\\SystemRoot\\System32\\drivers\\absent.sys", SERVICE_DEMAND_START, 0,
       ERROR_FILE_NOT_FOUND, true},
      {"file with no driver behind it", u"System32\\registry.sys", SERVICE_DEMAND_START, 0, ERROR_BAD_EXE_FORMAT,
       true},
      {"disabled", kImage, SERVICE_DISABLED, 0, ERROR_SERVICE_DISABLED, false},
      {"driver refuses", kImage, SERVICE_DEMAND_START, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, true},
  };
  // This empty file makes the second row's path resolve, so that start gets past the missing-file
  // check and fails for want of a registered driver. The row's relative path,
  // System32\registry.sys, is taken from the system root, C:\WINNT.
  HANDLE file = CreateFileW(u"C:\\WINNT\\System32\\registry.sys", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    driver_->answer = c.driverAnswer;
    SC_HANDLE service = create(u"probe", nullptr, SERVICE_KERNEL_DRIVER, c.start, c.image);
    ASSERT_NE(service, nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, c.recorded ? c.error : DWORD(ERROR_SERVICE_NEVER_STARTED));
    // Every row reuses the name "probe". The service is stopped and this is its one handle, so
    // deleting and closing removes it at once and the next creation does not meet
    // ERROR_SERVICE_EXISTS or ERROR_SERVICE_MARKED_FOR_DELETE.
    ASSERT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
  }
}

// Deleting only marks the service. It disappears once it is stopped and its last handle is closed,
// and the test meets these conditions one at a time, with the registry key as witness.
TEST_F(ServicesTest, DeletionWaitsForTheLastHandleAndTheStop) {
  SC_HANDLE service = create(u"probe");
  SC_HANDLE second = OpenServiceW(manager_, u"probe", SERVICE_ALL_ACCESS);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(DeleteService(service));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DeleteService(second));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(create(u"probe"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
  SetLastError(0xdeadbeef);
  // Even a change that would set the start type to the value it already has is refused once the
  // mark is there.
  EXPECT_FALSE(ChangeServiceConfigW(second, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
  CloseServiceHandle(service);
  CloseServiceHandle(second);
  EXPECT_TRUE(keyExists(u"probe")) << "a running service stays until it stops";
  // A marked service can still be opened, which is what allows it to be stopped after both earlier
  // handles are gone.
  SC_HANDLE third = OpenServiceW(manager_, u"probe", SERVICE_ALL_ACCESS);
  ASSERT_NE(third, nullptr);
  SERVICE_STATUS status;
  ASSERT_TRUE(ControlService(third, SERVICE_CONTROL_STOP, &status));
  // Now stopped, but third is still open, so the key has to remain until the close below.
  EXPECT_TRUE(keyExists(u"probe"));
  CloseServiceHandle(third);
  EXPECT_FALSE(keyExists(u"probe"));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceW(manager_, u"probe", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ServicesTest, DatabaseLockIsExclusive) {
  SC_HANDLE service = create(u"probe");
  EXPECT_EQ(winapi::heldServiceLockCount(), 0u);
  SC_LOCK lock = LockServiceDatabase(manager_);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(winapi::heldServiceLockCount(), 1u);
  SetLastError(0xdeadbeef);
  // The lock does not nest: the same manager handle that holds it is refused a second one.
  EXPECT_EQ(LockServiceDatabase(manager_), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DATABASE_LOCKED));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DATABASE_LOCKED));
  SetLastError(0xdeadbeef);
  // A made-up lock value must be rejected without releasing the real lock; the successful unlock
  // that follows confirms the real one was still held.
  EXPECT_FALSE(UnlockServiceDatabase(reinterpret_cast<SC_LOCK>(0x1234)));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_LOCK));
  EXPECT_TRUE(UnlockServiceDatabase(lock));
  EXPECT_EQ(winapi::heldServiceLockCount(), 0u);
  // A lock value is spent after one unlock, so using it again fails.
  EXPECT_FALSE(UnlockServiceDatabase(lock));
  EXPECT_TRUE(StartServiceW(service, 0, nullptr));
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, ControlAndConfigurationRefusals) {
  SC_HANDLE service = create(u"probe", u"Probe");
  SC_HANDLE other = create(u"other", u"Other");
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  SERVICE_STATUS status;
  struct Case {
    const char* label;
    std::function<BOOL()> call;
    DWORD error;
  };
  // The two services are in different states on purpose. Pause goes to the running one, so the
  // refusal concerns the control itself and not an inactive service; interrogate goes to the
  // stopped one, where being inactive is the reason.
  const Case cases[] = {
      {"pause a driver", [&] { return ControlService(service, SERVICE_CONTROL_PAUSE, &status); },
       ERROR_INVALID_SERVICE_CONTROL},
      {"interrogate a stopped one", [&] { return ControlService(other, SERVICE_CONTROL_INTERROGATE, &status); },
       ERROR_SERVICE_NOT_ACTIVE},
      {"status of the manager", [&] { return QueryServiceStatus(manager_, &status); }, ERROR_INVALID_HANDLE},
      {"another service's display name",
       [&] {
         return ChangeServiceConfigW(other, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, u"Probe");
       },
       ERROR_DUPLICATE_SERVICE_NAME},
      {"system start for a program",
       [&] {
         // Type and start type change in one call and are judged together: system start is for
         // drivers, so the pair is refused just as CreateServiceW refuses it.
         return ChangeServiceConfigW(other, SERVICE_WIN32_OWN_PROCESS, SERVICE_SYSTEM_START, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The refused pause must not have disturbed the running driver.
  EXPECT_EQ(state(service), DWORD(SERVICE_RUNNING));
  CloseServiceHandle(service);
  CloseServiceHandle(other);
}

TEST_F(ServicesTest, HandlesAreNotKernelHandles) {
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(manager_)));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  SC_HANDLE other = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // Closing works once; the value is then dead, and the second close must report an invalid handle
  // instead of succeeding quietly.
  ASSERT_TRUE(CloseServiceHandle(other));
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(CloseServiceHandle(other));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenServiceW(nullptr, u"probe", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(ServicesTest, RightsFollowTheHandleAndTheUser) {
  SC_HANDLE service = create(u"probe");
  CloseServiceHandle(service);
  // The user is still an administrator here, so the refusals that follow come from the rights this
  // handle was opened with. Connecting is enough to open an existing service, but not to create
  // one.
  SC_HANDLE connect = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(CreateServiceW(connect, u"probe2", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  SC_HANDLE query = OpenServiceW(connect, u"probe", SERVICE_QUERY_STATUS);
  ASSERT_NE(query, nullptr);
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(StartServiceW(query, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  CloseServiceHandle(query);
  CloseServiceHandle(connect);

  // The service created above survives the restart on disk. From here the user is what limits
  // access: full rights are refused on manager and service alike, while connecting and querying
  // status are still granted.
  restart(false);
  SetLastError(0xdeadbeef);
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  connect = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(OpenServiceW(connect, u"probe", SERVICE_ALL_ACCESS), nullptr);
  query = OpenServiceW(connect, u"probe", SERVICE_QUERY_STATUS);
  EXPECT_NE(query, nullptr);
  CloseServiceHandle(query);
  CloseServiceHandle(connect);
}

TEST_F(ServicesTest, BootStartsSystemStartDriversAndFinishesDeletions) {
  SC_HANDLE system = create(u"probe", nullptr, SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START);
  SC_HANDLE demand = create(u"ondemand", nullptr, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START);
  SC_HANDLE doomed = create(u"doomed", nullptr, SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START);
  // All three services share the driver, so this start counts as a load. The counter is therefore
  // reset before the restart.
  ASSERT_TRUE(StartServiceW(doomed, 0, nullptr));
  ASSERT_TRUE(DeleteService(doomed));  // still running and open at shutdown
  CloseServiceHandle(system);
  CloseServiceHandle(demand);
  driver_->loads = 0;
  restart();
  // Exactly one load, by "probe". "ondemand" waits for a request, and "doomed" must be removed
  // before system-start drivers are started, or the count would be 2.
  EXPECT_EQ(driver_->loads, 1);
  EXPECT_FALSE(keyExists(u"doomed"));
  SC_HANDLE probe = OpenServiceW(manager_, u"probe", SERVICE_QUERY_STATUS);
  SC_HANDLE other = OpenServiceW(manager_, u"ondemand", SERVICE_QUERY_STATUS);
  EXPECT_EQ(state(probe), DWORD(SERVICE_RUNNING));
  EXPECT_EQ(state(other), DWORD(SERVICE_STOPPED));
  CloseServiceHandle(probe);
  CloseServiceHandle(other);
  // The machine's set-up placed the registered driver's image.
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "WINNT" / "System32" / "drivers" / "probe.sys"));
}

// A test's control fault fails each call that opens, creates, changes, starts,
// stops or deletes with the error given, before it does anything; queries,
// unlocks and closes never fail so.
TEST_F(ServicesTest, InjectedControlFaultsFailEachCallThatChangesTheDatabase) {
  SC_HANDLE probe = create(u"probe", u"Probe");
  SC_HANDLE busy = create(u"busy", u"Busy");
  ASSERT_TRUE(probe && busy);
  ASSERT_TRUE(StartServiceW(busy, 0, nullptr));
  // A missing key or value reads as 0, so an absent DeleteFlag and an unset one look the same.
  auto probeValue = [&](const char16_t* name) {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\probe", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
      RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
      RegCloseKey(key);
    }
    return size_t(value);
  };
  // Everything a call of the kind could change.
  auto snapshot = [&] {
    return std::vector<size_t>{winapi::liveServiceHandleCount(), size_t(driver_->loads), size_t(driver_->unloads),
                               state(probe), state(busy), probeValue(u"Start"), probeValue(u"DeleteFlag"),
                               keyExists(u"fresh")};
  };
  // Closes the handle if the open succeeded after all, so that the live handle count in the
  // snapshot is not shifted by the check itself.
  auto opened = [](SC_HANDLE handle) {
    if (handle) CloseServiceHandle(handle);
    return handle != nullptr;
  };
  SERVICE_STATUS status;
  // Each call would succeed without the fault, so a failure can be put down to it. That is why the
  // stop targets "busy", which is running, and the start targets "probe", which is not.
  const std::vector<winapitest::FaultCase> cases = {
      {"open the manager", [&] { return opened(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)); }},
      {"open a service", [&] { return opened(OpenServiceW(manager_, u"probe", SERVICE_ALL_ACCESS)); }},
      {"create a service", [&] { return opened(create(u"fresh")); }},
      {"change the start type",
       [&] {
         return ChangeServiceConfigW(probe, SERVICE_NO_CHANGE, SERVICE_SYSTEM_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != FALSE;
       }},
      {"start", [&] { return StartServiceW(probe, 0, nullptr) != FALSE; }},
      {"stop", [&] { return ControlService(busy, SERVICE_CONTROL_STOP, &status) != FALSE; }},
      {"delete", [&] { return DeleteService(probe) != FALSE; }},
      {"lock the database", [&] {
         SC_LOCK lock = LockServiceDatabase(manager_);
         if (lock) UnlockServiceDatabase(lock);
         return lock != nullptr;
       }},
  };
  const auto before = snapshot();
  winapitest::expectEachFails(winapi::Fault::ServiceControl, ERROR_NOT_ENOUGH_MEMORY, cases,
                              [&] { EXPECT_EQ(snapshot(), before) << "the failed call changed something"; });

  // Both are taken before the fault is set, because opening a service and locking the database
  // would fail under it.
  SC_HANDLE extra = OpenServiceW(manager_, u"probe", SERVICE_QUERY_STATUS);
  SC_LOCK lock = LockServiceDatabase(manager_);
  ASSERT_TRUE(extra && lock);
  winapi::failEvery(winapi::Fault::ServiceControl, ERROR_ACCESS_DENIED);
  // The count is read just before the three calls that must not be affected, and compared right
  // after them, before the starts below can add to it.
  const auto calls = winapi::faultCalls(winapi::Fault::ServiceControl);
  EXPECT_TRUE(QueryServiceStatus(busy, &status));
  EXPECT_TRUE(UnlockServiceDatabase(lock));
  EXPECT_TRUE(CloseServiceHandle(extra));
  EXPECT_EQ(winapi::faultCalls(winapi::Fault::ServiceControl), calls) << "a query, unlock or close counted";
  EXPECT_FALSE(StartServiceW(probe, 0, nullptr));
  EXPECT_FALSE(StartServiceW(probe, 0, nullptr)) << "every call fails until cleared";
  winapi::clearFaults();
  // With the fault cleared, the same start and stop succeed on the same handles, which shows the
  // failures left both services usable.
  EXPECT_TRUE(StartServiceW(probe, 0, nullptr));
  EXPECT_TRUE(ControlService(busy, SERVICE_CONTROL_STOP, &status));
  CloseServiceHandle(probe);
  CloseServiceHandle(busy);
}

}  // namespace
