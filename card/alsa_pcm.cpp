// ALSA PCMs for the card's wave devices, through libasound.
#include "card/alsa_pcm.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>

namespace card {

namespace {

// Eight-bit samples are unsigned and every other width is taken as signed 16-bit little-endian, as
// PCM wave data lays them out.
snd_pcm_format_t sampleFormat(const WAVEFORMATEX& format) {
  return format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
}

}  // namespace

std::string alsaVersion() { return snd_asoundlib_version(); }

namespace {

// libasound prints its own errors on stderr; ours say more, once.
void quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

AlsaPcm::AlsaPcm(AlsaOptions options, bool capture) : options_(std::move(options)) {
  static std::once_flag silenced;
  // The error handler belongs to libasound as a whole, not to one PCM, so the first PCM made
  // installs it for the process.
  std::call_once(silenced, [] { snd_lib_error_set_handler(quiet); });
  const auto stream = capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int error = 0;
  if (!options_.config.empty()) {
    snd_input_t* input = nullptr;
    error = snd_config_top(&config_);
    // The size is passed explicitly; input stays null unless this succeeds, which is why it is
    // closed only inside the branch below.
    if (error >= 0) error = snd_input_buffer_open(&input, options_.config.data(), ssize_t(options_.config.size()));
    if (error >= 0) {
      error = snd_config_load(config_, input);
      snd_input_close(input);
    }
    if (error < 0) {
      // No lock is held here, as no other thread can reach the object during construction. pcm_
      // stays null, and config_ is left for the destructor to free.
      failLocked("the ALSA configuration given for '" + options_.pcm + "' does not load", error);
      return;
    }
    error = snd_pcm_open_lconf(&pcm_, options_.pcm.c_str(), stream, SND_PCM_NONBLOCK, config_);
  } else {
    error = snd_pcm_open(&pcm_, options_.pcm.c_str(), stream, SND_PCM_NONBLOCK);
  }
  if (error < 0) {
    // Every later method and the destructor take a non-null pcm_ for an open PCM, so a failed open
    // must leave it null.
    pcm_ = nullptr;
    failLocked(std::string("cannot open the ALSA ") + (capture ? "capture" : "playback") + " PCM '" + options_.pcm +
                   "' (name one that `" + (capture ? "arecord" : "aplay") + " -L` lists)",
               error);
  }
}

// The PCM goes first, then the configuration it was opened from.
AlsaPcm::~AlsaPcm() {
  if (pcm_) snd_pcm_close(pcm_);
  if (config_) snd_config_delete(config_);
}

bool AlsaPcm::ok() const {
  std::lock_guard guard(mutex_);
  return error_.empty();
}

std::string AlsaPcm::error() const {
  std::lock_guard guard(mutex_);
  return error_;
}

// The caller holds mutex_. Only the first failure is kept, since later ones tend to follow from
// it; nothing clears error_, so a failed PCM stays failed.
void AlsaPcm::failLocked(const std::string& what, long error) {
  if (error_.empty()) error_ = what + ": " + snd_strerror(int(error));
}

// The caller holds mutex_. Frames still queued in the old format are dropped, along with any
// carried part of a frame, because neither means anything in the new one.
bool AlsaPcm::setFormatLocked(const WAVEFORMATEX& format) {
  if (!pcm_) return false;
  snd_pcm_drop(pcm_);
  partial_.clear();
  ended_ = false;
  // At least 1, because read() and write() divide by it. 16-bit stereo gives 4.
  frameBytes_ = std::max<size_t>(format.nBlockAlign, 1);
  eightBit_ = format.wBitsPerSample == 8;
  // soft_resample lets the plug layer convert for a device that lacks the rate.
  int error = snd_pcm_set_params(pcm_, sampleFormat(format), SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels,
                                 format.nSamplesPerSec, 1, options_.latencyUs);
  if (error < 0) {
    failLocked("ALSA PCM '" + options_.pcm + "' does not take " + std::to_string(format.nSamplesPerSec) + " Hz, " +
                   std::to_string(format.wBitsPerSample) + "-bit, " + std::to_string(format.nChannels) + " channels",
               error);
    return false;
  }
  return true;
}

// The caller holds mutex_. -EPIPE is an underrun or overrun and -ESTRPIPE a suspend; anything else
// is final and goes to error_. True means the PCM is prepared again, not that it runs: a capture
// still has to be started.
bool AlsaPcm::recoverLocked(long error) {
  if (error != -EPIPE && error != -ESTRPIPE) {
    failLocked("ALSA PCM '" + options_.pcm + "' failed", error);
    return false;
  }
  if (!ended_) ++xruns_;
  // The end of data excuses one xrun only; the next one counts again.
  ended_ = false;
  int again = snd_pcm_recover(pcm_, int(error), 1);
  if (again < 0) {
    failLocked("ALSA PCM '" + options_.pcm + "' did not recover", again);
    return false;
  }
  return true;
}

// ---- Playback ----

AlsaSink::AlsaSink(AlsaOptions options) : AlsaPcm(std::move(options), false) {}

AlsaSink::~AlsaSink() = default;

std::string AlsaSink::describe() const { return "ALSA PCM '" + options_.pcm + "'"; }

void AlsaSink::format(const WAVEFORMATEX& format) {
  std::lock_guard guard(mutex_);
  setFormatLocked(format);
}

std::optional<size_t> AlsaSink::room() {
  std::lock_guard guard(mutex_);
  // A PCM that failed takes everything, so the stream is not held up.
  if (!pcm_ || !error_.empty()) return SIZE_MAX / 2;
  // Also brings the PCM's position up to date, and is where an underrun since the last call shows
  // up.
  snd_pcm_sframes_t frames = snd_pcm_avail_update(pcm_);
  if (frames < 0) {
    if (!recoverLocked(frames)) return SIZE_MAX / 2;
    frames = snd_pcm_avail_update(pcm_);
    if (frames < 0) return 0;
  }
  size_t bytes = size_t(frames) * frameBytes_;
  // Carried bytes will take up part of the free space. With 10 free frames of 4 bytes and 3 bytes
  // carried, 37 are accepted: 3 + 37 fill the 10 frames exactly.
  return bytes > partial_.size() ? bytes - partial_.size() : 0;
}

// Only whole frames go to the PCM, so a cut frame waits in partial_. With 4-byte frames, 3 bytes
// carried and 10 written, the first byte completes the carried frame, the next 8 go out as two
// frames, and the last 1 is carried.
void AlsaSink::write(const uint8_t* data, size_t size) {
  std::lock_guard guard(mutex_);
  if (!pcm_ || !error_.empty()) return;
  ended_ = false;
  auto put = [&](const uint8_t* frames, size_t count) {
    while (count > 0) {
      snd_pcm_sframes_t written = snd_pcm_writei(pcm_, frames, count);
      if (written == -EAGAIN) return;  // more than room() allowed: the rest is lost, as on a card
      if (written < 0) {
        if (!recoverLocked(written)) return;
        // Nothing of this chunk was taken, so the same frames are tried again on the recovered
        // PCM.
        continue;
      }
      frames += size_t(written) * frameBytes_;
      count -= size_t(written);
    }
  };
  if (!partial_.empty()) {
    size_t n = std::min(frameBytes_ - partial_.size(), size);
    partial_.insert(partial_.end(), data, data + n);
    data += n;
    size -= n;
    // Still short of a frame: everything was added to partial_ and there is nothing to play yet.
    if (partial_.size() < frameBytes_) return;
    put(partial_.data(), 1);
    partial_.clear();
  }
  put(data, size / frameBytes_);
  size_t rest = size % frameBytes_;
  partial_.assign(data + size - rest, data + size);
}

// What the PCM holds and has yet to play, in bytes. Carried bytes are not included, and a failed
// query reads as 0.
size_t AlsaSink::delay() {
  std::lock_guard guard(mutex_);
  snd_pcm_sframes_t frames = 0;
  if (!pcm_ || snd_pcm_delay(pcm_, &frames) < 0 || frames < 0) return 0;
  return size_t(frames) * frameBytes_;
}

unsigned AlsaSink::takeXruns() {
  std::lock_guard guard(mutex_);
  // Reading resets the count, so each xrun is reported once.
  return std::exchange(xruns_, 0);
}

void AlsaSink::endOfData() {
  std::lock_guard guard(mutex_);
  if (!pcm_) return;
  // The PCM running dry from here on is expected, so recoverLocked() does not count it. The next
  // write() clears the flag.
  ended_ = true;
  // Less than the start threshold would otherwise never be heard.
  if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
}

// Holds mutex_ while it waits, so other calls on this sink block until the PCM has played out.
void AlsaSink::drain() {
  std::lock_guard guard(mutex_);
  if (!pcm_ || !error_.empty()) return;
  ended_ = true;
  // In non-blocking mode snd_pcm_drain() would return at once instead of waiting.
  snd_pcm_nonblock(pcm_, 0);
  snd_pcm_drain(pcm_);
  snd_pcm_nonblock(pcm_, 1);
  // A drained PCM is stopped and refuses writes until it is prepared again.
  snd_pcm_prepare(pcm_);
}

// ---- Capture ----

AlsaSource::AlsaSource(AlsaOptions options) : AlsaPcm(std::move(options), true) {}

AlsaSource::~AlsaSource() = default;

std::string AlsaSource::describe() const { return "ALSA PCM '" + options_.pcm + "'"; }

void AlsaSource::format(const WAVEFORMATEX& format) {
  std::lock_guard guard(mutex_);
  // Setting the format stops the PCM, so the next available() has to start the capture anew.
  started_ = false;
  setFormatLocked(format);
}

std::optional<size_t> AlsaSource::available() {
  std::lock_guard guard(mutex_);
  if (!pcm_ || !error_.empty()) return SIZE_MAX / 2;  // silence, at once
  if (!started_) {
    int error = snd_pcm_start(pcm_);
    if (error < 0 && !recoverLocked(error)) return SIZE_MAX / 2;
    started_ = true;
  }
  snd_pcm_sframes_t frames = snd_pcm_avail_update(pcm_);
  if (frames < 0) {
    if (!recoverLocked(frames)) return SIZE_MAX / 2;
    // Recovery leaves the PCM prepared but not running, and a capture that does not run never has
    // frames to offer.
    snd_pcm_start(pcm_);
    frames = snd_pcm_avail_update(pcm_);
    if (frames < 0) return 0;
  }
  // Bytes left over from a cut frame can be handed out without asking the PCM.
  return size_t(frames) * frameBytes_ + partial_.size();
}

// Fills all of data whatever happens. With 4-byte frames, nothing carried and 10 bytes asked, two
// whole frames go straight into data, a third is read aside, 2 of its bytes complete the request
// and the other 2 wait in partial_.
void AlsaSource::read(uint8_t* data, size_t size) {
  std::lock_guard guard(mutex_);
  ended_ = false;
  size_t at = std::min(partial_.size(), size);
  if (at) {
    std::memcpy(data, partial_.data(), at);
    partial_.erase(partial_.begin(), partial_.begin() + ptrdiff_t(at));
  }
  std::vector<uint8_t> frame;
  while (at < size && pcm_ && error_.empty()) {
    // Whole frames that still fit; 0 means that fewer bytes than one frame are missing.
    size_t want = (size - at) / frameBytes_;
    if (want == 0) {
      // The rest of a frame: read it whole, keep what is left for the next read.
      frame.resize(frameBytes_);
      snd_pcm_sframes_t got = snd_pcm_readi(pcm_, frame.data(), 1);
      if (got == 1) {
        size_t n = size - at;
        std::memcpy(data + at, frame.data(), n);
        partial_.assign(frame.begin() + ptrdiff_t(n), frame.end());
        at = size;
        break;
      }
      if (got == -EAGAIN || got == 0 || (got < 0 && !recoverLocked(got))) break;
      continue;
    }
    snd_pcm_sframes_t got = snd_pcm_readi(pcm_, data + at, want);
    // Nothing more captured yet. The loop must not spin on it, so the rest becomes silence.
    if (got == -EAGAIN || got == 0) break;
    if (got < 0) {
      if (!recoverLocked(got)) break;
      snd_pcm_start(pcm_);
      continue;
    }
    // The PCM may give fewer frames than asked, so the loop goes round for the remainder.
    at += size_t(got) * frameBytes_;
  }
  // Whatever the PCM could not give reads as silence.
  if (at < size) std::memset(data + at, eightBit_ ? 0x80 : 0, size - at);
}

unsigned AlsaSource::takeXruns() {
  std::lock_guard guard(mutex_);
  return std::exchange(xruns_, 0);
}

void AlsaSource::endOfData() {
  std::lock_guard guard(mutex_);
  // An overrun while nobody reads is then not counted; the next read() clears the flag.
  ended_ = true;
}

}  // namespace card
