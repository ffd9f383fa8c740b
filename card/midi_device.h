// The card's MIDI devices: an output that records what it plays and keeps its
// patch caches and volume, and an input port that delivers bytes a test (or
// the host tool) injects, in timestamped read records.
//
// Threads: the test controls may be called from any thread. Reads complete on
// the thread that makes them complete (an injecting test, the state request),
// each exactly once; a read cancelled or completed is never written again.
#pragma once

#include "card/card.h"

#include <winapi/mmsystem.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

namespace card {

struct WavesetEntry;

// The sound of the internal synthesizer: what renders the bytes it plays
// (FluidSynth on Linux). Without one the synthesizer only records its bytes.
// Called on the threads that send the requests; an implementation keeps its
// own lock.
class MidiRenderer {
 public:
  virtual ~MidiRenderer() = default;
  // Makes the waveset the one that plays (nothing to do when it already is);
  // false with a message when it cannot be played.
  virtual bool load(const WavesetEntry& waveset, std::string* error) = 0;
  // The bytes of one play request: parts of messages, running status and
  // system-exclusive bytes arrive as the driver sends them.
  virtual void play(const uint8_t* bytes, size_t count) = 0;
  // State 4: every note and controller back to rest.
  virtual void reset() = 0;
  // Left volume in the low 16 bits, right in the high 16.
  virtual void setVolume(DWORD volume) = 0;
  // A cache record (drum: a drum patch's keys; else a bank's patches).
  virtual void cache(bool drum, DWORD bankOrPatch, DWORD flags, const WORD* patches) = 0;
  // The synthesizer's own clock, in seconds of sound made.
  virtual double clock() const = 0;
};

// One opener with write access at a time: a second gets ERROR_BUSY.
class ExclusiveOpen {
 public:
  bool tryOpen(const winapi::RequestPtr& request);
  // True when the closing file was the writer.
  bool close(const winapi::RequestPtr& request);

 private:
  std::mutex mutex_;
  std::optional<uint64_t> writer_;
};

class MidiOutDevice : public CardDevice {
 public:
  MidiOutDevice(Card& card, std::u16string name);

  // Every byte played, in order, and the bytes of each play request.
  std::vector<uint8_t> played() const;
  std::vector<std::vector<uint8_t>> playRequests() const;
  size_t playCount() const;
  void clearPlayed();
  // Benchmarks keep no bytes; requests are still counted.
  void setRecording(bool recording);

  // State 4 requests (reset) received.
  size_t resets() const;

  DWORD volume() const;
  void setVolume(DWORD volume);

  struct PatchCache {
    DWORD flags = 0;
    std::array<WORD, MIDIPATCHSIZE> patches{};
  };
  // The last cache record for a bank (patches) or a drum patch number.
  std::optional<PatchCache> patches(DWORD bank) const;
  std::optional<PatchCache> drumPatches(DWORD patch) const;

  // A synthesizer when its name says so, else a MIDI port.
  bool synth() const { return synth_; }

  // The synthesizer's sound (nullptr: bytes are only recorded). With one, an
  // open for writing plays the waveset "current" names, and fails when it
  // cannot (ERROR_FILE_NOT_FOUND, or ERROR_INVALID_DATA for a file that is not
  // a waveset); wavesetError() then says why.
  void setRenderer(std::shared_ptr<MidiRenderer> renderer);
  std::shared_ptr<MidiRenderer> renderer() const;
  std::string wavesetError() const;
  // The card's clock when each play request arrived, in seconds: the
  // renderer's, else the time since the device was made.
  std::vector<double> playTimes() const;

 protected:
  void onCreate(const winapi::RequestPtr& request) override;
  void onControl(const winapi::RequestPtr& request) override;
  void onCleanup(const winapi::RequestPtr& request) override;

 private:
  void cache(const winapi::RequestPtr& request, std::map<DWORD, PatchCache>& caches);

  const bool synth_;
  ExclusiveOpen open_;
  mutable std::mutex mutex_;
  bool recording_ = true;
  std::vector<uint8_t> played_;
  std::vector<std::vector<uint8_t>> requests_;
  size_t playCount_ = 0;
  size_t resets_ = 0;
  DWORD volume_ = 0xFFFFFFFF;
  std::map<DWORD, PatchCache> patches_;
  std::map<DWORD, PatchCache> drumPatches_;
  std::shared_ptr<MidiRenderer> renderer_;
  std::string wavesetError_;
  std::vector<double> times_;
  std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
};

// The configuration with the card's internal synthesizer among its MIDI
// outputs, published before the first MIDI output, so that the driver counts
// the port first and the synthesizer after it.
CardConfig withSynthesizer(CardConfig config);

class MidiInDevice : public CardDevice {
 public:
  MidiInDevice(Card& card, std::u16string name);

