/*
 * Takes a sound driver through whole client sessions, for each device type and for installation,
 * and checks both the status of a call and its effect on the bench's card. The step functions
 * share a pattern: open, use, reset where there is one, close. Outcomes go to run.step and broken
 * rules to run.violation, so most failures are noted and the sequence goes on; a failed open or
 * installation, or a control panel call that does not return, ends it early. makeScenarios joins
 * each function with a card setup and its documented deviations, and driverScenarios and
 * driverScenario hand the list out.
 */
#include "tests/sweep/scenarios.h"

#include "card/midi_device.h"
#include "card/mixer_device.h"
#include "card/wave_device.h"

#include <winapi/ui.h>
#include <winapi/winsvc.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace sweep {
namespace {

using testbench::Bench;

DWORD_PTR ptr(const void* p) { return reinterpret_cast<DWORD_PTR>(p); }

WAVEFORMATEX pcm(DWORD rate, WORD bits, WORD channels) { return card::pcmFormat(rate, bits, channels); }

// Byte i is seed + 13 * i + i / 256, cut to 8 bits. Without the last term the bytes would repeat
// every 256; with it, seed 0x10 gives 0x10 at offset 0 and 0x11 at offset 256, so data displaced
// by a whole block does not match.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 13 + (i >> 8));
  return bytes;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Takes an untyped pointer so that checkClient can be given a flag reader of the same shape for
// wave and MIDI headers.
DWORD waveFlags(const void* header) { return static_cast<const WAVEHDR*>(header)->dwFlags; }
DWORD midiFlags(const void* header) { return static_cast<const MIDIHDR*>(header)->dwFlags; }

// The worker's completed mark must never stay on a header handed back.
constexpr DWORD kWaveCompletedMark = 0x80000000;

// --- driver load: capabilities of every device type -------------------------

// A capabilities query into a marked buffer: on success the record arrives,
// on failure the buffer stays as it was.
template <class Caps>
void capabilities(Run& run, const char* step, DWORD (Bench::*entry)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR),
                  UINT message) {
  Caps caps;
  std::memset(&caps, 0xA5, sizeof caps);
  DWORD status = (run.bench().*entry)(0, message, 0, ptr(&caps), sizeof caps);
  // A field still reading 0xA5A5 is the fill showing through. An empty name does not count as a
  // record either.
  bool filled = caps.wMid != 0xA5A5 && caps.szPname[0] != 0xA5A5 && caps.szPname[0] != 0;
  run.step(step, status, filled, "the capabilities record did not arrive");
  if (status != MMSYSERR_NOERROR) {
    Caps marked;
    // The whole structure is compared, so a single byte written anywhere in it shows, not just a
    // change in the two fields tested above.
    std::memset(&marked, 0xA5, sizeof marked);
    if (std::memcmp(&caps, &marked, sizeof caps) != 0)
      run.violation(step, "a failed capabilities query wrote into the caller's buffer");
  }
}

// The end of a wave scenario: a reset hands every header back and puts the
// card in state 4, then the client closes; a client still holding headers
// after the reset is a violation, reset and closed again so the run can end.
template <class Device>
void waveResetAndClose(Run& run, DWORD (Bench::*entry)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR), UINT reset,
                       UINT close, DWORD closed, DWORD_PTR client, DWORD_PTR instance, Device& device,
                       size_t clientsBefore, const char* what) {
  Bench& bench = run.bench();
  DWORD status = (bench.*entry)(0, reset, client, 0, 0);
  auto states = device.states();
  // The card's state history is tested for being empty before its last entry is read. The message
  // depends on which half failed: headers not returned, or a card that did not reach state 4.
  run.step("reset", status, run.allReturned(instance) && !states.empty() && states.back() == 4,
           run.allReturned(instance) ? "the card was not reset" : std::string(what) + " still queued after the reset");

  status = (bench.*entry)(0, close, client, 0, 0);
  // Only this error gets a second reset and close. Any other error goes to the close step as it
  // is.
  if (status == WAVERR_STILLPLAYING) {
    run.violation("close", std::string("the client still holds ") + what + " after a reset");
    (bench.*entry)(0, reset, client, 0, 0);
    status = (bench.*entry)(0, close, client, 0, 0);
  }
  // The count was taken before the open, so clients that were there already do not disturb the
  // check. Exactly one close callback is wanted; a repeated one fails the step just as a missing
  // one does.
  run.step("close", status, device.clients() == clientsBefore && countCallbacks(run, instance, closed) == 1);
}

void driverLoadSteps(Run& run) {
  // These queries go to device 0 with a client value of 0, so no device has to be opened for them.
  capabilities<WAVEOUTCAPSW>(run, "wave output capabilities", &Bench::wod, WODM_GETDEVCAPS);
  capabilities<WAVEINCAPSW>(run, "wave input capabilities", &Bench::wid, WIDM_GETDEVCAPS);
  capabilities<MIDIOUTCAPSW>(run, "MIDI output capabilities", &Bench::mod, MODM_GETDEVCAPS);
  capabilities<MIDIINCAPSW>(run, "MIDI input capabilities", &Bench::mid, MIDM_GETDEVCAPS);
  capabilities<AUXCAPSW>(run, "auxiliary capabilities", &Bench::aux, AUXDM_GETDEVCAPS);
  capabilities<MIXERCAPSW>(run, "mixer capabilities", &Bench::mxd, MXDM_GETDEVCAPS);
}

// --- wave output: open, six headers with a loop, position, reset, close -----

