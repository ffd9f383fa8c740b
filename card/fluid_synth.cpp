// The internal synthesizer on FluidSynth.
#include "card/fluid_synth.h"

#include "card/waveset.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace card {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 64;  // frames per render call: a message lands within 1.5 ms
// Channels 0-15 play; 16-143 keep cached melodic presets (one per program),
// 144-159 cached drum kits.
constexpr int kPlayChannels = 16;
constexpr int kMelodicCache = 16;
constexpr int kDrumCache = kMelodicCache + 128;
constexpr int kChannels = kDrumCache + 16;
constexpr int kDrumBank = 128;
// These match the flag values of the Windows patch-caching calls. The query flag, 3, equals none
// of them, which is how cache() comes to ignore it.
constexpr DWORD kCacheAll = 1, kCacheBestFit = 2, kUncache = 4;

// FluidSynth reports through a process-wide log; the last error is kept for
// the message of a failed load, nothing is printed.
std::mutex logMutex;
std::string lastLog;

// FluidSynth numbers its levels from the most severe upwards, so a larger level than FLUID_WARN is
// mere information. Each kept message replaces the one before.
void logged(int level, const char* message, void*) {
  if (level > FLUID_WARN) return;
  std::lock_guard guard(logMutex);
  lastLog = message ? message : "";
}

void quietLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
      fluid_set_log_function(level, logged, nullptr);
  });
}

// Reading also empties the text, so a later failure cannot report an old message. load() calls it
// once just to discard leftovers before loading the bank.
std::string takeLog() {
  std::lock_guard guard(logMutex);
  return std::exchange(lastLog, "");
}

