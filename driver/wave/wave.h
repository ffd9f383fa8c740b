// Wave audio: the per-client record, the worker's requests and the routines
// the entry points and the worker share.
#pragma once

#include "core/platform.h"

#include <cstddef>

// One open wave device of one application. Records are never freed: a closed
// record keeps its events and worker for the next open of the same device.
struct WaveClient {
  WaveClient* Next;
  DWORD DeviceId;
  DWORD DeviceType;
  DWORD_PTR Callback;
  DWORD_PTR Instance;
  DWORD OpenFlags;
  HWAVE hWave;
  DWORD Flags;
  HANDLE hDev;  // INVALID_HANDLE_VALUE while the record is free
  LPWAVEHDR BufferQueue;
  LPWAVEHDR BufferTail;  // the last header of BufferQueue, null with it
  LPWAVEHDR SubmitHeader;
  DWORD SubmitOffset;
  DWORD BytesInFlight;
  LPWAVEHDR LoopHeader;
  DWORD LoopsLeft;
  OVERLAPPED BreakOvl;     // the zero-length write that ends a broken loop
  LPWAVEHDR BreakHeader;   // non-null while that write is in flight
  HANDLE hIoEvent;
  DWORD Request;
  DWORD_PTR RequestArg;
  PVOID RequestData;
  DWORD RequestSize;
  HANDLE hRequestEvent;
  HANDLE hReplyEvent;
  HANDLE hThread;
  DWORD RequestResult;
  // Zero-length transfers (of empty headers, and the break write) in flight;
  // BytesInFlight does not show them.
  DWORD ZeroLengthInFlight;
};

// One overlapped read or write; freed by its completion routine.
struct WaveTransfer {
  OVERLAPPED Ovl;
  LPWAVEHDR Header;
  DWORD Offset;  // where in the header the transfer's data lies
};

// BreakOvl and BreakHeader have the shape of a WaveTransfer.
static_assert(offsetof(WaveClient, BreakHeader) - offsetof(WaveClient, BreakOvl) == offsetof(WaveTransfer, Header));

enum : DWORD {
  WAVE_CLIENT_LOW_PRIORITY = 0x1,  // Flags bit 0
  WHDR_COMPLETE = 0x80000000,      // the worker's completed mark in dwFlags
  WAVE_MAX_TRANSFER = 8192,
  WAVE_MAX_IN_FLIGHT = 40960,
  // Zero-length transfers use no in-flight bytes: without a limit of their own
  // a looping empty header would be submitted without end in one pass.
  WAVE_MAX_ZERO_LENGTH_IN_FLIGHT = 32,
};

// Requests to the worker.
enum : DWORD {
  WAVE_REQUEST_NONE = 0,
  WAVE_REQUEST_ADD_BUFFER = 1,
  WAVE_REQUEST_SET_STATE = 2,
  WAVE_REQUEST_SET_DATA = 3,
  WAVE_REQUEST_GET_DATA = 4,
  WAVE_REQUEST_BREAK_LOOP = 5,
  WAVE_REQUEST_QUERY_CLOSE = 6,
};

// Input of IOCTL_WAVE_SET_STATE.
enum : DWORD {
  WAVE_STATE_STOP = 1,
  WAVE_STATE_PLAY = 2,
  WAVE_STATE_RECORD = 3,
  WAVE_STATE_RESET = 4,
};

// The input message that marks a client low-priority, in both of its forms.
enum : DWORD { WIDM_LOW_PRIORITY = 0x4093, WIDM_LOW_PRIORITY_EXT = 0xFFFF4093 };

// Position record of IOCTL_WAVE_GET_POSITION.
struct WavePosition {
  DWORD SampleCount;
  DWORD ByteCount;
};
static_assert(sizeof(WavePosition) == 8 && offsetof(WavePosition, ByteCount) == 4);

extern WaveClient* WaveHandleList;

// Entry side (wavemsg.cpp).
MMRESULT waveOpen(DWORD deviceType, DWORD deviceId, DWORD_PTR* instanceSlot, LPWAVEOPENDESC openDesc,
                  DWORD openFlags);
void waveCleanUp(WaveClient* client);
MMRESULT waveClose(WaveClient* client);
MMRESULT waveGetDevCaps(DWORD deviceId, DWORD deviceType, PVOID buffer, DWORD size);
MMRESULT waveGetPos(WaveClient* client, LPMMTIME time, DWORD size);
void waveCallback(WaveClient* client, DWORD message, DWORD_PTR param1);

// Worker side (wavethrd.cpp).
DWORD waveThreadCall(DWORD request, WaveClient* client);
DWORD waveWrite(LPWAVEHDR header, WaveClient* client);
MMRESULT waveSetState(WaveClient* client, DWORD state);
void waveThread(DWORD_PTR client);  // a task of mmTaskCreate: default calling convention
MMRESULT waveStart(WaveClient* client);
MMRESULT waveCompleteBuffers(WaveClient* client);
void waveBlockFinished(LPWAVEHDR header, DWORD message);
void waveFreeQ(WaveClient* client);
void CALLBACK wavePartialOvl(DWORD error, DWORD bytes, LPOVERLAPPED ovl);
void CALLBACK waveOvl(DWORD error, DWORD bytes, LPOVERLAPPED ovl);
void CALLBACK waveLoopOvl(DWORD error, DWORD bytes, LPOVERLAPPED ovl);
void CALLBACK waveBreakOvl(DWORD error, DWORD bytes, LPOVERLAPPED ovl);
