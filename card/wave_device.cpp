// The card's wave devices: streams per open file, transfers completed in issue
// order by the mode's clock, state requests, formats, position and volume.
#include "card/wave_device.h"

#include "core/kernel.h"
#include "lang/string_ids.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace card {

using winapi::RequestKind;
using winapi::RequestPtr;
using Clock = std::chrono::steady_clock;

namespace {

// The sample rates checkWaveFormat accepts; a rate between them is refused, not rounded.
constexpr DWORD kRates[] = {8000, 11025, 22050, 44100};
constexpr DWORD kMinRate = 0x4000;   // a quarter of normal speed
constexpr DWORD kMaxRate = 0x40000;  // four times
// How often the paced clock wakes while there is work. It does not set the speed: the bytes due
// are worked out from the time that really passed.
constexpr auto kTick = std::chrono::milliseconds(5);
// A paced clock that was held up does not make up for more than this.
constexpr double kMaxElapsed = 0.1;
constexpr WORD kMid = 0x0180;  // the maker's ids
constexpr WORD kPidOut = 0x8041;
constexpr WORD kPidIn = 0x8042;
constexpr DWORD kAllFormats = 0xFFF;  // 1M08 .. 4S16

// What a stream has until its first successful format request, so position and pacing work without
// one.
WAVEFORMATEX defaultFormat() { return pcmFormat(11025, 8, 1); }

}  // namespace

// Derives the two dependent fields so that they pass checkWaveFormat. For 44100 Hz, 16 bits and 2
// channels the block is 4 bytes and the rate 176400 bytes a second.
WAVEFORMATEX pcmFormat(DWORD rate, WORD bits, WORD channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = bits;
  format.nBlockAlign = WORD(channels * bits / 8);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

// Returns 0 for a format the card can use. The tag is judged before the full length, so a short
// record of another format is reported as unsupported, not as too small.
DWORD checkWaveFormat(const void* record, DWORD size) {
  if (record == nullptr || size < 2) return ERROR_INSUFFICIENT_BUFFER;
  WORD tag;
  std::memcpy(&tag, record, sizeof tag);
  if (tag != WAVE_FORMAT_PCM) return ERROR_NOT_SUPPORTED;
  if (size < 16) return ERROR_INSUFFICIENT_BUFFER;
  WAVEFORMATEX format{};
  // The first 16 bytes are all a PCM record needs; the trailing extra size field may be absent and
  // stays zero in the copy. Copying also avoids any need for an aligned input.
  std::memcpy(&format, record, 16);
  if (format.nChannels != 1 && format.nChannels != 2) return ERROR_NOT_SUPPORTED;
  if (format.wBitsPerSample != 8 && format.wBitsPerSample != 16) return ERROR_NOT_SUPPORTED;
  if (std::find(std::begin(kRates), std::end(kRates), format.nSamplesPerSec) == std::end(kRates))
    return ERROR_NOT_SUPPORTED;
  // The derived fields must agree with the basic ones, since pacing and position are computed from
  // them. 22050 Hz, 16 bits, 2 channels must give 4 and 88200.
  if (format.nBlockAlign != format.nChannels * format.wBitsPerSample / 8) return ERROR_NOT_SUPPORTED;
  if (format.nAvgBytesPerSec != format.nSamplesPerSec * format.nBlockAlign) return ERROR_NOT_SUPPORTED;
  return 0;
}

// ---- Sources ----

void SilenceSource::format(const WAVEFORMATEX& format) { value_ = format.wBitsPerSample == 8 ? 0x80 : 0; }

// One byte value serves both sample sizes: 0x80 is the midpoint of unsigned 8-bit samples, and a
// 16-bit zero is two zero bytes.
void SilenceSource::read(uint8_t* data, size_t size) { std::memset(data, value_, size); }

// The amplitude is limited to 0 to 1 so that the scaled samples in read fit their integer types.
ToneSource::ToneSource(double frequency, double amplitude)
    : frequency_(frequency), amplitude_(std::clamp(amplitude, 0.0, 1.0)), format_(defaultFormat()) {}

std::string ToneSource::describe() const {
  char text[48];
  std::snprintf(text, sizeof text, "a %g Hz tone", frequency_);
  return text;
}

// Starts the wave again and drops the rest of a frame in the old format, which would otherwise
// shift every sample after it.
void ToneSource::format(const WAVEFORMATEX& format) {
  format_ = format;
  frame_ = 0;
  partial_.clear();
}

// Builds one frame at a time in partial_ and copies from there, so a read may end in the middle of
// a frame. With 4-byte frames, a read of 6 takes one frame and half of the next; the other 2 bytes
// open the next read.
void ToneSource::read(uint8_t* data, size_t size) {
  const size_t align = std::max<size_t>(format_.nBlockAlign, 1);
  size_t at = 0;
  while (at < size) {
    if (partial_.empty()) {
      // Time comes from the frame count rather than a running sum, so rounding errors do not pile
      // up. The lower bound of 1 prevents division by zero.
      double t = double(frame_++) / std::max<DWORD>(format_.nSamplesPerSec, 1);
      double value = amplitude_ * std::sin(2 * std::numbers::pi * frequency_ * t);
      for (WORD channel = 0; channel < std::max<WORD>(format_.nChannels, 1); channel++) {
        if (format_.wBitsPerSample == 16) {
          // Stored low byte first; each channel gets the same sample.
          auto sample = int16_t(std::lround(value * 32767));
          partial_.push_back(uint8_t(sample & 0xFF));
          partial_.push_back(uint8_t((sample >> 8) & 0xFF));
        } else {
          // Unsigned samples around 128: full amplitude reaches from 1 to 255.
          partial_.push_back(uint8_t(std::lround(128 + value * 127)));
        }
      }
      // Makes the frame exactly one block long. Because the block is at least 1 byte, partial_ is
      // not empty and the loop advances.
      partial_.resize(align, 0);
    }
    size_t n = std::min(partial_.size(), size - at);
    std::memcpy(data + at, partial_.data(), n);
    partial_.erase(partial_.begin(), partial_.begin() + n);
    at += n;
  }
}

// ---- Common ----

WaveDevice::WaveDevice(Card& card, DeviceType type, std::u16string name)
    : CardDevice(card, type, std::move(name)) {}

// The derived destructors have already stopped the clock by now; this repeated call then finds no
// thread to join.
WaveDevice::~WaveDevice() { stopClock(); }

// Sets the flag under the mutex so the clock thread cannot miss it between its check and its wait.
// The join happens after the lock is given up, because the thread needs the mutex to leave its
// wait. May be called more than once.
void WaveDevice::stopClock() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (!clock_.joinable()) return;
  // A thread cannot join itself, so a stop that runs on the clock thread detaches it instead.
  if (clock_.get_id() == std::this_thread::get_id())
    clock_.detach();
  else
    clock_.join();
}