// For example, C3 A9 gives 3 << 6 | 0x29 = 0xE9. The tests of p[1] and p[2] keep a sequence cut
// short from running past the terminating zero.
std::u16string widen(const char* text) {
  // UTF-8 to UTF-16 for the paths the loader is handed (they came from narrow()).
  std::u16string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    if (*p < 0x80) {
      out += char16_t(*p++);
    } else if ((*p & 0xE0) == 0xC0 && p[1]) {
      out += char16_t((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
      p += 2;
    } else if ((*p & 0xF0) == 0xE0 && p[1] && p[2]) {
      out += char16_t((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
      p += 3;
    } else {
      ++p;
    }
  }
  return out;
}

// The SoundFont bank inside a waveset file, as FluidSynth's loader reads it:
// offsets count from the start of the payload and stop at its end.
struct Payload {
  HANDLE file = INVALID_HANDLE_VALUE;
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t at = 0;
};

// Null tells FluidSynth that this loader cannot take the file, and it tries the next one. Each
// open has a file handle and position of its own, both released by closePayload().
void* openPayload(const char* filename) {
  std::u16string path = widen(filename);
  WavesetFile waveset;
  std::string error;
  if (!readWavesetFile(path, &waveset, &error)) return nullptr;
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return new Payload{file, waveset.payloadOffset, waveset.payloadSize, 0};
}

// Reads all of count or fails. The bound is computed in 64 bits so the sum cannot wrap: with size
// 100 and at 90, a read of 20 gives 110 and is refused. The file pointer is set from base + at
// each time, which is why seekPayload() needs no file access.
int readPayload(void* buffer, fluid_long_long_t count, void* handle) {
  auto* payload = static_cast<Payload*>(handle);
  if (count < 0 || uint64_t(payload->at) + uint64_t(count) > payload->size) return FLUID_FAILED;
  if (SetFilePointer(payload->file, LONG(payload->base + payload->at), nullptr, FILE_BEGIN) ==
          INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR)
    return FLUID_FAILED;
  auto* out = static_cast<uint8_t*>(buffer);
  fluid_long_long_t left = count;
  while (left > 0) {
    DWORD chunk = DWORD(std::min<fluid_long_long_t>(left, 1 << 30));
    DWORD got = 0;
    if (!ReadFile(payload->file, out, chunk, &got, nullptr) || got != chunk) return FLUID_FAILED;
    out += got;
    left -= got;
  }
  // Moved only once every chunk has arrived, so a failed read leaves the reported position where
  // it was.
  payload->at += uint32_t(count);
  return FLUID_OK;
}

// An origin other than SEEK_CUR or SEEK_END counts from the start. With size 1000, SEEK_END and
// -10 lead to 990; the end itself, 1000, is allowed, and a seek outside leaves the position
// unchanged.
int seekPayload(void* handle, fluid_long_long_t offset, int origin) {
  auto* payload = static_cast<Payload*>(handle);
  fluid_long_long_t from = origin == SEEK_CUR ? payload->at : origin == SEEK_END ? payload->size : 0;
  fluid_long_long_t to = from + offset;
  if (to < 0 || to > payload->size) return FLUID_FAILED;
  payload->at = uint32_t(to);
  return FLUID_OK;
}

fluid_long_long_t tellPayload(void* handle) { return static_cast<Payload*>(handle)->at; }

int closePayload(void* handle) {
  auto* payload = static_cast<Payload*>(handle);
  CloseHandle(payload->file);
  delete payload;
  return FLUID_OK;
}

// Full scale 1.0 becomes 32767. Without the clamp, 1.5 would become 49151 and wrap to -16385,
// turning an overload into a jump of opposite sign.
int16_t toSample(float value) {
  long sample = std::lround(value * 32767.0f);
  return int16_t(std::clamp(sample, -32768L, 32767L));
}

}  // namespace

// A failure leaves synth_ null and its reason in error_, which load() hands on; rendering then
// yields silence. The render thread starts last, when everything it uses is in place.
FluidSynthRenderer::FluidSynthRenderer(SynthOptions options) : options_(options) {
  quietLog();
  settings_ = new_fluid_settings();
  if (!settings_) {
    error_ = "FluidSynth has no settings to give";
    return;
  }
  fluid_settings_setnum(settings_, "synth.sample-rate", options_.rate);
  fluid_settings_setnum(settings_, "synth.gain", options_.gain);
  // 160 channels in all; FluidSynth wants a multiple of 16 here.
  fluid_settings_setint(settings_, "synth.midi-channels", kChannels);
  // Samples load when a preset is selected, as a card fills its sample memory.
  fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1);
  // Every call into FluidSynth is made under synthMutex_, so it need not lock itself.
  fluid_settings_setint(settings_, "synth.threadsafe-api", 0);
  synth_ = makeSynth(&error_);
  if (!synth_) return;
  // One slot per cache channel, indexed by channel - 16: slots 0-127 are melodic programs and
  // 128-143 drum kits. A first value of -1 marks an empty slot.
  pinned_.assign(kChannels - kMelodicCache, {-1, -1});
  if (options_.paced) thread_ = std::thread([this] { renderThread(); });
}

// The caller owns the result; on failure it is null and *error is set. Once added, the loader
// belongs to the synthesizer, so it is deleted here only when it never got that far.
fluid_synth_t* FluidSynthRenderer::makeSynth(std::string* error) {
  fluid_synth_t* synth = new_fluid_synth(settings_);
  if (!synth) {
    *error = "FluidSynth cannot make a synthesizer: " + takeLog();
    return nullptr;
  }
  fluid_sfloader_t* loader = new_fluid_defsfloader(settings_);
  if (!loader ||
      fluid_sfloader_set_callbacks(loader, openPayload, readPayload, seekPayload, tellPayload, closePayload) !=
          FLUID_OK) {
    *error = "FluidSynth cannot take the waveset loader";
    if (loader) delete_fluid_sfloader(loader);
    delete_fluid_synth(synth);
    return nullptr;
  }
  fluid_synth_add_sfloader(synth, loader);  // tried before the plain-file loader
  return synth;
}

// The render thread must be gone before the synthesizer it uses, and the synthesizer before the
// settings it was made from.
FluidSynthRenderer::~FluidSynthRenderer() {
  stop();
  if (synth_) delete_fluid_synth(synth_);
  if (settings_) delete_fluid_settings(settings_);
}

// The flag changes under mutex_, so a waiter cannot miss it between its test and its sleep. The
// join comes after the lock is released, because the render thread needs mutex_ to leave its wait.
// A second call finds nothing to join.
void FluidSynthRenderer::stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

WAVEFORMATEX FluidSynthRenderer::outputFormat() const { return pcmFormat(options_.rate, 16, 2); }

void FluidSynthRenderer::setSink(std::shared_ptr<WaveSink> sink) {
  std::lock_guard guard(mutex_);
  sink_ = std::move(sink);
  // The sink learns the format under the same lock that rendering holds, so no block can reach it
  // earlier.
  if (sink_) sink_->format(outputFormat());
  changed_.notify_all();
}

bool FluidSynthRenderer::load(const WavesetEntry& waveset, std::string* error) {
  if (!synth_) {
    *error = error_;
    return false;
  }
  {
    std::lock_guard guard(cacheMutex_);
    // The same file again is a success that changes nothing: sounding notes and cached presets
    // stay.
    if (fontId_ >= 0 && waveset.filename == file_) return true;
  }
  // Checked here first, so the message says what is wrong with the file.
  WavesetFile header;
  if (!readWavesetFile(waveset.filename, &header, error)) {
    *error = "waveset " + std::to_string(waveset.number) + " (\"" + narrow(waveset.title) + "\"): " + *error;
    return false;
  }
  // Another waveset gets a synthesizer of its own: unloading a bank that
  // still sounds would leave it to a timer of FluidSynth's to free later.
  fluid_synth_t* synth = synth_;
  bool fresh = false;
  {
    std::lock_guard guard(cacheMutex_);
    if (fontId_ >= 0) {
      synth = makeSynth(error);
      if (!synth) return false;
      fresh = true;
    }
  }
  int id;
  {
    // The synthesizer in use may be rendering meanwhile; a fresh one is ours alone.
    std::unique_lock calls(synthMutex_, std::defer_lock);
    if (!fresh) calls.lock();
    takeLog();
    id = fluid_synth_sfload(synth, narrow(waveset.filename).c_str(), 1);
  }
  if (id == FLUID_FAILED) {
    std::string why = takeLog();
    *error = "waveset " + std::to_string(waveset.number) + " (\"" + narrow(waveset.title) +
             "\"): FluidSynth cannot load the SoundFont bank in " + narrow(waveset.filename) +
             (why.empty() ? "" : ": " + why);
    if (fresh) delete_fluid_synth(synth);
    return false;
  }
  fluid_synth_t* old = nullptr;
  {
    // Locks are taken in the order mutex_, cacheMutex_, synthMutex_; pin() and renderLocked() take
    // their subsets in the same order, and reversing it anywhere could deadlock. Holding all three
    // makes synthesizer, font id and pins change together.
    std::lock_guard render(mutex_);
    std::lock_guard guard(cacheMutex_);
    std::lock_guard calls(synthMutex_);
    if (fresh) old = std::exchange(synth_, synth);
    fontId_ = id;
    file_ = waveset.filename;
    // The pins described channels under the previous bank, and the parser state below belongs to a
    // byte stream that now starts anew.
    std::fill(pinned_.begin(), pinned_.end(), std::pair{-1, -1});
    status_ = 0;
    have_ = 0;
    inSysex_ = false;
    sysex_.clear();
  }
  // Deleted after the locks are released, so freeing a large bank does not hold up rendering.
  // synth_ no longer leads to it.
  if (old) delete_fluid_synth(old);
  return true;
}

std::u16string FluidSynthRenderer::loadedFile() const {
  std::lock_guard guard(cacheMutex_);
  return file_;
}

// Expects a complete message and synthMutex_ held by the caller. The channel comes from four bits,
// so messages reach only channels 0-15 and never the cache channels.
void FluidSynthRenderer::dispatch(const uint8_t* m, size_t size) {
  const int channel = m[0] & 0x0F;
  switch (m[0] & 0xF0) {
    case 0x80:
      fluid_synth_noteoff(synth_, channel, m[1]);
      break;
    case 0x90:
      // In MIDI a note-on with velocity 0 is a note-off.
      if (m[2] == 0)
        fluid_synth_noteoff(synth_, channel, m[1]);
      else
        fluid_synth_noteon(synth_, channel, m[1], m[2]);
      break;
    case 0xA0:
      fluid_synth_key_pressure(synth_, channel, m[1], m[2]);
      break;
    case 0xB0:
      fluid_synth_cc(synth_, channel, m[1], m[2]);
      break;
    case 0xC0:
      fluid_synth_program_change(synth_, channel, m[1]);
      break;
    case 0xD0:
      fluid_synth_channel_pressure(synth_, channel, m[1]);
      break;
    case 0xE0:
      // Two 7-bit halves, low one first: 00 40 gives 64 << 7 = 8192, the centre.
      fluid_synth_pitch_bend(synth_, channel, m[1] | m[2] << 7);
      break;
    default:
      break;
  }
}

// The parser's state outlives the call, so a message may be split between calls. With running
// status, 90 3C 64 3E 64 plays two notes from one status byte.
void FluidSynthRenderer::play(const uint8_t* bytes, size_t count) {
  std::lock_guard guard(synthMutex_);
  if (!synth_) return;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    if (byte >= 0xF8) {  // real time: between any two bytes, disturbing nothing
      if (byte == 0xFF) fluid_synth_system_reset(synth_);
      continue;
    }
    if (byte & 0x80) {
      if (inSysex_) {
        // F7 ends it; any other status byte ends it too, and counts itself.
        if (sysex_.size() > 0) fluid_synth_sysex(synth_, reinterpret_cast<const char*>(sysex_.data()),
                                                 int(sysex_.size()), nullptr, nullptr, nullptr, 0);
        sysex_.clear();
        inSysex_ = false;
        if (byte == 0xF7) continue;
      }
      if (byte == 0xF0) {
        inSysex_ = true;
        status_ = 0;
        continue;
      }
      status_ = byte < 0xF0 ? byte : 0;  // system common cancels running status
      have_ = 0;
      continue;
    }
    if (inSysex_) {
      // The cap bounds the memory taken by a system exclusive message whose end never comes.
      if (sysex_.size() < 65536) sysex_.push_back(byte);
      continue;
    }
    if (status_ == 0) continue;  // data without a status
    data_[have_++] = byte;
    // Cn and Dn share their top three bits and take one data byte; the other channel messages take
    // two. 0xC5 & 0xE0 is 0xC0, so one; 0x90 & 0xE0 is 0x80, so two.
    const size_t need = (status_ & 0xE0) == 0xC0 ? 1 : 2;
    if (have_ == need) {
      const uint8_t message[3] = {status_, data_[0], data_[1]};
      dispatch(message, need + 1);
      // Only the data count restarts; status_ stays for running status.
      have_ = 0;
    }
  }
}

