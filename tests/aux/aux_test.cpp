// The auxiliary audio device through auxMessage: count, capabilities with the
// name from the language module, and left/right volume.
#include "core/kernel.h"
#include "lang/string_ids.h"
#include "tests/testbench/testbench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

using testbench::Bench;
using winapi::RequestKind;

// Sends messages to the auxiliary device through the bench and checks both ends: the status and
// data the caller gets, and the requests and volume record on the card's side. Buffers are filled
// with a marker beforehand, so a missing or stray write shows. Tests that count requests rely on
// the trace holding only their own, so it is cleared wherever earlier requests would be counted
// too.
DWORD_PTR ptr(const void* p) { return reinterpret_cast<DWORD_PTR>(p); }

// Lays out the input expected in a set-volume request: left in bytes 0 to 3, right in bytes 4 to
// 7, in the host's byte order.
std::vector<uint8_t> volumeBytes(DWORD left, DWORD right) {
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &left, 4);
  std::memcpy(bytes.data() + 4, &right, 4);
  return bytes;
}

// The test framework builds a new fixture for each test, so volume records, scripted failures and
// traces do not carry over from one test to the next.
class AuxTest : public ::testing::Test {
 protected:
  Bench bench;
};

TEST_F(AuxTest, CountsTheAuxiliaryDevices) {
  EXPECT_EQ(bench.aux(0, AUXDM_GETNUMDEVS), 1u);
  // The count is answered without a single request to a device.
  EXPECT_TRUE(bench.trace().empty());
}

TEST_F(AuxTest, SetVolumePutsEachChannelInTheUpperHalf) {
  struct Case {
    const char* label;
    DWORD_PTR volume;
    DWORD left, right;
  };
  // The low word of the message is the left channel and the high word the right. 0x12345678 splits
  // into 0x5678 and 0x1234, which the card gets as 0x56780000 and 0x12340000.
  const Case cases[] = {
      {"left full, right silent", 0x0000FFFF, 0xFFFF0000, 0},
      {"right full, left silent", 0xFFFF0000, 0, 0xFFFF0000},
      {"both differ", 0x12345678, 0x56780000, 0x12340000},
      {"bits above 32 ignored", DWORD_PTR(0xABCD00000000FFFFull), 0xFFFF0000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the single request expected below would be counted together with those of
    // earlier cases.
    bench.card().trace().clear();
    EXPECT_EQ(bench.aux(0, AUXDM_SETVOLUME, 0, c.volume), MMSYSERR_NOERROR);
    auto sent = bench.trace(u"zkAux0", IOCTL_AUX_SET_VOLUME);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input, volumeBytes(c.left, c.right));
    EXPECT_EQ(bench.card().aux().volumeRecord(), std::make_pair(c.left, c.right));
  }
}