void waveOutputSteps(Run& run) {
  Bench& bench = run.bench();
  auto& device = bench.card().as<card::WaveOutDevice>(card::DeviceType::WaveOut);
  // The callback records carry this value back, which is how countCallbacks tells this client's
  // callbacks from those of others.
  const DWORD_PTR instance = run.newInstance();
  const size_t clientsBefore = device.clients();
  // The play step compares all that the card has played with this scenario's data, so earlier
  // bytes have to be gone.
  device.clearPlayed();

  WAVEFORMATEX format = pcm(22050, 16, 2);
  WAVEOPENDESC desc{};
  desc.hWave = reinterpret_cast<HWAVE>(0x3A7E);
  desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
  desc.dwCallback = Bench::functionCallback();
  desc.dwInstance = instance;
  DWORD_PTR client = 0;
  DWORD status = bench.wod(0, WODM_OPEN, ptr(&client), ptr(&desc), CALLBACK_FUNCTION);
  // Status 0 alone does not pass: a client value must have been stored, the device must have
  // gained exactly one client, and one open callback must have arrived already, since nothing
  // waits for it here.
  const bool opened = run.step("open", status,
                               client && device.clients() == clientsBefore + 1 &&
                                   countCallbacks(run, instance, WOM_OPEN) == 1);
  // Both ways out of the function end in this check, the early return after a failed open and the
  // normal one after the close.
  auto check = [&] { run.checkClient(instance, opened, WOM_OPEN, WOM_CLOSE, waveFlags, WHDR_DONE, WHDR_INQUEUE | kWaveCompletedMark); };
  if (!opened) {
    if (device.clients() != clientsBefore) run.violation("open", "a failed open left the device open");
    check();
    return;
  }

  auto write = [&](WaveBuffer& buffer, const std::string& label) {
    DWORD s = bench.wod(0, WODM_WRITE, client, ptr(&buffer.header), sizeof(WAVEHDR));
    run.handed(instance, &buffer.header, s, s == WAVERR_UNPREPARED || s == WAVERR_STILLPLAYING, WOM_DONE, label);
    // The effect is passed as true because a write has none to see yet; whether the data reached
    // the card is judged in the play step.
    run.step("write", s, true);
    return s;
  };
  // A request through the worker that changes nothing: completions released
  // before it have been handled, and the pipe refilled, when it answers.
  auto sync = [&] {
    // 0x10000 is 1.0 in the 16.16 fixed point that wave playback rates use. Starting from 0 makes
    // an answer that did not arrive visible.
    DWORD rate = 0;
    DWORD s = bench.wod(0, WODM_GETPLAYBACKRATE, client, ptr(&rate));
    run.step("playback rate", s, rate == 0x10000, "the rate did not arrive");
  };

  // Each buffer gets a seed of its own, so data played from the wrong header or in the wrong order
  // does not match what the play step expects.
  auto& h1 = run.make<WaveBuffer>(3000, 0x10, WHDR_PREPARED, 0);
  auto& h2 = run.make<WaveBuffer>(20000, 0x20, WHDR_PREPARED, 0);  // three transfers
  // dwLoops counts the passes in all, so 2 means that H3 and H4 are played twice, not once and
  // then twice more.
  auto& h3 = run.make<WaveBuffer>(5000, 0x30, WHDR_PREPARED | WHDR_BEGINLOOP, 2);
  auto& h4 = run.make<WaveBuffer>(9000, 0x40, WHDR_PREPARED | WHDR_ENDLOOP, 0);
  // Paused while the headers go in; the card moves nothing until the restart.
  status = bench.wod(0, WODM_PAUSE, client);
  // In the card's history 1 is the paused state and 2 the running one; the latest entry shows what
  // the request just made has done.
  auto states = device.states();
  run.step("pause", status, !states.empty() && states.back() == 1, "the card was not paused");
  // Keeps the first error among the four writes. The play step reports it as its status, so bytes
  // missing after a failed write are seen together with the error behind them.
  DWORD writes = 0;
  for (auto [buffer, label] : {std::pair{&h1, "H1"}, {&h2, "H2"}, {&h3, "H3 (loop begins)"}, {&h4, "H4 (loop ends)"}})
    if (DWORD s = write(*buffer, label); s && !writes) writes = s;
  status = bench.wod(0, WODM_RESTART, client);
  states = device.states();
  run.step("restart", status, !states.empty() && states.back() == 2, "the card was not restarted");
  if (status && !writes) writes = status;  // a card still paused plays nothing
  // Plays everything: releases what the card holds until nothing more comes.
  for (int round = 0; round < 100; ++round) {
    // One release may let the worker send more data, so the loop goes round until a release finds
    // nothing and nothing is pending. The sync has to stand between the release and the test:
    // without it the card could look idle while the worker still had headers to send. The bound of
    // 100 rounds ends the loop if the card does not run dry.
    size_t released = device.release(0);
    sync();
    if (released == 0 && device.pendingCount() == 0) break;
  }
  // The loop covers the pair, so H3 and H4 come twice in turn and not each twice in a row: 3000 +
  // 20000 + 2 * (5000 + 9000) = 51000 bytes.
  std::vector<uint8_t> expected;
  for (auto* buffer : {&h1, &h2, &h3, &h4, &h3, &h4}) append(expected, buffer->data);
  auto played = device.played();
  run.step("play", writes, played == expected,
           "the card played " + std::to_string(played.size()) + " bytes of the " + std::to_string(expected.size()) +
               " written" + (played.size() == expected.size() ? " (other bytes)" : ""));

  MMTIME time{};
  // A driver may answer in another format than the one asked for and says so by changing wType, so
  // the type is tested before the byte count is believed.
  time.wType = TIME_BYTES;
  status = bench.wod(0, WODM_GETPOS, client, ptr(&time), sizeof time);
  run.step("position", status, time.wType == TIME_BYTES && time.u.cb == device.playedCount(),
           "position " + std::to_string(time.u.cb) + ", the card played " + std::to_string(device.playedCount()));

  // The volume works on the device, not the client.
  status = bench.wod(0, WODM_SETVOLUME, 0, 0x80004000);
  // The low word of 0x80004000 is the left channel and the high word the right. The card keeps
  // each in the upper half of a DWORD of its own, hence 0x4000 becomes 0x40000000 and 0x8000
  // becomes 0x80000000.
  run.step("set volume", status, device.volumeRecord() == std::make_pair(DWORD(0x40000000), DWORD(0x80000000)),
           "the card's volume did not change");
  DWORD volume = 0;
  status = bench.wod(0, WODM_GETVOLUME, 0, ptr(&volume));
  // The expected value is built from what the card holds now, not from the value set above, so a
  // failed set does not also fail this step. With 0x40000000 and 0x80000000 the two halves join to
  // 0x80004000.
  auto [left, right] = device.volumeRecord();
  run.step("get volume", status, volume == ((left >> 16) | (right & 0xFFFF0000)), "the volume did not arrive");

  // Two more that the card holds; the reset hands them back.
  write(run.make<WaveBuffer>(4000, 0x50, WHDR_PREPARED, 0), "H5");
  write(run.make<WaveBuffer>(12000, 0x60, WHDR_PREPARED, 0), "H6");
  waveResetAndClose(run, &Bench::wod, WODM_RESET, WODM_CLOSE, WOM_CLOSE, client, instance, device, clientsBefore,
                    "headers");
  check();
}

