// The mixer's entry point and its queries: capabilities, lines and controls
// from the configuration block, current values from the card, and writes.
#include "mixer/mixer.h"

#include "core/devio.h"
#include "core/devlist.h"
#include "core/driver.h"

#include <cstring>

// Answers the mixer messages of the Windows multimedia layer. mxdMessage settles the device count
// and the init message itself; for the rest MxdFindMixer finds or builds the device's record, and
// MxdMessage picks the handler by message. The queries read the record's Lines and Controls
// tables, whose lengths stand in the header, and go to the card only for line status and control
// values. The two Create functions and MxdValidateMixerControlData index those tables unchecked,
// so their callers must test the id first. Answers go into the caller's own structures, which also
// carry the question.
enum : DWORD { MIXER_QUERY_MASK = 0xF, MIXER_BAD_COUNT = 0xFFFFFFFF };

// The layer's mixer records; pointer-sized fields make some differ between x86 and x86-64.
static_assert(sizeof(MIXERCAPSW) == 80 && offsetof(MIXERCAPSW, cDestinations) == 76);
static_assert(sizeof(MIXERCONTROLW) == 228 && offsetof(MIXERCONTROLW, Bounds) == 180);
static_assert(offsetof(MIXERCONTROLW, Metrics) == 204);
static_assert(sizeof(MIXERCONTROLDETAILS_LISTTEXTW) == 136);
// The sums hold only for packed records: with 4-byte pointers the line is 280 bytes and
// dwComponentType sits at 24, with 8-byte pointers 284 and 28.
static_assert(sizeof(MIXERLINEW) == 276 + sizeof(DWORD_PTR) && offsetof(MIXERLINEW, dwComponentType) == 20 + sizeof(DWORD_PTR));
static_assert(offsetof(MIXERLINEW, Target) == 196 + sizeof(DWORD_PTR));
static_assert(offsetof(MIXERLINECONTROLSW, cbmxctrl) == 16 && offsetof(MIXERLINECONTROLSW, pamxctrl) == 20);
// The HWND counts here because hwndOwner shares a union with cMultipleItems, so cbDetails moves
// from 16 to 20 on x86-64.
static_assert(offsetof(MIXERCONTROLDETAILS, cbDetails) == 12 + sizeof(HWND));
static_assert(offsetof(MIXERCONTROLDETAILS, paDetails) == 16 + sizeof(HWND));

static void MxdText(SHORT stringId, WCHAR* field, DWORD capacity) { InternalLoadString(stringId, field, capacity); }

// Builds the full 80-byte record and copies as much as the caller has room for. A size of 76 gets
// everything except cDestinations, and a size of 0 copies nothing yet still succeeds.
MMRESULT MxdGetDevCaps(MixerRecord* mixer, LPBYTE buffer, DWORD_PTR size) {
  if (buffer == nullptr) return MMSYSERR_INVALPARAM;
  const MixerConfigHeader* header = MxdHeader(mixer);
  MIXERCAPSW caps = {};
  caps.wMid = header->Mid;
  caps.wPid = header->Pid;
  caps.vDriverVersion = header->DriverVersion;
  InternalLoadString((INT)header->ProductNameId, caps.szPname, MAXPNAMELEN);
  caps.fdwSupport = header->Support;
  caps.cDestinations = header->Destinations;
  std::memcpy(buffer, &caps, size < sizeof(caps) ? size : sizeof(caps));
  return MMSYSERR_NOERROR;
}

// Requires lineId below the header's Lines. The id comes by value, so callers may pass a field of
// the same line that is overwritten here.
MMRESULT MxdCreateLineInfo(MixerRecord* mixer, DWORD lineId, LPMIXERLINEW line) {
  const MixerLineRecord* record = &mixer->Lines[lineId];
  line->cbStruct = sizeof(MIXERLINEW);
  line->dwDestination = record->Destination;
  line->dwSource = record->Source;
  line->dwLineID = lineId;

  DWORD status = 0;
  DWORD returned = 0;
  // The status flags are the one part of a line that the configuration block does not hold. When
  // the request fails, the fields above are already written and the rest of line is as it was.
  if (!MxdDeviceControl(mixer, IOCTL_MIX_GET_LINE_DATA, &lineId, sizeof(lineId), &status, sizeof(status), &returned))
    return sndFailureStatus();
  line->fdwLine = status;

  line->dwUser = record->User;
  line->dwComponentType = record->ComponentType;
  line->cChannels = record->Channels;
  line->cConnections = record->Connections;
  line->cControls = record->ControlCount;
  MxdText(record->ShortNameId, line->szShortName, MIXER_SHORT_NAME_CHARS);
  MxdText(record->NameId, line->szName, MIXER_LONG_NAME_CHARS);

  line->Target.dwType = record->TargetType;
  // With target type 0 the device id, product, manufacturer and version fields keep what the
  // caller had in them.
  if (record->TargetType != 0) {
    const MixerConfigHeader* header = MxdHeader(mixer);
    line->Target.dwDeviceID = 0;
    line->Target.wPid = record->TargetPid;
    line->Target.wMid = header->Mid;
    line->Target.vDriverVersion = header->DriverVersion;
  }
  MxdText(record->TargetNameId, line->Target.szPname, MAXPNAMELEN);
  return MMSYSERR_NOERROR;
}

