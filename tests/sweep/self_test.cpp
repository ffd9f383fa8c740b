// The sweep catches what it looks for: scenarios with a planted fault of each
// class (a header handed back twice, an event, a service handle, a service
// database lock or a COM object leaked on an error path, an error answered as
// success, a wait that never ends, a crash) and a check that the sweep reports
// exactly the runs that meet it.
#include "tests/sweep/scenarios.h"

#include "card/wave_device.h"

#include <winapi/shlobj.h>
#include <winapi/winsvc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {


using testbench::Bench;

DWORD_PTR ptr(const void* p) { return reinterpret_cast<DWORD_PTR>(p); }

// Runs the sweep of a planted scenario with the given platform kinds only.
sweep::Result sweepOf(const sweep::Scenario& scenario, std::vector<winapi::Fault> kinds,
                      std::chrono::milliseconds limit = sweep::limitSetting()) {
  sweep::SweepOptions options;
  options.kinds = std::move(kinds);
  options.cardFaults = false;
  options.limit = limit;
  return sweep::sweepScenario(scenario, options);
}

// Every broken run names the check, and the runs that broke are the ones expected.
void expectOnly(const sweep::Result& result, const std::string& check, size_t runs) {
  EXPECT_EQ(result.failures.size(), runs) << "broken runs";
  for (const auto& failure : result.failures) EXPECT_NE(failure.find(check), std::string::npos) << failure;
}

AUXCAPSW askCapabilities(sweep::Run& run, DWORD* status) {
  AUXCAPSW caps{};
  *status = run.bench().aux(0, AUXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps);
  run.step("capabilities", *status, caps.szPname[0] != 0);
  return caps;
}

sweep::Scenario auxScenario(const char* name, std::function<void(sweep::Run&)> steps) {
  sweep::Scenario scenario;
  scenario.name = name;
  scenario.steps = std::move(steps);
  scenario.documented = {
      {"discovery-failed", "load", {"heap", "registry"}, "DRV_LOAD answers 1 after a failed discovery"}};
  return scenario;
}

TEST(FaultSweepSelfTest, CatchesAnEventLeakedOnAnErrorPath) {
  auto scenario = auxScenario("planted leak", [](sweep::Run& run) {
    DWORD status;
    askCapabilities(run, &status);
    if (status != MMSYSERR_NOERROR) CreateEventW(nullptr, FALSE, FALSE, nullptr);  // never closed
  });
  // The query opens the device once and asks once: the first open and the
  // first control request fail it.
  auto result = sweepOf(scenario, {winapi::Fault::DeviceOpen, winapi::Fault::DeviceControl});
  expectOnly(result, "leak", 2);
}

// What the platform counts apart from the kernel's handles, leaked the same way.
TEST(FaultSweepSelfTest, CatchesServiceHandlesLocksAndComObjectsLeakedOnAnErrorPath) {
  struct Case {
    const char* label;
    void (*leak)();
  };
  const Case cases[] = {
      {"service manager handle", [] { OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT); }},
      {"service handle",
       [] {
         SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
         CreateServiceW(manager, u"planted", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, u"\\SystemRoot\\System32\\drivers\\planted.sys", nullptr, nullptr,
                        nullptr, nullptr, nullptr);
         CloseServiceHandle(manager);
       }},
      {"service database lock",
       [] {
         SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
         LockServiceDatabase(manager);
         CloseServiceHandle(manager);
       }},
      {"link object",
       [] {
         void* link = nullptr;
         CoInitialize(nullptr);
         CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, &link);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto scenario = auxScenario("planted leak", [&c](sweep::Run& run) {
      DWORD status;
      askCapabilities(run, &status);
      if (status != MMSYSERR_NOERROR) c.leak();  // never released
    });
    auto result = sweepOf(scenario, {winapi::Fault::DeviceOpen, winapi::Fault::DeviceControl});
    expectOnly(result, "leak", 2);
  }
}

