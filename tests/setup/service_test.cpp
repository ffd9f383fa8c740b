// The kernel driver service through the platform's service control manager,
// with the card as the driver it loads.
#include "setup_fixture.h"

namespace setuptest {
namespace {

using ServiceTest = SetupTest;

// The caller owns the returned handle and must close it, because several tests end by checking
// that no service handle is left open.
SC_HANDLE openManager() { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

// A service of the card's name created directly through the platform.
void createRawService(DWORD type, DWORD start) {
  SC_HANDLE manager = openManager();
  // A fatal assertion in a helper ends only the helper. The calling test runs on, so a failed
  // creation also shows in its later checks.
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = CreateServiceW(manager, u"zk804040", u"Other", SERVICE_ALL_ACCESS, type, start,
                                     SERVICE_ERROR_NORMAL, u"C:\\WINNT\\other.exe", nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// 99 stands for a Start value that is missing or not a DWORD. The platform's start types run from
// 0 to 4, so it cannot pass for a real one.
DWORD startType(testbench::Bench& bench) { return dwordOf(bench.value(kServiceKey, u"Start")).value_or(99); }

TEST_F(ServiceTest, CreateFalseWithoutServiceFailsAndKeepsTheManager) {
  // The first call to bench() builds the machine with the options given; later calls return the
  // same machine and ignore their arguments. A test that needs other options must therefore pass
  // them in its first call.
  bench();
  EXPECT_FALSE(DrvCreateServicesNode(DriverName, 1, &RegAccess, FALSE));
  // Only the service is missing, so the opened manager stays in RegAccess and the caller has to
  // release it with DrvCloseServiceManager.
  EXPECT_NE(RegAccess.hServiceManager, nullptr);
  EXPECT_EQ(RegAccess.ServiceName, DriverName);
  EXPECT_FALSE(bench().value(kServiceKey, u"Type"));
  DrvCloseServiceManager(&RegAccess);
  EXPECT_EQ(RegAccess.hServiceManager, nullptr);
  EXPECT_EQ(bench().liveServiceHandles(), 0u);
}

TEST_F(ServiceTest, ReleasingTheManagerDeletesTheTemporaryFileItNames) {
  bench();
  HANDLE file = CreateFileW(u"C:\\WINNT\\zk.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The file was opened without sharing, so it could not be deleted while this handle is open.
  CloseHandle(file);
  lstrcpyW(RegAccess.TempFileName, u"C:\\WINNT\\zk.tmp");
  // With FALSE and no service of that name, the call opens the manager without creating an entry,
  // which is all the release below needs.
  EXPECT_FALSE(DrvCreateServicesNode(DriverName, 1, &RegAccess, FALSE));
  DrvCloseServiceManager(&RegAccess);
  EXPECT_EQ(GetFileAttributesW(u"C:\\WINNT\\zk.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(RegAccess.hServiceManager, nullptr);
}

TEST_F(ServiceTest, CreateWritesTheServiceEntry) {
  bench();
  ASSERT_TRUE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
  EXPECT_EQ(dwordOf(bench().value(kServiceKey, u"Type")), DWORD(SERVICE_KERNEL_DRIVER));
  EXPECT_EQ(dwordOf(bench().value(kServiceKey, u"Start")), DWORD(SERVICE_SYSTEM_START));
  EXPECT_EQ(dwordOf(bench().value(kServiceKey, u"ErrorControl")), DWORD(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(textOf(bench().value(kServiceKey, u"Group")), u"Base");
  EXPECT_EQ(textOf(bench().value(kServiceKey, u"DisplayName")), u"QUELLIX VelaTone");
  auto image = bench().value(kServiceKey, u"ImagePath");
  ASSERT_TRUE(image);
  // The type needs its own check because textOf ignores it. A plain REG_SZ with the same text
  // would pass the next line.
  EXPECT_EQ(image->first, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(textOf(image), u"\\SystemRoot\\System32\\drivers\\zk804040.SYS");
  EXPECT_FALSE(bench().value(kServiceKey, u"DependOnService"));
  EXPECT_EQ(serviceState(), DWORD(SERVICE_STOPPED));
  // A second call finds it and creates nothing more.
  EXPECT_TRUE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
  DrvCloseServiceManager(&RegAccess);
  // Zero shows that neither the creation nor the second call, which found the service, left a
  // handle behind.
  EXPECT_EQ(bench().liveServiceHandles(), 0u);
}

TEST_F(ServiceTest, ServiceOfTheNameThatIsNoKernelDriverReleasesTheManager) {
  bench();
  // A Win32 service takes the driver's name first, so the call below finds an entry of the wrong
  // type instead of none.
  createRawService(SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START);
  EXPECT_FALSE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
  // Unlike the case of a missing service, the manager is released here. The load and the query
  // below then have no manager to work with and must answer FALSE.
  EXPECT_EQ(RegAccess.hServiceManager, nullptr);
  EXPECT_FALSE(DrvLoadKernelDriver(&RegAccess));
  EXPECT_FALSE(DrvIsDriverLoaded(&RegAccess));
  EXPECT_EQ(dwordOf(bench().value(kServiceKey, u"Type")), DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(bench().liveServiceHandles(), 0u);
}

TEST_F(ServiceTest, UserWithoutRightsCannotOpenTheManager) {
  bench(false, false);
  // A marker value, so that the access error checked below must have been set during the call and
  // not left over from an earlier one.
  SetLastError(0xdeadbeef);
  EXPECT_FALSE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegAccess.hServiceManager, nullptr);
}

TEST_F(ServiceTest, LoadStartsTheCardAndUnloadStopsIt) {
  bench();
  ASSERT_TRUE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
  ASSERT_TRUE(DrvLoadKernelDriver(&RegAccess));
  EXPECT_TRUE(DrvIsDriverLoaded(&RegAccess));
  EXPECT_TRUE(bench().card().started());
  EXPECT_EQ(startType(bench()), DWORD(SERVICE_SYSTEM_START));
  // The card chose its resources and published its devices.
  EXPECT_EQ(dwordOf(bench().value(kDevice0Key, u"Port")), 0x220u);
  EXPECT_EQ(dwordOf(bench().value(kDevice0Key, u"Interrupt")), 5u);
  EXPECT_TRUE(bench().hasKey(kDevice0Key + u"\\Devices"));
  ConfigRecord config = DrvGetConfiguration();
  EXPECT_EQ(config.Port, 0x220u);
  EXPECT_EQ(config.Interrupt, 5u);

  ASSERT_TRUE(DrvUnloadKernelDriver(&RegAccess));
  EXPECT_FALSE(DrvIsDriverLoaded(&RegAccess));
  EXPECT_FALSE(bench().card().started());
  // Unloading also changes the start type from system start to demand start.
  // DriverStoppedBeforeTheRebootStaysStopped depends on this.
  EXPECT_EQ(startType(bench()), DWORD(SERVICE_DEMAND_START));
  EXPECT_EQ(bench().cardService().unloads(), 1u);
}

TEST_F(ServiceTest, StartingARunningServiceSucceedsAndKeepsItsStartType) {
  bench();
  ASSERT_TRUE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
  ASSERT_TRUE(DrvLoadKernelDriver(&RegAccess));
  SC_HANDLE service = DrvOpenService(&RegAccess);
  ASSERT_NE(service, nullptr);
  // Creation gives system start, so demand start is set by hand here: a second load that rewrote
  // the start type would then show. SERVICE_NO_CHANGE and the null arguments leave the other
  // settings alone.
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  CloseServiceHandle(service);
  EXPECT_TRUE(DrvLoadKernelDriver(&RegAccess));
  EXPECT_EQ(startType(bench()), DWORD(SERVICE_DEMAND_START));
  // Still one load, so the second call accepted the running service and did not load the card
  // again.
  EXPECT_EQ(bench().cardService().loads(), 1u);
}

TEST_F(ServiceTest, MissingServiceDeletesAndStopsButDoesNotStart) {
  bench();
  EXPECT_FALSE(DrvCreateServicesNode(DriverName, 1, &RegAccess, FALSE));
  // Deleting or stopping a service that does not exist counts as success, since the wanted state
  // already holds. Starting it further down has to fail.
  EXPECT_TRUE(DrvDeleteServicesNode(&RegAccess));
  EXPECT_TRUE(DrvUnloadKernelDriver(&RegAccess));
  EXPECT_FALSE(DrvLoadKernelDriver(&RegAccess));
  EXPECT_FALSE(DrvIsDriverLoaded(&RegAccess));
  EXPECT_EQ(DrvRemoveDriver(&RegAccess), DWORD(DRVCNF_OK));
}

TEST_F(ServiceTest, RemovalAnswersWhetherTheDriverRan) {
  struct Case {
    const char* label;
    bool start;
    bool deletedElsewhere;  // another program deleted it and keeps a handle open
    DWORD result;
  };
  // The first two rows differ only in whether the driver ran, which decides between DRVCNF_RESTART
  // and DRVCNF_OK. In the third the service is already marked for deletion, so deleting it again
  // is refused and the answer is DRVCNF_CANCEL.
  const Case cases[] = {
      {"running driver", true, false, DRVCNF_RESTART},
      {"stopped driver", false, false, DRVCNF_OK},
      {"deletion refused", false, true, DRVCNF_CANCEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench();
    ASSERT_TRUE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
    if (c.start) {
      ASSERT_TRUE(DrvLoadKernelDriver(&RegAccess));
    }
    SC_HANDLE other = nullptr;
    if (c.deletedElsewhere) {
      other = DrvOpenService(&RegAccess);
      // DeleteService only marks the service; the entry goes when the last handle closes. Keeping
      // this handle open holds the service in that state across DrvRemoveDriver.
      ASSERT_TRUE(DeleteService(other));
    }
    EXPECT_EQ(DrvRemoveDriver(&RegAccess), c.result);
    EXPECT_FALSE(DrvIsDriverLoaded(&RegAccess));
    EXPECT_FALSE(bench().card().started());
    if (other) {
      EXPECT_TRUE(bench().value(kServiceKey, u"Type"));  // the open handle keeps it
      CloseServiceHandle(other);
    }
    EXPECT_FALSE(bench().hasKey(kServiceKey));
    // bench() builds a new machine only after TearDown has dropped the old one, so each row needs
    // this pair to start from a fresh registry and cleared globals. Ending with SetUp keeps the
    // calls paired with the framework's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(ServiceTest, ConfigureSendsTheJoystickSettingThenTheParameter) {
  struct Case {
    const char* label;
    std::optional<DWORD> stored;    // "Joystick" before the call
    std::optional<DWORD> callback;  // Joystick written by the callback
    DWORD sent;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, 0},
      {"stored on", 1, std::nullopt, 1},
      {"written off by the callback before the start", 1, 0, 0},
      {"written on by the callback", 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The card must already run when the device list is read, because the settings travel through
    // the auxiliary device found there.
    bench(true);
    ASSERT_EQ(sndFindDevices(), DWORD(MMSYSERR_NOERROR));
    if (c.stored) bench().setDword(kDevice0Key, u"Joystick", *c.stored);
    // The third field is the joystick value that DrvSetConfiguration writes. Without a callback
    // the 0 filled in here must not count: the row "stored on" still sends 1.
    ConfigRecord config{0, 0, c.callback.value_or(0)};
    ASSERT_TRUE(DrvConfigureDriver(&RegAccess, DriverName, 1, c.callback ? DrvSetConfiguration : nullptr, &config));
    EXPECT_TRUE(bench().hasKey(kDevice0Key));
    std::vector<card::TraceEntry> vendor;
    // Only control requests are kept, in trace order, so the checks by index below also prove
    // which one was sent first.
    for (const auto& entry : bench().trace(u"zkAux0"))
      if (entry.kind == winapi::RequestKind::Control) vendor.push_back(entry);
    ASSERT_EQ(vendor.size(), 2u);
    EXPECT_EQ(vendor[0].code, DWORD(IOCTL_CARD_SET_JOYSTICK));
    // The input is a DWORD with its low byte first: a setting of 1 is expected as the bytes 1, 0,
    // 0, 0.
    EXPECT_EQ(vendor[0].input, (std::vector<uint8_t>{uint8_t(c.sent), 0, 0, 0}));
    EXPECT_EQ(vendor[1].code, DWORD(IOCTL_CARD_SET_PARAMETER));
    EXPECT_EQ(vendor[1].input, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(bench().card().joystickEnabled(), c.sent != 0);
    EXPECT_TRUE(DrvIsDriverLoaded(&RegAccess));
    TearDown();
    SetUp();
  }
}

TEST_F(ServiceTest, ConfigureWithoutTheAuxiliaryDeviceStillSucceeds) {
  bench();  // the device list was read before the card ran: it is empty
  ASSERT_TRUE(DrvConfigureDriver(&RegAccess, DriverName, 1, nullptr, nullptr));
  EXPECT_TRUE(DrvIsDriverLoaded(&RegAccess));
  EXPECT_TRUE(bench().trace(u"zkAux0").empty());
  EXPECT_EQ(bench().liveHandles(), 0u);
}

TEST_F(ServiceTest, CardThatFailsItsStartRecordsTheConfigurationError) {
  // Several codes show that the recorded value is the card's own and not a fixed one. The last has
  // its top bit set, so all 32 bits must survive the way through the registry.
  for (DWORD code : {DWORD(1), DWORD(4), DWORD(0x80000010)}) {
    SCOPED_TRACE(code);
    bench().cardService().setSettings({0x220, 5, code, ERROR_GEN_FAILURE});
    EXPECT_FALSE(DrvConfigureDriver(&RegAccess, DriverName, 1, nullptr, nullptr));
    EXPECT_FALSE(DrvIsDriverLoaded(&RegAccess));
    EXPECT_FALSE(bench().card().started());
    // None of the codes is 0, so a query that reports success without writing the value fails the
    // comparison below.
    DWORD recorded = 0;
    EXPECT_EQ(DrvQueryDeviceIdParameter(&RegAccess, 0, u"Configuration Error", &recorded), ERROR_SUCCESS);
    EXPECT_EQ(recorded, code);
    // The service stays, ready for another try.
    EXPECT_TRUE(DrvCreateServicesNode(DriverName, 1, &RegAccess, FALSE));
    TearDown();
    SetUp();
  }
}

TEST_F(ServiceTest, NextBootFindsTheCardRunning) {
  bench();
  // Configuring is enough to create the service and start it. The entry keeps its system start
  // type, which makes the next boot start the card.
  ASSERT_TRUE(DrvConfigureDriver(&RegAccess, DriverName, 1, nullptr, nullptr));
  DrvCloseServiceManager(&RegAccess);
  ASSERT_TRUE(bench().reboot());
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));
  EXPECT_TRUE(bench().card().started());
  // The list is read after the boot, when the card runs. Read before the card ran, it would be
  // empty, as in ConfigureWithoutTheAuxiliaryDeviceStillSucceeds.
  ASSERT_EQ(sndFindDevices(), DWORD(MMSYSERR_NOERROR));
  EXPECT_EQ(sndGetNumDevs(DEVTYPE_AUX), 1u);
  EXPECT_EQ(sndGetNumDevs(DEVTYPE_WAVE_OUT), 1u);
}

TEST_F(ServiceTest, DriverStoppedBeforeTheRebootStaysStopped) {
  bench();
  ASSERT_TRUE(DrvConfigureDriver(&RegAccess, DriverName, 1, nullptr, nullptr));
  ASSERT_TRUE(DrvUnloadKernelDriver(&RegAccess));
  DrvCloseServiceManager(&RegAccess);
  ASSERT_TRUE(bench().reboot());
  EXPECT_EQ(serviceState(), DWORD(SERVICE_STOPPED));
  EXPECT_FALSE(bench().card().started());
}

TEST_F(ServiceTest, LockHeldByAnotherProgramIsWaitedForOnlySoLong) {
  bench();
  SC_HANDLE manager = openManager();
  // The lock is taken through a manager handle of the test's own, which plays the other program.
  // The platform grants only one lock on the database at a time.
  SC_LOCK lock = LockServiceDatabase(manager);
  ASSERT_NE(lock, nullptr);
  SetLastError(0xdeadbeef);
  // The call must return by itself while the lock is still held. A wait without limit would hang
  // the test here, because the unlock comes only afterwards.
  EXPECT_FALSE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DATABASE_LOCKED));
  EXPECT_FALSE(bench().value(kServiceKey, u"Type"));
  UnlockServiceDatabase(lock);
  // Once it is let go, the same call goes through.
  EXPECT_TRUE(DrvCreateServicesNode(DriverName, 1, &RegAccess, TRUE));
  CloseServiceHandle(manager);
}

}  // namespace
}  // namespace setuptest
