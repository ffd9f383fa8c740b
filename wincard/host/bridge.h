// The card process's side of the shim "zk804040.sys": on Windows the card's
// devices register here (winapi::registerDevice, as card/ calls it), and every
// request the shim hands over reaches them as a winapi::Request, whose answer
// goes back to the shim.
//
// Contract:
// - The first registerDevice() opens the shim's host device and attaches this
//   process as the card's host; a second card process is refused (busy).
// - One receiving thread takes the requests in the order the shim queued them
//   and calls the device's dispatch() or cancel() on it; the device completes
//   each from any thread, once.
// - disconnect() (or the end of the process) detaches: the shim then ends
//   every request still pending with an error.
// - When the shim's service stops, the shim ends every request and lets this
//   process go: the bridge's threads end, connected() turns false and
//   waitForDetach() returns; disconnect(), then a new registerDevice() once
//   the service runs again, attaches anew.
#pragma once

#include <string>

namespace wincard {

// True while attached to the shim; error() says why not.
bool connected();
const std::string& error();
// Ends the attachment; waits for the receiving thread.
void disconnect();
// True once the shim let this process go, within the time given in ms; false
// also as soon as the handle alsoEnd (when given) is signalled.
bool waitForDetach(unsigned long milliseconds, void* alsoEnd = nullptr);

}  // namespace wincard
