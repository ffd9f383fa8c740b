// Installing, configuring and removing the driver end to end, as the control
// panel does it.
#include "tests/setup_flows/flow_fixture.h"

#include "core/kernel.h"

#include <fstream>

namespace flows {
namespace {

// Sends the install, configure and remove messages to the driver as the control panel would, and
// checks the service, registry, shortcut and devices they leave behind. Installation has two
// stages: the install message sets up the waveset library, and only the OK of the following dialog
// creates and starts the service and adds the shortcut. Until that OK succeeds, cancelling or
// closing the dialog removes the service again; afterwards it no longer does. Other tests cover a
// reboot, removal, a user without rights, a foreign service of the same name and a missing
// language module.
TEST_F(FlowTest, InstallEndToEnd) {
  EXPECT_EQ(bench().driverProc(DRV_QUERYCONFIGURE), 1);
  ASSERT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_OK);
  EXPECT_EQ(currentWaveset(), 2u);
  EXPECT_FALSE(serviceExists()) << "the service waits for the dialog's OK";

  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  // The kernel driver never ran: no port or interrupt yet, the joystick port on.
  EXPECT_EQ(dialog->control(kPort)->text, u"");
  EXPECT_EQ(dialog->control(kInterrupt)->text, u"");
  EXPECT_TRUE(dialog->control(kJoystick)->checked);
  const auto* list = dialog->control(kWavesets);
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].data, 2);
  // The selection is an index, so 0 is the first item, whose number is 2, the "current" that
  // installation stored.
  EXPECT_EQ(list->selection, 0);
  ASSERT_EQ(dialog->systemMenu.size(), 3u);
  // The dialog adds its own entry at the end of the system menu, and 43 is the command that opens
  // the about box.
  EXPECT_EQ(dialog->systemMenu.back().id, 43u);
  EXPECT_EQ(dialog->systemMenu.back().text, langString(301));

  ASSERT_TRUE(ui::setChecked(dialog->hwnd, kJoystick, false));
  ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
  EXPECT_EQ(configureResult(), DRVCNF_OK);

  EXPECT_EQ(currentWaveset(), 2u);
  EXPECT_EQ(joystickValue(), 0u);
  // The card reads the joystick setting when it starts, so OK has to store the cleared box before
  // it starts the service.
  EXPECT_FALSE(bench().card().joystickEnabled()) << "the start read the stored setting";
  // The service entry of a kernel driver that starts with the system.
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));
  EXPECT_EQ(dwordOf(bench().value(kServiceKey, u"Type")), 1u);
  EXPECT_EQ(dwordOf(bench().value(kServiceKey, u"Start")), 1u);
  EXPECT_EQ(dwordOf(bench().value(kServiceKey, u"ErrorControl")), 1u);
  EXPECT_EQ(textOf(bench().value(kServiceKey, u"ImagePath")), u"\\SystemRoot\\System32\\drivers\\zk804040.SYS");
  EXPECT_EQ(textOf(bench().value(kServiceKey, u"Group")), u"Base");
  EXPECT_EQ(textOf(bench().value(kMidimapKey, u"Mapping Name")), u"Cordavoice");
  EXPECT_TRUE(std::filesystem::exists(shortcut()));
  auto help = ui::helpCalls();
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help.back().command, UINT(HELP_QUIT));
  EXPECT_EQ(help.back().file, u"zk8040.hlp");
  // The call that closes help carries the same file and topic number as the one that opens it.
  EXPECT_EQ(help.back().data, 5000u);

  // The installation is complete: a later Cancel no longer removes the service.
  auto again = openConfigure();
  ASSERT_TRUE(again);
  ASSERT_TRUE(ui::click(again->hwnd, IDCANCEL));
  EXPECT_EQ(configureResult(), DRVCNF_CANCEL);
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));

  // The next machine start finds the card's service started and its devices listed.
  reboot();
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));
  // One auxiliary, one wave output and one MIDI output device are expected once the driver has
  // been loaded with the service running.
  EXPECT_EQ(bench().aux(0, AUXDM_GETNUMDEVS), 1u);
  EXPECT_EQ(bench().wod(0, WODM_GETNUMDEVS), 1u);
  EXPECT_EQ(bench().mod(0, MODM_GETNUMDEVS), 1u);
}

TEST_F(FlowTest, ConfiguringWithTheCardListedSendsItsTwoRequests) {
  install();
  // The restart loads the driver while the card's service is already running, which is how the
  // card comes to be listed and able to receive requests from the dialog.
  reboot();
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->control(kPort)->text, u"220h") << "what the card's start recorded";
  EXPECT_EQ(dialog->control(kInterrupt)->text, u"5");
  // Clearing the trace after the dialog has opened leaves only the requests that OK causes.
  bench().card().trace().clear();
  ASSERT_TRUE(ui::setChecked(dialog->hwnd, kJoystick, false));
  ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
  EXPECT_EQ(configureResult(), DRVCNF_OK);
  auto requests = bench().trace(u"zkAux0");
  std::vector<DWORD> controls;
  // Other kinds of request are skipped, so the count and order below concern control requests
  // alone.
  for (const auto& r : requests)
    if (r.kind == winapi::RequestKind::Control) controls.push_back(r.code);
  ASSERT_EQ(controls.size(), 2u);
  // The order is part of the check: the joystick request goes out before the parameter request.
  EXPECT_EQ(controls[0], DWORD(IOCTL_CARD_SET_JOYSTICK));
  EXPECT_EQ(controls[1], DWORD(IOCTL_CARD_SET_PARAMETER));
  EXPECT_FALSE(bench().card().joystickEnabled());
}

