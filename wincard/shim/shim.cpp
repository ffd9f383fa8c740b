// "zk804040.sys": the card's kernel-mode driver as a thin shim. It creates the
// devices the card process names and hands every request of them (create,
// read, write, control, the last close, cancel) to that process, which runs
// the card's device logic and sends each answer back: at once through the
// handoff area while the caller waits, or later through HOST_COMPLETE while
// the request pends here. One lock (the cancel spin lock) guards the lists.
// Stopping the service unloads it while the card process and applications
// still hold its files: the unload ends every request, tells the card process
// to detach, and waits until no thread runs in the shim.
// The kit's headers define two interlocked helpers that its compiler
// intrinsics already declare, which C++ refuses: they get names of their own.
#include <intrin.h>
#define InterlockedBitTestAndSet ShimInterlockedBitTestAndSet
#define InterlockedBitTestAndReset ShimInterlockedBitTestAndReset
#include <ntddk.h>

#include "wincard/protocol.h"

// The kit's headers leave these out; ntoskrnl exports them.
extern "C" NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);
extern "C" NTSYSAPI NTSTATUS NTAPI ZwSetEvent(HANDLE event, PLONG previousState);

namespace {

struct DeviceExtension {
  ULONG Index;  // HOST_MAX_DEVICES for the host device
};

// Per request, in the IRP's driver context.
// The state's low byte holds these flags, the rest the caller's thread id.
enum : ULONG_PTR { IRP_DELIVERED = 0x1, IRP_CANCEL_WANTED = 0x2, IRP_CANCEL_SENT = 0x4, IRP_FLAGS = 0xFF };
enum { CONTEXT_ID, CONTEXT_STATE, CONTEXT_DEVICE };

ULONG_PTR context(PIRP irp, int slot) { return reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[slot]); }
void setContext(PIRP irp, int slot, ULONG_PTR value) {
  irp->Tail.Overlay.DriverContext[slot] = reinterpret_cast<PVOID>(value);
}
ULONG_PTR irpId(PIRP irp) { return context(irp, CONTEXT_ID); }
ULONG_PTR irpState(PIRP irp) { return context(irp, CONTEXT_STATE); }
void addState(PIRP irp, ULONG_PTR flags) { setContext(irp, CONTEXT_STATE, irpState(irp) | flags); }

// Per open file of a card device, in the file object: the access (generic
// read and write bits) and these.
enum : ULONG { FILE_CLEANED = 0x00000001, FILE_OVERLAPPED_OPEN = 0x00000002 };

struct Shim {
  PDRIVER_OBJECT Driver;
  PDEVICE_OBJECT HostDevice;
  PFILE_OBJECT Host;             // the attached card process's file, or null
  LIST_ENTRY Waiting;            // the host's HOST_GET requests
  HostHandoff* Handoff;          // the card process's handoff area, mapped here
  HANDLE RequestEvent, AnswerEvent;
  KEVENT HandoffFree;            // one handoff at a time
  LIST_ENTRY Delivered;          // card requests the host holds
  ULONG_PTR NextId;
  ULONG DeviceCount;
  PDEVICE_OBJECT Devices[HOST_MAX_DEVICES];
  WCHAR Names[HOST_MAX_DEVICES][HOST_NAME_CHARS];
  // Threads inside a dispatch or cancel routine; the unload waits for none.
  volatile LONG Active;
  volatile LONG Unloading;
  KEVENT Idle;
};
Shim shim;

const WCHAR kDevicePrefix[] = L"\\Device\\";
const WCHAR kLinkPrefix[] = L"\\DosDevices\\";

// The platform may call the unload while a dispatch runs on another thread
// (Wine does): every entry point counts itself in and out.
void enter() { InterlockedIncrement(&shim.Active); }
void leave() {
  if (InterlockedDecrement(&shim.Active) == 0 && shim.Unloading) KeSetEvent(&shim.Idle, IO_NO_INCREMENT, FALSE);
}

// The attached host as another thread last set it; read without the lock.
PFILE_OBJECT currentHost() { return *static_cast<PFILE_OBJECT volatile*>(&shim.Host); }

