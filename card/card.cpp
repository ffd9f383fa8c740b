// The card's framework: trace, script, the device base, publication.
#include "card/card.h"

#include "card/mixer_device.h"

#include "core/kernel.h"
#include "lang/string_ids.h"

#include <algorithm>
#include <cstring>

namespace card {

using winapi::RequestKind;
using winapi::RequestPtr;

// Numbering and appending happen under one lock, so entries from this trace's own counter are
// stored in the order of their numbers.
void Trace::add(TraceEntry entry) {
  std::lock_guard guard(mutex_);
  if (!enabled_) return;
  auto next = nextSequence_.load(std::memory_order_relaxed);
  // A source set by setSequenceSource() numbers the entries, which lets them share one order with
  // events recorded elsewhere; without one the trace counts for itself.
  entry.sequence = next ? next() : ownSequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  entries_.push_back(std::move(entry));
}

// A copy, so the caller can walk it while requests go on being traced.
std::vector<TraceEntry> Trace::entries() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

// Giving a code also narrows the result to control requests, since code has a meaning only for
// those. Without one, every kind of request to the device is returned.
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

void Trace::keepWriteData(bool keep) {
  std::lock_guard guard(mutex_);
  keepWriteData_ = keep;
}

// False while the trace is off, whatever was asked for, so that write data is not copied for an
// entry that add() would drop.
bool Trace::keepsWriteData() const {
  std::lock_guard guard(mutex_);
  return enabled_ && keepWriteData_;
}

// Null goes back to the trace's own counter.
void Trace::setSequenceSource(uint64_t (*next)()) {
  std::lock_guard guard(mutex_);
  nextSequence_.store(next, std::memory_order_relaxed);
}

namespace {

// An unset field matches anything, so an empty Match fits every request. A match by code never
// fits a read or write, even if the request's code() happens to be equal.
bool matches(const Match& match, const std::u16string& device, const winapi::Request& request) {
  return (match.device.empty() || match.device == device) && (!match.kind || *match.kind == request.kind()) &&
         (!match.code || (request.kind() == RequestKind::Control && *match.code == request.code()));
}

}  // namespace

void Script::add(Rule rule) {
  std::lock_guard guard(mutex_);
  rules_.push_back(std::move(rule));
  // Mirrors whether rules_ has entries, so dispatch() can pass by apply() and its lock when
  // nothing is scripted.
  active_.store(true, std::memory_order_release);
}

void Script::fail(Match match, DWORD error, unsigned times) { failAfter(std::move(match), 0, error, times); }

void Script::pend(Match match, unsigned times) { pendAfter(std::move(match), 0, times); }

// Lets the first passing matches through, then fails the next times of them; times 0 fails them
// until clear(). With passing 2 and times 1, the third match fails and the fourth is served
// normally.
void Script::failAfter(Match match, unsigned passing, DWORD error, unsigned times) {
  add({std::move(match), Action::Fail, error, times, passing, {}});
}

void Script::pendAfter(Match match, unsigned passing, unsigned times) {
  add({std::move(match), Action::Pend, 0, times, passing, {}});
}

// The device does its work and only the reported result changes: apply() notes the error for the
// request and scriptedCompletionError() puts it in when the device completes it.
void Script::failAfterWork(Match match, DWORD error, unsigned times, unsigned passing) {
  add({std::move(match), Action::FailAfterWork, error, times, passing, {}});
}

void Script::answer(Match match, std::vector<uint8_t> output, unsigned times) {
  add({std::move(match), Action::Answer, 0, times, 0, std::move(output)});
}

// Removes the rules only. Requests already held stay held until release() or a cancel, and errors
// already noted for running requests still apply.
void Script::clear() {
  std::lock_guard guard(mutex_);
  rules_.clear();
  active_.store(false, std::memory_order_release);
}

size_t Script::heldCount() const {
  std::lock_guard guard(mutex_);
  return held_.size();
}

// Lets the oldest held requests go on, count of them, or all for 0.
void Script::release(size_t count) {
  std::vector<Held> released;
  {
    // The requests are moved out first and handled after the lock is gone, because handling one
    // may complete it, and completion comes back to the script for its error.
    std::lock_guard guard(mutex_);
    size_t n = count == 0 ? held_.size() : std::min(count, held_.size());
    released.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.begin() + n));
    held_.erase(held_.begin(), held_.begin() + n);
  }
  for (auto& held : released) {
    if (auto device = held.device.lock())
      device->handle(held.request);
    else
      held.request->complete(ERROR_OPERATION_ABORTED, 0);
  }
}

