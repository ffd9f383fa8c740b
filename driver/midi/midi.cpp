// MIDI entry points, clients and the whole output side. Output runs on the
// caller's thread; input requests go to the client's worker (midiin.cpp).
#include "midi/midi.h"

#include "core/devio.h"
#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"

static void midiCopyBytes(void* to, const void* from, DWORD count) {
  BYTE* dst = (BYTE*)to;
  const BYTE* src = (const BYTE*)from;
  for (DWORD i = 0; i < count; i++) {
    dst[i] = src[i];
  }
}

void midiCallback(MidiClient* client, DWORD message, DWORD_PTR param1, DWORD_PTR param2) {
  if (client->Callback == 0) {
    return;
  }
  DriverCallback(client->Callback, HIWORD(client->OpenFlags), (HDRVR)client->hMidi, message, client->Instance,
                 param1, param2);
}

void midiCleanUp(MidiClient* client) {
  if (client->hDev != INVALID_HANDLE_VALUE) {
    CloseHandle(client->hDev);
  }
  if (client->hRequestEvent) {
    CloseHandle(client->hRequestEvent);
  }
  if (client->hReplyEvent) {
    CloseHandle(client->hReplyEvent);
  }
  if (client->hIoEvent) {
    CloseHandle(client->hIoEvent);
  }
  DeleteCriticalSection(&client->ClientLock);
  HeapFree(hHeap, 0, client);
}