ULONG length(const WCHAR* text, ULONG limit) {
  ULONG n = 0;
  while (n < limit && text[n]) n++;
  return n;
}

bool sameName(const WCHAR* a, const WCHAR* b) {
  for (ULONG i = 0; i < HOST_NAME_CHARS; i++) {
    WCHAR x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x = WCHAR(x - L'a' + L'A');
    if (y >= L'a' && y <= L'z') y = WCHAR(y - L'a' + L'A');
    if (x != y) return false;
    if (!x) return true;
  }
  return true;
}

// prefix + name into buffer (room for HOST_NAME_CHARS + 16 characters).
void makePath(WCHAR* buffer, const WCHAR* prefix, const WCHAR* name, UNICODE_STRING* path) {
  ULONG n = 0;
  for (ULONG i = 0; prefix[i]; i++) buffer[n++] = prefix[i];
  for (ULONG i = 0; i < HOST_NAME_CHARS && name[i]; i++) buffer[n++] = name[i];
  buffer[n] = 0;
  path->Buffer = buffer;
  path->Length = USHORT(n * sizeof(WCHAR));
  path->MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
}

NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A list of IRPs to complete once the lock is released.
struct Completions {
  LIST_ENTRY List;
  Completions() { InitializeListHead(&List); }
  void add(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    InsertTailList(&List, &irp->Tail.Overlay.ListEntry);
  }
  void run() {
    while (!IsListEmpty(&List)) {
      PLIST_ENTRY entry = RemoveHeadList(&List);
      IoCompleteRequest(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), IO_NO_INCREMENT);
    }
  }
};

ULONG fileState(PFILE_OBJECT file) { return ULONG(reinterpret_cast<ULONG_PTR>(file->FsContext2)); }
ULONG cardAccess(PFILE_OBJECT file) { return fileState(file) & (GENERIC_READ | GENERIC_WRITE); }

// Input and output of a card request as the I/O manager passed them.
struct Buffers {
  ULONG Kind;
  const void* Input;
  ULONG InputSize;
  void* Output;
  ULONG OutputSize;
  ULONG Code;
  ULONGLONG Offset;
};

Buffers buffersOf(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  Buffers b = {};
  void* system = irp->AssociatedIrp.SystemBuffer;
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      b.Kind = HOST_CREATE;
      break;
    case IRP_MJ_READ:
      b.Kind = HOST_READ;
      b.Output = system ? system : irp->UserBuffer;
      b.OutputSize = stack->Parameters.Read.Length;
      b.Offset = ULONGLONG(stack->Parameters.Read.ByteOffset.QuadPart);
      break;
    case IRP_MJ_WRITE:
      b.Kind = HOST_WRITE;
      b.Input = system ? system : irp->UserBuffer;
      b.InputSize = stack->Parameters.Write.Length;
      b.Offset = ULONGLONG(stack->Parameters.Write.ByteOffset.QuadPart);
      break;
    case IRP_MJ_DEVICE_CONTROL:
      b.Kind = HOST_CONTROL;
      b.Code = stack->Parameters.DeviceIoControl.IoControlCode;
      b.InputSize = stack->Parameters.DeviceIoControl.InputBufferLength;
      b.OutputSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
      if ((b.Code & 3) == METHOD_NEITHER) {
        b.Input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        b.Output = irp->UserBuffer;
      } else {
        b.Input = system;
        b.Output = (b.Code & 3) == METHOD_BUFFERED ? system : nullptr;
        if (!b.Output) b.OutputSize = 0;
      }
      if (!b.Input) b.InputSize = 0;
      if (!b.Output) b.OutputSize = 0;
      break;
    default:
      b.Kind = HOST_CLEANUP;
      break;
  }
  return b;
}