TEST_F(AuxTest, GetVolumeTakesTheUpperHalves) {
  struct Case {
    const char* label;
    DWORD left, right;
    DWORD volume;
  };
  // In the first case left is 100 and right 200 in the upper halves, so the answer is 200 * 65536
  // + 100. The 7 and 0xFFFF below them are dropped, not rounded: a lower half of 0xFFFF alone
  // still reads as 0.
  const Case cases[] = {
      {"lower halves ignored", (100u << 16) | 7, (200u << 16) | 0xFFFF, 200u * 65536 + 100},
      {"full scale", 0xFFFF0000, 0xFFFF0000, 0xFFFFFFFF},
      {"silent", 0x0000FFFF, 0x00001234, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.card().aux().setVolumeRecord(c.left, c.right);
    DWORD volume = 0xDEADBEEF;
    EXPECT_EQ(bench.aux(0, AUXDM_GETVOLUME, 0, ptr(&volume)), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, c.volume);
  }
}

TEST_F(AuxTest, VolumeRoundTrips) {
  for (DWORD volume : {0x00000000u, 0xFFFFFFFFu, 0x8000C000u, 0x0001FFFEu}) {
    SCOPED_TRACE(volume);
    ASSERT_EQ(bench.aux(0, AUXDM_SETVOLUME, 0, volume), MMSYSERR_NOERROR);
    // The complement differs from the expected value in every bit, so a read that writes nothing,
    // or only one half, fails the comparison.
    DWORD read = ~volume;
    ASSERT_EQ(bench.aux(0, AUXDM_GETVOLUME, 0, ptr(&read)), MMSYSERR_NOERROR);
    EXPECT_EQ(read, volume);
  }
}

TEST_F(AuxTest, FailingRequestAnswersItsStatusAndLeavesTheValue) {
  struct Case {
    const char* label;
    RequestKind kind;
    DWORD error;
    MMRESULT status;
  };
  // Control cases fail after the device was opened, when there is a handle to close; Create cases
  // fail the open itself, so there is none.
  const Case cases[] = {
      {"request not supported", RequestKind::Control, ERROR_NOT_SUPPORTED, MMSYSERR_NOTSUPPORTED},
      {"request with a short buffer", RequestKind::Control, ERROR_INSUFFICIENT_BUFFER, MMSYSERR_INVALPARAM},
      {"request fails otherwise", RequestKind::Control, ERROR_GEN_FAILURE, MMSYSERR_ERROR},
      {"device busy", RequestKind::Create, ERROR_BUSY, MMSYSERR_ALLOCATED},
      {"access denied", RequestKind::Create, ERROR_ACCESS_DENIED, MMSYSERR_BADDEVICEID},
  };
  // The set below would turn this record into 0x44440000 and 0x33330000 if it got through, so a
  // leaked write cannot pass unnoticed.
  bench.card().aux().setVolumeRecord(0x11110000, 0x22220000);
  size_t handles = bench.liveHandles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The rule names no control code, because the three messages below use different ones and each
    // must fail.
    bench.card().script().fail({u"zkAux0", c.kind, std::nullopt}, c.error, 3);

    DWORD volume = 0xDEADBEEF;
    EXPECT_EQ(bench.aux(0, AUXDM_GETVOLUME, 0, ptr(&volume)), c.status);
    EXPECT_EQ(volume, 0xDEADBEEFu);

    EXPECT_EQ(bench.aux(0, AUXDM_SETVOLUME, 0, 0x33334444), c.status);
    EXPECT_EQ(bench.card().aux().volumeRecord(), std::make_pair(DWORD(0x11110000), DWORD(0x22220000)));

    uint8_t caps[80];
    std::memset(caps, 0xA5, sizeof caps);
    EXPECT_EQ(bench.aux(0, AUXDM_GETDEVCAPS, 0, ptr(caps), sizeof caps), c.status);
    EXPECT_TRUE(std::all_of(caps, caps + sizeof caps, [](uint8_t b) { return b == 0xA5; }));

    // A rule left over from this case would disturb the next one, which expects another status.
    bench.card().script().clear();
    // Every handle was closed again, failure or not.
    EXPECT_EQ(bench.liveHandles(), handles);
  }
}

// Gets the expected record straight from the device and the name straight from the language
// module, so the expectation does not come from the message handling under test.
class AuxCapsTest : public AuxTest {
 protected:
  // The record as the card sends it, and the product name the language module has.
  void SetUp() override {
    HANDLE device = CreateFileW(u"\\\\.\\zkAux0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DWORD returned;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_AUX_GET_CAPABILITIES, nullptr, 0, &sent, sizeof sent, &returned,
                                nullptr));
    CloseHandle(device);
    HMODULE lang = LoadLibraryW(u"qlres32.dll");
    ASSERT_NE(lang, nullptr);
    // The size of 32 includes the terminator. A missing string gives 0, which stops the test here
    // instead of comparing against an empty name.
    ASSERT_GT(LoadStringW(lang, IDS_PRODUCT_AUX, name, 32), 0);
    FreeLibrary(lang);
    // The open, request and close made above would otherwise count among the three requests per
    // message that the test checks.
    bench.card().trace().clear();
  }

  AUXCAPSW sent{};
  // Zeroed because all 32 characters go into the expected record, so the padding after the text is
  // compared as well.
  WCHAR name[32] = {};
};