// Searches by the target the caller describes. Manufacturer and version belong to the whole
// device, so one test before the loop covers all lines; product, type and name differ from line to
// line.
static MMRESULT MxdFindTarget(MixerRecord* mixer, LPMIXERLINEW line) {
  const MixerConfigHeader* header = MxdHeader(mixer);
  if (line->Target.wMid != header->Mid || line->Target.vDriverVersion != header->DriverVersion)
    return MIXERR_INVALLINE;
  // The caller's name need not be terminated.
  WCHAR name[MAXPNAMELEN];
  std::memcpy(name, line->Target.szPname, sizeof(name));
  name[MAXPNAMELEN - 1] = 0;
  for (DWORD id = 0; id < header->Lines; id++) {
    const MixerLineRecord* record = &mixer->Lines[id];
    // These two fields come from the table at no cost, while building the line below sends a
    // request to the card.
    if (record->TargetPid != line->Target.wPid || record->TargetType != line->Target.dwType) continue;
    // The candidate is built apart because line still holds the question; it is overwritten only
    // on a match.
    MIXERLINEW scratch = {};
    MMRESULT status = MxdCreateLineInfo(mixer, id, &scratch);
    // A failed card request ends the search with its error instead of moving on to the next line.
    if (status != MMSYSERR_NOERROR) return status;
    // The record holds only a string id for the name, so the comparison, which ignores case, needs
    // the loaded text.
    if (lstrcmpiW(scratch.Target.szPname, name) == 0) {
      std::memcpy(line, &scratch, sizeof(scratch));
      return MMSYSERR_NOERROR;
    }
  }
  return MIXERR_INVALLINE;
}

// The query values run from 0 to 4, so one comparison rejects the unknown ones and the default
// branch below can only be the target query. An unknown query is reported before a null line is.
MMRESULT MxdGetLineInfo(MixerRecord* mixer, LPMIXERLINEW line, DWORD flags) {
  DWORD query = flags & MIXER_QUERY_MASK;
  if (query > MIXER_GETLINEINFOF_TARGETTYPE) return MMSYSERR_NOTSUPPORTED;
  if (line == nullptr) return MMSYSERR_INVALPARAM;
  const MixerConfigHeader* header = MxdHeader(mixer);
  switch (query) {
    case MIXER_GETLINEINFOF_DESTINATION:
      // Destinations take the first line ids, so a destination number is also its line id.
      if (line->dwDestination >= header->Destinations) return MIXERR_INVALLINE;
      return MxdCreateLineInfo(mixer, line->dwDestination, line);
    case MIXER_GETLINEINFOF_SOURCE:
      // Source lines follow the destinations: with 2 destinations and 6 lines, ids 2 to 5 are
      // searched.
      for (DWORD id = header->Destinations; id < header->Lines; id++) {
        const MixerLineRecord* record = &mixer->Lines[id];
        if (record->Destination == line->dwDestination && record->Source == line->dwSource)
          return MxdCreateLineInfo(mixer, id, line);
      }
      return MIXERR_INVALLINE;
    case MIXER_GETLINEINFOF_LINEID:
      if (line->dwLineID >= header->Lines) return MIXERR_INVALLINE;
      return MxdCreateLineInfo(mixer, line->dwLineID, line);
    case MIXER_GETLINEINFOF_COMPONENTTYPE:
      // Several lines may share a component type; the lowest id wins.
      for (DWORD id = 0; id < header->Lines; id++)
        if (mixer->Lines[id].ComponentType == line->dwComponentType) return MxdCreateLineInfo(mixer, id, line);
      return MIXERR_INVALLINE;
    default:
      return MxdFindTarget(mixer, line);
  }
}

