// The card as the tool sets it up for sound: the internal synthesizer among
// its MIDI outputs, and the default waveset its set-up ships.
#pragma once

#include "card/card.h"

#include <string>

namespace zkctl {

// The card's usual devices and its synthesizer, placed so that the MIDI port
// stays MIDI output 0 and the synthesizer is MIDI output 1.
card::CardConfig toolCardConfig();

// Puts the default waveset "stdw.qws" into the machine's system directory
// when it is not there yet, where the driver's installation points its
// default entry. Answers what went wrong, empty when nothing did.
std::string shipDefaultWaveset();

class Session;
// What a device's sound goes to or comes from, as lines for zkctl devices
// (empty for a device that has none).
std::string soundBackend(Session& session, card::DeviceType type, unsigned index);

}  // namespace zkctl
