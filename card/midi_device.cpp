// The card's MIDI output and input devices.
#include "card/midi_device.h"

#include "card/waveset.h"

#include "core/kernel.h"
#include "lang/string_ids.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace card {

using winapi::RequestPtr;

namespace {

// A record is an eight-byte stamp followed by at most 24 bytes of MIDI data. Given large enough
// buffers, an arrival of 50 bytes therefore goes out over three reads as 24, 24 and 2 bytes, each
// under the same stamp.
constexpr DWORD kRecordHeader = 8;
constexpr DWORD kMaxBytesPerRead = 24;
constexpr DWORD kStateStart = 3;
constexpr DWORD kStateStop = 4;

}  // namespace

// Only opens that ask for write access compete for the device. Other opens succeed at once and
// leave no trace, so a later close by them has nothing to give back.
bool ExclusiveOpen::tryOpen(const RequestPtr& request) {
  if (!(request->access() & GENERIC_WRITE)) return true;
  std::lock_guard guard(mutex_);
  if (writer_) return false;
  writer_ = request->fileId();
  return true;
}

// True only when this file holds the writer's place, which lets a cleanup handler tell the
// writer's close from any other. A second close by the same file returns false.
bool ExclusiveOpen::close(const RequestPtr& request) {
  std::lock_guard guard(mutex_);
  if (writer_ != request->fileId()) return false;
  writer_.reset();
  return true;
}

// ---- Output ----

MidiOutDevice::MidiOutDevice(Card& card, std::u16string name)
    : CardDevice(card, DeviceType::MidiOut, name), synth_(name.find(u"Synth") != std::u16string::npos) {}

std::vector<uint8_t> MidiOutDevice::played() const {
  std::lock_guard guard(mutex_);
  return played_;
}

// The same bytes as played(), but split by request. A recorded request without input shows up as
// an empty entry.
std::vector<std::vector<uint8_t>> MidiOutDevice::playRequests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

// Counts every play request, recorded or not, so it can exceed the number of entries in
// playRequests().
size_t MidiOutDevice::playCount() const {
  std::lock_guard guard(mutex_);
  return playCount_;
}

void MidiOutDevice::clearPlayed() {
  std::lock_guard guard(mutex_);
  played_.clear();
  requests_.clear();
  playCount_ = 0;
}

void MidiOutDevice::setRecording(bool recording) {
  std::lock_guard guard(mutex_);
  recording_ = recording;
}

size_t MidiOutDevice::resets() const {
  std::lock_guard guard(mutex_);
  return resets_;
}

DWORD MidiOutDevice::volume() const {
  std::lock_guard guard(mutex_);
  return volume_;
}

// Only stores the value. The volume request passes it on to the renderer itself, once this lock is
// free again.
void MidiOutDevice::setVolume(DWORD volume) {
  std::lock_guard guard(mutex_);
  volume_ = volume;
}

std::optional<MidiOutDevice::PatchCache> MidiOutDevice::patches(DWORD bank) const {
  std::lock_guard guard(mutex_);
  auto it = patches_.find(bank);
  if (it == patches_.end()) return std::nullopt;
  return it->second;
}

std::optional<MidiOutDevice::PatchCache> MidiOutDevice::drumPatches(DWORD patch) const {
  std::lock_guard guard(mutex_);
  auto it = drumPatches_.find(patch);
  if (it == drumPatches_.end()) return std::nullopt;
  return it->second;
}

void MidiOutDevice::setRenderer(std::shared_ptr<MidiRenderer> renderer) {
  std::lock_guard guard(mutex_);
  renderer_ = std::move(renderer);
}

// Returns a shared reference, so a renderer in use by one request stays alive if setRenderer()
// replaces it meanwhile.
std::shared_ptr<MidiRenderer> MidiOutDevice::renderer() const {
  std::lock_guard guard(mutex_);
  return renderer_;
}

std::string MidiOutDevice::wavesetError() const {
  std::lock_guard guard(mutex_);
  return wavesetError_;
}

std::vector<double> MidiOutDevice::playTimes() const {
  std::lock_guard guard(mutex_);
  return times_;
}

