// Adding a waveset from the configuration dialog: choose a file, copy it into
// the system directory unless it is there already, register it.
#include "setup/setup.h"

static const WCHAR gszSystemDir[] = WSTR("\\System32\\");
static const WCHAR gszCopyErrorCaption[] = WSTR("Error");
static const WCHAR gszCopyErrorText[] = WSTR("There was an error copying the .QWS file.");

// A reserved device name, with or without an extension, names no file.
static BOOL DrvIsDeviceName(LPCWSTR name) {
  WCHAR base[8];
  int length = 0;
  while (name[length] != 0 && name[length] != '.' && name[length] != ' ' && length < 7) {
    WCHAR c = name[length];
    base[length++] = (c >= 'a' && c <= 'z') ? (WCHAR)(c - 'a' + 'A') : c;
  }
  if (name[length] != 0 && name[length] != '.' && name[length] != ' ') return FALSE;
  base[length] = 0;
  static const WCHAR* const reserved[] = {WSTR("CON"), WSTR("PRN"), WSTR("AUX"), WSTR("NUL"),
                                          WSTR("CONIN$"), WSTR("CONOUT$")};
  for (const WCHAR* r : reserved)
    if (lstrcmpW(base, r) == 0) return TRUE;
  return length == 4 && ((base[0] == 'C' && base[1] == 'O' && base[2] == 'M') ||
                         (base[0] == 'L' && base[1] == 'P' && base[2] == 'T')) &&
         base[3] >= '1' && base[3] <= '9';
}

// The name the copy gets in the system directory: the chosen file's own name,
// never a path. FALSE when no such name can be formed.
BOOL DrvWavesetFileName(LPCWSTR path, LPCWSTR fileTitle, LPCWSTR* name) {
  LPCWSTR source = fileTitle[0] != 0 ? fileTitle : path;
  LPCWSTR last = source;
  for (LPCWSTR c = source; *c != 0; ++c)
    if (*c == '\\' || *c == '/') last = c + 1;
  if (last[0] == 0 || lstrcmpW(last, WSTR(".")) == 0 || lstrcmpW(last, WSTR("..")) == 0) return FALSE;
  for (LPCWSTR c = last; *c != 0; ++c)
    if (*c == ':' || *c < 0x20) return FALSE;
  if (DrvIsDeviceName(last)) return FALSE;
  *name = last;
  return TRUE;
}

BOOL drvproc_AddWaveset(HWND owner, LPWSTR title, DWORD* number) {
  WCHAR path[MAX_PATH];
  WCHAR fileTitle[WAVESET_FILE_TITLE_CHARS];
  title[0] = 0;
  fileTitle[0] = 0;
  *number = 0;
  if (!GetFileNameForOpen(owner, path, fileTitle)) return FALSE;

  WCHAR destination[MAX_PATH];
  LPCWSTR name = nullptr;
  BOOL ok = DrvWavesetFileName(path, fileTitle, &name) && DrvWindowsPath(destination, MAX_PATH, gszSystemDir, name);
  // A file chosen in the system directory is registered where it is.
  if (ok && lstrcmpiW(path, destination) != 0) ok = CopyFileW(path, destination, FALSE);
  if (!ok) {
    MessageBoxW(nullptr, gszCopyErrorText, gszCopyErrorCaption, MB_ICONERROR);
    return FALSE;
  }
  lstrcpynW(title, name, WAVESET_TITLE_CHARS + 1);
  *number = waverom_add_file_to_registry(destination, title);
  return TRUE;
}
