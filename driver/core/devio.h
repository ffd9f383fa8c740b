// Opening kernel devices, control requests on them, and the translation of
// the platform's error codes into status codes.
#pragma once

#include "core/platform.h"

// Access is GENERIC_READ (synchronous handle) or GENERIC_READ | GENERIC_WRITE
// (overlapped handle).
MMRESULT sndOpenDev(DWORD deviceType, DWORD deviceIndex, HANDLE* handle, DWORD access);
MMRESULT sndTranslateStatus();
// The status of a platform call that failed: never success, whatever code it left.
MMRESULT sndFailureStatus();
MMRESULT sndSetData(DWORD deviceType, DWORD deviceIndex, DWORD size, PVOID buffer, DWORD controlCode);
MMRESULT sndGetData(DWORD deviceType, DWORD deviceIndex, DWORD size, PVOID buffer, DWORD controlCode);
// On a read-write handle: wait for the request, then run the calling thread's
// completion routines.
MMRESULT sndSetHandleData(HANDLE handle, DWORD size, PVOID buffer, DWORD controlCode, HANDLE event);
MMRESULT sndGetHandleData(HANDLE handle, DWORD size, PVOID buffer, DWORD controlCode, HANDLE event);
// Runs the calling thread's completion routines that are due, until none is left.
void sndRunDueRoutines();
