// LoadLibraryExW: the plain load, for callers that pass no special flags.
#include <winapi/windows.h>

extern "C" {

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  // Loading as data or without running the module's start is not offered here.
  if (hFile || (dwFlags & ~DWORD(LOAD_WITH_ALTERED_SEARCH_PATH))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryW(lpLibFileName);
}

}  // extern "C"
