// Mixer clients and the notification thread that keeps one change request
// pending at the card and calls every callback client back when it completes.
#include "mixer/mixer.h"

#include "core/devio.h"
#include "core/driver.h"

enum : DWORD {
  // Pause before a refused change request is posted again; a stop cuts it short.
  MXD_RETRY_MS = 300,
  // Refused posts after which the opening client is told the thread could not start.
  MXD_START_ATTEMPTS = 4,
  // How long the opening client waits for that answer at most.
  MXD_START_WAIT_MS = 10000,
  // How long a withdrawn change request may take to end.
  MXD_CANCEL_WAIT_MS = 2000,
};

MMRESULT MxdOpen(MixerRecord* mixer, DWORD_PTR* client, LPMIXEROPENDESC openDesc, DWORD openFlags) {
  if (client == nullptr || openDesc == nullptr) return MMSYSERR_INVALPARAM;
  MixerClient* record = (MixerClient*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(MixerClient));
  if (record == nullptr) return MMSYSERR_NOMEM;
  record->OpenDesc = *openDesc;
  record->OpenFlags = openFlags;
  record->Mixer = mixer;

  if ((openFlags & CALLBACK_TYPEMASK) != 0) {
    EnterCriticalSection(&mmDrvCritSec);
    if (mixer->Clients == nullptr) {
      MMRESULT status = MxdCreateThread(mixer) ? MMSYSERR_NOERROR : mixer->StartResult;
      if (status != MMSYSERR_NOERROR) {
        LeaveCriticalSection(&mmDrvCritSec);
        HeapFree(hHeap, 0, record);
        return status;
      }
    }
    EnterCriticalSection(&mixer->InstanceLock);
    record->Next = mixer->Clients;
    mixer->Clients = record;
    LeaveCriticalSection(&mixer->InstanceLock);
    LeaveCriticalSection(&mmDrvCritSec);
  }
  *client = (DWORD_PTR)record;
  return MMSYSERR_NOERROR;
}

MMRESULT MxdClose(MixerClient* client) {
  MixerRecord* mixer = client->Mixer;
  EnterCriticalSection(&mmDrvCritSec);
  EnterCriticalSection(&mixer->InstanceLock);
  BOOL listed = FALSE;
  for (MixerClient** link = &mixer->Clients; *link != nullptr; link = &(*link)->Next) {
    if (*link == client) {
      *link = client->Next;
      listed = TRUE;
      break;
    }
  }
  LeaveCriticalSection(&mixer->InstanceLock);
  // Outside the instance lock, so the thread can finish a pass of callbacks.
  if (listed && mixer->Clients == nullptr) MxdFreeMixerThread(mixer);
  LeaveCriticalSection(&mmDrvCritSec);
  HeapFree(hHeap, 0, client);
  return MMSYSERR_NOERROR;
}

// A change request of an earlier thread that would not end: has it ended since?
static BOOL MxdOldRequestEnded(MixerRecord* mixer) {
  if (!mixer->NotifyOutstanding) return TRUE;
  if (WaitForSingleObject(mixer->NotifyOvl.hEvent, 0) != WAIT_OBJECT_0) return FALSE;
  mixer->NotifyOutstanding = 0;
  CloseHandle(mixer->NotifyOvl.hEvent);
  mixer->NotifyOvl.hEvent = nullptr;
  return TRUE;
}

BOOL MxdCreateThread(MixerRecord* mixer) {
  mixer->StartResult = MMSYSERR_NOMEM;
  if (!MxdOldRequestEnded(mixer)) {
    // Its completion could still land in the records a new request would use.
    mixer->StartResult = MMSYSERR_ALLOCATED;
    return FALSE;
  }
  OVERLAPPED cleared = {};
  mixer->NotifyOvl = cleared;
  mixer->NotifyOvl.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  mixer->hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  mixer->hStartEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (mixer->NotifyOvl.hEvent == nullptr || mixer->hStopEvent == nullptr || mixer->hStartEvent == nullptr) {
    MxdFreeMixerThread(mixer);
    return FALSE;
  }
  mixer->hThread = nullptr;
  if (mmTaskCreate(MxdNotifyTask, &mixer->hThread, (DWORD_PTR)mixer) != 0) {
    mixer->hThread = nullptr;
    MxdFreeMixerThread(mixer);
    return FALSE;
  }

  DWORD wait = WaitForSingleObject(mixer->hStartEvent, MXD_START_WAIT_MS);
  if (wait != WAIT_OBJECT_0 || mixer->StartResult != MMSYSERR_NOERROR) {
    // The thread is stopped before its answer is read or its start event closed.
    MxdFreeMixerThread(mixer);
    if (wait != WAIT_OBJECT_0 || mixer->StartResult == MMSYSERR_NOERROR) mixer->StartResult = MMSYSERR_ERROR;
    return FALSE;
  }
  CloseHandle(mixer->hStartEvent);
  mixer->hStartEvent = nullptr;
  return TRUE;
}

