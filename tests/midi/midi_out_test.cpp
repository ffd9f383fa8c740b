// MIDI output through the bench: short and long messages as the card receives
// them, capabilities, volume, patch caching, reset, open and close.
#include "tests/midi/midi_helpers.h"

#include "lang/string_ids.h"

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace miditest;
using Bytes = std::vector<uint8_t>;
using winapi::RequestKind;

// The fixture owns one bench and at most one open client for each test. A nonzero client_ means
// open, and open(), close() and TearDown() depend on that.
class MidiOutTest : public ::testing::Test {
 protected:
  // Also runs after an ASSERT has left a test early, so a client still open is closed while the
  // bench member is alive, and the result of that close is checked too.
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(bench.mod(0, MODM_CLOSE, client_), MMSYSERR_NOERROR);
    }
  }

  // Stores the handle in client_, so a second call without close() in between would lose the first
  // handle. Tests that try a further open call openClient with a variable of their own. A callback
  // of 0 opens a client without one.
  DWORD_PTR open(DWORD_PTR callback = testbench::Bench::functionCallback()) {
    EXPECT_EQ(openClient(bench, false, &client_, callback), MMSYSERR_NOERROR);
    return client_;
  }
  // Zeroing client_ keeps TearDown from closing the same client a second time.
  void close() {
    EXPECT_EQ(bench.mod(0, MODM_CLOSE, client_), MMSYSERR_NOERROR);
    client_ = 0;
  }
  // The packed message has its first byte lowest: 0x403C90 stands for the bytes 90 3C 40.
  DWORD send(DWORD packed) { return bench.mod(0, MODM_DATA, client_, packed, 0); }
  DWORD sendLong(MIDIHDR& header) {
    return bench.mod(0, MODM_LONGDATA, client_, reinterpret_cast<DWORD_PTR>(&header), sizeof header);
  }
  card::MidiOutDevice& out() { return midiOut(bench); }
  // The bytes of each play request, as the card's trace shows them.
  std::vector<Bytes> plays() {
    // One entry for each request, in order. A request without bytes still adds an empty entry, so
    // it can be told from no request at all.
    std::vector<Bytes> result;
    for (auto& entry : bench.trace(out().name(), IOCTL_MIDI_PLAY)) {
      // The trace must hold as many bytes as the request declared, or comparing contents would not
      // compare the whole request.
      EXPECT_EQ(entry.input.size(), entry.inputSize);
      result.push_back(entry.input);
    }
    return result;
  }

  testbench::Bench bench;
  DWORD_PTR client_ = 0;
};

// An empty sent list expects a play request with no bytes, not the absence of a request.
struct ShortStep {
  DWORD packed;
  Bytes sent;
};

// The steps of a case share one client, so the running status left by one step decides the length
// of the next.
struct ShortCase {
  const char* label;
  std::vector<ShortStep> steps;
};

// A low byte of 0x80 or more is a status and sets the length; a smaller one is data and takes the
// stored length less the status byte. So 0x403C90 sends three bytes, and 0x4540 after it, with low
// byte 0x40, sends the two bytes 40 45. After 0xF6, whose length is one, a data byte is left with
// a count of zero.
const ShortCase kShortCases[] = {
    {"note-on, then running status sends two bytes", {{0x403C90, {0x90, 0x3C, 0x40}}, {0x4540, {0x40, 0x45}}}},
    {"program change, then running status sends one byte", {{0x12C5, {0xC5, 0x12}}, {0x13, {0x13}}}},
    {"a real-time byte leaves the stored length alone",
     {{0x403C90, {0x90, 0x3C, 0x40}}, {0xF8, {0xF8}}, {0x4540, {0x40, 0x45}}}},
    {"note off, key pressure, control change, channel pressure, pitch bend",
     {{0x004080, {0x80, 0x40, 0x00}},
      {0x7F40A1, {0xA1, 0x40, 0x7F}},
      {0x7F07B2, {0xB2, 0x07, 0x7F}},
      {0x7FD3, {0xD3, 0x7F}},
      {0x2000E4, {0xE4, 0x00, 0x20}},
      {0x1234, {0x34, 0x12}}}},
    {"song position three, time code and song select two",
     {{0x2010F2, {0xF2, 0x10, 0x20}}, {0x05F1, {0xF1, 0x05}}, {0x07F3, {0xF3, 0x07}}}},
    {"tune request one, then a data byte sends an empty request", {{0x3CF6, {0xF6}}, {0x403C, {}}}},
    {"0xF0, 0xF4, 0xF5 and 0xF7 send one byte",
     {{0x7EF0, {0xF0}}, {0x01F4, {0xF4}}, {0x01F5, {0xF5}}, {0x01F7, {0xF7}}, {0x01, {}}}},
    {"after 0xF2 a data byte takes the two of it", {{0x2010F2, {0xF2, 0x10, 0x20}}, {0x1112, {0x12, 0x11}}}},
    {"the fourth byte of the packed message is never sent", {{0xAB403C90, {0x90, 0x3C, 0x40}}}},
    // Chosen: before any status byte there is no running status; the count is
    // 0, as after 0xF6, and the play request carries no bytes.
    {"running status before any status byte sends no bytes", {{0x4540, {}}, {0x45, {}}}},
    {"a real-time byte first still leaves no running status", {{0xFE, {0xFE}}, {0x4540, {}}}},
};

