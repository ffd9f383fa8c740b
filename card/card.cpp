// The card's framework: trace, script, the device base, publication.
#include "card/card.h"

#include "core/kernel.h"
#include "lang/string_ids.h"

#include <algorithm>
#include <cstring>

namespace card {

using winapi::RequestKind;
using winapi::RequestPtr;

void Trace::add(TraceEntry entry) {
  std::lock_guard guard(mutex_);
  if (enabled_) entries_.push_back(std::move(entry));
}

std::vector<TraceEntry> Trace::entries() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

std::vector<TraceEntry> Trace::entries(const std::u16string& device, std::optional<DWORD> code) const {
  std::lock_guard guard(mutex_);
  std::vector<TraceEntry> result;
  for (const auto& entry : entries_)
    if (entry.device == device && (!code || (entry.kind == RequestKind::Control && entry.code == *code)))
      result.push_back(entry);
  return result;
}

void Trace::clear() {
  std::lock_guard guard(mutex_);
  entries_.clear();
}

void Trace::setEnabled(bool enabled) {
  std::lock_guard guard(mutex_);
  enabled_ = enabled;
}

namespace {

bool matches(const Match& match, const std::u16string& device, const winapi::Request& request) {
  return (match.device.empty() || match.device == device) && (!match.kind || *match.kind == request.kind()) &&
         (!match.code || (request.kind() == RequestKind::Control && *match.code == request.code()));
}

}  // namespace

void Script::fail(Match match, DWORD error, unsigned times) {
  std::lock_guard guard(mutex_);
  rules_.push_back({std::move(match), false, error, times});
}

void Script::pend(Match match, unsigned times) {
  std::lock_guard guard(mutex_);
  rules_.push_back({std::move(match), true, 0, times});
}

void Script::clear() {
  std::lock_guard guard(mutex_);
  rules_.clear();
}

size_t Script::heldCount() const {
  std::lock_guard guard(mutex_);
  return held_.size();
}

void Script::release(size_t count) {
  std::vector<Held> released;
  {
    std::lock_guard guard(mutex_);
    size_t n = count == 0 ? held_.size() : std::min(count, held_.size());
    released.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.begin() + n));
    held_.erase(held_.begin(), held_.begin() + n);
  }
  for (auto& held : released) held.proceed(held.request);
}

Script::Verdict Script::apply(const std::u16string& device, const RequestPtr& request, bool mayHold,
                              std::function<void(const RequestPtr&)> proceed) {
  std::unique_lock guard(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!matches(it->match, device, *request) || (it->pend && !mayHold)) continue;
    Rule rule = *it;
    if (it->remaining != 0 && --it->remaining == 0) rules_.erase(it);
    if (rule.pend) {
      held_.push_back({request, std::move(proceed)});
      return Verdict::Held;
    }
    guard.unlock();
    request->complete(rule.error, 0);
    return Verdict::Failed;
  }
  return Verdict::Proceed;
}

bool Script::cancelHeld(const RequestPtr& request) {
  {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.request == request; });
    if (it == held_.end()) return false;
    held_.erase(it);
  }
  request->complete(ERROR_OPERATION_ABORTED, 0);
  return true;
}

CardDevice::CardDevice(Card& card, DeviceType type, std::u16string name)
    : card_(card), type_(type), name_(std::move(name)) {}

void CardDevice::dispatch(const RequestPtr& request) {
  TraceEntry entry;
  entry.device = name_;
  entry.kind = request->kind();
  entry.code = request->code();
  entry.inputSize = request->inputSize();
  entry.outputSize = request->outputSize();
  entry.offset = request->offset();
  entry.access = request->access();
  entry.threadId = request->threadId();
  entry.fileId = request->fileId();
  if (request->input() && request->inputSize()) {
    auto* bytes = static_cast<const uint8_t*>(request->input());
    entry.input.assign(bytes, bytes + request->inputSize());
  }
  card_.trace().add(std::move(entry));
  // Cleanups are never scripted and creates never held: the I/O manager needs
  // both answered at once.
  if (request->kind() != RequestKind::Cleanup) {
    std::weak_ptr<CardDevice> self = std::static_pointer_cast<CardDevice>(shared_from_this());
    auto proceed = [self](const RequestPtr& r) {
      if (auto device = self.lock())
        device->handle(r);
      else
        r->complete(ERROR_OPERATION_ABORTED, 0);
    };
    bool mayHold = request->kind() != RequestKind::Create;
    if (card_.script().apply(name_, request, mayHold, proceed) != Script::Verdict::Proceed) return;
  }
  handle(request);
}

void CardDevice::handle(const RequestPtr& request) {
  switch (request->kind()) {
    case RequestKind::Create:
      onCreate(request);
      break;
    case RequestKind::Control:
      onControl(request);
      break;
    case RequestKind::Read:
      onRead(request);
      break;
    case RequestKind::Write:
      onWrite(request);
      break;
    case RequestKind::Cleanup:
      onCleanup(request);
      break;
  }
}

void CardDevice::cancel(const RequestPtr& request) {
  if (!card_.script().cancelHeld(request)) onCancel(request);
}

void CardDevice::onCreate(const RequestPtr& request) { request->complete(0, 0); }
void CardDevice::onControl(const RequestPtr& request) { request->complete(ERROR_NOT_SUPPORTED, 0); }
void CardDevice::onRead(const RequestPtr& request) { request->complete(ERROR_NOT_SUPPORTED, 0); }
void CardDevice::onWrite(const RequestPtr& request) { request->complete(ERROR_NOT_SUPPORTED, 0); }
void CardDevice::onCleanup(const RequestPtr& request) { request->complete(0, 0); }
void CardDevice::onCancel(const RequestPtr& request) { request->complete(ERROR_OPERATION_ABORTED, 0); }