// --- wave input: open, four buffers, start, stop, reset, close --------------

void waveInputSteps(Run& run) {
  Bench& bench = run.bench();
  auto& device = bench.card().as<card::WaveInDevice>(card::DeviceType::WaveIn);
  const DWORD_PTR instance = run.newInstance();
  const size_t clientsBefore = device.clients();

  WAVEFORMATEX format = pcm(22050, 16, 1);
  WAVEOPENDESC desc{};
  desc.hWave = reinterpret_cast<HWAVE>(0x3A7F);
  desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
  desc.dwCallback = Bench::functionCallback();
  desc.dwInstance = instance;
  DWORD_PTR client = 0;
  DWORD status = bench.wid(0, WIDM_OPEN, ptr(&client), ptr(&desc), CALLBACK_FUNCTION);
  const bool opened = run.step("open", status,
                               client && device.clients() == clientsBefore + 1 &&
                                   countCallbacks(run, instance, WIM_OPEN) == 1);
  // Used on both ways out, as in waveOutputSteps, with the input messages in place of the output
  // ones.
  auto check = [&] { run.checkClient(instance, opened, WIM_OPEN, WIM_CLOSE, waveFlags, WHDR_DONE, WHDR_INQUEUE | kWaveCompletedMark); };
  if (!opened) {
    if (device.clients() != clientsBefore) run.violation("open", "a failed open left the device open");
    check();
    return;
  }
  // The buffers are filled from seed 0 and the sound below from 0x5A. At equal offsets the two
  // differ by 0x5A, so a B1 that nothing was recorded into cannot pass for a full one.
  auto& b1 = run.make<WaveBuffer>(4000, 0, WHDR_PREPARED, 0);
  auto& b2 = run.make<WaveBuffer>(10000, 0, WHDR_PREPARED, 0);
  auto& b3 = run.make<WaveBuffer>(8192, 0, WHDR_PREPARED, 0);
  auto& b4 = run.make<WaveBuffer>(2000, 0, WHDR_PREPARED, 0);
  DWORD adds = 0;
  for (auto [buffer, label] : {std::pair{&b1, "B1"}, {&b2, "B2"}, {&b3, "B3"}, {&b4, "B4"}}) {
    DWORD s = bench.wid(0, WIDM_ADDBUFFER, client, ptr(&buffer->header), sizeof(WAVEHDR));
    run.handed(instance, &buffer->header, s, s == WAVERR_UNPREPARED || s == WAVERR_STILLPLAYING, WIM_DATA, label);
    run.step("add buffer", s, true);
    // The first error is kept for the start and record steps, which cannot expect captured data
    // once an add has failed.
    if (s && !adds) adds = s;
  }

  const auto sound = pattern(7000, 0x5A);
  // Supplied before the start, so that the capture below has data to draw on.
  device.supply(sound);
  status = bench.wid(0, WIDM_START, client);
  // The card captures 7000 bytes: all of B1 and the start of B2.
  size_t captured = device.capture(sound.size());
  // A failed add gave up the queue: then there is nothing to capture into.
  run.step("start", status, captured == sound.size() || adds != MMSYSERR_NOERROR,
           "the card captured " + std::to_string(captured) + " of " + std::to_string(sound.size()) + " bytes");
  // Waits only when B1 must be full. With fewer than its 4000 bytes captured no callback is due,
  // and the wait would just use up its time.
  if (captured >= b1.data.size())
    run.waitForCallbacks([&](const auto&) { return run.returnedCount(&b1.header, WIM_DATA) > 0; });
  // B1 has to come back once, report all 4000 bytes and hold the first 4000 of the sound.
  bool first = run.returnedCount(&b1.header, WIM_DATA) == 1 && b1.header.dwBytesRecorded == b1.data.size() &&
               std::equal(b1.data.begin(), b1.data.end(), sound.begin());
  // A failed start takes precedence over a failed add as the status of this step.
  run.step("record", status ? status : adds, first, "B1 did not come back full of what the card captured");

  status = bench.wid(0, WIDM_STOP, client);
  auto states = device.states();
  // B1 took 4000 of the 7000 bytes, so B2 holds the other 3000, and they continue the sound at
  // offset 4000.
  bool partial = run.returnedCount(&b2.header, WIM_DATA) == 1 && b2.header.dwBytesRecorded == 3000 &&
                 std::equal(b2.data.begin(), b2.data.begin() + 3000, sound.begin() + 4000);
  // The stop hands back the partly filled B2, when B1 came back as it should.
  run.step("stop", status, !states.empty() && states.back() == 1 && (partial || !first),
           "B2 did not come back with the 3000 bytes captured into it");

  waveResetAndClose(run, &Bench::wid, WIDM_RESET, WIDM_CLOSE, WIM_CLOSE, client, instance, device, clientsBefore,
                    "buffers");
  check();
}

// --- MIDI output: short and long messages, volume, reset, close -------------

