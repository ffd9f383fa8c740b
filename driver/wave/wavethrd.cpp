// The wave worker: one thread per client record that owns the client's queue,
// cuts headers into overlapped transfers, repeats loops and hands headers back
// in queue order. Completion routines run on the worker in its alertable waits,
// so nothing here takes a lock.
#include "wave/wave.h"

#include "core/devio.h"
#include "core/driver.h"
#include "core/kernel.h"

DWORD waveThreadCall(DWORD request, WaveClient* client) {
  client->Request = request;
  SetEvent(client->hRequestEvent);
  WaitForSingleObject(client->hReplyEvent, INFINITE);
  return client->RequestResult;
}

DWORD waveWrite(LPWAVEHDR header, WaveClient* client) {
  header->dwFlags = (header->dwFlags | WHDR_INQUEUE) & ~(DWORD)WHDR_DONE;
  client->RequestArg = (DWORD_PTR)header;
  return waveThreadCall(WAVE_REQUEST_ADD_BUFFER, client);
}

MMRESULT waveSetState(WaveClient* client, DWORD state) {
  DWORD code = state;
  return sndSetHandleData(client->hDev, sizeof(code), &code, IOCTL_WAVE_SET_STATE, client->hIoEvent);
}

static void waveMark(LPWAVEHDR header) { header->dwFlags |= WHDR_COMPLETE; }

// Any transfer in flight points into a queued header.
static BOOL waveInFlight(WaveClient* client) { return client->BytesInFlight != 0 || client->ZeroLengthInFlight != 0; }

// Marks every queued header before the given one; they were written or read
// before it, so their transfers are complete.
static void waveMarkBefore(WaveClient* client, LPWAVEHDR header) {
  for (LPWAVEHDR queued = client->BufferQueue; queued != nullptr && queued != header; queued = queued->lpNext)
    waveMark(queued);
}

static WaveClient* waveTransferClient(WaveTransfer* transfer) { return (WaveClient*)transfer->Header->reserved; }

// An input header counts only the bytes that lie contiguously from its start:
// a read after one that came back short (a stop, a restart that recorded into
// a later read) holds data beyond a gap of bytes never written.
static void waveRecorded(WaveClient* client, WaveTransfer* transfer, DWORD bytes) {
  LPWAVEHDR header = transfer->Header;
  if (client->DeviceType != DEVTYPE_WAVE_IN || transfer->Offset != header->dwBytesRecorded) return;
  DWORD room = header->dwBufferLength - transfer->Offset;
  header->dwBytesRecorded += bytes < room ? bytes : room;
}

// The end of a header's last transfer, as waveOvl and waveLoopOvl share it.
static void waveLastTransferDone(WaveTransfer* transfer, DWORD bytes) {
  LPWAVEHDR header = transfer->Header;
  WaveClient* client = waveTransferClient(transfer);
  waveMark(header);
  if (header->dwFlags & WHDR_BEGINLOOP) waveMarkBefore(client, header);
  if (header->dwBufferLength != 0)
    client->BytesInFlight -= ((header->dwBufferLength - 1) % WAVE_MAX_TRANSFER) + 1;
  else
    client->ZeroLengthInFlight--;
  waveRecorded(client, transfer, bytes);
  HeapFree(hHeap, 0, transfer);
}

void CALLBACK wavePartialOvl(DWORD error, DWORD bytes, LPOVERLAPPED ovl) {
  WaveTransfer* transfer = (WaveTransfer*)ovl;
  WaveClient* client = waveTransferClient(transfer);
  client->BytesInFlight -= WAVE_MAX_TRANSFER;
  waveRecorded(client, transfer, bytes);
  HeapFree(hHeap, 0, transfer);
}

void CALLBACK waveOvl(DWORD error, DWORD bytes, LPOVERLAPPED ovl) {
  WaveTransfer* transfer = (WaveTransfer*)ovl;
  LPWAVEHDR header = transfer->Header;
  WaveClient* client = waveTransferClient(transfer);
  waveLastTransferDone(transfer, bytes);
  // The end of a loop played as its last repetition. When the loop was broken,
  // the headers of that repetition before this one completed through
  // waveLoopOvl and carry no mark; they have all played now.
  if (header->dwFlags & WHDR_ENDLOOP) waveMarkBefore(client, header);
}

