// The one place that knows which platform the driver is built for.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>
#include <objbase.h>
#include <shlobj.h>
// winmm.dll exports it, but the SDK headers do not declare it.
extern "C" BOOL WINAPI DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg,
                                      DWORD_PTR dwUser, DWORD_PTR dwParam1, DWORD_PTR dwParam2);
#define WSTR(s) L##s
#else
#include <winapi/mmddk.h>
#include <winapi/winsvc.h>
#include <winapi/commdlg.h>
#include <winapi/shlobj.h>
#define WSTR(s) u##s
#endif
