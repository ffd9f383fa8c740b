// The I/O manager's side that kernel-mode drivers see: device objects and the
// requests sent to them. A device is reached by CreateFileW("\\.\NAME").
//
// Contract:
// - dispatch() runs on the thread that made the call. The device completes the
//   request there (at once) or later from any thread, exactly once; a second
//   complete() is ignored.
// - Control requests are buffered: input() is the I/O manager's copy of the
//   caller's input, output() a buffer that is copied back to the caller when the
//   request completes with success. METHOD_NEITHER requests see the caller's
//   buffers themselves. Reads and writes see the caller's buffer directly; the
//   device must not touch it after complete().
// - cancel() is called when the handle that issued the request closes or the
//   issuing thread calls CancelIo. The device must then complete the request
//   (normally with ERROR_OPERATION_ABORTED) promptly; close waits for that.
// - Create and cleanup must complete before dispatch() returns. A create that
//   completes with an error refuses the open (ERROR_BUSY for a second opener,
//   ERROR_ACCESS_DENIED for an access the device does not allow).
#pragma once

#include <winapi/windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace winapi {

enum class RequestKind { Create, Read, Write, Control, Cleanup };

class Request {
 public:
  RequestKind kind() const { return kind_; }
  // Identifies the open file the request came through; stable for its life.
  uint64_t fileId() const { return fileId_; }
  // Create: the access the opener asked for. Others: the access the handle has.
  DWORD access() const { return access_; }
  bool overlapped() const { return overlapped_; }
  // Control code of a Control request.
  DWORD code() const { return code_; }
  // Platform thread id of the caller.
  DWORD threadId() const { return threadId_; }
  // Byte offset of a read or write (from the OVERLAPPED record, 0 without one).
  ULONGLONG offset() const { return offset_; }

  const void* input() const { return input_; }
  DWORD inputSize() const { return inputSize_; }
  void* output() const { return output_; }
  DWORD outputSize() const { return outputSize_; }

  // Ends the request: error 0 for success, else a last-error code; information is
  // the number of bytes transferred (read, written, or returned in output()).
  void complete(DWORD error, DWORD information);
  bool completed() const { return done_.load(std::memory_order_acquire); }

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

 protected:
  Request() = default;  // made by the I/O manager only, as a record of its own

 private:
  friend class IoManager;
  friend class RequestPtr;
  void addReference() { references_.fetch_add(1, std::memory_order_relaxed); }
  void dropReference() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) lastReferenceGone();
  }
  // The I/O manager that made the request takes it back.
  void lastReferenceGone();

  std::atomic<uint32_t> references_{0};

  RequestKind kind_ = RequestKind::Control;
  bool overlapped_ = false;
  std::atomic<bool> done_{false};
  DWORD access_ = 0;
  DWORD code_ = 0;
  DWORD threadId_ = 0;
  uint64_t fileId_ = 0;
  ULONGLONG offset_ = 0;
  const void* input_ = nullptr;
  DWORD inputSize_ = 0;
  DWORD outputSize_ = 0;
  void* output_ = nullptr;
};

// A counted reference to a request. The count sits in the request itself:
// taking one is an increment, and the request goes back to the I/O manager
// when the last is let go.
class RequestPtr {
 public:
  RequestPtr() = default;
  RequestPtr(std::nullptr_t) {}
  // A further reference to a request someone holds.
  explicit RequestPtr(Request* request) : request_(request) {
    if (request_) request_->addReference();
  }
  RequestPtr(const RequestPtr& other) : RequestPtr(other.request_) {}
  RequestPtr(RequestPtr&& other) noexcept : request_(other.request_) { other.request_ = nullptr; }
  RequestPtr& operator=(RequestPtr other) noexcept {
    std::swap(request_, other.request_);
    return *this;
  }
  ~RequestPtr() {
    if (request_) request_->dropReference();
  }
  void reset() { RequestPtr().swap(*this); }
  void swap(RequestPtr& other) noexcept { std::swap(request_, other.request_); }

  Request* get() const { return request_; }
  Request& operator*() const { return *request_; }
  Request* operator->() const { return request_; }
  explicit operator bool() const { return request_ != nullptr; }
  friend bool operator==(const RequestPtr& a, const RequestPtr& b) { return a.request_ == b.request_; }
  friend bool operator==(const RequestPtr& a, std::nullptr_t) { return a.request_ == nullptr; }

 private:
  Request* request_ = nullptr;
};

class DeviceObject {
 public:
  virtual ~DeviceObject() = default;
  virtual void dispatch(const RequestPtr& request) = 0;
  virtual void cancel(const RequestPtr& request) = 0;
};

// Makes "\\.\name" reachable (names compare case-insensitively). Registering a
// name again replaces the device; unregistering leaves open handles working.
void registerDevice(const std::u16string& name, std::shared_ptr<DeviceObject> device);
void unregisterDevice(const std::u16string& name);

// Test-only: runs on the issuing thread after the device's dispatch() has
// returned and before the call decides its answer, so a test can end the
// request from another thread at that moment. Null removes it.
using IssueHook = void (*)(void* context);
void setIssueHook(IssueHook hook, void* context);

}  // namespace winapi