void FluidSynthRenderer::reset() {
  std::lock_guard guard(synthMutex_);
  if (!synth_) return;
  status_ = 0;
  have_ = 0;
  sysex_.clear();
  inSysex_ = false;
  // Only the playing channels are reset, so the presets pinned on the cache channels remain.
  for (int channel = 0; channel < kPlayChannels; ++channel) {
    fluid_synth_all_notes_off(synth_, channel);
    fluid_synth_cc(synth_, channel, 121, 0);  // reset all controllers
  }
}

void FluidSynthRenderer::setVolume(DWORD volume) { volume_ = volume; }

// Selecting a preset on a channel that plays nothing makes FluidSynth load its samples and keep
// them. The channel must lie between 16 and 159; a negative bank empties the slot.
void FluidSynthRenderer::pin(int channel, int bank, int program) {
  std::lock_guard guard(cacheMutex_);
  std::lock_guard synth(synthMutex_);
  auto& slot = pinned_[size_t(channel - kMelodicCache)];
  if (bank < 0) {
    if (slot.first >= 0) fluid_synth_unset_program(synth_, channel);
    slot = {-1, -1};
    return;
  }
  if (fluid_synth_program_select(synth_, channel, fontId_, bank, program) == FLUID_OK)
    slot = {bank, program};
  else
    slot = {-1, -1};  // the waveset has no such preset
}