void midiOutputSteps(Run& run) {
  Bench& bench = run.bench();
  auto& device = bench.card().as<card::MidiOutDevice>(card::DeviceType::MidiOut);
  const DWORD_PTR instance = run.newInstance();
  MIDIOPENDESC desc{};
  desc.hMidi = reinterpret_cast<HMIDI>(0x4D0D);
  desc.dwCallback = Bench::functionCallback();
  desc.dwInstance = instance;
  DWORD_PTR client = 0;
  DWORD status = bench.mod(0, MODM_OPEN, ptr(&client), ptr(&desc), CALLBACK_FUNCTION);
  const bool opened = run.step("open", status, client && countCallbacks(run, instance, MOM_OPEN) == 1);
  // Also run after a failed open. MIDI headers have no counterpart to the worker's completed mark,
  // so only the queue flag is passed as the last argument.
  auto check = [&] { run.checkClient(instance, opened, MOM_OPEN, MOM_CLOSE, midiFlags, MHDR_DONE, MHDR_INQUEUE); };
  if (!opened) return check();

  struct Short {
    DWORD message;
    std::vector<uint8_t> bytes;
  };
  // The lowest byte of a message goes out first, and the status byte decides how many follow:
  // 0x403C90 goes as 90 3C 40, 0x05C0 as two bytes, 0xF8 as one. The low byte of 0x003E is below
  // 0x80 and so is no status; the message relies on running status from the 0x90 before it and
  // goes as 3E 00. It therefore has to stay directly behind the note message.
  const Short shorts[] = {
      {0x403C90, {0x90, 0x3C, 0x40}}, {0x003E, {0x3E, 0x00}}, {0x05C0, {0xC0, 0x05}}, {0xF8, {0xF8}}};
  for (const auto& s : shorts) {
    size_t before = device.playCount();
    status = bench.mod(0, MODM_DATA, client, s.message);
    auto requests = device.playRequests();
    // The count has to grow by exactly one, so the bytes of a message must arrive in a single
    // request and not spread over several.
    run.step("short message", status, device.playCount() == before + 1 && !requests.empty() && requests.back() == s.bytes,
             "the card did not play the message");
  }

  auto& sysex = run.make<std::vector<uint8_t>>(std::vector<uint8_t>{0xF0, 0x7E, 0x01, 0x02, 0x03, 0xF7});
  auto& header = run.make<MIDIHDR>();
  header.lpData = reinterpret_cast<LPSTR>(sysex.data());
  header.dwBufferLength = DWORD(sysex.size());
  header.dwFlags = MHDR_PREPARED;
  size_t before = device.playCount();
  auto playedBefore = device.played().size();
  status = bench.mod(0, MODM_LONGDATA, client, ptr(&header), sizeof header);
  run.handed(instance, &header, status, status != MMSYSERR_NOERROR, MOM_DONE, "long message");
  auto played = device.played();
  // The long message goes out one byte per request, so its 6 bytes raise the request count by 6.
  // The size is tested before std::equal, which would otherwise read past the end of what was
  // played.
  bool all = device.playCount() == before + sysex.size() && played.size() == playedBefore + sysex.size() &&
             std::equal(sysex.begin(), sysex.end(), played.begin() + long(playedBefore));
  // There is no wait here: the done callback must have arrived by the time the long message call
  // returns.
  run.step("long message", status, all && countCallbacks(run, instance, MOM_DONE, ptr(&header)) == 1,
           "the card did not play every byte of the long message");

  status = bench.mod(0, MODM_SETVOLUME, client, 0x80004000);
  run.step("set volume", status, device.volume() == 0x80004000, "the card's volume did not change");
  DWORD volume = 0;
  status = bench.mod(0, MODM_GETVOLUME, client, ptr(&volume));
  // Compared with the card's present volume, so a failed set above does not count against the
  // query.
  run.step("get volume", status, volume == device.volume(), "the volume did not arrive");

  // Patch caching: bank 3, flags 1, patches counting up.
  WORD patches[MIDIPATCHSIZE];
  // The values run from 0 to 381 and are all different, so an entry in the wrong place shows, and
  // so does one cut to a single byte.
  for (WORD i = 0; i < MIDIPATCHSIZE; ++i) patches[i] = WORD(i * 3);
  // MAKELONG(1, 3) is 0x00030001: the flags are in the low word and the bank in the high one.
  status = bench.mod(0, MODM_CACHEPATCHES, client, ptr(patches), MAKELONG(1, 3));
  auto cached = device.patches(3);
  run.step("cache patches", status,
           cached && cached->flags == 1 && std::equal(std::begin(patches), std::end(patches), cached->patches.begin()),
           "the card did not get the patches");

  // Compared as a difference, so resets the card saw earlier do not pass for this one.
  size_t resets = device.resets();
  status = bench.mod(0, MODM_RESET, client);
  run.step("reset", status, device.resets() == resets + 1, "the card was not reset");
  status = bench.mod(0, MODM_CLOSE, client);
  run.step("close", status, countCallbacks(run, instance, MOM_CLOSE) == 1);
  check();
}

// --- MIDI input: open, buffers, start, injected bytes, stop, reset, close ---

