// The waveset library below HKEY_LOCAL_MACHINE: its default entry, the
// registration of a waveset file under its title, and the file's choice and
// copy into the system directory.
#include "setup/setup.h"

#include "core/driver.h"

const WCHAR gszWavesetKey[] = WSTR("SOFTWARE\\QUELLIX\\Waveset");
const WCHAR gszWavesetCurrent[] = WSTR("current");
const WCHAR gszWavesetTitle[] = WSTR("Title");
static const WCHAR gszFilename[] = WSTR("Filename");
static const WCHAR gszDefaultEntry[] = WSTR("0002");
static const WCHAR gszDefaultFile[] = WSTR("\\System32\\stdw.qws");
static const WCHAR gszDefaultTitle[] = WSTR("Default");
static const WCHAR gszComdlg[] = WSTR("COMDLG32.DLL");
static const WCHAR gszChooserTitle[] = WSTR("Load MIDI Waveset");
static const WCHAR gszFilterSpec[] = WSTR("waveset files (*.QWS)|*.qws|");

enum : DWORD {
  WAVESET_HEADER_BYTES = 16,
  WAVESET_INFO_OFFSET_AT = 12,
  WAVESET_INFO_BYTES = 1776,
  WAVESET_TITLE_AT = 80,
  WAVESET_TITLE_BYTES = 80,
  WAVESET_DEFAULT = 2,
  WAVESET_CHOOSER_FLAGS = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY,
};

typedef BOOL(WINAPI* GetOpenFileNameProc)(LPOPENFILENAMEW);

BOOL DrvWindowsPath(LPWSTR path, UINT capacity, LPCWSTR first, LPCWSTR second) {
  UINT length = GetWindowsDirectoryW(path, capacity);
  if (length == 0 || length + lstrlenW(first) + lstrlenW(second) >= capacity) return FALSE;
  lstrcatW(path, first);
  lstrcatW(path, second);
  return TRUE;
}

static LSTATUS DrvCreateKey(HKEY parent, LPCWSTR name, HKEY* key) {
  return RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key, nullptr);
}

BYTE drvproc_create_keys() {
  HKEY software = nullptr, quellix = nullptr, waveset = nullptr, entry = nullptr;
  BYTE result = 1;
  if (DrvCreateKey(HKEY_LOCAL_MACHINE, WSTR("SOFTWARE"), &software) == ERROR_SUCCESS &&
      DrvCreateKey(software, WSTR("QUELLIX"), &quellix) == ERROR_SUCCESS &&
      DrvCreateKey(quellix, WSTR("Waveset"), &waveset) == ERROR_SUCCESS &&
      DrvCreateKey(waveset, gszDefaultEntry, &entry) == ERROR_SUCCESS) {
    DWORD current = WAVESET_DEFAULT;
    // The whole 260-character field is stored, zeros after the path included.
    WCHAR filename[MAX_PATH] = {};
    if (DrvWindowsPath(filename, MAX_PATH, gszDefaultFile, WSTR("")) &&
        RegSetValueExW(waveset, gszWavesetCurrent, 0, REG_DWORD, (const BYTE*)&current, sizeof current) ==
            ERROR_SUCCESS) {
      if (RegSetValueExW(entry, gszFilename, 0, REG_SZ, (const BYTE*)filename, sizeof filename) == ERROR_SUCCESS &&
          RegSetValueExW(entry, gszWavesetTitle, 0, REG_SZ, (const BYTE*)gszDefaultTitle, sizeof gszDefaultTitle) ==
              ERROR_SUCCESS)
        result = 0;
    }
  }
  if (entry != nullptr) RegCloseKey(entry);
  if (waveset != nullptr) RegCloseKey(waveset);
  if (quellix != nullptr) RegCloseKey(quellix);
  if (software != nullptr) RegCloseKey(software);
  return result;
}

// Reads the file's header and its information block (zeros past the end of
// the file); FALSE when it is no waveset or cannot be read.
static BOOL DrvReadWavesetInfo(LPCWSTR path, BYTE* info) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  BYTE header[WAVESET_HEADER_BYTES];
  DWORD read = 0;
  BOOL ok = ReadFile(file, header, sizeof header, &read, nullptr) && read == sizeof header && header[0] == 'Q' &&
            header[1] == 'W' && header[2] == 'S' && header[3] == 'F';
  if (ok) {
    DWORD offset = (DWORD)header[WAVESET_INFO_OFFSET_AT] | ((DWORD)header[WAVESET_INFO_OFFSET_AT + 1] << 8) |
                   ((DWORD)header[WAVESET_INFO_OFFSET_AT + 2] << 16) |
                   ((DWORD)header[WAVESET_INFO_OFFSET_AT + 3] << 24);
    // The offset is unsigned: with a high part of zero, offsets past 2 GB
    // position there instead of failing as negative distances.
    LONG high = 0;
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(file, (LONG)offset, &high, FILE_BEGIN);
    ok = !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) &&
         ReadFile(file, info, WAVESET_INFO_BYTES, &read, nullptr);
  }
  CloseHandle(file);
  return ok;
}

