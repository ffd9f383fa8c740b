// MIDI input: the worker thread of a client, its eight pending reads, the byte
// parser and the collection of system exclusive messages into client buffers.
// Everything here but midiThreadCall and midiInWrite runs on the worker, so the
// input state needs no lock. Nothing is allocated while input runs.
#include "midi/midi.h"

#include "core/devio.h"

// Passed to midBufferWrite instead of a byte: return the buffer as broken. As a
// real-time byte, 0xFF never reaches it as data.
enum : BYTE { MID_ABORT = 0xFF };

// ---- Request handoff (caller's thread) ----

MMRESULT midiThreadCall(DWORD request, MidiClient* client) {
  client->Request = request;
  SetEvent(client->hRequestEvent);
  WaitForSingleObject(client->hReplyEvent, INFINITE);
  return client->RequestResult;
}

MMRESULT midiInWrite(LPMIDIHDR header, MidiClient* client) {
  header->dwFlags |= MHDR_INQUEUE;
  header->dwFlags &= ~(DWORD)MHDR_DONE;
  client->RequestArg = (DWORD_PTR)header;
  return midiThreadCall(MIDI_REQUEST_ADD_BUFFER, client);
}

// ---- Reads ----

void CALLBACK midiInOvl(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped) {
  // A failed or cancelled read is handled like any other, with its count.
  MidiReadBuffer* buffer = (MidiReadBuffer*)overlapped;
  buffer->BytesRead = bytesTransferred;
  buffer->Done = 1;
}

MMRESULT midiInPutBuffer(MidiReadBuffer* buffer, MidiClient* client) {
  if (!ReadFileEx(client->hDev, buffer->Data, MIDI_READ_SIZE, &buffer->Ovl, midiInOvl) &&
      GetLastError() != ERROR_IO_PENDING) {
    // Never success: a read taken for issued would be waited for without end.
    return sndFailureStatus();
  }
  // Its completion can only run in a later alertable wait of this thread, so
  // it always finds the buffer queued.
  buffer->Next = NULL;
  MidiReadBuffer** tail = &client->Input->ReadQueue;
  while (*tail != NULL) {
    tail = &(*tail)->Next;
  }
  *tail = buffer;
  return MMSYSERR_NOERROR;
}

static BOOL midiReadOutstanding(MidiInputState* input, MidiReadBuffer* buffer) {
  for (MidiReadBuffer* read = input->ReadQueue; read != NULL; read = read->Next) {
    if (read == buffer) {
      return TRUE;
    }
  }
  return FALSE;
}

static LONGLONG midiReadStamp(const BYTE* data) {
  ULONGLONG stamp = 0;
  for (int i = 7; i >= 0; i--) {
    stamp = (stamp << 8) | data[i];
  }
  return (LONGLONG)stamp;
}

void midiFlush(MidiClient* client) {
  MidiInputState* input = client->Input;
  if (client->DeviceType != DEVTYPE_MIDI_IN || input == NULL) {
    return;
  }
  // Strictly in issue order: a later read that has completed waits for the earlier ones.
  while (input->ReadQueue != NULL && input->ReadQueue->Done) {
    MidiReadBuffer* buffer = input->ReadQueue;
    buffer->Done = 0;
    input->ReadQueue = buffer->Next;

    DWORD count = buffer->BytesRead;
    if (count > MIDI_READ_SIZE) {
      count = MIDI_READ_SIZE;
    }
    // A read that did not bring a whole time stamp (a cancelled one) leaves
    // the previous stamp in the buffer; the time stays where it was.
    if (count >= MIDI_RECORD_HEADER) {
      input->ReadTime = (DWORD)(midiReadStamp(buffer->Data) / 10000);
    }
    if (!input->Failed) {
      for (DWORD i = MIDI_RECORD_HEADER; i < count; i++) {
        midByteRec(client, buffer->Data[i]);
      }
      if (input->Started) {
        MMRESULT status = midiInPutBuffer(buffer, client);
        if (status != MMSYSERR_NOERROR) {
          // Input is off from here on; the next start answers why.
          input->Failed = 1;
          input->FailStatus = status;
        }
      }
    }
  }
}

// ---- Client buffers ----

static void midReturnBuffer(MidiClient* client, DWORD message) {
  MidiInputState* input = client->Input;
  LPMIDIHDR header = client->BufferQueue;
  client->BufferQueue = header->lpNext;
  header->dwBytesRecorded = input->LongCount;
  input->LongCount = 0;
  header->dwFlags |= MHDR_DONE;
  header->dwFlags &= ~(DWORD)MHDR_INQUEUE;
  midiCallback(client, message, (DWORD_PTR)header, input->MsgTime);
}

