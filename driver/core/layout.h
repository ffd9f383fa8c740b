// Layouts of the multimedia layer's records that applications and the layer
// hand the driver. They are byte-packed; pointer-sized fields make them differ
// between x86 and x86-64, and both builds check them here.
#pragma once

#include "core/platform.h"

#include <cstddef>

namespace layout {
// Offsets of records with pointer-sized fields are written as a multiple of P plus a constant, so
// one line serves both builds: 12 * P + 16 is 64 bytes on x86 and 112 on x86-64. The checks cost
// nothing at run time; a mismatch stops the build.
constexpr size_t P = sizeof(void*);  // a pointer, a handle, a DWORD_PTR
}  // namespace layout

// WCHAR must be two bytes on non-Windows builds too, as the 32-character names in the capabilities
// records take 64 bytes.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2 && sizeof(UINT) == 4);
// Client pointers travel through DWORD_PTR parameters and come back by cast, so a narrower type
// would cut them off.
static_assert(sizeof(DWORD_PTR) == layout::P && sizeof(HANDLE) == layout::P && sizeof(LPARAM) == layout::P);

static_assert(sizeof(WAVEHDR) == 4 * layout::P + 16);
static_assert(offsetof(WAVEHDR, dwBufferLength) == layout::P && offsetof(WAVEHDR, dwBytesRecorded) == layout::P + 4);
static_assert(offsetof(WAVEHDR, dwUser) == layout::P + 8 && offsetof(WAVEHDR, dwFlags) == 2 * layout::P + 8);
static_assert(offsetof(WAVEHDR, dwLoops) == 2 * layout::P + 12 && offsetof(WAVEHDR, lpNext) == 2 * layout::P + 16);
static_assert(offsetof(WAVEHDR, reserved) == 3 * layout::P + 16);

// With natural alignment the x86-64 size would be 120 instead of 112.
static_assert(sizeof(MIDIHDR) == 12 * layout::P + 16);
static_assert(offsetof(MIDIHDR, dwBufferLength) == layout::P && offsetof(MIDIHDR, dwBytesRecorded) == layout::P + 4);
static_assert(offsetof(MIDIHDR, dwUser) == layout::P + 8 && offsetof(MIDIHDR, dwFlags) == 2 * layout::P + 8);
// On x86-64 lpNext lies at 28, not a multiple of 8, so code must reach it through the header and
// not through a plain pointer to the field.
static_assert(offsetof(MIDIHDR, lpNext) == 2 * layout::P + 12 && offsetof(MIDIHDR, reserved) == 3 * layout::P + 12);
static_assert(offsetof(MIDIHDR, dwOffset) == 4 * layout::P + 12 && offsetof(MIDIHDR, dwReserved) == 4 * layout::P + 16);

// Packing shows here on both builds: aligned to four bytes, the 14 and 18 would grow to 16 and 20.
static_assert(sizeof(WAVEFORMAT) == 14 && sizeof(PCMWAVEFORMAT) == 16 && sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 && offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12 && offsetof(WAVEFORMATEX, wBitsPerSample) == 14);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16 && offsetof(PCMWAVEFORMAT, wBitsPerSample) == 14);

// A 4-byte type tag, then a union whose largest member takes 8 bytes.
static_assert(sizeof(MMTIME) == 12 && offsetof(MMTIME, u) == 4);

// The open descriptions the layer passes with the open messages.
static_assert(sizeof(WAVEOPENDESC) == 5 * layout::P + 4);
static_assert(offsetof(WAVEOPENDESC, lpFormat) == layout::P && offsetof(WAVEOPENDESC, dwCallback) == 2 * layout::P);
static_assert(offsetof(WAVEOPENDESC, dwInstance) == 3 * layout::P);
static_assert(offsetof(WAVEOPENDESC, uMappedDeviceID) == 4 * layout::P);
// The 4-byte device ID before it puts this pointer-sized field at 36 on x86-64, where alignment
// would move it to 40.
static_assert(offsetof(WAVEOPENDESC, dnDevNode) == 4 * layout::P + 4);

static_assert(sizeof(MIDIOPENDESC) == 4 * layout::P + 12);
static_assert(offsetof(MIDIOPENDESC, dwCallback) == layout::P && offsetof(MIDIOPENDESC, dwInstance) == 2 * layout::P);
static_assert(offsetof(MIDIOPENDESC, dnDevNode) == 3 * layout::P && offsetof(MIDIOPENDESC, cIds) == 4 * layout::P);
// One 8-byte stream ID entry ends the record: 4 * P + 4 + 8 gives the size above.
static_assert(offsetof(MIDIOPENDESC, rgIds) == 4 * layout::P + 4);

static_assert(sizeof(MIXEROPENDESC) == 5 * layout::P);
static_assert(offsetof(MIXEROPENDESC, pReserved0) == layout::P && offsetof(MIXEROPENDESC, dwCallback) == 2 * layout::P);
static_assert(offsetof(MIXEROPENDESC, dwInstance) == 3 * layout::P && offsetof(MIXEROPENDESC, dnDevNode) == 4 * layout::P);

// Capabilities records: the same on both, no pointers.
static_assert(sizeof(WAVEOUTCAPSW) == 84 && offsetof(WAVEOUTCAPSW, dwFormats) == 72);
static_assert(offsetof(WAVEOUTCAPSW, wChannels) == 76 && offsetof(WAVEOUTCAPSW, dwSupport) == 80);
static_assert(sizeof(WAVEINCAPSW) == 80 && offsetof(WAVEINCAPSW, dwFormats) == 72 && offsetof(WAVEINCAPSW, wChannels) == 76);
// The fixed fields take 8 bytes and the name 64, hence 72. midiGetDevCaps uses this size and the
// input record's 76 as the upper limit of its copy.
static_assert(sizeof(MIDIOUTCAPSW) == 84 && offsetof(MIDIOUTCAPSW, wTechnology) == 72);
static_assert(offsetof(MIDIOUTCAPSW, wChannelMask) == 78 && offsetof(MIDIOUTCAPSW, dwSupport) == 80);
static_assert(sizeof(MIDIINCAPSW) == 76 && offsetof(MIDIINCAPSW, dwSupport) == 72);
static_assert(sizeof(AUXCAPSW) == 80 && offsetof(AUXCAPSW, wTechnology) == 72 && offsetof(AUXCAPSW, dwSupport) == 76);