void CALLBACK waveLoopOvl(DWORD error, DWORD bytes, LPOVERLAPPED ovl) {
  LPWAVEHDR header = ((WaveTransfer*)ovl)->Header;
  DWORD flags = header->dwFlags;
  waveLastTransferDone((WaveTransfer*)ovl, bytes);
  // The loop plays again: this header keeps no mark, earlier ones keep theirs.
  header->dwFlags = flags;
}

void CALLBACK waveBreakOvl(DWORD error, DWORD bytes, LPOVERLAPPED ovl) {
  WaveClient* client = (WaveClient*)((BYTE*)ovl - offsetof(WaveClient, BreakOvl));
  LPWAVEHDR first = client->BreakHeader;
  client->BreakHeader = nullptr;
  client->ZeroLengthInFlight--;
  // Every header of the broken loop, from its first through the one that ended
  // it, was written before this write; only headers still queued are touched.
  LPWAVEHDR header = client->BufferQueue;
  while (header != nullptr && header != first) header = header->lpNext;
  while (header != nullptr) {
    waveMark(header);
    if (header->dwFlags & WHDR_ENDLOOP) break;
    header = header->lpNext;
  }
}

// Starts the zero-length write whose completion ends a loop broken while its
// last header was part-way submitted. BreakOvl serves one such write at a time.
static BOOL waveStartBreak(WaveClient* client, LPWAVEHDR endHeader) {
  if (client->BreakHeader != nullptr) return FALSE;
  client->BreakOvl = OVERLAPPED{};
  client->BreakHeader = client->LoopHeader;
  if (!WriteFileEx(client->hDev, endHeader->lpData, 0, &client->BreakOvl, waveBreakOvl) &&
      GetLastError() != ERROR_IO_PENDING) {
    client->BreakHeader = nullptr;
    return FALSE;
  }
  client->ZeroLengthInFlight++;
  return TRUE;
}

void waveFreeQ(WaveClient* client) {
  for (LPWAVEHDR header = client->BufferQueue; header != nullptr; header = header->lpNext) waveMark(header);
  client->SubmitHeader = nullptr;
  client->SubmitOffset = 0;
  client->LoopHeader = nullptr;
}

MMRESULT waveStart(WaveClient* client) {
  while (client->SubmitHeader != nullptr) {
    LPWAVEHDR header = client->SubmitHeader;
    DWORD size = header->dwBufferLength - client->SubmitOffset;
    if (size > WAVE_MAX_TRANSFER) size = WAVE_MAX_TRANSFER;
    if (client->BytesInFlight + size > WAVE_MAX_IN_FLIGHT) return MMSYSERR_NOERROR;
    if (size == 0 && client->ZeroLengthInFlight >= WAVE_MAX_ZERO_LENGTH_IN_FLIGHT) return MMSYSERR_NOERROR;

    // The loop state a starting header leads to; it takes effect only once the
    // transfer has started, so a transfer tried again finds the loop unchanged.
    LPWAVEHDR loopHeader = client->LoopHeader;
    DWORD loopsLeft = client->LoopsLeft;
    if (client->SubmitOffset == 0) {
      if ((header->dwFlags & WHDR_BEGINLOOP) && loopHeader != header) {
        loopHeader = header;
        loopsLeft = header->dwLoops != 0 ? header->dwLoops - 1 : 0;
      }
      // The last repetition of a loop runs with no LoopHeader.
      if (loopsLeft == 0) loopHeader = nullptr;
    }

    WaveTransfer* transfer = (WaveTransfer*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(WaveTransfer));
    if (transfer == nullptr) return MMSYSERR_NOMEM;
    transfer->Header = header;
    transfer->Offset = client->SubmitOffset;

    LPOVERLAPPED_COMPLETION_ROUTINE routine;
    if (client->SubmitOffset + size < header->dwBufferLength)
      routine = wavePartialOvl;
    else if (loopHeader != nullptr)
      routine = waveLoopOvl;
    else
      routine = waveOvl;

    BYTE* data = (BYTE*)header->lpData + client->SubmitOffset;
    BOOL started = client->DeviceType == DEVTYPE_WAVE_OUT
                       ? WriteFileEx(client->hDev, data, size, &transfer->Ovl, routine)
                       : ReadFileEx(client->hDev, data, size, &transfer->Ovl, routine);
    if (!started && GetLastError() != ERROR_IO_PENDING) {
      MMRESULT status = sndFailureStatus();
      HeapFree(hHeap, 0, transfer);
      // Transfers still in flight, zero-length ones included, point into the
      // queued headers: the queue is given up only when none is left.
      if (!waveInFlight(client)) waveFreeQ(client);
      return status;
    }

    client->LoopHeader = loopHeader;
    client->LoopsLeft = loopsLeft;
    client->BytesInFlight += size;
    if (size == 0) client->ZeroLengthInFlight++;
    client->SubmitOffset += size;

    if (client->SubmitOffset == header->dwBufferLength) {
      if (client->LoopHeader != nullptr && (header->dwFlags & WHDR_ENDLOOP)) {
        if (client->LoopsLeft != 0) {
          client->LoopsLeft--;
          client->SubmitHeader = client->LoopHeader;
        } else if (waveStartBreak(client, header)) {
          client->LoopHeader = nullptr;
          client->SubmitHeader = header->lpNext;
        }
        // Otherwise this header is submitted again from its start, and with
        // LoopsLeft 0 that repetition ends the loop.
      } else {
        client->SubmitHeader = header->lpNext;
      }
      client->SubmitOffset = 0;
    }
  }
  return MMSYSERR_NOERROR;
}