void midBufferWrite(MidiClient* client, BYTE byte) {
  MidiInputState* input = client->Input;
  LPMIDIHDR header = client->BufferQueue;
  if (header == NULL) {
    return;  // no buffer: the byte is lost
  }
  if (byte == MID_ABORT) {
    midReturnBuffer(client, MIM_LONGERROR);
    return;
  }
  // Buffers of length 0 are refused when added; the bound is kept here all the same.
  if (input->LongCount < header->dwBufferLength) {
    header->lpData[input->LongCount] = (CHAR)byte;
    input->LongCount++;
  }
  if (byte == 0xF7 || input->LongCount >= header->dwBufferLength) {
    midReturnBuffer(client, MIM_LONGDATA);
  }
}

void midSendPartBuffer(MidiClient* client) {
  if (client->BufferQueue == NULL || client->Input->LongCount == 0) {
    return;
  }
  midReturnBuffer(client, MIM_LONGERROR);
}

void midFreeQ(MidiClient* client) {
  MidiInputState* input = client->Input;
  LPMIDIHDR header = client->BufferQueue;
  client->BufferQueue = NULL;
  input->LongCount = 0;
  while (header != NULL) {
    LPMIDIHDR next = header->lpNext;
    header->dwFlags |= MHDR_DONE;
    header->dwFlags &= ~(DWORD)MHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    midiCallback(client, MIM_LONGDATA, (DWORD_PTR)header, input->ReadTime);
    header = next;
  }
}

// ---- Parser ----

// What a status byte starts. The parser's state is the message under way
// (ByteCount > 0), a system exclusive message (InSysex), or neither.
enum MidAction : BYTE {
  MID_CHANNEL,   // channel message; running status applies
  MID_SYSEX,     // start of system exclusive
  MID_COMMON,    // system common message with data bytes
  MID_SINGLE,    // system common message of one byte
  MID_SYSEXEND,  // end of system exclusive
  MID_REALTIME,  // anywhere, even inside another message, which it leaves alone
};

struct MidStatusRow {
  BYTE Action;
  BYTE DataBytes;
};

// Channel status by its high nibble, 0x8n-0xEn.
static const MidStatusRow midChannelRows[7] = {
    {MID_CHANNEL, 2},  // 0x8n note off
    {MID_CHANNEL, 2},  // 0x9n note on
    {MID_CHANNEL, 2},  // 0xAn key pressure
    {MID_CHANNEL, 2},  // 0xBn control change
    {MID_CHANNEL, 1},  // 0xCn program change
    {MID_CHANNEL, 1},  // 0xDn channel pressure
    {MID_CHANNEL, 2},  // 0xEn pitch bend
};

// System messages, 0xF0-0xFF.
static const MidStatusRow midSystemRows[16] = {
    {MID_SYSEX, 0},     // 0xF0 system exclusive
    {MID_COMMON, 1},    // 0xF1 time code quarter frame
    {MID_COMMON, 2},    // 0xF2 song position
    {MID_COMMON, 1},    // 0xF3 song select
    {MID_SINGLE, 0},    // 0xF4 undefined
    {MID_SINGLE, 0},    // 0xF5 undefined
    {MID_SINGLE, 0},    // 0xF6 tune request
    {MID_SYSEXEND, 0},  // 0xF7 end of exclusive
    {MID_REALTIME, 0},  // 0xF8 timing clock
    {MID_REALTIME, 0},  // 0xF9 undefined
    {MID_REALTIME, 0},  // 0xFA start
    {MID_REALTIME, 0},  // 0xFB continue
    {MID_REALTIME, 0},  // 0xFC stop
    {MID_REALTIME, 0},  // 0xFD undefined
    {MID_REALTIME, 0},  // 0xFE active sensing
    {MID_REALTIME, 0},  // 0xFF system reset
};

// A status byte ends what was under way: a system exclusive message is
// returned as broken, an incomplete short message reported.
static void midEndMessage(MidiClient* client) {
  MidiInputState* input = client->Input;
  if (input->ShortMsg != 0) {
    midiCallback(client, MIM_ERROR, input->ShortMsg, input->MsgTime);
    input->ShortMsg = 0;
  }
}

