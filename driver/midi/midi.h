// MIDI clients: output on the caller's thread, input through a worker thread
// per client that keeps eight reads pending and parses the byte stream.
#pragma once

#include "core/platform.h"
#include "core/kernel.h"

// Play requests carry the raw bytes (METHOD_NEITHER); everything else is buffered.
static_assert((IOCTL_MIDI_PLAY & 3) == METHOD_NEITHER);

// One read of a MIDI input device: a time stamp in 100-ns units, then the bytes.
enum : DWORD {
  MIDI_READ_SIZE = 32,
  MIDI_RECORD_HEADER = 8,
  MIDI_READ_BUFFERS = 8,
};

struct MidiInputRecord {
  BYTE TimeStamp[8];  // signed 64-bit little-endian; bytes, as the record need not be aligned
  BYTE Bytes[MIDI_READ_SIZE - MIDI_RECORD_HEADER];
};
static_assert(sizeof(MidiInputRecord) == MIDI_READ_SIZE);
static_assert(offsetof(MidiInputRecord, Bytes) == MIDI_RECORD_HEADER);

// The input of IOCTL_MIDI_CACHE_PATCHES and IOCTL_MIDI_CACHE_DRUM_PATCHES.
struct MidiCacheRecord {
  DWORD Bank;   // bank, or drum patch number
  DWORD Flags;  // caching flags
  WORD Patches[MIDIPATCHSIZE];
};
static_assert(sizeof(MidiCacheRecord) == 264);
static_assert(offsetof(MidiCacheRecord, Flags) == 4);
static_assert(offsetof(MidiCacheRecord, Patches) == 8);

struct MidiReadBuffer {
  OVERLAPPED Ovl;  // first: the completion routine gets this address back
  DWORD BytesRead;
  MidiReadBuffer* Next;
  DWORD Done;
  BYTE Data[MIDI_READ_SIZE];
};
static_assert(offsetof(MidiReadBuffer, Ovl) == 0);

struct MidiInputState {
  DWORD Started;
  DWORD ShortMsg;
  DWORD LongCount;
  BYTE RunningStatus;
  BYTE InSysex;
  BYTE Failed;
  BYTE BytesNeeded;
  BYTE ByteCount;
  DWORD ReadTime;
  DWORD MsgTime;
  MidiReadBuffer* ReadQueue;
  MidiReadBuffer Buffers[MIDI_READ_BUFFERS];
  // Why input failed while Failed is set: every start answers it, so input is
  // never off behind a success.
  MMRESULT FailStatus;
};

struct MidiClient {
  DWORD DeviceType;
  DWORD_PTR Callback;
  DWORD_PTR Instance;
  HMIDI hMidi;
  HANDLE hDev;
  LPMIDIHDR BufferQueue;
  HANDLE hIoEvent;
  DWORD Request;
  DWORD_PTR RequestArg;
  HANDLE hThread;
  HANDLE hRequestEvent;
  HANDLE hReplyEvent;
  DWORD RequestResult;
  DWORD OpenFlags;
  MidiInputState* Input;
  DWORD LastMsgLength;
  // Serialises the messages of one client when several threads send them.
  CRITICAL_SECTION ClientLock;
};

// An input client's record and its input state come in one allocation.
struct MidiInputClient {
  MidiClient Client;
  MidiInputState State;
};

// Requests to the input worker.
enum : DWORD {
  MIDI_REQUEST_ADD_BUFFER = 1,
  MIDI_REQUEST_SET_STATE = 2,
  MIDI_REQUEST_CLOSE = 4,
};

// Set-state actions, and the states sent to the kernel-mode driver.
enum : DWORD {
  MIDI_ACTION_STOP = 1,
  MIDI_ACTION_START = 3,
  MIDI_ACTION_RESET = 4,
  MIDI_STATE_START = 3,
  MIDI_STATE_STOP = 4,
};

// midi.cpp
MMRESULT midiOpen(DWORD deviceType, DWORD deviceIndex, DWORD_PTR* instance, LPMIDIOPENDESC openDesc,
                  DWORD openFlags);
void midiCleanUp(MidiClient* client);
MMRESULT midiGetDevCaps(DWORD deviceIndex, DWORD deviceType, PVOID buffer, DWORD size);
void midiCallback(MidiClient* client, DWORD message, DWORD_PTR param1, DWORD_PTR param2);
MMRESULT midiOutWrite(const BYTE* bytes, DWORD count, MidiClient* client);
DWORD modMIDIlength(MidiClient* client, DWORD packedMessage);
MMRESULT midiSetState(MidiClient* client, DWORD state);

// midiin.cpp
MMRESULT midiThreadCall(DWORD request, MidiClient* client);
MMRESULT midiInWrite(LPMIDIHDR header, MidiClient* client);
void midiTask(DWORD_PTR client);  // a task of mmTaskCreate: default calling convention
DWORD midiThread(MidiClient* client);
MMRESULT midiInPutBuffer(MidiReadBuffer* buffer, MidiClient* client);
void CALLBACK midiInOvl(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped);
void midiFlush(MidiClient* client);
void midByteRec(MidiClient* client, BYTE byte);
// The bytes of one read record, as midByteRec takes them one by one.
void midParseBytes(MidiClient* client, const BYTE* bytes, DWORD count);
void midBufferWrite(MidiClient* client, BYTE byte);
void midSendPartBuffer(MidiClient* client);
void midFreeQ(MidiClient* client);
