// Parts of machine start and end that belong to the service control manager.
#pragma once

namespace winapi::services {

// Installs the registered drivers' images, finishes deletions left from the last
// run and starts every boot and system start driver service.
void boot();
// Stops every running service and forgets every handle and the lock.
void shutdown();

}  // namespace winapi::services

namespace winapi::shell {

// The shell's folders and the MIDI mapper's key, as set-up leaves them.
void setupMachine();

}  // namespace winapi::shell
