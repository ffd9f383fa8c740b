// Standard MIDI Files, read with libsmf, as the list of messages a player
// sends: each with its time in seconds from the start, tempo changes applied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zkctl {

struct MidiEvent {
  double seconds = 0;
  std::vector<uint8_t> bytes;  // a channel or system message; F0 ... F7 for system exclusive
};

struct MidiSong {
  std::vector<MidiEvent> events;  // in time order
  double length = 0;              // seconds, to the last event (end of track included)
  int tracks = 0;
  size_t tempoChanges = 0;
};

// The song, or nullopt with a message that says what is wrong with the file.
std::optional<MidiSong> loadMidiFile(const std::filesystem::path& path, std::string* error);

}  // namespace zkctl
