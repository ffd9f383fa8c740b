// The card's wave output and input devices.
//
// Output consumes writes into a sink, input fills reads from a source. Each
// open file is a stream with its own format, state, position and transfers.
// Transfers of a stream complete strictly in issue order. How they complete is
// the device's mode:
// - Paced: at the format's byte rate, driven by the device's own clock thread
//   (output is further scaled by the playback rate; input arrives in periods
//   of 10 ms, so a start that is stopped again at once captures nothing).
//   A sink or source with a clock of its own (an ALSA PCM) paces instead: each
//   tick moves what it has room for or holds, and the position lags by what
//   it has not played yet.
// - Fast: at once (input: as soon as the stream is started).
// - Held: only when the test releases them (release(), capture()).
// A paused output stream and a stopped input stream complete nothing in any
// mode, apart from what a state request completes itself:
// - reset (state 4) completes every pending transfer before it completes:
//   writes with ERROR_OPERATION_ABORTED, reads with what they captured; the
//   position starts again from 0, and an output pause ends;
// - an input stop (state 1) completes the oldest pending read with what it
//   captured so far.
// Closing a handle completes its pending transfers with ERROR_OPERATION_ABORTED;
// a completed transfer's buffer is never touched again.
//
// Opens: handles with read access alone are always allowed (format queries,
// capabilities, volume). Of the handles with write access, an output device
// takes one (a second gets ERROR_BUSY); an input device takes another only
// while every one it has is low-priority. Only one input stream captures: the
// newest that is not low-priority, else the newest low-priority one; the
// others' reads wait.
//
// Formats: PCM, 8 or 16 bits, mono or stereo, at 8000, 11025, 22050 or 44100
// samples per second, with consistent block align and byte rate; anything else
// is refused with ERROR_NOT_SUPPORTED. Pitch is not supported (ERROR_NOT_SUPPORTED);
// the playback rate is kept per stream (16.16 fixed point, 1/4 to 4) and paces
// output; the capabilities say so.
//
// Threads: every public method may be called from any thread. Requests are
// completed with the device's lock held, which is what keeps them in order.
#pragma once

#include "card/card.h"
#include "card/device_lock.h"

#include <winapi/mmsystem.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace card {

enum class WaveMode { Paced, Fast, Held };

// A PCM format record with its block align and byte rate worked out.
WAVEFORMATEX pcmFormat(DWORD rate, WORD bits, WORD channels);

// Where output goes. Called with the device's lock held, in play order.
class WaveSink {
 public:
  virtual ~WaveSink() = default;
  // The format of the stream whose data follows (at each format set).
  virtual void format(const WAVEFORMATEX& format) {}
  virtual void write(const uint8_t* data, size_t size) = 0;
  // A sink with a clock of its own (a PCM) paces paced streams in place of the
  // card's clock: the bytes it takes now without waiting. nullopt: the card's
  // clock paces.
  virtual std::optional<size_t> room() { return std::nullopt; }
  // Bytes taken and not yet heard; the stream's position lags by them.
  virtual size_t delay() { return 0; }
  // Underruns the sink recovered from since it was last asked.
  virtual unsigned takeXruns() { return 0; }
  // The stream has nothing more for now (it ran dry, paused or ended).
  virtual void endOfData() {}
  // Where the data goes, for people.
  virtual std::string describe() const { return "the card"; }
};

// Where input comes from. Called with the device's lock held.
class WaveSource {
 public:
  virtual ~WaveSource() = default;
  virtual void format(const WAVEFORMATEX& format) {}
  // Fills exactly size bytes.
  virtual void read(uint8_t* data, size_t size) = 0;
  // A source with a clock of its own paces paced streams: the bytes it has
  // now. nullopt: the card's clock paces.
  virtual std::optional<size_t> available() { return std::nullopt; }
  // Overruns the source recovered from since it was last asked.
  virtual unsigned takeXruns() { return 0; }
  // The stream takes nothing more for now.
  virtual void endOfData() {}
  virtual std::string describe() const { return "the card"; }
};

// Silence in the stream's format (0x80 for 8-bit samples, 0 for 16-bit).
class SilenceSource : public WaveSource {
 public:
  void format(const WAVEFORMATEX& format) override;
  void read(uint8_t* data, size_t size) override;
  std::string describe() const override { return "silence"; }

 private:
  uint8_t value_ = 0x80;
};

// A sine tone on every channel.
class ToneSource : public WaveSource {
 public:
  explicit ToneSource(double frequency, double amplitude = 0.5);
  void format(const WAVEFORMATEX& format) override;
  void read(uint8_t* data, size_t size) override;
  std::string describe() const override;

