// The installation messages. Until their handlers exist the driver answers
// them as one without them would: through the layer's default handler.
#include "core/driver.h"

LRESULT DrvInstallMessage(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM param1, LPARAM param2) {
  return DefDriverProc(driverId, driver, message, param1, param2);
}