void FluidSynthRenderer::cache(bool drum, DWORD bankOrPatch, DWORD flags, const WORD* patches) {
  {
    std::lock_guard guard(cacheMutex_);
    if (!synth_ || fontId_ < 0) return;
  }
  const bool keep = flags == kCacheAll || flags == kCacheBestFit;
  if (!keep && flags != kUncache) return;  // a query changes nothing
  if (drum) {
    // A drum patch is a kit; any key asked for keeps the whole kit.
    bool any = std::any_of(patches, patches + MIDIPATCHSIZE, [](WORD channels) { return channels != 0; });
    if (keep && !any) return;
    // Kits share 16 slots by number: patch 25 lands in 25 % 16 = 9, channel 153, and a kit 16
    // numbers away replaces it.
    pin(kDrumCache + int(bankOrPatch % 16), keep ? kDrumBank : -1, int(bankOrPatch & 0x7F));
    return;
  }
  for (int program = 0; program < MIDIPATCHSIZE; ++program) {
    if (patches[program] == 0) continue;  // no channel names it
    if (!keep) {
      std::lock_guard guard(cacheMutex_);
      auto slot = pinned_[size_t(program)];
      // A program has one slot for all banks, so uncaching one bank must leave alone a pin that
      // another bank has since put there.
      if (slot.first != int(bankOrPatch)) continue;
    }
    pin(kMelodicCache + program, keep ? int(bankOrPatch) : -1, program);
  }
}

std::vector<std::pair<int, int>> FluidSynthRenderer::cachedPresets() const {
  std::lock_guard guard(cacheMutex_);
  std::vector<std::pair<int, int>> presets;
  for (const auto& slot : pinned_)
    if (slot.first >= 0) presets.push_back(slot);
  std::sort(presets.begin(), presets.end());
  return presets;
}

// Time is counted in frames rendered, not read from the wall clock, so an unpaced synthesizer
// stands still between calls to advanceTo().
double FluidSynthRenderer::clock() const { return double(frames_.load()) / options_.rate; }