// Each case opens a fresh client, because the cases on missing running status would otherwise
// inherit the status of the case before.
TEST_F(MidiOutTest, ShortMessagesSendTheLengthOfTheirStatus) {
  for (const auto& c : kShortCases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    open();
    std::vector<Bytes> expected;
    for (const auto& step : c.steps) {
      EXPECT_EQ(send(step.packed), MMSYSERR_NOERROR);
      expected.push_back(step.sent);
    }
    // Comparing the whole list at the end checks the number and order of the requests as well as
    // their bytes.
    EXPECT_EQ(plays(), expected);
    close();
  }
}

// The scripted failure is used up by the first send. ERROR_BUSY comes back as MMSYSERR_ALLOCATED,
// and the second message goes through, so the card has played 91 3C 40 and nothing of the first.
TEST_F(MidiOutTest, FailedPlayRequestReturnsTheTranslatedStatus) {
  open();
  bench.card().script().fail({out().name(), RequestKind::Control, IOCTL_MIDI_PLAY}, ERROR_BUSY);
  EXPECT_EQ(send(0x403C90), MMSYSERR_ALLOCATED);
  EXPECT_EQ(send(0x403C91), MMSYSERR_NOERROR);
  EXPECT_EQ(out().played(), (Bytes{0x91, 0x3C, 0x40}));
}

// There are two sources of failure. A request the card fails has reached it and counts in
// requestsSeen; one that fails in the platform does not. With three bytes and failPlatformNth 3
// the card sees two requests.
struct LongCase {
  const char* label;
  Bytes data;
  DWORD flags;
  unsigned failFirst;          // play requests the card fails
  unsigned failPlatformNth;    // this play request fails in the platform (0: none)
  size_t requestsSeen;         // play requests that reach the card
  DWORD result;
  DWORD flagsAfter;
  bool done;                   // MOM_DONE expected
  unsigned passing = 0;        // play requests the card lets by before it fails failFirst
};

// In the case where the first failure counts, passing 1, failFirst 1 and failPlatformNth 4 act on
// four bytes: the first passes, the card fails the second, the third passes and the platform fails
// the fourth. The card sees three requests, and the answer is MMSYSERR_NOTSUPPORTED from the
// second byte, not MMSYSERR_ALLOCATED from the fourth. MHDR_DONE is set even on failure; an
// unprepared header is the one case that leaves the flags as they were.
const LongCase kLongCases[] = {
    {"five bytes go out as five requests", {0xF0, 0x7E, 0x7F, 0x09, 0xF7}, MHDR_PREPARED, 0, 0, 5, MMSYSERR_NOERROR,
     MHDR_PREPARED | MHDR_DONE, true},
    {"an empty buffer sends nothing and is done", {}, MHDR_PREPARED, 0, 0, 0, MMSYSERR_NOERROR,
     MHDR_PREPARED | MHDR_DONE, true},
    {"an unprepared header changes nothing", {0xF0, 0xF7}, 0, 0, 0, 0, MIDIERR_UNPREPARED, 0, false},
    {"the queued flag is neither set nor cleared", {0xF8}, MHDR_PREPARED | MHDR_INQUEUE, 0, 0, 1, MMSYSERR_NOERROR,
     MHDR_PREPARED | MHDR_INQUEUE | MHDR_DONE, true},
    // A byte lost is a failure even when the last byte went out: the first
    // failure's status is answered, and no MOM_DONE says all was played.
    {"earlier bytes failing answer the first failure", {0xF0, 0x01, 0xF7}, MHDR_PREPARED, 2, 0, 3,
     MMSYSERR_NOTSUPPORTED, MHDR_PREPARED | MHDR_DONE, false},
    {"a byte in the middle failing", {0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7}, MHDR_PREPARED, 1, 0, 6,
     MMSYSERR_NOTSUPPORTED, MHDR_PREPARED | MHDR_DONE, false, 2},
    {"the first failure counts, not a later one", {0xF0, 0x01, 0x02, 0xF7}, MHDR_PREPARED, 1, 4, 3,
     MMSYSERR_NOTSUPPORTED, MHDR_PREPARED | MHDR_DONE, false, 1},
    {"every byte is sent even when all fail", {0xF0, 0x01, 0xF7}, MHDR_PREPARED, 3, 0, 3, MMSYSERR_NOTSUPPORTED,
     MHDR_PREPARED | MHDR_DONE, false},
    {"the last byte failing is the result", {0xF0, 0x01, 0xF7}, MHDR_PREPARED, 0, 3, 2, MMSYSERR_ALLOCATED,
     MHDR_PREPARED | MHDR_DONE, false},
};

