// WAV files for the card: one it plays as it is is read byte for byte; any
// other (48 kHz, 24-bit or float samples, more than two channels) is converted
// to the nearest format the card plays, with libsoxr for the rate.
#pragma once

#include "card/wave_file.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zkctl {

struct Playable {
  card::WavData wav;
  std::string fileFormat;  // as the file has it: "48000 Hz, 24-bit, 6 channels"
  bool converted = false;
};

// What the card plays, for messages.
std::string cardFormats();

// nullopt with a message when the file cannot be read, or when it would need
// converting and exact is set.
std::optional<Playable> loadPlayable(const std::filesystem::path& path, bool exact, std::string* error);

}  // namespace zkctl