DWORD waverom_add_file_to_registry(LPCWSTR path, LPWSTR title) {
  BYTE* info = (BYTE*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, WAVESET_INFO_BYTES);
  if (info == nullptr) return 0;
  DWORD number = 0;
  HKEY library = nullptr;
  if (DrvReadWavesetInfo(path, info) &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, gszWavesetKey, 0, KEY_ALL_ACCESS, &library) == ERROR_SUCCESS) {
    HKEY entry = nullptr;
    WCHAR name[16];
    for (DWORD n = WAVESET_FIRST; n <= WAVESET_LAST && number == 0; ++n) {
      wsprintfW(name, WSTR("%04lx"), n);
      if (RegOpenKeyW(library, name, &entry) == ERROR_SUCCESS) {
        RegCloseKey(entry);
        entry = nullptr;
        continue;
      }
      if (RegCreateKeyW(library, name, &entry) == ERROR_SUCCESS) number = n;
    }
    if (number != 0) {
      LSTATUS status = RegSetValueExW(entry, gszFilename, 0, REG_SZ, (const BYTE*)path,
                                      (DWORD)lstrlenW(path) * sizeof(WCHAR));
      if (status == ERROR_SUCCESS) {
        // The block's title from the code page; the caller's when it has none.
        const CHAR* field = (const CHAR*)info + WAVESET_TITLE_AT;
        WCHAR converted[WAVESET_TITLE_BYTES + 1] = {};
        int chars = field[0] == 0 ? 0
                                  : MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, field, WAVESET_TITLE_BYTES,
                                                        converted, WAVESET_TITLE_BYTES);
        LPCWSTR stored = chars > 0 ? converted : title;
        if (chars <= 0) chars = lstrlenW(title);
        status = RegSetValueExW(entry, gszWavesetTitle, 0, REG_SZ, (const BYTE*)stored, (DWORD)chars * sizeof(WCHAR));
        // The buffer ends at the title's first null, or after 80 characters.
        if (stored == converted) lstrcpynW(title, converted, WAVESET_TITLE_CHARS + 1);
      }
      RegCloseKey(entry);
      if (status != ERROR_SUCCESS) {
        // A half-written entry would list under no title: take it back.
        RegDeleteKeyW(library, name);
        number = 0;
      }
    }
    RegCloseKey(library);
  }
  HeapFree(hHeap, 0, info);
  return number;
}

BOOL GetFileNameForOpen(HWND owner, LPWSTR path, LPWSTR fileTitle) {
  path[0] = 0;
  WCHAR filter[sizeof gszFilterSpec / sizeof(WCHAR)];
  lstrcpyW(filter, gszFilterSpec);
  for (WCHAR* c = filter; *c != 0; ++c)
    if (*c == '|') *c = 0;
  WCHAR initialDir[MAX_PATH];
  if (GetWindowsDirectoryW(initialDir, MAX_PATH) >= MAX_PATH) initialDir[0] = 0;

  OPENFILENAMEW ofn = {};
  // The record without the later fields, which every version of the dialog
  // takes: 76 bytes in a 32-bit build, larger in a 64-bit one.
  ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400W;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = path;
  ofn.nMaxFile = WAVESET_PATH_CHARS;
  ofn.lpstrFileTitle = fileTitle;
  ofn.nMaxFileTitle = WAVESET_FILE_TITLE_CHARS;
  ofn.lpstrInitialDir = initialDir;
  ofn.lpstrTitle = gszChooserTitle;
  ofn.Flags = WAVESET_CHOOSER_FLAGS;

  BOOL chosen = FALSE;
  HMODULE comdlg = LoadLibraryExW(gszComdlg, nullptr, 0);
  if (comdlg != nullptr) {
    GetOpenFileNameProc getOpenFileName = (GetOpenFileNameProc)GetProcAddress(comdlg, "GetOpenFileNameW");
    if (getOpenFileName != nullptr) chosen = getOpenFileName(&ofn) != 0;
    FreeLibrary(comdlg);
  }
  return chosen;
}

