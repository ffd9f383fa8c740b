// Mixer queries through mxdMessage: capabilities, lines, controls, values,
// list texts and writes, with the order in which requests are refused.
#include "tests/mixer/mixer_helpers.h"

#include <array>
#include <atomic>
#include <thread>

namespace mixertest {
namespace {

using MixerQueryTest = MixerTest;

// The copy length is the smaller of the caller's size and the 80 bytes of MIXERCAPSW. The full
// read comes first because its result is the reference for the partial reads below.
TEST_F(MixerQueryTest, CapabilitiesCopyOnlyWhatFits) {
  MIXERCAPSW full{};
  ASSERT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(&full), sizeof full), MMSYSERR_NOERROR);
  EXPECT_EQ(full.wMid, 0x0180);
  EXPECT_EQ(full.wPid, 0x8044);
  EXPECT_EQ(full.vDriverVersion, 0x0400u);
  EXPECT_EQ(narrow(full.szPname, MAXPNAMELEN), "VelaTone Mixer");
  EXPECT_EQ(full.cDestinations, 2u);

  std::array<uint8_t, 100> bytes;
  // The 0xEE filler marks bytes the driver did not touch. The array is longer than the 80-byte
  // structure, so a write past either limit shows up as a changed byte.
  bytes.fill(0xEE);
  ASSERT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(bytes.data()), 40), MMSYSERR_NOERROR);
  EXPECT_EQ(std::memcmp(bytes.data(), &full, 40), 0);
  EXPECT_TRUE(std::all_of(bytes.begin() + 40, bytes.end(), [](uint8_t b) { return b == 0xEE; }));
  // The stated size of 200 is larger than the structure, so the copy stops at 80 bytes and byte 80
  // keeps its filler.
  ASSERT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, ptr(bytes.data()), 200), MMSYSERR_NOERROR);
  EXPECT_EQ(std::memcmp(bytes.data(), &full, 80), 0);
  EXPECT_EQ(bytes[80], 0xEE);
  // A null buffer is refused even though the size of 80 is right.
  EXPECT_EQ(bench.mxd(0, MXDM_GETDEVCAPS, 0, 0, 80), MMSYSERR_INVALPARAM);
}

TEST_F(MixerQueryTest, LineByIdCarriesTheTableAndTheCardsStatus) {
  // The status is set on the card first, so that fdwLine below can be told apart from the fixed
  // table data. The speakers, whose status is left alone here, report ACTIVE instead.
  mixer().setLineStatus(kWaveLine, MIXERLINE_LINEF_SOURCE);
  MIXERLINEW line = lineById(kWaveLine);
  EXPECT_EQ(line.cbStruct, sizeof(MIXERLINEW));
  EXPECT_EQ(line.dwDestination, 0u);
  EXPECT_EQ(line.dwSource, 0u);
  EXPECT_EQ(line.dwLineID, DWORD(kWaveLine));
  EXPECT_EQ(line.fdwLine, DWORD(MIXERLINE_LINEF_SOURCE));
  EXPECT_EQ(line.dwComponentType, DWORD(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT));
  EXPECT_EQ(line.cChannels, 2u);
  EXPECT_EQ(line.cControls, 2u);
  EXPECT_EQ(narrow(line.szShortName, 16), "Wave");
  EXPECT_EQ(narrow(line.szName, 64), "Wave Output");
  EXPECT_EQ(line.Target.dwType, DWORD(MIXERLINE_TARGETTYPE_WAVEOUT));
  EXPECT_EQ(line.Target.wPid, 0x8041);
  EXPECT_EQ(line.Target.wMid, 0x0180);
  EXPECT_EQ(line.Target.vDriverVersion, 0x0400u);
  EXPECT_EQ(narrow(line.Target.szPname, 32), "VelaTone Wave Out");
  // The trace is read before the speakers are queried, because back() must still be the request
  // for the wave line. Its input is the line id alone, as a four-byte little-endian DWORD.
  auto asked = bench.trace(kMixer, IOCTL_MIX_GET_LINE_DATA);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().input, std::vector<uint8_t>({kWaveLine, 0, 0, 0}));

  // Six connections agree with source indexes 0 to 5 of destination 0, the last of which the next
  // test finds as the aux line.
  MIXERLINEW speakers = lineById(kSpeakers);
  EXPECT_EQ(speakers.cConnections, 6u);
  EXPECT_EQ(speakers.fdwLine, DWORD(MIXERLINE_LINEF_ACTIVE));
}