// Ticks and credit start afresh, so time spent in another mode earns no bytes. Pumping then lets
// waiting transfers go under the new rules: a change from held to fast completes them at once for
// running, active streams.
void WaveDevice::setMode(WaveMode mode) {
  std::lock_guard guard(mutex_);
  mode_ = mode;
  auto now = Clock::now();
  for (auto& [id, stream] : streams_) {
    stream.tick = now;
    stream.credit = 0;
  }
  if (mode_ == WaveMode::Paced) ensureClockLocked();
  pumpAllLocked();
  changed_.notify_all();
}

WaveMode WaveDevice::mode() const {
  std::lock_guard guard(mutex_);
  return mode_;
}

size_t WaveDevice::pendingCount() const {
  std::lock_guard guard(mutex_);
  size_t count = 0;
  for (const auto& [id, stream] : streams_) count += stream.transfers.size();
  return count;
}

// Gives each transfer's full size, not what is left of it, in queue order within each stream.
std::vector<DWORD> WaveDevice::pendingSizes() const {
  std::lock_guard guard(mutex_);
  std::vector<DWORD> sizes;
  for (const auto& [id, stream] : streams_)
    for (const auto& transfer : stream.transfers) sizes.push_back(transferSize(transfer));
  return sizes;
}

// Blocks until at least count transfers are queued over all streams, and returns false on timeout.
// A count of 0 succeeds at once. waiters_ is changed only while the mutex is held, before and
// after the wait.
bool WaveDevice::waitForPending(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(mutex_);
  ++waiters_;
  const bool reached = changed_.wait_for(guard, timeout, [&] {
    size_t pending = 0;
    for (const auto& [id, stream] : streams_) pending += stream.transfers.size();
    return pending >= count;
  });
  --waiters_;
  return reached;
}

// Completes transfers by hand, whatever the mode. A count of 0 means all; otherwise the limit is
// shared by all streams, so 3 with queues of 2 and 2 empties the first and takes one from the
// second. Paused or inactive streams are passed over.
size_t WaveDevice::release(size_t count) {
  std::lock_guard guard(mutex_);
  size_t released = 0;
  for (auto& [id, stream] : streams_) {
    if (!stream.running || !activeLocked(stream)) continue;
    while (!stream.transfers.empty() && (count == 0 || released < count)) {
      Transfer& head = stream.transfers.front();
      DWORD rest = transferSize(head) - head.done;
      // Starts at head.done, so a transfer the paced clock has partly moved is finished and not
      // repeated. Empty transfers skip the move.
      if (rest) moveLocked(stream, *head.request, head.done, rest);
      completeHeadLocked(stream, 0);
      released++;
    }
  }
  return released;
}

std::pair<DWORD, DWORD> WaveDevice::volumeRecord() const {
  std::lock_guard guard(mutex_);
  return {left_, right_};
}

