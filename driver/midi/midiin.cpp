// MIDI input: the worker thread of a client, its eight pending reads, the byte
// parser and the collection of system exclusive messages into client buffers.
// Everything here but midiThreadCall and midiInWrite runs on the worker, so the
// input state needs no lock. Nothing is allocated while input runs.
#include "midi/midi.h"

#include "core/devio.h"

#include <cstring>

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
      if (count > MIDI_RECORD_HEADER) {
        midParseBytes(client, buffer->Data + MIDI_RECORD_HEADER, count - MIDI_RECORD_HEADER);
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

// What a system status byte starts. The parser's state is the message under
// way (ByteCount > 0), a system exclusive message (InSysex), or neither.
enum MidAction : BYTE {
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

// The data bytes of a channel message (running status applies to all), by the
// low three bits of its status byte's high nibble, 0x8n-0xEn.
static const BYTE midChannelDataBytes[8] = {
    2,  // 0x8n note off
    2,  // 0x9n note on
    2,  // 0xAn key pressure
    2,  // 0xBn control change
    1,  // 0xCn program change
    1,  // 0xDn channel pressure
    2,  // 0xEn pitch bend
    0,  // 0xFn: system messages, below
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

// The parser's state while it runs over a read record: a copy the compiler
// keeps in registers, written back once the record is parsed. The routines
// that hand bytes to client buffers read the message time from the record,
// so it is stored before each of them.
struct MidParser {
  DWORD ShortMsg;
  DWORD ReadTime;
  DWORD MsgTime;
  BYTE RunningStatus;
  BYTE InSysex;
  BYTE BytesNeeded;
  BYTE ByteCount;
};

static inline MidParser midLoadParser(const MidiInputState* input) {
  MidParser p;
  p.ShortMsg = input->ShortMsg;
  p.ReadTime = input->ReadTime;
  p.MsgTime = input->MsgTime;
  p.RunningStatus = input->RunningStatus;
  p.InSysex = input->InSysex;
  p.BytesNeeded = input->BytesNeeded;
  p.ByteCount = input->ByteCount;
  return p;
}

static inline void midStoreParser(MidiInputState* input, const MidParser& p) {
  input->ShortMsg = p.ShortMsg;
  input->MsgTime = p.MsgTime;
  input->RunningStatus = p.RunningStatus;
  input->InSysex = p.InSysex;
  input->BytesNeeded = p.BytesNeeded;
  input->ByteCount = p.ByteCount;
}

static inline void midSysexWrite(MidiClient* client, const MidParser& p, BYTE byte) {
  // The usual byte only lands in the buffer, which stays queued.
  MidiInputState* input = client->Input;
  LPMIDIHDR header = client->BufferQueue;
  if (header != NULL && byte < 0x80 && input->LongCount + 1 < header->dwBufferLength) {
    header->lpData[input->LongCount++] = (CHAR)byte;
    return;
  }
  input->MsgTime = p.MsgTime;
  midBufferWrite(client, byte);
}

// A status byte ends what was under way: a system exclusive message is
// returned as broken, an incomplete short message reported.
static inline void midEndMessage(MidiClient* client, MidParser& p) {
  if (p.ShortMsg != 0) {
    midiCallback(client, MIM_ERROR, p.ShortMsg, p.MsgTime);
    p.ShortMsg = 0;
  }
}

static inline void midSystemStatus(MidiClient* client, MidParser& p, BYTE status, const MidStatusRow* row) {
  if (p.InSysex) {
    p.InSysex = 0;
    if (row->Action == MID_SYSEXEND) {
      midSysexWrite(client, p, status);
      return;
    }
    midSysexWrite(client, p, MID_ABORT);
  }
  midEndMessage(client, p);
  p.RunningStatus = 0;
  p.MsgTime = p.ReadTime;
  switch (row->Action) {
    case MID_SYSEX:
      p.InSysex = 1;
      p.ByteCount = 0;
      midSysexWrite(client, p, status);
      break;
    case MID_COMMON:
      p.ShortMsg = status;
      p.BytesNeeded = row->DataBytes;
      p.ByteCount = 1;
      break;
    case MID_SINGLE:
      midiCallback(client, MIM_DATA, status, p.MsgTime);
      p.ByteCount = 0;
      break;
    case MID_SYSEXEND:  // outside a system exclusive message
      midiCallback(client, MIM_ERROR, status, p.MsgTime);
      p.ByteCount = 0;
      break;
  }
}

static inline void midChannelStatus(MidiClient* client, MidParser& p, BYTE status) {
  if (p.InSysex) {
    p.InSysex = 0;
    midSysexWrite(client, p, MID_ABORT);
  }
  midEndMessage(client, p);
  p.RunningStatus = status;
  p.MsgTime = p.ReadTime;
  p.ShortMsg = status;
  p.ByteCount = 1;
  p.BytesNeeded = midChannelDataBytes[(status >> 4) & 7];
}

// A data byte that belongs to no short message under way.
static inline void midStrayDataByte(MidiClient* client, const MidParser& p, BYTE data) {
  if (p.InSysex) {
    midSysexWrite(client, p, data);
  } else {
    midiCallback(client, MIM_ERROR, data, p.MsgTime);
  }
}

// The data bytes of a system exclusive message that follow bytes[*at], into
// the client's buffer while it has room for more than one: the usual run of
// them is copied eight bytes at a time. *at is left at the first byte not taken.
static inline void midSysexRun(MidiClient* client, const BYTE* bytes, DWORD count, DWORD* at) {
  LPMIDIHDR header = client->BufferQueue;
  if (header == NULL) {
    return;
  }
  MidiInputState* input = client->Input;
  const DWORD used = input->LongCount;
  // The byte that fills the buffer goes through midBufferWrite, which returns it.
  if (used + 1 >= header->dwBufferLength) {
    return;
  }
  DWORD room = header->dwBufferLength - 1 - used;
  DWORD left = count - *at;
  const DWORD most = left < room ? left : room;
  const BYTE* from = bytes + *at;
  BYTE* to = (BYTE*)header->lpData + used;
  DWORD taken = 0;
  // A word with no high bit set holds eight data bytes.
  for (; most - taken >= 8; taken += 8) {
    ULONGLONG word;
    std::memcpy(&word, from + taken, sizeof word);
    if (word & 0x8080808080808080ull) {
      break;
    }
    std::memcpy(to + taken, &word, sizeof word);
  }
  while (taken < most && from[taken] < 0x80) {
    to[taken] = from[taken];
    taken++;
  }
  input->LongCount = used + taken;
  *at += taken;
}

static inline void midDataByte(MidiClient* client, MidParser& p, BYTE data) {
  // Inside a system exclusive message no short message is under way
  // (ByteCount is 0), so one test serves the usual data byte.
  if ((p.ByteCount == 0) | (p.BytesNeeded == 0)) {
    midStrayDataByte(client, p, data);
    return;
  }
  if (p.RunningStatus != 0 && p.ByteCount == 1) {
    p.ShortMsg |= p.RunningStatus;
    p.MsgTime = p.ReadTime;
  }
  p.ShortMsg += (DWORD)data << (8 * p.ByteCount);
  p.ByteCount++;
  p.BytesNeeded--;
  if (p.BytesNeeded == 0) {
    midiCallback(client, MIM_DATA, p.ShortMsg, p.MsgTime);
    p.ShortMsg = 0;
    if (p.RunningStatus != 0) {
      p.BytesNeeded = p.ByteCount - 1;
      p.ByteCount = 1;
    } else {
      p.ByteCount = 0;
    }
  }
}

static inline void midParseByte(MidiClient* client, MidParser& p, BYTE byte) {
  if (byte < 0x80) {
    midDataByte(client, p, byte);
    return;
  }
  if (byte < 0xF0) {
    midChannelStatus(client, p, byte);
    return;
  }
  const MidStatusRow* row = &midSystemRows[byte & 0x0F];
  if (row->Action == MID_REALTIME) {
    midiCallback(client, MIM_DATA, byte, p.ReadTime);
    return;
  }
  midSystemStatus(client, p, byte, row);
}

// Whole channel messages under running status, most of a busy stream: while
// the record holds every data byte of the next message, it goes out at once,
// its packed form built from the bytes, with none of the per-byte state. The
// way is open when a running status is in force and no data byte of the next
// message has come (ByteCount 1); ShortMsg then holds the status or nothing,
// so the message is the status and its data bytes, stamped with this read's
// time as its first data byte would stamp it. Answers the first byte not taken.
static inline DWORD midRunningMessages(MidiClient* client, MidParser& p, const BYTE* bytes, DWORD count,
                                       DWORD i) {
  if (p.RunningStatus == 0 || p.ByteCount != 1) {
    return i;
  }
  const DWORD status = p.RunningStatus;
  const DWORD first = i;
  if (p.BytesNeeded == 2) {
    for (; count - i >= 2; i += 2) {
      const DWORD data1 = bytes[i];
      const DWORD data2 = bytes[i + 1];
      if ((data1 | data2) & 0x80) {
        break;
      }
      midiCallback(client, MIM_DATA, status | data1 << 8 | data2 << 16, p.ReadTime);
    }
  } else if (p.BytesNeeded == 1) {
    for (; i < count && bytes[i] < 0x80; i++) {
      midiCallback(client, MIM_DATA, status | (DWORD)bytes[i] << 8, p.ReadTime);
    }
  }
  if (i != first) {
    p.ShortMsg = 0;
    p.MsgTime = p.ReadTime;
  }
  return i;
}

// Only requests start and stop input, and none is served while a record is
// parsed: whether input is started holds for the whole record.
void midParseBytes(MidiClient* client, const BYTE* bytes, DWORD count) {
  MidiInputState* input = client->Input;
  if (!input->Started) {
    return;
  }
  MidParser p = midLoadParser(input);
  DWORD i = midRunningMessages(client, p, bytes, count, 0);
  while (i < count) {
    BYTE byte = bytes[i++];
    if (byte < 0x80 && ((p.ByteCount == 0) | (p.BytesNeeded == 0))) {
      midStrayDataByte(client, p, byte);
      if (p.InSysex) {
        midSysexRun(client, bytes, count, &i);
      }
      continue;
    }
    midParseByte(client, p, byte);
    // A channel status byte, a message completed under running status or a
    // real-time byte between two messages opens the way for whole messages.
    i = midRunningMessages(client, p, bytes, count, i);
  }
  midStoreParser(input, p);
}

void midByteRec(MidiClient* client, BYTE byte) { midParseBytes(client, &byte, 1); }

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
