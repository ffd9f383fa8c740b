// The I/O manager side of the card's devices on Windows: requests come from
// the shim instead of the emulated I/O manager.
#include "wincard/host/bridge.h"

#include "wincard/protocol.h"

#include <winapi/io.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace winapi {

// A request as the card process holds it: the shim's copy of the caller's
// input, room for the output, and where the answer goes.
class BridgeRequest : public Request {
 public:
  std::vector<uint8_t> buffer;
  std::function<void(Request&, DWORD, DWORD)> onComplete;
};

// Builds requests from what the shim handed over.
class IoManager {
 public:
  static RequestPtr make(const HostMessage& message, const uint8_t* input,
                         std::function<void(Request&, DWORD, DWORD)> onComplete) {
    auto* request = new BridgeRequest;
    RequestPtr held(request);
    request->onComplete = std::move(onComplete);
    static const RequestKind kinds[] = {RequestKind::Create, RequestKind::Read, RequestKind::Write,
                                        RequestKind::Control, RequestKind::Cleanup};
    request->kind_ = kinds[message.Kind];
    request->fileId_ = message.FileId;
    request->access_ = message.Access;
    request->overlapped_ = (message.Flags & HOST_OVERLAPPED) != 0;
    request->code_ = message.Code;
    request->threadId_ = message.ThreadId;
    request->offset_ = message.Offset;
    // Input, then room for the output, in the request's own buffer.
    request->buffer.assign(size_t(message.InputSize) + message.OutputSize, 0);
    if (message.InputSize) std::memcpy(request->buffer.data(), input, message.InputSize);
    uint8_t* base = request->buffer.data();
    request->input_ = message.InputSize ? base : nullptr;
    request->inputSize_ = message.InputSize;
    request->output_ = message.OutputSize ? base + message.InputSize : nullptr;
    request->outputSize_ = message.OutputSize;
    return held;
  }

  static void finish(BridgeRequest& request, DWORD error, DWORD information) {
    auto handler = std::move(request.onComplete);
    if (handler) handler(request, error, information);
  }
};

void Request::complete(DWORD error, DWORD information) {
  bool expected = false;
  if (!done_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  IoManager::finish(static_cast<BridgeRequest&>(*this), error, information);
}

Request::~Request() = default;

void Request::lastReferenceGone() { delete static_cast<BridgeRequest*>(this); }

}  // namespace winapi

namespace wincard {
namespace {

using winapi::RequestPtr;

struct Device {
  std::u16string name;
  std::shared_ptr<winapi::DeviceObject> object;
  bool registered = false;
};

struct Answer {
  uint64_t id;
  DWORD error;
  DWORD information;
  std::vector<uint8_t> output;
};

struct Answers {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Answer> queue;
  bool sending = false;
  bool stop = false;
};

struct Bridge {
  Answers answers;
  std::thread answerThread;
  std::mutex mutex;
  HANDLE host = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  // Set when the shim let this process go (its service stopped); the
  // threads have ended then, the handles wait for disconnect().
  HANDLE detached = nullptr;
  std::thread receiver;
  std::string error;
  std::map<uint32_t, Device> devices;
  std::map<uint64_t, RequestPtr> pending;  // handed to a device, not yet answered
  // The handoff area and its events (made once, kept for the process).
  HANDLE handoffArea = nullptr;
  HostHandoff* handoff = nullptr;
  HANDLE requestEvent = nullptr, answerEvent = nullptr;
  std::thread handoffThread;
  // The request being handed over on the handoff thread: an answer to it
  // that comes while its device dispatches it goes into the handoff area.
  uint64_t dispatching = 0;
  DWORD handoffThreadId = 0;
  bool answeredAtOnce = false;
};

Bridge& bridge() {
  static Bridge* b = new Bridge;
  return *b;
}

std::string failure(const char* what) { return std::string(what) + " (error " + std::to_string(GetLastError()) + ")"; }

// One control request on the overlapped host handle; waits for it.
bool control(HANDLE host, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
             HANDLE cancelEvent = nullptr) {
  OVERLAPPED ovl{};
  ovl.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ovl.hEvent) return false;
  DWORD count = 0;
  BOOL ok = DeviceIoControl(host, code, const_cast<void*>(in), inSize, out, outSize, &count, &ovl);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (cancelEvent) {
      HANDLE both[2] = {ovl.hEvent, cancelEvent};
      if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIo(host);
    }
    ok = GetOverlappedResult(host, &ovl, &count, TRUE);
  }
  DWORD error = GetLastError();
  CloseHandle(ovl.hEvent);
  SetLastError(error);
  if (returned) *returned = count;
  return ok != FALSE;
}

