// Every mixer query over whatever configuration a mixer was given, for the
// mixer fuzz targets: capabilities, each kind of line query, the controls of
// each line, each control by id and by type, values and list texts in one and
// in every channel, and writes. Caller records end exactly at a guard page, so
// a byte written past what a query may fill faults at once; every answer must
// be a status the layer knows, and what succeeds must be consistent.
#pragma once

#include "fuzz/fuzz_common.h"

#include <winapi/mmddk.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace fuzz {

// One mixer message: (message, parameter 1, parameter 2) to a mixer.
using MixerSend = std::function<DWORD(UINT, DWORD_PTR, DWORD_PTR)>;

struct MixerQueryLimits {
  DWORD lines = 64;     // lines and controls looked at, at most
  DWORD controls = 64;
  DWORD deviceQueries = 1 << 30;  // queries that ask the card, at most
};

// A planted fault (ZK_FUZZ_PLANT set): the capabilities query is told one
// byte more room than its record has, as a query that writes one byte too
// many would show.
inline bool mixerPlanted() {
  static const bool on = std::getenv("ZK_FUZZ_PLANT") != nullptr;
  return on;
}

inline void queryMixer(const MixerSend& send, FuzzedDataProvider& in, const MixerQueryLimits& limits = {}) {
  static GuardedMemory memory(64 * 1024);
  // The record at the very end, with a little marked space before it to show
  // that nothing was written in front of it either.
  static constexpr size_t kFront = 64;
  auto at = [](size_t size) {
    uint8_t* record = memory.tail(size);
    std::memset(record - std::min(kFront, size_t(record - memory.begin())), GuardedMemory::kMark,
                size + std::min(kFront, size_t(record - memory.begin())));
    return record;
  };
  auto untouchedBefore = [](const uint8_t* record) {
    return GuardedMemory::marked(record - std::min(kFront, size_t(record - memory.begin())), record);
  };
  auto ptr = [](const void* p) { return reinterpret_cast<DWORD_PTR>(p); };
  DWORD deviceQueries = 0;
  auto mayAsk = [&] { return deviceQueries++ < limits.deviceQueries; };

  DWORD room = in.ConsumeIntegralInRange<DWORD>(0, 100);
  uint8_t* capsBuffer = at(room);
  DWORD status = send(MXDM_GETDEVCAPS, ptr(capsBuffer), room + (mixerPlanted() ? 1 : 0));
  FUZZ_CHECK(isStatus(status));
  FUZZ_CHECK(untouchedBefore(capsBuffer));
  if (status != MMSYSERR_NOERROR) return;  // no record: every other query is refused the same way
  MIXERCAPSW caps{};
  FUZZ_CHECK(send(MXDM_GETDEVCAPS, ptr(&caps), sizeof caps) == MMSYSERR_NOERROR);

  // Lines by id up to the first that is refused, then one past.
  std::vector<MIXERLINEW> lines;
  for (DWORD id = 0; id <= limits.lines && mayAsk(); ++id) {
    auto* line = reinterpret_cast<MIXERLINEW*>(at(sizeof(MIXERLINEW)));
    std::memset(line, 0, sizeof *line);
    line->cbStruct = sizeof *line;
    line->dwLineID = id;
    status = send(MXDM_GETLINEINFO, ptr(line), MIXER_GETLINEINFOF_LINEID);
    FUZZ_CHECK(isStatus(status));
    if (status == MIXERR_INVALLINE) break;
    if (status != MMSYSERR_NOERROR) continue;
    FUZZ_CHECK(line->dwLineID == id && line->cbStruct == sizeof(MIXERLINEW));
    lines.push_back(*line);
  }
  for (DWORD d = 0; d <= std::min(caps.cDestinations, limits.lines) && mayAsk(); ++d) {
    MIXERLINEW line{};
    line.dwDestination = d;
    status = send(MXDM_GETLINEINFO, ptr(&line), MIXER_GETLINEINFOF_DESTINATION);
    FUZZ_CHECK(isStatus(status));
    FUZZ_CHECK((status == MIXERR_INVALLINE) == (d >= caps.cDestinations));
    if (status == MMSYSERR_NOERROR) FUZZ_CHECK(line.dwLineID == d);
  }
  // Source, component and target queries with the input's choices.
  for (int i = 0; i < 4 && mayAsk(); ++i) {
    MIXERLINEW line{};
    line.dwDestination = in.ConsumeIntegralInRange<DWORD>(0, 4);
    line.dwSource = in.ConsumeIntegralInRange<DWORD>(0, 8);
    line.dwComponentType = in.ConsumeIntegral<DWORD>();
    if (!lines.empty() && in.ConsumeBool()) {
      const MIXERLINEW& known = lines[in.ConsumeIntegralInRange<size_t>(0, lines.size() - 1)];
      line.dwComponentType = known.dwComponentType;
      line.Target = known.Target;
    } else {
      line.Target.wMid = caps.wMid;
      line.Target.vDriverVersion = caps.vDriverVersion;
      line.Target.dwType = in.ConsumeIntegralInRange<DWORD>(0, 6);
      line.Target.wPid = in.ConsumeIntegral<WORD>();
      for (auto& c : line.Target.szPname) c = WCHAR(in.ConsumeIntegralInRange<int>('A', 'c'));
    }
    DWORD flags = in.ConsumeIntegral<DWORD>();
    status = send(MXDM_GETLINEINFO, ptr(&line), flags);
    FUZZ_CHECK(isStatus(status));
    if ((flags & 0xF) > MIXER_GETLINEINFOF_TARGETTYPE) FUZZ_CHECK(status == MMSYSERR_NOTSUPPORTED);
  }

  // The controls of each line, into an array exactly their size.
  std::vector<MIXERCONTROLW> controls;
  for (const MIXERLINEW& line : lines) {
    DWORD count = line.cControls;
    auto* array = reinterpret_cast<MIXERCONTROLW*>(at(size_t(count) * sizeof(MIXERCONTROLW)));
    MIXERLINECONTROLSW query{sizeof query, line.dwLineID, {0}, count, sizeof(MIXERCONTROLW), array};
    status = send(MXDM_GETLINECONTROLS, ptr(&query), MIXER_GETLINECONTROLSF_ALL);
    FUZZ_CHECK(status == MMSYSERR_NOERROR);
    for (DWORD i = 0; i < count; ++i) {
      FUZZ_CHECK(array[i].cbStruct == sizeof(MIXERCONTROLW));
      if (controls.size() < limits.controls) controls.push_back(array[i]);
    }
    // One short is refused without a write.
    if (count != 0) {
      uint8_t* marked = at(size_t(count) * sizeof(MIXERCONTROLW));
      MIXERLINECONTROLSW fewer{sizeof fewer, line.dwLineID, {0}, count - 1, sizeof(MIXERCONTROLW),
                               reinterpret_cast<MIXERCONTROLW*>(marked)};
      FUZZ_CHECK(send(MXDM_GETLINECONTROLS, ptr(&fewer), MIXER_GETLINECONTROLSF_ALL) == MMSYSERR_INVALPARAM);
      FUZZ_CHECK(GuardedMemory::marked(marked, memory.end()) && untouchedBefore(marked));
    }
  }
  for (DWORD id = 0; id <= limits.controls; ++id) {
    auto* one = reinterpret_cast<MIXERCONTROLW*>(at(sizeof(MIXERCONTROLW)));
    MIXERLINECONTROLSW query{sizeof query, 0, {id}, 1, sizeof(MIXERCONTROLW), one};
    status = send(MXDM_GETLINECONTROLS, ptr(&query), MIXER_GETLINECONTROLSF_ONEBYID);
    FUZZ_CHECK(status == MMSYSERR_NOERROR || status == MIXERR_INVALCONTROL);
    if (status == MMSYSERR_NOERROR) FUZZ_CHECK(one->dwControlID == id && query.dwLineID < 256);
    if (status == MIXERR_INVALCONTROL && id >= controls.size()) break;
  }
  for (int i = 0; i < 4; ++i) {
    auto* one = reinterpret_cast<MIXERCONTROLW*>(at(sizeof(MIXERCONTROLW)));
    MIXERLINECONTROLSW query{sizeof query, in.ConsumeIntegralInRange<DWORD>(0, 300), {0}, 1, sizeof(MIXERCONTROLW),
                             one};
    query.dwControlType = controls.empty() || in.ConsumeBool()
                              ? in.ConsumeIntegral<DWORD>()
                              : controls[in.ConsumeIntegralInRange<size_t>(0, controls.size() - 1)].dwControlType;
    status = send(MXDM_GETLINECONTROLS, ptr(&query), MIXER_GETLINECONTROLSF_ONEBYTYPE);
    FUZZ_CHECK(status == MMSYSERR_NOERROR || status == MIXERR_INVALCONTROL || status == MIXERR_INVALLINE);
  }

  // Values and list texts in one channel and in every channel of the line.
  for (const MIXERCONTROLW& control : controls) {
    DWORD owner = 0xFFFFFFFF;
    MIXERCONTROLW one{};
    MIXERLINECONTROLSW query{sizeof query, 0, {control.dwControlID}, 1, sizeof one, &one};
    if (send(MXDM_GETLINECONTROLS, ptr(&query), MIXER_GETLINECONTROLSF_ONEBYID) == MMSYSERR_NOERROR)
      owner = query.dwLineID;
    DWORD channels = 1;
    for (const auto& line : lines)
      if (line.dwLineID == owner) channels = line.cChannels;
    DWORD items = control.cMultipleItems;
    bool multiple = (control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) != 0;
    for (DWORD asked : {DWORD(1), channels}) {
      DWORD count = multiple ? asked * items : asked;
      for (DWORD query : {DWORD(MIXER_GETCONTROLDETAILSF_LISTTEXT), DWORD(MIXER_GETCONTROLDETAILSF_VALUE)}) {
        if (query == MIXER_GETCONTROLDETAILSF_VALUE && !mayAsk()) continue;
        DWORD each = query == MIXER_GETCONTROLDETAILSF_VALUE ? 4 : sizeof(MIXERCONTROLDETAILS_LISTTEXTW);
        if (size_t(count) * each > memory.size()) continue;
        MIXERCONTROLDETAILS details{};
        details.cbStruct = sizeof details;
        details.dwControlID = control.dwControlID;
        details.cChannels = asked;
        details.cMultipleItems = items;
        details.cbDetails = each;
        details.paDetails = at(size_t(count) * each);
        status = send(MXDM_GETCONTROLDETAILS, ptr(&details), query);
        FUZZ_CHECK(isStatus(status) && status != MIXERR_INVALCONTROL && status != MIXERR_INVALVALUE);
      }
      if (mayAsk() && count * 4 <= memory.size()) {
        MIXERCONTROLDETAILS details{};
        details.cbStruct = sizeof details;
        details.dwControlID = control.dwControlID;
        details.cChannels = asked;
        details.cMultipleItems = items;
        details.cbDetails = 4;
        details.paDetails = at(size_t(count) * 4);
        std::memset(details.paDetails, in.ConsumeIntegral<uint8_t>(), size_t(count) * 4);
        status = send(MXDM_SETCONTROLDETAILS, ptr(&details), in.ConsumeIntegralInRange<DWORD>(0, 2));
        FUZZ_CHECK(isStatus(status) && status != MIXERR_INVALCONTROL && status != MIXERR_INVALVALUE);
      }
    }
  }
  // Requests with ids and counts the input chooses.
  for (int i = 0; i < 4; ++i) {
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof details;
    details.dwControlID = in.ConsumeIntegralInRange<DWORD>(0, limits.controls + 2);
    details.cChannels = in.ConsumeIntegralInRange<DWORD>(0, 3);
    details.cMultipleItems = in.ConsumeIntegralInRange<DWORD>(0, 4);
    details.cbDetails = 0;
    details.paDetails = nullptr;
    status = send(MXDM_GETCONTROLDETAILS, ptr(&details), in.ConsumeIntegral<DWORD>());
    FUZZ_CHECK(isStatus(status));
  }
}

}  // namespace fuzz