  // The card's clock, in 100-ns units; each record carries its time stamp.
  void setClock(int64_t time);
  void advanceClock(int64_t delta);
  int64_t clock() const;

  // Bytes arriving at the port now. While input is started they go to the
  // pending reads, oldest first, up to 24 per read (one arrival never shares a
  // read with another), or wait for the next read; while stopped they are dropped.
  void inject(const std::vector<uint8_t>& bytes);
  // While held, injected bytes wait in the card; release() delivers them, and a
  // stop completes the pending reads with them.
  void hold(bool held);
  void release();

  // A port that never falls silent: while started, every read completes as it
  // reaches the card, with a record of these bytes. Empty bytes end it.
  void flood(const std::vector<uint8_t>& bytes);

  // Bytes that arrive just as input starts: they go to the pending reads
  // before the start request is answered.
  void arriveAtStart(const std::vector<uint8_t>& bytes);

  // Completes the index-th oldest pending read, whatever the state, with a
  // record of this stamp and these bytes (at most what fits). False when there
  // is no such read or the bytes do not fit.
  bool completeRead(size_t index, int64_t stamp, const std::vector<uint8_t>& bytes);
  // The same with raw record bytes; the transferred count is their number.
  bool completeReadRaw(size_t index, const std::vector<uint8_t>& record);

  size_t pendingReads() const;
  bool waitForPendingReads(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool started() const;
  // Reads that have reached the device, completed or not.
  size_t readsReceived() const;
  bool waitForReadsReceived(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  size_t droppedBytes() const;

 protected:
  void onCreate(const winapi::RequestPtr& request) override;
  void onControl(const winapi::RequestPtr& request) override;
  void onRead(const winapi::RequestPtr& request) override;
  void onCleanup(const winapi::RequestPtr& request) override;
  void onCancel(const winapi::RequestPtr& request) override;

 private:
  struct Arrival {
    int64_t stamp;
    std::vector<uint8_t> bytes;
    size_t taken = 0;
  };
  // A read taken off the pending list, with what it is to receive; written and
  // completed outside the lock.
  // The usual record (a stamp and up to 24 bytes) is kept in place: a read's
  // completion allocates nothing.
  struct Completion {
    static constexpr size_t kInline = 32;
    winapi::RequestPtr request;
    uint8_t inlineRecord[kInline];  // its first `size` bytes
    size_t size = 0;
    std::vector<uint8_t> record;  // a longer one (a test's raw record)
    const uint8_t* data() const { return size <= kInline ? inlineRecord : record.data(); }
  };
  // The completions of one delivery in order, the usual few without allocation.
  class Completions {
   public:
    // The next completion, to be filled in where it stays.
    Completion& add() {
      if (count_ < kInline) return inline_[count_++];
      return more_.emplace_back();
    }
    template <class F>
    void forEach(F&& f) {
      for (size_t i = 0; i < count_; ++i) f(inline_[i]);
      for (auto& completion : more_) f(completion);
    }

   private:
    static constexpr size_t kInline = 2;
    Completion inline_[kInline];
    size_t count_ = 0;
    std::vector<Completion> more_;
  };
  static std::vector<uint8_t> makeRecord(int64_t stamp, const uint8_t* bytes, size_t count);
  // Fills in a completion's record; its read is set already.
  static void fillCompletion(Completion& completion, int64_t stamp, const uint8_t* bytes, size_t count);
  void finish(Completions& completions);
  // The next bytes for the completion's read (none when the card holds nothing).
  void takeLocked(Completion& completion);
  // A completion for the read, which leaves the pending list (or never joins it).
  void takeReadLocked(Completions& completions, winapi::RequestPtr read);
  void deliverLocked(Completions& completions);
  // Tells the threads waiting for a change, if there are any; with mutex_ held.
  void notifyLocked() {
    if (waiters_) changed_.notify_all();
  }
  void dropArrivalsLocked();

  ExclusiveOpen open_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable size_t waiters_ = 0;  // threads in a wait on changed_; guarded by mutex_
  int64_t clock_ = 0;
  bool started_ = false;
  bool held_ = false;
  std::deque<winapi::RequestPtr> reads_;
  std::deque<Arrival> arrivals_;
  std::vector<std::vector<uint8_t>> atStart_;
  std::vector<uint8_t> flood_;
  size_t readsReceived_ = 0;
  size_t dropped_ = 0;
};

}  // namespace card
