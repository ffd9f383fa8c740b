// The simulated kernel-mode driver "zk804040": the card's device objects behind
// the platform's I/O manager, their publication in the registry, the request
// trace and scripted failures.
#pragma once

#include <winapi/io.h>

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
  std::vector<uint8_t> input;  // control input, or the data of a write
};

// Every request the card receives, in arrival order.
class Trace {
 public:
  void add(TraceEntry entry);
  std::vector<TraceEntry> entries() const;
  // Entries of one device, optionally only control requests with the given code.
  std::vector<TraceEntry> entries(const std::u16string& device, std::optional<DWORD> code = std::nullopt) const;
  void clear();
  // Streaming benchmarks turn it off; requests are then not kept.
  void setEnabled(bool enabled);

 private:
  mutable std::mutex mutex_;
  bool enabled_ = true;
  std::vector<TraceEntry> entries_;
};

// Which requests a scripted rule applies to; an empty field matches anything.
struct Match {
  std::u16string device;
  std::optional<winapi::RequestKind> kind;
  std::optional<DWORD> code;
};

// Scripted behaviour: fail a request with an error, or hold it pending until
// the test releases it, whatever the device would have done.
class Script {
 public:
  // The next `times` matching requests fail with error (times 0: all of them).
  void fail(Match match, DWORD error, unsigned times = 1);
  // The next `times` matching requests are held (times 0: all of them).
  // Opens are never held; they can only be failed.
  void pend(Match match, unsigned times = 1);
  void clear();
  size_t heldCount() const;
  // Lets the oldest `count` held requests (all when 0) go on to the device as
  // if they had just arrived.
  void release(size_t count = 0);

  // Used by the devices. A request that may not be held passes pend rules by.
  enum class Verdict { Proceed, Failed, Held };
  Verdict apply(const std::u16string& device, const winapi::RequestPtr& request, bool mayHold,
                std::function<void(const winapi::RequestPtr&)> proceed);
  // Completes a held request with ERROR_OPERATION_ABORTED; false if it is not held.
  bool cancelHeld(const winapi::RequestPtr& request);

 private:
  struct Rule {
    Match match;
    bool pend = false;
    DWORD error = 0;
    unsigned remaining = 0;  // 0 = unlimited
  };
  struct Held {
    winapi::RequestPtr request;
    std::function<void(const winapi::RequestPtr&)> proceed;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Held> held_;
};

class Card;

// Base of every device: applies the script, records the trace, enforces the
// open policy and hands the request to the device's own handler.
class CardDevice : public winapi::DeviceObject, public std::enable_shared_from_this<CardDevice> {
 public:
  CardDevice(Card& card, DeviceType type, std::u16string name);
  DeviceType type() const { return type_; }
  const std::u16string& name() const { return name_; }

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

  // For handlers: copies a record of the exact size into the output buffer and
  // completes, or refuses a too-small buffer with ERROR_INSUFFICIENT_BUFFER.
  static void completeWith(const winapi::RequestPtr& request, const void* record, DWORD size);
  // True when the input holds at least size bytes; else completes with ERROR_INSUFFICIENT_BUFFER.
  static bool needInput(const winapi::RequestPtr& request, DWORD size);

  Card& card_;

 private:
  void handle(const winapi::RequestPtr& request);
  DeviceType type_;
  std::u16string name_;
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

  // A device's volume was set by a request: the mixer's matching control follows
  // it. Called outside the device's lock.
  void volumeChanged(const CardDevice& source);

 private:
  void publish();
  CardConfig config_;
  Trace trace_;
  Script script_;
  std::vector<std::shared_ptr<CardDevice>> devices_;
  bool started_ = false;
};

}  // namespace card