// One client serves all the cases, so the trace and the recorded callbacks are cleared at the
// start of each. That also drops the MOM_OPEN of the open above.
TEST_F(MidiOutTest, LongMessagesGoOutOneByteAtATime) {
  open();
  for (const auto& c : kLongCases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    bench.clearCallbacks();
    // A copy, because lpData points to writable memory and the table is const. For the empty case
    // data() may be null, which must still succeed with length 0.
    Bytes data = c.data;
    MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = static_cast<DWORD>(data.size());
    header.dwFlags = c.flags;
    // The card fails with ERROR_NOT_SUPPORTED and the platform with ERROR_BUSY, so the translated
    // result shows which failure was answered.
    if (c.failFirst)
      bench.card().script().failAfter({out().name(), RequestKind::Control, IOCTL_MIDI_PLAY}, c.passing,
                                      ERROR_NOT_SUPPORTED, c.failFirst);
    // Set after the open and just before the send, so that the count starts with this message's
    // own requests.
    if (c.failPlatformNth) winapi::failNth(winapi::Fault::DeviceControl, c.failPlatformNth, ERROR_BUSY);

    EXPECT_EQ(sendLong(header), c.result);
    // Both sources are cleared in each round, so no failure left over can strike the next case or
    // the close in TearDown.
    winapi::clearFaults();
    bench.card().script().clear();

    std::vector<Bytes> expected;
    // Takes the first requestsSeen bytes of the message. That fits because a platform failure in
    // the table hits the last byte; a case that loses a middle byte this way would need its
    // expected bytes listed.
    for (size_t i = 0; i < c.requestsSeen; ++i) expected.push_back({c.data[i]});
    EXPECT_EQ(plays(), expected);
    EXPECT_EQ(DWORD(header.dwFlags), c.flagsAfter);
    // Without done the list stays empty, so a failed or refused message must cause no callback at
    // all.
    std::vector<Event> callbacks;
    if (c.done) callbacks.push_back({MOM_DONE, reinterpret_cast<DWORD_PTR>(&header), 0});
    EXPECT_EQ(events(bench), callbacks);
  }
}

struct CapsCase {
  const char* label;
  bool input;
  DWORD callerSize;
};

// The records are 84 bytes for output and 76 for input. Ten bytes end inside the name: eight bytes
// of fields before it and its first character. A callerSize must not exceed the 128 bytes of the
// test's buffers.
const CapsCase kCapsCases[] = {
    {"output, 10 bytes", false, 10},
    {"output, exactly the record", false, sizeof(MIDIOUTCAPSW)},
    {"output, more than the record", false, 120},
    {"output, nothing", false, 0},
    {"input, 10 bytes", true, 10},
    {"input, more than the record", true, 120},
};

// Reads the expected name from the language module itself, so the tests hold whatever the text is.
// The buffer starts zeroed, so an id without a string gives an empty result.
std::u16string languageText(UINT id) {
  HMODULE lang = LoadLibraryW(u"qlres32.dll");
  EXPECT_NE(lang, nullptr);
  WCHAR text[32] = {};
  LoadStringW(lang, id, text, 32);
  FreeLibrary(lang);
  return text;
}