// Posts the change request; 0 when it is pending or done, else the error.
static DWORD MxdPostNotify(MixerRecord* mixer) {
  DWORD returned = 0;
  if (DeviceIoControl(mixer->hDev, IOCTL_MIX_REQUEST_NOTIFY, &mixer->Notify, sizeof(mixer->Notify), &mixer->Notify,
                      sizeof(mixer->Notify), &returned, &mixer->NotifyOvl))
    return ERROR_SUCCESS;
  DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) return ERROR_SUCCESS;
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

// The pending request must be over before the thread ends: a later thread
// posts into the same records.
static void MxdWithdrawNotify(MixerRecord* mixer) {
  CancelIo(mixer->hDev);
  if (WaitForSingleObject(mixer->NotifyOvl.hEvent, MXD_CANCEL_WAIT_MS) != WAIT_OBJECT_0) mixer->NotifyOutstanding = 1;
}

// TRUE when the stop event fired during the pause.
static BOOL MxdPause(MixerRecord* mixer) {
  return WaitForSingleObject(mixer->hStopEvent, MXD_RETRY_MS) == WAIT_OBJECT_0;
}

DWORD MxdNotifyThread(MixerRecord* mixer) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  BOOL answered = FALSE;
  DWORD refusals = 0;
  HANDLE events[2] = {mixer->NotifyOvl.hEvent, mixer->hStopEvent};
  for (;;) {
    DWORD error = MxdPostNotify(mixer);
    if (error != ERROR_SUCCESS) {
      if (!answered && ++refusals >= MXD_START_ATTEMPTS) {
        SetLastError(error);
        mixer->StartResult = sndFailureStatus();
        SetEvent(mixer->hStartEvent);
        answered = TRUE;
      }
      if (MxdPause(mixer)) return 0;
      continue;
    }
    if (!answered) {
      mixer->StartResult = MMSYSERR_NOERROR;
      SetEvent(mixer->hStartEvent);
      answered = TRUE;
    }

    DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (wait != WAIT_OBJECT_0) {
      MxdWithdrawNotify(mixer);
      return 0;
    }
    DWORD returned = 0;
    if (!GetOverlappedResult(mixer->hDev, &mixer->NotifyOvl, &returned, FALSE)) {
      // A failed request reports no change: the record still holds the last one.
      if (MxdPause(mixer)) return 0;
      continue;
    }
    MxdNotifyClients(mixer);
    // A card that answers at once every time must not keep the stop from being seen.
    if (WaitForSingleObject(mixer->hStopEvent, 0) == WAIT_OBJECT_0) return 0;
    Sleep(0);
  }
}

// A task of mmTaskCreate: the convention its task type declares.
void MxdNotifyTask(DWORD_PTR mixer) { MxdNotifyThread((MixerRecord*)mixer); }

void MxdNotifyClients(MixerRecord* mixer) {
  EnterCriticalSection(&mixer->InstanceLock);
  for (MixerClient* client = mixer->Clients; client != nullptr; client = client->Next) {
    DriverCallback(client->OpenDesc.dwCallback, (client->OpenFlags >> 16) & DCB_TYPEMASK,
                   (HDRVR)client->OpenDesc.hmx, mixer->Notify.Message, client->OpenDesc.dwInstance,
                   mixer->Notify.Id, 0);
  }
  LeaveCriticalSection(&mixer->InstanceLock);
}

void MxdFreeMixerThread(MixerRecord* mixer) {
  if (mixer->hThread != nullptr) {
    SetEvent(mixer->hStopEvent);
    WaitForSingleObject(mixer->hThread, INFINITE);
    CloseHandle(mixer->hThread);
    mixer->hThread = nullptr;
  }
  // An event that a request not yet ended will still signal stays open.
  if (mixer->NotifyOvl.hEvent != nullptr && !mixer->NotifyOutstanding) {
    CloseHandle(mixer->NotifyOvl.hEvent);
    mixer->NotifyOvl.hEvent = nullptr;
  }
  if (mixer->hStopEvent != nullptr) {
    CloseHandle(mixer->hStopEvent);
    mixer->hStopEvent = nullptr;
  }
  if (mixer->hStartEvent != nullptr) {
    CloseHandle(mixer->hStartEvent);
    mixer->hStartEvent = nullptr;
  }
}
