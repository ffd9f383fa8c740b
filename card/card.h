// The simulated kernel-mode driver "zk804040": the card's device objects behind
// the platform's I/O manager, their publication in the registry, the request
// trace and scripted failures.
#pragma once

#include <winapi/io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace card {

// Device type codes as published in the registry.
enum class DeviceType : DWORD { WaveIn = 1, WaveOut = 2, MidiIn = 3, MidiOut = 4, Aux = 5, Mixer = 6 };

struct TraceEntry {
  std::u16string device;
  winapi::RequestKind kind;
  DWORD code = 0;  // control code of a Control request
  DWORD inputSize = 0;
  DWORD outputSize = 0;
  ULONGLONG offset = 0;
  DWORD access = 0;
  DWORD threadId = 0;
  uint64_t fileId = 0;
  std::vector<uint8_t> input;  // control input, or the data of a write when the trace keeps it
  // Where the request came in the order shared with the multimedia layer's
  // callbacks (as the bench sets it up), so a test can tell which came first.
  uint64_t sequence = 0;
};

// Every request the card receives, in arrival order.
class Trace {
 public:
  // While the trace is off an entry is neither kept nor numbered: numbers
  // only order what is kept.
  void add(TraceEntry entry);
  std::vector<TraceEntry> entries() const;
  // Entries of one device, optionally only control requests with the given code.
  std::vector<TraceEntry> entries(const std::u16string& device, std::optional<DWORD> code = std::nullopt) const;
  void clear();
  // Streaming benchmarks turn it off; requests are then not kept.
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  // Writes are traced by size alone, their data uncopied, unless a test asks
  // for the bytes. Control inputs are always kept.
  void keepWriteData(bool keep);
  bool keepsWriteData() const;
  // Where sequence numbers come from; without one the trace counts on its own.
  void setSequenceSource(uint64_t (*next)());

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> enabled_{true};
  bool keepWriteData_ = false;
  std::atomic<uint64_t (*)()> nextSequence_{nullptr};
  std::atomic<uint64_t> ownSequence_{0};
  std::vector<TraceEntry> entries_;
};

// Which requests a scripted rule applies to; an empty field matches anything.
struct Match {
  std::u16string device;
  std::optional<winapi::RequestKind> kind;
  std::optional<DWORD> code;
};

// Scripted behaviour: fail a request with an error, hold it pending until the
// test releases it, let the device do its work and then report a failure, or
// answer it with the test's data, whatever the device would have done. Rules
// apply in the order they were given; the first that matches a request takes it.
class CardDevice;

class Script {
 public:
  // The next `times` matching requests fail with error (times 0: all of them).
  void fail(Match match, DWORD error, unsigned times = 1);
  // The next `times` matching requests are held (times 0: all of them).
  // Opens are never held; they can only be failed.
  void pend(Match match, unsigned times = 1);
  // The same, after `passing` matching requests have gone on to the device untouched.
  void failAfter(Match match, unsigned passing, DWORD error, unsigned times = 1);
  void pendAfter(Match match, unsigned passing, unsigned times = 1);
  // The device carries out the request (a read captures, a state changes), and
  // its completion then reports error instead, with the bytes it transferred;
  // after `passing` matching requests have gone on untouched.
  void failAfterWork(Match match, DWORD error, unsigned times = 1, unsigned passing = 0);
  // Completes matching requests at once with these bytes as their output
  // (ERROR_INSUFFICIENT_BUFFER when the output is smaller), not asking the device.
  void answer(Match match, std::vector<uint8_t> output, unsigned times = 1);
  void clear();
  size_t heldCount() const;
  // Lets the oldest `count` held requests (all when 0) go on to the device as
  // if they had just arrived.
  void release(size_t count = 0);

  // Used by the devices. A request that may not be held passes pend rules by;
  // a held one goes on to `target` when released.
  enum class Verdict { Proceed, Failed, Held, Answered };
  Verdict apply(const std::u16string& device, const winapi::RequestPtr& request, bool mayHold, CardDevice& target);
  // False while there is no rule: every request then proceeds untouched.
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Completes a held request with ERROR_OPERATION_ABORTED; false if it is not held.
  bool cancelHeld(const winapi::RequestPtr& request);
  // The error a device's completion of the request reports: the scripted one
  // for a request that is to fail after its work, else the device's own.
  DWORD completionError(const winapi::Request& request, DWORD error) {
    return anyFailAfterWork_ ? scriptedCompletionError(request, error) : error;
  }

 private:
  enum class Action { Fail, Pend, FailAfterWork, Answer };
  struct Rule {
    Match match;
    Action action = Action::Fail;
    DWORD error = 0;
    unsigned remaining = 0;  // 0 = unlimited
    unsigned passing = 0;    // matching requests still let by before the rule acts
    std::vector<uint8_t> output;
  };
  void add(Rule rule);
  DWORD scriptedCompletionError(const winapi::Request& request, DWORD error);
  struct Held {
    winapi::RequestPtr request;
    std::weak_ptr<CardDevice> device;  // gone: the request is aborted on release
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::atomic<bool> active_{false};  // !rules_.empty(), read without the lock
  std::vector<Held> held_;
  std::map<const winapi::Request*, DWORD> failAfterWork_;
  std::atomic<bool> anyFailAfterWork_{false};  // spares the completions the lock
};

class Card;

// Base of every device: applies the script, records the trace, enforces the
// open policy and hands the request to the device's own handler.
class CardDevice : public winapi::DeviceObject, public std::enable_shared_from_this<CardDevice> {
 public:
  CardDevice(Card& card, DeviceType type, std::u16string name);
  DeviceType type() const { return type_; }
  const std::u16string& name() const { return name_; }