// Asks twice: once with room to spare, for a reference copy of the record, and once with the
// caller's size, which must give a prefix of that reference.
TEST_F(MidiOutTest, CapabilitiesAreCopiedByTheCallersSize) {
  for (const auto& c : kCapsCases) {
    SCOPED_TRACE(c.label);
    UINT message = c.input ? MIDM_GETDEVCAPS : MODM_GETDEVCAPS;
    auto ask = [&](uint8_t* buffer, DWORD size) {
      auto address = reinterpret_cast<DWORD_PTR>(buffer);
      return c.input ? bench.mid(0, message, 0, address, size) : bench.mod(0, message, 0, address, size);
    };
    std::array<uint8_t, 128> full;
    // The 0xCC filling makes untouched bytes recognisable.
    full.fill(0xCC);
    ASSERT_EQ(ask(full.data(), sizeof(full)), MMSYSERR_NOERROR);
    size_t record = c.input ? sizeof(MIDIINCAPSW) : sizeof(MIDIOUTCAPSW);

    std::array<uint8_t, 128> part;
    part.fill(0xCC);
    ASSERT_EQ(ask(part.data(), c.callerSize), MMSYSERR_NOERROR);
    // For output a size of 10 copies 10 bytes and a size of 120 copies 84; for input 120 copies
    // 76. A size of 0 copies none.
    size_t copied = std::min<size_t>(c.callerSize, record);
    for (size_t i = 0; i < part.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(part[i], i < copied ? full[i] : 0xCC);
    }
    // Beyond the record nothing of the caller's buffer is touched.
    for (size_t i = record; i < full.size(); ++i) ASSERT_EQ(full[i], 0xCC) << i;

    if (c.input) {
      // Copied into a real structure because the byte array need not be aligned for it.
      alignas(8) MIDIINCAPSW caps;
      std::memcpy(&caps, full.data(), sizeof caps);
      EXPECT_EQ(std::u16string(caps.szPname), languageText(IDS_PRODUCT_MIDI_IN));
      EXPECT_EQ(caps.wMid, 0x0180);
    } else {
      alignas(8) MIDIOUTCAPSW caps;
      std::memcpy(&caps, full.data(), sizeof caps);
      EXPECT_EQ(std::u16string(caps.szPname), languageText(IDS_PRODUCT_MIDI_OUT));
      EXPECT_EQ(caps.wTechnology, MOD_MIDIPORT);
      EXPECT_EQ(caps.wChannelMask, 0xFFFF);
    }
  }
}

// The record is filled with 0xCC first, so the zeros in the name prove that the driver wrote them.
// A missing string does not fail the request, and the other fields are still filled in.
TEST_F(MidiOutTest, CapabilitiesWithoutAKnownStringIdHaveAnEmptyName) {
  for (DWORD id : {0u, 9999u}) {
    SCOPED_TRACE(id);
    out().setProductStringId(id);
    alignas(8) MIDIOUTCAPSW caps;
    std::memset(&caps, 0xCC, sizeof caps);
    ASSERT_EQ(bench.mod(0, MODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps), MMSYSERR_NOERROR);
    for (WCHAR c : caps.szPname) EXPECT_EQ(c, 0);  // the whole field is cleared
    EXPECT_EQ(caps.wMid, 0x0180);
  }
}

TEST_F(MidiOutTest, CapabilitiesOfAMissingDeviceAreRefused) {
  // Both calls pass the size of a full record and a valid buffer, so the device index is the one
  // thing left to refuse.
  std::array<uint8_t, 84> buffer;
  buffer.fill(0xCC);
  EXPECT_EQ(bench.mod(1, MODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(buffer.data()), 84),
            MMSYSERR_BADDEVICEID);
  EXPECT_EQ(bench.mid(1, MIDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(buffer.data()), 76),
            MMSYSERR_BADDEVICEID);
  for (auto b : buffer) EXPECT_EQ(b, 0xCC);
}

// No buffer matters only when bytes would be copied, and a missing device is
// that whatever the buffer.
TEST_F(MidiOutTest, CapabilitiesWithoutABufferAfterTheDeviceLookup) {
  struct Case {
    const char* label;
    bool input;
    UINT device;
    DWORD size;
    DWORD status;
  };
  // The rows with a missing device also have no buffer. Their MMSYSERR_BADDEVICEID shows that the
  // device is looked up before the buffer is checked.
  const Case cases[] = {
      {"output, nothing to copy", false, 0, 0, MMSYSERR_NOERROR},
      {"output, bytes to copy", false, 0, 84, MMSYSERR_INVALPARAM},
      {"missing output", false, 1, 84, MMSYSERR_BADDEVICEID},
      {"input, nothing to copy", true, 0, 0, MMSYSERR_NOERROR},
      {"missing input", true, 1, 76, MMSYSERR_BADDEVICEID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.input ? bench.mid(c.device, MIDM_GETDEVCAPS, 0, 0, c.size)
                      : bench.mod(c.device, MODM_GETDEVCAPS, 0, 0, c.size),
              c.status);
  }
}

