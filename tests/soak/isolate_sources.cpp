// The sweep's child processes, for the soak's self-test of a hang.
#include "tests/sweep/isolate.cpp"