MMRESULT midiOpen(DWORD deviceType, DWORD deviceIndex, DWORD_PTR* instance, LPMIDIOPENDESC openDesc,
                  DWORD openFlags) {
  if (instance == NULL || openDesc == NULL) {
    return MMSYSERR_INVALPARAM;
  }
  BOOL input = deviceType == DEVTYPE_MIDI_IN;
  SIZE_T size = input ? sizeof(MidiInputClient) : sizeof(MidiClient);
  MidiClient* client = (MidiClient*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, size);
  if (client == NULL) {
    return MMSYSERR_NOMEM;
  }
  client->hDev = INVALID_HANDLE_VALUE;
  InitializeCriticalSection(&client->ClientLock);
  if (input) {
    client->Input = &((MidiInputClient*)client)->State;
  }
  client->DeviceType = deviceType;
  client->Callback = openDesc->dwCallback;
  client->Instance = openDesc->dwInstance;
  client->hMidi = openDesc->hMidi;
  client->OpenFlags = openFlags;

  MMRESULT status = sndOpenDev(deviceType, deviceIndex, &client->hDev, GENERIC_READ | GENERIC_WRITE);
  if (status != MMSYSERR_NOERROR) {
    midiCleanUp(client);
    return status;
  }
  client->hIoEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
  if (client->hIoEvent == NULL) {
    midiCleanUp(client);
    return MMSYSERR_NOMEM;
  }
  if (input) {
    client->hRequestEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    client->hReplyEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (client->hRequestEvent == NULL || client->hReplyEvent == NULL ||
        mmTaskCreate(midiTask, &client->hThread, (DWORD_PTR)client) != 0) {
      midiCleanUp(client);
      return MMSYSERR_NOMEM;
    }
    // The worker signals once it runs.
    WaitForSingleObject(client->hReplyEvent, INFINITE);
  }
  *instance = (DWORD_PTR)client;
  midiCallback(client, input ? MIM_OPEN : MOM_OPEN, 0, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT midiGetDevCaps(DWORD deviceIndex, DWORD deviceType, PVOID buffer, DWORD size) {
  // The records are byte-packed; aligned here so that the name can be handed on as text.
  union MidiCaps {
    MIDIOUTCAPSW Out;
    MIDIINCAPSW In;
  };
  alignas(8) MidiCaps caps;
  // Cleared, so a short answer from the kernel-mode driver hands on no stack contents.
  for (DWORD i = 0; i < sizeof(caps); i++) {
    ((BYTE*)&caps)[i] = 0;
  }
  DWORD recordSize = deviceType == DEVTYPE_MIDI_OUT ? sizeof(MIDIOUTCAPSW) : sizeof(MIDIINCAPSW);
  // A missing device is that, whatever the buffer.
  if (sndFindDevice(deviceType, deviceIndex) == NULL) {
    return MMSYSERR_BADDEVICEID;
  }
  if (buffer == NULL && size != 0) {
    return MMSYSERR_INVALPARAM;
  }
  MMRESULT status = sndGetData(deviceType, deviceIndex, recordSize, &caps, IOCTL_MIDI_GET_CAPABILITIES);
  if (status != MMSYSERR_NOERROR) {
    return status;
  }
  sndLoadProductName((WCHAR*)((BYTE*)&caps + CAPS_PNAME_OFFSET));
  midiCopyBytes(buffer, &caps, size < recordSize ? size : recordSize);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutWrite(const BYTE* bytes, DWORD count, MidiClient* client) {
  DWORD returned = 0;
  if (!DeviceIoControl(client->hDev, IOCTL_MIDI_PLAY, (LPVOID)bytes, count, NULL, 0, &returned, NULL)) {
    return sndTranslateStatus();
  }
  return MMSYSERR_NOERROR;
}

// Bytes of the system messages 0xF0-0xFF; 0 marks the real-time bytes, which
// leave the stored length alone.
static const BYTE modSystemLength[16] = {
    1,  // 0xF0 system exclusive
    2,  // 0xF1 time code quarter frame
    3,  // 0xF2 song position
    2,  // 0xF3 song select
    1,  // 0xF4 undefined
    1,  // 0xF5 undefined
    1,  // 0xF6 tune request
    1,  // 0xF7 end of exclusive
    0,  // 0xF8 timing clock
    0,  // 0xF9 undefined
    0,  // 0xFA start
    0,  // 0xFB continue
    0,  // 0xFC stop
    0,  // 0xFD undefined
    0,  // 0xFE active sensing
    0,  // 0xFF system reset
};

DWORD modMIDIlength(MidiClient* client, DWORD packedMessage) {
  BYTE status = (BYTE)(packedMessage & 0xFF);
  if (status < 0x80) {
    // Running status: the data bytes of the last message. Before any status
    // byte there is none: no bytes, an empty request as after 0xF6.
    return client->LastMsgLength != 0 ? client->LastMsgLength - 1 : 0;
  }
  DWORD length;
  if (status < 0xC0) {
    length = 3;  // note off, note on, key pressure, control change
  } else if (status < 0xE0) {
    length = 2;  // program change, channel pressure
  } else if (status < 0xF0) {
    length = 3;  // pitch bend
  } else {
    length = modSystemLength[status & 0x0F];
    if (length == 0) {
      return 1;
    }
  }
  client->LastMsgLength = length;
  return length;
}

static MMRESULT modData(MidiClient* client, DWORD packedMessage) {
  BYTE bytes[4];
  bytes[0] = (BYTE)(packedMessage & 0xFF);
  bytes[1] = (BYTE)((packedMessage >> 8) & 0xFF);
  bytes[2] = (BYTE)((packedMessage >> 16) & 0xFF);
  bytes[3] = (BYTE)((packedMessage >> 24) & 0xFF);
  return midiOutWrite(bytes, modMIDIlength(client, packedMessage), client);
}

static MMRESULT modLongData(MidiClient* client, LPMIDIHDR header) {
  if (header == NULL) {
    return MMSYSERR_INVALPARAM;
  }
  if (!(header->dwFlags & MHDR_PREPARED)) {
    return MIDIERR_UNPREPARED;
  }
  if (header->lpData == NULL && header->dwBufferLength != 0) {
    return MMSYSERR_INVALPARAM;
  }
  // One request per byte; every byte goes out. A byte lost is a failure even
  // when later bytes went out, so the first failure's status counts.
  MMRESULT status = MMSYSERR_NOERROR;
  const BYTE* data = (const BYTE*)header->lpData;
  for (DWORD i = 0; i < header->dwBufferLength; i++) {
    MMRESULT sent = midiOutWrite(data + i, 1, client);
    if (status == MMSYSERR_NOERROR) {
      status = sent;
    }
  }
  header->dwFlags |= MHDR_DONE;
  if (status == MMSYSERR_NOERROR) {
    midiCallback(client, MOM_DONE, (DWORD_PTR)header, 0);
  }
  return status;
}

static MMRESULT modCachePatches(MidiClient* client, DWORD controlCode, DWORD_PTR patches, DWORD_PTR bankAndFlags) {
  if (patches == 0) {
    return MMSYSERR_INVALPARAM;
  }
  MidiCacheRecord record;
  record.Bank = HIWORD(bankAndFlags);
  record.Flags = LOWORD(bankAndFlags);
  midiCopyBytes(record.Patches, (const void*)patches, sizeof(record.Patches));
  DWORD returned = 0;
  if (!DeviceIoControl(client->hDev, controlCode, &record, sizeof(record), NULL, 0, &returned, NULL)) {
    return sndTranslateStatus();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT midiSetState(MidiClient* client, DWORD state) {
  DWORD record = state;
  MMRESULT status = sndSetHandleData(client->hDev, sizeof(record), &record, IOCTL_MIDI_SET_STATE, client->hIoEvent);
  midiFlush(client);
  return status;
}

extern "C" DWORD APIENTRY modMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                    DWORD_PTR param2) {
  MidiClient* client = (MidiClient*)user;
  MMRESULT status;
  switch (message) {
    case MODM_GETNUMDEVS:
      return sndGetNumDevs(DEVTYPE_MIDI_OUT);
    case MODM_GETDEVCAPS:
      return midiGetDevCaps(deviceId, DEVTYPE_MIDI_OUT, (PVOID)param1, (DWORD)param2);
    case MODM_OPEN:
      return midiOpen(DEVTYPE_MIDI_OUT, deviceId, (DWORD_PTR*)user, (LPMIDIOPENDESC)param1, (DWORD)param2);
    case MODM_CLOSE:
      // The client hears of the close while the device is still open.
      midiCallback(client, MOM_CLOSE, 0, 0);
      midiCleanUp(client);
      return MMSYSERR_NOERROR;
    case MODM_DATA:
      EnterCriticalSection(&client->ClientLock);
      status = modData(client, (DWORD)param1);
      LeaveCriticalSection(&client->ClientLock);
      return status;
    case MODM_LONGDATA:
      EnterCriticalSection(&client->ClientLock);
      status = modLongData(client, (LPMIDIHDR)param1);
      LeaveCriticalSection(&client->ClientLock);
      return status;
    case MODM_RESET:
      EnterCriticalSection(&client->ClientLock);
      status = midiSetState(client, MIDI_STATE_STOP);
      LeaveCriticalSection(&client->ClientLock);
      return status;
    case MODM_GETVOLUME:
      if (param1 == 0) {
        return MMSYSERR_INVALPARAM;
      }
      return sndGetData(DEVTYPE_MIDI_OUT, deviceId, sizeof(DWORD), (PVOID)param1, IOCTL_MIDI_GET_VOLUME);
    case MODM_SETVOLUME: {
      DWORD volume = (DWORD)param1;
      return sndSetData(DEVTYPE_MIDI_OUT, deviceId, sizeof(volume), &volume, IOCTL_MIDI_SET_VOLUME);
    }
    case MODM_CACHEPATCHES:
    case MODM_CACHEDRUMPATCHES:
      EnterCriticalSection(&client->ClientLock);
      status = modCachePatches(client,
                               message == MODM_CACHEPATCHES ? IOCTL_MIDI_CACHE_PATCHES : IOCTL_MIDI_CACHE_DRUM_PATCHES,
                               param1, param2);
      LeaveCriticalSection(&client->ClientLock);
      return status;
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

static MMRESULT midiInClose(MidiClient* client) {
  EnterCriticalSection(&client->ClientLock);
  MMRESULT status = midiThreadCall(MIDI_REQUEST_CLOSE, client);
  LeaveCriticalSection(&client->ClientLock);
  if (status != MMSYSERR_NOERROR) {
    return MIDIERR_STILLPLAYING;
  }
  WaitForSingleObject(client->hThread, INFINITE);
  CloseHandle(client->hThread);
  client->hThread = NULL;
  midiCallback(client, MIM_CLOSE, 0, 0);
  midiCleanUp(client);
  return MMSYSERR_NOERROR;
}

static MMRESULT midiInAddBuffer(MidiClient* client, LPMIDIHDR header) {
  if (header == NULL) {
    return MMSYSERR_INVALPARAM;
  }
  if (!(header->dwFlags & MHDR_PREPARED)) {
    return MIDIERR_UNPREPARED;
  }
  if (header->dwFlags & MHDR_INQUEUE) {
    return MIDIERR_STILLPLAYING;
  }
  // A buffer that can hold no byte is refused: collecting into it would write past its end.
  if (header->dwBufferLength == 0 || header->lpData == NULL) {
    return MMSYSERR_INVALPARAM;
  }
  EnterCriticalSection(&client->ClientLock);
  MMRESULT status = midiInWrite(header, client);
  LeaveCriticalSection(&client->ClientLock);
  return status;
}

static MMRESULT midiInSetState(MidiClient* client, DWORD action) {
  EnterCriticalSection(&client->ClientLock);
  client->RequestArg = action;
  MMRESULT status = midiThreadCall(MIDI_REQUEST_SET_STATE, client);
  LeaveCriticalSection(&client->ClientLock);
  return status;
}

extern "C" DWORD APIENTRY midMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                    DWORD_PTR param2) {
  MidiClient* client = (MidiClient*)user;
  switch (message) {
    case MIDM_GETNUMDEVS:
      return sndGetNumDevs(DEVTYPE_MIDI_IN);
    case MIDM_GETDEVCAPS:
      return midiGetDevCaps(deviceId, DEVTYPE_MIDI_IN, (PVOID)param1, (DWORD)param2);
    case MIDM_OPEN:
      return midiOpen(DEVTYPE_MIDI_IN, deviceId, (DWORD_PTR*)user, (LPMIDIOPENDESC)param1, (DWORD)param2);
    case MIDM_CLOSE:
      return midiInClose(client);
    case MIDM_ADDBUFFER:
      return midiInAddBuffer(client, (LPMIDIHDR)param1);
    case MIDM_START:
      return midiInSetState(client, MIDI_ACTION_START);
    case MIDM_STOP:
      return midiInSetState(client, MIDI_ACTION_STOP);
    case MIDM_RESET:
      return midiInSetState(client, MIDI_ACTION_RESET);
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}