void waveBlockFinished(LPWAVEHDR header, DWORD message) {
  header->lpNext = nullptr;
  header->dwFlags = (header->dwFlags & ~(DWORD)(WHDR_COMPLETE | WHDR_INQUEUE)) | WHDR_DONE;
  waveCallback((WaveClient*)header->reserved, message, (DWORD_PTR)header);
}

MMRESULT waveCompleteBuffers(WaveClient* client) {
  DWORD message = client->DeviceType == DEVTYPE_WAVE_OUT ? WOM_DONE : WIM_DATA;
  while (client->BufferQueue != nullptr && (client->BufferQueue->dwFlags & WHDR_COMPLETE)) {
    LPWAVEHDR header = client->BufferQueue;
    client->BufferQueue = header->lpNext;
    if (client->BufferQueue == nullptr) client->BufferTail = nullptr;
    waveBlockFinished(header, message);
  }
  return waveStart(client);
}

// Whether the header is in the client's queue. Every queued header but the
// last has a successor and every header leaves the queue with none, so a
// header without one that is not the last is not queued: adding one costs
// the same at any depth. A successor the application left in a header never
// queued is told from a queued one by a walk.
static BOOL waveQueued(WaveClient* client, LPWAVEHDR header) {
  if (header == client->BufferTail) return TRUE;
  if (header->lpNext == nullptr) return FALSE;
  for (LPWAVEHDR queued = client->BufferQueue; queued != nullptr; queued = queued->lpNext)
    if (queued == header) return TRUE;
  return FALSE;
}

static MMRESULT waveAddBuffer(WaveClient* client, LPWAVEHDR header) {
  // A header still queued (its flags cleared by the application) would link
  // the queue into a loop; it stays where it is, untouched.
  if (waveQueued(client, header)) return WAVERR_STILLPLAYING;
  if (client->DeviceType == DEVTYPE_WAVE_IN) header->dwBytesRecorded = 0;
  header->lpNext = nullptr;
  if (client->BufferTail == nullptr)
    client->BufferQueue = header;
  else
    client->BufferTail->lpNext = header;
  client->BufferTail = header;
  if (client->SubmitHeader == nullptr) {
    client->SubmitHeader = header;
    client->SubmitOffset = 0;
  }
  return waveStart(client);
}

// A reset the card refused leaves its transfers pending in the queued
// headers; they are cancelled and waited for before the headers go back.
static void waveCancelTransfers(WaveClient* client) {
  if (!CancelIo(client->hDev)) return;
  while (waveInFlight(client)) SleepEx(INFINITE, TRUE);
}