int FluidSynthRenderer::activeVoices() const {
  std::lock_guard guard(synthMutex_);
  return synth_ ? fluid_synth_get_active_voice_count(synth_) : 0;
}

// Reading restarts the measurement, so a call covers the time since the previous one. mutex_ keeps
// a block from being lost between the read and the zeroing.
std::pair<double, double> FluidSynthRenderer::takePeaks() {
  std::lock_guard guard(mutex_);
  return {std::exchange(peakLeft_, 0.0), std::exchange(peakRight_, 0.0)};
}

// The caller holds mutex_. synthMutex_ is held only while FluidSynth renders, so play() does not
// wait for the conversion or for the sink.
void FluidSynthRenderer::renderLocked(size_t frames) {
  left_.resize(frames);
  right_.resize(frames);
  pcm_.resize(frames * 2);
  if (synth_) {
    std::lock_guard guard(synthMutex_);
    fluid_synth_write_float(synth_, int(frames), left_.data(), 0, 1, right_.data(), 0, 1);
  } else {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
  }
  // The low word is the left volume and the high word the right: 0x8000FFFF gives 1.0 left and
  // about 0.5 right. One read per block keeps both sides from the same setting.
  const uint32_t volume = volume_;
  const float gainLeft = float(volume & 0xFFFF) / 65535.0f;
  const float gainRight = float(volume >> 16) / 65535.0f;
  float peakLeft = 0, peakRight = 0;
  for (size_t i = 0; i < frames; ++i) {
    float l = left_[i] * gainLeft, r = right_[i] * gainRight;
    peakLeft = std::max(peakLeft, std::fabs(l));
    peakRight = std::max(peakRight, std::fabs(r));
    pcm_[2 * i] = toSample(l);
    pcm_[2 * i + 1] = toSample(r);
  }
  peakLeft_ = std::max<double>(peakLeft_, std::min(peakLeft, 1.0f));
  peakRight_ = std::max<double>(peakRight_, std::min(peakRight, 1.0f));
  if (sink_) sink_->write(reinterpret_cast<const uint8_t*>(pcm_.data()), frames * 4);
  frames_ += frames;
  changed_.notify_all();
}

void FluidSynthRenderer::advanceTo(double seconds) {
  // The small subtraction keeps a rounding error just above a whole number from costing an extra
  // frame. At 44100 Hz, 0.01 s is 441 frames: six blocks of 64 and one of 57.
  const auto target = uint64_t(std::ceil(seconds * options_.rate - 1e-9));
  std::lock_guard guard(mutex_);
  while (frames_ < target) renderLocked(std::min<uint64_t>(kBlock, target - frames_));
}

bool FluidSynthRenderer::waitUntil(double seconds, std::chrono::milliseconds timeout) {
  // Without pacing there is no render thread to wait for, so the caller renders here and the
  // timeout plays no part.
  if (!options_.paced) {
    advanceTo(seconds);
    return true;
  }
  const auto target = uint64_t(std::ceil(seconds * options_.rate - 1e-9));
  std::unique_lock guard(mutex_);
  // Stopping also ends the wait, hence the second test: a stop before the target gives false.
  return changed_.wait_for(guard, timeout, [&] { return frames_ >= target || stopping_; }) && frames_ >= target;
}

void FluidSynthRenderer::renderThread() {
  std::unique_lock guard(mutex_);
  auto start = Clock::now();
  uint64_t startFrames = frames_;
  while (!stopping_) {
    size_t due = 0;
    if (auto room = sink_ ? sink_->room() : std::nullopt) {
      // The sink's own clock paces: fill what it has room for.
      due = *room / 4;
      // The wall-clock base follows along, so if the sink stops reporting room, timing resumes
      // from here instead of catching up on the whole time since the start.
      start = Clock::now();
      startFrames = frames_;
    } else {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      auto should = startFrames + uint64_t(elapsed * options_.rate);
      if (should > frames_ + options_.rate / 10) {
        // Held up for long: make up no more than 100 ms.
        startFrames = frames_;
        start = Clock::now();
        should = frames_ + options_.rate / 10;
      }
      due = should > frames_ ? size_t(should - frames_) : 0;
    }
    // Less than a block stays due. After 10 ms at 44100 Hz, 441 frames are due and 384 are
    // rendered; the other 57 count again next round, as due is recomputed from the totals.
    while (due >= kBlock && !stopping_) {
      renderLocked(kBlock);
      due -= kBlock;
    }
    // The wait releases mutex_, which lets setSink(), takePeaks() and load() in between rounds.
    changed_.wait_for(guard, std::chrono::milliseconds(1));
  }
}

}  // namespace card
