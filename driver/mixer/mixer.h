// The mixer: the per-device record with the card's mixer description, the
// queries answered from it, and the clients called back on changes.
#pragma once

#include "core/platform.h"
#include "core/kernel.h"

#include <cstddef>

// ---- The mixer configuration as the kernel-mode driver delivers it ----

enum : DWORD {
  MIXER_HEADER_SIZE = 32,
  MIXER_LINE_SIZE = 28,
  MIXER_CONTROL_SIZE = 68,
  MIXER_LISTTEXT_SIZE = 12,
  MIXER_NOTIFY_SIZE = 16,
};

// No card describes its mixer in more; a larger size is an error, not a block.
enum : DWORD { MIXER_CONFIG_MAX = 1024 * 1024 };

struct MixerConfigHeader {
  DWORD TotalLength;
  WORD Mid;
  WORD Pid;
  DWORD DriverVersion;
  DWORD ProductNameId;
  DWORD Support;
  DWORD Destinations;
  DWORD Lines;
  DWORD Controls;
};
static_assert(sizeof(MixerConfigHeader) == MIXER_HEADER_SIZE);
static_assert(offsetof(MixerConfigHeader, Mid) == 4 && offsetof(MixerConfigHeader, DriverVersion) == 8);
static_assert(offsetof(MixerConfigHeader, Destinations) == 20 && offsetof(MixerConfigHeader, Controls) == 28);

struct MixerLineRecord {
  BYTE Destination;
  BYTE Source;
  BYTE Channels;
  BYTE Connections;
  BYTE ControlCount;
  BYTE Unused1[3];
  DWORD User;
  SHORT ShortNameId;
  SHORT NameId;
  DWORD ComponentType;
  WORD TargetType;
  WORD TargetPid;
  SHORT TargetNameId;
  BYTE Unused2[2];
};
static_assert(sizeof(MixerLineRecord) == MIXER_LINE_SIZE);
static_assert(offsetof(MixerLineRecord, User) == 8 && offsetof(MixerLineRecord, ShortNameId) == 12);
static_assert(offsetof(MixerLineRecord, ComponentType) == 16 && offsetof(MixerLineRecord, TargetType) == 20);
static_assert(offsetof(MixerLineRecord, TargetNameId) == 24);

struct MixerControlRecord {
  DWORD Type;
  DWORD Flags;
  BYTE LineId;
  BYTE Items;
  SHORT ShortNameId;
  SHORT NameId;
  BYTE Unused[2];
  DWORD Bounds[6];
  DWORD Metrics[6];
  DWORD TextOffset;
};
static_assert(sizeof(MixerControlRecord) == MIXER_CONTROL_SIZE);
static_assert(offsetof(MixerControlRecord, LineId) == 8 && offsetof(MixerControlRecord, ShortNameId) == 10);
static_assert(offsetof(MixerControlRecord, Bounds) == 16 && offsetof(MixerControlRecord, Metrics) == 40);
static_assert(offsetof(MixerControlRecord, TextOffset) == 64);

// List-text records may sit at any offset: they are copied out, never used in place.
struct MixerListTextRecord {
  DWORD Param1;
  DWORD Param2;
  SHORT NameId;
  BYTE Unused[2];
};
static_assert(sizeof(MixerListTextRecord) == MIXER_LISTTEXT_SIZE);
static_assert(offsetof(MixerListTextRecord, NameId) == 8);

// Input and output of the change request; the card owns all but two fields.
struct MixerNotifyRecord {
  BYTE Card[10];
  WORD Message;
  WORD Id;
  BYTE Card2[2];
};
static_assert(sizeof(MixerNotifyRecord) == MIXER_NOTIFY_SIZE);
static_assert(offsetof(MixerNotifyRecord, Message) == 10 && offsetof(MixerNotifyRecord, Id) == 12);

// ---- Records ----

struct MixerClient;

// An event kept for the mixer's own waits on its overlapped device handle.
struct MixerEvent {
  MixerEvent* Next;
  HANDLE hEvent;
};