DWORD outputOf(winapi::Request& request, DWORD error, DWORD information) {
  bool carriesOutput = request.kind() == winapi::RequestKind::Read || request.kind() == winapi::RequestKind::Control;
  return error == 0 && carriesOutput ? std::min(information, request.outputSize()) : 0;
}

// A later answer is queued, never sent from the thread that gives it: a
// device gives answers with its lock held, and HOST_COMPLETE waits while the
// shim waits for a handoff, whose dispatch may want that lock.
void queueAnswer(uint64_t id, winapi::Request& request, DWORD error, DWORD information) {
  Answers& a = bridge().answers;
  Answer entry{id, error, information, {}};
  DWORD bytes = outputOf(request, error, information);
  auto* output = static_cast<const uint8_t*>(request.output());
  if (bytes) entry.output.assign(output, output + bytes);
  std::lock_guard guard(a.mutex);
  a.queue.push_back(std::move(entry));
  a.ready.notify_one();
}

// Sends the queued answers in order. The one being sent stays first in the
// queue until the shim took it.
void sendAnswers(HANDLE host) {
  Answers& a = bridge().answers;
  std::vector<uint8_t> buffer;
  for (;;) {
    {
      std::unique_lock guard(a.mutex);
      a.ready.wait(guard, [&] { return a.stop || !a.queue.empty(); });
      if (a.queue.empty()) return;
      const Answer& next = a.queue.front();
      a.sending = true;
      HostCompletion completion{next.id, next.error, next.information};
      buffer.resize(sizeof completion + next.output.size());
      std::memcpy(buffer.data(), &completion, sizeof completion);
      if (!next.output.empty()) std::memcpy(buffer.data() + sizeof completion, next.output.data(), next.output.size());
    }
    // A host that has gone leaves nothing to answer: the shim ended the
    // request. One the shim took with a handoff is not found again: no harm.
    control(host, IOCTL_HOST_COMPLETE, buffer.data(), DWORD(buffer.size()), nullptr, 0, nullptr);
    std::lock_guard guard(a.mutex);
    a.queue.pop_front();
    a.sending = false;
  }
}

// Queued answers travel with a handoff's answer, before it, in their order
// (the one being sent too: it is earlier than the rest).
void takeQueuedAnswers(HostHandoff* area) {
  Answers& a = bridge().answers;
  std::lock_guard guard(a.mutex);
  std::deque<Answer> kept;
  bool full = false;
  for (size_t i = 0; i < a.queue.size(); i++) {
    Answer& entry = a.queue[i];
    bool inFlight = i == 0 && a.sending;
    uint32_t bytes = uint32_t(entry.output.size());
    // Once one does not fit, the rest wait for HOST_COMPLETE, to stay in order.
    full = full || area->EarlierCount == HOST_MAX_EARLIER || area->EarlierBytes + bytes > HOST_MAX_DATA;
    if (!full) {
      HostEarlier& earlier = area->Earlier[area->EarlierCount++];
      earlier = {entry.id, entry.error, entry.information, area->EarlierBytes, bytes};
      if (bytes) std::memcpy(area->EarlierData + area->EarlierBytes, entry.output.data(), bytes);
      area->EarlierBytes += bytes;
    }
    if (full || inFlight) kept.push_back(std::move(entry));
  }
  a.queue.swap(kept);
}

void answerAtOnce(HostHandoff* area, winapi::Request& request, DWORD error, DWORD information) {
  DWORD outputBytes = outputOf(request, error, information);
  if (outputBytes) std::memcpy(area->Output, request.output(), outputBytes);
  area->Error = error;
  area->Information = information;
  area->OutputSize = outputBytes;
}

void handle(const HostMessage& message, const uint8_t* data) {
  Bridge& b = bridge();
  std::shared_ptr<winapi::DeviceObject> device;
  bool registered = false;
  RequestPtr cancelled;
  {
    std::lock_guard guard(b.mutex);
    auto it = b.devices.find(message.Device);
    if (it != b.devices.end()) {
      device = it->second.object;
      registered = it->second.registered;
    }
    if (message.Kind == HOST_CANCEL) {
      auto found = b.pending.find(message.Id);
      if (found != b.pending.end()) cancelled = found->second;
    }
  }
  if (message.Kind == HOST_CANCEL) {
    if (device && cancelled && !cancelled->completed()) device->cancel(cancelled);
    return;
  }
  if (message.Kind > HOST_CLEANUP) return;

  uint64_t id = message.Id;
  auto onComplete = [id](winapi::Request& r, DWORD error, DWORD information) {
    Bridge& b = bridge();
    if (GetCurrentThreadId() == b.handoffThreadId && b.dispatching == id) {
      answerAtOnce(b.handoff, r, error, information);
      b.answeredAtOnce = true;
    } else {
      queueAnswer(id, r, error, information);
    }
    std::lock_guard guard(b.mutex);
    b.pending.erase(id);
  };
  RequestPtr request = winapi::IoManager::make(message, data, std::move(onComplete));
  b.dispatching = id;
  b.answeredAtOnce = false;
  // A device that is gone refuses new opens; open files keep reaching it.
  if (!device || (!registered && message.Kind == HOST_CREATE)) {
    request->complete(ERROR_FILE_NOT_FOUND, 0);
  } else {
    {
      std::lock_guard guard(b.mutex);
      b.pending[id] = request;
    }
    device->dispatch(request);
  }
  b.dispatching = 0;
  b.handoff->Pending = b.answeredAtOnce ? 0 : 1;
}

