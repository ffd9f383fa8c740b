// What the driver and the kernel-mode driver "zk804040" share: device type
// codes, control codes and the records exchanged with them.
#pragma once

#include "core/platform.h"

#include <cstddef>
#include <cstdint>

// Device type codes in the registry's device list.
enum : DWORD {
  DEVTYPE_WAVE_IN = 1,
  DEVTYPE_WAVE_OUT = 2,
  DEVTYPE_MIDI_IN = 3,
  DEVTYPE_MIDI_OUT = 4,
  DEVTYPE_AUX = 5,
  DEVTYPE_MIXER = 6,
};

// Control codes. 0x1D4xxx need read access, 0x1D8xxx write access; the vendor
// codes 0x7D00xxxx any access.
enum : DWORD {
  IOCTL_WAVE_QUERY_FORMAT = 0x1D4004,
  IOCTL_WAVE_SET_FORMAT = 0x1D8008,
  IOCTL_WAVE_GET_CAPABILITIES = 0x1D400C,
  IOCTL_WAVE_SET_STATE = 0x1D8010,
  IOCTL_WAVE_GET_POSITION = 0x1D8018,
  IOCTL_WAVE_SET_VOLUME = 0x1D401C,
  IOCTL_WAVE_GET_VOLUME = 0x1D4020,
  IOCTL_WAVE_SET_PITCH = 0x1D8024,
  IOCTL_WAVE_GET_PITCH = 0x1D8028,
  IOCTL_WAVE_SET_PLAYBACK_RATE = 0x1D802C,
  IOCTL_WAVE_GET_PLAYBACK_RATE = 0x1D8030,
  IOCTL_WAVE_SET_LOW_PRIORITY = 0x1D8040,
  IOCTL_MIDI_GET_CAPABILITIES = 0x1D4204,
  IOCTL_MIDI_SET_STATE = 0x1D8208,
  IOCTL_MIDI_SET_VOLUME = 0x1D4210,
  IOCTL_MIDI_GET_VOLUME = 0x1D4214,
  IOCTL_MIDI_PLAY = 0x1D821B,
  IOCTL_MIDI_CACHE_PATCHES = 0x1D8220,
  IOCTL_MIDI_CACHE_DRUM_PATCHES = 0x1D8224,
  IOCTL_AUX_GET_CAPABILITIES = 0x1D4404,
  IOCTL_AUX_SET_VOLUME = 0x1D4408,
  IOCTL_AUX_GET_VOLUME = 0x1D440C,
  IOCTL_MIX_GET_CONFIGURATION = 0x1D4604,
  IOCTL_MIX_GET_CONTROL_DATA = 0x1D460C,
  IOCTL_MIX_GET_LINE_DATA = 0x1D4610,
  IOCTL_MIX_REQUEST_NOTIFY = 0x1D4614,
  IOCTL_CARD_SET_PARAMETER = 0x7D002614,
  IOCTL_CARD_SET_JOYSTICK = 0x7D002618,
};

// Wave and auxiliary volume: left then right, the 16-bit volume in the upper half of each.
struct KernelVolume {
  uint32_t Left;
  uint32_t Right;
};
static_assert(sizeof(KernelVolume) == 8);
static_assert(offsetof(KernelVolume, Right) == 4);

// The capabilities records arrive with a string id of the language module in
// the first 4 bytes of the product name, at this offset.
enum : DWORD { CAPS_PNAME_OFFSET = 8, CAPS_PNAME_CHARS = 32 };
static_assert(offsetof(AUXCAPSW, szPname) == CAPS_PNAME_OFFSET && sizeof(AUXCAPSW) == 80);
static_assert(offsetof(WAVEOUTCAPSW, szPname) == CAPS_PNAME_OFFSET && sizeof(WAVEOUTCAPSW) == 84);
static_assert(offsetof(WAVEINCAPSW, szPname) == CAPS_PNAME_OFFSET && sizeof(WAVEINCAPSW) == 80);
static_assert(offsetof(MIDIOUTCAPSW, szPname) == CAPS_PNAME_OFFSET && sizeof(MIDIOUTCAPSW) == 84);
static_assert(offsetof(MIDIINCAPSW, szPname) == CAPS_PNAME_OFFSET && sizeof(MIDIINCAPSW) == 76);