// Only stores the values. The card is told of a volume change from onControl, not from here.
void WaveDevice::setVolumeRecord(DWORD left, DWORD right) {
  std::lock_guard guard(mutex_);
  left_ = left;
  right_ = right;
}

// The format last set through any stream of the device; empty until a format request has
// succeeded.
std::optional<WAVEFORMATEX> WaveDevice::format() const {
  std::lock_guard guard(mutex_);
  return format_;
}

// Every state value asked for, in order, including values the device then refused.
std::vector<DWORD> WaveDevice::states() const {
  std::lock_guard guard(mutex_);
  return states_;
}

size_t WaveDevice::underruns() const {
  std::lock_guard guard(mutex_);
  return underruns_;
}

size_t WaveDevice::clients() const {
  std::lock_guard guard(mutex_);
  return std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return s.second.client; });
}

// Never 0, so the rounding and position code can divide by it.
DWORD WaveDevice::blockAlign(const Stream& stream) { return std::max<DWORD>(stream.format.nBlockAlign, 1); }

// The smallest amount the paced clock moves at once: one frame here, while input overrides it with
// a longer period.
DWORD WaveDevice::chunkLocked(const Stream& stream) const { return blockAlign(stream); }

// Remembers the stream it found in recent_. That pointer leads into streams_, so whoever erases
// the stream has to clear it, as onCleanup does.
WaveDevice::Stream* WaveDevice::findStreamLocked(uint64_t fileId) {
  auto it = streams_.find(fileId);
  if (it == streams_.end()) return nullptr;
  recent_ = &it->second;
  return recent_;
}

// With lowPriorityOnly set, other clients of low priority are ignored and only the rest count.
// With it clear, any other client counts.
bool WaveDevice::otherClientLocked(uint64_t fileId, bool lowPriorityOnly) const {
  for (const auto& [id, stream] : streams_)
    if (id != fileId && stream.client && (!lowPriorityOnly || !stream.lowPriority)) return true;
  return false;
}

// The stream is built locally and stored only once the open is allowed, so a refused open leaves
// nothing to clean up. Opens without write access are not clients and skip the busy check; they
// can still send requests their access permits.
void WaveDevice::onCreate(const RequestPtr& request) {
  std::lock_guard guard(mutex_);
  Stream stream;
  stream.fileId = request->fileId();
  stream.order = nextOrder_++;
  stream.client = (request->access() & GENERIC_WRITE) != 0;
  stream.format = defaultFormat();
  stream.tick = Clock::now();
  // Output plays from the start; input waits for a start.
  stream.running = type() == DeviceType::WaveOut;
  if (stream.client && !mayOpenLocked(stream.fileId)) {
    complete(request, ERROR_BUSY, 0);
    return;
  }
  streams_[stream.fileId] = stream;
  complete(request, 0, 0);
}

// The order matters. quietLocked asks whether the stream is active, which for input looks through
// streams_, so it must run before the erase. Pending transfers are completed before their queue
// goes away, and the cleanup itself is answered last.
void WaveDevice::onCleanup(const RequestPtr& request) {
  std::lock_guard guard(mutex_);
  if (Stream* stream = streamLocked(request)) {
    if (stream->client) quietLocked(*stream);
    completeAllLocked(*stream, ERROR_OPERATION_ABORTED);
    if (recent_ == stream) recent_ = nullptr;
    streams_.erase(request->fileId());
  }
  // Another stream may capture now.
  pumpAllLocked();
  changed_.notify_all();
  complete(request, 0, 0);
}

// Looks for the request in every queue and reports the bytes it had already moved. A request found
// in no queue is still completed, with 0 bytes.
void WaveDevice::onCancel(const RequestPtr& request) {
  std::lock_guard guard(mutex_);
  for (auto& [id, stream] : streams_) {
    auto& transfers = stream.transfers;
    auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.request == request; });
    if (it == transfers.end()) continue;
    DWORD done = it->done;
    transfers.erase(it);
    complete(request, ERROR_OPERATION_ABORTED, done);
    changed_.notify_all();
    return;
  }
  complete(request, ERROR_OPERATION_ABORTED, 0);
}

// The card is told after controlRequest has released the mutex, so it can call volumeRecord or
// setVolumeRecord on this device without a deadlock.
void WaveDevice::onControl(const RequestPtr& request) {
  controlRequest(request);
  if (request->code() == IOCTL_WAVE_SET_VOLUME) card_.volumeChanged(*this);
}

