// The card's mixer device.
#include "card/mixer_device.h"

#include "card/wave_device.h"
#include "core/kernel.h"

#include <algorithm>
#include <cstring>

namespace card {

using winapi::RequestPtr;

namespace {

// Byte sizes of the block's header, of a line record and of a control record. The control table
// follows the line table, so with 2 lines control 1 starts at 32 + 2 * 28 + 68 = 156.
constexpr size_t kHeader = 32, kLine = 28, kControl = 68;
// Both the least buffer size a change request must bring and the exact size of its answer.
constexpr size_t kNotifySize = 16;
constexpr size_t kQueueLimit = 64;  // changes kept for a file between two requests

// Reads a field at any offset, aligned or not, by copying its bytes. A field that would run past
// the end reads as 0, which lets loadLocked fetch the counts before it has checked the block's
// size.
template <class T>
T get(const std::vector<uint8_t>& block, size_t offset) {
  T value{};
  if (offset + sizeof value <= block.size()) std::memcpy(&value, block.data() + offset, sizeof value);
  return value;
}

bool isSwitch(DWORD type) { return (type & MIXERCONTROL_CT_UNITS_MASK) == MIXERCONTROL_CT_UNITS_BOOLEAN; }
// The mask includes the multiple-select bit, so a list that allows several selected items does not
// match.
bool isSingleSelect(DWORD type) {
  return (type & (MIXERCONTROL_CT_CLASS_MASK | MIXERCONTROL_CT_SC_LIST_MULTIPLE)) == MIXERCONTROL_CT_CLASS_LIST;
}

// A bound device's volume as two 16-bit values, and back.
std::optional<std::pair<DWORD, DWORD>> boundVolume(Card& card, const VolumeBinding& binding) {
  auto device = card.device(binding.type, binding.index);
  if (!device) return std::nullopt;
  // The binding's type decides the cast, so it must name the device's real class. Other types give
  // no volume, and the control then keeps its own values.
  if (binding.type == DeviceType::Aux) return static_cast<AuxDevice&>(*device).volumeRecord();
  if (binding.type == DeviceType::WaveOut || binding.type == DeviceType::WaveIn)
    return static_cast<WaveDevice&>(*device).volumeRecord();
  return std::nullopt;
}

// A control value is the upper half of a 32-bit volume: 0x8000 is sent as 0x80000000, and
// refreshLocked shifts it back down. Only the low 16 bits of each value survive the shift.
void setBoundVolume(Card& card, const VolumeBinding& binding, DWORD left, DWORD right) {
  auto device = card.device(binding.type, binding.index);
  if (!device) return;
  if (binding.type == DeviceType::Aux) static_cast<AuxDevice&>(*device).setVolumeRecord(left << 16, right << 16);
  if (binding.type == DeviceType::WaveOut || binding.type == DeviceType::WaveIn)
    static_cast<WaveDevice&>(*device).setVolumeRecord(left << 16, right << 16);
}

}  // namespace

MixerDevice::MixerDevice(Card& card, std::u16string name) : CardDevice(card, DeviceType::Mixer, std::move(name)) {
  BuiltMixer built = buildMixerBlock(defaultMixerLayout());
  std::lock_guard guard(mutex_);
  loadLocked(built.block, &built.controls);
}

// Rebuilds lines and controls from the block; the caller holds mutex_. The rows give initial
// values and bindings, both copied, so they need to live only during the call. Without rows each
// control starts at its minimum and is bound to nothing. Listeners, their queues and the sequence
// number carry over.
void MixerDevice::loadLocked(const std::vector<uint8_t>& block, const std::vector<const MixerControlRow*>* rows) {
  block_ = block;
  lines_.clear();
  controls_.clear();
  DWORD lineCount = get<DWORD>(block, 24), controlCount = get<DWORD>(block, 28);
  // Only tables that fit the block are used.
  uint64_t controlTable = kHeader + uint64_t(kLine) * lineCount;
  // The sizes are computed in 64 bits, so huge counts cannot wrap round and appear to fit. A block
  // refused here is still served to the driver as it is, but the device then has no lines and no
  // controls.
  if (block.size() < kHeader || controlTable + uint64_t(kControl) * controlCount > block.size()) return;
  DWORD destinations = get<DWORD>(block, 20);
  // Destinations come first in the line table, so an id at or above their count is a source.
  for (DWORD id = 0; id < lineCount; ++id)
    lines_.push_back(MIXERLINE_LINEF_ACTIVE | (id >= destinations ? MIXERLINE_LINEF_SOURCE : 0));
  for (DWORD id = 0; id < controlCount; ++id) {
    size_t at = size_t(controlTable) + kControl * id;
    Control control;
    control.type = get<DWORD>(block, at);
    control.flags = get<DWORD>(block, at + 4);
    control.line = block[at + 8];
    BYTE items = block[at + 9];
    // Byte 2 of the line's record is its channel count. A count of 0, or a line outside the table,
    // becomes 1, so that every control stores at least one value.
    control.lineChannels = control.line < lineCount ? std::max<DWORD>(1, block[kHeader + kLine * control.line + 2]) : 1;
    control.channels = (control.flags & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : control.lineChannels;
    control.items = (control.flags & MIXERCONTROL_CONTROLF_MULTIPLE) ? std::max<DWORD>(1, items) : 1;
    control.minimum = get<DWORD>(block, at + 16);
    control.maximum = get<DWORD>(block, at + 20);
    // std::clamp in storeLocked requires the lower bound not to exceed the upper one.
    if (control.maximum < control.minimum) control.maximum = control.minimum;
    DWORD initial = control.minimum;
    if (rows && id < rows->size()) {
      initial = (*rows)[id]->initial;
      control.binding = (*rows)[id]->binding;
    }
    // Values lie channel by channel: item i of channel c is at c * items + i.
    control.values.assign(size_t(control.channels) * control.items, initial);
    // With 2 channels, 3 items and initial 1, the values become 0 1 0 0 1 0.
    if (isSingleSelect(control.type) && (control.flags & MIXERCONTROL_CONTROLF_MULTIPLE)) {
      // Initial is the selected item.
      for (DWORD c = 0; c < control.channels; ++c)
        for (DWORD i = 0; i < control.items; ++i) control.values[c * control.items + i] = i == initial ? 1 : 0;
    }
    controls_.push_back(std::move(control));
  }
}

void MixerDevice::setConfiguration(std::vector<uint8_t> block) {
  std::lock_guard guard(mutex_);
  loadLocked(block, nullptr);
}

std::vector<uint8_t> MixerDevice::configuration() const {
  std::lock_guard guard(mutex_);
  return block_;
}

void MixerDevice::setConfigAnswer(ConfigAnswer answer) {
  std::lock_guard guard(mutex_);
  answer_ = answer;
}

size_t MixerDevice::lineCount() const {
  std::lock_guard guard(mutex_);
  return lines_.size();
}

size_t MixerDevice::controlCount() const {
  std::lock_guard guard(mutex_);
  return controls_.size();
}

DWORD MixerDevice::lineStatus(DWORD lineId) const {
  std::lock_guard guard(mutex_);
  return lineId < lines_.size() ? lines_[lineId] : 0;
}

void MixerDevice::setLineStatus(DWORD lineId, DWORD status) {
  std::vector<Completion> done;
  {
    std::lock_guard guard(mutex_);
    // Setting the status a line already has uses up no sequence number and answers no change
    // request.
    if (lineId >= lines_.size() || lines_[lineId] == status) return;
    lines_[lineId] = status;
    changeLocked(MM_MIXM_LINE_CHANGE, WORD(lineId), done);
  }
  finish(done);
}

std::vector<DWORD> MixerDevice::values(DWORD controlId) const {
  std::lock_guard guard(mutex_);
  if (controlId >= controls_.size()) return {};
  // The refresh works on a copy, so asking for the values leaves the stored ones as they were.
  Control control = controls_[controlId];
  refreshLocked(control);
  return control.values;
}

bool MixerDevice::setValues(DWORD controlId, const std::vector<DWORD>& values) {
  std::vector<Completion> done;
  bool stored;
  {
    std::lock_guard guard(mutex_);
    // Unlike a driver's write, this takes only the full set of channels times items, not one
    // channel's worth.
    if (controlId >= controls_.size() || values.size() != controls_[controlId].values.size()) return false;
    stored = storeLocked(controlId, values, done);
  }
  finish(done);
  return stored;
}

void MixerDevice::injectChange(WORD message, WORD id) {
  std::vector<Completion> done;
  {
    std::lock_guard guard(mutex_);
    changeLocked(message, id, done);
  }
  finish(done);
}

// Several controls may mirror the same device; each one whose values differ gets its own change
// and sequence number. A volume that storeLocked has already put into the control compares equal
// and is not reported again.
void MixerDevice::deviceVolumeChanged(const CardDevice& device) {
  std::vector<Completion> done;
  {
    std::lock_guard guard(mutex_);
    for (DWORD id = 0; id < controls_.size(); ++id) {
      Control& control = controls_[id];
      if (!control.binding || card_.device(control.binding->type, control.binding->index).get() != &device) continue;
      std::vector<DWORD> before = control.values;
      refreshLocked(control);
      if (control.values != before) changeLocked(MM_MIXM_CONTROL_CHANGE, WORD(id), done);
    }
  }
  finish(done);
}

size_t MixerDevice::pendingNotifies() const {
  std::lock_guard guard(mutex_);
  return held_;
}

bool MixerDevice::waitForPendingNotifies(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  // The wait releases mutex_, so requests can arrive meanwhile. False means that the time ran out
  // with fewer than count held.
  return changed_.wait_for(guard, timeout, [&] { return held_ >= count; });
}

size_t MixerDevice::notifiesReceived() const {
  std::lock_guard guard(mutex_);
  return notifiesReceived_;
}

std::vector<std::pair<DWORD, std::vector<DWORD>>> MixerDevice::writes() const {
  std::lock_guard guard(mutex_);
  return writes_;
}

void MixerDevice::setRecording(bool recording) {
  std::lock_guard guard(mutex_);
  recording_ = recording;
  // The list is emptied whichever way the switch goes, so turning recording on also starts afresh.
  writes_.clear();
}

void MixerDevice::refreshLocked(Control& control) const {
  // Only a control with exactly two values, left and right, follows its device. With any other
  // count, or when the device is absent, the stored values stand.
  if (!control.binding || control.values.size() != 2) return;
  if (auto volume = boundVolume(card_, *control.binding)) {
    control.values[0] = volume->first >> 16;
    control.values[1] = volume->second >> 16;
  }
}

// Runs with mutex_ held. The device's setter must not call deviceVolumeChanged on this thread,
// since that locks mutex_ again and std::mutex is not recursive.
void MixerDevice::pushBindingLocked(const Control& control) {
  if (control.binding && control.values.size() == 2)
    setBoundVolume(card_, *control.binding, control.values[0], control.values[1]);
}

// Gives the change one sequence number, shared by all listeners, then hands it to each file's held
// request or queues it. A listener never has both a held request and queued changes, so each file
// gets its changes in order. The caller passes done to finish after releasing mutex_.
void MixerDevice::changeLocked(WORD message, WORD id, std::vector<Completion>& done) {
  Change change{++sequence_, message, id};
  for (auto& [file, listener] : listeners_) {
    if (listener.held) {
      done.emplace_back(std::move(listener.held), change);
      listener.held.reset();
      --held_;
    } else {
      // A full queue loses its oldest change: the 65th pushes out the first. The file can notice
      // this as a gap in the sequence numbers.
      if (listener.queued.size() >= kQueueLimit) listener.queued.pop_front();
      listener.queued.push_back(change);
    }
  }
  changed_.notify_all();
}

void MixerDevice::finish(std::vector<Completion>& done) {
  for (auto& [request, change] : done) {
    // Bytes that carry no field stay 0. The output buffer is large enough because onControl
    // checked its size before holding or answering the request.
    uint8_t record[kNotifySize] = {};
    std::memcpy(record, &change.sequence, 4);
    std::memcpy(record + 10, &change.message, 2);
    std::memcpy(record + 12, &change.id, 2);
    std::memcpy(request->output(), record, kNotifySize);
    complete(request, 0, kNotifySize);
  }
}

// Picks the layout by exact size. For a stereo control with one item, 8 bytes get both channels
// and 4 bytes the first. For a uniform control on a stereo line, 4 bytes get its one value and 8
// bytes that value twice. Sizes in between or larger fit nothing.
std::optional<std::vector<DWORD>> MixerDevice::readLocked(Control& control, DWORD size) {
  refreshLocked(control);
  size_t all = control.values.size(), one = control.items;
  if (size == 4 * all) return control.values;
  if (size == 4 * one) return std::vector<DWORD>(control.values.begin(), control.values.begin() + one);
  if (size == 4 * one * control.lineChannels) {
    // A uniform control asked for every channel of its line.
    std::vector<DWORD> out;
    for (DWORD c = 0; c < control.lineChannels; ++c)
      out.insert(out.end(), control.values.begin(), control.values.begin() + one);
    return out;
  }
  return std::nullopt;
}

// Expects as many values as the control stores. Bounds are applied first, so a write that clamps
// to the present values counts as no change: with a maximum of 65535 already set, writing 70000
// reports nothing.
bool MixerDevice::storeLocked(DWORD controlId, std::vector<DWORD> values, std::vector<Completion>& done) {
  Control& control = controls_[controlId];
  for (auto& value : values) {
    if (isSwitch(control.type))
      value = value != 0 ? 1 : 0;
    else
      value = std::clamp(value, control.minimum, control.maximum);
  }
  // A bound control must be compared with its device's volume as it is now, not with the value
  // last stored here.
  refreshLocked(control);
  if (values == control.values) return true;
  control.values = std::move(values);
  pushBindingLocked(control);
  changeLocked(MM_MIXM_CONTROL_CHANGE, WORD(controlId), done);
  return true;
}

// Checks the whole write before storing, so a refused one changes nothing and is not recorded. The
// value count selects the layout: everything stored, one channel's worth to repeat, or every line
// channel of a uniform control.
DWORD MixerDevice::writeLocked(DWORD controlId, const uint8_t* data, DWORD size, std::vector<Completion>& done) {
  if (controlId >= controls_.size()) return ERROR_INVALID_PARAMETER;
  Control& control = controls_[controlId];
  size_t all = control.values.size(), one = control.items;
  // Every control keeps at least one value: an empty write fits none.
  if (size == 0 || size % 4 != 0 || data == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<DWORD> given(size / 4);
  std::memcpy(given.data(), data, size);
  std::vector<DWORD> values;
  if (given.size() == all) {
    values = given;
  } else if (given.size() == one) {
    for (DWORD c = 0; c < control.channels; ++c) values.insert(values.end(), given.begin(), given.end());
  } else if (given.size() == one * control.lineChannels) {
    values.assign(given.begin(), given.begin() + one);  // a uniform control: the first channel's
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  if (isSingleSelect(control.type) && (control.flags & MIXERCONTROL_CONTROLF_MULTIPLE)) {
    // A multiplexer selects exactly one item on each channel.
    for (DWORD c = 0; c < control.channels; ++c) {
      auto first = values.begin() + c * one;
      // Any nonzero value counts as selected here; storeLocked brings it within the control's
      // bounds afterwards.
      if (std::count_if(first, first + one, [](DWORD v) { return v != 0; }) != 1) return ERROR_INVALID_PARAMETER;
    }
  }
  // Keeps the values as they came, before clamping and before repeating them over channels, even
  // if the store then finds nothing to change.
  if (recording_) writes_.emplace_back(controlId, given);
  storeLocked(controlId, std::move(values), done);
  return 0;
}

// Each branch copies what it needs from the guarded state, unlocks, and only then completes the
// request.
void MixerDevice::onControl(const RequestPtr& request) {
  std::vector<Completion> done;
  std::unique_lock guard(mutex_);
  switch (request->code()) {
    case IOCTL_MIX_GET_CONFIGURATION: {
      DWORD size = DWORD(block_.size());
      DWORD out = request->outputSize();
      if (out < 4) {
        guard.unlock();
        complete(request, ERROR_INSUFFICIENT_BUFFER, 0);
        return;
      }
      // With a 500-byte block, a 4-byte buffer gets the size and success, a 100-byte buffer the
      // size with ERROR_MORE_DATA, and 500 bytes or more the block itself. The configured answer
      // can override the size and the error.
      if (out == 4 || out < size) {
        DWORD announced = answer_.announcedSize.value_or(size);
        DWORD error = answer_.sizeError != 0 ? answer_.sizeError : (out == 4 ? 0 : ERROR_MORE_DATA);
        std::memcpy(request->output(), &announced, 4);
        guard.unlock();
        complete(request, error, 4);
        return;
      }
      // The min keeps the unsigned subtraction from wrapping: a block of 100 bytes read short by
      // 200 gives 0 bytes.
      DWORD give = size - std::min(size, answer_.readShortBy);
      std::memcpy(request->output(), block_.data(), give);
      DWORD error = answer_.readError;
      guard.unlock();
      complete(request, error, error ? 0 : give);
      return;
    }
    case IOCTL_MIX_GET_LINE_DATA: {
      DWORD id;
      if (request->inputSize() < 4 || request->outputSize() < 4) {
        guard.unlock();
        complete(request, ERROR_INSUFFICIENT_BUFFER, 0);
        return;
      }
      std::memcpy(&id, request->input(), 4);
      if (id >= lines_.size()) {
        guard.unlock();
        complete(request, ERROR_INVALID_PARAMETER, 0);
        return;
      }
      std::memcpy(request->output(), &lines_[id], 4);
      guard.unlock();
      complete(request, 0, 4);
      return;
    }
    case IOCTL_MIX_GET_CONTROL_DATA: {
      DWORD id = 0;
      if (request->inputSize() >= 4) std::memcpy(&id, request->input(), 4);
      std::optional<std::vector<DWORD>> values;
      // The input size is tested again because id stays 0 after a short input, and 0 is a valid
      // control id.
      if (request->inputSize() >= 4 && id < controls_.size()) values = readLocked(controls_[id], request->outputSize());
      if (!values) {
        guard.unlock();
        complete(request, ERROR_INVALID_PARAMETER, 0);
        return;
      }
      // readLocked returns values only when they fill the output size exactly, so this copy fits.
      std::memcpy(request->output(), values->data(), values->size() * 4);
      guard.unlock();
      complete(request, 0, DWORD(values->size() * 4));
      return;
    }
    case IOCTL_MIX_REQUEST_NOTIFY: {
      if (request->inputSize() < kNotifySize || request->outputSize() < kNotifySize) {
        guard.unlock();
        complete(request, ERROR_INSUFFICIENT_BUFFER, 0);
        return;
      }
      // Requests refused as busy are counted too; those with short buffers are not.
      ++notifiesReceived_;
      // The file's first change request creates its listener. Changes before that moment were not
      // queued for it.
      Listener& listener = listeners_[request->fileId()];
      if (listener.held) {
        // One change request per file at a time.
        guard.unlock();
        complete(request, ERROR_BUSY, 0);
        return;
      }
      // The oldest missed change answers the request at once; it is held only when the queue is
      // empty.
      if (!listener.queued.empty()) {
        done.emplace_back(request, listener.queued.front());
        listener.queued.pop_front();
      } else {
        listener.held = request;
        ++held_;
      }
      changed_.notify_all();
      guard.unlock();
      finish(done);
      return;
    }
    default:
      guard.unlock();
      complete(request, ERROR_NOT_SUPPORTED, 0);
      return;
  }
}

void MixerDevice::onWrite(const RequestPtr& request) {
  std::vector<Completion> done;
  DWORD error;
  {
    std::lock_guard guard(mutex_);
    ULONGLONG offset = request->offset();
    // The offset is checked before it is narrowed, since 0x100000001 would otherwise reach control
    // 1.
    error = offset > 0xFFFFFFFFu ? ERROR_INVALID_PARAMETER
                                 : writeLocked(DWORD(offset), static_cast<const uint8_t*>(request->input()),
                                               request->inputSize(), done);
  }
  // The write is completed before the change requests it satisfies, so the writer's own result
  // comes first.
  complete(request, error, error ? 0 : request->inputSize());
  finish(done);
}

void MixerDevice::onCancel(const RequestPtr& request) {
  {
    std::lock_guard guard(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      // Nothing matches when the request is not held by a listener; it is then only completed.
      if (it->second.held != request) continue;
      // A withdrawn request ends the file's interest in changes.
      listeners_.erase(it);
      // A listener with a held request has an empty queue, so erasing it discards no changes.
      // Later ones are not kept until the file asks again.
      --held_;
      changed_.notify_all();
      break;
    }
  }
  complete(request, ERROR_OPERATION_ABORTED, 0);
}

void MixerDevice::onCleanup(const RequestPtr& request) {
  {
    std::lock_guard guard(mutex_);
    auto it = listeners_.find(request->fileId());
    if (it != listeners_.end()) {
      // Keeps held_ equal to the number of listeners that hold a request. Waiters need no wake-up,
      // as they wait for the count to rise.
      if (it->second.held) --held_;
      listeners_.erase(it);
    }
  }
  complete(request, 0, 0);
}

std::shared_ptr<CardDevice> makeMixerDevice(Card& card, std::u16string name) {
  return std::make_shared<MixerDevice>(card, std::move(name));
}

}  // namespace card
