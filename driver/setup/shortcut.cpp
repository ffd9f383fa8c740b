// The Start-menu shortcut to the card's mixer application, in the programs
// folder all users share.
#include "setup/setup.h"

static const WCHAR* const gszShellFolderPath[] = {
    WSTR("SOFTWARE"), WSTR("Microsoft"), WSTR("Windows"), WSTR("CurrentVersion"), WSTR("Explorer"),
    WSTR("User Shell Folders"),
};
static const WCHAR gszCommonPrograms[] = WSTR("Common Programs");
static const WCHAR gszMixerTarget[] = WSTR("\\system32\\qlxmix32.exe");
static const WCHAR gszShortcutFile[] = WSTR("\\QUELLIX VelaTone Mixer.lnk");
static const WCHAR gszShortcutDescription[] = WSTR("Shortcut to qlxmix32.exe");

enum : DWORD {
  SHELL_FOLDER_KEYS = sizeof gszShellFolderPath / sizeof gszShellFolderPath[0],
  FOLDER_VALUE_BYTES = 256,
  LINK_PATH_CHARS = 256,
  SYSTEM_ROOT_REFERENCE_CHARS = 12,  // "%SystemRoot%"
};

DWORD drvproc_GetStartMenuDir(LPBYTE buffer, LPDWORD size) {
  HKEY keys[SHELL_FOLDER_KEYS] = {};
  DWORD opened = 0;
  HKEY parent = HKEY_LOCAL_MACHINE;
  for (; opened < SHELL_FOLDER_KEYS; ++opened) {
    if (RegCreateKeyExW(parent, gszShellFolderPath[opened], 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &keys[opened], nullptr) != ERROR_SUCCESS)
      break;
    parent = keys[opened];
  }
  DWORD result = 1;
  if (opened == SHELL_FOLDER_KEYS) {
    DWORD type = REG_NONE;
    if (RegQueryValueExW(keys[SHELL_FOLDER_KEYS - 1], gszCommonPrograms, nullptr, &type, buffer, size) ==
        ERROR_SUCCESS)
      result = 0;
  }
  while (opened > 0) RegCloseKey(keys[--opened]);
  return result;
}

// The shortcut's path: the Windows directory, then the folder value past its
// "%SystemRoot%". FALSE when the value is unreadable, too short, or would lead
// outside the Windows directory; then no shortcut is made or removed.
static BOOL DrvShortcutPath(WCHAR* path) {
  // One character more than the value can fill, so it always ends.
  WCHAR folder[FOLDER_VALUE_BYTES / sizeof(WCHAR) + 1] = {};
  DWORD size = FOLDER_VALUE_BYTES;
  if (drvproc_GetStartMenuDir((LPBYTE)folder, &size) != 0) return FALSE;
  if (lstrlenW(folder) < (int)SYSTEM_ROOT_REFERENCE_CHARS) return FALSE;
  LPCWSTR rest = folder + SYSTEM_ROOT_REFERENCE_CHARS;
  if (rest[0] != 0 && rest[0] != '\\') return FALSE;
  for (LPCWSTR c = rest; *c != 0; ++c) {
    if (*c == ':' || *c == '/') return FALSE;
    // A ".." component climbs out of the Windows directory.
    if (c[0] == '\\' && c[1] == '.' && c[2] == '.' && (c[3] == 0 || c[3] == '\\')) return FALSE;
  }
  return DrvWindowsPath(path, LINK_PATH_CHARS, rest, gszShortcutFile);
}

DWORD drvproc_AddMixerToStartMenu() {
  WCHAR path[LINK_PATH_CHARS];
  WCHAR target[LINK_PATH_CHARS];
  if (!DrvShortcutPath(path) || !DrvWindowsPath(target, LINK_PATH_CHARS, gszMixerTarget, WSTR(""))) return 1;
  CHAR ansiPath[LINK_PATH_CHARS];
  if (WideCharToMultiByte(CP_ACP, 0, path, -1, ansiPath, LINK_PATH_CHARS, nullptr, nullptr) == 0) return 1;
  drvproc_CreateLink(target, ansiPath, gszShortcutDescription);
  return 1;
}

void drvproc_RemoveMixerFromStartMenu() {
  WCHAR path[LINK_PATH_CHARS];
  if (DrvShortcutPath(path)) DeleteFileW(path);
}

HRESULT drvproc_CreateLink(LPCWSTR target, LPCSTR shortcutPath, LPCWSTR description) {
  CoInitialize(nullptr);
  IShellLinkW* link = nullptr;
  HRESULT result =
      CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (LPVOID*)&link);
  if (FAILED(result)) return result;
  link->SetPath(target);
  link->SetDescription(description);
  IPersistFile* file = nullptr;
  result = link->QueryInterface(IID_IPersistFile, (void**)&file);
  if (SUCCEEDED(result)) {
    WCHAR widePath[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, shortcutPath, -1, widePath, MAX_PATH) == 0) widePath[0] = 0;
    result = file->Save(widePath, TRUE);
    file->Release();
  }
  link->Release();
  return result;
}
