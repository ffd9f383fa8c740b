// zkcard: the card's user-mode process on Windows, and a service helper that
// registers the shim "zk804040.sys" by hand (the driver's own setup makes the
// service when it is installed through the control panel).
//   zkcard install SYS   copies SYS into the drivers folder and registers the service
//   zkcard start | stop | remove
//   zkcard run           serves the card's devices until its input ends or the service stops
#include "card/card.h"
#include "wincard/host/bridge.h"
#include "wincard/host/service.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

DWORD WINAPI readUntilEnd(LPVOID) {
  char buffer[256];
  DWORD count;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  std::string failure;
  if (command == "install" && argc == 3) {
    if (!wincard::installService(argv[2], &failure)) {
      std::fprintf(stderr, "zkcard: %s\n", failure.c_str());
      return 1;
    }
    std::printf("zkcard: service zk804040 installed\n");
    return 0;
  }
  if ((command == "start" || command == "stop" || command == "remove") && argc == 2) {
    bool ok = command == "start"  ? wincard::startService(&failure)
              : command == "stop" ? wincard::stopService(&failure)
                                  : wincard::removeService(&failure);
    if (!ok) {
      std::fprintf(stderr, "zkcard: %s\n", failure.c_str());
      return 1;
    }
    std::printf("zkcard: service zk804040 %s\n", command == "start" ? "started" : command == "stop" ? "stopped" : "removed");
    return 0;
  }
  if (command == "run" && argc == 2) {
    card::Card card;
    card.start();
    if (!wincard::connected()) {
      std::fprintf(stderr, "zkcard: %s\n", wincard::error().c_str());
      return 1;
    }
    std::printf("zkcard: serving %zu devices; end the input to stop\n", card.config().devices.size());
    std::fflush(stdout);
    // The reader stays blocked on the input when the service stops first; the
    // process's end takes it along.
    HANDLE reader = CreateThread(nullptr, 0, readUntilEnd, nullptr, 0, nullptr);
    if (!reader) {
      std::fprintf(stderr, "zkcard: cannot create a thread (error %lu)\n", GetLastError());
      return 1;
    }
    bool detached = wincard::waitForDetach(INFINITE, reader);
    if (detached) std::fprintf(stderr, "zkcard: the card's kernel driver stopped\n");
    card.stop();
    wincard::disconnect();
    return detached ? 1 : 0;
  }
  std::fprintf(stderr, "usage: zkcard install SYS | start | stop | remove | run\n");
  return 2;
}
