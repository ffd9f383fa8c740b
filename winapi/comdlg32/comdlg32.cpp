// The module "COMDLG32.DLL": the common dialogs' exports, over the platform
// layer's dialog mechanism.
#include <winapi/commdlg.h>

namespace winapi::commdlg {
BOOL getOpenFileName(LPOPENFILENAMEW ofn);
DWORD extendedError();
}  // namespace winapi::commdlg

extern "C" {

__attribute__((visibility("default"))) BOOL WINAPI GetOpenFileNameW(LPOPENFILENAMEW lpofn) {
  return winapi::commdlg::getOpenFileName(lpofn);
}

__attribute__((visibility("default"))) DWORD WINAPI CommDlgExtendedError(void) {
  return winapi::commdlg::extendedError();
}

}  // extern "C"
