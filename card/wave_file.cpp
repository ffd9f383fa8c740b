// WAV files through libsndfile, with raw sample access so that nothing is
// converted on the way.
#include "card/wave_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>

namespace card {

namespace {

// Moves sample bytes between WAV files and buffers, piece by piece for a stream or as a whole file
// in memory. When writing, a format has to come first because it creates the file; writes before
// it are dropped, and later ones are regrouped into whole frames. When reading, a file must pass
// the format check before any sample is taken from it. Failures are kept or handed back as text.
int subtypeFor(const WAVEFORMATEX& format) { return format.wBitsPerSample == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16; }

// Block align and byte rate are left out because they follow from these three fields.
bool sameFormat(const WAVEFORMATEX& a, const WAVEFORMATEX& b) {
  return a.nChannels == b.nChannels && a.nSamplesPerSec == b.nSamplesPerSec && a.wBitsPerSample == b.wBitsPerSample;
}

SNDFILE* createWav(const std::filesystem::path& path, const WAVEFORMATEX& format, std::string* error) {
  SF_INFO info{};
  info.samplerate = int(format.nSamplesPerSec);
  info.channels = format.nChannels;
  info.format = SF_FORMAT_WAV | subtypeFor(format);
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // There is no handle to ask after a failed open, so libsndfile's global error is read.
  if (!file && error) *error = sf_strerror(nullptr);
  return file;
}

// The PCM format of an open file; false for anything the card cannot play.
bool pcmFormat(const SF_INFO& info, WAVEFORMATEX* format) {
  int subtype = info.format & SF_FORMAT_SUBMASK;
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) return false;
  if (subtype != SF_FORMAT_PCM_U8 && subtype != SF_FORMAT_PCM_16) return false;
  if (info.channels != 1 && info.channels != 2) return false;
  *format = card::pcmFormat(DWORD(info.samplerate), subtype == SF_FORMAT_PCM_U8 ? 8 : 16, WORD(info.channels));
  return true;
}

}  // namespace

WavFileSink::WavFileSink(std::filesystem::path path) : path_(std::move(path)) {}

WavFileSink::~WavFileSink() { close(); }

// A second call closes nothing, so the destructor can follow an explicit close. sf_close also
// completes the sizes in the WAV header. An unfinished frame in partial_ is discarded and can't
// reach the next file.
void WavFileSink::close() {
  if (file_) sf_close(file_);
  file_ = nullptr;
  partial_.clear();
}

void WavFileSink::format(const WAVEFORMATEX& format) {
  // Setting the same format again continues the file and keeps a cut frame in partial_. After
  // close() file_ is null, so even an equal format starts the file anew over the old contents.
  if (file_ && format_ && sameFormat(*format_, format)) return;
  close();
  format_ = format;
  written_ = 0;
  error_.clear();
  file_ = createWav(path_, format, &error_);
}

void WavFileSink::write(const uint8_t* data, size_t size) {
  if (!file_ || !format_) return;
  const size_t align = std::max<size_t>(format_->nBlockAlign, 1);
  // libsndfile takes whole frames; the rest of a cut frame comes with the next write.
  if (!partial_.empty()) {
    // With 4-byte frames, 3 bytes held and 6 arriving, 1 byte completes the held frame, the next 4
    // are written directly and the last 1 waits in partial_.
    size_t n = std::min(align - partial_.size(), size);
    partial_.insert(partial_.end(), data, data + n);
    data += n;
    size -= n;
    if (partial_.size() < align) return;
    if (sf_write_raw(file_, partial_.data(), sf_count_t(align)) != sf_count_t(align)) error_ = sf_strerror(file_);
    written_ += align;
    partial_.clear();
  }
  size_t whole = size / align * align;
  if (whole && sf_write_raw(file_, data, sf_count_t(whole)) != sf_count_t(whole)) error_ = sf_strerror(file_);
  written_ += whole;
  partial_.assign(data + whole, data + size);
}

WavFileSource::WavFileSource(std::filesystem::path path) : path_(path) {
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (!file_) {
    error_ = sf_strerror(nullptr);
    return;
  }
  if (!pcmFormat(info, &format_)) {
    error_ = "not a PCM WAV file of 8 or 16 bits, mono or stereo";
    sf_close(file_);
    file_ = nullptr;
  }
}

WavFileSource::~WavFileSource() {
  if (file_) sf_close(file_);
}

void WavFileSource::read(uint8_t* data, size_t size) {
  size_t got = 0;
  if (file_ && !finished_) {
    sf_count_t n = sf_read_raw(file_, data, sf_count_t(size));
    got = n > 0 ? size_t(n) : 0;
    // One short read ends the file for good: later calls skip it and deliver only silence.
    if (got < size) finished_ = true;
  }
  if (got < size) std::memset(data + got, format_.wBitsPerSample == 8 ? 0x80 : 0, size - got);
}

std::optional<WavData> readWavFile(const std::filesystem::path& path, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    if (error) *error = sf_strerror(nullptr);
    return std::nullopt;
  }
  WavData data;
  if (!pcmFormat(info, &data.format)) {
    if (error) *error = "not a PCM WAV file of 8 or 16 bits, mono or stereo";
    sf_close(file);
    return std::nullopt;
  }
  // Sized from the header's frame count (100 frames of 16-bit stereo give 400 bytes), then cut to
  // what was really read.
  data.bytes.resize(size_t(info.frames) * data.format.nBlockAlign);
  sf_count_t n = sf_read_raw(file, data.bytes.data(), sf_count_t(data.bytes.size()));
  data.bytes.resize(n > 0 ? size_t(n) : 0);
  sf_close(file);
  return data;
}

bool writeWavFile(const std::filesystem::path& path, const WavData& data, std::string* error) {
  SNDFILE* file = createWav(path, data.format, error);
  if (!file) return false;
  const size_t align = std::max<size_t>(data.format.nBlockAlign, 1);
  // Bytes after the last whole frame are left out without counting as a failure: 10 bytes with
  // 4-byte frames write 8.
  size_t whole = data.bytes.size() / align * align;
  bool ok = sf_write_raw(file, data.bytes.data(), sf_count_t(whole)) == sf_count_t(whole);
  if (!ok && error) *error = sf_strerror(file);
  sf_close(file);
  return ok;
}

}  // namespace card