void midiInputSteps(Run& run) {
  Bench& bench = run.bench();
  auto& port = bench.card().as<card::MidiInDevice>(card::DeviceType::MidiIn);
  const DWORD_PTR instance = run.newInstance();
  MIDIOPENDESC desc{};
  desc.hMidi = reinterpret_cast<HMIDI>(0x4D1D);
  desc.dwCallback = Bench::functionCallback();
  desc.dwInstance = instance;
  DWORD_PTR client = 0;
  DWORD status = bench.mid(0, MIDM_OPEN, ptr(&client), ptr(&desc), CALLBACK_FUNCTION);
  const bool opened = run.step("open", status, client && countCallbacks(run, instance, MIM_OPEN) == 1);
  auto check = [&] { run.checkClient(instance, opened, MIM_OPEN, MIM_CLOSE, midiFlags, MHDR_DONE, MHDR_INQUEUE); };
  if (!opened) return check();

  struct Buffer {
    // The header points into the object's own vector, so the vector must not be resized while the
    // driver has the header. The fill byte 0xEE occurs in none of the injected messages, which
    // makes bytes that were not written easy to tell.
    explicit Buffer(DWORD size) : data(size, 0xEE) {
      header.lpData = reinterpret_cast<LPSTR>(data.data());
      header.dwBufferLength = size;
      header.dwFlags = MHDR_PREPARED;
    }
    std::vector<uint8_t> data;
    MIDIHDR header{};
  };
  // B1 has room for the complete 7-byte message. B2 is larger than the 3 bytes of the cut message,
  // so it does not fill up and is still queued when the stop comes.
  auto& b1 = run.make<Buffer>(16);
  auto& b2 = run.make<Buffer>(4);
  auto& b3 = run.make<Buffer>(16);
  for (auto [buffer, label] : {std::pair{&b1, "B1"}, {&b2, "B2"}, {&b3, "B3"}}) {
    DWORD s = bench.mid(0, MIDM_ADDBUFFER, client, ptr(&buffer->header), sizeof(MIDIHDR));
    // An input buffer can come back by either of two messages, so the error message is named as
    // well as the normal one.
    run.handed(instance, &buffer->header, s, s != MMSYSERR_NOERROR, MIM_LONGDATA, label, MIM_LONGERROR);
    run.step("add buffer", s, true);
  }
  // Counts a return by either message, so a B1 that comes back in error ends the wait at once. The
  // check for delivery further down still insists on MIM_LONGDATA.
  auto returned = [&](const Buffer& b) {
    return run.returnedCount(&b.header, MIM_LONGDATA) + run.returnedCount(&b.header, MIM_LONGERROR);
  };

  // The status is kept in a variable of its own because the deliver step reports it too.
  DWORD start = bench.mid(0, MIDM_START, client);
  // The worker issues its reads before it answers the start: what is pending now is all there will be.
  const bool listening = port.waitForPendingReads(8, std::chrono::milliseconds(100)) && port.started();
  run.step("start", start, listening,
           "the card has " + std::to_string(port.pendingReads()) + " reads pending and is " +
               (port.started() ? "started" : "not started"));

  bool delivered = false;
  if (listening) {
    // Each arrival waits for the one before: once one is lost, so are the rest.
    port.inject({0x90, 0x3C, 0x40});
    // The three bytes arrive packed with the first one lowest: 90 3C 40 as 0x403C90, and the later
    // 80 3C 00 as 0x003C80.
    bool note = run.waitForCallbacks([&](const auto&) { return countCallbacks(run, instance, MIM_DATA, 0x403C90) == 1; });
    bool sysex = false, off = false;
    if (note) {
      port.inject({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7});
      sysex = run.waitForCallbacks([&](const auto&) { return returned(b1) > 0; });
    }
    if (sysex) {
      port.inject({0x80, 0x3C, 0x00});
      off = run.waitForCallbacks([&](const auto&) { return countCallbacks(run, instance, MIM_DATA, 0x003C80) == 1; });
    }
    if (off) {
      // The start of a message that the stop cuts off, into B2.
      port.inject({0xF0, 0x11, 0x12});
      // An unfinished message brings no callback to wait for. An arrival uses up a pending read,
      // so eight pending again shows that the worker has dealt with it and that the stop will find
      // the bytes in B2.
      port.waitForPendingReads(8, run.patience());
    }
    const std::vector<uint8_t> whole{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7};
    // Testing off covers the whole chain, since it can be true only after note and sysex were.
    delivered = off && countCallbacks(run, instance, MIM_LONGDATA, ptr(&b1.header)) == 1 &&
                b1.header.dwBytesRecorded == whole.size() && std::equal(whole.begin(), whole.end(), b1.data.begin());
  }
  run.step("deliver", start, delivered, "the injected bytes did not all reach the client");

  status = bench.mid(0, MIDM_STOP, client);
  // The stop returns an incomplete message through MIM_LONGERROR, not MIM_LONGDATA. The count is
  // tested first, so B2's bytes are looked at only when it has come back.
  bool partial = countCallbacks(run, instance, MIM_LONGERROR, ptr(&b2.header)) == 1 && b2.header.dwBytesRecorded == 3 &&
                 b2.data[0] == 0xF0 && b2.data[1] == 0x11 && b2.data[2] == 0x12;
  // B2 is not held against the stop when the delivery failed, because the cut message may then not
  // have been injected at all.
  run.step("stop", status, !port.started() && (partial || !delivered),
           port.started() ? "the card still listens" : "B2 did not come back with the 3 bytes of the cut message");
  status = bench.mid(0, MIDM_RESET, client);
  run.step("reset", status, run.allReturned(instance) && !port.started(),
           port.started() ? "the card still listens" : "buffers still queued after the reset");
  status = bench.mid(0, MIDM_CLOSE, client);
  // A second reset and close are tried for this error alone, as in waveResetAndClose, so that the
  // run does not go on with an open client.
  if (status == MIDIERR_STILLPLAYING) {
    run.violation("close", "the client still holds buffers after a reset");
    bench.mid(0, MIDM_RESET, client);
    status = bench.mid(0, MIDM_CLOSE, client);
  }
  // The reads issued for the start must be gone as well as the client, so the close has to
  // withdraw those still pending at the card.
  run.step("close", status, countCallbacks(run, instance, MIM_CLOSE) == 1 && port.pendingReads() == 0);
  (void)returned;
  check();
}

// --- mixer: open with callbacks, a change, details, line, close ------------

void mixerSteps(Run& run) {
  Bench& bench = run.bench();
  auto& card = bench.card().as<card::MixerDevice>(card::DeviceType::Mixer);
  capabilities<MIXERCAPSW>(run, "capabilities", &Bench::mxd, MXDM_GETDEVCAPS);

  const DWORD_PTR instance = run.newInstance();
  MIXEROPENDESC desc{};
  desc.hmx = reinterpret_cast<HMIXER>(0x1234);
  desc.dwCallback = Bench::functionCallback();
  desc.dwInstance = instance;
  DWORD_PTR client = 0;
  // The starting number serves twice: the open must add one request to it, and the close must
  // bring it back.
  const size_t notifiesBefore = card.pendingNotifies();
  DWORD status = bench.mxd(0, MXDM_OPEN, ptr(&client), ptr(&desc), CALLBACK_FUNCTION);
  // Open with callbacks: the notification thread keeps a change request at the card.
  const bool opened = run.step("open", status,
                               client && card.waitForPendingNotifies(notifiesBefore + 1, run.patience()),
                               "no change request pending at the card");
  if (!opened) return;

  // A change on the card's side comes back as a callback.
  DWORD mute = card.values(1).empty() ? 0 : card.values(1)[0];
  card.setValues(1, {mute ^ 1});
  // Accepts more than one callback, unlike the open and close checks elsewhere. The last argument
  // restricts the count to control 1.
  bool called = run.waitForCallbacks([&](const auto&) {
    return countCallbacks(run, instance, MM_MIXM_CONTROL_CHANGE, 1) > 0;
  });
  run.step("change", status, called, "the change of control 1 was not called back");

  std::vector<DWORD> values{0x1234, 0x5678};
  // Two channels with one 4-byte value each, so paDetails has to point to 8 bytes. The same
  // structure serves the query below, where only the target pointer changes.
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof details;
  details.dwControlID = 0;
  details.cChannels = 2;
  details.cbDetails = 4;
  details.paDetails = values.data();
  // The details and line calls pass 0 in place of the client, so they address the device itself
  // and not the client opened above.
  status = bench.mxd(0, MXDM_SETCONTROLDETAILS, 0, ptr(&details), MIXER_SETCONTROLDETAILSF_VALUE);
  run.step("set details", status, card.values(0) == values, "the card's control did not change");
  // The fill shows values that did not arrive. The comparison is with what the card holds, so the
  // query is judged apart from the set before it.
  std::vector<DWORD> read(2, 0xA5A5A5A5);
  details.paDetails = read.data();
  status = bench.mxd(0, MXDM_GETCONTROLDETAILS, 0, ptr(&details), MIXER_GETCONTROLDETAILSF_VALUE);
  run.step("get details", status, read == card.values(0), "the control's values did not arrive");

  MIXERLINEW line{};
  line.cbStruct = sizeof line;
  line.dwLineID = 0;
  status = bench.mxd(0, MXDM_GETLINEINFO, 0, ptr(&line), MIXER_GETLINEINFOF_LINEID);
  run.step("line", status, line.szName[0] != 0 && line.cControls > 0, "the line's record did not arrive");

  status = bench.mxd(0, MXDM_CLOSE, client);
  // The last client with callbacks gone, the thread withdraws its request.
  run.step("close", status, card.pendingNotifies() == notifiesBefore, "a change request is still pending");
}

