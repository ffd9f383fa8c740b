// The configuration dialog and the about box, the messages they show, and the
// configure and remove steps of the installable-driver messages.
#include "setup/dialogs.h"

#include "core/driver.h"
#include "setup/setup.h"

#include <cstdarg>

// What a failed start tells the user, by the kernel driver's "Configuration
// Error" value; 0 shows nothing. Any code not listed shows the general message
// with the code.
struct ConfigErrorEntry {
  DWORD Code;
  INT StringId;
};
static const ConfigErrorEntry ConfigErrors[] = {
    {1, IDS_CONFIG_ERROR_1},
    {4, IDS_CONFIG_ERROR_4},
    {0x80000010, IDS_CONFIG_ERROR_RESOURCES},
    {0xFFFFFFFF, 0},
};

void AlertBox(HWND owner, INT stringId, ...) {
  WCHAR caption[100] = {0};
  WCHAR format[256] = {0};
  WCHAR text[1024];
  InternalLoadString(IDS_CAPTION, caption, 100);
  InternalLoadString(stringId, format, 256);
  va_list args;
  va_start(args, stringId);
  wvsprintfW(text, format, args);
  va_end(args);
  MessageBoxW(owner, text, caption, MB_ICONINFORMATION);
}

void ConfigErrorAlert(DWORD code) {
  for (const ConfigErrorEntry& entry : ConfigErrors) {
    if (entry.Code != code) continue;
    if (entry.StringId != 0) AlertBox(nullptr, entry.StringId);
    return;
  }
  AlertBox(nullptr, IDS_CONFIG_ERROR_OTHER, code);
}

// The leading hexadecimal digits of a waveset's subkey name.
static DWORD HexNumber(LPCWSTR text) {
  DWORD value = 0;
  for (; *text; ++text) {
    WCHAR c = *text;
    DWORD digit;
    if (c >= '0' && c <= '9')
      digit = (DWORD)(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = (DWORD)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = (DWORD)(c - 'A' + 10);
    else
      break;
    value = value * 16 + digit;
  }
  return value;
}

// The waveset library by title, each item's data its number, "current" selected.
static void ConfigFillWavesets(HWND dialog) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, gszWavesetKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // 0 is never a waveset's number: without "current" nothing is selected.
  DWORD current = 0;
  DWORD size = sizeof(current);
  RegQueryValueExW(key, gszWavesetCurrent, nullptr, nullptr, (LPBYTE)&current, &size);
  LRESULT selected = CB_ERR;
  for (DWORD index = 0;; ++index) {
    WCHAR name[32];
    DWORD length = 32;
    LONG status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) continue;  // a name this library never makes
    if (status != ERROR_SUCCESS) break;
    HKEY entry;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
    // 80 characters as stored, and always a terminator after them.
    WCHAR title[81] = {0};
    DWORD titleSize = 80 * sizeof(WCHAR);
    if (RegQueryValueExW(entry, gszWavesetTitle, nullptr, nullptr, (LPBYTE)title, &titleSize) != ERROR_SUCCESS)
      title[0] = 0;
    title[80] = 0;
    LRESULT item = SendDlgItemMessageW(dialog, IDC_WAVESET, CB_ADDSTRING, 0, (LPARAM)title);
    DWORD number = HexNumber(name);
    SendDlgItemMessageW(dialog, IDC_WAVESET, CB_SETITEMDATA, (WPARAM)item, (LPARAM)number);
    if (number == current) selected = item;
    RegCloseKey(entry);
  }
  RegCloseKey(key);
  if (selected != CB_ERR) SendDlgItemMessageW(dialog, IDC_WAVESET, CB_SETCURSEL, (WPARAM)selected, 0);
}

static void ConfigInitDialog(HWND dialog) {
  CurrentConfig = DrvGetConfiguration();

  // Centred on the screen; the division truncates toward zero.
  RECT rect;
  GetWindowRect(dialog, &rect);
  int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  int x = -((rect.right - rect.left - screenWidth) / 2);
  int y = -((rect.bottom - rect.top - screenHeight) / 2);
  SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);

  WCHAR item[40] = {0};
  InternalLoadString(IDS_MENU_ABOUT, item, 40);
  AppendMenuW(GetSystemMenu(dialog, FALSE), MF_STRING, IDM_ABOUT, item);

  WCHAR text[16];
  text[0] = 0;
  if (CurrentConfig.Port != 0xFFFF) wsprintfW(text, WSTR("%03Xh"), CurrentConfig.Port);
  SetDlgItemTextW(dialog, IDC_PORT, text);
  text[0] = 0;
  if (CurrentConfig.Interrupt != 16) wsprintfW(text, WSTR("%d"), CurrentConfig.Interrupt);
  SetDlgItemTextW(dialog, IDC_INTERRUPT, text);
  CheckDlgButton(dialog, IDC_JOYSTICK, CurrentConfig.Joystick ? BST_CHECKED : BST_UNCHECKED);

  ConfigFillWavesets(dialog);
}

static void ConfigQuitHelp(HWND dialog) { WinHelpW(dialog, gszHelpFile, HELP_QUIT, HELP_CONTEXT_CONFIG); }