 private:
  double frequency_;
  double amplitude_;
  WAVEFORMATEX format_{};
  uint64_t frame_ = 0;
  std::vector<uint8_t> partial_;  // the rest of a frame a read cut
};

// Accepts a PCM format of the kind the card plays; the error code otherwise.
DWORD checkWaveFormat(const void* record, DWORD size);

class WaveDevice : public CardDevice {
 public:
  WaveDevice(Card& card, DeviceType type, std::u16string name);
  ~WaveDevice() override;

  void setMode(WaveMode mode);
  WaveMode mode() const;

  // Transfers that reached the device and have not completed, over all streams.
  size_t pendingCount() const;
  // Sizes of those transfers, oldest first.
  std::vector<DWORD> pendingSizes() const;
  // Waits until at least count transfers are pending; false on time-out.
  bool waitForPending(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Held mode: completes the oldest count transfers (all when 0) of running
  // streams in full; answers how many completed.
  size_t release(size_t count = 0);

  // The raw volume record (left, right; volume in the upper 16 bits).
  std::pair<DWORD, DWORD> volumeRecord() const;
  void setVolumeRecord(DWORD left, DWORD right);

  // The format last set on a stream.
  std::optional<WAVEFORMATEX> format() const;
  // State codes received, in order.
  std::vector<DWORD> states() const;
  // Handles with write access now open.
  size_t clients() const;
  // Paced streams that ran dry while their client was still streaming (more
  // data came, or was asked for, without a pause, reset or close between),
  // and xruns the sink or source recovered from while it was being fed.
  size_t underruns() const;

 protected:
  struct Transfer {
    winapi::RequestPtr request;
    DWORD done = 0;  // bytes consumed or captured so far
  };
  struct Stream {
    uint64_t fileId = 0;
    uint64_t order = 0;   // open order
    bool client = false;  // opened with write access
    bool lowPriority = false;
    bool running = false;
    WAVEFORMATEX format{};
    DWORD rate = 0x10000;  // playback rate, 16.16
    uint64_t bytes = 0;    // played or captured
    std::deque<Transfer> transfers;
    std::chrono::steady_clock::time_point tick{};
    double credit = 0;  // paced bytes due and not yet moved
    bool dry = false;   // ran out of transfers while running
  };

  void onCreate(const winapi::RequestPtr& request) override;
  void onControl(const winapi::RequestPtr& request) override;
  void onCleanup(const winapi::RequestPtr& request) override;
  void onCancel(const winapi::RequestPtr& request) override;

  // The family's own control requests; false when the code is none of them.
  virtual bool controlLocked(Stream& stream, const winapi::RequestPtr& request) = 0;
  // May a handle with write access open now?
  virtual bool mayOpenLocked(uint64_t fileId) const = 0;
  // May the stream move data now (whatever the mode)?
  virtual bool activeLocked(const Stream& stream) const = 0;
  // Moves size bytes of a transfer that has moved `done` so far (and counts
  // them there); answers how many moved.
  virtual DWORD moveLocked(Stream& stream, const winapi::Request& request, DWORD& done, DWORD size) = 0;
  // Paced streams move whole chunks.
  virtual DWORD chunkLocked(const Stream& stream) const;
  virtual double bytesPerSecondLocked(const Stream& stream) const;
  virtual void formatSetLocked(const WAVEFORMATEX& format) {}
  // The paced sink's or source's own clock: bytes it takes or gives now
  // (nullopt: the card's clock paces), its xruns, and the end of its data.
  virtual std::optional<size_t> endpointReadyLocked() { return std::nullopt; }
  virtual unsigned endpointXrunsLocked() { return 0; }
  virtual size_t endpointDelayLocked() { return 0; }
  virtual void endpointEndLocked() {}

  // Derived destructors stop the clock first: it calls their overrides.
  void stopClock();
  // Queues a read or write on its stream and moves what the mode allows.
  void queue(const winapi::RequestPtr& request);
  Stream* streamLocked(const winapi::RequestPtr& request) {
    // A stream's requests mostly come one after another.
    if (recent_ && recent_->fileId == request->fileId()) return recent_;
    return findStreamLocked(request->fileId());
  }
  Stream* findStreamLocked(uint64_t fileId);
  bool otherClientLocked(uint64_t fileId, bool notLowPriorityOnly) const;
  // Completes what the mode completes without waiting.
  void pumpLocked(Stream& stream);
  void pumpAllLocked();
  void resumeLocked(Stream& stream);
  // The stream stops being fed on purpose: no underrun when data comes next.
  void quietLocked(Stream& stream);
  // Completes the head transfer with what it moved.
  void completeHeadLocked(Stream& stream, DWORD error);
  void completeAllLocked(Stream& stream, DWORD error);
  static DWORD transferSize(const winapi::Request& request) {
    return request.kind() == winapi::RequestKind::Read ? request.outputSize() : request.inputSize();
  }
  static DWORD transferSize(const Transfer& transfer) { return transferSize(*transfer.request); }
  static DWORD blockAlign(const Stream& stream);

  // Tells the threads waiting for a change, if there are any; with mutex_ held.
  void notifyLocked() {
    if (waiters_) changed_.notify_all();
  }

  mutable DeviceLock mutex_;
  mutable std::condition_variable_any changed_;
  mutable size_t waiters_ = 0;  // threads in a wait on changed_; guarded by mutex_
  std::map<uint64_t, Stream> streams_;
  Stream* recent_ = nullptr;  // the stream found last, while it is in streams_
  std::optional<WAVEFORMATEX> format_;

 private:
  // The control requests, under the device's lock.
  void controlRequest(const winapi::RequestPtr& request);
  void ensureClockLocked();
  void clockThread();
  void tickLocked(Stream& stream, std::chrono::steady_clock::time_point now);
  bool needsClockLocked() const;

  WaveMode mode_ = WaveMode::Paced;
  uint64_t nextOrder_ = 0;
  DWORD left_ = 0xFFFF0000;
  DWORD right_ = 0xFFFF0000;
  std::vector<DWORD> states_;
  size_t underruns_ = 0;
  bool stopping_ = false;
  std::thread clock_;
};

class WaveOutDevice : public WaveDevice {
 public:
  WaveOutDevice(Card& card, std::u16string name);
  ~WaveOutDevice() override;

