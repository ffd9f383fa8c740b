// Compiled, not run: each routine the platform calls back is handed over the
// way the driver hands it, without a cast. Case 0 holds only right ones and
// must compile; every other case holds one wrong convention and must not.
#include "core/platform.h"

#ifndef ZK_CASE
#define ZK_CASE 0
#endif

namespace {

#if ZK_CASE == 1
void completion(DWORD, DWORD, LPOVERLAPPED) {}
#else
void CALLBACK completion(DWORD, DWORD, LPOVERLAPPED) {}
#endif

#if ZK_CASE == 2
void CALLBACK task(DWORD_PTR) {}
#else
void task(DWORD_PTR) {}
#endif

#if ZK_CASE == 3
DWORD threadStart(LPVOID) { return 0; }
#else
DWORD WINAPI threadStart(LPVOID) { return 0; }
#endif

#if ZK_CASE == 4
LRESULT driverProc(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM) { return 0; }
#else
LRESULT WINAPI driverProc(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM) { return 0; }
#endif

#if ZK_CASE == 5
void apc(ULONG_PTR) {}
#else
void CALLBACK apc(ULONG_PTR) {}
#endif

#if ZK_CASE == 6
INT_PTR dialogProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
#else
INT_PTR CALLBACK dialogProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
#endif

}  // namespace

// The entry point type the layer calls DriverProc through.
typedef LRESULT(WINAPI* DriverProcType)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);

void handOver(HANDLE file, LPOVERLAPPED ovl, HANDLE* thread) {
  ReadFileEx(file, nullptr, 0, ovl, completion);
  mmTaskCreate(task, thread, 0);
  CreateThread(nullptr, 0, threadStart, nullptr, 0, nullptr);
  DriverProcType entry = driverProc;
  (void)entry;
  QueueUserAPC(apc, GetCurrentThread(), 0);
  DialogBoxParamW(nullptr, MAKEINTRESOURCEW(1), nullptr, dialogProc, 0);
}
