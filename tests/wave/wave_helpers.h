// Shared pieces of the wave tests: clients opened through the bench, buffers
// that outlive the clients, the card's wave devices, and callbacks reduced to
// what the tests compare.
#pragma once

#include "card/wave_device.h"
#include "core/kernel.h"
#include "tests/testbench/testbench.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <vector>

namespace wavetest {

using Bytes = std::vector<uint8_t>;

inline const HWAVE kWaveHandle = reinterpret_cast<HWAVE>(0x3A7E);
inline constexpr DWORD_PTR kInstance = 0x1A57;
inline constexpr DWORD WHDR_COMPLETE_MARK = 0x80000000;

inline WAVEFORMATEX pcm(DWORD rate = 22050, WORD bits = 16, WORD channels = 2) {
  return card::pcmFormat(rate, bits, channels);
}

// A callback as the tests compare it.
struct Event {
  DWORD message;
  DWORD_PTR param1;
  bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << std::hex << "{0x" << e.message << ", 0x" << e.param1 << "}" << std::dec;
}

inline std::vector<Event> events(const testbench::Bench& bench) {
  std::vector<Event> result;
  for (const auto& record : bench.callbacks()) result.push_back({record.message, record.param1});
  return result;
}

// A client buffer with its own storage, prepared as the multimedia layer leaves it.
struct Buffer {
  Buffer(DWORD size, uint8_t fill, DWORD flags, DWORD loops) : data(size) {
    // Every byte tells its buffer and position apart.
    for (DWORD i = 0; i < size; i++) data[i] = uint8_t(fill + i * 7 + (i >> 8));
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = size;
    header.dwFlags = flags;
    header.dwLoops = loops;
  }
  DWORD_PTR address() { return reinterpret_cast<DWORD_PTR>(&header); }
  Bytes recorded() const {
    return {data.begin(), data.begin() + std::min<size_t>(header.dwBytesRecorded, data.size())};
  }
  Bytes data;
  WAVEHDR header{};
};

inline Bytes repeat(const Bytes& bytes, size_t times) {
  Bytes result;
  for (size_t i = 0; i < times; i++) result.insert(result.end(), bytes.begin(), bytes.end());
  return result;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes result;
  for (const auto& part : parts) result.insert(result.end(), part.begin(), part.end());
  return result;
}

// One wave device of the bench driven through the driver: output (wodMessage)
// or input (widMessage). Clients still open at the end are reset and closed
// while their buffers are alive.
class WaveFixture : public ::testing::Test {
 protected:
  explicit WaveFixture(bool input, testbench::Options options = {}) : bench(std::move(options)), input_(input) {}

  void TearDown() override {
    for (DWORD_PTR client : open_) {
      EXPECT_EQ(message(input_ ? WIDM_RESET : WODM_RESET, client), MMSYSERR_NOERROR);
      EXPECT_EQ(message(input_ ? WIDM_CLOSE : WODM_CLOSE, client), MMSYSERR_NOERROR);
    }
    open_.clear();
  }

  DWORD message(UINT msg, DWORD_PTR user = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0, UINT device = 0) {
    return input_ ? bench.wid(device, msg, user, p1, p2) : bench.wod(device, msg, user, p1, p2);
  }

  WAVEOPENDESC desc(const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR instance = kInstance) {
    WAVEOPENDESC d{};
    d.hWave = kWaveHandle;
    d.lpFormat = reinterpret_cast<LPWAVEFORMAT>(const_cast<WAVEFORMATEX*>(format));
    d.dwCallback = callback;
    d.dwInstance = instance;
    return d;
  }