// Checks access, then the stream, then handles the codes both directions share. What remains,
// state changes included, goes to the derived controlLocked.
void WaveDevice::controlRequest(const RequestPtr& request) {
  // The access bits of the control code, as the I/O manager of the platform checks them.
  DWORD needs = (request->code() >> 14) & 3;
  if (((needs & FILE_WRITE_ACCESS) && !(request->access() & GENERIC_WRITE)) ||
      ((needs & FILE_READ_ACCESS) && !(request->access() & GENERIC_READ))) {
    complete(request, ERROR_ACCESS_DENIED, 0);
    return;
  }
  std::lock_guard guard(mutex_);
  Stream* stream = streamLocked(request);
  if (stream == nullptr) {
    complete(request, ERROR_INVALID_HANDLE, 0);
    return;
  }
  switch (request->code()) {
    case IOCTL_WAVE_QUERY_FORMAT:
      complete(request, checkWaveFormat(request->input(), request->inputSize()), 0);
      return;
    // A refused format changes nothing. An accepted one also clears the credit, which was counted
    // in bytes of the old format, and is kept in format_ for a sink or source attached later.
    case IOCTL_WAVE_SET_FORMAT: {
      DWORD error = checkWaveFormat(request->input(), request->inputSize());
      if (error == 0) {
        std::memset(&stream->format, 0, sizeof stream->format);
        std::memcpy(&stream->format, request->input(), 16);
        stream->credit = 0;
        stream->dry = false;
        format_ = stream->format;
        formatSetLocked(stream->format);
      }
      complete(request, error, 0);
      return;
    }
    case IOCTL_WAVE_GET_POSITION: {
      // What the sink holds has not been heard yet.
      uint64_t bytes = stream->bytes - std::min<uint64_t>(stream->bytes, endpointDelayLocked());
      // Rounds down to whole frames. With 4-byte frames, 1000 bytes moved and 130 still in the
      // sink, 870 becomes 868, reported as 217 frames and 868 bytes.
      bytes -= bytes % blockAlign(*stream);
      DWORD record[2] = {DWORD(bytes / blockAlign(*stream)), DWORD(bytes)};
      completeWith(request, record, sizeof record);
      return;
    }
    case IOCTL_WAVE_GET_VOLUME: {
      DWORD record[2] = {left_, right_};
      completeWith(request, record, sizeof record);
      return;
    }
    case IOCTL_WAVE_SET_VOLUME: {
      if (!needInput(request, 8)) return;
      DWORD record[2];
      std::memcpy(record, request->input(), sizeof record);
      left_ = record[0];
      right_ = record[1];
      complete(request, 0, 0);
      return;
    }
    // The length is checked here for both directions, which is why the derived handlers copy the
    // state without checking. The value is recorded before they judge it.
    case IOCTL_WAVE_SET_STATE: {
      if (!needInput(request, 4)) return;
      DWORD state;
      std::memcpy(&state, request->input(), sizeof state);
      states_.push_back(state);
      break;
    }
    default:
      break;
  }
  // True from controlLocked means it has already answered the request, even with an error. False
  // means it has not, so it is completed here exactly once.
  if (!controlLocked(*stream, request)) complete(request, ERROR_NOT_SUPPORTED, 0);
  changed_.notify_all();
}

// The common path of reads and writes: complete at once on a fast, idle, playing stream, or else
// append to the queue and let the mode decide. Appending at the back keeps completion in issue
// order.
void WaveDevice::queue(const RequestPtr& request) {
  std::lock_guard guard(mutex_);
  // Cancelled on its way here (held by the script, released as the issuer
  // cancelled it): its buffer belongs to the caller again.
  if (request->completed()) return;
  Stream* stream = streamLocked(request);
  if (stream == nullptr) {
    complete(request, ERROR_INVALID_HANDLE, 0);
    return;
  }
  if (stream->transfers.empty()) {
    // An idle stream starts its clock afresh: no credit for the time it waited.
    // Only the paced clock reads the tick, and a change of mode sets it anew.
    if (mode_ == WaveMode::Paced) stream->tick = Clock::now();
    stream->credit = 0;
    // A fast card moves what reaches an idle stream that plays at once: the
    // transfer never waits in the queue.
    if (mode_ == WaveMode::Fast && stream->running && activeLocked(*stream)) {
      // This path is taken only with an empty queue, so it cannot overtake an earlier transfer.
      stream->dry = false;
      DWORD done = 0;
      if (DWORD size = transferSize(*request)) moveLocked(*stream, *request, done, size);
      complete(request, 0, done);
      notifyLocked();
      return;
    }
  }
  // More data for a stream that ran dry while it was still playing or recording.
  if (stream->dry && stream->running && mode_ == WaveMode::Paced) ++underruns_;
  stream->dry = false;
  stream->transfers.push_back({request, 0});
  if (mode_ == WaveMode::Paced) ensureClockLocked();
  pumpLocked(*stream);
  notifyLocked();
}

