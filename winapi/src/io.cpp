// The I/O manager: device and file handles, and the requests made on them.
#include <winapi/io.h>

#include "faults.h"
#include "files.h"
#include "sync.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace winapi {

namespace {

char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

bool sameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return fold(x) == fold(y);
         });
}

struct DeviceEntry {
  std::u16string name;
  std::shared_ptr<DeviceObject> device;
};

struct Devices {
  std::mutex mutex;
  std::vector<DeviceEntry> entries;
};

Devices& devices() {
  static Devices* d = new Devices;
  return *d;
}

std::shared_ptr<DeviceObject> findDevice(std::u16string_view name) {
  std::lock_guard guard(devices().mutex);
  for (auto& entry : devices().entries)
    if (sameName(entry.name, name)) return entry.device;
  return nullptr;
}

std::atomic<uint64_t> gNextFileId{1};

ULONG_PTR loadStatus(const OVERLAPPED* ovl) {
  return std::atomic_ref<ULONG_PTR>(const_cast<OVERLAPPED*>(ovl)->Internal).load(std::memory_order_acquire);
}

void storeStatus(OVERLAPPED* ovl, ULONG_PTR status, ULONG_PTR information) {
  std::atomic_ref<ULONG_PTR>(ovl->InternalHigh).store(information, std::memory_order_relaxed);
  std::atomic_ref<ULONG_PTR>(ovl->Internal).store(status, std::memory_order_release);
}

std::atomic<IssueHook> gIssueHook{nullptr};
std::atomic<void*> gIssueHookContext{nullptr};

}  // namespace

void registerDevice(const std::u16string& name, std::shared_ptr<DeviceObject> device) {
  std::lock_guard guard(devices().mutex);
  for (auto& entry : devices().entries) {
    if (sameName(entry.name, name)) {
      entry.device = std::move(device);
      return;
    }
  }
  devices().entries.push_back({name, std::move(device)});
}

void unregisterDevice(const std::u16string& name) {
  std::lock_guard guard(devices().mutex);
  auto& entries = devices().entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](auto& e) { return sameName(e.name, name); }),
                entries.end());
}

class IssuedRequest;

// An open handle to a device. Its own signal is set whenever one of its
// requests completes, for GetOverlappedResult without an event.
class DeviceFile : public sync::Waitable {
 public:
  DeviceFile(std::shared_ptr<DeviceObject> device, DWORD access, bool overlapped)
      : Waitable(ObjectKind::File, true), device(std::move(device)), access(access), overlapped(overlapped),
        id(gNextFileId.fetch_add(1)) {}

  void onClose() override;

  const std::shared_ptr<DeviceObject> device;
  const DWORD access;
  const bool overlapped;
  const uint64_t id;

  // Guarded by lock().
  IssuedRequest* pending_ = nullptr;  // every request not yet completed, newest first
  bool closing_ = false;              // the handle is closing: idle is to be set
  // Set, with lock() held, once a closing file has nothing pending; a request
  // that comes and goes while no close waits touches it not.
  sync::Event idle{true, false};
};

enum class Delivery : uint8_t { Wait, Event, Routine };

struct Call {
  RequestKind kind = RequestKind::Control;
  DWORD code = 0;
  DWORD access = 0;  // Create: access asked for
  const void* input = nullptr;
  DWORD inputSize = 0;
  void* output = nullptr;
  DWORD outputSize = 0;
  LPOVERLAPPED ovl = nullptr;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  bool ex = false;
};

// Whether a request ended while its call was still deciding its answer: the
// one state both sides move, and whoever moves it off Issuing first decides.
// A request that ends at issue is reported by the call itself; one that ends
// later, through the record, its event or its routine.
enum Phase : int { kIssuing, kPending, kEndedAtIssue };

