// The mixer record of a device: its open device handle and the configuration
// block read from the card once, checked before any query may use it.
#include "mixer/mixer.h"

#include "core/devio.h"
#include "core/driver.h"

#include <cstring>

// Line ids in control records are 8 bits wide.
enum : DWORD { MIXER_OWNER_IDS = 256 };

static const MixerConfigHeader* MxdBlockHeader(const BYTE* block) { return (const MixerConfigHeader*)block; }

const MixerConfigHeader* MxdHeader(const MixerRecord* mixer) { return MxdBlockHeader(mixer->Configuration); }

// Gives the largest number of items one request can carry. A line with 2 channels and a control
// with 4 items gives 8 when the MULTIPLE flag is set and 2 when it is not; a line that reports 0
// channels counts as 1.
static DWORD MxdItemsFor(DWORD lineChannels, const MixerControlRecord* control) {
  // A request names 1 channel or all of the line's.
  DWORD channels = lineChannels > 1 ? lineChannels : 1;
  return (control->Flags & MIXERCONTROL_CONTROLF_MULTIPLE) ? channels * control->Items : channels;
}

// Indexes Lines without a test of its own, so the record must already hold a configuration that
// MxdCheckConfiguration accepted.
DWORD MxdMaxItems(const MixerRecord* mixer, const MixerControlRecord* control) {
  return MxdItemsFor(mixer->Lines[control->LineId].Channels, control);
}

// Expects the header, the line records and the control records back to back, with list texts found
// by their offset from the start of the block. The later readers index the block without repeating
// these tests, so a rule dropped here leaves them unprotected.
BOOL MxdCheckConfiguration(const BYTE* block, DWORD size) {
  if (block == nullptr || size < MIXER_HEADER_SIZE) return FALSE;
  MixerConfigHeader header;
  std::memcpy(&header, block, sizeof(header));
  // 64-bit sums: no count or offset can wrap past the end.
  ULONGLONG linesEnd = (ULONGLONG)MIXER_HEADER_SIZE + (ULONGLONG)MIXER_LINE_SIZE * header.Lines;
  ULONGLONG controlsEnd = linesEnd + (ULONGLONG)MIXER_CONTROL_SIZE * header.Controls;
  if (controlsEnd > size) return FALSE;
  if (header.Destinations > header.Lines) return FALSE;

  const MixerLineRecord* lines = (const MixerLineRecord*)(block + MIXER_HEADER_SIZE);
  const MixerControlRecord* controls = (const MixerControlRecord*)(block + linesEnd);
  DWORD owned[MIXER_OWNER_IDS] = {};
  for (DWORD id = 0; id < header.Controls; id++) {
    const MixerControlRecord* control = &controls[id];
    // Must come before LineId is used as an index, into owned here and into lines below.
    if (control->LineId >= header.Lines) return FALSE;
    owned[control->LineId]++;
    if (control->TextOffset != 0) {
      // Uses the same product as MxdMaxItems, so both agree on the bound. With 2 channels and 3
      // items under MULTIPLE, six texts starting at TextOffset have to end within size.
      ULONGLONG end = (ULONGLONG)control->TextOffset +
                      (ULONGLONG)MIXER_LISTTEXT_SIZE * MxdItemsFor(lines[control->LineId].Channels, control);
      if (end > size) return FALSE;
    }
  }
  for (DWORD id = 0; id < header.Lines; id++) {
    DWORD expected = id < MIXER_OWNER_IDS ? owned[id] : 0;
    if (lines[id].ControlCount != expected) return FALSE;
  }
  return TRUE;
}

// The caller keeps controlId below the header's control count and item below MxdMaxItems. A
// control without texts has offset 0; the result is then FALSE and text is left untouched.
BOOL GetControlText(const MixerRecord* mixer, DWORD controlId, DWORD item, MixerListTextRecord* text) {
  DWORD offset = mixer->Controls[controlId].TextOffset;
  if (offset == 0) return FALSE;
  // The check at creation keeps every item a request can name inside the block.
  std::memcpy(text, mixer->Configuration + offset + (SIZE_T)item * MIXER_LISTTEXT_SIZE, sizeof(*text));
  return TRUE;
}

