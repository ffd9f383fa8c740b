// The mixer record: created at the first message that needs it, from a
// configuration block read with a size request then a block request, and only
// when every table of the block lies inside it.
#include "tests/mixer/mixer_helpers.h"

#include <thread>

namespace mixertest {
namespace {

using MixerDataTest = MixerTest;

// An empty trace shows that neither message opened the mixer or sent it a request. Device 5 also
// gets success for MXDM_INIT although one device is counted, so this message is answered without a
// check of the index.
TEST_F(MixerDataTest, InitAndCountNeverCreateTheRecord) {
  EXPECT_EQ(bench.mxd(0, MXDM_INIT), MMSYSERR_NOERROR);
  EXPECT_EQ(bench.mxd(0, MXDM_GETNUMDEVS), 1u);
  EXPECT_EQ(bench.mxd(5, MXDM_INIT), MMSYSERR_NOERROR);
  EXPECT_TRUE(bench.trace(kMixer).empty());

  MIXERCAPSW caps{};
  // With one device the first bad index is 1. The index is judged before the message: 0x4321 gives
  // MMSYSERR_BADDEVICEID on device 1 but MMSYSERR_NOTSUPPORTED on device 0.
  EXPECT_EQ(bench.mxd(1, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(bench.mxd(1, 0x4321), MMSYSERR_BADDEVICEID);
  EXPECT_TRUE(bench.trace(kMixer).empty());
  // A message outside the set still creates the record, then is refused.
  EXPECT_EQ(bench.mxd(0, 0x4321), MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(configReads(), 2u);
}

TEST_F(MixerDataTest, ReadsTheSizeThenTheBlockOnce) {
  MIXERCAPSW caps{};
  ASSERT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_NOERROR);
  // The second message must be served from the kept record, so the trace below still holds two
  // reads, not four.
  ASSERT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_NOERROR);
  auto reads = bench.trace(kMixer, IOCTL_MIX_GET_CONFIGURATION);
  ASSERT_EQ(reads.size(), 2u);
  // The size request has room for one DWORD, and the block request for exactly the number of bytes
  // it announced.
  EXPECT_EQ(reads[0].outputSize, 4u);
  EXPECT_EQ(reads[1].outputSize, mixer().configuration().size());
  // One open, for reading and writing, kept.
  auto opens = bench.trace(kMixer);
  EXPECT_EQ(std::count_if(opens.begin(), opens.end(), [](auto& e) { return e.kind == winapi::RequestKind::Create; }),
            1);
  // The list holds all entries for the mixer, not just opens, so this also requires the open to be
  // the first of them.
  EXPECT_EQ(opens[0].access, DWORD(GENERIC_READ | GENERIC_WRITE));
}

TEST_F(MixerDataTest, SizeAnswerWithAnErrorButFourBytesIsTaken) {
  // The second field is the error of the size request. Here it comes with the four bytes filled
  // in, so creation goes on to the block; the same field with ERROR_GEN_FAILURE and no data stops
  // it after one read in the table below.
  mixer().setConfigAnswer({std::nullopt, ERROR_MORE_DATA, 0, 0});
  MIXERCAPSW caps{};
  EXPECT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_NOERROR);
  EXPECT_EQ(caps.cDestinations, 2u);
  EXPECT_EQ(configReads(), 2u);
}

// Each row stands up a machine of its own.
TEST(MixerCreationTest, FailedCreationIsRefusedAndTriedAgain) {
  struct Case {
    const char* label;
    card::ConfigAnswer answer;
    // One read means the size answer itself was turned down, two that the block was asked for and
    // then refused. A size of 16 is below the 32-byte header and ends at one; 4096 is plausible,
    // so it is found out at the second read.
    size_t reads;  // configuration requests of the failed attempt
  };
  const Case cases[] = {
      {"size refused without data", {std::nullopt, ERROR_GEN_FAILURE, 0, 0}, 1},
      {"second read short, no error", {std::nullopt, 0, 4, 0}, 2},
      {"second read fails", {std::nullopt, 0, 0, ERROR_GEN_FAILURE}, 2},
      {"announced size larger than the block", {DWORD(4096), 0, 0, 0}, 2},
      {"announced size below a header", {DWORD(16), 0, 0, 0}, 1},
      {"announced size absurd", {DWORD(0xFFFFFFF0), 0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench fresh;
    auto& device = fresh.card().as<card::MixerDevice>(card::DeviceType::Mixer);
    device.setConfigAnswer(c.answer);
    // Counted after the bench is built and before its first message, so a difference later can
    // come only from the failed attempt.
    size_t blocks = winapi::liveHeapBlocks();
    MIXERCAPSW caps{};
    EXPECT_EQ(fresh.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(fresh.trace(kMixer, IOCTL_MIX_GET_CONFIGURATION).size(), c.reads);
    // Nothing kept: no record, no open handle.
    EXPECT_EQ(winapi::liveHeapBlocks(), blocks);
    auto entries = fresh.trace(kMixer);
    EXPECT_EQ(entries.back().kind, winapi::RequestKind::Cleanup);

    // A default answer makes the card behave again. The trace keeps growing, so a row with one
    // failed read must now show 1 + 2 = 3, which proves that the failure was not remembered.
    device.setConfigAnswer({});
    EXPECT_EQ(fresh.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(fresh.trace(kMixer, IOCTL_MIX_GET_CONFIGURATION).size(), c.reads + 2);
  }
}

TEST_F(MixerDataTest, EmptyConfigurationHasNoLinesOrControls) {
  // A header alone: its first DWORD is the block size, 32, and the destination, line and control
  // counts at 20, 24 and 28 stay zero.
  std::vector<uint8_t> bytes(32, 0);
  put<DWORD>(bytes, 0, 32);
  mixer().setConfiguration(bytes);
  MIXERCAPSW caps{};
  ASSERT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_NOERROR);
  EXPECT_EQ(caps.cDestinations, 0u);
  MIXERLINEW line{};
  EXPECT_EQ(lineInfo(&line, MIXER_GETLINEINFOF_LINEID), MIXERR_INVALLINE);
  EXPECT_EQ(lineInfo(&line, MIXER_GETLINEINFOF_DESTINATION), MIXERR_INVALLINE);
  MIXERCONTROLW control{};
  MIXERLINECONTROLSW query{sizeof query, 0, {0}, 0, sizeof control, &control};
  EXPECT_EQ(controls(&query, MIXER_GETLINECONTROLSF_ONEBYID), MIXERR_INVALCONTROL);
  // Listing all controls starts from a line, so the missing line is reported; the query by id
  // above reports the missing control.
  EXPECT_EQ(controls(&query, MIXER_GETLINECONTROLSF_ALL), MIXERR_INVALLINE);
  DWORD v = 0;
  auto d = details(0, 1, 0, &v, 4);
  EXPECT_EQ(getDetails(&d), MIXERR_INVALCONTROL);
}

// Blocks that would have a query read outside them.
std::vector<uint8_t> base() {
  using namespace card;
  // The size is 32 + 2 * 28 + 2 * 68 = 224 bytes, and the edits below rely on these record sizes.
  return block(layout({line(0, 0, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 2, {control(MIXERCONTROL_CONTROLTYPE_VOLUME)}),
                       line(0, 0, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, 2,
                            {control(MIXERCONTROL_CONTROLTYPE_MUTE, MIXERCONTROL_CONTROLF_UNIFORM)})}));
}

TEST(MixerCreationTest, InconsistentConfigurationsAreRefused) {
  struct Case {
    const char* label;
    // The wrapping counts are picked so that 32-bit products look small: 0x0924924A * 28 is 2^32 +
    // 24 and 0x03C3C3C4 * 68 is 2^32 + 16. A size check must therefore not multiply in 32 bits.
    void (*edit)(std::vector<uint8_t>&);
  };
  // Layout of base(): header 32, lines at 32 and 60, controls at 88 and 156; 224 bytes.
  const Case cases[] = {
      {"line table past the end", [](auto& b) { put<DWORD>(b, 24, 3); }},
      {"control table past the end", [](auto& b) { put<DWORD>(b, 28, 3); }},
      {"line count wraps 32 bits", [](auto& b) { put<DWORD>(b, 24, 0x0924924A); }},
      {"control count wraps 32 bits", [](auto& b) { put<DWORD>(b, 28, 0x03C3C3C4); }},
      {"more destinations than lines", [](auto& b) { put<DWORD>(b, 20, 3); }},
      {"control names a line past the table", [](auto& b) { b[88 + 8] = 2; }},
      {"line claims a control it has not", [](auto& b) { b[32 + 4] = 2; }},
      {"line owns a control it does not count", [](auto& b) { b[60 + 4] = 0; }},
      {"list text past the end", [](auto& b) {
         put<DWORD>(b, 88 + 4, MIXERCONTROL_CONTROLF_MULTIPLE);
         b[88 + 9] = 3;
         // Two channels of three items at 12 bytes need 72 bytes. Starting at 224 - 72 + 4 = 156,
         // the table would end at 228, four bytes too far.
         put<DWORD>(b, 88 + 64, 224 - 2 * 3 * 12 + 4);
       }},
      {"list text offset wraps 32 bits", [](auto& b) { put<DWORD>(b, 88 + 64, 0xFFFFFFF8); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench fresh;
    auto bytes = base();
    // The edits use fixed offsets, so a changed layout must stop here before they hit the wrong
    // fields.
    ASSERT_EQ(bytes.size(), 224u);
    c.edit(bytes);
    fresh.card().as<card::MixerDevice>(card::DeviceType::Mixer).setConfiguration(bytes);
    MIXERCAPSW caps{};
    EXPECT_EQ(fresh.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_BADDEVICEID);
  }
  // The unedited block is accepted, with a list text table that just fits.
  Bench bench;
  auto bytes = base();
  put<DWORD>(bytes, 88 + 4, MIXERCONTROL_CONTROLF_MULTIPLE);
  bytes[88 + 9] = 3;
  // The same table at 152 ends at exactly 224 and passes, which pins the limit from the other
  // side.
  put<DWORD>(bytes, 88 + 64, 224 - 2 * 3 * 12);
  bench.card().as<card::MixerDevice>(card::DeviceType::Mixer).setConfiguration(bytes);
  MIXERCAPSW caps{};
  EXPECT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps), MMSYSERR_NOERROR);
}

TEST_F(MixerDataTest, TwoThreadsFirstMessagesMakeOneRecord) {
  // The first creation is held in its size request while the second thread arrives.
  bench.card().script().pend({kMixer, winapi::RequestKind::Control, IOCTL_MIX_GET_CONFIGURATION}, 1);
  // 99 is no expected result, so a thread that left its slot unwritten cannot pass for
  // MMSYSERR_NOERROR, which is 0.
  DWORD results[2] = {99, 99};
  std::thread first([&] {
    MIXERCAPSW caps{};
    results[0] = bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&caps), sizeof caps);
  });
  while (bench.card().script().heldCount() == 0) std::this_thread::yield();
  std::thread second([&] {
    MIXERLINEW line{};
    line.dwLineID = kWaveLine;
    results[1] = lineInfo(&line, MIXER_GETLINEINFOF_LINEID);
  });
  // Started once a request is held, the second thread may reach the driver before or after this
  // release; the results must be the same in both cases.
  bench.card().script().release();
  first.join();
  second.join();
  EXPECT_EQ(results[0], MMSYSERR_NOERROR);
  EXPECT_EQ(results[1], MMSYSERR_NOERROR);
  // One size read and one block read; a second record would have doubled them.
  EXPECT_EQ(configReads(), 2u);
}

}  // namespace
}  // namespace mixertest
