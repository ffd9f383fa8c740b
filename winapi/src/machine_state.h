// Process-wide settings of the running emulated machine, for the platform's own parts.
#pragma once

#include <winapi/machine.h>

#include <atomic>
#include <filesystem>

namespace winapi::machine {

struct State {
  std::filesystem::path root;
  std::filesystem::path moduleDir;
  std::atomic<bool> administrator{true};  // may change while other threads use the registry
  bool registryInMemory = false;
};

// Valid between startMachine and shutdownMachine.
State& state();

}  // namespace winapi::machine

namespace winapi {
// Parts of startup and shutdown that live with their subsystem.
namespace registry {
bool load(std::string* why);   // reads the registry file of the root (absent: empty registry)
void save();                   // writes it atomically
void reset();                  // forgets every key (after shutdown)
}  // namespace registry
namespace modules {
void unloadAll();              // at shutdown, after every thread has ended
}  // namespace modules
}  // namespace winapi