// The writer's place is claimed before the waveset is loaded, so two opens for writing cannot load
// at the same time. Without a renderer, or without write access, no waveset is needed and the open
// succeeds directly.
void MidiOutDevice::onCreate(const RequestPtr& request) {
  if (!open_.tryOpen(request)) {
    complete(request, ERROR_BUSY, 0);
    return;
  }
  auto renderer = this->renderer();
  if (renderer && (request->access() & GENERIC_WRITE)) {
    // The synthesizer plays what the library's "current" names, as it is at this open.
    WavesetEntry waveset;
    std::string error;
    DWORD status = 0;
    if (!currentWaveset(&waveset, &error)) {
      status = ERROR_FILE_NOT_FOUND;
    } else if (!renderer->load(waveset, &error)) {
      status = ERROR_INVALID_DATA;
    }
    {
      // Written after a success as well, so the text of an earlier failed open does not linger.
      // The lock covers only this assignment, not the load.
      std::lock_guard guard(mutex_);
      wavesetError_ = error;
    }
    if (status) {
      // Gives back the place claimed above; otherwise the failed open itself would keep later
      // writers out with ERROR_BUSY.
      open_.close(request);
      complete(request, status, 0);
      return;
    }
  }
  complete(request, 0, 0);
}

void MidiOutDevice::onCleanup(const RequestPtr& request) {
  open_.close(request);
  complete(request, 0, 0);
}

// Serves both cache requests: the map passed in decides whether the first field is a melodic bank
// or a drum patch. The input is that DWORD, a DWORD of flags, then MIDIPATCHSIZE words, with 128
// patches 8 + 256 = 264 bytes.
void MidiOutDevice::cache(const RequestPtr& request, std::map<DWORD, PatchCache>& caches) {
  constexpr DWORD kRecordSize = 8 + sizeof(WORD) * MIDIPATCHSIZE;
  if (!needInput(request, kRecordSize)) return;
  auto* input = static_cast<const uint8_t*>(request->input());
  DWORD bank, flags;
  // The fields are copied out rather than read through a cast pointer, since nothing here
  // guarantees the input's alignment.
  std::memcpy(&bank, input, 4);
  std::memcpy(&flags, input + 4, 4);
  {
    std::lock_guard guard(mutex_);
    if (flags == MIDI_UNCACHE) {
      caches.erase(bank);
    } else {
      // A new record replaces the whole earlier one for the same key; the patch words of the two
      // are not merged.
      PatchCache& entry = caches[bank];
      entry.flags = flags;
      std::memcpy(entry.patches.data(), input + 8, sizeof(WORD) * MIDIPATCHSIZE);
    }
  }
  if (auto renderer = this->renderer()) {
    WORD patches[MIDIPATCHSIZE];
    std::memcpy(patches, input + 8, sizeof patches);
    // The renderer is told of uncaching too, and is called outside mutex_. Comparing the map's
    // address is what tells drums from melodic banks, so callers must pass the member itself and
    // not a copy.
    renderer->cache(&caches == &drumPatches_, bank, flags, patches);
  }
  complete(request, 0, 0);
}