struct MixerRecord {
  HANDLE hDev;
  HANDLE hThread;
  OVERLAPPED NotifyOvl;  // its event is manual-reset
  MixerNotifyRecord Notify;
  HANDLE hStartEvent;
  HANDLE hStopEvent;
  CRITICAL_SECTION InstanceLock;  // guards Clients
  MixerClient* Clients;
  const MixerLineRecord* Lines;
  const MixerControlRecord* Controls;
  BYTE* Configuration;
  DWORD ConfigSize;
  // Set by the notification thread once its first change request is posted,
  // or once it gives up on it (StartResult tells which).
  DWORD StartResult;
  // A change request that did not end when its thread stopped; no new one may
  // use the record's completion and notification records while it is set.
  DWORD NotifyOutstanding;
  // Events for requests made on the caller's thread; EventLock guards the list.
  CRITICAL_SECTION EventLock;
  MixerEvent* FreeEvents;
};

struct MixerClient {
  MixerClient* Next;
  MIXEROPENDESC OpenDesc;
  DWORD OpenFlags;
  MixerRecord* Mixer;
};


// ---- Device data ----

// Checks that every table, record and list-text table the queries can reach
// lies inside the block of size bytes, and that the counts agree. A block
// that fails is never used.
BOOL MxdCheckConfiguration(const BYTE* block, DWORD size);
MMRESULT MxdInitDevice(DWORD deviceIndex, MixerRecord** record);
void MxdFreeMixerData(MixerRecord* mixer);
// Takes a checked block (owned by the record from now on) and the open device.
MMRESULT MxdAttachConfiguration(MixerRecord* mixer, BYTE* block, DWORD size);
// Copies list-text record item of the control into text; FALSE when the
// control has no list-text table.
BOOL GetControlText(const MixerRecord* mixer, DWORD controlId, DWORD item, MixerListTextRecord* text);
const MixerConfigHeader* MxdHeader(const MixerRecord* mixer);
// A control request on the device, waited for; the platform's answer, with
// the bytes returned (also for a failure that returned some).
BOOL MxdDeviceControl(MixerRecord* mixer, DWORD code, PVOID input, DWORD inputSize, PVOID output, DWORD outputSize,
                      DWORD* returned);
BOOL MxdDeviceWrite(MixerRecord* mixer, DWORD controlId, PVOID data, DWORD size);
// The most records a list-text or value request of the control can move.
DWORD MxdMaxItems(const MixerRecord* mixer, const MixerControlRecord* control);

// ---- Queries ----

MMRESULT MxdGetDevCaps(MixerRecord* mixer, LPBYTE caps, DWORD_PTR size);
MMRESULT MxdCreateLineInfo(MixerRecord* mixer, DWORD lineId, LPMIXERLINEW line);
MMRESULT MxdGetLineInfo(MixerRecord* mixer, LPMIXERLINEW line, DWORD flags);
DWORD MxdCreateControlInfo(MixerRecord* mixer, DWORD controlId, LPMIXERCONTROLW control);
MMRESULT MxdGetLineControls(MixerRecord* mixer, LPMIXERLINECONTROLSW controls, DWORD flags);
DWORD MxdValidateMixerControlData(MixerRecord* mixer, LPMIXERCONTROLDETAILS details);
MMRESULT MxdGetControlDetails(MixerRecord* mixer, LPMIXERCONTROLDETAILS details, DWORD flags);
MMRESULT MxdSetControlDetails(MixerRecord* mixer, LPMIXERCONTROLDETAILS details, DWORD flags);
// One message for a mixer record that exists.
DWORD MxdMessage(MixerRecord* mixer, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);

// ---- Clients and change notification ----

MMRESULT MxdOpen(MixerRecord* mixer, DWORD_PTR* client, LPMIXEROPENDESC openDesc, DWORD openFlags);
MMRESULT MxdClose(MixerClient* client);
BOOL MxdCreateThread(MixerRecord* mixer);
// A task of mmTaskCreate, with the calling convention of its task type.
void MxdNotifyTask(DWORD_PTR mixer);
DWORD MxdNotifyThread(MixerRecord* mixer);
void MxdNotifyClients(MixerRecord* mixer);
void MxdFreeMixerThread(MixerRecord* mixer);