TEST_F(FlowTest, CancelDuringInstallDeletesTheServiceTwiceOver) {
  ASSERT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_OK);
  // A first OK that fails to start the driver leaves its service behind.
  bench().cardService().setSettings({0x220, 5, DWORD(0xFFFFFFFF), ERROR_GEN_FAILURE});
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
  ASSERT_TRUE(ui::waitForDialog(kConfigDialog)) << "the failed OK keeps the dialog open";
  // The service exists although its start failed, so the Cancel that follows has something to
  // delete.
  EXPECT_TRUE(serviceExists());

  ASSERT_TRUE(ui::click(dialog->hwnd, IDCANCEL));
  EXPECT_EQ(configureResult(), DRVCNF_CANCEL);
  EXPECT_FALSE(serviceExists()) << "the dialog's removal";
  EXPECT_TRUE(ui::messageBoxes().empty()) << "the second removal finds no service and succeeds silently";
  EXPECT_FALSE(std::filesystem::exists(shortcut()));

  // The installation is still pending: the next OK completes it.
  bench().cardService().setSettings({});
  auto retry = openConfigure();
  ASSERT_TRUE(retry);
  ASSERT_TRUE(ui::click(retry->hwnd, IDOK));
  EXPECT_EQ(configureResult(), DRVCNF_OK);
  EXPECT_EQ(textOf(bench().value(kMidimapKey, u"Mapping Name")), u"Cordavoice");
  // The shortcut and the mapper's scheme belong to completing the installation, so their presence
  // shows that the cancelled attempt did not use up the pending state.
  EXPECT_TRUE(std::filesystem::exists(shortcut()));
}

TEST_F(FlowTest, ClosingTheDialogDuringInstallRemovesTheService) {
  ASSERT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_OK);
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(ui::close(dialog->hwnd));
  EXPECT_EQ(configureResult(), DRVCNF_CANCEL);
  EXPECT_FALSE(serviceExists());
  auto help = ui::helpCalls();
  // Help was never opened here, yet ending the dialog still sends the call that closes it.
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].command, UINT(HELP_QUIT));
}

