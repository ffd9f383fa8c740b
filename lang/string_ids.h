// String ids of the language module "qlres32", generated from its one table.
// The card includes it for the ids its records carry.
#pragma once

enum : unsigned {
#define ZK_STRING(name, id, text) name = id,
#include "strings.inc"
#undef ZK_STRING
  // Mixer line and control names (a signed 16-bit id in the mixer's records).
  IDS_MIXER_NAMES_FIRST = 1000,
  IDS_MIXER_NAMES_LAST = 1999,
};