// Completes whatever the current mode allows without waiting. Paused streams, and input streams
// that are not the capturing one, keep their queues.
void WaveDevice::pumpLocked(Stream& stream) {
  if (!stream.running || !activeLocked(stream)) return;
  switch (mode_) {
    case WaveMode::Fast:
      while (!stream.transfers.empty()) {
        Transfer& head = stream.transfers.front();
        DWORD rest = transferSize(head) - head.done;
        if (rest) moveLocked(stream, *head.request, head.done, rest);
        completeHeadLocked(stream, 0);
      }
      break;
    case WaveMode::Paced:
      // Empty transfers need no time.
      while (!stream.transfers.empty() && transferSize(stream.transfers.front()) == stream.transfers.front().done)
        completeHeadLocked(stream, 0);
      break;
    // Nothing moves by itself in this mode; release does it, or capture for input.
    case WaveMode::Held:
      break;
  }
}

void WaveDevice::pumpAllLocked() {
  for (auto& [id, stream] : streams_) pumpLocked(stream);
}

// The queue must not be empty. The transfer is taken out before it is completed, so it is no
// longer counted as pending when its issuer hears of it. The count reported is what was moved,
// which may be less than the size.
void WaveDevice::completeHeadLocked(Stream& stream, DWORD error) {
  Transfer head = std::move(stream.transfers.front());
  stream.transfers.pop_front();
  complete(head.request, error, head.done);
}

// Oldest first, each with the bytes it had already moved.
void WaveDevice::completeAllLocked(Stream& stream, DWORD error) {
  while (!stream.transfers.empty()) completeHeadLocked(stream, error);
}

// Clearing dry keeps data that arrives after a pause or reset from counting as an underrun. The
// sink or source is told of the end only for the active stream, so an input stream that is not
// capturing does not disturb the one that is.
void WaveDevice::quietLocked(Stream& stream) {
  stream.dry = false;
  if (activeLocked(stream)) endpointEndLocked();
}

// The tick is set to now, so a long pause is not paid out as credit on the next tick.
void WaveDevice::resumeLocked(Stream& stream) {
  stream.running = true;
  stream.tick = Clock::now();
  stream.credit = 0;
  pumpLocked(stream);
}

// The thread is started on first need and then kept through mode changes. Once stopping_ is set no
// new one starts.
void WaveDevice::ensureClockLocked() {
  if (!clock_.joinable() && !stopping_) clock_ = std::thread([this] { clockThread(); });
}

// True if at least one stream could move data now; otherwise the clock thread can sleep without a
// timeout.
bool WaveDevice::needsClockLocked() const {
  if (mode_ != WaveMode::Paced) return false;
  for (const auto& [id, stream] : streams_)
    if (stream.running && !stream.transfers.empty() && activeLocked(stream)) return true;
  return false;
}

// Holds the mutex except while waiting. Without work it sleeps until changed_ is signalled, so
// code that creates work has to signal it; with work it wakes after each tick.
void WaveDevice::clockThread() {
  std::unique_lock guard(mutex_);
  while (!stopping_) {
    ++waiters_;
    if (!needsClockLocked()) {
      changed_.wait(guard);
      --waiters_;
      continue;
    }
    // The card's own clock: it ticks, it does not wait for anyone.
    changed_.wait_until(guard, Clock::now() + kTick);
    --waiters_;
    // No tick runs after a stop: tickLocked calls overridden methods, and the device may be on its
    // way to destruction.
    if (stopping_) break;
    auto now = Clock::now();
    for (auto& [id, stream] : streams_) tickLocked(stream, now);
    changed_.notify_all();
  }
}

// Turns elapsed time into bytes and spends them on the queue. At 11025 bytes a second a 5 ms tick
// earns 55.125 bytes: 55 are due for output, and 0.125 stays in the credit for the next tick, so
// the average rate is exact.
void WaveDevice::tickLocked(Stream& stream, Clock::time_point now) {
  double elapsed = std::chrono::duration<double>(now - stream.tick).count();
  stream.tick = now;
  // The tick has already moved on, so a stream that is paused, idle or inactive does not save up
  // time.
  if (mode_ != WaveMode::Paced || !stream.running || stream.transfers.empty() || !activeLocked(stream)) {
    stream.credit = 0;
    return;
  }
  const DWORD chunk = chunkLocked(stream);
  DWORD due;
  if (auto ready = endpointReadyLocked()) {
    // The sink's or source's own clock paces; the card's clock only ticks.
    if (endpointXrunsLocked() != 0 && !stream.dry) ++underruns_;
    // The endpoint's figure is cut to whole frames, 1001 bytes becoming 1000 with 4-byte frames.
    // The credit is overwritten, not added to, because the endpoint states anew each tick what it
    // can take or give.
    const DWORD align = blockAlign(stream);
    due = DWORD(std::min<size_t>(*ready, 0x7FFFFFFF) / align * align);
    stream.credit = due;
  } else {
    stream.credit += std::min(elapsed, kMaxElapsed) * bytesPerSecondLocked(stream);
    // Only whole chunks are due. Input at 11025 bytes a second has a 110-byte chunk: after one 5
    // ms tick nothing is due, after two the credit is 110.25 and 110 bytes move.
    due = DWORD(stream.credit / chunk) * chunk;
  }
  // One tick can finish several transfers. With 55 due and 40 and 30 bytes waiting, the first
  // completes and the second receives 15 and stays at the head. An empty transfer completes even
  // when nothing is due.
  while (!stream.transfers.empty()) {
    Transfer& head = stream.transfers.front();
    DWORD rest = transferSize(head) - head.done;
    if (rest != 0) {
      if (due == 0) break;
      DWORD moved = moveLocked(stream, *head.request, head.done, std::min(rest, due));
      due -= moved;
      stream.credit -= moved;
      if (head.done < transferSize(head)) break;
    }
    completeHeadLocked(stream, 0);
  }
  // Nothing banked over an underrun.
  if (stream.transfers.empty()) {
    stream.credit = 0;
    stream.dry = true;
    endpointEndLocked();
  }
}