void MidiOutDevice::onControl(const RequestPtr& request) {
  switch (request->code()) {
    case IOCTL_MIDI_GET_CAPABILITIES: {
      MIDIOUTCAPSW caps{};
      caps.wMid = 0x0180;  // the maker's ids
      caps.wPid = synth_ ? 0x8042 : 0x8041;
      caps.vDriverVersion = 0x0400;
      putStringId(caps.szPname, productStringId(synth_ ? IDS_PRODUCT_SYNTH : IDS_PRODUCT_MIDI_OUT));
      caps.wTechnology = synth_ ? MOD_SYNTH : MOD_MIDIPORT;
      caps.wVoices = synth_ ? 32 : 0;
      caps.wNotes = synth_ ? 32 : 0;
      caps.wChannelMask = 0xFFFF;
      // The port announces none of these, yet the volume and cache requests below are handled for
      // both kinds of device.
      caps.dwSupport = synth_ ? (MIDICAPS_VOLUME | MIDICAPS_LRVOLUME | MIDICAPS_CACHE) : 0;
      completeWith(request, &caps, sizeof caps);
      return;
    }
    case IOCTL_MIDI_PLAY: {
      auto* bytes = static_cast<const uint8_t*>(request->input());
      // A null input counts as zero bytes whatever its stated size, which keeps the pointer ranges
      // below empty and valid.
      DWORD count = bytes ? request->inputSize() : 0;
      std::shared_ptr<MidiRenderer> renderer;
      {
        std::lock_guard guard(mutex_);
        ++playCount_;
        renderer = renderer_;
        if (recording_) {
          played_.insert(played_.end(), bytes, bytes + count);
          requests_.emplace_back(bytes, bytes + count);
          // Stamped before the bytes are played, in seconds: on the renderer's own clock if there
          // is one, else since made_.
          times_.push_back(renderer ? renderer->clock()
                                    : std::chrono::duration<double>(std::chrono::steady_clock::now() - made_).count());
        }
      }
      // Uses the reference taken under the lock, so playing does not block the accessors and a
      // concurrent setRenderer() cannot destroy the renderer during the call.
      if (renderer && count) renderer->play(bytes, count);
      complete(request, 0, 0);
      return;
    }
    case IOCTL_MIDI_SET_STATE: {
      if (!needInput(request, sizeof(DWORD))) return;
      DWORD state;
      std::memcpy(&state, request->input(), sizeof state);
      // The output has nothing to start: stop is the one state it accepts, and it acts as a reset.
      if (state != kStateStop) {
        complete(request, ERROR_INVALID_PARAMETER, 0);
        return;
      }
      {
        std::lock_guard guard(mutex_);
        ++resets_;
      }
      if (auto renderer = this->renderer()) renderer->reset();
      complete(request, 0, 0);
      return;
    }
    case IOCTL_MIDI_SET_VOLUME: {
      if (!needInput(request, 4)) return;
      DWORD volume;
      std::memcpy(&volume, request->input(), 4);
      setVolume(volume);
      if (auto renderer = this->renderer()) renderer->setVolume(volume);
      complete(request, 0, 0);
      return;
    }
    case IOCTL_MIDI_GET_VOLUME: {
      DWORD volume = this->volume();
      completeWith(request, &volume, sizeof volume);
      return;
    }
    case IOCTL_MIDI_CACHE_PATCHES:
      cache(request, patches_);
      return;
    case IOCTL_MIDI_CACHE_DRUM_PATCHES:
      cache(request, drumPatches_);
      return;
    default:
      complete(request, ERROR_NOT_SUPPORTED, 0);
      return;
  }
}

// ---- Input ----

MidiInDevice::MidiInDevice(Card& card, std::u16string name) : CardDevice(card, DeviceType::MidiIn, std::move(name)) {}

// This clock does not run by itself. Arrivals are stamped with whatever it shows at that moment,
// so a new value affects later arrivals and not those already queued.
void MidiInDevice::setClock(int64_t time) {
  std::lock_guard guard(mutex_);
  clock_ = time;
}

void MidiInDevice::advanceClock(int64_t delta) {
  std::lock_guard guard(mutex_);
  clock_ += delta;
}

int64_t MidiInDevice::clock() const {
  std::lock_guard guard(mutex_);
  return clock_;
}

size_t MidiInDevice::pendingReads() const {
  std::lock_guard guard(mutex_);
  return reads_.size();
}

// The condition is tested before any waiting, so a count already reached returns true even with a
// zero timeout. The wait releases mutex_, and waiters_ changes only while it is held.
bool MidiInDevice::waitForPendingReads(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  ++waiters_;
  const bool reached = changed_.wait_for(guard, timeout, [&] { return reads_.size() >= count; });
  --waiters_;
  return reached;
}

bool MidiInDevice::started() const {
  std::lock_guard guard(mutex_);
  return started_;
}

size_t MidiInDevice::readsReceived() const {
  std::lock_guard guard(mutex_);
  return readsReceived_;
}

// Unlike the pending count, this includes reads that were completed on the spot. Reads refused for
// a too small buffer are not counted.
bool MidiInDevice::waitForReadsReceived(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  ++waiters_;
  const bool reached = changed_.wait_for(guard, timeout, [&] { return readsReceived_ >= count; });
  --waiters_;
  return reached;
}

// Bytes no read ever got: those injected while stopped, and the untaken rest of the arrivals
// discarded at a stop or at the writer's close.
size_t MidiInDevice::droppedBytes() const {
  std::lock_guard guard(mutex_);
  return dropped_;
}

