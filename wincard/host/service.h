// The kernel driver service "zk804040" for the shim, as the by-hand setup
// registers it; the scenarios start and stop the driver setup's service with
// it too. Failures come back as text.
#pragma once

#include <string>

namespace wincard {

// Copies the shim into <system>\drivers and registers (or updates) the service, demand start.
bool installService(const std::string& sysPath, std::string* failure);
bool startService(std::string* failure);   // already running counts as started
bool stopService(std::string* failure);    // not running counts as stopped
bool removeService(std::string* failure);  // stops it first; a missing service counts as removed

}  // namespace wincard