double WaveDevice::bytesPerSecondLocked(const Stream& stream) const { return stream.format.nAvgBytesPerSec; }

// ---- Output ----

WaveOutDevice::WaveOutDevice(Card& card, std::u16string name) : WaveDevice(card, DeviceType::WaveOut, std::move(name)) {}

// The clock thread calls this class's overrides and uses its sink, so it has to end before these
// members are destroyed.
WaveOutDevice::~WaveOutDevice() { stopClock(); }

std::vector<uint8_t> WaveOutDevice::played() const {
  std::lock_guard guard(mutex_);
  return played_;
}

// Counts all bytes moved, also those not kept because recording is off.
size_t WaveOutDevice::playedCount() const {
  std::lock_guard guard(mutex_);
  return playedCount_;
}

void WaveOutDevice::clearPlayed() {
  std::lock_guard guard(mutex_);
  played_.clear();
  playedCount_ = 0;
}

void WaveOutDevice::setRecording(bool recording) {
  std::lock_guard guard(mutex_);
  recording_ = recording;
}

// A new sink learns the current format at once if one was set. Passing null removes the sink, and
// pacing falls back to the card's own clock.
void WaveOutDevice::setSink(std::shared_ptr<WaveSink> sink) {
  std::lock_guard guard(mutex_);
  sink_ = std::move(sink);
  if (sink_ && format_) sink_->format(*format_);
}

// Output takes one client at a time, whatever its priority.
bool WaveOutDevice::mayOpenLocked(uint64_t fileId) const { return !otherClientLocked(fileId, false); }

void WaveOutDevice::onWrite(const RequestPtr& request) { queue(request); }

bool WaveOutDevice::activeLocked(const Stream&) const { return true; }

// The rate is fixed point with 0x10000 as normal speed: 0x8000 halves the bytes per second and
// 0x20000 doubles them. Only the pace changes, not the samples.
double WaveOutDevice::bytesPerSecondLocked(const Stream& stream) const {
  return stream.format.nAvgBytesPerSec * (double(stream.rate) / 0x10000);
}

// done refers to the caller's own count and is advanced here, so the data pointer has to be taken
// first. The caller keeps size within what is left of the request. All of it is always accepted.
DWORD WaveOutDevice::moveLocked(Stream& stream, const winapi::Request& request, DWORD& done, DWORD size) {
  const auto* data = static_cast<const uint8_t*>(request.input()) + done;
  playedCount_ += size;
  done += size;
  stream.bytes += size;
  // A benchmark's card keeps nothing and has no sink: it only counts.
  if (recording_ || sink_) [[unlikely]]
    playLocked(data, size);
  return size;
}

void WaveOutDevice::playLocked(const uint8_t* data, DWORD size) {
  if (recording_) played_.insert(played_.end(), data, data + size);
  if (sink_) sink_->write(data, size);
}

void WaveOutDevice::formatSetLocked(const WAVEFORMATEX& format) {
  if (sink_) sink_->format(format);
}

// No value means that nothing outside sets the pace, and tickLocked then uses elapsed time.
std::optional<size_t> WaveOutDevice::endpointReadyLocked() { return sink_ ? sink_->room() : std::nullopt; }

unsigned WaveOutDevice::endpointXrunsLocked() { return sink_ ? sink_->takeXruns() : 0; }

size_t WaveOutDevice::endpointDelayLocked() { return sink_ ? sink_->delay() : 0; }

void WaveOutDevice::endpointEndLocked() {
  if (sink_) sink_->endOfData();
}

std::string WaveOutDevice::backend() const {
  std::lock_guard guard(mutex_);
  return sink_ ? sink_->describe() : "the card (nothing heard)";
}