namespace {

// A read record: the stamp, little-endian, then the bytes.
void writeRecord(uint8_t* record, int64_t stamp, const uint8_t* bytes, size_t count) {
  // The unsigned copy keeps the bit pattern, so a stamp of -1 becomes eight 0xFF bytes, and 0x0102
  // becomes 02 01 followed by six zeros.
  uint64_t value = static_cast<uint64_t>(stamp);
  static_assert(kRecordHeader == sizeof value);
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(record, &value, sizeof value);
  else
    for (size_t i = 0; i < kRecordHeader; ++i) record[i] = static_cast<uint8_t>(value >> (8 * i));
  // An empty record may come with a null pointer, which memcpy must not be given even for a size
  // of zero.
  if (count) std::memcpy(record + kRecordHeader, bytes, count);
}

}  // namespace

std::vector<uint8_t> MidiInDevice::makeRecord(int64_t stamp, const uint8_t* bytes, size_t count) {
  std::vector<uint8_t> record(kRecordHeader + count);
  writeRecord(record.data(), stamp, bytes, count);
  return record;
}

// Short records live inside the completion itself and avoid an allocation; only one larger than
// kInline uses the vector. A three-byte message makes a size of 11.
void MidiInDevice::fillCompletion(Completion& completion, int64_t stamp, const uint8_t* bytes, size_t count) {
  completion.size = kRecordHeader + count;
  uint8_t* record = completion.inlineRecord;
  if (completion.size > Completion::kInline) {
    completion.record.resize(completion.size);
    record = completion.record.data();
  }
  writeRecord(record, stamp, bytes, count);
}

// Called after mutex_ is released: the callers gather completions under the lock and carry them
// out here.
void MidiInDevice::finish(Completions& completions) {
  // The reads are off the pending list, so no cancel completes them meanwhile,
  // and their buffers stay the caller's until complete().
  completions.forEach([this](Completion& completion) {
    // Cuts the record to the caller's buffer. This matters for a flood, whose block is not fitted
    // beforehand: 24 bytes into a 16-byte buffer leave the stamp and the first 8. A size of zero
    // still completes with success.
    DWORD size = static_cast<DWORD>(std::min<size_t>(completion.size, completion.request->outputSize()));
    if (size) std::memcpy(completion.request->output(), completion.data(), size);
    complete(completion.request, 0, size);
  });
}

// Needs mutex_ held. Fills one read from the oldest arrival, which stays in front until its last
// byte is taken, so bytes of two arrivals never share a record.
void MidiInDevice::takeLocked(Completion& completion) {
  if (arrivals_.empty()) {
    completion.size = 0;  // no record: the read completes with no bytes
    return;
  }
  Arrival& arrival = arrivals_.front();
  // The subtraction cannot wrap, because onRead() refuses buffers smaller than the header. With a
  // 20-byte buffer the room is 12, so a 30-byte arrival takes three such reads: 12, 12 and 6.
  size_t room = std::min<size_t>(kMaxBytesPerRead, completion.request->outputSize() - kRecordHeader);
  size_t count = std::min(room, arrival.bytes.size() - arrival.taken);
  fillCompletion(completion, arrival.stamp, arrival.bytes.data() + arrival.taken, count);
  arrival.taken += count;
  if (arrival.taken == arrival.bytes.size()) arrivals_.pop_front();
}

// Real arrivals go before the flood. The flood block is not used up: every read it serves gets the
// whole block again, stamped with the present clock.
void MidiInDevice::takeReadLocked(Completions& completions, RequestPtr read) {
  Completion& completion = completions.add();
  completion.request = std::move(read);
  if (!arrivals_.empty() || flood_.empty())
    takeLocked(completion);
  else
    fillCompletion(completion, clock_, flood_.data(), flood_.size());
}

// Counts only what was not yet read: an arrival of 30 bytes with 24 taken adds 6.
void MidiInDevice::dropArrivalsLocked() {
  for (const auto& arrival : arrivals_) dropped_ += arrival.bytes.size() - arrival.taken;
  arrivals_.clear();
}