// Fills control from the block alone, without a card request, and returns the id of the line that
// owns it. Requires controlId below the header's Controls.
DWORD MxdCreateControlInfo(MixerRecord* mixer, DWORD controlId, LPMIXERCONTROLW control) {
  const MixerControlRecord* record = &mixer->Controls[controlId];
  control->cbStruct = sizeof(MIXERCONTROLW);
  control->dwControlID = controlId;
  control->dwControlType = record->Type;
  control->fdwControl = record->Flags;
  control->cMultipleItems = record->Items;
  MxdText(record->ShortNameId, control->szShortName, MIXER_SHORT_NAME_CHARS);
  MxdText(record->NameId, control->szName, MIXER_LONG_NAME_CHARS);
  // Bounds and Metrics are unions in the caller's record, so their 24 bytes each are copied raw,
  // whatever the control type makes of them.
  std::memcpy(&control->Bounds, record->Bounds, sizeof(record->Bounds));
  std::memcpy(&control->Metrics, record->Metrics, sizeof(record->Metrics));
  return record->LineId;
}

// Controls go out through a scratch record: the caller's elements need not be aligned.
static void MxdPutControl(MixerRecord* mixer, DWORD controlId, BYTE* element) {
  MIXERCONTROLW control = {};
  MxdCreateControlInfo(mixer, controlId, &control);
  std::memcpy(element, &control, sizeof(control));
}

// The three queries differ in what they need: all controls of a line, one control by id, or the
// first control of a type on a line. Only the first reads cControls; the other two write a single
// element.
MMRESULT MxdGetLineControls(MixerRecord* mixer, LPMIXERLINECONTROLSW controls, DWORD flags) {
  DWORD query = flags & MIXER_QUERY_MASK;
  if (query > MIXER_GETLINECONTROLSF_ONEBYTYPE) return MMSYSERR_NOTSUPPORTED;
  if (controls == nullptr) return MMSYSERR_INVALPARAM;
  const MixerConfigHeader* header = MxdHeader(mixer);
  BYTE* elements = (BYTE*)controls->pamxctrl;
  // Every element written is a whole record.
  BOOL roomy = elements != nullptr && controls->cbmxctrl >= sizeof(MIXERCONTROLW);

  switch (query) {
    case MIXER_GETLINECONTROLSF_ALL: {
      if (controls->dwLineID >= header->Lines) return MIXERR_INVALLINE;
      // The caller must have asked for the line first: its count has to equal the table's exactly,
      // and a larger array is refused too.
      if (mixer->Lines[controls->dwLineID].ControlCount != controls->cControls) return MMSYSERR_INVALPARAM;
      // A line without controls needs no array.
      if (controls->cControls != 0 && !roomy) return MMSYSERR_INVALPARAM;
      DWORD written = 0;
      for (DWORD id = 0; id < header->Controls && written < controls->cControls; id++) {
        if (mixer->Controls[id].LineId != controls->dwLineID) continue;
        // Elements are spaced by the caller's cbmxctrl, which may exceed the 228 bytes written:
        // with 240, the third element starts at byte 480. The cast makes the product
        // pointer-sized.
        MxdPutControl(mixer, id, elements + (SIZE_T)written * controls->cbmxctrl);
        written++;
      }
      // Set only after the loop, which still uses the caller's value as its stride.
      controls->cbmxctrl = sizeof(MIXERCONTROLW);
      return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
      if (controls->dwControlID >= header->Controls) return MIXERR_INVALCONTROL;
      MIXERCONTROLW control = {};
      DWORD lineId = MxdCreateControlInfo(mixer, controls->dwControlID, &control);
      // A disabled control cannot be fetched by id, and this is reported even when the caller gave
      // no array. The other two queries do not test the flag.
      if (control.fdwControl & MIXERCONTROL_CONTROLF_DISABLED) return MIXERR_INVALCONTROL;
      if (!roomy) return MMSYSERR_INVALPARAM;
      controls->dwLineID = lineId;
      controls->cbmxctrl = sizeof(MIXERCONTROLW);
      std::memcpy(elements, &control, sizeof(control));
      return MMSYSERR_NOERROR;
    }
    default: {
      // Bounded by the number of controls, not of lines; no control names a
      // line past the table, so such an id finds nothing.
      if (controls->dwLineID > header->Controls) return MIXERR_INVALLINE;
      for (DWORD id = 0; id < header->Controls; id++) {
        const MixerControlRecord* record = &mixer->Controls[id];
        if (record->LineId != controls->dwLineID || record->Type != controls->dwControlType) continue;
        // Tested only after a match, so a type the line lacks gives MIXERR_INVALCONTROL even
        // without an array.
        if (!roomy) return MMSYSERR_INVALPARAM;
        MxdPutControl(mixer, id, elements);
        controls->cbmxctrl = sizeof(MIXERCONTROLW);
        return MMSYSERR_NOERROR;
      }
      return MIXERR_INVALCONTROL;
    }
  }
}