// Requests the shim hands over while their callers wait.
void serveHandoffs(HANDLE stop) {
  Bridge& b = bridge();
  b.handoffThreadId = GetCurrentThreadId();
  HANDLE both[2] = {b.requestEvent, stop};
  while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
    HostMessage message = b.handoff->Message;
    b.handoff->EarlierCount = 0;
    b.handoff->EarlierBytes = 0;
    if (message.InputSize > HOST_MAX_DATA || message.Kind > HOST_CLEANUP) continue;
    handle(message, b.handoff->Input);
    takeQueuedAnswers(b.handoff);
    b.handoff->AnswerId = message.Id;
    SetEvent(b.answerEvent);
  }
}

// Several HOST_GETs wait at the shim at all times, so that a request never
// waits for the card process to ask again. The shim fills them in the order
// they were issued, and they are read in it.
void receive(HANDLE host, HANDLE stop, HANDLE detached) {
  constexpr int kSlots = 4;
  struct Slot {
    OVERLAPPED ovl{};
    std::vector<uint8_t> buffer;
  } slots[kSlots];
  auto issue = [&](Slot& slot) {
    std::memset(&slot.ovl, 0, sizeof slot.ovl - sizeof slot.ovl.hEvent);
    ResetEvent(slot.ovl.hEvent);
    DWORD count = 0;
    return DeviceIoControl(host, IOCTL_HOST_GET, nullptr, 0, slot.buffer.data(), DWORD(slot.buffer.size()), &count,
                           &slot.ovl) ||
           GetLastError() == ERROR_IO_PENDING;
  };
  bool ok = true, stopped = false;
  for (Slot& slot : slots) {
    slot.buffer.resize(sizeof(HostMessage) + HOST_MAX_DATA);
    slot.ovl.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!slot.ovl.hEvent || !issue(slot)) ok = false;
  }
  for (int next = 0; ok; next = (next + 1) % kSlots) {
    Slot& slot = slots[next];
    HANDLE both[2] = {slot.ovl.hEvent, stop};
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
      stopped = true;
      break;
    }
    DWORD count = 0;
    if (!GetOverlappedResult(host, &slot.ovl, &count, TRUE)) break;
    if (count >= sizeof(HostMessage)) {
      HostMessage message;
      std::memcpy(&message, slot.buffer.data(), sizeof message);
      if (message.Kind == HOST_DETACH) break;
      if (sizeof message + message.InputSize <= count) handle(message, slot.buffer.data() + sizeof message);
    }
    if (!issue(slot)) break;
  }
  CancelIo(host);
  for (Slot& slot : slots) {
    DWORD count;
    if (slot.ovl.hEvent) {
      GetOverlappedResult(host, &slot.ovl, &count, TRUE);
      CloseHandle(slot.ovl.hEvent);
    }
  }
  // The shim went (or refuses this host): nothing more comes, and nothing
  // sent reaches anybody, so the other threads end too.
  if (stopped) return;
  Bridge& b = bridge();
  SetEvent(stop);
  {
    std::lock_guard guard(b.answers.mutex);
    b.answers.stop = true;
    b.answers.ready.notify_one();
  }
  SetEvent(detached);
}

bool makeHandoff(Bridge& b) {
  if (b.handoff) return true;
  b.handoffArea = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(HostHandoff),
                                     L"Global\\" ZK_HOST_HANDOFF_AREA);
  if (!b.handoffArea) return false;
  b.handoff = static_cast<HostHandoff*>(MapViewOfFile(b.handoffArea, FILE_MAP_WRITE, 0, 0, sizeof(HostHandoff)));
  if (!b.requestEvent) b.requestEvent = CreateEventW(nullptr, FALSE, FALSE, L"Global\\" ZK_HOST_REQUEST_EVENT);
  if (!b.answerEvent) b.answerEvent = CreateEventW(nullptr, FALSE, FALSE, L"Global\\" ZK_HOST_ANSWER_EVENT);
  return b.handoff && b.requestEvent && b.answerEvent;
}