void MidiInDevice::deliverLocked(Completions& completions) {
  // Pairs waiting bytes with reads, oldest first. A flood never runs dry, so with one set the loop
  // ends when the reads do.
  while (started_ && !held_ && (!arrivals_.empty() || !flood_.empty()) && !reads_.empty()) {
    RequestPtr read = std::move(reads_.front());
    reads_.pop_front();
    takeReadLocked(completions, std::move(read));
  }
  // Reached even when nothing was delivered, since onRead() may just have added a read that a
  // waiting thread counts.
  notifyLocked();
}

void MidiInDevice::flood(const std::vector<uint8_t>& bytes) {
  Completions completions;
  {
    std::lock_guard guard(mutex_);
    // Keeps at most the first 24 bytes, the limit of one record. An empty vector ends the flood.
    flood_.assign(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), kMaxBytesPerRead));
    deliverLocked(completions);
  }
  finish(completions);
}

void MidiInDevice::inject(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  Completions completions;
  {
    std::lock_guard guard(mutex_);
    if (!started_) {
      dropped_ += bytes.size();
      return;
    }
    // The stamp is the time of arrival, so it does not change however long the bytes wait for a
    // read.
    arrivals_.push_back({clock_, bytes});
    deliverLocked(completions);
  }
  finish(completions);
}

// Bytes injected while stopped are dropped; these are kept for the next start instead. If the
// device is already started, they wait until a start request comes again.
void MidiInDevice::arriveAtStart(const std::vector<uint8_t>& bytes) {
  std::lock_guard guard(mutex_);
  if (!bytes.empty()) atStart_.push_back(bytes);
}

// While held, arrivals queue up and reads stay pending. Lifting the hold delivers at once whatever
// can be paired.
void MidiInDevice::hold(bool held) {
  Completions completions;
  {
    std::lock_guard guard(mutex_);
    held_ = held;
    deliverLocked(completions);
  }
  finish(completions);
}

// Lets through what can be paired now, then restores the former hold. Both changes happen under
// one lock, so no other thread finds the hold lifted.
void MidiInDevice::release() {
  Completions completions;
  {
    std::lock_guard guard(mutex_);
    bool held = held_;
    held_ = false;
    deliverLocked(completions);
    held_ = held;
  }
  finish(completions);
}

// Answers a chosen pending read with arbitrary bytes, regardless of the started and held states
// and without touching the arrivals. On false, for a bad index or a record larger than the buffer,
// the read stays pending.
bool MidiInDevice::completeReadRaw(size_t index, const std::vector<uint8_t>& record) {
  Completions completions;
  {
    std::lock_guard guard(mutex_);
    if (index >= reads_.size() || record.size() > reads_[index]->outputSize()) return false;
    Completion& completion = completions.add();
    completion.request = reads_[index];
    completion.size = record.size();
    if (record.size() <= Completion::kInline)
      std::copy(record.begin(), record.end(), completion.inlineRecord);
    else
      completion.record = record;
    reads_.erase(reads_.begin() + static_cast<std::ptrdiff_t>(index));
    changed_.notify_all();
  }
  finish(completions);
  return true;
}

bool MidiInDevice::completeRead(size_t index, int64_t stamp, const std::vector<uint8_t>& bytes) {
  if (bytes.size() > kMaxBytesPerRead) return false;
  return completeReadRaw(index, makeRecord(stamp, bytes.data(), bytes.size()));
}

void MidiInDevice::onCreate(const RequestPtr& request) {
  complete(request, open_.tryOpen(request) ? 0 : ERROR_BUSY, 0);
}

void MidiInDevice::onRead(const RequestPtr& request) {
  if (request->outputSize() < kRecordHeader) {
    complete(request, ERROR_INSUFFICIENT_BUFFER, 0);
    return;
  }
  Completions completions;
  {
    std::lock_guard guard(mutex_);
    ++readsReceived_;
    // If older reads are pending, the new one must queue behind them, or it would take bytes out
    // of order.
    if (started_ && !held_ && (!arrivals_.empty() || !flood_.empty()) && reads_.empty()) {
      // Bytes are waiting and no read is before this one: it takes them at
      // once, never joining the pending list.
      takeReadLocked(completions, request);
      notifyLocked();
    } else {
      reads_.push_back(request);
      deliverLocked(completions);
    }
  }
  finish(completions);
}