// --- installation: install, configure (OK, Cancel, add a waveset), remove --

std::optional<DWORD> dwordValue(Bench& bench, const std::u16string& key, const std::u16string& name) {
  auto value = bench.value(key, name);
  // A missing value and one that is not 4 bytes long give the same empty result. An empty optional
  // equals no number, so callers may compare with == straight away.
  if (!value || value->second.size() != 4) return std::nullopt;
  DWORD d;
  std::memcpy(&d, value->second.data(), 4);
  return d;
}

const std::u16string kLibrary = u"SOFTWARE\\QUELLIX\\Waveset";
const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\zk804040";

// The service's state, read without a service manager call (a fault may be
// making those fail): 0 when there is none, else whether its driver, the card, runs.
DWORD serviceState(Bench& bench) {
  // The Type value stands for the service's existence. A service that is merely marked for
  // deletion still has its key, so it does not count as gone.
  if (!dwordValue(bench, kServiceKey, u"Type")) return 0;
  return bench.card().started() ? SERVICE_RUNNING : SERVICE_STOPPED;
}

const char16_t kChosenWaveset[] = u"C:\\Sets\\sweep.qws";
const char16_t kCopiedWaveset[] = u"C:\\WINNT\\System32\\sweep.qws";
constexpr int kAddWaveset = 6012;

// A waveset file with a title, where the file chooser finds it.
void writeWaveset() {
  // The file has 1792 bytes, zero except for the mark at the start, the byte at 12 and the title
  // at 16 + 80 = 96. The zeros behind the title also end it.
  std::vector<char> data(16 + 1776, 0);
  std::memcpy(data.data(), "QWSF", 4);
  data[12] = 16;
  std::memcpy(data.data() + 16 + 80, "Sweep", 5);
  // The Windows path is mapped to a file on the host. Its folder has to be created first, since
  // opening an ofstream does not do that.
  auto host = winapi::hostPath(kChosenWaveset);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// The library's numbers of the entries that name the file.
std::set<DWORD> wavesetNumbers(Bench& bench, const std::u16string& path) {
  std::set<DWORD> numbers;
  // Entry names are the number as four hexadecimal digits: 2 is "0002" and 254 is "00fe".
  for (DWORD number = 2; number <= 254; ++number) {
    WCHAR name[8];
    wsprintfW(name, u"%04lx", number);
    auto value = bench.value(kLibrary + u"\\" + name, u"Filename");
    // The stored value is in 16-bit characters, hence the doubled length. It may be longer than
    // the path, so a terminator stored with it does no harm, and the length test keeps memcmp
    // inside the value.
    if (value && value->second.size() >= path.size() * 2 &&
        std::memcmp(value->second.data(), path.data(), path.size() * 2) == 0)
      numbers.insert(number);
  }
  return numbers;
}

// What the configuration dialog gets: OK (then Cancel should a failed OK keep
// it open), Cancel, or "add a waveset" with kChosenWaveset, then as for OK.
enum class Press { Ok, Cancel, AddWaveset };

// An installation message as the control panel sends it, on a thread of its
// own: this thread answers what it shows. Every message box gets OK, and is
// counted in *boxes.
std::optional<LRESULT> controlPanel(Run& run, UINT message, Press press = Press::Ok, size_t* boxes = nullptr) {
  namespace ui = winapi::ui;
  auto call = testbench::driverProcAsync(run.bench(), message, 0);
  std::optional<LRESULT> answer;
  bool pressed = false, added = false;
  // One deadline covers the whole exchange and is not renewed for each window that is answered.
  const auto deadline = std::chrono::steady_clock::now() + run.patience();
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    // The windows are looked for without waiting; the 20 ms given to the call's result at the
    // bottom pace the loop. Message boxes come first because a box blocks the dialog that raised
    // it until it is answered.
    if (auto box = ui::waitForMessageBox(std::chrono::milliseconds(0))) {
      ui::answer(box->hwnd, IDOK);
      if (boxes) ++*boxes;
      continue;
    }
    if (auto chooser = ui::waitForFileChooser(std::chrono::milliseconds(0))) {
      ui::typePath(chooser->hwnd, kChosenWaveset);
      ui::choose(chooser->hwnd, true);
      continue;
    }
    if (auto dialog = ui::waitForDialog(6101, std::chrono::milliseconds(0))) {
      // With AddWaveset the clicks are the add button, then OK, then Cancel should the dialog
      // still be there. With Ok they are OK, then Cancel, and with Cancel just that. The fallback
      // to Cancel keeps a dialog that refuses OK from being clicked until the deadline.
      int id = press == Press::AddWaveset && !added ? kAddWaveset : press == Press::Cancel || pressed ? IDCANCEL : IDOK;
      ui::click(dialog->hwnd, id);
      added = true;
      pressed = pressed || id == IDOK;
      continue;
    }
    answer = call->result(std::chrono::milliseconds(20));
  }
  // The caller gets an empty result and must stop there, since the message may still be in
  // progress on its own thread.
  if (!answer) run.violation("control panel", "message " + std::to_string(message) + " did not come back");
  return answer;
}