  // The string id the capabilities record carries (by default the product's).
  void setProductStringId(DWORD id);

  void dispatch(const winapi::RequestPtr& request) final;
  void cancel(const winapi::RequestPtr& request) final;

 protected:
  // Handlers run after the script let the request through. The defaults refuse
  // with ERROR_NOT_SUPPORTED (create and cleanup succeed).
  virtual void onCreate(const winapi::RequestPtr& request);
  virtual void onControl(const winapi::RequestPtr& request);
  virtual void onRead(const winapi::RequestPtr& request);
  virtual void onWrite(const winapi::RequestPtr& request);
  virtual void onCleanup(const winapi::RequestPtr& request);
  // A pending request the device holds must be completed (aborted) here.
  virtual void onCancel(const winapi::RequestPtr& request);

  // Every completion of a device goes through here: the script may turn it
  // into a failure, and waits for pending requests hear of it.
  void complete(const winapi::RequestPtr& request, DWORD error, DWORD information);
  // For handlers: copies a record of the exact size into the output buffer and
  // completes, or refuses a too-small buffer with ERROR_INSUFFICIENT_BUFFER.
  void completeWith(const winapi::RequestPtr& request, const void* record, DWORD size);
  // True when the input holds at least size bytes; else completes with ERROR_INSUFFICIENT_BUFFER.
  bool needInput(const winapi::RequestPtr& request, DWORD size);
  // The id set for the capabilities record, else the product's own.
  DWORD productStringId(DWORD product) const;

  Card& card_;

 private:
  friend class Script;  // a released request goes on to handle()
  void handle(const winapi::RequestPtr& request);
  // The request's entry in the trace; out of line, off the streaming path.
  [[gnu::noinline]] void traceRequest(const winapi::RequestPtr& request);
  DeviceType type_;
  std::u16string name_;
  std::atomic<DWORD> productId_{0};
  std::atomic<bool> productIdSet_{false};
};

// A capabilities record's product name carries this string id of the language
// module in its first 4 bytes.
void putStringId(WCHAR* productName, DWORD stringId);

class AuxDevice : public CardDevice {
 public:
  AuxDevice(Card& card, std::u16string name);
  // The raw volume record as the card keeps it (left, right; volume in the upper 16 bits).
  void setVolumeRecord(DWORD left, DWORD right);
  std::pair<DWORD, DWORD> volumeRecord() const;
  // Vendor parameters sent through this device by the configuration code.
  std::vector<uint8_t> lastParameter() const;

 protected:
  void onControl(const winapi::RequestPtr& request) override;

 private:
  mutable std::mutex mutex_;
  DWORD left_ = 0xFFFF0000;
  DWORD right_ = 0xFFFF0000;
  std::vector<uint8_t> parameter_;
};

// The streaming and mixer devices, made by the file that implements each family.
std::shared_ptr<CardDevice> makeWaveDevice(Card& card, DeviceType type, std::u16string name);
std::shared_ptr<CardDevice> makeMidiDevice(Card& card, DeviceType type, std::u16string name);
std::shared_ptr<CardDevice> makeMixerDevice(Card& card, std::u16string name);

struct DeviceConfig {
  DeviceType type;
  std::u16string name;
};

struct CardConfig {
  std::vector<DeviceConfig> devices;
  // Where the devices are published: Parameters\<group>\Devices.
  std::u16string group = u"Device0";
  bool publish = true;
};

// One of each device type, named as the card names them.
CardConfig defaultCardConfig();

class Card {
 public:
  explicit Card(CardConfig config = defaultCardConfig());
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Registers the device objects and publishes them in the registry; the
  // emulated machine must be running.
  void start();
  // Unregisters the devices (open handles keep working until closed).
  void stop();
  bool started() const { return started_; }

  Trace& trace() { return trace_; }
  const Trace& trace() const { return trace_; }
  Script& script() { return script_; }
  const CardConfig& config() const { return config_; }

  std::shared_ptr<CardDevice> device(const std::u16string& name) const;
  // The index-th device of a type, in configuration order.
  std::shared_ptr<CardDevice> device(DeviceType type, size_t index = 0) const;
  template <class T>
  T& as(DeviceType type, size_t index = 0) const {
    return static_cast<T&>(*device(type, index));
  }
  AuxDevice& aux(size_t index = 0) const { return as<AuxDevice>(DeviceType::Aux, index); }

  // The joystick port: set by the service's start and by the vendor request.
  bool joystickEnabled() const { return joystick_.load(); }
  void setJoystickEnabled(bool enabled) { joystick_.store(enabled); }

  // A device's volume was set by a request: the mixer's matching control follows
  // it. Called outside the device's lock.
  void volumeChanged(const CardDevice& source);

  // Reads, writes and control requests of a device that reached it and have
  // not completed: queued by the device or held by the script.
  size_t pendingCount(const std::u16string& device) const;
  // Waits until at least count are pending; false on time-out.
  bool waitForPending(const std::u16string& device, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Used by the devices.
  void notePending(const std::u16string& device, const winapi::RequestPtr& request);
  void pendingChanged() {
    if (trace_.enabled()) wakePendingWaiters();
  }

 private:
  void publish();
  void wakePendingWaiters();
  size_t pendingLocked(const std::u16string& device) const;
  CardConfig config_;
  Trace trace_;
  Script script_;
  mutable std::mutex pendingMutex_;
  mutable std::condition_variable pendingChanged_;
  // Pruned as they are looked at; a request's completed() tells.
  mutable std::vector<std::pair<std::u16string, winapi::RequestPtr>> pending_;
  std::vector<std::shared_ptr<CardDevice>> devices_;
  bool started_ = false;
  std::atomic<bool> joystick_{true};
};

}  // namespace card
