// The driver's core and wave code compiled into this test program, so direct
// tests can reach the wave routines and the library's globals. The driver
// module that the bench loads keeps its own copy: every symbol but its entry
// points is local to it, so the two never meet.
#include "../../driver/core/devio.cpp"
#include "../../driver/core/devlist.cpp"
#include "../../driver/core/driverproc.cpp"
// The installation messages' handlers and what they call.
#include "../../driver/setup/config.cpp"
#include "../../driver/setup/install.cpp"
#include "../../driver/setup/params.cpp"
#include "../../driver/setup/service.cpp"
#include "../../driver/setup/shortcut.cpp"
#include "../../driver/setup/waveset.cpp"
#include "../../driver/setup/waveset_add.cpp"
#include "../../driver/wave/wavemsg.cpp"