// Returns how many detail elements the request covers, or MIXER_BAD_COUNT. On a stereo line a
// plain control takes 1 or 2; one with the multiple flag and 8 items takes 8 or 16. Channels and
// items are bytes in the tables, so the product is at most 65025 and cannot collide with the error
// value. A count of 0 is possible.
DWORD MxdValidateMixerControlData(MixerRecord* mixer, LPMIXERCONTROLDETAILS details) {
  const MixerControlRecord* control = &mixer->Controls[details->dwControlID];
  const MixerLineRecord* line = &mixer->Lines[control->LineId];
  if (details->cChannels != 1 && details->cChannels != line->Channels) return MIXER_BAD_COUNT;
  if (details->cMultipleItems != control->Items) return MIXER_BAD_COUNT;
  if (control->Flags & MIXERCONTROL_CONTROLF_MULTIPLE) return details->cChannels * details->cMultipleItems;
  return details->cChannels;
}

// The tests both kinds of details request make first, in this order.
static MMRESULT MxdCheckDetails(MixerRecord* mixer, LPMIXERCONTROLDETAILS details, DWORD* count) {
  if (details == nullptr) return MMSYSERR_INVALPARAM;
  // Must come before the count, which uses the id as an index into Controls.
  if (details->dwControlID >= MxdHeader(mixer)->Controls) return MIXERR_INVALCONTROL;
  *count = MxdValidateMixerControlData(mixer, details);
  if (*count == MIXER_BAD_COUNT) return MIXERR_INVALVALUE;
  return MMSYSERR_NOERROR;
}

// The size of the caller's detail array, which must exist when it is not empty.
static BOOL MxdDetailsSize(LPMIXERCONTROLDETAILS details, DWORD count, DWORD* size) {
  // Multiplied in 64 bits because cbDetails is the caller's: 0x80000000 times 2 would wrap to 0 in
  // 32 bits and pass as an empty array.
  ULONGLONG bytes = (ULONGLONG)details->cbDetails * count;
  if (bytes > 0xFFFFFFFFu || (bytes != 0 && details->paDetails == nullptr)) return FALSE;
  *size = (DWORD)bytes;
  return TRUE;
}

// Answers from the block and the string resources, without asking the card.
static MMRESULT MxdGetListText(MixerRecord* mixer, LPMIXERCONTROLDETAILS details, DWORD count) {
  DWORD size;
  if (!MxdDetailsSize(details, count, &size)) return MMSYSERR_INVALPARAM;
  // A whole entry is written at each step, so a smaller stride would make entries overlap and the
  // last one run past the array.
  if (count != 0 && details->cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTW)) return MMSYSERR_INVALPARAM;
  BYTE* entries = (BYTE*)details->paDetails;
  for (DWORD item = 0; item < count; item++) {
    MixerListTextRecord text;
    if (!GetControlText(mixer, details->dwControlID, item, &text)) return MMSYSERR_INVALPARAM;
    MIXERCONTROLDETAILS_LISTTEXTW entry = {};
    entry.dwParam1 = text.Param1;
    entry.dwParam2 = text.Param2;
    MxdText(text.NameId, entry.szName, MIXER_LONG_NAME_CHARS);
    // Entries lie cbDetails apart, so a caller's larger element keeps its extra bytes untouched.
    std::memcpy(entries + (SIZE_T)item * details->cbDetails, &entry, sizeof(entry));
  }
  return MMSYSERR_NOERROR;
}

