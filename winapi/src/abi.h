// The convention of the few internal routines the entry points call on their
// usual paths. An entry point has the platform's convention, under which ten
// vector registers and two more general ones survive a call; if it calls an
// ordinary routine anywhere, it saves all of them on every call. A routine of
// its own convention costs it nothing of the sort, so two kinds have it:
// - leaves, which call nothing (futex calls, lock slow paths, waking waiters):
//   free for every caller, as an ordinary caller saves nothing for them either;
// - slow-path routines that do call ordinary code (blocking, running queued
//   routines, allocating): they pay for the saving themselves, on that path
//   only.
#pragma once

#if defined(__x86_64__) && !defined(_WIN32)
#define ZK_ENTRY_ABI __attribute__((ms_abi))
#else
#define ZK_ENTRY_ABI
#endif