TEST_F(AuxCapsTest, CopiesAtMostTheRecordWithTheNameFromTheLanguageModule) {
  struct Case {
    const char* label;
    DWORD size;
    DWORD copied;
  };
  const Case cases[] = {
      {"smaller buffer", 10, 10},
      {"exact size", 80, 80},
      {"larger buffer", 200, 80},
      {"empty buffer", 0, 0},
  };
  // Everything except the name must arrive as the card sent it; only the name field is replaced.
  AUXCAPSW expected = sent;
  std::memcpy(reinterpret_cast<BYTE*>(&expected) + CAPS_PNAME_OFFSET, name, sizeof name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t buffer[200];
    std::memset(buffer, 0xA5, sizeof buffer);
    EXPECT_EQ(bench.aux(0, AUXDM_GETDEVCAPS, 0, ptr(buffer), c.size), MMSYSERR_NOERROR);
    EXPECT_EQ(std::memcmp(buffer, &expected, c.copied), 0);
    // Bytes past the copied part keep the marker: with a 200-byte buffer 80 are written and 120
    // stay, and with size 0 nothing is written although the message succeeds.
    EXPECT_TRUE(std::all_of(buffer + c.copied, buffer + sizeof buffer, [](uint8_t b) { return b == 0xA5; }));
  }
  // Each message opened the device for reading alone, asked once, and closed it.
  auto trace = bench.trace(u"zkAux0");
  // Four cases with an open, a request and a close each make 12 entries, so no handle is kept from
  // one message to the next.
  ASSERT_EQ(trace.size(), 3 * std::size(cases));
  for (size_t i = 0; i < trace.size(); i += 3) {
    EXPECT_EQ(trace[i].kind, RequestKind::Create);
    EXPECT_EQ(trace[i].access, GENERIC_READ);
    EXPECT_EQ(trace[i + 1].code, DWORD(IOCTL_AUX_GET_CAPABILITIES));
    // The full 80 bytes are requested even when the caller takes 10 or none; the record is cut to
    // the caller's size afterwards.
    EXPECT_EQ(trace[i + 1].outputSize, 80u);
    EXPECT_EQ(trace[i + 2].kind, RequestKind::Cleanup);
  }
}

TEST_F(AuxTest, UnknownMessagesBadIndexesAndNoBufferTouchNoDevice) {
  uint8_t buffer[80];
  std::memset(buffer, 0xA5, sizeof buffer);
  DWORD volume = 0xDEADBEEF;
  struct Case {
    const char* label;
    UINT device;
    UINT message;
    DWORD_PTR p1, p2;
    DWORD status;
  };
  // The unknown messages go to device 0, which exists, so their status comes from the message
  // alone. The index -1 becomes the largest UINT and is refused like index 1.
  const Case cases[] = {
      {"message 7", 0, 7, ptr(buffer), sizeof buffer, MMSYSERR_NOTSUPPORTED},
      {"message 0", 0, 0, 0, 0, MMSYSERR_NOTSUPPORTED},
      {"message 2", 0, 2, 0, 0, MMSYSERR_NOTSUPPORTED},
      {"capabilities of device 1", 1, AUXDM_GETDEVCAPS, ptr(buffer), sizeof buffer, MMSYSERR_BADDEVICEID},
      {"volume of device 1", 1, AUXDM_GETVOLUME, ptr(&volume), 0, MMSYSERR_BADDEVICEID},
      {"set volume of device 1", 1, AUXDM_SETVOLUME, 0x12345678, 0, MMSYSERR_BADDEVICEID},
      {"device id -1", UINT(-1), AUXDM_GETVOLUME, ptr(&volume), 0, MMSYSERR_BADDEVICEID},
      // Refused before the device is opened, rather than written through.
      {"capabilities into no buffer", 0, AUXDM_GETDEVCAPS, 0, sizeof buffer, MMSYSERR_INVALPARAM},
      {"volume into no address", 0, AUXDM_GETVOLUME, 0, 0, MMSYSERR_INVALPARAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(bench.aux(c.device, c.message, 0, c.p1, c.p2), c.status);
  }
  // The trace is not cleared between cases, so this one check covers them all.
  EXPECT_TRUE(bench.trace().empty());
  EXPECT_EQ(volume, 0xDEADBEEFu);
  EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](uint8_t b) { return b == 0xA5; }));
}