MMRESULT MxdAttachConfiguration(MixerRecord* mixer, BYTE* block, DWORD size) {
  // Stored before the check, so that MxdFreeMixerData releases the block even when it is rejected.
  // The block must therefore come from hHeap.
  mixer->Configuration = block;
  mixer->ConfigSize = size;
  if (!MxdCheckConfiguration(block, size)) {
    SetLastError(ERROR_INVALID_DATA);
    return sndFailureStatus();
  }
  // Lines and Controls point into the block rather than at copies, so they are valid only as long
  // as Configuration is.
  mixer->Lines = (const MixerLineRecord*)(block + MIXER_HEADER_SIZE);
  mixer->Controls = (const MixerControlRecord*)(block + MIXER_HEADER_SIZE +
                                                (SIZE_T)MIXER_LINE_SIZE * MxdBlockHeader(block)->Lines);
  return MMSYSERR_NOERROR;
}

// ---- Requests on the device handle ----

static MixerEvent* MxdTakeEvent(MixerRecord* mixer) {
  // The lock covers just the list, and a new event is made outside it. The list grows to the
  // highest number of requests that ran at once: three overlapping requests leave three events for
  // reuse.
  EnterCriticalSection(&mixer->EventLock);
  MixerEvent* event = mixer->FreeEvents;
  if (event != nullptr) mixer->FreeEvents = event->Next;
  LeaveCriticalSection(&mixer->EventLock);
  if (event != nullptr) return event;

  event = (MixerEvent*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(MixerEvent));
  if (event == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Manual reset, so the event stays signaled until the next request that uses it starts and
  // clears it.
  event->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event->hEvent == nullptr) {
    HeapFree(hHeap, 0, event);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return event;
}

static void MxdGiveEvent(MixerRecord* mixer, MixerEvent* event) {
  EnterCriticalSection(&mixer->EventLock);
  event->Next = mixer->FreeEvents;
  mixer->FreeEvents = event;
  LeaveCriticalSection(&mixer->EventLock);
}

// Waits for the request so that neither its completion record nor the
// caller's buffers are in use once the call returns.
static BOOL MxdFinish(MixerRecord* mixer, BOOL ok, OVERLAPPED* overlapped, DWORD* transferred) {
  // ERROR_IO_PENDING means the request was started and has to be waited for. Any other error
  // passes straight through, with the last error still in place for the caller.
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(mixer->hDev, overlapped, transferred, TRUE);
  return ok;
}

// Each call borrows an event of its own, so several threads can have requests running on the one
// handle. The byte count is handed back on failure too, which MxdInitDevice relies on when it asks
// for the size.
BOOL MxdDeviceControl(MixerRecord* mixer, DWORD code, PVOID input, DWORD inputSize, PVOID output, DWORD outputSize,
                      DWORD* returned) {
  *returned = 0;
  MixerEvent* event = MxdTakeEvent(mixer);
  if (event == nullptr) return FALSE;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event->hEvent;
  DWORD transferred = 0;
  BOOL ok = DeviceIoControl(mixer->hDev, code, input, inputSize, output, outputSize, &transferred, &overlapped);
  ok = MxdFinish(mixer, ok, &overlapped, &transferred);
  // Saved before the event goes back, because the calls in between may change the last error; it
  // is restored just before returning.
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  MxdGiveEvent(mixer, event);
  *returned = transferred;
  SetLastError(error);
  return ok;
}

// Follows the same sequence as MxdDeviceControl: take an event, start, wait, save the error, give
// the event back.
BOOL MxdDeviceWrite(MixerRecord* mixer, DWORD controlId, PVOID data, DWORD size) {
  MixerEvent* event = MxdTakeEvent(mixer);
  if (event == nullptr) return FALSE;
  // The file offset names the control.
  OVERLAPPED overlapped = {};
  overlapped.Offset = controlId;
  overlapped.OffsetHigh = 0;
  overlapped.hEvent = event->hEvent;
  DWORD written = 0;
  BOOL ok = WriteFile(mixer->hDev, data, size, &written, &overlapped);
  ok = MxdFinish(mixer, ok, &overlapped, &written);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  MxdGiveEvent(mixer, event);
  SetLastError(error);
  return ok;
}

// ---- Creation ----

MMRESULT MxdInitDevice(DWORD deviceIndex, MixerRecord** record) {
  // Zeroed memory lets MxdFreeMixerData run at any later point of a failed creation, since it
  // tells by null what was never made. It deletes both locks unconditionally, so they are
  // initialized before anything can fail.
  MixerRecord* mixer = (MixerRecord*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(MixerRecord));
  if (mixer == nullptr) return MMSYSERR_NOMEM;
  InitializeCriticalSection(&mixer->InstanceLock);
  InitializeCriticalSection(&mixer->EventLock);

  MMRESULT status = sndOpenDev(DEVTYPE_MIXER, deviceIndex, &mixer->hDev, GENERIC_READ | GENERIC_WRITE);
  if (status != MMSYSERR_NOERROR) {
    MxdFreeMixerData(mixer);
    return status;
  }

  // The size: judged by the bytes that came back, whatever the request said.
  DWORD size = 0;
  DWORD returned = 0;
  // The same control code serves twice: a 4-byte buffer asks for the size of the block, and a
  // buffer of that size then receives the block itself.
  MxdDeviceControl(mixer, IOCTL_MIX_GET_CONFIGURATION, nullptr, 0, &size, sizeof(size), &returned);
  // The size comes from the card, so it is limited before it decides an allocation. Clearing
  // returned skips the second read and leads to the common failure exit with the error just set.
  if (returned == sizeof(size) && (size < MIXER_HEADER_SIZE || size > MIXER_CONFIG_MAX)) {
    SetLastError(ERROR_INVALID_DATA);
    returned = 0;
  }
  if (returned == sizeof(size)) {
    BYTE* block = (BYTE*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, size);
    if (block == nullptr) {
      MxdFreeMixerData(mixer);
      return MMSYSERR_NOMEM;
    }
    // From here the record owns the block, so a failed or short read needs no release of its own.
    mixer->Configuration = block;
    BOOL ok = MxdDeviceControl(mixer, IOCTL_MIX_GET_CONFIGURATION, nullptr, 0, block, size, &returned);
    if (ok && returned == size && MxdAttachConfiguration(mixer, block, size) == MMSYSERR_NOERROR) {
      *record = mixer;
      return MMSYSERR_NOERROR;
    }
    // A short block is a failure even when the request reported none.
    if (ok) SetLastError(ERROR_INVALID_DATA);
  }
  // Taken before the cleanup, whose calls may change the last error.
  status = sndFailureStatus();
  MxdFreeMixerData(mixer);
  return status;
}

// The order matters. The notification thread uses the device handle and the instance lock, so it
// is stopped before either goes away. Only events that were given back are on the list, so no
// request may still be running on this record.
void MxdFreeMixerData(MixerRecord* mixer) {
  MxdFreeMixerThread(mixer);
  // Null means the open was never reached; INVALID_HANDLE_VALUE is what a failed open may leave.
  if (mixer->hDev != nullptr && mixer->hDev != INVALID_HANDLE_VALUE) CloseHandle(mixer->hDev);
  while (mixer->FreeEvents != nullptr) {
    MixerEvent* event = mixer->FreeEvents;
    mixer->FreeEvents = event->Next;
    CloseHandle(event->hEvent);
    HeapFree(hHeap, 0, event);
  }
  DeleteCriticalSection(&mixer->EventLock);
  DeleteCriticalSection(&mixer->InstanceLock);
  if (mixer->Configuration != nullptr) HeapFree(hHeap, 0, mixer->Configuration);
  HeapFree(hHeap, 0, mixer);
}