  // Opens device 0 (or the given one) with a function callback; the client is
  // remembered for the end of the test.
  DWORD open(DWORD_PTR* client, const WAVEFORMATEX& format = pcm(),
             DWORD_PTR callback = testbench::Bench::functionCallback(), DWORD_PTR instance = kInstance,
             UINT device = 0) {
    WAVEOPENDESC d = desc(&format, callback, instance);
    DWORD flags = callback ? CALLBACK_FUNCTION : CALLBACK_NULL;
    DWORD status = message(input_ ? WIDM_OPEN : WODM_OPEN, reinterpret_cast<DWORD_PTR>(client),
                           reinterpret_cast<DWORD_PTR>(&d), flags, device);
    if (status == MMSYSERR_NOERROR) open_.push_back(*client);
    return status;
  }
  DWORD close(DWORD_PTR client) {
    DWORD status = message(input_ ? WIDM_CLOSE : WODM_CLOSE, client);
    if (status == MMSYSERR_NOERROR) std::erase(open_, client);
    return status;
  }

  Buffer& buffer(DWORD size, uint8_t fill = 0x11, DWORD flags = WHDR_PREPARED, DWORD loops = 0) {
    buffers_.push_back(std::make_unique<Buffer>(size, fill, flags, loops));
    return *buffers_.back();
  }
  DWORD add(DWORD_PTR client, Buffer& b) {
    return message(input_ ? WIDM_ADDBUFFER : WODM_WRITE, client, b.address(), sizeof(WAVEHDR));
  }

  // Headers handed back (WOM_DONE or WIM_DATA), in order.
  std::vector<const WAVEHDR*> returned() const {
    std::vector<const WAVEHDR*> result;
    for (const auto& record : bench.callbacks(input_ ? WIM_DATA : WOM_DONE))
      result.push_back(reinterpret_cast<const WAVEHDR*>(record.param1));
    return result;
  }
  static std::vector<const WAVEHDR*> headers(std::initializer_list<Buffer*> list) {
    std::vector<const WAVEHDR*> result;
    for (Buffer* b : list) result.push_back(&b->header);
    return result;
  }
  // Waits until count headers in all have been handed back.
  bool waitReturned(size_t count) {
    for (;;) {
      size_t seen = bench.callbacks().size();
      if (returned().size() >= count) return true;
      if (!bench.waitForCallbacks(seen + 1)) return returned().size() >= count;
    }
  }

  card::WaveDevice& device() {
    return input_ ? static_cast<card::WaveDevice&>(in()) : static_cast<card::WaveDevice&>(out());
  }
  card::WaveOutDevice& out() { return bench.card().as<card::WaveOutDevice>(card::DeviceType::WaveOut); }
  card::WaveInDevice& in() { return bench.card().as<card::WaveInDevice>(card::DeviceType::WaveIn); }
  const std::u16string& deviceName() { return device().name(); }

  // Transfers (reads or writes) the card received, in order, with their sizes.
  std::vector<DWORD> transferSizes() {
    std::vector<DWORD> sizes;
    auto kind = input_ ? winapi::RequestKind::Read : winapi::RequestKind::Write;
    for (auto& entry : bench.trace(deviceName()))
      if (entry.kind == kind) sizes.push_back(input_ ? entry.outputSize : entry.inputSize);
    return sizes;
  }

  testbench::Bench bench;

 private:
  bool input_;
  std::vector<DWORD_PTR> open_;
  std::deque<std::unique_ptr<Buffer>> buffers_;
};

// Output clients on a card whose output is held unless a test says otherwise.
class WaveOutFixture : public WaveFixture {
 protected:
  explicit WaveOutFixture(testbench::Options options = {}) : WaveFixture(false, std::move(options)) {
    out().setMode(card::WaveMode::Held);
  }
  // A request through the worker that changes nothing: completions released
  // before it have been handled, and the pipe refilled, when it returns.
  void sync(DWORD_PTR client) {
    DWORD rate = 0;
    EXPECT_EQ(bench.wod(0, WODM_GETPLAYBACKRATE, client, reinterpret_cast<DWORD_PTR>(&rate)), MMSYSERR_NOERROR);
  }
  // Releases the oldest count writes and waits for the worker to handle them.
  void release(DWORD_PTR client, size_t count) {
    ASSERT_EQ(out().release(count), count);
    sync(client);
  }
};

class WaveInFixture : public WaveFixture {
 protected:
  explicit WaveInFixture(testbench::Options options = {}) : WaveFixture(true, std::move(options)) {
    in().setMode(card::WaveMode::Held);
  }
};

}  // namespace wavetest