// Configuring an installed driver: OK starts it, Cancel writes the joystick
// setting back and starts it, closing writes it back and restarts it only
// when it ran.
TEST_F(FlowTest, ConfiguringAnInstalledDriver) {
  struct Case {
    const char* label;
    bool runningBefore;
    enum { Ok, Cancel, Close } action;
    bool runningAfter;
  } cases[] = {
      {"OK starts a stopped driver", false, Case::Ok, true},
      {"Cancel starts a stopped driver", false, Case::Cancel, true},
      {"closing leaves a stopped driver stopped", false, Case::Close, false},
      {"closing keeps a running driver running", true, Case::Close, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a new machine, because installing and stopping the service would otherwise
    // carry over into the next one.
    start({});
    install();
    if (!c.runningBefore) {
      SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      SC_HANDLE service = OpenServiceW(manager, u"zk804040", SERVICE_ALL_ACCESS);
      SERVICE_STATUS status;
      // Stopping leaves the service registered, so the driver still counts as installed and only
      // its running state differs.
      ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
      CloseServiceHandle(service);
      CloseServiceHandle(manager);
      ASSERT_EQ(serviceState(), DWORD(SERVICE_STOPPED));
    }
    // The installation made this shortcut; it is deleted so that a later configuration creating it
    // again would be noticed.
    std::filesystem::remove(shortcut());
    // The dialog has to read 1 when it opens, so this must be set before openConfigure and the
    // change to 0 must come after it.
    bench().setDword(kDevice0Key, u"Joystick", 1);
    auto dialog = openConfigure();
    ASSERT_TRUE(dialog);
    // Changed behind the dialog's back: the cancel paths put back what it read.
    bench().setDword(kDevice0Key, u"Joystick", 0);
    switch (c.action) {
      case Case::Ok:
        ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
        EXPECT_EQ(configureResult(), DRVCNF_OK);
        break;
      case Case::Cancel:
        ASSERT_TRUE(ui::click(dialog->hwnd, IDCANCEL));
        EXPECT_EQ(configureResult(), DRVCNF_CANCEL);
        break;
      case Case::Close:
        ASSERT_TRUE(ui::close(dialog->hwnd));
        EXPECT_EQ(configureResult(), DRVCNF_CANCEL);
        break;
    }
    // The result is 1 on each path, for different reasons: OK stores the box, which is still
    // ticked, while Cancel and closing write back the 1 read at opening.
    EXPECT_EQ(joystickValue(), 1u);
    EXPECT_EQ(serviceState(), c.runningAfter ? DWORD(SERVICE_RUNNING) : DWORD(SERVICE_STOPPED));
    EXPECT_FALSE(std::filesystem::exists(shortcut())) << "only an installation makes the shortcut";
  }
}

TEST_F(FlowTest, RemovalDeletesTheShortcutAndTheService) {
  install();
  ASSERT_TRUE(std::filesystem::exists(shortcut()));
  EXPECT_EQ(bench().driverProc(DRV_REMOVE), DRVCNF_OK);
  EXPECT_FALSE(std::filesystem::exists(shortcut()));
  EXPECT_FALSE(serviceExists());
  // Removal has to stop the running card as well as delete its service entry.
  EXPECT_FALSE(bench().card().started());
  // The library and the mapper's scheme stay.
  EXPECT_EQ(currentWaveset(), 2u);
  EXPECT_EQ(textOf(bench().value(kMidimapKey, u"Mapping Name")), u"Cordavoice");

  reboot();
  // With the service gone, the driver still loads after the restart but reports no devices.
  EXPECT_EQ(bench().wod(0, WODM_GETNUMDEVS), 0u);
  EXPECT_EQ(bench().aux(0, AUXDM_GETNUMDEVS), 0u);
}

// A service that cannot be deleted (another program marked it for deletion and
// holds it open) fails the removal with message 6014, whether or not it ran.
TEST_F(FlowTest, RemovalThatCannotDeleteTheServiceSaysSo) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    start({});
    install();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, u"zk804040", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(service);
    SERVICE_STATUS status;
    if (!running) {
      ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    }
    // DeleteService only marks the service while a handle is open, so the entry stays and the
    // driver's own attempt to delete it fails.
    ASSERT_TRUE(DeleteService(service));

    // The removal blocks on its message box, so it runs as a modal call while the test finds and
    // answers the box.
    ModalCall remove([&] { return bench().driverProc(DRV_REMOVE, 0); });
    auto box = ui::waitForMessageBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->caption, langString(1));
    EXPECT_EQ(box->text, langString(6014));
    EXPECT_EQ(box->type, UINT(MB_ICONINFORMATION));
    ASSERT_TRUE(ui::answer(box->hwnd, IDOK));
    EXPECT_EQ(remove.result(), DRVCNF_CANCEL);
    EXPECT_FALSE(std::filesystem::exists(shortcut())) << "the shortcut went first";
    // The handles stay open until the removal has returned; closing the last one earlier would let
    // the marked service disappear and the removal could succeed.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
}

TEST_F(FlowTest, UserWithoutAdministrativeRights) {
  start({.administrator = false});
  // This user cannot install, so a file is put in the shortcut's place by hand to show that the
  // refused removal leaves it alone.
  std::filesystem::create_directories(shortcut().parent_path());
  { std::ofstream(shortcut()) << "placeholder"; }
  EXPECT_EQ(bench().driverProc(DRV_QUERYCONFIGURE), 0);
  EXPECT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_CANCEL);
  EXPECT_FALSE(bench().hasKey(kWavesetKey)) << "refused before the library";
  EXPECT_EQ(bench().driverProc(DRV_REMOVE), DRVCNF_CANCEL);
  EXPECT_TRUE(std::filesystem::exists(shortcut())) << "refused before the shortcut";

  // The dialog still opens; OK cannot start the driver, and no error was recorded.
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
  auto box = ui::waitForMessageBox();
  ASSERT_TRUE(box);
  WCHAR expected[1024];
  // With no error recorded, the code formatted into message 6015 is 0.
  wsprintfW(expected, langString(6015).c_str(), 0);
  EXPECT_EQ(box->text, expected);
  ASSERT_TRUE(ui::answer(box->hwnd, IDOK));
  auto still = ui::waitForDialog(kConfigDialog);
  ASSERT_TRUE(still);
  ASSERT_TRUE(ui::click(still->hwnd, IDCANCEL));
  EXPECT_EQ(configureResult(), DRVCNF_CANCEL);
  EXPECT_FALSE(serviceExists());
}

TEST_F(FlowTest, ServiceOfTheNameThatIsNoKernelDriverIsNotConfigurable) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(manager);
  // The name matches but the type is an ordinary Win32 process, so the driver has to look at the
  // service type and not just at whether the name exists.
  SC_HANDLE service = CreateServiceW(manager, u"zk804040", u"Impostor", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\WINNT\\impostor.exe", nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // The same question is answered with 1 on a machine without this service, so the 0 comes from
  // the service and not from missing rights.
  EXPECT_EQ(bench().driverProc(DRV_QUERYCONFIGURE), 0);
}

TEST_F(FlowTest, MissingDialogTemplateAnswersMinusOne) {
  start({.languageModule = false});
  // The call can be made directly, without the asynchronous helper, because no dialog opens that
  // would wait for input.
  EXPECT_EQ(bench().driverProc(DRV_CONFIGURE), -1);
  EXPECT_FALSE(serviceExists());
  EXPECT_TRUE(ui::windows().empty());
}

}  // namespace
}  // namespace flows