void MidiInDevice::onCancel(const RequestPtr& request) {
  {
    std::lock_guard guard(mutex_);
    auto it = std::find(reads_.begin(), reads_.end(), request);
    // Not pending any more: it is being completed elsewhere.
    if (it == reads_.end()) return;
    // Whoever removes a read from the list under mutex_ is the one to complete it, which keeps a
    // cancel and a delivery from both completing it.
    reads_.erase(it);
    changed_.notify_all();
  }
  complete(request, ERROR_OPERATION_ABORTED, 0);
}

void MidiInDevice::onCleanup(const RequestPtr& request) {
  std::vector<RequestPtr> aborted;
  // Only the writer's close stops the input. The flood, the hold and the bytes kept for the next
  // start are left as they are.
  if (open_.close(request)) {
    std::lock_guard guard(mutex_);
    started_ = false;
    dropArrivalsLocked();
    for (auto it = reads_.begin(); it != reads_.end();) {
      if ((*it)->fileId() == request->fileId()) {
        aborted.push_back(*it);
        it = reads_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();
  }
  // The aborted reads are completed outside the lock, and before the cleanup request itself.
  for (auto& read : aborted) complete(read, ERROR_OPERATION_ABORTED, 0);
  complete(request, 0, 0);
}

void MidiInDevice::onControl(const RequestPtr& request) {
  switch (request->code()) {
    case IOCTL_MIDI_GET_CAPABILITIES: {
      MIDIINCAPSW caps{};
      caps.wMid = 0x0180;  // the maker's ids
      caps.wPid = 0x8043;
      caps.vDriverVersion = 0x0400;
      putStringId(caps.szPname, productStringId(IDS_PRODUCT_MIDI_IN));
      caps.dwSupport = 0;
      completeWith(request, &caps, sizeof caps);
      return;
    }
    case IOCTL_MIDI_SET_STATE: {
      if (!needInput(request, sizeof(DWORD))) return;
      DWORD state;
      std::memcpy(&state, request->input(), sizeof state);
      Completions completions;
      if (state == kStateStart) {
        {
          std::lock_guard guard(mutex_);
          started_ = true;
          // Each block becomes an arrival of its own, stamped with the clock at the start, and is
          // queued before the first delivery.
          for (auto& bytes : atStart_) arrivals_.push_back({clock_, std::move(bytes)});
          atStart_.clear();
          deliverLocked(completions);
        }
        finish(completions);
        complete(request, 0, 0);
      } else if (state == kStateStop) {
        // Every pending read completes before the state request does: with
        // what the card still holds, else with nothing.
        {
          std::lock_guard guard(mutex_);
          started_ = false;
          while (!reads_.empty()) {
            Completion& completion = completions.add();
            completion.request = std::move(reads_.front());
            reads_.pop_front();
            // Takes from the arrivals alone, ignoring both the flood and the hold. With three
            // large reads pending under a hold and one arrival of 30 bytes, they complete with 24
            // bytes, 6 bytes and an empty result.
            takeLocked(completion);
          }
          dropArrivalsLocked();
          changed_.notify_all();
        }
        finish(completions);
        complete(request, 0, 0);
      } else {
        complete(request, ERROR_INVALID_PARAMETER, 0);
      }
      return;
    }
    default:
      complete(request, ERROR_NOT_SUPPORTED, 0);
      return;
  }
}

// Puts the synthesizer ahead of the first MIDI output, or at the end if there is none. The name
// matters: MidiOutDevice acts as a synthesizer when its name contains "Synth".
CardConfig withSynthesizer(CardConfig config) {
  auto port = std::find_if(config.devices.begin(), config.devices.end(),
                           [](const DeviceConfig& d) { return d.type == DeviceType::MidiOut; });
  config.devices.insert(port, {DeviceType::MidiOut, u"zkSynth0"});
  return config;
}

// Any type other than MidiIn yields an output device, so callers should pass only the two MIDI
// types.
std::shared_ptr<CardDevice> makeMidiDevice(Card& card, DeviceType type, std::u16string name) {
  if (type == DeviceType::MidiIn) return std::make_shared<MidiInDevice>(card, std::move(name));
  return std::make_shared<MidiOutDevice>(card, std::move(name));
}

}  // namespace card