// The first matching rule decides, in the order the rules were added. Held means the script now
// keeps the request, Answered and Failed that it is already completed; only after Proceed may the
// device handle it.
Script::Verdict Script::apply(const std::u16string& device, const RequestPtr& request, bool mayHold,
                              CardDevice& target) {
  std::unique_lock guard(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    // A pend rule that may not hold this request is skipped without using up its counts, and later
    // rules still get their chance.
    if (!matches(it->match, device, *request) || (it->action == Action::Pend && !mayHold)) continue;
    if (it->passing != 0) {
      // Let by, and no later rule sees it either: the test counts these.
      it->passing--;
      return Verdict::Proceed;
    }
    // Copied because the rule may be erased just below, and because its output is used after the
    // lock is released.
    Rule rule = *it;
    // A rule added with times 0 starts at 0 and is never counted down, so it lasts until clear().
    if (it->remaining != 0 && --it->remaining == 0) {
      rules_.erase(it);
      active_.store(!rules_.empty(), std::memory_order_release);
    }
    switch (rule.action) {
      case Action::Pend:
        // The device is held weakly: a held request does not keep it alive, and release() aborts
        // the request if the device is gone.
        held_.push_back({request, target.weak_from_this()});
        return Verdict::Held;
      case Action::FailAfterWork:
        failAfterWork_[request.get()] = rule.error;
        anyFailAfterWork_ = true;
        return Verdict::Proceed;
      case Action::Answer: {
        // Completed outside the lock, so that code run by the completion can use the script again.
        guard.unlock();
        // A scripted answer follows the same rule as a real one: an output buffer too small gets
        // an error and no partial data.
        if (request->outputSize() < rule.output.size()) {
          request->complete(ERROR_INSUFFICIENT_BUFFER, 0);
        } else {
          if (!rule.output.empty()) std::memcpy(request->output(), rule.output.data(), rule.output.size());
          request->complete(0, DWORD(rule.output.size()));
        }
        return Verdict::Answered;
      }
      case Action::Fail:
        guard.unlock();
        request->complete(rule.error, 0);
        return Verdict::Failed;
    }
  }
  return Verdict::Proceed;
}

// False means the script does not hold the request, and the device has to cancel it itself.
bool Script::cancelHeld(const RequestPtr& request) {
  {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.request == request; });
    if (it == held_.end()) return false;
    // Taking it out under the lock decides a race with release(): whichever removes the request
    // from held_ is the one to finish it.
    held_.erase(it);
  }
  request->complete(ERROR_OPERATION_ABORTED, 0);
  return true;
}

// Returns the error noted for this request by a FailAfterWork rule, or the device's own result if
// there is none.
DWORD Script::scriptedCompletionError(const winapi::Request& request, DWORD error) {
  std::lock_guard guard(mutex_);
  auto it = failAfterWork_.find(&request);
  if (it == failAfterWork_.end()) return error;
  // A cancelled request stays cancelled.
  if (error != ERROR_OPERATION_ABORTED) error = it->second;
  // Entries are keyed by the request's address, which a later request may reuse, so the entry must
  // go once it has been used.
  failAfterWork_.erase(it);
  anyFailAfterWork_ = !failAfterWork_.empty();
  return error;
}

CardDevice::CardDevice(Card& card, DeviceType type, std::u16string name)
    : card_(card), type_(type), name_(std::move(name)) {}

// Runs before the script and the device see the request, so the trace also holds requests that a
// rule fails, answers or holds.
void CardDevice::traceRequest(const RequestPtr& request) {
  const RequestKind kind = request->kind();
  Trace& trace = card_.trace();
  TraceEntry entry;
  entry.device = name_;
  entry.kind = kind;
  entry.code = request->code();
  entry.inputSize = request->inputSize();
  entry.outputSize = request->outputSize();
  entry.offset = request->offset();
  entry.access = request->access();
  entry.threadId = request->threadId();
  entry.fileId = request->fileId();
  // Write data is the streaming path's: copied only when a test asks for it.
  if (request->input() && request->inputSize() && (kind != RequestKind::Write || trace.keepsWriteData())) {
    auto* bytes = static_cast<const uint8_t*>(request->input());
    entry.input.assign(bytes, bytes + request->inputSize());
  }
  trace.add(std::move(entry));
}

