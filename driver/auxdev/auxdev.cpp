// The auxiliary audio device: capabilities and left/right volume. No client
// state; every message is one control request on a freshly opened device.
#include "core/devio.h"
#include "core/devlist.h"
#include "core/driver.h"
#include "core/kernel.h"

#include <cstring>

static DWORD auxReadCaps(UINT deviceId, LPBYTE buffer, DWORD_PTR size) {
  // A missing device is that, whatever the buffer; no buffer matters only
  // when bytes would be copied into it.
  if (sndFindDevice(DEVTYPE_AUX, deviceId) == nullptr) return MMSYSERR_BADDEVICEID;
  if (buffer == nullptr && size != 0) return MMSYSERR_INVALPARAM;
  // Aligned, so the product name can be written as wide characters.
  alignas(4) AUXCAPSW caps = {};
  MMRESULT status = sndGetData(DEVTYPE_AUX, deviceId, sizeof(caps), &caps, IOCTL_AUX_GET_CAPABILITIES);
  if (status != MMSYSERR_NOERROR) return status;
  sndLoadProductName((WCHAR*)((BYTE*)&caps + CAPS_PNAME_OFFSET));
  DWORD_PTR copy = size < sizeof(caps) ? size : sizeof(caps);
  if (copy != 0) std::memcpy(buffer, &caps, copy);
  return MMSYSERR_NOERROR;
}

static DWORD auxReadVolume(UINT deviceId, LPDWORD volume) {
  if (volume == nullptr) return MMSYSERR_INVALPARAM;
  KernelVolume record = {};
  MMRESULT status = sndGetData(DEVTYPE_AUX, deviceId, sizeof(record), &record, IOCTL_AUX_GET_VOLUME);
  if (status != MMSYSERR_NOERROR) return status;
  *volume = (record.Right & 0xFFFF0000u) | (record.Left >> 16);
  return MMSYSERR_NOERROR;
}

static DWORD auxWriteVolume(UINT deviceId, DWORD volume) {
  KernelVolume record;
  record.Left = (volume & 0xFFFFu) << 16;
  record.Right = volume & 0xFFFF0000u;
  return sndSetData(DEVTYPE_AUX, deviceId, sizeof(record), &record, IOCTL_AUX_SET_VOLUME);
}

extern "C" DWORD APIENTRY auxMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                     DWORD_PTR param2) {
  switch (message) {
    case AUXDM_GETNUMDEVS:
      return sndGetNumDevs(DEVTYPE_AUX);
    case AUXDM_GETDEVCAPS:
      return auxReadCaps(deviceId, (LPBYTE)param1, param2);
    case AUXDM_GETVOLUME:
      return auxReadVolume(deviceId, (LPDWORD)param1);
    case AUXDM_SETVOLUME:
      return auxWriteVolume(deviceId, (DWORD)param1);
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}