// Builds its own bench instead of using the fixture, because the language module is left out by an
// option given at construction.
TEST(MidiCapabilitiesTest, WithoutLanguageModuleTheNameKeepsTheStringId) {
  testbench::Options options;
  options.languageModule = false;
  testbench::Bench bench(options);
  alignas(8) MIDIOUTCAPSW caps{};
  ASSERT_EQ(bench.mod(0, MODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps), MMSYSERR_NOERROR);
  // The id stays in the first four bytes of the name field, the space of two characters.
  DWORD id;
  std::memcpy(&id, caps.szPname, sizeof id);
  EXPECT_EQ(id, IDS_PRODUCT_MIDI_OUT);
}

// These messages answer with the count itself, not a status. With one device each way, index 0 is
// valid and index 1 is the missing device that other tests ask for.
TEST_F(MidiOutTest, DeviceCountsFollowTheCard) {
  EXPECT_EQ(bench.mod(0, MODM_GETNUMDEVS), 1u);
  EXPECT_EQ(bench.mid(0, MIDM_GETNUMDEVS), 1u);
}

TEST_F(MidiOutTest, VolumeWorksByDeviceIndexWithoutAClient) {
  EXPECT_EQ(bench.mod(0, MODM_SETVOLUME, 0, 0x8000FFFF), MMSYSERR_NOERROR);
  EXPECT_EQ(out().volume(), 0x8000FFFFu);
  // Set on the card directly, so the value read next must come from the card and not from the
  // value sent above.
  out().setVolume(0x12345678);
  DWORD volume = 0;
  EXPECT_EQ(bench.mod(0, MODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
  EXPECT_EQ(volume, 0x12345678u);

  // The value goes to the card unchanged, left in the low half.
  auto sets = bench.trace(out().name(), IOCTL_MIDI_SET_VOLUME);
  ASSERT_EQ(sets.size(), 1u);
  // The DWORD 0x8000FFFF is stored low byte first, so the left half 0xFFFF comes before the right
  // half 0x8000.
  EXPECT_EQ(sets[0].input, (Bytes{0xFF, 0xFF, 0x00, 0x80}));

  // A marker value: the refused read must leave the caller's variable alone.
  volume = 7;
  EXPECT_EQ(bench.mod(1, MODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(volume, 7u);
  EXPECT_EQ(bench.mod(1, MODM_SETVOLUME, 0, 0), MMSYSERR_BADDEVICEID);
}

// The caller packs param2 with the bank or patch in the high word and the flags in the low word;
// the record sent to the card holds them as two separate DWORDs.
struct CacheCase {
  const char* label;
  UINT message;
  DWORD code;
  DWORD param2;
  DWORD bank;
  DWORD flags;
};

// The bank of 0xFFFF has its top bit set and must arrive as 0x0000FFFF, so it would show a sign
// extension while param2 is split.
const CacheCase kCacheCases[] = {
    {"patches of bank 5, cache all", MODM_CACHEPATCHES, IOCTL_MIDI_CACHE_PATCHES, (5u << 16) | MIDI_CACHE_ALL, 5,
     MIDI_CACHE_ALL},
    {"drum patches of patch 0x23, best fit", MODM_CACHEDRUMPATCHES, IOCTL_MIDI_CACHE_DRUM_PATCHES,
     (0x23u << 16) | MIDI_CACHE_BESTFIT, 0x23, MIDI_CACHE_BESTFIT},
    {"bank 0xFFFF, query", MODM_CACHEPATCHES, IOCTL_MIDI_CACHE_PATCHES, 0xFFFF0000u | MIDI_CACHE_QUERY, 0xFFFF,
     MIDI_CACHE_QUERY},
};

TEST_F(MidiOutTest, PatchCachingSendsTheRecord) {
  open();
  for (const auto& c : kCacheCases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    std::array<WORD, MIDIPATCHSIZE> patches;
    // Each entry differs from the others, from 0x8001 in steps of 3, so a shifted or truncated
    // array would not compare equal.
    for (size_t i = 0; i < patches.size(); ++i) patches[i] = static_cast<WORD>(0x8001 + i * 3);
    ASSERT_EQ(bench.mod(0, c.message, client_, reinterpret_cast<DWORD_PTR>(patches.data()), c.param2),
              MMSYSERR_NOERROR);

    auto sent = bench.trace(out().name(), c.code);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].input.size(), 264u);
    // The layout is the bank in 4 bytes, the flags in 4 and 128 patch words in 256, which makes
    // 264.
    Bytes expected(264);
    std::memcpy(expected.data(), &c.bank, 4);
    std::memcpy(expected.data() + 4, &c.flags, 4);
    std::memcpy(expected.data() + 8, patches.data(), 256);
    EXPECT_EQ(sent[0].input, expected);

    // The card keeps melodic and drum patches apart, so this also checks that the message went to
    // the right store.
    auto cached = c.code == IOCTL_MIDI_CACHE_PATCHES ? out().patches(c.bank) : out().drumPatches(c.bank);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->flags, c.flags);
    EXPECT_EQ(cached->patches, patches);
  }
}

// Reset is left to the card as one state request: the driver plays no bytes of its own, and a
// failure of that request is translated and returned.
TEST_F(MidiOutTest, ResetSendsStateFourAndNoBytes) {
  open();
  EXPECT_EQ(bench.mod(0, MODM_RESET, client_), MMSYSERR_NOERROR);
  auto states = bench.trace(out().name(), IOCTL_MIDI_SET_STATE);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].input, (Bytes{4, 0, 0, 0}));
  EXPECT_EQ(out().resets(), 1u);
  EXPECT_TRUE(plays().empty());

  bench.card().script().fail({out().name(), RequestKind::Control, IOCTL_MIDI_SET_STATE}, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(bench.mod(0, MODM_RESET, client_), MMSYSERR_NOTSUPPORTED);
}

