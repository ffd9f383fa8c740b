// Opening kernel devices and control requests on them; the one place where
// the platform's error codes become status codes.
#include "core/devio.h"

#include "core/devlist.h"

#include <cstddef>

// "\\.\" and a device name of at most 79 characters.
enum : DWORD { DEVICE_FILE_CHARS = 84, DEVICE_NAME_MAX = DEVICE_FILE_CHARS - 5 };

MMRESULT sndTranslateStatus() {
  switch (GetLastError()) {
    case ERROR_SUCCESS:
    case ERROR_IO_PENDING:
      return MMSYSERR_NOERROR;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return MMSYSERR_NOTSUPPORTED;
    case ERROR_ACCESS_DENIED:
      return MMSYSERR_BADDEVICEID;
    case ERROR_NOT_ENOUGH_MEMORY:
      return MMSYSERR_NOMEM;
    case ERROR_INSUFFICIENT_BUFFER:
      return MMSYSERR_INVALPARAM;
    case ERROR_BUSY:
      return MMSYSERR_ALLOCATED;
    default:
      return MMSYSERR_ERROR;
  }
}

MMRESULT sndFailureStatus() {
  MMRESULT status = sndTranslateStatus();
  return status != MMSYSERR_NOERROR ? status : MMSYSERR_ERROR;
}

MMRESULT sndOpenDev(DWORD deviceType, DWORD deviceIndex, HANDLE* handle, DWORD access) {
  *handle = INVALID_HANDLE_VALUE;
  DeviceListEntry* entry = sndFindDevice(deviceType, deviceIndex);
  if (entry == nullptr) return MMSYSERR_BADDEVICEID;

  LPCWSTR name = (LPCWSTR)((const BYTE*)entry + offsetof(DeviceListEntry, Name));
  if (lstrlenW(name) > (int)DEVICE_NAME_MAX) {
    SetLastError(ERROR_INVALID_NAME);
    return sndFailureStatus();
  }
  WCHAR fileName[DEVICE_FILE_CHARS];
  wsprintfW(fileName, WSTR("\\\\.\\%ls"), name);

  // Read access alone is used synchronously; read and write is overlapped.
  DWORD attributes = access == GENERIC_READ ? 0 : FILE_FLAG_OVERLAPPED;
  HANDLE opened = CreateFileW(fileName, access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, attributes, nullptr);
  *handle = opened;
  if (opened == INVALID_HANDLE_VALUE) return sndFailureStatus();
  return MMSYSERR_NOERROR;
}

MMRESULT sndSetData(DWORD deviceType, DWORD deviceIndex, DWORD size, PVOID buffer, DWORD controlCode) {
  HANDLE device;
  MMRESULT status = sndOpenDev(deviceType, deviceIndex, &device, GENERIC_READ);
  if (status != MMSYSERR_NOERROR) return status;
  DWORD returned = 0;
  if (DeviceIoControl(device, controlCode, buffer, size, nullptr, 0, &returned, nullptr))
    status = MMSYSERR_NOERROR;
  else
    status = sndFailureStatus();
  CloseHandle(device);
  return status;
}

MMRESULT sndGetData(DWORD deviceType, DWORD deviceIndex, DWORD size, PVOID buffer, DWORD controlCode) {
  HANDLE device;
  MMRESULT status = sndOpenDev(deviceType, deviceIndex, &device, GENERIC_READ);
  if (status != MMSYSERR_NOERROR) return status;
  DWORD returned = 0;
  if (DeviceIoControl(device, controlCode, nullptr, 0, buffer, size, &returned, nullptr))
    status = MMSYSERR_NOERROR;
  else
    status = sndFailureStatus();
  CloseHandle(device);
  return status;
}

// Starts the request and waits for it, so the record and the buffer are free
// again on return.
static MMRESULT sndHandleRequest(HANDLE handle, DWORD controlCode, PVOID in, DWORD inSize, PVOID out, DWORD outSize,
                                 HANDLE event) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;
  DWORD returned = 0;
  if (DeviceIoControl(handle, controlCode, in, inSize, out, outSize, &returned, &overlapped)) return MMSYSERR_NOERROR;
  if (GetLastError() != ERROR_IO_PENDING) return sndFailureStatus();
  if (!GetOverlappedResult(handle, &overlapped, &returned, TRUE)) return sndFailureStatus();
  return MMSYSERR_NOERROR;
}

// A sleep, not a wait on a signalled object: such a wait answers at once and
// leaves the routines queued.
void sndRunDueRoutines() {
  while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
  }
}

MMRESULT sndSetHandleData(HANDLE handle, DWORD size, PVOID buffer, DWORD controlCode, HANDLE event) {
  MMRESULT status = sndHandleRequest(handle, controlCode, buffer, size, nullptr, 0, event);
  if (status != MMSYSERR_NOERROR) return status;
  // The event stays as the request left it.
  sndRunDueRoutines();
  return MMSYSERR_NOERROR;
}

MMRESULT sndGetHandleData(HANDLE handle, DWORD size, PVOID buffer, DWORD controlCode, HANDLE event) {
  MMRESULT status = sndHandleRequest(handle, controlCode, nullptr, 0, buffer, size, event);
  if (status != MMSYSERR_NOERROR) return status;
  sndRunDueRoutines();
  // The last wait consumes the signal, so an auto-reset event ends non-signalled.
  if (SetEvent(event)) WaitForSingleObject(event, 0);
  return MMSYSERR_NOERROR;
}