static MMRESULT waveSetStateRequest(WaveClient* client, DWORD state) {
  MMRESULT result = waveSetState(client, state);

  if (state == WAVE_STATE_RESET) {
    if (result != MMSYSERR_NOERROR && waveInFlight(client)) waveCancelTransfers(client);
    client->LoopHeader = nullptr;
    waveFreeQ(client);
    return MMSYSERR_NOERROR;
  }
  if (client->DeviceType != DEVTYPE_WAVE_IN || result != MMSYSERR_NOERROR) return result;

  if (state == WAVE_STATE_STOP && client->BufferQueue != nullptr) {
    // Each stop completes at least the oldest read; the first header goes back
    // with what it holds once none of its reads is pending.
    LPWAVEHDR first = client->BufferQueue;
    while ((first->dwFlags & WHDR_COMPLETE) == 0 && waveInFlight(client)) {
      waveSetState(client, WAVE_STATE_RECORD);
      result = waveSetState(client, WAVE_STATE_STOP);
      if (result != MMSYSERR_NOERROR) break;
    }
    if (result == MMSYSERR_NOERROR) {
      waveMark(first);
      if (first == client->SubmitHeader) {
        client->SubmitHeader = first->lpNext;
        client->SubmitOffset = 0;
      }
    }
  } else if (state == WAVE_STATE_RECORD) {
    result = waveStart(client);
  }
  return result;
}

static DWORD waveServe(WaveClient* client) {
  switch (client->Request) {
    case WAVE_REQUEST_ADD_BUFFER:
      return waveAddBuffer(client, (LPWAVEHDR)client->RequestArg);
    case WAVE_REQUEST_SET_STATE:
      return waveSetStateRequest(client, (DWORD)client->RequestArg);
    case WAVE_REQUEST_SET_DATA:
      return sndSetHandleData(client->hDev, client->RequestSize, client->RequestData, (DWORD)client->RequestArg,
                              client->hIoEvent);
    case WAVE_REQUEST_GET_DATA:
      return sndGetHandleData(client->hDev, client->RequestSize, client->RequestData, (DWORD)client->RequestArg,
                              client->hIoEvent);
    case WAVE_REQUEST_BREAK_LOOP:
      if (client->LoopHeader != nullptr) client->LoopsLeft = 0;
      return MMSYSERR_NOERROR;
    case WAVE_REQUEST_QUERY_CLOSE:
      return client->BufferQueue != nullptr ? WAVERR_STILLPLAYING : MMSYSERR_NOERROR;
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

// Transfers that completed before a request came are handled before it is
// served: a wait that finds the request's event signalled may leave their
// completions queued.
static void waveDrain(WaveClient* client) {
  BOOL ran = FALSE;
  while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) ran = TRUE;
  if (ran) waveCompleteBuffers(client);
}

void waveThread(DWORD_PTR param) {
  WaveClient* client = (WaveClient*)param;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  SetEvent(client->hReplyEvent);

  DWORD wait = WaitForSingleObject(client->hRequestEvent, INFINITE);
  while (wait == WAIT_OBJECT_0) {
    waveDrain(client);
    client->RequestResult = waveServe(client);
    client->Request = WAVE_REQUEST_NONE;
    waveCompleteBuffers(client);
    SetEvent(client->hReplyEvent);
    // Completions arrive here; every wake returns what is done and refills the pipe.
    do {
      wait = WaitForSingleObjectEx(client->hRequestEvent, INFINITE, TRUE);
      if (wait != WAIT_IO_COMPLETION) break;
      waveCompleteBuffers(client);
      // A card that finishes transfers as they start (zero-length writes, a
      // looping header on a fast card) has new completions queued after every
      // pass, and the alertable wait runs those before it looks at the event:
      // a waiting request would never be served.
      if (WaitForSingleObject(client->hRequestEvent, 0) == WAIT_OBJECT_0) wait = WAIT_OBJECT_0;
    } while (wait == WAIT_IO_COMPLETION);
  }
  // Only a failed wait ends the worker: its events are gone.
}