// At MOM_CLOSE the device must still be open: the card has seen no cleanup.
testbench::Bench* gBench = nullptr;
// Starts at -1 so that a callback that never ran cannot pass for one that saw 0 cleanups.
std::atomic<int> gCleanupsAtClose{-1};

// A plain function cannot reach the fixture, hence gBench and the device name written out. It
// counts during the callback, because by the time close() returns the cleanup is in the trace.
void CALLBACK checkOpenAtClose(HDRVR, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  if (message != MOM_CLOSE) return;
  gCleanupsAtClose = static_cast<int>(traceOf(*gBench, u"zkMidiOut0", RequestKind::Cleanup).size());
}

TEST_F(MidiOutTest, CloseCallsBackBeforeTheDeviceCloses) {
  // Must be set before the close, when checkOpenAtClose reads it.
  gBench = &bench;
  open(reinterpret_cast<DWORD_PTR>(&checkOpenAtClose));
  close();
  EXPECT_EQ(gCleanupsAtClose.load(), 0);
  EXPECT_EQ(traceOf(bench, out().name(), RequestKind::Cleanup).size(), 1u);
  // Closing does not reset the device: no state request is sent.
  EXPECT_TRUE(bench.trace(out().name(), IOCTL_MIDI_SET_STATE).empty());
  auto calls = events(bench);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Event{MOM_OPEN, 0, 0}));
  EXPECT_EQ(calls[1], (Event{MOM_CLOSE, 0, 0}));
}

TEST_F(MidiOutTest, CallbacksCarryTheClientsOpenDescription) {
  open();
  auto records = bench.callbacks();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].callback, testbench::Bench::functionCallback());
  // The open flags carry the callback type in their high word, while the callback receives it
  // shifted down to the low word.
  EXPECT_EQ(records[0].flags, DWORD(CALLBACK_FUNCTION >> 16));
  EXPECT_EQ(records[0].device, reinterpret_cast<HDRVR>(kMidiHandle));
  EXPECT_EQ(records[0].instance, kInstance);
  // The callback runs on the thread that made the open call, not on a worker.
  EXPECT_EQ(records[0].threadId, GetCurrentThreadId());

  // The client's handle is opened for reading and writing, overlapped.
  auto creates = traceOf(bench, out().name(), RequestKind::Create);
  // The last create in the trace is the client's; any earlier one would belong to something else,
  // so the test looks at back().
  ASSERT_FALSE(creates.empty());
  EXPECT_EQ(creates.back().access, GENERIC_READ | GENERIC_WRITE);
}