// Puts the card's answer into the request's buffers; answers the byte count
// to report. Output goes back only with success, and never beyond the
// caller's room.
ULONG_PTR copyAnswer(PIRP irp, NTSTATUS status, ULONG_PTR information, const void* data, ULONG dataSize) {
  Buffers b = buffersOf(irp);
  if (b.Kind == HOST_READ || b.Kind == HOST_CONTROL) {
    ULONG copy = NT_SUCCESS(status) ? dataSize : 0;
    if (copy > b.OutputSize) copy = b.OutputSize;
    if (copy > information) copy = ULONG(information);
    if (copy && b.Output) RtlCopyMemory(b.Output, data, copy);
    if (information > b.OutputSize) information = b.OutputSize;
    if (!NT_SUCCESS(status)) information = 0;
  } else if (b.Kind == HOST_WRITE) {
    if (information > b.InputSize) information = b.InputSize;
  } else {
    information = 0;
  }
  return information;
}

// Ends a card request taken off its list, lock held: it joins done, unless
// its cancel routine waits for the lock, which then gets an entry to unlink.
void endCard(PIRP irp, NTSTATUS status, Completions& done) {
  if (!IoSetCancelRoutine(irp, nullptr)) {
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    return;
  }
  done.add(irp, status, 0);
}

// Fills the host's HOST_GET with the next cancel to hand over; false when
// there is none. Called with the lock held.
bool fillGet(PIRP get, Completions& done) {
  PIO_STACK_LOCATION getStack = IoGetCurrentIrpStackLocation(get);
  ULONG room = getStack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* message = static_cast<HostMessage*>(get->AssociatedIrp.SystemBuffer);
  if (!message || room < sizeof(HostMessage)) {
    done.add(get, STATUS_BUFFER_TOO_SMALL, 0);
    return true;
  }
  // A cancel of a request the host holds goes first.
  for (PLIST_ENTRY e = shim.Delivered.Flink; e != &shim.Delivered; e = e->Flink) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if ((irpState(irp) & IRP_CANCEL_WANTED) && !(irpState(irp) & IRP_CANCEL_SENT)) {
      addState(irp, IRP_CANCEL_SENT);
      RtlZeroMemory(message, sizeof *message);
      message->Kind = HOST_CANCEL;
      message->Device = ULONG(context(irp, CONTEXT_DEVICE));
      message->Id = irpId(irp);
      done.add(get, STATUS_SUCCESS, sizeof *message);
      return true;
    }
  }
  return false;
}

VOID NTAPI cancelGet(PDEVICE_OBJECT, PIRP irp) {
  enter();
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  finish(irp, STATUS_CANCELLED, 0);
  leave();
}

// Hands over what is queued while the host waits. Lock held.
void serve(Completions& done) {
  while (!IsListEmpty(&shim.Waiting)) {
    PIRP get = CONTAINING_RECORD(shim.Waiting.Flink, IRP, Tail.Overlay.ListEntry);
    // A HOST_GET whose cancel is under way is the cancel routine's to complete.
    RemoveEntryList(&get->Tail.Overlay.ListEntry);
    if (!IoSetCancelRoutine(get, nullptr)) {
      InitializeListHead(&get->Tail.Overlay.ListEntry);
      continue;
    }
    if (!fillGet(get, done)) {
      IoSetCancelRoutine(get, cancelGet);
      InsertHeadList(&shim.Waiting, &get->Tail.Overlay.ListEntry);
      return;
    }
  }
}

// A caller cancelled a card request: the card decides how it ends, so the
// host is told; without a host it ends here.
VOID NTAPI cancelCard(PDEVICE_OBJECT, PIRP irp) {
  enter();
  Completions done;
  if (shim.Host) {
    addState(irp, IRP_CANCEL_WANTED);
    // Keep a routine set so the request can still be completed normally.
    IoSetCancelRoutine(irp, cancelCard);
    serve(done);
  } else {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    done.add(irp, STATUS_CANCELLED, 0);
  }
  IoReleaseCancelSpinLock(irp->CancelIrql);
  done.run();
  leave();
}