static void midSystemStatus(MidiClient* client, BYTE status, const MidStatusRow* row) {
  MidiInputState* input = client->Input;
  if (input->InSysex) {
    input->InSysex = 0;
    if (row->Action == MID_SYSEXEND) {
      midBufferWrite(client, status);
      return;
    }
    midBufferWrite(client, MID_ABORT);
  }
  midEndMessage(client);
  input->RunningStatus = 0;
  input->MsgTime = input->ReadTime;
  switch (row->Action) {
    case MID_SYSEX:
      input->InSysex = 1;
      input->ByteCount = 0;
      midBufferWrite(client, status);
      break;
    case MID_COMMON:
      input->ShortMsg = status;
      input->BytesNeeded = row->DataBytes;
      input->ByteCount = 1;
      break;
    case MID_SINGLE:
      midiCallback(client, MIM_DATA, status, input->MsgTime);
      input->ByteCount = 0;
      break;
    case MID_SYSEXEND:  // outside a system exclusive message
      midiCallback(client, MIM_ERROR, status, input->MsgTime);
      input->ByteCount = 0;
      break;
  }
}

static void midChannelStatus(MidiClient* client, BYTE status, const MidStatusRow* row) {
  MidiInputState* input = client->Input;
  if (input->InSysex) {
    input->InSysex = 0;
    midBufferWrite(client, MID_ABORT);
  }
  midEndMessage(client);
  input->RunningStatus = status;
  input->MsgTime = input->ReadTime;
  input->ShortMsg = status;
  input->ByteCount = 1;
  input->BytesNeeded = row->DataBytes;
}

static void midDataByte(MidiClient* client, BYTE data) {
  MidiInputState* input = client->Input;
  if (input->InSysex) {
    midBufferWrite(client, data);
    return;
  }
  if (input->ByteCount == 0 || input->BytesNeeded == 0) {
    // No message under way: a stray byte, stamped with the last message's time.
    midiCallback(client, MIM_ERROR, data, input->MsgTime);
    return;
  }
  // A channel message takes the time of the read that carried its first data byte.
  if (input->RunningStatus != 0 && input->ByteCount == 1) {
    input->ShortMsg |= input->RunningStatus;
    input->MsgTime = input->ReadTime;
  }
  input->ShortMsg += (DWORD)data << (8 * input->ByteCount);
  input->ByteCount++;
  input->BytesNeeded--;
  if (input->BytesNeeded == 0) {
    midiCallback(client, MIM_DATA, input->ShortMsg, input->MsgTime);
    input->ShortMsg = 0;
    if (input->RunningStatus != 0) {
      input->BytesNeeded = input->ByteCount - 1;
      input->ByteCount = 1;
    } else {
      input->ByteCount = 0;
    }
  }
}

void midByteRec(MidiClient* client, BYTE byte) {
  MidiInputState* input = client->Input;
  if (!input->Started) {
    return;
  }
  if (byte < 0x80) {
    midDataByte(client, byte);
    return;
  }
  const MidStatusRow* row = byte >= 0xF0 ? &midSystemRows[byte & 0x0F] : &midChannelRows[(byte >> 4) - 8];
  switch (row->Action) {
    case MID_REALTIME:
      midiCallback(client, MIM_DATA, byte, input->ReadTime);
      break;
    case MID_CHANNEL:
      midChannelStatus(client, byte, row);
      break;
    default:
      midSystemStatus(client, byte, row);
      break;
  }
}

// ---- Set-state actions ----

static void midiStart(MidiClient* client) {
  MidiInputState* input = client->Input;
  // Failed input does not start again until a reset; the start says so
  // rather than answering success for input that is off.
  if (input->Failed) {
    client->RequestResult = input->FailStatus;
    return;
  }
  if (input->Started) {
    return;
  }
  MMRESULT failure = MMSYSERR_NOERROR;
  for (DWORD i = 0; i < MIDI_READ_BUFFERS; i++) {
    // A read still pending from a stop that the kernel-mode driver refused
    // must not be issued a second time.
    if (midiReadOutstanding(input, &input->Buffers[i])) {
      continue;
    }
    MMRESULT status = midiInPutBuffer(&input->Buffers[i], client);
    if (status != MMSYSERR_NOERROR) {
      failure = status;
      input->Failed = 1;
      break;
    }
  }
  // Started before the state goes out, so that reads the device completes
  // while it answers are parsed and issued again rather than lost.
  input->Started = 1;
  MMRESULT status = midiSetState(client, MIDI_STATE_START);
  if (status != MMSYSERR_NOERROR) {
    input->Started = 0;
    input->Failed = 1;
  }
  // The first failure is the answer: a read that could not be issued is not
  // hidden behind the state request's success.
  if (failure == MMSYSERR_NOERROR) {
    failure = status;
  }
  if (failure != MMSYSERR_NOERROR) {
    input->FailStatus = failure;
  }
  client->RequestResult = failure;
}

