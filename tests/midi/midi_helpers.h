// Shared pieces of the MIDI tests: clients opened through the bench, the
// card's MIDI devices, and callbacks reduced to what the tests compare.
#pragma once

#include "card/midi_device.h"
#include "core/kernel.h"
#include "tests/testbench/testbench.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace miditest {

inline const HMIDI kMidiHandle = reinterpret_cast<HMIDI>(0x4D1D1);
inline constexpr DWORD_PTR kInstance = 0xC11E47;

// A callback as the tests compare it: message and both parameters.
struct Event {
  DWORD message;
  DWORD_PTR param1;
  DWORD_PTR param2;
  bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << std::hex << "{0x" << e.message << ", 0x" << e.param1 << ", " << std::dec << e.param2 << "}";
}

inline std::vector<Event> events(const testbench::Bench& bench) {
  std::vector<Event> result;
  for (const auto& record : bench.callbacks()) result.push_back({record.message, record.param1, record.param2});
  return result;
}

inline MIDIOPENDESC openDesc(DWORD_PTR callback) {
  MIDIOPENDESC desc{};
  desc.hMidi = kMidiHandle;
  desc.dwCallback = callback;
  desc.dwInstance = kInstance;
  return desc;
}

// Opens device 0 of the kind (modMessage or midMessage) with a function callback.
inline DWORD openClient(testbench::Bench& bench, bool input, DWORD_PTR* client,
                        DWORD_PTR callback = testbench::Bench::functionCallback(), UINT device = 0) {
  MIDIOPENDESC desc = openDesc(callback);
  DWORD flags = callback ? CALLBACK_FUNCTION : CALLBACK_NULL;
  auto user = reinterpret_cast<DWORD_PTR>(client);
  auto descAddress = reinterpret_cast<DWORD_PTR>(&desc);
  return input ? bench.mid(device, MIDM_OPEN, user, descAddress, flags)
               : bench.mod(device, MODM_OPEN, user, descAddress, flags);
}

// A client buffer with its own storage, prepared as the multimedia layer leaves it.
struct Buffer {
  explicit Buffer(DWORD size) : data(size, 0xEE) {
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = size;
    header.dwFlags = MHDR_PREPARED;
  }
  std::vector<uint8_t> recorded() const {
    return {data.begin(), data.begin() + std::min<size_t>(header.dwBytesRecorded, data.size())};
  }
  DWORD_PTR address() { return reinterpret_cast<DWORD_PTR>(&header); }
  std::vector<uint8_t> data;
  MIDIHDR header{};
};

inline card::MidiInDevice& midiIn(testbench::Bench& bench) {
  return bench.card().as<card::MidiInDevice>(card::DeviceType::MidiIn);
}
inline card::MidiOutDevice& midiOut(testbench::Bench& bench) {
  return bench.card().as<card::MidiOutDevice>(card::DeviceType::MidiOut);
}

inline std::vector<card::TraceEntry> traceOf(const testbench::Bench& bench, const std::u16string& device,
                                             winapi::RequestKind kind) {
  std::vector<card::TraceEntry> result;
  for (auto& entry : bench.trace(device))
    if (entry.kind == kind) result.push_back(entry);
  return result;
}

}  // namespace miditest