// Completes what the card answered, while it dispatched a request, for
// requests it held; before that request's own answer.
void completeEarlier(const HostHandoff* area) {
  ULONG count = area->EarlierCount > HOST_MAX_EARLIER ? HOST_MAX_EARLIER : area->EarlierCount;
  for (ULONG i = 0; i < count; i++) {
    const HostEarlier& earlier = area->Earlier[i];
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP found = nullptr;
    for (PLIST_ENTRY e = shim.Delivered.Flink; e != &shim.Delivered; e = e->Flink) {
      PIRP candidate = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
      if (irpId(candidate) == earlier.Id) {
        found = candidate;
        break;
      }
    }
    if (!found || !IoSetCancelRoutine(found, nullptr)) {
      IoReleaseCancelSpinLock(irql);
      continue;
    }
    RemoveEntryList(&found->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irql);
    ULONG size = 0;
    if (earlier.Offset <= HOST_MAX_DATA && earlier.Size <= HOST_MAX_DATA - earlier.Offset) size = earlier.Size;
    NTSTATUS status = NTSTATUS(hostStatusFor(earlier.Error));
    finish(found, status, copyAnswer(found, status, earlier.Information, area->EarlierData + earlier.Offset, size));
  }
}

NTSTATUS dispatchCard(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      // The access the opener asked for, in the caller's terms. Wine passes
      // no security context: there a synchronous open (which the driver
      // makes for read access alone) counts as read, an overlapped one as
      // read and write.
      ULONG options = stack->Parameters.Create.Options;
      bool synchronous = (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
      ULONG access;
      if (stack->Parameters.Create.SecurityContext) {
        ACCESS_MASK wanted = stack->Parameters.Create.SecurityContext->DesiredAccess;
        access = wanted & (GENERIC_READ | GENERIC_WRITE);
        if (wanted & (FILE_READ_DATA | GENERIC_ALL)) access |= GENERIC_READ;
        if (wanted & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_ALL)) access |= GENERIC_WRITE;
      } else {
        access = synchronous ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
      }
      if (!synchronous) access |= FILE_OVERLAPPED_OPEN;
      if (file) file->FsContext2 = reinterpret_cast<PVOID>(ULONG_PTR(access));
      break;
    }
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      // The card hears of the file's end once: at cleanup, or at close where
      // no cleanup comes.
      if (!file || (fileState(file) & FILE_CLEANED)) return finish(irp, STATUS_SUCCESS, 0);
      file->FsContext2 = reinterpret_cast<PVOID>(ULONG_PTR(fileState(file) | FILE_CLEANED));
      break;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL:
      break;
    default:
      return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }

  KIRQL irql;
  Completions done;
  // Without a host a file's end needs nobody; anything else fails.
  bool closing = stack->MajorFunction == IRP_MJ_CLEANUP || stack->MajorFunction == IRP_MJ_CLOSE;
  NTSTATUS noHost = closing ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
  IoAcquireCancelSpinLock(&irql);
  if (!shim.Host) {
    IoReleaseCancelSpinLock(irql);
    return finish(irp, noHost, 0);
  }
  ULONG_PTR id = ++shim.NextId;
  setContext(irp, CONTEXT_ID, id);
  setContext(irp, CONTEXT_DEVICE, extension->Index);
  setContext(irp, CONTEXT_STATE, ULONG_PTR(HandleToULong(PsGetCurrentThreadId())) << 8);
  IoReleaseCancelSpinLock(irql);

  Buffers b = buffersOf(irp);
  if (b.InputSize > HOST_MAX_DATA || b.OutputSize > HOST_MAX_DATA) return finish(irp, STATUS_INVALID_BUFFER_SIZE, 0);

  // The handoff area is the host's of the moment: a host that went while this
  // waited for it took its area along.
  KeWaitForSingleObject(&shim.HandoffFree, Executive, KernelMode, FALSE, nullptr);
  IoAcquireCancelSpinLock(&irql);
  PFILE_OBJECT host = shim.Host;
  HostHandoff* area = shim.Handoff;
  HANDLE requestEvent = shim.RequestEvent, answerEvent = shim.AnswerEvent;
  IoReleaseCancelSpinLock(irql);
  if (!host) {
    KeSetEvent(&shim.HandoffFree, IO_NO_INCREMENT, FALSE);
    return finish(irp, noHost, 0);
  }
  HostMessage* message = &area->Message;
  RtlZeroMemory(message, sizeof *message);
  message->Kind = b.Kind;
  message->Device = extension->Index;
  message->Id = id;
  message->FileId = reinterpret_cast<ULONG_PTR>(file);
  message->Offset = b.Offset;
  message->Access = file ? cardAccess(file) : 0;
  message->Flags = file && (fileState(file) & FILE_OVERLAPPED_OPEN) ? uint32_t(HOST_OVERLAPPED) : 0;
  message->Code = b.Code;
  message->ThreadId = ULONG(irpState(irp) >> 8);
  message->InputSize = b.InputSize;
  message->OutputSize = b.OutputSize;
  if (b.InputSize) RtlCopyMemory(area->Input, b.Input, b.InputSize);
  area->AnswerId = 0;
  ZwSetEvent(requestEvent, nullptr);
  // A card process that does not answer in time gets the request as a pending
  // one. The card answers a file's end at once, and nobody waits for it; a
  // process that ends closes its own files after it stopped answering, so
  // those are not waited for long. A host that detaches wakes this wait.
  LARGE_INTEGER timeout;
  timeout.QuadPart = b.Kind == HOST_CLEANUP ? -10 * 1000 * 1000LL : -10 * 1000 * 1000 * 10LL;  // 1 s, 10 s
  bool answered = false;
  while (ZwWaitForSingleObject(answerEvent, FALSE, &timeout) == STATUS_SUCCESS) {
    if (area->AnswerId == id) {
      answered = true;
      break;
    }
    if (currentHost() != host) break;
  }
  if (answered) completeEarlier(area);
  if (answered && !area->Pending) {
    NTSTATUS status = NTSTATUS(hostStatusFor(area->Error));
    ULONG size = area->OutputSize > HOST_MAX_DATA ? HOST_MAX_DATA : area->OutputSize;
    ULONG_PTR information = copyAnswer(irp, status, area->Information, area->Output, size);
    KeSetEvent(&shim.HandoffFree, IO_NO_INCREMENT, FALSE);
    return finish(irp, status, information);
  }
  KeSetEvent(&shim.HandoffFree, IO_NO_INCREMENT, FALSE);

  IoAcquireCancelSpinLock(&irql);
  if (shim.Host != host) {
    IoReleaseCancelSpinLock(irql);
    return finish(irp, noHost, 0);
  }
  IoMarkIrpPending(irp);
  addState(irp, IRP_DELIVERED);
  InsertTailList(&shim.Delivered, &irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, cancelCard);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    // Cancelled while the card looked at it: the card hears of it like of
    // any other cancel.
    IoSetCancelRoutine(irp, cancelCard);
    addState(irp, IRP_CANCEL_WANTED);
    serve(done);
  }
  IoReleaseCancelSpinLock(irql);
  done.run();
  return STATUS_PENDING;
}