bool connectLocked(Bridge& b) {
  if (b.host != INVALID_HANDLE_VALUE) {
    if (WaitForSingleObject(b.detached, 0) != WAIT_OBJECT_0) return true;
    b.error = "the card's kernel driver let this process go; disconnect before attaching again";
    return false;
  }
  if (!makeHandoff(b)) {
    b.error = failure("cannot make the card's handoff area");
    return false;
  }
  HANDLE host = CreateFileW(L"\\\\.\\" ZK_HOST_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (host == INVALID_HANDLE_VALUE) {
    b.error = failure("cannot open the card's kernel driver; is the zk804040 service started?");
    return false;
  }
  if (!control(host, IOCTL_HOST_ATTACH, nullptr, 0, nullptr, 0, nullptr)) {
    b.error = failure("the card's kernel driver refused this process as its host; is another card running?");
    CloseHandle(host);
    return false;
  }
  b.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  b.detached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!b.stop || !b.detached) {
    b.error = failure("cannot create an event");
    if (b.stop) CloseHandle(b.stop);
    if (b.detached) CloseHandle(b.detached);
    b.stop = b.detached = nullptr;
    CloseHandle(host);
    return false;
  }
  b.host = host;
  b.error.clear();
  b.receiver = std::thread(receive, host, b.stop, b.detached);
  b.handoffThread = std::thread(serveHandoffs, b.stop);
  b.answers.stop = false;
  b.answerThread = std::thread(sendAnswers, host);
  return true;
}

}  // namespace

bool connected() {
  Bridge& b = bridge();
  std::lock_guard guard(b.mutex);
  return b.host != INVALID_HANDLE_VALUE && WaitForSingleObject(b.detached, 0) != WAIT_OBJECT_0;
}

bool waitForDetach(unsigned long milliseconds, void* alsoEnd) {
  Bridge& b = bridge();
  HANDLE detached;
  {
    std::lock_guard guard(b.mutex);
    if (b.host == INVALID_HANDLE_VALUE) return false;
    detached = b.detached;
  }
  // disconnect() closes it; until then it stays valid.
  HANDLE both[2] = {detached, alsoEnd};
  return WaitForMultipleObjects(alsoEnd ? 2 : 1, both, FALSE, milliseconds) == WAIT_OBJECT_0;
}

const std::string& error() { return bridge().error; }

void disconnect() {
  Bridge& b = bridge();
  std::thread receiver, handoffs;
  HANDLE host, stop, detached;
  {
    std::lock_guard guard(b.mutex);
    if (b.host == INVALID_HANDLE_VALUE) return;
    host = b.host;
    stop = b.stop;
    detached = b.detached;
    receiver = std::move(b.receiver);
    handoffs = std::move(b.handoffThread);
  }
  SetEvent(stop);
  if (receiver.joinable()) receiver.join();
  if (handoffs.joinable()) handoffs.join();
  {
    std::lock_guard guard(b.answers.mutex);
    b.answers.stop = true;
    b.answers.ready.notify_one();
  }
  if (b.answerThread.joinable()) b.answerThread.join();
  b.answers.queue.clear();
  std::map<uint64_t, RequestPtr> pending;
  {
    std::lock_guard guard(b.mutex);
    b.host = INVALID_HANDLE_VALUE;
    b.stop = b.detached = nullptr;
    pending.swap(b.pending);
  }
  CloseHandle(host);
  CloseHandle(stop);
  CloseHandle(detached);
}

}  // namespace wincard

namespace winapi {

void registerDevice(const std::u16string& name, std::shared_ptr<DeviceObject> device) {
  auto& b = wincard::bridge();
  std::lock_guard guard(b.mutex);
  if (!wincard::connectLocked(b)) return;
  HostDeviceName request{};
  size_t n = std::min(name.size(), size_t(HOST_NAME_CHARS - 1));
  std::memcpy(request.Name, name.data(), n * sizeof(char16_t));
  uint32_t index = 0;
  DWORD returned = 0;
  if (!wincard::control(b.host, IOCTL_HOST_ADD_DEVICE, &request, sizeof request, &index, sizeof index, &returned) ||
      returned != sizeof index) {
    b.error = wincard::failure("the card's kernel driver could not create a device");
    return;
  }
  b.devices[index] = {name, std::move(device), true};
}

void unregisterDevice(const std::u16string& name) {
  auto& b = wincard::bridge();
  std::lock_guard guard(b.mutex);
  for (auto& [index, device] : b.devices)
    if (device.name == name) device.registered = false;
}

}  // namespace winapi
