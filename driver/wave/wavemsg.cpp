// Wave output and input entry points and the client operations that need no
// streaming: open, close, capabilities, position, volume, low priority.
#include "wave/wave.h"

#include "core/devio.h"
#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"

WaveClient* WaveHandleList = nullptr;

// Status of a refused format: the card answers ERROR_NOT_SUPPORTED for a format it cannot play.
static MMRESULT waveFormatStatus() {
  if (GetLastError() == ERROR_NOT_SUPPORTED) return WAVERR_BADFORMAT;
  return sndFailureStatus();
}

// Length of the format record as the kernel-mode driver takes it. A PCM record
// is 16 bytes and its cbSize is never read: it may lie outside the caller's memory.
static DWORD waveFormatSize(const void* format) {
  const BYTE* bytes = (const BYTE*)format;
  WORD tag = (WORD)(bytes[0] | (bytes[1] << 8));
  if (tag == WAVE_FORMAT_PCM) return 16;
  WORD extra = (WORD)(bytes[16] | (bytes[17] << 8));
  return 18 + (DWORD)extra;
}

void waveCallback(WaveClient* client, DWORD message, DWORD_PTR param1) {
  if (client->Callback == 0) return;
  DriverCallback(client->Callback, HIWORD(client->OpenFlags), (HDRVR)client->hWave, message, client->Instance,
                 param1, 0);
}

static MMRESULT waveQueryFormat(DWORD deviceType, DWORD deviceId, LPWAVEOPENDESC openDesc) {
  HANDLE device;
  MMRESULT status = sndOpenDev(deviceType, deviceId, &device, GENERIC_READ);
  if (status != MMSYSERR_NOERROR) return status;
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, IOCTL_WAVE_QUERY_FORMAT, (PVOID)openDesc->lpFormat,
                            waveFormatSize(openDesc->lpFormat), nullptr, 0, &returned, nullptr);
  status = ok ? MMSYSERR_NOERROR : waveFormatStatus();
  CloseHandle(device);
  return status;
}

void waveCleanUp(WaveClient* client) {
  EnterCriticalSection(&mmDrvCritSec);
  if (client->hDev != INVALID_HANDLE_VALUE) {
    CloseHandle(client->hDev);
    client->hDev = INVALID_HANDLE_VALUE;
  }
  if (client->hRequestEvent != nullptr) {
    CloseHandle(client->hRequestEvent);
    client->hRequestEvent = nullptr;
  }
  if (client->hReplyEvent != nullptr) {
    CloseHandle(client->hReplyEvent);
    client->hReplyEvent = nullptr;
  }
  if (client->hIoEvent != nullptr) {
    CloseHandle(client->hIoEvent);
    client->hIoEvent = nullptr;
  }
  client->Flags = 0;
  LeaveCriticalSection(&mmDrvCritSec);
}