void installSteps(Run& run) {
  Bench& bench = run.bench();
  const auto shortcut = bench.root() / "WINNT/Profiles/All Users/Start Menu/Programs/QUELLIX VelaTone Mixer.lnk";
  // A service whose deletion the faulted pass left to the next boot: the
  // shutdown's and the boot's part are done here, as the machine would do
  // them: a driver still running stops, then the keys go.
  if (run.recovering() && dwordValue(bench, kServiceKey, u"DeleteFlag") == 1u) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // Without a manager or a service handle the stop is skipped, but the keys are still deleted
    // below.
    if (SC_HANDLE service = manager ? OpenServiceW(manager, u"zk804040", SERVICE_STOP) : nullptr) {
      SERVICE_STATUS status;
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      CloseServiceHandle(service);
    }
    if (manager) CloseServiceHandle(manager);
    bench.deleteTree(kServiceKey);
  }

  // DRVCNF_OK is 1 while a step takes 0 as success, so the answers are translated here and below.
  auto result = controlPanel(run, DRV_INSTALL);
  // A configuration after a failed installation installs nothing.
  if (!result || !run.step("install", *result == DRVCNF_OK ? 0 : 1,
                           dwordValue(bench, kLibrary, u"current") == 2u, "no waveset library"))
    return;

  result = controlPanel(run, DRV_CONFIGURE);
  if (!result) return;
  // One answer serves two steps. The shortcut has a step of its own because its failure is
  // documented as silent, while a service that is not running is not covered by that entry.
  const DWORD configured = *result == DRVCNF_OK ? 0 : 1;
  run.step("configure", configured, serviceState(bench) == SERVICE_RUNNING, "the service is not running");
  run.step("create shortcut", configured, std::filesystem::exists(shortcut), "no shortcut");

  // Cancel changes nothing: the service stays as it was, so does the choice.
  const DWORD stateBefore = serviceState(bench);
  const auto chosenBefore = dwordValue(bench, kLibrary, u"current");
  result = controlPanel(run, DRV_CONFIGURE, Press::Cancel);
  if (!result) return;
  run.step("cancel", *result == DRVCNF_CANCEL ? 0 : 1,
           serviceState(bench) == stateBefore && dwordValue(bench, kLibrary, u"current") == chosenBefore,
           "the cancelled dialog changed the service or the waveset");

  // The added waveset is copied, registered and, after OK, the one chosen.
  // The faulted pass may have registered the file already: the entry is the new one.
  writeWaveset();
  // Taken before the dialog, so the new entry can be found by difference: with {3} before and {3,
  // 4} after, added is {4}.
  const auto entriesBefore = wavesetNumbers(bench, kCopiedWaveset);
  size_t boxes = 0;
  result = controlPanel(run, DRV_CONFIGURE, Press::AddWaveset, &boxes);
  if (!result) return;
  std::vector<DWORD> added;
  for (DWORD number : wavesetNumbers(bench, kCopiedWaveset))
    if (!entriesBefore.count(number)) added.push_back(number);
  // A message box on the way counts as a failure even when the dialog then answers OK. added[0] is
  // read only after the size has been tested.
  run.step("add waveset", boxes == 0 && *result == DRVCNF_OK ? 0 : 1,
           added.size() == 1 && dwordValue(bench, kLibrary, u"current") == added[0] &&
               std::filesystem::exists(winapi::hostPath(kCopiedWaveset)),
           "the added waveset is not the one chosen");

  result = controlPanel(run, DRV_REMOVE);
  if (!result) return;
  const DWORD removed = *result == DRVCNF_OK ? 0 : 1;
  // State 0 needs the service's key to be gone, so a service that is stopped but still registered
  // fails the step.
  run.step("remove", removed, serviceState(bench) == 0, "the service is left");
  run.step("delete shortcut", removed, !std::filesystem::exists(shortcut), "the shortcut is left");
}

// --- auxiliary device: capabilities and volume ------------------------------

void auxSteps(Run& run) {
  Bench& bench = run.bench();
  auto& device = bench.card().aux();
  capabilities<AUXCAPSW>(run, "capabilities", &Bench::aux, AUXDM_GETDEVCAPS);
  // The card is given a known volume directly, so the query is tested without relying on the
  // driver's own set call. The two records join to 0x80004000.
  device.setVolumeRecord(0x40000000, 0x80000000);
  DWORD volume = 0xA5A5A5A5;
  DWORD status = bench.aux(0, AUXDM_GETVOLUME, 0, ptr(&volume));
  run.step("get volume", status, volume == 0x80004000, "the volume did not arrive");
  // The fill value stands for an untouched variable: a query that fails has to leave the caller's
  // memory as it was.
  if (status && volume != 0xA5A5A5A5) run.violation("get volume", "a failed query wrote the caller's variable");
  status = bench.aux(0, AUXDM_SETVOLUME, 0, 0x12345678);
  // The low word 0x5678 goes to the left record and the high word 0x1234 to the right one, each
  // shifted into the upper half. Unequal halves make swapped channels show.
  run.step("set volume", status, device.volumeRecord() == std::make_pair(DWORD(0x56780000), DWORD(0x12340000)),
           "the card's volume did not change");
}

// The fault lists of the entries below draw on these names; discovery-failed takes all of them,
// since a fault of any of these kinds may strike during the load.
const std::set<std::string> kAllFaults = {"heap",    "event",    "thread", "open", "read",   "write",
                                          "control", "registry", "file",   "com",  "service"};

