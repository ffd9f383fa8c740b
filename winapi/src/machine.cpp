// Start and end of the emulated machine.
#include "machine_state.h"
#include "handles.h"
#include "services.h"
#include "sync.h"

#include <winapi/ui.h>

#include <system_error>

namespace winapi {

namespace heapstate {
void releaseAll();
}

namespace {
bool gRunning = false;
}

machine::State& machine::state() {
  static State* s = new State;
  return *s;
}

bool startMachine(const MachineOptions& options, std::string* why) {
  if (gRunning) {
    if (why) *why = "a machine is already running in this process";
    return false;
  }
  std::error_code error;
  auto root = std::filesystem::absolute(options.root, error);
  if (error || options.root.empty()) {
    if (why) *why = "no usable root folder";
    return false;
  }
  // The Windows directory and the folders the machine's programs expect.
  for (const char* folder : {"WINNT/System32", "WINNT/Profiles/All Users/Start Menu/Programs"}) {
    std::filesystem::create_directories(root / folder, error);
    if (error) {
      if (why) *why = "cannot create " + (root / folder).string() + ": " + error.message();
      return false;
    }
  }
  machine::State& s = machine::state();
  s.root = root;
  s.moduleDir = options.moduleDir;
  s.administrator = options.administrator;
  s.registryInMemory = options.registryInMemory;
  if (!registry::load(why)) return false;
  ui::reset();
  gRunning = true;
  // Set-up and boot act as the system, whoever the user is.
  s.administrator = true;
  shell::setupMachine();
  services::boot();
  s.administrator = options.administrator;
  return true;
}

void shutdownMachine() {
  if (!gRunning) return;
  sync::endPlatformThreads();
  // Files first: closing them cancels their requests and lets devices clean up.
  handles::closeAll(ObjectKind::File);
  services::shutdown();  // unloads the running drivers
  handles::closeAll(ObjectKind::Thread);
  handles::closeAll(ObjectKind::Event);
  handles::closeAll(ObjectKind::Key);
  sync::endPlatformThreads();  // drops completion routines queued by the cancellations
  modules::unloadAll();
  handles::closeAll(ObjectKind::Module);
  heapstate::releaseAll();
  registry::save();
  registry::reset();
  clearFaults();
  gRunning = false;
}

bool machineRunning() { return gRunning; }

const std::filesystem::path& rootDirectory() { return machine::state().root; }

void setAdministrator(bool administrator) { machine::state().administrator = administrator; }
bool isAdministrator() { return machine::state().administrator; }

size_t liveHandleCount() { return handles::liveCount(); }

}  // namespace winapi
