// The driver core and the installation routines compiled into this test
// program, so the tests can call them. The driver module the bench may load
// keeps its own copy: only its entry points leave it.
#include "../../driver/core/devio.cpp"
#include "../../driver/core/devlist.cpp"
#include "../../driver/core/driverproc.cpp"
#include "../../driver/setup/config.cpp"
#include "../../driver/setup/install.cpp"
#include "../../driver/setup/params.cpp"
#include "../../driver/setup/service.cpp"
#include "../../driver/setup/shortcut.cpp"
#include "../../driver/setup/waveset.cpp"
#include "../../driver/setup/waveset_add.cpp"