// The way in for each request: trace, then script, then device. A verdict other than Proceed ends
// it here.
void CardDevice::dispatch(const RequestPtr& request) {
  const RequestKind kind = request->kind();
  Trace& trace = card_.trace();
  if (trace.enabled()) traceRequest(request);
  // Cleanups are never scripted and creates never held: the I/O manager needs
  // both answered at once.
  if (kind != RequestKind::Cleanup && card_.script().active()) {
    Script::Verdict verdict = card_.script().apply(name_, request, kind != RequestKind::Create, *this);
    // A request held by the script counts as pending like one the device keeps, so
    // waitForPending() sees both.
    if (verdict == Script::Verdict::Held) card_.notePending(name_, request);
    if (verdict != Script::Verdict::Proceed) return;
  }
  handle(request);
  // The handler may have completed the request already; notePending() checks that and keeps only
  // unfinished ones.
  if (kind != RequestKind::Create && kind != RequestKind::Cleanup) card_.notePending(name_, request);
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

// A request is either in the script's hands or the device's. The script is asked first, since the
// device has never seen a held one.
void CardDevice::cancel(const RequestPtr& request) {
  if (card_.script().cancelHeld(request))
    card_.pendingChanged();
  else
    onCancel(request);
}

// Devices should complete requests through here rather than on the request itself, or a
// FailAfterWork rule has no effect and waiters are not told. A scripted error replaces the result
// but leaves information as the device gave it.
void CardDevice::complete(const RequestPtr& request, DWORD error, DWORD information) {
  request->complete(card_.script().completionError(*request, error), information);
  card_.pendingChanged();
}

// A separate flag marks the id as set, so that 0 can be chosen as well.
void CardDevice::setProductStringId(DWORD id) {
  productId_ = id;
  productIdSet_ = true;
}

DWORD CardDevice::productStringId(DWORD product) const { return productIdSet_ ? productId_.load() : product; }

void CardDevice::onCreate(const RequestPtr& request) { complete(request, 0, 0); }
// Requests a device does not override are refused, while creates and cleanups succeed by default.
void CardDevice::onControl(const RequestPtr& request) { complete(request, ERROR_NOT_SUPPORTED, 0); }
void CardDevice::onRead(const RequestPtr& request) { complete(request, ERROR_NOT_SUPPORTED, 0); }
void CardDevice::onWrite(const RequestPtr& request) { complete(request, ERROR_NOT_SUPPORTED, 0); }
void CardDevice::onCleanup(const RequestPtr& request) { complete(request, 0, 0); }
void CardDevice::onCancel(const RequestPtr& request) { complete(request, ERROR_OPERATION_ABORTED, 0); }

// Answers with a fixed-size record, whole or not at all. A larger buffer is fine; information
// reports the record's size, not the buffer's.
void CardDevice::completeWith(const RequestPtr& request, const void* record, DWORD size) {
  if (request->outputSize() < size) {
    complete(request, ERROR_INSUFFICIENT_BUFFER, 0);
    return;
  }
  std::memcpy(request->output(), record, size);
  complete(request, 0, size);
}

// On false the request is already completed with an error, so the caller must return without
// touching it.
bool CardDevice::needInput(const RequestPtr& request, DWORD size) {
  if (request->inputSize() >= size) return true;
  complete(request, ERROR_INSUFFICIENT_BUFFER, 0);
  return false;
}

// The name field carries a string id instead of text. The four bytes fill the first two
// characters: on a little-endian machine id 0x00010002 is stored as 0x0002, 0x0001. The rest is
// left alone, so callers zero the record first.
void putStringId(WCHAR* productName, DWORD stringId) { std::memcpy(productName, &stringId, sizeof stringId); }

AuxDevice::AuxDevice(Card& card, std::u16string name) : CardDevice(card, DeviceType::Aux, std::move(name)) {}

void AuxDevice::setVolumeRecord(DWORD left, DWORD right) {
  std::lock_guard guard(mutex_);
  left_ = left;
  right_ = right;
}

// Both channels are read under one lock, so a change made meanwhile cannot give a left from before
// it and a right from after.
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
      putStringId(caps.szPname, productStringId(IDS_PRODUCT_AUX));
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
      // Two DWORDs, left then right; input beyond 8 bytes is ignored.
      if (!needInput(request, 8)) return;
      DWORD record[2];
      std::memcpy(record, request->input(), sizeof record);
      setVolumeRecord(record[0], record[1]);
      complete(request, 0, 0);
      // Told after the record is stored and its lock released, so a mixer that reads
      // volumeRecord() in response gets the new values and does not deadlock.
      card_.volumeChanged(*this);
      return;
    }
    case IOCTL_CARD_SET_PARAMETER:
    case IOCTL_CARD_SET_JOYSTICK: {
      // Vendor requests of the configuration code: kept for tests.
      std::lock_guard guard(mutex_);
      auto* bytes = static_cast<const uint8_t*>(request->input());
      // Replaces the previous parameter; lastParameter() returns only the latest.
      parameter_.assign(bytes, bytes + request->inputSize());
      if (request->code() == IOCTL_CARD_SET_JOYSTICK && parameter_.size() >= 4)
        card_.setJoystickEnabled(parameter_[0] | parameter_[1] | parameter_[2] | parameter_[3]);
      complete(request, 0, 0);
      return;
    }
    default:
      complete(request, ERROR_NOT_SUPPORTED, 0);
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

