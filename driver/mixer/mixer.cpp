// The mixer's entry point. No mixer is offered yet: counting none keeps
// applications from opening one that could not work.
#include "core/driver.h"

extern "C" DWORD APIENTRY mxdMessage(UINT deviceId, UINT message, DWORD_PTR user, DWORD_PTR param1,
                                     DWORD_PTR param2) {
  switch (message) {
    case MXDM_GETNUMDEVS:
      return 0;
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}