MMRESULT waveOpen(DWORD deviceType, DWORD deviceId, DWORD_PTR* instanceSlot, LPWAVEOPENDESC openDesc,
                  DWORD openFlags) {
  if (openFlags & WAVE_FORMAT_QUERY) return waveQueryFormat(deviceType, deviceId, openDesc);

  // Before the lock: after a failed library initialisation it does not exist,
  // and the device list is empty. Records are never freed, so none is made for
  // a device that does not exist either.
  if (sndFindDevice(deviceType, deviceId) == nullptr) return MMSYSERR_BADDEVICEID;

  EnterCriticalSection(&mmDrvCritSec);

  // Low-priority clients are passed over, so that another client can share their device.
  WaveClient* client = WaveHandleList;
  while (client != nullptr) {
    if (client->DeviceId == deviceId && client->DeviceType == deviceType &&
        (client->Flags & WAVE_CLIENT_LOW_PRIORITY) == 0)
      break;
    client = client->Next;
  }
  if (client != nullptr) {
    if (client->hDev != INVALID_HANDLE_VALUE) {
      LeaveCriticalSection(&mmDrvCritSec);
      return MMSYSERR_ALLOCATED;
    }
  } else {
    client = (WaveClient*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(WaveClient));
    if (client == nullptr) {
      LeaveCriticalSection(&mmDrvCritSec);
      return MMSYSERR_NOMEM;
    }
    client->hDev = INVALID_HANDLE_VALUE;
    client->DeviceId = deviceId;
    client->DeviceType = deviceType;
    client->Next = WaveHandleList;
    WaveHandleList = client;
  }

  client->Callback = openDesc->dwCallback;
  client->Instance = openDesc->dwInstance;
  client->hWave = openDesc->hWave;
  client->OpenFlags = openFlags;
  client->BufferQueue = nullptr;
  client->BufferTail = nullptr;
  client->SubmitHeader = nullptr;
  client->SubmitOffset = 0;
  client->BytesInFlight = 0;
  client->LoopHeader = nullptr;
  client->LoopsLeft = 0;

  MMRESULT status = sndOpenDev(deviceType, deviceId, &client->hDev, GENERIC_READ | GENERIC_WRITE);
  if (status != MMSYSERR_NOERROR) {
    client->hDev = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&mmDrvCritSec);
    return status;
  }

  DWORD returned = 0;
  if (!DeviceIoControl(client->hDev, IOCTL_WAVE_SET_FORMAT, (PVOID)openDesc->lpFormat,
                       waveFormatSize(openDesc->lpFormat), nullptr, 0, &returned, nullptr)) {
    status = waveFormatStatus();
    CloseHandle(client->hDev);
    client->hDev = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&mmDrvCritSec);
    return status;
  }

  LeaveCriticalSection(&mmDrvCritSec);

  if (client->hIoEvent == nullptr) {
    client->hIoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (client->hIoEvent != nullptr) client->hRequestEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (client->hRequestEvent != nullptr) client->hReplyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (client->hReplyEvent == nullptr) {
      waveCleanUp(client);
      return MMSYSERR_NOMEM;
    }
    if (mmTaskCreate(waveThread, &client->hThread, (DWORD_PTR)client) != 0) {
      waveCleanUp(client);
      return MMSYSERR_NOMEM;
    }
    // The worker signals once it runs.
    WaitForSingleObject(client->hReplyEvent, INFINITE);
  }

  *instanceSlot = (DWORD_PTR)client;
  waveCallback(client, deviceType == DEVTYPE_WAVE_OUT ? WOM_OPEN : WIM_OPEN, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT waveClose(WaveClient* client) {
  DWORD status = waveThreadCall(WAVE_REQUEST_QUERY_CLOSE, client);
  if (status != MMSYSERR_NOERROR) return status;

  // The client hears of the close while its device is still open.
  waveCallback(client, client->DeviceType == DEVTYPE_WAVE_OUT ? WOM_CLOSE : WIM_CLOSE, 0);

  HANDLE device = client->hDev;
  if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
  EnterCriticalSection(&mmDrvCritSec);
  if (client->DeviceType != DEVTYPE_WAVE_OUT) client->Flags = 0;
  client->hDev = INVALID_HANDLE_VALUE;
  LeaveCriticalSection(&mmDrvCritSec);
  return MMSYSERR_NOERROR;
}

// Capabilities records as the kernel-mode driver returns them.
static_assert(sizeof(WAVEOUTCAPSW) == 84 && sizeof(WAVEINCAPSW) == 80);
static_assert(offsetof(WAVEOUTCAPSW, szPname) == 8 && offsetof(WAVEINCAPSW, szPname) == 8);

MMRESULT waveGetDevCaps(DWORD deviceId, DWORD deviceType, PVOID buffer, DWORD size) {
  // Large enough for either record; the output record is the larger. Cleared,
  // so that a shorter answer hands on no stack contents.
  WAVEOUTCAPSW caps = {};
  DWORD recordSize = deviceType == DEVTYPE_WAVE_OUT ? (DWORD)sizeof(WAVEOUTCAPSW) : (DWORD)sizeof(WAVEINCAPSW);
  // A missing device is that, whatever the buffer; no buffer matters only
  // when bytes would be copied into it.
  if (sndFindDevice(deviceType, deviceId) == nullptr) return MMSYSERR_BADDEVICEID;
  if (buffer == nullptr && size != 0) return MMSYSERR_INVALPARAM;
  MMRESULT status = sndGetData(deviceType, deviceId, recordSize, &caps, IOCTL_WAVE_GET_CAPABILITIES);
  if (status != MMSYSERR_NOERROR) return status;
  // Both records carry the name at the same offset.
  sndLoadProductName(caps.szPname);
  DWORD copy = size < recordSize ? size : recordSize;
  BYTE* to = (BYTE*)buffer;
  const BYTE* from = (const BYTE*)&caps;
  for (DWORD i = 0; i < copy; i++) to[i] = from[i];
  return MMSYSERR_NOERROR;
}

// The smallest time record the position accepts is 12 bytes.
static_assert(sizeof(MMTIME) == 12);

MMRESULT waveGetPos(WaveClient* client, LPMMTIME time, DWORD size) {
  if (size < sizeof(MMTIME)) return MMSYSERR_ERROR;
  WavePosition position = {};
  MMRESULT status =
      sndGetHandleData(client->hDev, sizeof(position), &position, IOCTL_WAVE_GET_POSITION, client->hIoEvent);
  if (status != MMSYSERR_NOERROR) return status;
  if (time->wType == TIME_BYTES) {
    time->u.cb = position.ByteCount;
  } else {
    time->wType = TIME_SAMPLES;
    time->u.sample = position.SampleCount;
  }
  return MMSYSERR_NOERROR;
}

static MMRESULT waveGetVolume(DWORD deviceId, PDWORD volume) {
  if (deviceId == 0xFFFFFFFF) return MMSYSERR_NOTSUPPORTED;
  KernelVolume record = {};
  MMRESULT status = sndGetData(DEVTYPE_WAVE_OUT, deviceId, sizeof(record), &record, IOCTL_WAVE_GET_VOLUME);
  if (status != MMSYSERR_NOERROR) return status;
  *volume = (record.Left >> 16) | (record.Right & 0xFFFF0000);
  return MMSYSERR_NOERROR;
}

static MMRESULT waveSetVolume(DWORD deviceId, DWORD volume) {
  KernelVolume record;
  record.Left = volume << 16;
  record.Right = volume & 0xFFFF0000;
  return sndSetData(DEVTYPE_WAVE_OUT, deviceId, sizeof(record), &record, IOCTL_WAVE_SET_VOLUME);
}

// Hands a header to the client's worker; the mask leaves input headers no loop flags.
static DWORD waveAddHeader(WaveClient* client, LPWAVEHDR header, DWORD mask) {
  header->dwFlags &= mask;
  if ((header->dwFlags & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->reserved = (DWORD_PTR)client;
  return waveWrite(header, client);
}

static DWORD waveSetStateRequest(WaveClient* client, DWORD state) {
  client->RequestArg = state;
  return waveThreadCall(WAVE_REQUEST_SET_STATE, client);
}

static DWORD waveGetDataRequest(WaveClient* client, DWORD code, PVOID data) {
  client->RequestArg = code;
  client->RequestData = data;
  client->RequestSize = sizeof(DWORD);
  return waveThreadCall(WAVE_REQUEST_GET_DATA, client);
}

static DWORD waveSetDataRequest(WaveClient* client, DWORD code, DWORD value) {
  // The copy lives on this stack while the worker uses it: the caller waits.
  DWORD copy = value;
  client->RequestArg = code;
  client->RequestData = &copy;
  client->RequestSize = sizeof(DWORD);
  return waveThreadCall(WAVE_REQUEST_SET_DATA, client);
}

extern "C" DWORD APIENTRY wodMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                     DWORD_PTR param2) {
  WaveClient* client = (WaveClient*)user;
  switch (message) {
    case WODM_GETNUMDEVS:
      return sndGetNumDevs(DEVTYPE_WAVE_OUT);
    case WODM_GETDEVCAPS:
      return waveGetDevCaps(deviceId, DEVTYPE_WAVE_OUT, (PVOID)param1, (DWORD)param2);
    case WODM_OPEN:
      return waveOpen(DEVTYPE_WAVE_OUT, deviceId, (DWORD_PTR*)user, (LPWAVEOPENDESC)param1, (DWORD)param2);
    case WODM_CLOSE:
      return waveClose(client);
    case WODM_WRITE:
      return waveAddHeader(client, (LPWAVEHDR)param1,
                           WHDR_DONE | WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_INQUEUE);
    case WODM_PAUSE:
      return waveSetStateRequest(client, WAVE_STATE_STOP);
    case WODM_RESTART:
      return waveSetStateRequest(client, WAVE_STATE_PLAY);
    case WODM_RESET:
      return waveSetStateRequest(client, WAVE_STATE_RESET);
    case WODM_GETPOS:
      return waveGetPos(client, (LPMMTIME)param1, (DWORD)param2);
    case WODM_GETPITCH:
      return waveGetDataRequest(client, IOCTL_WAVE_GET_PITCH, (PVOID)param1);
    case WODM_SETPITCH:
      return waveSetDataRequest(client, IOCTL_WAVE_SET_PITCH, (DWORD)param1);
    case WODM_GETVOLUME:
      return waveGetVolume(deviceId, (PDWORD)param1);
    case WODM_SETVOLUME:
      return waveSetVolume(deviceId, (DWORD)param1);
    case WODM_GETPLAYBACKRATE:
      return waveGetDataRequest(client, IOCTL_WAVE_GET_PLAYBACK_RATE, (PVOID)param1);
    case WODM_SETPLAYBACKRATE:
      return waveSetDataRequest(client, IOCTL_WAVE_SET_PLAYBACK_RATE, (DWORD)param1);
    case WODM_BREAKLOOP:
      return waveThreadCall(WAVE_REQUEST_BREAK_LOOP, client);
    case WODM_PREPARE:
    case WODM_UNPREPARE:
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

extern "C" DWORD APIENTRY widMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                     DWORD_PTR param2) {
  WaveClient* client = (WaveClient*)user;
  switch (message) {
    case WIDM_GETNUMDEVS:
      return sndGetNumDevs(DEVTYPE_WAVE_IN);
    case WIDM_GETDEVCAPS:
      return waveGetDevCaps(deviceId, DEVTYPE_WAVE_IN, (PVOID)param1, (DWORD)param2);
    case WIDM_OPEN:
      return waveOpen(DEVTYPE_WAVE_IN, deviceId, (DWORD_PTR*)user, (LPWAVEOPENDESC)param1, (DWORD)param2);
    case WIDM_CLOSE:
      return waveClose(client);
    case WIDM_ADDBUFFER:
      return waveAddHeader(client, (LPWAVEHDR)param1, WHDR_DONE | WHDR_PREPARED | WHDR_INQUEUE);
    case WIDM_START:
      return waveSetStateRequest(client, WAVE_STATE_RECORD);
    case WIDM_STOP:
      return waveSetStateRequest(client, WAVE_STATE_STOP);
    case WIDM_RESET:
      return waveSetStateRequest(client, WAVE_STATE_RESET);
    case WIDM_GETPOS:
      return waveGetPos(client, (LPMMTIME)param1, (DWORD)param2);
    case WIDM_LOW_PRIORITY:
    case WIDM_LOW_PRIORITY_EXT:
      // Set first and kept even if the card refuses: later opens pass this client
      // over. The open search reads Flags under the lock, so it is written under it too.
      EnterCriticalSection(&mmDrvCritSec);
      client->Flags |= WAVE_CLIENT_LOW_PRIORITY;
      LeaveCriticalSection(&mmDrvCritSec);
      return sndSetHandleData(client->hDev, 0, nullptr, IOCTL_WAVE_SET_LOW_PRIORITY, client->hIoEvent);
    case WIDM_PREPARE:
    case WIDM_UNPREPARE:
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}
