// String ids of the language module "qlres32" that the card's records carry.
// Shared by the module's string table and the simulated card.
#pragma once

enum : unsigned {
  IDS_PRODUCT_WAVE_OUT = 100,
  IDS_PRODUCT_WAVE_IN = 101,
  IDS_PRODUCT_SYNTH = 102,
  IDS_PRODUCT_MIDI_OUT = 103,
  IDS_PRODUCT_MIDI_IN = 104,
  IDS_PRODUCT_AUX = 105,
  IDS_PRODUCT_MIXER = 106,
  // Mixer line and control names start here.
  IDS_MIXER_NAMES_FIRST = 200,
};
