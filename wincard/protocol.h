// What the kernel-mode shim "zk804040.sys" and the user-mode card process
// exchange. The shim answers no request itself: it keeps each request of a
// card device pending and hands it to the card process, which keeps requests
// of its own (HOST_GET) pending at the shim to receive them, and answers each
// with HOST_COMPLETE. Records have fixed sizes on both architectures, since a
// 32-bit card process may serve a 64-bit shim.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The card process opens "\\.\zk804040" (device "\Device\zk804040").
#define ZK_HOST_DEVICE_NAME L"zk804040"

// Control codes of the host device: vendor type, buffered, any access.
enum : uint32_t {
  ZK_HOST_DEVICE_TYPE = 0x8D04,
  // Makes the calling file the card's host; ERROR_BUSY while another is.
  IOCTL_HOST_ATTACH = (ZK_HOST_DEVICE_TYPE << 16) | (0x801 << 2),
  // In: HostDeviceName. Out: uint32_t device index. Creates "\Device\NAME"
  // and "\DosDevices\NAME" once; a later host gets the same index back.
  IOCTL_HOST_ADD_DEVICE = (ZK_HOST_DEVICE_TYPE << 16) | (0x802 << 2),
  // Out: HostMessage (a cancel, or the detach). Pends until there is one to hand over.
  IOCTL_HOST_GET = (ZK_HOST_DEVICE_TYPE << 16) | (0x803 << 2),
  // In: HostCompletion and the request's output.
  IOCTL_HOST_COMPLETE = (ZK_HOST_DEVICE_TYPE << 16) | (0x804 << 2),
};

enum : uint32_t {
  HOST_CREATE = 0,
  HOST_READ = 1,
  HOST_WRITE = 2,
  HOST_CONTROL = 3,
  HOST_CLEANUP = 4,  // the file's last handle closed
  HOST_CANCEL = 5,   // the caller cancelled request Id, handed over earlier
  HOST_DETACH = 6,   // the shim is unloading: it ended every request, the host ends too
};

enum : uint32_t {
  HOST_MAX_DATA = 65536,  // larger requests are refused
  HOST_MAX_DEVICES = 32,
  HOST_NAME_CHARS = 80,
  HOST_OVERLAPPED = 0x1,  // HostMessage.Flags: the file is open for overlapped I/O
};

struct HostMessage {
  uint32_t Kind;
  uint32_t Device;  // index answered by IOCTL_HOST_ADD_DEVICE
  uint64_t Id;      // names the request in HOST_COMPLETE and HOST_CANCEL
  uint64_t FileId;  // the open file it came through
  uint64_t Offset;  // byte offset of a read or write
  uint32_t Access;  // GENERIC_READ | GENERIC_WRITE as the file was opened
  uint32_t Flags;
  uint32_t Code;  // control code
  uint32_t ThreadId;
  uint32_t InputSize;   // bytes following the record: control input, write data
  uint32_t OutputSize;  // room the caller gave: control output, read length
};
static_assert(sizeof(HostMessage) == 56);
static_assert(offsetof(HostMessage, Id) == 8 && offsetof(HostMessage, FileId) == 16);
static_assert(offsetof(HostMessage, Offset) == 24 && offsetof(HostMessage, Access) == 32);
static_assert(offsetof(HostMessage, InputSize) == 48 && offsetof(HostMessage, OutputSize) == 52);

struct HostCompletion {
  uint64_t Id;
  uint32_t Error;        // a last-error code, 0 for success
  uint32_t Information;  // bytes transferred; output bytes follow the record
};
static_assert(sizeof(HostCompletion) == 16 && offsetof(HostCompletion, Error) == 8);

// Requests reach the card process while their caller waits, so that what the
// card answers at once is answered before the caller's call returns, as where
// the card runs in-process (a caller without an OVERLAPPED record on an
// overlapped handle, as the driver's MIDI output is, needs that). The shim's
// dispatch writes the request into the handoff area, signals the request
// event and waits for the answer event; the card process answers there with
// the result, or with Pending, and then through HOST_COMPLETE. The card
// process creates the three objects before it attaches; HOST_GET then only
// carries cancels.
#define ZK_HOST_HANDOFF_AREA L"zk804040Handoff"
#define ZK_HOST_REQUEST_EVENT L"zk804040Request"
#define ZK_HOST_ANSWER_EVENT L"zk804040Answer"
// Answers to earlier requests that the card gave while it dispatched this one
// (a reset ends the transfers before it): they travel with its answer and
// complete before it.
struct HostEarlier {
  uint64_t Id;
  uint32_t Error;
  uint32_t Information;
  uint32_t Offset;  // of its output in EarlierData
  uint32_t Size;
};
static_assert(sizeof(HostEarlier) == 24);
enum : uint32_t { HOST_MAX_EARLIER = 64 };

struct HostHandoff {
  HostMessage Message;
  uint8_t Input[HOST_MAX_DATA];
  uint64_t AnswerId;  // Message.Id once answered
  uint32_t Pending;   // 1: the card keeps the request; HOST_COMPLETE follows
  uint32_t Error;
  uint32_t Information;
  uint32_t OutputSize;  // bytes in Output
  uint8_t Output[HOST_MAX_DATA];
  uint32_t EarlierCount;
  uint32_t EarlierBytes;
  HostEarlier Earlier[HOST_MAX_EARLIER];
  uint8_t EarlierData[HOST_MAX_DATA];
};
static_assert(offsetof(HostHandoff, Input) == 56 && offsetof(HostHandoff, AnswerId) == 56 + HOST_MAX_DATA);
static_assert(offsetof(HostHandoff, Output) == 80 + HOST_MAX_DATA);

struct HostDeviceName {
  uint16_t Name[HOST_NAME_CHARS];  // terminated
};
static_assert(sizeof(HostDeviceName) == 160);

// The kernel status that the I/O manager turns back into the card's last-error
// code: the usual status for the codes a card answers, else the status of
// facility 7, which carries the code itself.
constexpr uint32_t hostStatusFor(uint32_t error) {
  switch (error) {
    case 0: return 0x00000000;       // STATUS_SUCCESS
    case 1: return 0xC0000010;       // ERROR_INVALID_FUNCTION: STATUS_INVALID_DEVICE_REQUEST
    case 5: return 0xC0000022;       // ERROR_ACCESS_DENIED: STATUS_ACCESS_DENIED
    case 8: return 0xC0000017;       // ERROR_NOT_ENOUGH_MEMORY: STATUS_NO_MEMORY
    case 21: return 0xC00000A3;      // ERROR_NOT_READY: STATUS_DEVICE_NOT_READY
    case 31: return 0xC0000001;      // ERROR_GEN_FAILURE: STATUS_UNSUCCESSFUL
    case 50: return 0xC00000BB;      // ERROR_NOT_SUPPORTED: STATUS_NOT_SUPPORTED
    case 87: return 0xC000000D;      // ERROR_INVALID_PARAMETER: STATUS_INVALID_PARAMETER
    case 122: return 0xC0000023;     // ERROR_INSUFFICIENT_BUFFER: STATUS_BUFFER_TOO_SMALL
    case 170: return 0x80000011;     // ERROR_BUSY: STATUS_DEVICE_BUSY
    case 995: return 0xC0000120;     // ERROR_OPERATION_ABORTED: STATUS_CANCELLED
    default: return 0xC0070000 | (error & 0xFFFF);
  }
}