bool WaveOutDevice::controlLocked(Stream& stream, const RequestPtr& request) {
  switch (request->code()) {
    case IOCTL_WAVE_GET_CAPABILITIES: {
      WAVEOUTCAPSW caps{};
      caps.wMid = kMid;
      caps.wPid = kPidOut;
      caps.vDriverVersion = 0x0400;
      putStringId(caps.szPname, productStringId(IDS_PRODUCT_WAVE_OUT));
      caps.dwFormats = kAllFormats;
      caps.wChannels = 2;
      // No pitch: the card plays every sample as it is.
      caps.dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_PLAYBACKRATE;
      completeWith(request, &caps, sizeof caps);
      return true;
    }
    case IOCTL_WAVE_SET_STATE: {
      DWORD state;
      std::memcpy(&state, request->input(), sizeof state);
      switch (state) {
        case 1:  // pause
          stream.running = false;
          quietLocked(stream);
          break;
        case 2:  // play
          resumeLocked(stream);
          break;
        case 4:  // reset: nothing pending stays, the position starts again, a pause ends
          // Ends the old data, hands back the pending writes as aborted, and only then zeroes the
          // position and resumes. Resuming first would let a fast card play the writes that are to
          // be dropped.
          quietLocked(stream);
          completeAllLocked(stream, ERROR_OPERATION_ABORTED);
          stream.bytes = 0;
          resumeLocked(stream);
          break;
        default:
          complete(request, ERROR_INVALID_PARAMETER, 0);
          return true;
      }
      complete(request, 0, 0);
      return true;
    }
    case IOCTL_WAVE_SET_PLAYBACK_RATE: {
      if (!needInput(request, 4)) return true;
      DWORD rate;
      std::memcpy(&rate, request->input(), sizeof rate);
      // Both limits are allowed values. A refused rate leaves the stream's old one in force.
      if (rate < kMinRate || rate > kMaxRate) {
        complete(request, ERROR_NOT_SUPPORTED, 0);
        return true;
      }
      stream.rate = rate;
      complete(request, 0, 0);
      return true;
    }
    case IOCTL_WAVE_GET_PLAYBACK_RATE:
      completeWith(request, &stream.rate, sizeof stream.rate);
      return true;
    default:
      return false;
  }
}

// ---- Input ----

WaveInDevice::WaveInDevice(Card& card, std::u16string name)
    : WaveDevice(card, DeviceType::WaveIn, std::move(name)), source_(std::make_shared<SilenceSource>()) {}

// As for output: the thread uses source_ and supplied_, so it must end first.
WaveInDevice::~WaveInDevice() { stopClock(); }

void WaveInDevice::supply(const std::vector<uint8_t>& bytes) {
  std::lock_guard guard(mutex_);
  supplied_.insert(supplied_.end(), bytes.begin(), bytes.end());
}

size_t WaveInDevice::suppliedLeft() const {
  std::lock_guard guard(mutex_);
  return supplied_.size();
}

// Null is replaced by silence, so source_ is never null and the other methods use it without a
// check.
void WaveInDevice::setSource(std::shared_ptr<WaveSource> source) {
  std::lock_guard guard(mutex_);
  source_ = source ? std::move(source) : std::make_shared<SilenceSource>();
  if (format_) source_->format(*format_);
}

// Fills reads by hand with at most size bytes, whatever the mode, and returns how many were used.
// Gives 0 if no client is open or the capturing one has not been started.
size_t WaveInDevice::capture(size_t size) {
  std::lock_guard guard(mutex_);
  const Stream* capturing = capturingLocked();
  if (capturing == nullptr || !capturing->running) return 0;
  size_t captured = captureLocked(streams_.at(capturing->fileId), size);
  changed_.notify_all();
  return captured;
}

// Applies once: the next start of the capturing stream uses the amount and sets it back to 0.
void WaveInDevice::captureAtStart(size_t size) {
  std::lock_guard guard(mutex_);
  atStart_ = size;
}

// Spreads size bytes over the waiting reads. With 100 bytes and two reads of 60, the first
// completes and the second holds 40 and keeps waiting. Empty reads complete without using any of
// the amount.
size_t WaveInDevice::captureLocked(Stream& stream, size_t size) {
  size_t captured = 0;
  while (!stream.transfers.empty()) {
    Transfer& head = stream.transfers.front();
    DWORD rest = transferSize(head) - head.done;
    if (rest != 0) {
      if (captured == size) break;
      DWORD n = DWORD(std::min<size_t>(rest, size - captured));
      captured += moveLocked(stream, *head.request, head.done, n);
      if (head.done < transferSize(head)) break;
    }
    completeHeadLocked(stream, 0);
  }
  return captured;
}

// An open is refused only while another client of normal priority exists; one that has lowered its
// priority gives way.
bool WaveInDevice::mayOpenLocked(uint64_t fileId) const { return !otherClientLocked(fileId, true); }

void WaveInDevice::onRead(const RequestPtr& request) { queue(request); }