// Devices are made in the order of the configuration, which is also the order in which
// device(type, index) counts them. None can be reached by requests until start() registers them.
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

// Devices are registered before their names are published, so a name found in the registry already
// has a device behind it. A second call does nothing.
void Card::start() {
  if (started_) return;
  for (auto& device : devices_) winapi::registerDevice(device->name(), device);
  if (config_.publish) publish();
  started_ = true;
}

// Takes the devices out of reach but leaves the published registry values in place. It may be
// called again, as the destructor does.
void Card::stop() {
  if (!started_) return;
  for (auto& device : devices_) winapi::unregisterDevice(device->name());
  started_ = false;
}

// Writes one value per device, its name as the value's name and its type as a DWORD. If the key
// cannot be opened, nothing is written and start() goes on.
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

void Card::volumeChanged(const CardDevice& source) {
  // The cast relies on the constructor, which builds devices of this type with makeMixerDevice()
  // only.
  for (auto& device : devices_)
    if (device->type() == DeviceType::Mixer) static_cast<MixerDevice&>(*device).deviceVolumeChanged(source);
}

std::shared_ptr<CardDevice> Card::device(const std::u16string& name) const {
  for (auto& device : devices_)
    if (device->name() == name) return device;
  return nullptr;
}

// Kept only while the trace is: streaming benchmarks turn both off.
void Card::notePending(const std::u16string& device, const RequestPtr& request) {
  if (!trace_.enabled()) return;
  {
    std::lock_guard guard(pendingMutex_);
    // Finished requests are swept out on each addition, which keeps the list from growing over a
    // long run.
    std::erase_if(pending_, [](const auto& entry) { return entry.second->completed(); });
    // Completed before it got here, as most handled at once are; no waiter needs to hear of it.
    if (request->completed()) return;
    pending_.emplace_back(device, request);
  }
  pendingChanged_.notify_all();
}

void Card::wakePendingWaiters() {
  // Taken so that a waiter between its check and its wait does not miss this.
  { std::lock_guard guard(pendingMutex_); }
  pendingChanged_.notify_all();
}

// The caller holds pendingMutex_. Completed requests are dropped first, so the count covers only
// those still open.
size_t Card::pendingLocked(const std::u16string& device) const {
  std::erase_if(pending_, [](const auto& entry) { return entry.second->completed(); });
  size_t count = 0;
  for (const auto& entry : pending_)
    if (entry.first == device) count++;
  return count;
}

size_t Card::pendingCount(const std::u16string& device) const {
  std::lock_guard guard(pendingMutex_);
  return pendingLocked(device);
}

// True once at least count requests are pending for the device, false if the timeout passes first;
// a count of 0 is met at once. Requests that arrive while the trace is off are not recorded and so
// never count.
bool Card::waitForPending(const std::u16string& device, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(pendingMutex_);
  return pendingChanged_.wait_for(guard, timeout, [&] { return pendingLocked(device) >= count; });
}

// The index counts only devices of the given type, from 0, because it is lowered only after the
// type has matched. Index 1 skips the first match, falls to 0 and returns the second; with too few
// matches the result is null.
std::shared_ptr<CardDevice> Card::device(DeviceType type, size_t index) const {
  for (auto& device : devices_)
    if (device->type() == type && index-- == 0) return device;
  return nullptr;
}

}  // namespace card