static void ConfigOk(HWND dialog) {
  ConfigRecord config = {};
  config.Joystick = IsDlgButtonChecked(dialog, IDC_JOYSTICK);

  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, gszWavesetKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    // With nothing selected the list reports no number, and "current" stays.
    LRESULT selected = SendDlgItemMessageW(dialog, IDC_WAVESET, CB_GETCURSEL, 0, 0);
    if (selected != CB_ERR) {
      DWORD current = (DWORD)SendDlgItemMessageW(dialog, IDC_WAVESET, CB_GETITEMDATA, (WPARAM)selected, 0);
      RegSetValueExW(key, gszWavesetCurrent, 0, REG_DWORD, (const BYTE*)&current, sizeof(current));
    }
    RegCloseKey(key);
  }

  if (DrvConfigureDriver(&RegAccess, DriverName, DRIVER_KIND, DrvSetConfiguration, &config)) {
    if (bInstall) {
      DrvSetMapperName(WSTR("Cordavoice"));
      drvproc_AddMixerToStartMenu();
    }
    bInstall = 0;
    ConfigQuitHelp(dialog);
    EndDialog(dialog, 1);
    return;
  }
  // The dialog stays open, to change the settings or cancel.
  DWORD code = 0;
  DrvQueryDeviceIdParameter(&RegAccess, 0, WSTR("Configuration Error"), &code);
  ConfigErrorAlert(code);
}

static void ConfigCancel(HWND dialog) {
  ConfigQuitHelp(dialog);
  if (bInstall)
    DrvRemoveDriver(&RegAccess);
  else
    DrvConfigureDriver(&RegAccess, DriverName, DRIVER_KIND, DrvSetConfiguration, &CurrentConfig);
  EndDialog(dialog, 0);
}

static void ConfigAddWaveset(HWND dialog) {
  WCHAR title[WAVESET_TITLE_CHARS + 1] = {0};
  DWORD number = 0;
  // Nothing changes when the choice was cancelled or the copy failed.
  if (!drvproc_AddWaveset(dialog, title, &number)) return;
  LRESULT item = SendDlgItemMessageW(dialog, IDC_WAVESET, CB_ADDSTRING, 0, (LPARAM)title);
  SendDlgItemMessageW(dialog, IDC_WAVESET, CB_SETITEMDATA, (WPARAM)item, (LPARAM)number);
  SendDlgItemMessageW(dialog, IDC_WAVESET, CB_SETCURSEL, (WPARAM)item, 0);
}

INT_PTR CALLBACK ConfigDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      ConfigInitDialog(dialog);
      return TRUE;

    case WM_COMMAND:
      // Only a command as a whole: a notification code in the high half is no press.
      switch (wParam) {
        case IDOK:
          ConfigOk(dialog);
          break;
        case IDCANCEL:
          ConfigCancel(dialog);
          break;
        case IDC_ADD_WAVESET:
          ConfigAddWaveset(dialog);
          break;
        case IDC_CONFIG_HELP:
          WinHelpW(dialog, gszHelpFile, HELP_CONTEXT, HELP_CONTEXT_CONFIG);
          break;
        default:
          break;
      }
      return TRUE;

    case WM_CLOSE:
      // DrvConfig does the cancel work once the dialog has ended.
      ConfigQuitHelp(dialog);
      EndDialog(dialog, 0);
      return TRUE;

    case WM_SYSCOMMAND:
      if (wParam != IDM_ABOUT) return FALSE;
      DialogBoxParamW(ghLangDLL, MAKEINTRESOURCEW(IDD_ABOUT), dialog, DlgAboutProc, 0);
      return TRUE;

    default:
      return FALSE;
  }
}

// The language module's file version as major.minor.build, "4.01.12"; empty
// when the module carries no version.
static void AboutVersionText(LPWSTR text) {
  text[0] = 0;
  WCHAR path[200];
  if (GetModuleFileNameW(ghLangDLL, path, 200) == 0) return;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return;
  void* data = HeapAlloc(hHeap, 0, size);
  if (data == nullptr) return;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoW(path, handle, size, data) && VerQueryValueW(data, WSTR("\\"), (LPVOID*)&info, &length) &&
      length >= sizeof(VS_FIXEDFILEINFO)) {
    wsprintfW(text, WSTR("%d.%02d.%02d"), (int)HIWORD(info->dwFileVersionMS), (int)LOWORD(info->dwFileVersionMS),
              (int)HIWORD(info->dwFileVersionLS));
  }
  HeapFree(hHeap, 0, data);
}

INT_PTR CALLBACK DlgAboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      // Room for three 16-bit numbers; the usual version needs 10 characters.
      WCHAR text[24];
      AboutVersionText(text);
      SetDlgItemTextW(dialog, IDC_VERSION, text);
      return TRUE;
    }
    case WM_COMMAND:
      if (wParam != IDOK) return FALSE;
      EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT DrvConfig(HWND parent, HMODULE module) {
  BOOL wasRunning = DrvIsDriverLoaded(&RegAccess);
  INT_PTR result = DialogBoxParamW(ghLangDLL, MAKEINTRESOURCEW(IDD_CONFIG), parent, ConfigDlgProc, 0);
  if (result != 0) return (LRESULT)(LONG)result;
  // Cancelled or closed: undo an installation, or put the old settings back.
  if (bInstall) {
    DrvRemoveDriver(&RegAccess);
  } else {
    DrvSetConfiguration(&CurrentConfig);
    if (wasRunning) DrvConfigureDriver(&RegAccess, DriverName, DRIVER_KIND, nullptr, nullptr);
  }
  return 0;
}

LRESULT ConfigRemove(HWND owner) {
  if (DrvIsDriverLoaded(&RegAccess)) DrvUnloadKernelDriver(&RegAccess);
  if (DrvDeleteServicesNode(&RegAccess)) return DRVCNF_OK;
  AlertBox(owner, IDS_REMOVE_FAILED);
  return DRVCNF_CANCEL;
}