// The set-up's kinds of platform call are swept as well: a step that answers
// success whatever its file, COM or service calls did is caught at each call
// whose failure undid its work.
TEST(FaultSweepSelfTest, CatchesSetupCallsAnsweredAsSuccess) {
  struct Case {
    const char* label;
    winapi::Fault kind;
    // Does the work under a name of the pass's own; true when it is there afterwards.
    bool (*work)(const std::u16string& name);
    size_t broken;
  };
  const Case cases[] = {
      {"a file written (create, write)", winapi::Fault::FileWrite,
       [](const std::u16string& name) {
         const std::u16string path = u"C:\\WINNT\\" + name + u".txt";
         HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
         DWORD done = 0;
         if (file != INVALID_HANDLE_VALUE) {
           WriteFile(file, "planted", 7, &done, nullptr);
           CloseHandle(file);
         }
         std::ifstream in(winapi::hostPath(path));
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         DeleteFileW(path.c_str());
         return text == "planted";
       },
       2},
      {"a shortcut saved (create the link, save)", winapi::Fault::Com,
       [](const std::u16string& name) {
         const std::u16string path = u"C:\\WINNT\\" + name + u".lnk";
         CoInitialize(nullptr);
         IShellLinkW* link = nullptr;
         IPersistFile* file = nullptr;
         if (CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void**)&link) == S_OK &&
             link->QueryInterface(IID_IPersistFile, (void**)&file) == S_OK) {
           link->SetPath(u"C:\\WINNT\\system32\\planted.exe");
           file->Save(path.c_str(), TRUE);
           file->Release();
         }
         if (link) link->Release();
         CoUninitialize();
         bool saved = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
         DeleteFileW(path.c_str());
         return saved;
       },
       2},
      {"a service created (open the manager, create)", winapi::Fault::ServiceControl,
       [](const std::u16string& name) {
         SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
         SC_HANDLE service =
             manager ? CreateServiceW(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      u"\\SystemRoot\\System32\\drivers\\planted.sys", nullptr, nullptr, nullptr,
                                      nullptr, nullptr)
                     : nullptr;
         HKEY key = nullptr;
         bool created = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(),
                                      0, KEY_READ, &key) == ERROR_SUCCESS;
         if (key) RegCloseKey(key);
         if (service) {
           DeleteService(service);
           CloseServiceHandle(service);
         }
         if (manager) CloseServiceHandle(manager);
         return created;
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto scenario = auxScenario("planted false success", [&c](sweep::Run& run) {
      // The planted fault: whatever the calls answered, success.
      run.step("planted work", MMSYSERR_NOERROR, c.work(u"planted-" + winapi::toUtf16(run.passName())));
    });
    auto result = sweepOf(scenario, {c.kind});
    expectOnly(result, "false success of planted work", c.broken);
  }
}

TEST(FaultSweepSelfTest, CatchesAnErrorAnsweredAsSuccess) {
  auto scenario = auxScenario("planted false success", [](sweep::Run& run) {
    DWORD status = run.bench().aux(0, AUXDM_SETVOLUME, 0, 0x12345678);
    (void)status;  // the planted fault: whatever happened, success
    run.step("set volume", MMSYSERR_NOERROR,
             run.bench().card().aux().volumeRecord() == std::make_pair(DWORD(0x56780000), DWORD(0x12340000)));
  });
  auto result = sweepOf(scenario, {winapi::Fault::DeviceOpen, winapi::Fault::DeviceControl});
  expectOnly(result, "false success of set volume", 2);
}

TEST(FaultSweepSelfTest, CatchesAHang) {
  auto scenario = auxScenario("planted hang", [](sweep::Run& run) {
    DWORD status;
    askCapabilities(run, &status);
    if (status != MMSYSERR_NOERROR)  // waits for an event nobody signals
      WaitForSingleObject(CreateEventW(nullptr, FALSE, FALSE, nullptr), INFINITE);
  });
  auto result = sweepOf(scenario, {winapi::Fault::DeviceOpen}, std::chrono::seconds(2));
  expectOnly(result, "hang", 1);
}

