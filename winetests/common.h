// What the scenarios share: the driver's entry points and their openings.
#pragma once

#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>

namespace winetests {

using DeviceMessage = DWORD(APIENTRY*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// Opens mixer 0 through its entry point with a function callback; the
// mixer handle the callbacks carry is a made-up one.
inline DWORD openMixer(DeviceMessage mxd, DRVCALLBACK* callback, DWORD_PTR* instance) {
  MIXEROPENDESC desc{};
  desc.hmx = reinterpret_cast<HMIXER>(0x1234);
  desc.dwCallback = reinterpret_cast<DWORD_PTR>(callback);
  return mxd(0, MXDM_OPEN, reinterpret_cast<DWORD_PTR>(instance), reinterpret_cast<DWORD_PTR>(&desc),
             CALLBACK_FUNCTION);
}

}  // namespace winetests