void CardDevice::completeWith(const RequestPtr& request, const void* record, DWORD size) {
  if (request->outputSize() < size) {
    request->complete(ERROR_INSUFFICIENT_BUFFER, 0);
    return;
  }
  std::memcpy(request->output(), record, size);
  request->complete(0, size);
}

bool CardDevice::needInput(const RequestPtr& request, DWORD size) {
  if (request->inputSize() >= size) return true;
  request->complete(ERROR_INSUFFICIENT_BUFFER, 0);
  return false;
}

void putStringId(WCHAR* productName, DWORD stringId) { std::memcpy(productName, &stringId, sizeof stringId); }

// The mixer answers nothing yet.
class UnsupportedDevice : public CardDevice {
 public:
  using CardDevice::CardDevice;
};

std::shared_ptr<CardDevice> makeMixerDevice(Card& card, std::u16string name) {
  return std::make_shared<UnsupportedDevice>(card, DeviceType::Mixer, std::move(name));
}

AuxDevice::AuxDevice(Card& card, std::u16string name) : CardDevice(card, DeviceType::Aux, std::move(name)) {}

void AuxDevice::setVolumeRecord(DWORD left, DWORD right) {
  std::lock_guard guard(mutex_);
  left_ = left;
  right_ = right;
}

std::pair<DWORD, DWORD> AuxDevice::volumeRecord() const {
  std::lock_guard guard(mutex_);
  return {left_, right_};
}

std::vector<uint8_t> AuxDevice::lastParameter() const {
  std::lock_guard guard(mutex_);
  return parameter_;
}

void AuxDevice::onControl(const RequestPtr& request) {
  switch (request->code()) {
    case IOCTL_AUX_GET_CAPABILITIES: {
      AUXCAPSW caps{};
      caps.wMid = 0x0180;  // the maker's ids
      caps.wPid = 0x8040;
      caps.vDriverVersion = 0x0400;
      putStringId(caps.szPname, IDS_PRODUCT_AUX);
      caps.wTechnology = AUXCAPS_AUXIN;
      caps.dwSupport = AUXCAPS_VOLUME | AUXCAPS_LRVOLUME;
      completeWith(request, &caps, sizeof caps);
      return;
    }
    case IOCTL_AUX_GET_VOLUME: {
      DWORD record[2];
      std::tie(record[0], record[1]) = volumeRecord();
      completeWith(request, record, sizeof record);
      return;
    }
    case IOCTL_AUX_SET_VOLUME: {
      if (!needInput(request, 8)) return;
      DWORD record[2];
      std::memcpy(record, request->input(), sizeof record);
      setVolumeRecord(record[0], record[1]);
      request->complete(0, 0);
      return;
    }
    case IOCTL_CARD_SET_PARAMETER:
    case IOCTL_CARD_SET_JOYSTICK: {
      // Vendor requests of the configuration code: kept for tests.
      std::lock_guard guard(mutex_);
      auto* bytes = static_cast<const uint8_t*>(request->input());
      parameter_.assign(bytes, bytes + request->inputSize());
      request->complete(0, 0);
      return;
    }
    default:
      request->complete(ERROR_NOT_SUPPORTED, 0);
      return;
  }
}

CardConfig defaultCardConfig() {
  CardConfig config;
  config.devices = {
      {DeviceType::WaveOut, u"zkWaveOut0"}, {DeviceType::WaveIn, u"zkWaveIn0"},
      {DeviceType::MidiOut, u"zkMidiOut0"}, {DeviceType::MidiIn, u"zkMidiIn0"},
      {DeviceType::Aux, u"zkAux0"},         {DeviceType::Mixer, u"zkMixer0"},
  };
  return config;
}

Card::Card(CardConfig config) : config_(std::move(config)) {
  for (const auto& device : config_.devices) {
    switch (device.type) {
      case DeviceType::WaveIn:
      case DeviceType::WaveOut:
        devices_.push_back(makeWaveDevice(*this, device.type, device.name));
        break;
      case DeviceType::MidiIn:
      case DeviceType::MidiOut:
        devices_.push_back(makeMidiDevice(*this, device.type, device.name));
        break;
      case DeviceType::Aux:
        devices_.push_back(std::make_shared<AuxDevice>(*this, device.name));
        break;
      case DeviceType::Mixer:
        devices_.push_back(makeMixerDevice(*this, device.name));
        break;
    }
  }
}

Card::~Card() { stop(); }

void Card::start() {
  if (started_) return;
  for (auto& device : devices_) winapi::registerDevice(device->name(), device);
  if (config_.publish) publish();
  started_ = true;
}

void Card::stop() {
  if (!started_) return;
  for (auto& device : devices_) winapi::unregisterDevice(device->name());
  started_ = false;
}

void Card::publish() {
  std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\zk804040\\Parameters\\" + config_.group + u"\\Devices";
  HKEY key;
  // Text is char16_t here and WCHAR on the platform: the same 16-bit units.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(path.c_str()), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  for (const auto& device : config_.devices) {
    DWORD type = DWORD(device.type);
    RegSetValueExW(key, reinterpret_cast<LPCWSTR>(device.name.c_str()), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
  }
  RegCloseKey(key);
}

std::shared_ptr<CardDevice> Card::device(const std::u16string& name) const {
  for (auto& device : devices_)
    if (device->name() == name) return device;
  return nullptr;
}

std::shared_ptr<CardDevice> Card::device(DeviceType type, size_t index) const {
  for (auto& device : devices_)
    if (device->type() == type && index-- == 0) return device;
  return nullptr;
}

}  // namespace card
