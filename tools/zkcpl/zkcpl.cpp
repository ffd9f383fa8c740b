// zkcpl: the control panel's part for zk8040.dll on Windows (or under Wine).
// It opens the driver through the multimedia layer, as the Drivers applet
// does, and sends it the installation messages:
//   zkcpl install     DRV_INSTALL, then DRV_CONFIGURE (the configuration dialog)
//   zkcpl configure   DRV_CONFIGURE
//   zkcpl remove      DRV_REMOVE
// The driver's answer is shown in a message box and is the exit code.
#include <windows.h>
#include <mmsystem.h>

#include <cwchar>

namespace {

const wchar_t* answerText(LRESULT answer) {
  switch (answer) {
    case DRVCNF_OK: return L"OK";
    case DRVCNF_CANCEL: return L"cancelled";
    case DRVCNF_RESTART: return L"restart needed";
    default: return L"failed";
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
  const wchar_t* what = commandLine && *commandLine ? commandLine : L"configure";
  HDRVR driver = OpenDriver(L"zk8040.dll", nullptr, 0);
  if (!driver) {
    MessageBoxW(nullptr, L"zk8040.dll could not be opened. Put it, and qlres32.dll, beside zkcpl.exe or into the "
                         L"system directory.", L"zkcpl", MB_ICONERROR);
    return 1;
  }
  LRESULT answer;
  if (!wcscmp(what, L"install")) {
    answer = SendDriverMessage(driver, DRV_INSTALL, 0, 0);
    if (answer == DRVCNF_OK) answer = SendDriverMessage(driver, DRV_CONFIGURE, 0, 0);
  } else if (!wcscmp(what, L"remove")) {
    answer = SendDriverMessage(driver, DRV_REMOVE, 0, 0);
  } else if (!wcscmp(what, L"configure")) {
    if (!SendDriverMessage(driver, DRV_QUERYCONFIGURE, 0, 0)) {
      MessageBoxW(nullptr, L"The driver cannot be configured by this user.", L"zkcpl", MB_ICONINFORMATION);
      CloseDriver(driver, 0, 0);
      return 1;
    }
    answer = SendDriverMessage(driver, DRV_CONFIGURE, 0, 0);
  } else {
    MessageBoxW(nullptr, L"usage: zkcpl install | configure | remove", L"zkcpl", MB_ICONINFORMATION);
    CloseDriver(driver, 0, 0);
    return 2;
  }
  CloseDriver(driver, 0, 0);
  wchar_t text[128];
  wsprintfW(text, L"%ls: %ls (%d)", what, answerText(answer), (int)answer);
  MessageBoxW(nullptr, text, L"zkcpl", MB_ICONINFORMATION);
  return answer == DRVCNF_OK || answer == DRVCNF_RESTART ? 0 : 1;
}