// Picks the one client that receives data. Normal priority beats low, and among equals the latest
// opened wins. So when the normal client closes, a low-priority one that was waiting becomes
// active. Returns null without clients.
const WaveDevice::Stream* WaveInDevice::capturingLocked() const {
  const Stream* best = nullptr;
  for (const auto& [id, stream] : streams_) {
    if (!stream.client) continue;
    if (best == nullptr || (best->lowPriority && !stream.lowPriority) ||
        (best->lowPriority == stream.lowPriority && stream.order > best->order))
      best = &stream;
  }
  return best;
}

// Compares addresses, so the stream passed must be the one stored in streams_, not a copy.
bool WaveInDevice::activeLocked(const Stream& stream) const { return capturingLocked() == &stream; }

DWORD WaveInDevice::chunkLocked(const Stream& stream) const {
  // Captured data arrives a period (10 ms) at a time, so a start that is
  // stopped again at once captures nothing.
  DWORD align = blockAlign(stream);
  // 10 ms rounded down to whole frames, but at least one. For 11025 Hz, 16 bits, 2 channels, 44100
  // / 100 = 441 becomes 440.
  return std::max(align, stream.format.nAvgBytesPerSec / 100 / align * align);
}

// Supplied bytes are used up first and the source fills the rest, so the whole size is always
// delivered. With 30 supplied and 50 wanted, the source is asked for 20.
DWORD WaveInDevice::moveLocked(Stream& stream, const winapi::Request& request, DWORD& done, DWORD size) {
  auto* out = static_cast<uint8_t*>(request.output()) + done;
  size_t fromSupplied = std::min<size_t>(size, supplied_.size());
  std::copy(supplied_.begin(), supplied_.begin() + fromSupplied, out);
  supplied_.erase(supplied_.begin(), supplied_.begin() + fromSupplied);
  if (fromSupplied < size) source_->read(out + fromSupplied, size - fromSupplied);
  done += size;
  stream.bytes += size;
  return size;
}

void WaveInDevice::formatSetLocked(const WAVEFORMATEX& format) { source_->format(format); }

std::optional<size_t> WaveInDevice::endpointReadyLocked() {
  // Supplied bytes come first, at the card's pace.
  return supplied_.empty() ? source_->available() : std::nullopt;
}

unsigned WaveInDevice::endpointXrunsLocked() { return source_->takeXruns(); }

void WaveInDevice::endpointEndLocked() { source_->endOfData(); }

std::string WaveInDevice::backend() const {
  std::lock_guard guard(mutex_);
  return source_->describe();
}

bool WaveInDevice::controlLocked(Stream& stream, const RequestPtr& request) {
  switch (request->code()) {
    case IOCTL_WAVE_GET_CAPABILITIES: {
      WAVEINCAPSW caps{};
      caps.wMid = kMid;
      caps.wPid = kPidIn;
      caps.vDriverVersion = 0x0400;
      putStringId(caps.szPname, productStringId(IDS_PRODUCT_WAVE_IN));
      caps.dwFormats = kAllFormats;
      caps.wChannels = 2;
      completeWith(request, &caps, sizeof caps);
      return true;
    }
    case IOCTL_WAVE_SET_STATE: {
      DWORD state;
      std::memcpy(&state, request->input(), sizeof state);
      switch (state) {
        // Only the head read is returned, as a success even if partly filled; later reads stay
        // queued for the next start.
        case 1:  // stop: the oldest read goes back with what it holds
          stream.running = false;
          stream.credit = 0;
          quietLocked(stream);
          if (!stream.transfers.empty()) completeHeadLocked(stream, 0);
          break;
        case 3:  // record
          resumeLocked(stream);
          // An inactive stream leaves the amount in place for the one that does capture.
          if (atStart_ != 0 && activeLocked(stream)) {
            captureLocked(stream, atStart_);
            atStart_ = 0;
          }
          break;
        case 4:  // reset
          stream.running = false;
          stream.credit = 0;
          quietLocked(stream);
          // Pending reads end without an error, each with the bytes it holds. Unlike output, the
          // stream stays stopped until the next start.
          completeAllLocked(stream, 0);
          stream.bytes = 0;
          break;
        default:
          complete(request, ERROR_INVALID_PARAMETER, 0);
          return true;
      }
      complete(request, 0, 0);
      return true;
    }
    case IOCTL_WAVE_SET_LOW_PRIORITY:
      // No request here sets this back, so it lasts until the file is closed.
      stream.lowPriority = true;
      // Another stream may capture now.
      pumpAllLocked();
      complete(request, 0, 0);
      return true;
    default:
      return false;
  }
}

// Any type other than WaveOut gives an input device, so the caller must pass only wave types.
std::shared_ptr<CardDevice> makeWaveDevice(Card& card, DeviceType type, std::u16string name) {
  if (type == DeviceType::WaveOut) return std::make_shared<WaveOutDevice>(card, std::move(name));
  return std::make_shared<WaveInDevice>(card, std::move(name));
}

}  // namespace card