// Checks the control and the counts before looking at the query, so a bad control id is reported
// even for an unsupported query.
MMRESULT MxdGetControlDetails(MixerRecord* mixer, LPMIXERCONTROLDETAILS details, DWORD flags) {
  DWORD count;
  MMRESULT status = MxdCheckDetails(mixer, details, &count);
  if (status != MMSYSERR_NOERROR) return status;
  switch (flags & MIXER_QUERY_MASK) {
    case MIXER_GETCONTROLDETAILSF_VALUE: {
      DWORD size;
      if (!MxdDetailsSize(details, count, &size)) return MMSYSERR_INVALPARAM;
      DWORD controlId = details->dwControlID;
      DWORD returned = 0;
      // The answer goes straight into the caller's array, with size as its limit.
      if (!MxdDeviceControl(mixer, IOCTL_MIX_GET_CONTROL_DATA, &controlId, sizeof(controlId), details->paDetails,
                            size, &returned))
        return sndFailureStatus();
      return MMSYSERR_NOERROR;
    }
    case MIXER_GETCONTROLDETAILSF_LISTTEXT:
      return MxdGetListText(mixer, details, count);
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

MMRESULT MxdSetControlDetails(MixerRecord* mixer, LPMIXERCONTROLDETAILS details, DWORD flags) {
  DWORD count;
  MMRESULT status = MxdCheckDetails(mixer, details, &count);
  if (status != MMSYSERR_NOERROR) return status;
  switch (flags & MIXER_QUERY_MASK) {
    case MIXER_SETCONTROLDETAILSF_VALUE:
    // Custom and plain values take the same path: the bytes are handed on without being
    // interpreted.
    case MIXER_SETCONTROLDETAILSF_CUSTOM: {
      DWORD size;
      if (!MxdDetailsSize(details, count, &size)) return MMSYSERR_INVALPARAM;
      if (!MxdDeviceWrite(mixer, details->dwControlID, details->paDetails, size)) return sndFailureStatus();
      return MMSYSERR_NOERROR;
    }
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

// Requires an existing record. The meaning of user depends on the message: for open it is where
// the client handle is stored, for close it is that handle.
DWORD MxdMessage(MixerRecord* mixer, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2) {
  switch (message) {
    case MXDM_GETDEVCAPS:
      return MxdGetDevCaps(mixer, (LPBYTE)param1, param2);
    case MXDM_OPEN:
      return MxdOpen(mixer, (DWORD_PTR*)user, (LPMIXEROPENDESC)param1, (DWORD)param2);
    case MXDM_CLOSE:
      if (user == 0) return MMSYSERR_INVALPARAM;
      return MxdClose((MixerClient*)user);
    case MXDM_GETLINEINFO:
      return MxdGetLineInfo(mixer, (LPMIXERLINEW)param1, (DWORD)param2);
    case MXDM_GETLINECONTROLS:
      return MxdGetLineControls(mixer, (LPMIXERLINECONTROLSW)param1, (DWORD)param2);
    case MXDM_GETCONTROLDETAILS:
      return MxdGetControlDetails(mixer, (LPMIXERCONTROLDETAILS)param1, (DWORD)param2);
    case MXDM_SETCONTROLDETAILS:
      return MxdSetControlDetails(mixer, (LPMIXERCONTROLDETAILS)param1, (DWORD)param2);
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

// The device's record, created at its first message. One thread creates it
// while any other waits, so a device never gets two.
static MMRESULT MxdFindMixer(UINT deviceId, MixerRecord** mixer) {
  void* data = nullptr;
  MMRESULT status = MMSYSERR_NOERROR;
  *mixer = nullptr;
  // The list never changes after load; without a device there is no lock to take.
  if (sndFindDevice(DEVTYPE_MIXER, deviceId) == nullptr) return MMSYSERR_BADDEVICEID;
  // Held from the lookup until the new record is stored. If it were released in between, two
  // threads could both find no record and each create one.
  EnterCriticalSection(&mxdDevCritSec);
  if (!sndFindDeviceInstanceData(DEVTYPE_MIXER, deviceId, &data)) {
    status = MMSYSERR_BADDEVICEID;
  } else if (data == nullptr) {
    MixerRecord* created = nullptr;
    // Any failure here becomes a bad device id. Nothing is stored, so the device's next message
    // tries again.
    if (MxdInitDevice(deviceId, &created) != MMSYSERR_NOERROR || created == nullptr) {
      status = MMSYSERR_BADDEVICEID;
    } else {
      sndSetDeviceInstanceData(DEVTYPE_MIXER, deviceId, created);
      data = created;
    }
  }
  LeaveCriticalSection(&mxdDevCritSec);
  *mixer = (MixerRecord*)data;
  return status;
}

extern "C" DWORD APIENTRY mxdMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                     DWORD_PTR param2) {
  switch (message) {
    case MXDM_GETNUMDEVS:
      // The result is a count, not a status, and deviceId is not looked at.
      return sndGetNumDevs(DEVTYPE_MIXER);
    case MXDM_INIT:
      return MMSYSERR_NOERROR;
    default: {
      MixerRecord* mixer;
      MMRESULT status = MxdFindMixer(deviceId, &mixer);
      if (status != MMSYSERR_NOERROR) return status;
      return MxdMessage(mixer, message, user, param1, param2);
    }
  }
}