// Covers a whole life of a client, open, send and close, since the open and the close would each
// call back otherwise.
TEST_F(MidiOutTest, NoCallbackWithoutACallback) {
  open(0);
  EXPECT_EQ(send(0x403C90), MMSYSERR_NOERROR);
  close();
  EXPECT_TRUE(bench.callbacks().empty());
}

TEST_F(MidiOutTest, OpenFailuresLeaveNothingBehind) {
  // Both counts are taken before the first attempt, so each failure and the later close can be
  // held against the same baseline.
  size_t handles = bench.liveHandles();
  size_t blocks = winapi::liveHeapBlocks();
  DWORD_PTR other = 0;
  EXPECT_EQ(openClient(bench, false, &other, testbench::Bench::functionCallback(), 1), MMSYSERR_BADDEVICEID);

  winapi::failNth(winapi::Fault::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(openClient(bench, false, &other), MMSYSERR_NOMEM);
  winapi::clearFaults();

  // This open gets further than the one before: its memory is allocated when creating the event
  // fails, so that memory has to be given back.
  winapi::failNth(winapi::Fault::CreateEvent, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(openClient(bench, false, &other), MMSYSERR_NOMEM);
  winapi::clearFaults();

  EXPECT_EQ(other, 0u);
  EXPECT_TRUE(bench.callbacks().empty());
  EXPECT_EQ(bench.liveHandles(), handles);
  EXPECT_EQ(winapi::liveHeapBlocks(), blocks);

  // The device was closed again each time, so it opens now.
  open();
  // The card lets one writer in; the second open hears of it.
  EXPECT_EQ(openClient(bench, false, &other), MMSYSERR_ALLOCATED);
  // One MOM_OPEN, from the client that did open; the refused second open must not send another.
  EXPECT_EQ(bench.callbacks(MOM_OPEN).size(), 1u);
  // A close gives back all that the open took.
  close();
  EXPECT_EQ(bench.liveHandles(), handles);
  EXPECT_EQ(winapi::liveHeapBlocks(), blocks);
}

// Arguments the multimedia layer never passes empty are refused rather than
// followed: nothing reaches the card and no callback is sent.
TEST_F(MidiOutTest, EmptyArgumentsAreRefused) {
  open();
  bench.clearCallbacks();
  bench.card().trace().clear();
  // Prepared and with a nonzero length, so the missing data pointer is the reason for the refusal
  // and not MIDIERR_UNPREPARED.
  MIDIHDR noData{};
  noData.dwBufferLength = 2;
  noData.dwFlags = MHDR_PREPARED;
  MIDIOPENDESC desc = openDesc(testbench::Bench::functionCallback());
  DWORD_PTR other = 0;
  struct Case {
    const char* label;
    UINT message;
    DWORD_PTR user;
    DWORD_PTR param1;
    DWORD_PTR param2;
  };
  // Built after open() because the rows copy client_. Each row lacks one pointer and is otherwise
  // complete, so a wrong status points to the check for that pointer.
  const Case cases[] = {
      {"open without a description", MODM_OPEN, reinterpret_cast<DWORD_PTR>(&other), 0, CALLBACK_FUNCTION},
      {"open without an instance address", MODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION},
      {"capabilities into no buffer", MODM_GETDEVCAPS, 0, 0, sizeof(MIDIOUTCAPSW)},
      {"volume into no variable", MODM_GETVOLUME, 0, 0, 0},
      {"long message without a header", MODM_LONGDATA, client_, 0, sizeof(MIDIHDR)},
      {"long message without data", MODM_LONGDATA, client_, reinterpret_cast<DWORD_PTR>(&noData), sizeof(MIDIHDR)},
      {"patches without an array", MODM_CACHEPATCHES, client_, 0, MIDI_CACHE_ALL},
      {"drum patches without an array", MODM_CACHEDRUMPATCHES, client_, 0, MIDI_CACHE_ALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(bench.mod(0, c.message, c.user, c.param1, c.param2), MMSYSERR_INVALPARAM);
  }
  EXPECT_EQ(other, 0u);
  // A refused message is not marked done, unlike one whose bytes failed to play.
  EXPECT_EQ(DWORD(noData.dwFlags), DWORD(MHDR_PREPARED));
  EXPECT_TRUE(bench.callbacks().empty());
  EXPECT_TRUE(bench.trace(out().name()).empty());
  // Input opens are guarded alike.
  EXPECT_EQ(bench.mid(0, MIDM_OPEN, reinterpret_cast<DWORD_PTR>(&other), 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
  EXPECT_EQ(bench.mid(0, MIDM_GETDEVCAPS, 0, 0, sizeof(MIDIINCAPSW)), MMSYSERR_INVALPARAM);
  EXPECT_EQ(other, 0u);
  EXPECT_TRUE(bench.callbacks().empty());
  // A capabilities request of size 0 copies nothing and needs no buffer.
  EXPECT_EQ(bench.mod(0, MODM_GETDEVCAPS, 0, 0, 0), MMSYSERR_NOERROR);
}

struct UnsupportedCase {
  const char* label;
  bool input;
  UINT message;
};

// Refusing the prepare and unprepare messages is normal: on MMSYSERR_NOTSUPPORTED the multimedia
// layer prepares the header itself. The numbered messages are ones the driver does not handle.
const UnsupportedCase kUnsupported[] = {
    {"MODM_PREPARE", false, MODM_PREPARE},   {"MODM_UNPREPARE", false, MODM_UNPREPARE},
    {"modMessage 0", false, 0},              {"modMessage 14", false, 14},
    {"MIDM_PREPARE", true, MIDM_PREPARE},    {"MIDM_UNPREPARE", true, MIDM_UNPREPARE},
    {"midMessage 0", true, 0},               {"midMessage 63", true, 63},
};

TEST_F(MidiOutTest, UnhandledMessagesAreNotSupported) {
  for (const auto& c : kUnsupported) {
    SCOPED_TRACE(c.label);
    DWORD result = c.input ? bench.mid(0, c.message, 0, 0, 0) : bench.mod(0, c.message, 0, 0, 0);
    EXPECT_EQ(result, MMSYSERR_NOTSUPPORTED);
  }
  EXPECT_TRUE(bench.callbacks().empty());
}

// Chosen: the messages of one client are serialised, so a long message from
// one thread is never interleaved with another thread's bytes.
TEST_F(MidiOutTest, SeveralThreadsOnOneClientKeepEachMessageWhole) {
  open();
  out().clearPlayed();
  // Each round plays 6 bytes of long message and 3 of short, so 4 threads with 40 rounds give 1440
  // bytes.
  constexpr int kThreads = 4, kMessages = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        // The thread and round numbers appear twice, so a message mixed with another thread's
        // bytes would not match. Both stay below 0x80 and are therefore data bytes.
        Bytes data = {0xF0, uint8_t(t), uint8_t(i), uint8_t(t), uint8_t(i), 0xF7};
        MIDIHDR header{};
        header.lpData = reinterpret_cast<LPSTR>(data.data());
        header.dwBufferLength = static_cast<DWORD>(data.size());
        header.dwFlags = MHDR_PREPARED;
        EXPECT_EQ(bench.mod(0, MODM_LONGDATA, client_, reinterpret_cast<DWORD_PTR>(&header), sizeof header),
                  MMSYSERR_NOERROR);
        // Starts with a status byte, 0x90 to 0x93 by thread, so its length does not depend on the
        // running status that another thread left on the shared client.
        EXPECT_EQ(send(0x403C90u | t), MMSYSERR_NOERROR);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  Bytes played = out().played();
  ASSERT_EQ(played.size(), size_t(kThreads * kMessages * 9));
  // The round expected next from each thread. The threads may interleave in any order, but the
  // messages of one thread must keep theirs.
  std::vector<int> next(kThreads, 0);
  // Walks the stream message by message, 6 bytes after 0xF0 and 3 after a note-on. A split message
  // would put some other byte where a status is expected.
  for (size_t at = 0; at < played.size();) {
    SCOPED_TRACE(at);
    if (played[at] == 0xF0) {
      // Checked before the message is cut out, so that the range cannot run past the end.
      ASSERT_LE(at + 6, played.size());
      uint8_t t = played[at + 1], i = played[at + 2];
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(Bytes(played.begin() + at, played.begin() + at + 6), (Bytes{0xF0, t, i, t, i, 0xF7}));
      EXPECT_EQ(i, next[t]++);
      at += 6;
    } else {
      ASSERT_EQ(played[at] & 0xF0, 0x90);
      at += 3;
    }
  }
  EXPECT_EQ(bench.callbacks(MOM_DONE).size(), size_t(kThreads * kMessages));
}

}  // namespace