TEST_F(MixerQueryTest, LineQueriesFindTheirLine) {
  struct Case {
    const char* label;
    DWORD flags;
    // Sets just the fields that the row's query type searches by; the rest of the structure stays
    // zero. The lambdas capture nothing, which lets them convert to a plain function pointer.
    void (*fill)(MIXERLINEW&);
    DWORD status;
    // Compared only when status is 0; refused rows carry a 0 that is not checked.
    DWORD lineId;
  };
  const Case cases[] = {
      {"destination 1", MIXER_GETLINEINFOF_DESTINATION, [](MIXERLINEW& l) { l.dwDestination = 1; }, 0, kRecording},
      {"destination past the last", MIXER_GETLINEINFOF_DESTINATION, [](MIXERLINEW& l) { l.dwDestination = 2; },
       MIXERR_INVALLINE, 0},
      // Line 0 is destination 0 with source index 0 too; only sources are searched.
      {"source 0 of destination 0", MIXER_GETLINEINFOF_SOURCE,
       [](MIXERLINEW& l) { l.dwDestination = 0, l.dwSource = 0; }, 0, kWaveLine},
      {"source 5 of destination 0", MIXER_GETLINEINFOF_SOURCE,
       [](MIXERLINEW& l) { l.dwDestination = 0, l.dwSource = 5; }, 0, kAuxLine},
      {"source 4 of destination 1", MIXER_GETLINEINFOF_SOURCE,
       [](MIXERLINEW& l) { l.dwDestination = 1, l.dwSource = 4; }, 0, 12},
      {"source past the last", MIXER_GETLINEINFOF_SOURCE, [](MIXERLINEW& l) { l.dwDestination = 1, l.dwSource = 5; },
       MIXERR_INVALLINE, 0},
      {"line id equal to the number of lines", MIXER_GETLINEINFOF_LINEID, [](MIXERLINEW& l) { l.dwLineID = kLines; },
       MIXERR_INVALLINE, 0},
      {"last line id", MIXER_GETLINEINFOF_LINEID, [](MIXERLINEW& l) { l.dwLineID = kLines - 1; }, 0, kLines - 1},
      {"component type, first of two", MIXER_GETLINEINFOF_COMPONENTTYPE,
       [](MIXERLINEW& l) { l.dwComponentType = MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY; }, 0, kAuxLine},
      {"component type absent", MIXER_GETLINEINFOF_COMPONENTTYPE,
       [](MIXERLINEW& l) { l.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_HEADPHONES; }, MIXERR_INVALLINE, 0},
      {"query type from the low 4 bits", 0xFFF0 | MIXER_GETLINEINFOF_LINEID, [](MIXERLINEW& l) { l.dwLineID = 3; },
       0, 3},
      {"query type 5", 5, [](MIXERLINEW& l) {}, MMSYSERR_NOTSUPPORTED, 0},
      {"query type 15, line id out of range", 15, [](MIXERLINEW& l) { l.dwLineID = 999; }, MMSYSERR_NOTSUPPORTED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MIXERLINEW line{};
    line.cbStruct = sizeof line;
    c.fill(line);
    EXPECT_EQ(lineInfo(&line, c.flags), c.status);
    if (c.status == 0) {
      EXPECT_EQ(line.dwLineID, c.lineId);
    }
  }
}

// Each refused row changes one field of the first row, so the refusal can be traced to that field.
// The first row differs from the stored name in letter case alone and must still match.
TEST_F(MixerQueryTest, TargetQueryMatchesIdentityAndNameWithoutCase) {
  struct Case {
    const char* label;
    WORD mid;
    DWORD version;
    WORD pid;
    DWORD type;
    const char16_t* name;
    DWORD status;
  };
  const Case cases[] = {
      {"wave output", 0x0180, 0x0400, 0x8041, MIXERLINE_TARGETTYPE_WAVEOUT, u"velatone WAVE out", 0},
      {"other maker", 0x0181, 0x0400, 0x8041, MIXERLINE_TARGETTYPE_WAVEOUT, u"VelaTone Wave Out", MIXERR_INVALLINE},
      {"other version", 0x0180, 0x0401, 0x8041, MIXERLINE_TARGETTYPE_WAVEOUT, u"VelaTone Wave Out",
       MIXERR_INVALLINE},
      {"other name", 0x0180, 0x0400, 0x8041, MIXERLINE_TARGETTYPE_WAVEOUT, u"VelaTone Wave In", MIXERR_INVALLINE},
      {"other type", 0x0180, 0x0400, 0x8041, MIXERLINE_TARGETTYPE_WAVEIN, u"VelaTone Wave Out", MIXERR_INVALLINE},
      // The speakers have no target: the target fields a line without one does
      // not set come back zero, not as the caller gave them.
      {"no target", 0x0180, 0x0400, 0, MIXERLINE_TARGETTYPE_UNDEFINED, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MIXERLINEW line{};
    line.Target.wMid = c.mid;
    line.Target.vDriverVersion = c.version;
    line.Target.wPid = c.pid;
    line.Target.dwType = c.type;
    std::u16string name = c.name;
    // The copy leaves out the terminating null and relies on the zeroed structure for it, so a
    // name in the table has to be shorter than the 32 characters of szPname.
    std::copy(name.begin(), name.end(), line.Target.szPname);
    EXPECT_EQ(lineInfo(&line, MIXER_GETLINEINFOF_TARGETTYPE), c.status);
    if (c.status == 0 && c.type != 0) {
      EXPECT_EQ(line.dwLineID, DWORD(kWaveLine));
      // The name comes back in the table's spelling, not in the mixed case the caller passed,
      // which shows that the target fields are filled from the line found.
      EXPECT_EQ(narrow(line.Target.szPname, 32), "VelaTone Wave Out");
    }
    // MIXERLINE_TARGETTYPE_UNDEFINED is 0, so this branch belongs to the "no target" row. It asked
    // with maker 0x0180 and version 0x0400, so zeros here can only have been written by the query.
    if (c.status == 0 && c.type == 0) {
      EXPECT_EQ(line.dwLineID, DWORD(kSpeakers));
      EXPECT_EQ(line.Target.wMid, 0);
      EXPECT_EQ(line.Target.vDriverVersion, 0u);
    }
  }
}

TEST_F(MixerQueryTest, AllControlsOfALine) {
  // Elements larger than a control record are filled one per element.
  struct Wide {
    MIXERCONTROLW control;
    // Makes the caller's element 12 bytes larger than the record, so filling the array by record
    // size instead of by the caller's step would put the second control in the wrong place.
    uint8_t spare[12];
  };
  Wide wide[2];
  std::memset(wide, 0xEE, sizeof wide);
  // The fields are, in order, structure size, line id, control id or type (not used for ALL),
  // number of controls, element size and array.
  MIXERLINECONTROLSW query{sizeof query, kWaveLine, {0}, 2, sizeof(Wide), &wide[0].control};
  ASSERT_EQ(controls(&query, MIXER_GETLINECONTROLSF_ALL), MMSYSERR_NOERROR);
  // The element size comes back as the size of a record, although sizeof(Wide) was passed in. A
  // caller has to keep its own step for walking the array.
  EXPECT_EQ(query.cbmxctrl, sizeof(MIXERCONTROLW));
  EXPECT_EQ(wide[0].control.dwControlID, DWORD(kWaveVolume));
  EXPECT_EQ(wide[0].control.dwControlType, DWORD(MIXERCONTROL_CONTROLTYPE_VOLUME));
  EXPECT_EQ(wide[0].control.Bounds.dwMaximum, 0xFFFFu);
  EXPECT_EQ(wide[0].control.Metrics.cSteps, 32u);
  EXPECT_EQ(narrow(wide[0].control.szShortName, 16), "Volume");
  EXPECT_EQ(narrow(wide[0].control.szName, 64), "Wave Volume");
  // The bytes between the end of one record and the start of the next element belong to the caller
  // and stay as they were.
  EXPECT_EQ(wide[0].spare[0], 0xEE);
  EXPECT_EQ(wide[1].control.dwControlID, DWORD(kWaveMute));
  EXPECT_EQ(wide[1].control.fdwControl, DWORD(MIXERCONTROL_CONTROLF_UNIFORM));

  // One short: refused, nothing written.
  MIXERCONTROLW one[2];
  std::memset(one, 0xEE, sizeof one);
  MIXERLINECONTROLSW shortQuery{sizeof shortQuery, kWaveLine, {0}, 1, sizeof(MIXERCONTROLW), one};
  EXPECT_EQ(controls(&shortQuery, MIXER_GETLINECONTROLSF_ALL), MMSYSERR_INVALPARAM);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(one);
  EXPECT_TRUE(std::all_of(raw, raw + sizeof one, [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(shortQuery.cbmxctrl, sizeof(MIXERCONTROLW));

  // kLines is one past the last line id. There is no line to compare the count of 0 with, and the
  // answer names the line as the fault.
  MIXERLINECONTROLSW badLine{sizeof badLine, kLines, {0}, 0, sizeof(MIXERCONTROLW), one};
  EXPECT_EQ(controls(&badLine, MIXER_GETLINECONTROLSF_ALL), MIXERR_INVALLINE);
  // The count of 2 is right here, so the refusal comes from the element size, which is 4 bytes
  // short of a record.
  MIXERLINECONTROLSW small{sizeof small, kWaveLine, {0}, 2, sizeof(MIXERCONTROLW) - 4, one};
  EXPECT_EQ(controls(&small, MIXER_GETLINECONTROLSF_ALL), MMSYSERR_INVALPARAM);
}

TEST_F(MixerQueryTest, DisabledControlIsRefusedByIdAndFoundByType) {
  using namespace card;
  // The replacement layout has one two-channel line, with the volume as control 0 and the disabled
  // mute as control 1.
  auto disabled = control(MIXERCONTROL_CONTROLTYPE_MUTE, MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_DISABLED);
  mixer().setConfiguration(block(layout({line(0, 0, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 2,
                                              {control(MIXERCONTROL_CONTROLTYPE_VOLUME), disabled})})));
  MIXERCONTROLW found{};
  // Line id 77 is a marker, since a lookup by id writes the owning line there. It must survive a
  // refusal, and the zero cbStruct below shows that no record was written either.
  MIXERLINECONTROLSW byId{sizeof byId, 77, {1}, 1, sizeof found, &found};
  EXPECT_EQ(controls(&byId, MIXER_GETLINECONTROLSF_ONEBYID), MIXERR_INVALCONTROL);
  EXPECT_EQ(byId.dwLineID, 77u);
  EXPECT_EQ(found.cbStruct, 0u);

  // Searching by type does not skip disabled controls; the caller has to look at the DISABLED flag
  // in the record it gets.
  MIXERLINECONTROLSW byType{sizeof byType, 0, {MIXERCONTROL_CONTROLTYPE_MUTE}, 1, sizeof found, &found};
  ASSERT_EQ(controls(&byType, MIXER_GETLINECONTROLSF_ONEBYTYPE), MMSYSERR_NOERROR);
  EXPECT_EQ(found.dwControlID, 1u);
  EXPECT_TRUE(found.fdwControl & MIXERCONTROL_CONTROLF_DISABLED);

  MIXERLINECONTROLSW enabled{sizeof enabled, 77, {0}, 1, sizeof found, &found};
  ASSERT_EQ(controls(&enabled, MIXER_GETLINECONTROLSF_ONEBYID), MMSYSERR_NOERROR);
  EXPECT_EQ(enabled.dwLineID, 0u);
  EXPECT_EQ(found.dwControlID, 0u);
}

// The line id is compared with the number of controls, not of lines. An id between the two counts
// therefore passes the bound and ends as "invalid control", and only an id above kControls is an
// invalid line.
TEST_F(MixerQueryTest, OneControlByTypeIsBoundedByTheControlCount) {
  struct Case {
    const char* label;
    DWORD lineId;
    DWORD type;
    DWORD status;
    DWORD controlId;
  };
  const Case cases[] = {
      {"aux volume", kAuxLine, MIXERCONTROL_CONTROLTYPE_VOLUME, 0, kAuxVolume},
      {"mux of the recording line", kRecording, MIXERCONTROL_CONTROLTYPE_MUX, 0, kRecordSource},
      {"type the line lacks", kWaveLine, MIXERCONTROL_CONTROLTYPE_BASS, MIXERR_INVALCONTROL, 0},
      // Line ids up to the number of controls pass the bound and find nothing.
      {"line id past the lines, equal to the controls", kControls, MIXERCONTROL_CONTROLTYPE_VOLUME,
       MIXERR_INVALCONTROL, 0},
      {"line id past the controls", kControls + 1, MIXERCONTROL_CONTROLTYPE_VOLUME, MIXERR_INVALLINE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MIXERCONTROLW found{};
    MIXERLINECONTROLSW query{sizeof query, c.lineId, {c.type}, 1, sizeof found, &found};
    EXPECT_EQ(controls(&query, MIXER_GETLINECONTROLSF_ONEBYTYPE), c.status);
    if (c.status == 0) {
      EXPECT_EQ(found.dwControlID, c.controlId);
    }
  }
  MIXERCONTROLW found{};
  MIXERLINECONTROLSW query{sizeof query, 0, {0}, 1, sizeof found, &found};
  // ALL, ONEBYID and ONEBYTYPE are 0, 1 and 2, so 3 is the first value without a meaning.
  EXPECT_EQ(controls(&query, 3), MMSYSERR_NOTSUPPORTED);
  // The query is reused with the first id past the last control. Lookup by id excludes kControls
  // itself, unlike the line bound above, which lets that value through.
  query.dwControlID = kControls;
  EXPECT_EQ(controls(&query, MIXER_GETLINECONTROLSF_ONEBYID), MIXERR_INVALCONTROL);
}

// The checks run in the order control id, channel and item counts, request type. Rows with several
// faults show which is reported: kControls with 3 channels, 9 items and type 7 is answered as an
// invalid control. Changing the order would change the status callers see.
TEST_F(MixerQueryTest, DetailRequestsAreRefusedInOrder) {
  struct Case {
    const char* label;
    DWORD controlId;
    DWORD channels;
    DWORD items;
    DWORD flags;
    DWORD status;
  };
  const Case cases[] = {
      {"bad id before bad count and type", kControls, 3, 9, 7, MIXERR_INVALCONTROL},
      {"bad count before bad type", kWaveVolume, 3, 0, 7, MIXERR_INVALVALUE},
      {"items on a control without", kWaveVolume, 2, 1, 0, MIXERR_INVALVALUE},
      {"mux items wrong", kRecordSource, 1, 4, 0, MIXERR_INVALVALUE},
      {"bad type last", kWaveVolume, 2, 0, 7, MMSYSERR_NOTSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 32 values are enough for the largest request in the table, 3 channels times 9 items = 27,
    // should one be carried out by mistake.
    std::vector<DWORD> values(32);
    auto d = details(c.controlId, c.channels, c.items, values.data(), 4);
    EXPECT_EQ(getDetails(&d, c.flags), c.status);
    // Reads and writes must refuse with the same status.
    EXPECT_EQ(setDetails(&d, c.flags), c.status);
  }
  // Each refusal has to happen before the card is asked, so neither a read request nor a write may
  // have been recorded.
  EXPECT_TRUE(bench.trace(kMixer, IOCTL_MIX_GET_CONTROL_DATA).empty());
  EXPECT_TRUE(mixer().writes().empty());
}

TEST_F(MixerQueryTest, ValuesMoveChannelsTimesItems) {
  using namespace card;
  // A 2-channel line with a 3-item control that is not uniform: 6 values.
  auto multiple = control(MIXERCONTROL_CONTROLTYPE_MIXER, MIXERCONTROL_CONTROLF_MULTIPLE);
  auto speakers = line(0, 0, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 2, {multiple});
  speakers.muxItems = {MIXERLINE_COMPONENTTYPE_SRC_LINE, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                       MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC};
  mixer().setConfiguration(block(layout({speakers})));
  // Values are ordered by channel, then by item: {1, 0, 1} is the first channel and {0, 1, 1} the
  // second.
  ASSERT_TRUE(mixer().setValues(0, {1, 0, 1, 0, 1, 1}));

  // Two entries more than the 2 x 3 values moved; they must keep their marker.
  std::vector<DWORD> values(8, 0xDEADBEEF);
  auto d = details(0, 2, 3, values.data(), 4);
  ASSERT_EQ(getDetails(&d), MMSYSERR_NOERROR);
  auto asked = bench.trace(kMixer, IOCTL_MIX_GET_CONTROL_DATA);
  ASSERT_EQ(asked.size(), 1u);
  // The card is asked for 6 values of 4 bytes, 24 in all, not for the 32 bytes the vector could
  // hold.
  EXPECT_EQ(asked[0].outputSize, 6u * 4);
  EXPECT_EQ(values, std::vector<DWORD>({1, 0, 1, 0, 1, 1, 0xDEADBEEF, 0xDEADBEEF}));

  // One channel asks for the first channel's items.
  std::vector<DWORD> first(3);
  auto one = details(0, 1, 3, first.data(), 4);
  ASSERT_EQ(getDetails(&one), MMSYSERR_NOERROR);
  EXPECT_EQ(first, std::vector<DWORD>({1, 0, 1}));
}

TEST_F(MixerQueryTest, ValuesRoundTripThroughTheCard) {
  // Checks the starting value of both channels, so that the changes below are known to come from
  // the writes.
  EXPECT_EQ(value(kMasterVolume, 2), std::vector<DWORD>({0xC000, 0xC000}));
  ASSERT_EQ(setValue(kMasterVolume, {0x1000, 0x2000}, 2), MMSYSERR_NOERROR);
  EXPECT_EQ(mixer().values(kMasterVolume), std::vector<DWORD>({0x1000, 0x2000}));
  EXPECT_EQ(value(kMasterVolume, 2), std::vector<DWORD>({0x1000, 0x2000}));
  // One channel sets both.
  ASSERT_EQ(setValue(kMasterVolume, {0x3000}, 1), MMSYSERR_NOERROR);
  EXPECT_EQ(mixer().values(kMasterVolume), std::vector<DWORD>({0x3000, 0x3000}));
  // Out of range is clamped; switches are 0 or 1.
  ASSERT_EQ(setValue(kMasterVolume, {0x12345}, 1), MMSYSERR_NOERROR);
  EXPECT_EQ(mixer().values(kMasterVolume), std::vector<DWORD>({0xFFFF, 0xFFFF}));
  ASSERT_EQ(setValue(kMasterMute, {7}, 1), MMSYSERR_NOERROR);
  EXPECT_EQ(value(kMasterMute, 1), std::vector<DWORD>({1}));

  // The multiplexer selects one source.
  EXPECT_EQ(value(kRecordSource, 1, 5), std::vector<DWORD>({1, 0, 0, 0, 0}));
  ASSERT_EQ(setValue(kRecordSource, {0, 0, 1, 0, 0}, 1, 5), MMSYSERR_NOERROR);
  EXPECT_EQ(value(kRecordSource, 1, 5), std::vector<DWORD>({0, 0, 1, 0, 0}));
  // Exactly one item may be set. Two set items and none are both refused, and the read after them
  // shows that the earlier choice of item 2 is still in place.
  EXPECT_NE(setValue(kRecordSource, {0, 1, 1, 0, 0}, 1, 5), MMSYSERR_NOERROR);
  EXPECT_NE(setValue(kRecordSource, {0, 0, 0, 0, 0}, 1, 5), MMSYSERR_NOERROR);
  EXPECT_EQ(value(kRecordSource, 1, 5), std::vector<DWORD>({0, 0, 1, 0, 0}));
}

TEST_F(MixerQueryTest, WriteGoesToTheControlsOffsetAndCustomWritesTheSame) {
  // The comparison of write->input further down needs the trace to hold the bytes written.
  bench.card().trace().keepWriteData(true);
  // Only the low bits select the kind of write: 0xF0 with CUSTOM (1) is 0xF1 and counts as CUSTOM.
  // VALUE is 0, so the first value written is 0 in the first round and 0x1111 in the other two.
  for (DWORD flags : {DWORD(MIXER_SETCONTROLDETAILSF_VALUE), DWORD(MIXER_SETCONTROLDETAILSF_CUSTOM),
                      DWORD(0xF0 | MIXER_SETCONTROLDETAILSF_CUSTOM)}) {
    SCOPED_TRACE(flags);
    // Without clearing, find_if would return the write of an earlier round.
    bench.card().trace().clear();
    std::vector<DWORD> values = {0x1111 * (flags & 3), 0x2222};
    auto d = details(kRecordVolume, 2, 0, values.data(), 4);
    ASSERT_EQ(setDetails(&d, flags), MMSYSERR_NOERROR);
    auto entries = bench.trace(kMixer);
    auto write = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.kind == winapi::RequestKind::Write; });
    ASSERT_NE(write, entries.end());
    // The control id itself is the write offset; it is not multiplied by the size of a value.
    EXPECT_EQ(write->offset, ULONGLONG(kRecordVolume));
    // Two channels of 4 bytes each. An item count of 0 stands for one value per channel.
    EXPECT_EQ(write->inputSize, 8u);
    std::vector<uint8_t> expected(8);
    std::memcpy(expected.data(), values.data(), 8);
    EXPECT_EQ(write->input, expected);
  }
  std::vector<DWORD> values = {1, 2};
  auto d = details(kRecordVolume, 2, 0, values.data(), 4);
  // Type 2 is neither VALUE nor CUSTOM, and unlike 0xF1 it has its extra bit within the part that
  // is checked.
  EXPECT_EQ(setDetails(&d, 2), MMSYSERR_NOTSUPPORTED);
}

TEST_F(MixerQueryTest, ListTextsNameTheMultiplexerItems) {
  std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(5);
  auto d = details(kRecordSource, 1, 5, texts.data(), sizeof(MIXERCONTROLDETAILS_LISTTEXTW));
  ASSERT_EQ(getDetails(&d, MIXER_GETCONTROLDETAILSF_LISTTEXT), MMSYSERR_NOERROR);
  const char* names[] = {"Microphone", "Line Input", "CD Audio", "Wavetable Synthesizer", "Auxiliary Input"};
  for (DWORD i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(narrow(texts[i].szName, 64), names[i]);
    EXPECT_EQ(texts[i].dwParam1, 8 + i);  // the recording sources' line ids
    // dwParam1 can be passed straight back as a line id, and the line found that way must agree
    // with dwParam2 and lie under the recording destination.
    MIXERLINEW source = lineById(texts[i].dwParam1);
    EXPECT_EQ(texts[i].dwParam2, source.dwComponentType);
    EXPECT_EQ(source.dwDestination, DWORD(kRecording));
  }
  // Two channels ask for ten entries, which the table holds.
  std::vector<MIXERCONTROLDETAILS_LISTTEXTW> both(10);
  auto d2 = details(kRecordSource, 2, 5, both.data(), sizeof(MIXERCONTROLDETAILS_LISTTEXTW));
  ASSERT_EQ(getDetails(&d2, MIXER_GETCONTROLDETAILSF_LISTTEXT), MMSYSERR_NOERROR);
  // Entry 9 is item 4 of the second channel (1 x 5 + 4), so the names repeat for each channel and
  // the last one equals entry 4 of the single-channel list.
  EXPECT_EQ(narrow(both[9].szName, 64), "Auxiliary Input");
}

TEST_F(MixerQueryTest, ListTextOfAControlWithoutATableIsRefused) {
  MIXERCONTROLDETAILS_LISTTEXTW texts[2];
  std::memset(texts, 0xEE, sizeof texts);
  auto d = details(kMasterVolume, 2, 0, texts, sizeof(MIXERCONTROLDETAILS_LISTTEXTW));
  EXPECT_EQ(getDetails(&d, MIXER_GETCONTROLDETAILSF_LISTTEXT), MMSYSERR_INVALPARAM);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(texts);
  EXPECT_TRUE(std::all_of(raw, raw + sizeof texts, [](uint8_t b) { return b == 0xEE; }));
  // Entries smaller than a list-text record are refused too.
  auto small = details(kRecordSource, 1, 5, texts, 8);
  EXPECT_EQ(getDetails(&small, MIXER_GETCONTROLDETAILSF_LISTTEXT), MMSYSERR_INVALPARAM);
}

TEST_F(MixerQueryTest, CardFailuresComeBackAsStatus) {
  // A scripted failure serves one request. This can be seen at the end of the test, where the next
  // write after the out-of-memory failure gets a different status.
  bench.card().script().fail({kMixer, winapi::RequestKind::Control, IOCTL_MIX_GET_LINE_DATA}, ERROR_NOT_SUPPORTED);
  MIXERLINEW line{};
  line.dwLineID = kWaveLine;
  line.dwUser = 0x5555;
  EXPECT_EQ(lineInfo(&line, MIXER_GETLINEINFOF_LINEID), MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(line.cbStruct, sizeof(MIXERLINEW));  // set before the request
  // MIXERLINEW is packed to single bytes and EXPECT_EQ takes its arguments by reference, so the
  // field is copied to an aligned variable first.
  DWORD_PTR user = line.dwUser;
  EXPECT_EQ(user, 0x5555u);  // not after

  bench.card().script().fail({kMixer, winapi::RequestKind::Control, IOCTL_MIX_GET_CONTROL_DATA}, ERROR_GEN_FAILURE);
  std::vector<DWORD> values(2);
  auto d = details(kWaveVolume, 2, 0, values.data(), 4);
  // A general card failure has no closer equivalent and becomes MMSYSERR_ERROR, while "not
  // supported" above and "out of memory" below keep their meaning.
  EXPECT_EQ(getDetails(&d), MMSYSERR_ERROR);
  bench.card().script().fail({kMixer, winapi::RequestKind::Write, std::nullopt}, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(setDetails(&d), MMSYSERR_NOMEM);
  // Writes the card refuses for their size, an empty one among them.
  auto wrong = details(kWaveVolume, 2, 0, values.data(), 3);
  EXPECT_EQ(setDetails(&wrong), MMSYSERR_ERROR);
  auto empty = details(kWaveVolume, 2, 0, values.data(), 0);
  EXPECT_EQ(setDetails(&empty), MMSYSERR_ERROR);
}

// Each thread owns one control and writes t * 1000 + round. With 50 rounds, dividing by 1000 gives
// the thread back: 2049 / 1000 = 2. If requests shared a buffer or an offset, a value would turn
// up under another thread's control.
TEST_F(MixerQueryTest, ConcurrentWritesKeepTheirOwnControl) {
  const DWORD ids[4] = {kMasterVolume, kRecordVolume, kWaveVolume, kAuxVolume};
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Failures
    // are counted in an atomic and checked after the join.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<DWORD> values = {DWORD(t * 1000 + round), DWORD(t * 1000 + round)};
        auto d = details(ids[t], 2, 0, values.data(), 4);
        if (setDetails(&d) != MMSYSERR_NOERROR) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto writes = mixer().writes();
  ASSERT_EQ(writes.size(), size_t(4 * kRounds));
  for (auto& [id, values] : writes) {
    // An id that is not in the list gives index 4, which the assertion stops before it is used as
    // a thread number.
    auto t = std::find(std::begin(ids), std::end(ids), id) - std::begin(ids);
    ASSERT_LT(t, 4);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0] / 1000, DWORD(t)) << "control " << id << " got another thread's values";
  }
  // Each thread writes its rounds one after another, so the control ends with the last one, such
  // as 3049 for thread 3, however the threads were interleaved.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mixer().values(ids[t])[0], DWORD(t * 1000 + kRounds - 1));
}

TEST_F(MixerQueryTest, HeldWritesFromFourThreadsEachKeepTheirOffset) {
  bench.card().trace().keepWriteData(true);
  // Holds the next four write requests at the card until release() is called.
  bench.card().script().pend({kMixer, winapi::RequestKind::Write, std::nullopt}, 4);
  const DWORD ids[4] = {kMasterVolume, kRecordVolume, kWaveVolume, kAuxVolume};
  std::vector<std::thread> threads;
  // The 99 shows a thread that never stored its result. Each thread writes its own element, and
  // the array is read after the join, so no lock is needed.
  DWORD results[4] = {99, 99, 99, 99};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<DWORD> values = {DWORD(0x100 * (t + 1)), DWORD(0x100 * (t + 1))};
      auto d = details(ids[t], 2, 0, values.data(), 4);
      results[t] = setDetails(&d);
    });
  }
  // All four are in flight at once before any completes.
  while (bench.card().script().heldCount() < 4) std::this_thread::yield();
  // The release has to come before the join, since the threads are still waiting for their held
  // writes.
  bench.card().script().release();
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t], MMSYSERR_NOERROR);
    EXPECT_EQ(mixer().values(ids[t]), std::vector<DWORD>({DWORD(0x100 * (t + 1)), DWORD(0x100 * (t + 1))}));
  }
  auto writes = bench.trace(kMixer);
  int seen = 0;
  for (auto& entry : writes) {
    if (entry.kind != winapi::RequestKind::Write) continue;
    ASSERT_EQ(entry.input.size(), 8u);
    DWORD first;
    std::memcpy(&first, entry.input.data(), 4);
    auto t = std::find(std::begin(ids), std::end(ids), DWORD(entry.offset)) - std::begin(ids);
    ASSERT_LT(t, 4);
    // Offset and data are compared within the same trace entry: a write at the offset of ids[2]
    // must start with 0x300.
    EXPECT_EQ(first, DWORD(0x100 * (t + 1)));
    ++seen;
  }
  // Keeps the loop above from passing when the trace holds no writes.
  EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace mixertest