struct Handoff {
  HostHandoff* Area = nullptr;
  HANDLE Request = nullptr;
  HANDLE Answer = nullptr;
};

// Ends every card request when the host goes: it can no longer answer. Lock
// held; the host's handoff area comes back in handoff, for releaseHandoff.
void detachHost(Completions& done, Handoff* handoff) {
  shim.Host = nullptr;
  handoff->Area = shim.Handoff;
  handoff->Request = shim.RequestEvent;
  handoff->Answer = shim.AnswerEvent;
  shim.Handoff = nullptr;
  shim.RequestEvent = shim.AnswerEvent = nullptr;
  PLIST_ENTRY lists[] = {&shim.Delivered};
  for (PLIST_ENTRY list : lists) {
    while (!IsListEmpty(list)) {
      PIRP irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
      UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
      NTSTATUS status = (irpState(irp) & IRP_CANCEL_WANTED) ? STATUS_CANCELLED : STATUS_DEVICE_NOT_CONNECTED;
      if (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) status = STATUS_SUCCESS;
      endCard(irp, status, done);
    }
  }
}

NTSTATUS addDevice(PIRP irp, PIO_STACK_LOCATION stack) {
  auto* request = static_cast<HostDeviceName*>(irp->AssociatedIrp.SystemBuffer);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(HostDeviceName) ||
      stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG) || !request)
    return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
  WCHAR name[HOST_NAME_CHARS];
  RtlCopyMemory(name, request->Name, sizeof name);
  name[HOST_NAME_CHARS - 1] = 0;
  ULONG n = length(name, HOST_NAME_CHARS);
  if (n == 0) return finish(irp, STATUS_OBJECT_NAME_INVALID, 0);
  for (ULONG i = 0; i < n; i++)
    if (name[i] == L'\\' || name[i] == L'/') return finish(irp, STATUS_OBJECT_NAME_INVALID, 0);

  for (ULONG i = 0; i < shim.DeviceCount; i++) {
    if (sameName(shim.Names[i], name)) {
      *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = i;
      return finish(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
  }
  if (shim.DeviceCount == HOST_MAX_DEVICES) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);

  WCHAR devicePath[HOST_NAME_CHARS + 16], linkPath[HOST_NAME_CHARS + 16];
  UNICODE_STRING deviceName, linkName;
  makePath(devicePath, kDevicePrefix, name, &deviceName);
  makePath(linkPath, kLinkPrefix, name, &linkName);
  PDEVICE_OBJECT device;
  NTSTATUS status =
      IoCreateDevice(shim.Driver, sizeof(DeviceExtension), &deviceName, FILE_DEVICE_SOUND, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return finish(irp, status, 0);
  status = IoCreateSymbolicLink(&linkName, &deviceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return finish(irp, status, 0);
  }
  ULONG index = shim.DeviceCount;
  static_cast<DeviceExtension*>(device->DeviceExtension)->Index = index;
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  RtlCopyMemory(shim.Names[index], name, sizeof name);
  shim.Devices[index] = device;
  shim.DeviceCount = index + 1;
  *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = index;
  return finish(irp, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS completeCard(PIRP irp, PIO_STACK_LOCATION stack) {
  ULONG size = stack->Parameters.DeviceIoControl.InputBufferLength;
  auto* answer = static_cast<const HostCompletion*>(irp->AssociatedIrp.SystemBuffer);
  if (!answer || size < sizeof(HostCompletion)) return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
  ULONG dataSize = size - sizeof(HostCompletion);

  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (stack->FileObject != shim.Host) {
    IoReleaseCancelSpinLock(irql);
    return finish(irp, STATUS_ACCESS_DENIED, 0);
  }
  PIRP found = nullptr;
  for (PLIST_ENTRY e = shim.Delivered.Flink; e != &shim.Delivered; e = e->Flink) {
    PIRP candidate = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if (irpId(candidate) == answer->Id) {
      found = candidate;
      break;
    }
  }
  if (!found || !IoSetCancelRoutine(found, nullptr)) {
    IoReleaseCancelSpinLock(irql);
    return finish(irp, STATUS_NOT_FOUND, 0);
  }
  RemoveEntryList(&found->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irql);
  NTSTATUS status = NTSTATUS(hostStatusFor(answer->Error));
  finish(found, status, copyAnswer(found, status, answer->Information, answer + 1, dataSize));
  return finish(irp, STATUS_SUCCESS, 0);
}

void closeHandoff(const Handoff& handoff) {
  if (handoff.Area) ZwUnmapViewOfSection(ZwCurrentProcess(), handoff.Area);
  if (handoff.Request) ZwClose(handoff.Request);
  if (handoff.Answer) ZwClose(handoff.Answer);
}

// A detached host's area, once no dispatch uses it: the one that waits for
// the card's answer is woken, sees the host gone and lets go of the area.
void releaseHandoff(const Handoff& handoff) {
  if (!handoff.Area) {
    closeHandoff(handoff);
    return;
  }
  ZwSetEvent(handoff.Answer, nullptr);
  KeWaitForSingleObject(&shim.HandoffFree, Executive, KernelMode, FALSE, nullptr);
  closeHandoff(handoff);
  KeSetEvent(&shim.HandoffFree, IO_NO_INCREMENT, FALSE);
}

NTSTATUS openEvent(const WCHAR* name, HANDLE* event) {
  WCHAR path[HOST_NAME_CHARS + 32];
  UNICODE_STRING objectName;
  OBJECT_ATTRIBUTES attributes;
  makePath(path, L"\\BaseNamedObjects\\", name, &objectName);
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenEvent(event, SYNCHRONIZE | EVENT_MODIFY_STATE, &attributes);
}

// The card process's handoff area and events, which it made before attaching.
NTSTATUS openHandoff(Handoff* handoff) {
  NTSTATUS status = openEvent(ZK_HOST_REQUEST_EVENT, &handoff->Request);
  if (NT_SUCCESS(status)) status = openEvent(ZK_HOST_ANSWER_EVENT, &handoff->Answer);
  if (NT_SUCCESS(status)) {
    WCHAR path[HOST_NAME_CHARS + 32];
    UNICODE_STRING objectName;
    OBJECT_ATTRIBUTES attributes;
    makePath(path, L"\\BaseNamedObjects\\", ZK_HOST_HANDOFF_AREA, &objectName);
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section;
    status = ZwOpenSection(&section, SECTION_MAP_READ | SECTION_MAP_WRITE, &attributes);
    if (NT_SUCCESS(status)) {
      PVOID view = nullptr;
      SIZE_T viewSize = sizeof(HostHandoff);
      status = ZwMapViewOfSection(section, ZwCurrentProcess(), &view, 0, viewSize, nullptr, &viewSize, ViewUnmap, 0,
                                  PAGE_READWRITE);
      ZwClose(section);
      if (NT_SUCCESS(status)) handoff->Area = static_cast<HostHandoff*>(view);
    }
  }
  if (!NT_SUCCESS(status)) closeHandoff(*handoff);
  return status;
}

NTSTATUS dispatchHost(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  KIRQL irql;
  Completions done;
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      return finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: {
      IoAcquireCancelSpinLock(&irql);
      Handoff handoff;
      if (shim.Host == stack->FileObject) detachHost(done, &handoff);
      IoReleaseCancelSpinLock(irql);
      done.run();
      releaseHandoff(handoff);
      return finish(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_DEVICE_CONTROL:
      break;
    default:
      return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }

  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HOST_ATTACH: {
      IoAcquireCancelSpinLock(&irql);
      bool busy = shim.Host != nullptr;
      IoReleaseCancelSpinLock(irql);
      if (busy) return finish(irp, STATUS_DEVICE_BUSY, 0);
      Handoff handoff;
      NTSTATUS status = openHandoff(&handoff);
      if (!NT_SUCCESS(status)) return finish(irp, status, 0);
      IoAcquireCancelSpinLock(&irql);
      busy = shim.Host != nullptr;
      if (!busy) {
        shim.Host = stack->FileObject;
        shim.Handoff = handoff.Area;
        shim.RequestEvent = handoff.Request;
        shim.AnswerEvent = handoff.Answer;
      }
      IoReleaseCancelSpinLock(irql);
      if (busy) closeHandoff(handoff);
      return finish(irp, busy ? STATUS_DEVICE_BUSY : STATUS_SUCCESS, 0);
    }
    case IOCTL_HOST_ADD_DEVICE:
      if (stack->FileObject != shim.Host) return finish(irp, STATUS_ACCESS_DENIED, 0);
      return addDevice(irp, stack);
    case IOCTL_HOST_GET: {
      IoAcquireCancelSpinLock(&irql);
      if (stack->FileObject != shim.Host) {
        IoReleaseCancelSpinLock(irql);
        return finish(irp, STATUS_ACCESS_DENIED, 0);
      }
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, cancelGet);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        done.add(irp, STATUS_CANCELLED, 0);
      } else {
        InsertTailList(&shim.Waiting, &irp->Tail.Overlay.ListEntry);
        serve(done);
      }
      IoReleaseCancelSpinLock(irql);
      done.run();
      return STATUS_PENDING;
    }
    case IOCTL_HOST_COMPLETE:
      return completeCard(irp, stack);
    default:
      return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS NTAPI dispatch(PDEVICE_OBJECT device, PIRP irp) {
  enter();
  auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
  UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  bool closing = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
  NTSTATUS status;
  if (shim.Unloading)
    status = finish(irp, closing ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED, 0);
  else if (extension->Index == HOST_MAX_DEVICES)
    status = dispatchHost(device, irp);
  else
    status = dispatchCard(device, irp);
  leave();
  return status;
}

// The host's waiting HOST_GETs end with the detach; lock held.
void sendDetach(Completions& done) {
  while (!IsListEmpty(&shim.Waiting)) {
    PIRP get = CONTAINING_RECORD(RemoveHeadList(&shim.Waiting), IRP, Tail.Overlay.ListEntry);
    if (!IoSetCancelRoutine(get, nullptr)) {
      InitializeListHead(&get->Tail.Overlay.ListEntry);
      continue;
    }
    ULONG room = IoGetCurrentIrpStackLocation(get)->Parameters.DeviceIoControl.OutputBufferLength;
    auto* message = static_cast<HostMessage*>(get->AssociatedIrp.SystemBuffer);
    if (!message || room < sizeof(HostMessage)) {
      done.add(get, STATUS_BUFFER_TOO_SMALL, 0);
      continue;
    }
    RtlZeroMemory(message, sizeof *message);
    message->Kind = HOST_DETACH;
    done.add(get, STATUS_SUCCESS, sizeof *message);
  }
}

VOID NTAPI unload(PDRIVER_OBJECT driver) {
  // From here on every request fails at once; those under way end first.
  KIRQL irql;
  Completions done;
  Handoff handoff;
  IoAcquireCancelSpinLock(&irql);
  InterlockedExchange(&shim.Unloading, 1);
  if (shim.Host) detachHost(done, &handoff);
  sendDetach(done);
  IoReleaseCancelSpinLock(irql);
  done.run();
  releaseHandoff(handoff);

  WCHAR linkPath[HOST_NAME_CHARS + 16];
  UNICODE_STRING linkName;
  for (ULONG i = 0; i < shim.DeviceCount; i++) {
    makePath(linkPath, kLinkPrefix, shim.Names[i], &linkName);
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(shim.Devices[i]);
  }
  makePath(linkPath, kLinkPrefix, ZK_HOST_DEVICE_NAME, &linkName);
  IoDeleteSymbolicLink(&linkName);
  if (shim.HostDevice) IoDeleteDevice(shim.HostDevice);
  // The image goes once this returns: no thread may still be inside.
  if (shim.Active != 0) KeWaitForSingleObject(&shim.Idle, Executive, KernelMode, FALSE, nullptr);
  (void)driver;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  RtlZeroMemory(&shim, sizeof shim);
  shim.Driver = driver;
  InitializeListHead(&shim.Waiting);
  KeInitializeEvent(&shim.HandoffFree, SynchronizationEvent, TRUE);
  InitializeListHead(&shim.Delivered);
  KeInitializeEvent(&shim.Idle, NotificationEvent, FALSE);

  WCHAR devicePath[HOST_NAME_CHARS + 16], linkPath[HOST_NAME_CHARS + 16];
  UNICODE_STRING deviceName, linkName;
  makePath(devicePath, kDevicePrefix, ZK_HOST_DEVICE_NAME, &deviceName);
  makePath(linkPath, kLinkPrefix, ZK_HOST_DEVICE_NAME, &linkName);
  NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                   &shim.HostDevice);
  if (!NT_SUCCESS(status)) return status;
  static_cast<DeviceExtension*>(shim.HostDevice->DeviceExtension)->Index = HOST_MAX_DEVICES;
  shim.HostDevice->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&linkName, &deviceName);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(shim.HostDevice);
    return status;
  }
  shim.HostDevice->Flags &= ~DO_DEVICE_INITIALIZING;
  for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) driver->MajorFunction[i] = dispatch;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}
