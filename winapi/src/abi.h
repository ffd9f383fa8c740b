// The convention of the platform's internal routines that its entry points
// call on their usual paths. An entry point has the platform's convention,
// under which ten vector registers survive a call: calling an ordinary
// routine, it must save them itself, and one of its own convention costs it
// nothing of the sort. Such a routine is also declared noexcept where it can:
// a call that may throw needs a way out through the entry point that again
// saves them. Not where a wait may end the thread (the thread's end unwinds
// its stack): there no object with a destructor lives across the call.
#pragma once

// Not in the sanitizer builds, which are for finding faults rather than
// instructions: under their instrumentation the compiler's code for this
// convention lost a register of the calling routine.
#if defined(__x86_64__) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZK_ENTRY_ABI __attribute__((ms_abi))
#else
#define ZK_ENTRY_ABI
#endif