// No buffer is refused only when bytes would be copied into it, and only for
// a device that exists: the device is looked up first.
TEST_F(AuxTest, CapabilitiesWithoutABufferAfterTheDeviceLookup) {
  struct Case {
    const char* label;
    UINT device;
    DWORD size;
    DWORD status;
    bool asked;  // the card is asked for the record
  };
  // With size 0 the card is still asked once, though nothing is copied. A missing device wins over
  // a missing buffer: device 1 with 80 bytes answers a bad device id, not a bad parameter.
  const Case cases[] = {
      {"no buffer, nothing to copy", 0, 0, MMSYSERR_NOERROR, true},
      {"no buffer, bytes to copy", 0, 80, MMSYSERR_INVALPARAM, false},
      {"missing device, no buffer", 1, 80, MMSYSERR_BADDEVICEID, false},
      {"missing device, no buffer, nothing to copy", 1, 0, MMSYSERR_BADDEVICEID, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.card().trace().clear();
    EXPECT_EQ(bench.aux(c.device, AUXDM_GETDEVCAPS, 0, 0, c.size), c.status);
    EXPECT_EQ(bench.trace(u"zkAux0", IOCTL_AUX_GET_CAPABILITIES).size(), c.asked ? 1u : 0u);
  }
}

// The card's string id, whatever it is, becomes the language module's text.
TEST_F(AuxTest, CapabilitiesNameTheCardsStringId) {
  struct Case {
    const char* label;
    DWORD id;
  };
  const Case cases[] = {{"the wave output's name", IDS_PRODUCT_WAVE_OUT}, {"no id", 0}, {"an id the module lacks", 54321}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench.card().aux().setProductStringId(c.id);
    // Stays empty for id 0, which skips the lookup. The result of LoadStringW is not asserted,
    // since for 54321 finding no text is the expected outcome.
    WCHAR expected[32] = {};
    if (c.id != 0) {
      HMODULE lang = LoadLibraryW(u"qlres32.dll");
      ASSERT_NE(lang, nullptr);
      LoadStringW(lang, c.id, expected, 32);
      FreeLibrary(lang);
    }
    AUXCAPSW caps;
    std::memset(&caps, 0xA5, sizeof caps);
    ASSERT_EQ(bench.aux(0, AUXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(std::u16string(caps.szPname), std::u16string(expected));
    // From the end of the text on, all remaining characters must be zero; with an empty name that
    // is all 32, so none of the 0xA5 fill may survive.
    EXPECT_TRUE(std::all_of(caps.szPname + std::char_traits<char16_t>::length(expected), caps.szPname + 32,
                            [](WCHAR w) { return w == 0; }));
  }
}

TEST_F(AuxTest, MessagesFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4, kRounds = 50;
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the counts are read only
  // after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        DWORD volume = 0;
        AUXCAPSW caps;
        // Thread t writes t + 1 to both channels, for example 0x00030003 for t = 2. Another thread
        // may overwrite it before the read, so the check below accepts any equal pair from 1 to 4;
        // unequal halves would mean two writes were mixed.
        if (bench.aux(0, AUXDM_SETVOLUME, 0, 0x00010001u * DWORD(t + 1)) != MMSYSERR_NOERROR) failures[t]++;
        if (bench.aux(0, AUXDM_GETVOLUME, 0, ptr(&volume)) != MMSYSERR_NOERROR) failures[t]++;
        // Whatever thread set it last, both channels carry one thread's value.
        if (LOWORD(volume) != HIWORD(volume) || LOWORD(volume) == 0 || LOWORD(volume) > kThreads) failures[t]++;
        if (bench.aux(0, AUXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps) != MMSYSERR_NOERROR) failures[t]++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