// A request with everything the I/O manager keeps for it: the routine's queue
// entry and a small buffered copy included. Records are made once and kept by
// the thread that issued them, in a list they come back to from whichever
// thread lets go of one last: a thread that streams makes none once it has as
// many as it keeps pending.
class IssuedRequest : public Request, public sync::Apc, public sync::SpareRecord {
 public:
  std::atomic<int> phase{kIssuing};
  Delivery delivery = Delivery::Wait;
  bool buffered = false;
  DWORD error = 0;  // written before phase leaves kIssuing
  DWORD information = 0;
  DWORD limit = 0;  // the most bytes the request can report transferred
  LPOVERLAPPED ovl = nullptr;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  std::shared_ptr<sync::Event> event;           // the record's event, when it is signalled
  sync::ThreadState* issuer = nullptr;          // a routine's thread, while its id is issuerId
  DWORD issuerId = 0;
  // Until the request has ended. No reference: a file stays open while
  // requests are on its pending list, as a close waits for them.
  DeviceFile* file = nullptr;
  DeviceObject* device = nullptr;               // the file's
  RequestPtr self;                              // while pending
  RequestPtr routineSelf;                       // while the routine is queued
  IssuedRequest* prev = nullptr;                // on the file's pending list
  IssuedRequest* next = nullptr;
  sync::Event finished{true, false};            // a waited-for request has been delivered
  void* callerOutput_ = nullptr;  // where buffered output goes back to
  std::unique_ptr<unsigned char[]> largeBuffer;
  sync::ThreadState* home = nullptr;            // whose list the record goes back to
  alignas(16) unsigned char smallBuffer[64];
};

[[gnu::always_inline]] inline IssuedRequest& takeRecord(sync::ThreadState& home) {
  sync::SpareRecord* spare = home.spareRecords;
  if (!spare) spare = home.returnedRecords.exchange(nullptr, std::memory_order_acquire);
  if (!spare) {
    auto* record = new IssuedRequest;
    record->home = &home;
    return *record;
  }
  home.spareRecords = spare->next;
  return *static_cast<IssuedRequest*>(spare);
}