TEST(FaultSweepSelfTest, CatchesACrash) {
  auto scenario = auxScenario("planted crash", [](sweep::Run& run) {
    DWORD status;
    askCapabilities(run, &status);
    if (status != MMSYSERR_NOERROR) std::abort();
  });
  auto result = sweepOf(scenario, {winapi::Fault::DeviceControl});
  expectOnly(result, "crash", 1);
}

// A planted use of freed memory on an error path: only a sanitizer sees it.
TEST(FaultSweepSelfTest, CatchesASanitizerReport) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the AddressSanitizer build";
#else
  auto scenario = auxScenario("planted use after free", [](sweep::Run& run) {
    DWORD status;
    askCapabilities(run, &status);
    if (status != MMSYSERR_NOERROR) {
      auto* block = new volatile int[4]{1, 2, 3, 4};
      delete[] block;
      if (block[2] == 3) run.violation("unreachable", "freed memory read back");
    }
  });
  auto result = sweepOf(scenario, {winapi::Fault::DeviceControl});
  expectOnly(result, "sanitizer report", 1);
#endif
}

// A wave output client whose header comes back a second time after a failed
// write: the planted duplicate goes through the layer's callback service as
// the driver's own would.
TEST(FaultSweepSelfTest, CatchesAHeaderHandedBackTwice) {
  sweep::Scenario scenario;
  scenario.name = "planted duplicate";
  scenario.prepare = [](Bench& bench) {
    bench.card().as<card::WaveOutDevice>(card::DeviceType::WaveOut).setMode(card::WaveMode::Fast);
  };
  scenario.documented = {
      {"discovery-failed", "load", {"heap", "registry"}, "DRV_LOAD answers 1 after a failed discovery"}};
  scenario.steps = [](sweep::Run& run) {
    Bench& bench = run.bench();
    const DWORD_PTR instance = run.newInstance();
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
    WAVEOPENDESC desc{};
    desc.hWave = reinterpret_cast<HWAVE>(0x3A7E);
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    desc.dwCallback = Bench::functionCallback();
    desc.dwInstance = instance;
    DWORD_PTR client = 0;
    DWORD status = bench.wod(0, WODM_OPEN, ptr(&client), ptr(&desc), CALLBACK_FUNCTION);
    bool opened = run.step("open", status, client != 0);
    auto flags = [](const void* h) { return static_cast<const WAVEHDR*>(h)->dwFlags; };
    if (opened) {
      auto& buffer = run.make<sweep::WaveBuffer>(100, 1, WHDR_PREPARED, 0);
      status = bench.wod(0, WODM_WRITE, client, ptr(&buffer.header), sizeof(WAVEHDR));
      run.handed(instance, &buffer.header, status, false, WOM_DONE, "H1");
      run.waitForCallbacks([&](const auto&) { return run.returnedCount(&buffer.header, WOM_DONE) > 0; });
      if (status != MMSYSERR_NOERROR)
        DriverCallback(desc.dwCallback, HIWORD(CALLBACK_FUNCTION), reinterpret_cast<HDRVR>(desc.hWave), WOM_DONE,
                       instance, ptr(&buffer.header), 0);
      bench.wod(0, WODM_RESET, client);
      bench.wod(0, WODM_CLOSE, client);
    }
    run.checkClient(instance, opened, WOM_OPEN, WOM_CLOSE, flags, WHDR_DONE, WHDR_INQUEUE);
  };
  // The one write fails at the platform: the queue is given up, the header
  // comes back once from the driver, and once more from the plant.
  auto result = sweepOf(scenario, {winapi::Fault::DeviceWrite});
  expectOnly(result, "header came back twice", 1);
}

// The sweep's own clean behaviour: a scenario with nothing planted passes.
TEST(FaultSweepSelfTest, PassesWhatHasNoFault) {
  auto scenario = auxScenario("nothing planted", [](sweep::Run& run) {
    DWORD status;
    askCapabilities(run, &status);
  });
  auto result = sweepOf(scenario, {});
  EXPECT_TRUE(result.failures.empty()) << result.failures.front();
  EXPECT_GT(result.runs, 5u);
}

}  // namespace
