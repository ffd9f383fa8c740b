// The wave worker compiled into this test program beside the rest of the
// wave code (wave_driver_sources.cpp); a file of its own, as in the driver.
#include "../../driver/wave/wavethrd.cpp"