[[gnu::always_inline]] inline void giveRecord(IssuedRequest& record) {
  sync::ThreadState& home = *record.home;
  sync::SpareRecord* spare = &record;
  if (sync::tCurrentThread == &home) {  // the home thread's own list needs no atomics
    spare->next = home.spareRecords;
    home.spareRecords = spare;
    return;
  }
  spare->next = home.returnedRecords.load(std::memory_order_relaxed);
  while (!home.returnedRecords.compare_exchange_weak(spare->next, spare, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
  }
}

// The last reference is gone: what the record still holds goes, and the
// record goes back to its thread's list.
void Request::lastReferenceGone() {
  auto& r = static_cast<IssuedRequest&>(*this);
  r.event.reset();
  r.largeBuffer.reset();
  giveRecord(r);
}

class IoManager {
 public:
  // Sends one request and answers as the platform call does: TRUE with the
  // count, or FALSE with the last error (ERROR_IO_PENDING for a request that
  // goes on in the background). The caller keeps the file alive for the call.
  static BOOL issue(DeviceFile& file, const Call& call, DWORD* information);
  // The two halves of issue for a caller that looked up the event itself.
  // start puts the request on the file's pending list, which keeps the file
  // alive until the request has ended: the caller need keep it only until
  // start returns. Null (last error set) when the call fails before it starts.
  // In line: they are the streaming path.
  [[gnu::always_inline]] static inline RequestPtr start(DeviceFile& file, const Call& call,
                                                         std::shared_ptr<sync::Event> event);
  [[gnu::always_inline]] static inline BOOL run(RequestPtr request, DWORD* information);
  // Whether a call signals an event of the caller's.
  static bool signalsEvent(const Call& call) { return !call.ex && call.ovl && call.ovl->hEvent; }
  static void cancelPending(DeviceFile& file, bool onlyCallingThread);
  static void finish(IssuedRequest& r, DWORD error, DWORD information);

 private:
  [[gnu::always_inline]] static inline RequestPtr leaveFile(IssuedRequest& r);
  [[gnu::always_inline]] static inline void deliver(IssuedRequest& r, RequestPtr self, bool refusedAtIssue);
  static void runRoutine(sync::Apc* apc);
  static void dropRoutine(sync::Apc* apc) noexcept;
};

void Request::complete(DWORD error, DWORD information) {
  bool expected = false;
  if (!done_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  IoManager::finish(static_cast<IssuedRequest&>(*this), error, information);
}

Request::~Request() = default;

void IoManager::runRoutine(sync::Apc* apc) {
  auto& r = static_cast<IssuedRequest&>(*apc);
  RequestPtr keep = std::move(r.routineSelf);
  r.routine(r.error, r.information, r.ovl);
}

void IoManager::dropRoutine(sync::Apc* apc) noexcept {
  RequestPtr keep = std::move(static_cast<IssuedRequest&>(*apc).routineSelf);
}

// How the end reaches the caller. A request refused at issue leaves the event
// alone and queues no routine. The routine's entry holds the request.
void IoManager::deliver(IssuedRequest& r, RequestPtr self, bool refusedAtIssue) {
  if (r.ovl && (r.delivery != Delivery::Wait || !refusedAtIssue)) storeStatus(r.ovl, r.error, r.information);
  if (refusedAtIssue) return;
  if (r.event) r.event->set();
  if (r.delivery == Delivery::Routine && r.routine) {
    r.routineSelf = std::move(self);
    r.run = &IoManager::runRoutine;
    r.drop = &IoManager::dropRoutine;
    sync::queueApc(*r.issuer, r.issuerId, &r);
  }
}

void IoManager::finish(IssuedRequest& r, DWORD error, DWORD info) {
  info = std::min(info, r.limit);
  // A warning (more data than the output holds) still hands back what fit;
  // other errors transfer nothing.
  const bool partial = error == ERROR_MORE_DATA;
  if (error != 0 && !partial && r.kind_ != RequestKind::Read) [[unlikely]]
    info = 0;
  if (r.buffered && (error == 0 || partial) && info) std::memcpy(r.callerOutput_, r.output_, info);
  r.error = error;
  r.information = info;
  int phase = kIssuing;
  // Ended during its call: the call takes it off the file's list once it has
  // left the device, so that a close on another thread cannot take the file,
  // and with it the device, from under the call.
  if (r.phase.compare_exchange_strong(phase, kEndedAtIssue, std::memory_order_acq_rel)) return;
  deliver(r, r.self, false);  // the file's list still holds it
  RequestPtr self = leaveFile(r);
  if (r.delivery == Delivery::Wait) r.finished.set();
}

// Takes an ended request off its file's list and signals the file; answers
// the list's reference. The issuer or the device still holds the request
// itself. Once off the list the file may go (a close waits for the list to
// empty, then takes the file's lock), so it is not touched after the lock.
RequestPtr IoManager::leaveFile(IssuedRequest& r) {
  DeviceFile* file = r.file;
  r.file = nullptr;
  sync::Wakes wakes;
  sync::Guard guard(file->lock());
  if (r.prev)
    r.prev->next = r.next;
  else
    file->pending_ = r.next;
  if (r.next) r.next->prev = r.prev;
  r.prev = r.next = nullptr;
  if (!file->pending_ && file->closing_) file->idle.set();
  file->setSignalledLocked(true);
  file->releaseWaitersLocked(wakes);
  return std::move(r.self);
}

RequestPtr IoManager::start(DeviceFile& file, const Call& call, std::shared_ptr<sync::Event> event) {
  const Delivery delivery = call.ex ? Delivery::Routine
                            : (call.ovl && file.overlapped) ? Delivery::Event
                                                             : Delivery::Wait;
  // A synchronous handle still signals the event, when there is one.
  if (delivery == Delivery::Event && call.ovl->hEvent) {
    if (!event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    event->reset();
  }

  sync::ThreadState& caller = sync::currentThread();
  IssuedRequest& r = takeRecord(caller);
  // A record used before starts afresh; nothing else sees it until dispatch.
  // What an ended request leaves behind is already as a new record has it:
  // off every list, no event, no large buffer. The result fields are written
  // before anyone reads them, the issuer only for a routine, the caller's
  // output only for a buffered request.
  r.done_.store(false, std::memory_order_relaxed);
  r.phase.store(kIssuing, std::memory_order_relaxed);
  if (delivery == Delivery::Wait) r.finished.setSignalledLocked(false);
  RequestPtr request(&r);
  r.kind_ = call.kind;
  r.fileId_ = file.id;
  r.access_ = call.kind == RequestKind::Create ? call.access : file.access;
  r.overlapped_ = file.overlapped;
  r.code_ = call.code;
  r.threadId_ = caller.id;
  r.delivery = delivery;
  r.ovl = call.ovl;
  r.routine = call.routine;
  if (event) r.event = std::move(event);
  if (delivery == Delivery::Routine) {
    r.issuer = &caller;
    r.issuerId = caller.id;
  }
  r.offset_ = call.ovl ? ULONGLONG(call.ovl->Offset) | (ULONGLONG(call.ovl->OffsetHigh) << 32) : 0;
  r.buffered = call.kind == RequestKind::Control && (call.code & 3) != METHOD_NEITHER;
  if (r.buffered) {
    // The device sees copies; output goes back to the caller only on success.
    const size_t size = size_t(call.inputSize) + call.outputSize;
    unsigned char* system = r.smallBuffer;
    if (size > sizeof r.smallBuffer) {
      r.largeBuffer.reset(new (std::nothrow) unsigned char[size]);
      if (!r.largeBuffer) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      system = r.largeBuffer.get();
    }
    if (call.inputSize) std::memcpy(system, call.input, call.inputSize);
    r.input_ = call.inputSize ? system : nullptr;
    r.inputSize_ = call.inputSize;
    r.output_ = call.outputSize ? system + call.inputSize : nullptr;
    r.outputSize_ = call.outputSize;
    r.callerOutput_ = call.output;
  } else {
    r.input_ = call.input;
    r.inputSize_ = call.inputSize;
    r.output_ = call.output;
    r.outputSize_ = call.outputSize;
  }
  r.limit = call.kind == RequestKind::Write                                       ? r.inputSize_
            : call.kind == RequestKind::Read || call.kind == RequestKind::Control ? r.outputSize_
                                                                                  : 0xFFFFFFFF;
  r.file = &file;
  r.device = file.device.get();
  r.self = request;

  if (call.ovl) storeStatus(call.ovl, ERROR_IO_PENDING, 0);
  {
    sync::Guard guard(file.lock());
    r.next = file.pending_;
    if (r.next) r.next->prev = &r;
    file.pending_ = &r;
    file.setSignalledLocked(false);
  }
  return request;
}

BOOL IoManager::run(RequestPtr request, DWORD* information) {
  auto& r = static_cast<IssuedRequest&>(*request);
  const Delivery delivery = r.delivery;
  r.device->dispatch(request);
  if (IssueHook hook = gIssueHook.load(std::memory_order_acquire)) hook(gIssueHookContext.load());

  DWORD error, transferred;
  int phase = kIssuing;
  if (r.phase.compare_exchange_strong(phase, kPending, std::memory_order_acq_rel)) {
    if (delivery == Delivery::Routine) return TRUE;  // the routine reports the end
    if (delivery == Delivery::Event) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    sync::Waitable* finished = &r.finished;
    sync::waitObjects({&finished, 1}, false, INFINITE, false);
    error = r.error;
    transferred = r.information;
  } else {
    // Ended during the call. The record goes to the routine's entry, if there
    // is one, else it may go once the list lets go: what the answer needs is
    // read first.
    RequestPtr listed = leaveFile(r);
    error = r.error;
    transferred = r.information;
    deliver(r, std::move(request), error != 0 && error != ERROR_MORE_DATA);
  }
  if (error != 0) {
    if (error == ERROR_MORE_DATA && information) *information = transferred;
    SetLastError(error);
    return FALSE;
  }
  if (information) *information = transferred;
  return TRUE;
}

BOOL IoManager::issue(DeviceFile& file, const Call& call, DWORD* information) {
  // The record's event is signalled at completion; a completion routine's
  // record leaves it to the caller.
  std::shared_ptr<sync::Event> event;
  if (signalsEvent(call)) event = handles::get<sync::Event>(call.ovl->hEvent, ObjectKind::Event);
  RequestPtr request = start(file, call, std::move(event));
  return request ? run(std::move(request), information) : FALSE;
}

void IoManager::cancelPending(DeviceFile& file, bool onlyCallingThread) {
  std::vector<RequestPtr> pending;
  DWORD self = GetCurrentThreadId();
  {
    sync::Guard guard(file.lock());
    for (IssuedRequest* r = file.pending_; r; r = r->next)
      if (!onlyCallingThread || r->threadId() == self) pending.push_back(r->self);
  }
  // Oldest first, as they were issued.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it)
    if (!(*it)->completed()) file.device->cancel(*it);
}

void DeviceFile::onClose() {
  IoManager::cancelPending(*this, false);
  bool busy;
  {
    sync::Guard guard(lock());
    closing_ = true;
    busy = pending_ != nullptr;
  }
  if (busy) {
    sync::Waitable* waitIdle = &idle;
    sync::waitObjects({&waitIdle, 1}, false, INFINITE, false);
  }
  Call cleanup;
  cleanup.kind = RequestKind::Cleanup;
  IoManager::issue(*this, cleanup, nullptr);
}

void setIssueHook(IssueHook hook, void* context) {
  gIssueHookContext.store(context);
  gIssueHook.store(hook, std::memory_order_release);
}

}  // namespace winapi

using namespace winapi;

namespace {

constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";

// A file handle's object is a device file or a disk file, told apart by its flag.
DeviceFile* deviceFile(const ObjectPtr& object) {
  return object && object->isDevice() ? static_cast<DeviceFile*>(object.get()) : nullptr;
}

files::DiskFile* diskFile(const ObjectPtr& object) {
  return object && object->kind() == ObjectKind::File && !object->isDevice()
             ? static_cast<files::DiskFile*>(object.get())
             : nullptr;
}

// A disk file's completion routine, queued when the call has answered.
struct DiskRoutine : sync::Apc {
  LPOVERLAPPED_COMPLETION_ROUTINE routine;
  DWORD done;
  LPOVERLAPPED ovl;
};

void runDiskRoutine(sync::Apc* apc) {
  auto* r = static_cast<DiskRoutine*>(apc);
  r->routine(0, r->done, r->ovl);
  delete r;
}

void dropDiskRoutine(sync::Apc* apc) noexcept { delete static_cast<DiskRoutine*>(apc); }

// A disk file answers at once; an overlapped record and a completion routine
// still get their result, as the platform delivers it.
BOOL finishDiskCall(BOOL ok, DWORD done, LPDWORD count, LPOVERLAPPED ovl, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  DWORD error = ok ? 0 : GetLastError();
  if (count) *count = ok ? done : 0;
  if (ovl) {
    storeStatus(ovl, error, done);
    if (ovl->hEvent && !routine) SetEvent(ovl->hEvent);
  }
  if (ok && routine) {
    auto* apc = new (std::nothrow) DiskRoutine;
    if (!apc) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    apc->run = runDiskRoutine;
    apc->drop = dropDiskRoutine;
    apc->routine = routine;
    apc->done = done;
    apc->ovl = ovl;
    sync::queueApc(sync::currentThread(), apc);
  }
  if (!ok) SetLastError(error);
  return ok;
}

bool mayRead(DWORD access) { return (access & (GENERIC_READ | GENERIC_ALL)) != 0; }
bool mayWrite(DWORD access) { return (access & (GENERIC_WRITE | GENERIC_ALL)) != 0; }

// The checks of a read or write on a device file, in the platform's order.
[[gnu::always_inline]] inline bool mayTransfer(const DeviceFile& file, RequestKind kind, LPOVERLAPPED ovl, bool ex) {
  if (ex && (!file.overlapped || !ovl)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (kind == RequestKind::Read ? !mayRead(file.access) : !mayWrite(file.access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  DWORD error;
  if (faults::hit(kind == RequestKind::Read ? Fault::DeviceRead : Fault::DeviceWrite, &error)) {
    SetLastError(error);
    return false;
  }
  return true;
}

// One for each of the four calls: what they differ in is known where it is made.
template <RequestKind kind, bool ex>
BOOL transfer(HANDLE handle, void* buffer, DWORD size, LPDWORD count, LPOVERLAPPED ovl,
              LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  Call call;
  call.kind = kind;
  if constexpr (kind == RequestKind::Read) {
    call.output = buffer;
    call.outputSize = size;
  } else {
    call.input = buffer;
    call.inputSize = size;
  }
  call.ovl = ovl;
  call.routine = routine;
  call.ex = ex;
  // A request to a device starts while the handle is only borrowed: once on
  // the file's pending list it keeps the file open itself. A disk file, and a
  // call with an event to look up (another handle), take a reference instead.
  ObjectPtr object;
  RequestPtr request;
  {
    handles::Borrowed borrowed(handle, ObjectKind::File);
    KernelObject* seen = borrowed.get();
    if (!seen) return FALSE;
    if (seen->isDevice() && !IoManager::signalsEvent(call)) {
      auto& file = static_cast<DeviceFile&>(*seen);
      if (!mayTransfer(file, kind, ovl, ex)) return FALSE;
      if (count) *count = 0;
      request = IoManager::start(file, call, nullptr);
      if (!request) return FALSE;
    } else {
      object = borrowed.handOn().endSharing();
    }
  }
  if (request) return IoManager::run(std::move(request), count);
  if (auto disk = diskFile(object)) {
    DWORD done = 0;
    BOOL ok = kind == RequestKind::Read ? disk->read(buffer, size, &done) : disk->write(buffer, size, &done);
    return finishDiskCall(ok, done, count, ovl, ex ? routine : nullptr);
  }
  auto& file = *deviceFile(object);
  if (!mayTransfer(file, kind, ovl, ex)) return FALSE;
  if (count) *count = 0;
  return IoManager::issue(file, call, count);
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string_view name(lpFileName);
  if (name.substr(0, kDevicePrefix.size()) != kDevicePrefix) {
    ObjectPtr file = files::open(name, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
    if (!file) return INVALID_HANDLE_VALUE;
    DWORD error = GetLastError();  // ERROR_ALREADY_EXISTS survives a successful open
    HANDLE handle = handles::insert(std::move(file));
    if (!handle) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(error);
    return handle;
  }
  auto device = findDevice(name.substr(kDevicePrefix.size()));
  if (!device) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error;
  if (faults::hit(Fault::DeviceOpen, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  DWORD access = dwDesiredAccess;
  if (access & GENERIC_ALL) access |= GENERIC_READ | GENERIC_WRITE;
  auto file = std::make_shared<DeviceFile>(device, access, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
  Call create;
  create.kind = RequestKind::Create;
  create.access = access;
  if (!IoManager::issue(*file, create, nullptr)) return INVALID_HANDLE_VALUE;
  HANDLE handle = handles::insert(file);
  if (!handle) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(0);
  return handle;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  auto object = handles::lookup(hObject);
  if (!object) return FALSE;
  // Registry keys and modules are not closed this way.
  if (object->kind() == ObjectKind::Key || object->kind() == ObjectKind::Module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return handles::close(hObject) ? TRUE : FALSE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  return transfer<RequestKind::Read, false>(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                                            lpOverlapped, nullptr);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  return transfer<RequestKind::Write, false>(hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite,
                                             lpNumberOfBytesWritten, lpOverlapped, nullptr);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  return transfer<RequestKind::Read, true>(hFile, lpBuffer, nNumberOfBytesToRead, nullptr, lpOverlapped,
                                           lpCompletionRoutine);
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  return transfer<RequestKind::Write, true>(hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite, nullptr,
                                            lpOverlapped, lpCompletionRoutine);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
  auto object = handles::lookup(hDevice, ObjectKind::File);
  if (!object) return FALSE;
  auto file = deviceFile(object);
  if (!file) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if ((nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The access a control code needs sits in bits 14 and 15 of the code.
  DWORD needed = (dwIoControlCode >> 14) & 3;
  if (((needed & FILE_READ_ACCESS) && !mayRead(file->access)) ||
      ((needed & FILE_WRITE_ACCESS) && !mayWrite(file->access))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD error;
  if (faults::hit(Fault::DeviceControl, &error)) {
    SetLastError(error);
    return FALSE;
  }
  Call call;
  call.kind = RequestKind::Control;
  call.code = dwIoControlCode;
  call.input = lpInBuffer;
  call.inputSize = nInBufferSize;
  call.output = lpOutBuffer;
  call.outputSize = nOutBufferSize;
  call.ovl = lpOverlapped;
  if (lpBytesReturned) *lpBytesReturned = 0;
  return IoManager::issue(*file, call, lpBytesReturned);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
  auto object = handles::lookup(hFile, ObjectKind::File);
  if (!object) return FALSE;
  if (!lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  while (loadStatus(lpOverlapped) == ERROR_IO_PENDING) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    ObjectPtr signal;
    if (lpOverlapped->hEvent) {
      signal = handles::lookup(lpOverlapped->hEvent, ObjectKind::Event);
      if (!signal) return FALSE;
    } else if (deviceFile(object)) {
      signal = object;
    } else {
      break;
    }
    sync::Waitable* waitOn = static_cast<sync::Waitable*>(signal.get());
    sync::waitObjects({&waitOn, 1}, false, INFINITE, false);
  }
  ULONG_PTR status = loadStatus(lpOverlapped);
  if (lpNumberOfBytesTransferred)
    *lpNumberOfBytesTransferred =
        DWORD(std::atomic_ref<ULONG_PTR>(lpOverlapped->InternalHigh).load(std::memory_order_relaxed));
  if (status != 0) {
    SetLastError(DWORD(status));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
  auto object = handles::lookup(hFile, ObjectKind::File);
  if (!object) return FALSE;
  if (auto file = deviceFile(object)) IoManager::cancelPending(*file, true);
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  ObjectPtr object = handles::lookup(hFile, ObjectKind::File);
  auto disk = diskFile(object);
  if (!disk) {
    if (GetLastError() != ERROR_INVALID_HANDLE) SetLastError(ERROR_INVALID_FUNCTION);
    return INVALID_FILE_SIZE;
  }
  return disk->size(lpFileSizeHigh);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  ObjectPtr object = handles::lookup(hFile, ObjectKind::File);
  auto disk = diskFile(object);
  if (!disk) {
    if (GetLastError() != ERROR_INVALID_HANDLE) SetLastError(ERROR_INVALID_FUNCTION);
    return INVALID_SET_FILE_POINTER;
  }
  return disk->seek(lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod);
}

}  // extern "C"