  // Every byte played, in order (while recording).
  std::vector<uint8_t> played() const;
  size_t playedCount() const;
  void clearPlayed();
  // Benchmarks keep no bytes; they are still counted.
  void setRecording(bool recording);
  // A sink that receives what is played as well (nullptr: none).
  void setSink(std::shared_ptr<WaveSink> sink);
  // Where what is played goes, for people.
  std::string backend() const;

 protected:
  void onWrite(const winapi::RequestPtr& request) override;
  bool controlLocked(Stream& stream, const winapi::RequestPtr& request) override;
  bool mayOpenLocked(uint64_t fileId) const override;
  bool activeLocked(const Stream& stream) const override;
  DWORD moveLocked(Stream& stream, const winapi::Request& request, DWORD& done, DWORD size) override;
  double bytesPerSecondLocked(const Stream& stream) const override;
  void formatSetLocked(const WAVEFORMATEX& format) override;
  std::optional<size_t> endpointReadyLocked() override;
  unsigned endpointXrunsLocked() override;
  size_t endpointDelayLocked() override;
  void endpointEndLocked() override;

 private:
  // Where played bytes go: the record kept for tests, the sink.
  [[gnu::noinline]] void playLocked(const uint8_t* data, DWORD size);

  bool recording_ = true;
  std::vector<uint8_t> played_;
  size_t playedCount_ = 0;
  std::shared_ptr<WaveSink> sink_;
};

class WaveInDevice : public WaveDevice {
 public:
  WaveInDevice(Card& card, std::u16string name);
  ~WaveInDevice() override;

  // Bytes captured before the source is asked, in order.
  void supply(const std::vector<uint8_t>& bytes);
  size_t suppliedLeft() const;
  // The source after the supplied bytes (nullptr: silence, the default).
  void setSource(std::shared_ptr<WaveSource> source);
  std::string backend() const;
  // Held mode: captures exactly size bytes into the capturing stream's reads,
  // oldest first, completing each read it fills; answers how many were
  // captured (0 while that stream is stopped).
  size_t capture(size_t size);
  // Held mode: the next record request (state 3) captures size bytes this way
  // before it completes, as a card does that records at once on a restart.
  void captureAtStart(size_t size);

 protected:
  void onRead(const winapi::RequestPtr& request) override;
  bool controlLocked(Stream& stream, const winapi::RequestPtr& request) override;
  bool mayOpenLocked(uint64_t fileId) const override;
  bool activeLocked(const Stream& stream) const override;
  DWORD moveLocked(Stream& stream, const winapi::Request& request, DWORD& done, DWORD size) override;
  DWORD chunkLocked(const Stream& stream) const override;
  void formatSetLocked(const WAVEFORMATEX& format) override;
  std::optional<size_t> endpointReadyLocked() override;
  unsigned endpointXrunsLocked() override;
  void endpointEndLocked() override;

 private:
  const Stream* capturingLocked() const;
  size_t captureLocked(Stream& stream, size_t size);

  size_t atStart_ = 0;
  std::deque<uint8_t> supplied_;
  std::shared_ptr<WaveSource> source_;
};

}  // namespace card