std::vector<Scenario> makeScenarios() {
  std::vector<Scenario> list;
  // Every scenario loads the driver first; a failed device discovery still
  // loads it, with no devices.
  const Documented discovery{"discovery-failed", "load", kAllFaults,
                             "DRV_LOAD answers 1 when the language module loaded, even after the device discovery "
                             "failed; the driver then offers no device"};

  // The fields are the name, the card configuration, an optional setup for the bench, the step
  // function and the documented deviations. A deviation names one step and the kinds of fault it
  // is accepted for.
  list.push_back({"driver_load", card::defaultCardConfig(), nullptr, driverLoadSteps, {discovery}});

  // A wave reset always answers 0 and gives up the queue, whatever the card said.
  const Documented waveReset{"wave-reset-refused", "reset", {"control"},
                             "WODM_RESET and WIDM_RESET answer 0 even when the card refused the reset; the queue is "
                             "handed back either way"};

  list.push_back({"wave_output", card::defaultCardConfig(),
                  [](Bench& bench) {
                    // In held mode the card keeps its transfers until the steps release them, so
                    // the scenario decides when a header completes and the comparisons do not
                    // depend on timing.
                    bench.card().as<card::WaveOutDevice>(card::DeviceType::WaveOut).setMode(card::WaveMode::Held);
                  },
                  waveOutputSteps,
                  {discovery, waveReset,
                   {"wave-return-pass-failure", "play", {"write"},
                    "a write that cannot start while nothing else is in flight gives up the queue; when that "
                    "happens in the worker's return pass (after a completion, not for a request) the status is "
                    "dropped: every write answered 0 and the headers come back done, the rest of their data unplayed",
                    true}}});

  list.push_back({"wave_input", card::defaultCardConfig(),
                  [](Bench& bench) {
                    // Held mode leaves it to the capture call in the steps when and how much is
                    // recorded, which is what makes the split of 4000 and 3000 bytes predictable.
                    bench.card().as<card::WaveInDevice>(card::DeviceType::WaveIn).setMode(card::WaveMode::Held);
                  },
                  waveInputSteps,
                  {discovery, waveReset}});

  list.push_back({"midi_output", card::defaultCardConfig(), nullptr, midiOutputSteps, {discovery}});
  const char* failedRead =
      "a MIDI input read that cannot be issued again after a completion sets the client's failed state: its "
      "input is discarded until a reset, and only the next start says so";
  const char* failedState =
      "after a state request that answered an error (a refused stop, or a start whose answer failed after the "
      "card had started) the client counts as stopped: MIDM_STOP and MIDM_RESET answer 0 without asking the card "
      "again, so the card may go on listening until the close";
  // A deviation names a single step, so a cause that shows in two steps needs two entries; these
  // pairs share their text.
  list.push_back({"midi_input", card::defaultCardConfig(), nullptr, midiInputSteps,
                  {discovery,
                   {"midi-in-input-discarded", "deliver", {"read"}, failedRead},
                   {"midi-in-partial-discarded", "stop", {"read"}, failedRead},
                   {"midi-in-stop-after-failed-state", "stop", {"control"}, failedState},
                   {"midi-in-reset-after-failed-state", "reset", {"control"}, failedState}}});
  list.push_back({"aux", card::defaultCardConfig(), nullptr, auxSteps, {discovery}});
  {
    const char* silent =
        "the mixer shortcut's failures are silent: a Start-menu folder that cannot be read (its registry "
        "keys are opened with RegCreateKeyExW), a link object that cannot be made or saved, or a shortcut file "
        "that cannot be written or deleted makes or deletes no shortcut, and the configuration or the "
        "removal answers as if it had";
    Scenario install{"install", card::defaultCardConfig(), nullptr, installSteps,
                     {{"service-deleted-at-boot", "remove", {"registry"},
                       "the service control manager removes a deleted service's keys once it has stopped and no "
                       "handle names it; when that fails the keys stay, marked for deletion, until the next boot, "
                       "and DRV_REMOVE has answered 1 for the deletion it asked for"},
                      {"running-service-deleted", "remove", {"service"},
                       "DRV_REMOVE stops a running driver without looking at the result, then deletes its "
                       "service: when the stop fails (or the driver is not seen running) the deletion still "
                       "succeeds, the service is marked for deletion and goes once its driver stops, at the latest "
                       "at the next boot, and DRV_REMOVE answers 1"},
                      {"shortcut-not-made", "create shortcut", {"registry", "file", "com"}, silent},
                      {"shortcut-not-deleted", "delete shortcut", {"registry", "file"}, silent},
                      {"waveset-not-registered", "add waveset", {"heap", "registry"},
                       "a waveset registration that fails (no memory, a library entry that cannot be written) is "
                       "silent: the file is copied, the dialog lists it under number 0 and selects it, and the "
                       "configuration answers as if it were added"}}};
    // The card starts out stopped, because the configure step has to show that the driver's own
    // configuration gets the service running.
    install.startCard = false;
    list.push_back(install);
  }
  list.push_back({"mixer", card::defaultCardConfig(), nullptr, mixerSteps,
                  {discovery,
                   {"mixer-failed-change-dropped", "change", {"control"},
                    "the notification thread calls no client back for a change request that completed with an "
                    "error, even when the card recorded the change in it; it posts the request again (the driver's "
                    "choice: the record of a failed request is not trusted)"}}});
  return list;
}

}  // namespace

WaveBuffer::WaveBuffer(DWORD size, uint8_t seed, DWORD flags, DWORD loops) : data(pattern(size, seed)) {
  // The header points into this object's vector, so the vector must not be resized while the
  // driver holds the header.
  header.lpData = reinterpret_cast<LPSTR>(data.data());
  header.dwBufferLength = size;
  header.dwFlags = flags;
  header.dwLoops = loops;
}

// Counts what has arrived up to now and does not wait. Where a callback may still be on its way,
// the steps call this inside waitForCallbacks.
size_t countCallbacks(Run& run, DWORD_PTR instance, DWORD message) {
  size_t n = 0;
  for (const auto& record : run.bench().callbacks())
    if (record.instance == instance && record.message == message) ++n;
  return n;
}

// Narrows the count by the first parameter, which the steps use for a header's address, a packed
// short message or a control number.
size_t countCallbacks(Run& run, DWORD_PTR instance, DWORD message, DWORD_PTR param1) {
  size_t n = 0;
  for (const auto& record : run.bench().callbacks())
    if (record.instance == instance && record.message == message && record.param1 == param1) ++n;
  return n;
}

const std::vector<Scenario>& driverScenarios() {
  // Built at the first call and kept until the program ends, so references to its entries stay
  // valid.
  static const std::vector<Scenario> list = makeScenarios();
  return list;
}

// The name must match exactly. An unknown one throws, so a misspelt name cannot pass for a
// scenario with nothing to report.
const Scenario& driverScenario(const std::string& name) {
  for (const auto& scenario : driverScenarios())
    if (scenario.name == name) return scenario;
  throw std::out_of_range("no sweep scenario " + name);
}

}  // namespace sweep