static void midiStop(MidiClient* client) {
  MidiInputState* input = client->Input;
  if (!input->Started) {
    return;
  }
  // The device completes every pending read before it answers state 4;
  // midiSetState takes them off the queue, and their bytes are dropped.
  input->Started = 0;
  MMRESULT status = midiSetState(client, MIDI_STATE_STOP);
  client->RequestResult = status;
  if (status == MMSYSERR_NOERROR) {
    midSendPartBuffer(client);
  }
}

static void midiReset(MidiClient* client) {
  MidiInputState* input = client->Input;
  if (input->Started) {
    input->Started = 0;
    MMRESULT status = midiSetState(client, MIDI_STATE_STOP);
    client->RequestResult = status;
    if (status == MMSYSERR_NOERROR) {
      input->Failed = 0;
      input->FailStatus = MMSYSERR_NOERROR;
      midSendPartBuffer(client);
    }
  }
  midFreeQ(client);
}

// At close no read may be left that could write into the record once it is
// freed: cancel them and wait until each has completed.
static void midiEndReads(MidiClient* client) {
  MidiInputState* input = client->Input;
  if (input->ReadQueue == NULL) {
    return;
  }
  if (CancelIo(client->hDev)) {
    for (;;) {
      BOOL pending = FALSE;
      for (MidiReadBuffer* read = input->ReadQueue; read != NULL; read = read->Next) {
        if (!read->Done) {
          pending = TRUE;
        }
      }
      if (!pending) {
        break;
      }
      SleepEx(INFINITE, TRUE);
    }
  }
  for (MidiReadBuffer* read = input->ReadQueue; read != NULL; read = read->Next) {
    read->Done = 0;
  }
  input->ReadQueue = NULL;
}

static MMRESULT midiQueueBuffer(MidiClient* client, LPMIDIHDR header) {
  // A header that is queued already (its flag cleared behind our back) would
  // link the queue into a loop; it stays where it is. The header is
  // byte-packed: its link is reached through the header, never by address.
  LPMIDIHDR last = NULL;
  for (LPMIDIHDR queued = client->BufferQueue; queued != NULL; queued = queued->lpNext) {
    if (queued == header) {
      return MIDIERR_STILLPLAYING;
    }
    last = queued;
  }
  header->lpNext = NULL;
  if (last == NULL) {
    client->BufferQueue = header;
  } else {
    last->lpNext = header;
  }
  return MMSYSERR_NOERROR;
}

// ---- Worker ----

// Reads that completed before a request came are parsed before it is served,
// as input stood when they arrived: a wait that finds the request's event
// signalled may leave their completions queued.
static void midiDrain(MidiClient* client) {
  sndRunDueRoutines();
  midiFlush(client);
}

DWORD midiThread(MidiClient* client) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  SetEvent(client->hReplyEvent);
  if (WaitForSingleObject(client->hRequestEvent, INFINITE) != WAIT_OBJECT_0) {
    return 0;
  }
  for (;;) {
    BOOL closed = FALSE;
    client->RequestResult = MMSYSERR_NOERROR;
    switch (client->Request) {
      case MIDI_REQUEST_ADD_BUFFER:
        client->RequestResult = midiQueueBuffer(client, (LPMIDIHDR)client->RequestArg);
        break;
      case MIDI_REQUEST_SET_STATE:
        switch (client->RequestArg) {
          case MIDI_ACTION_START:
            midiStart(client);
            break;
          case MIDI_ACTION_STOP:
            midiStop(client);
            break;
          case MIDI_ACTION_RESET:
            midiReset(client);
            break;
        }
        break;
      case MIDI_REQUEST_CLOSE:
        // Queued buffers must come back through a reset first.
        if (client->BufferQueue != NULL) {
          client->RequestResult = MIDIERR_STILLPLAYING;
        } else {
          midiEndReads(client);
          closed = TRUE;
        }
        break;
    }
    client->Request = 0;
    midiFlush(client);
    SetEvent(client->hReplyEvent);
    if (closed) {
      return 1;  // the caller frees the record once this thread has ended
    }
    DWORD wait;
    for (;;) {
      wait = WaitForSingleObjectEx(client->hRequestEvent, INFINITE, TRUE);
      if (wait != WAIT_IO_COMPLETION) {
        break;
      }
      midiFlush(client);
      // A port that completes reads as they are issued queues completions
      // after every pass, and an alertable wait may run those before it looks
      // at the event: look at it between passes, or a request would wait for
      // the port to fall silent.
      if (WaitForSingleObject(client->hRequestEvent, 0) == WAIT_OBJECT_0) {
        wait = WAIT_OBJECT_0;
        break;
      }
    }
    if (wait != WAIT_OBJECT_0) {
      return 0;
    }
    midiDrain(client);
  }
}

void midiTask(DWORD_PTR client) {
  midiThread((MidiClient*)client);
}
