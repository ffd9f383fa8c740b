// What the commands of zkctl share: how they fail and how they are run.
#pragma once

#include <span>
#include <stdexcept>
#include <string>

namespace zkctl {

class Session;

// A command that cannot go on; main prints the message and exits with 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments the command cannot take; main prints the message with the
// command's usage and exits with 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each command answers its exit status or throws one of the two above.
using CommandFn = int (*)(Session&, std::span<const std::string>);

int runDevices(Session& session, std::span<const std::string> args);
int runPlay(Session& session, std::span<const std::string> args);
int runRecord(Session& session, std::span<const std::string> args);
int runVolume(Session& session, std::span<const std::string> args);
int runMidiSend(Session& session, std::span<const std::string> args);
int runMidiMonitor(Session& session, std::span<const std::string> args);
int runMidiPlay(Session& session, std::span<const std::string> args);
int runMixer(Session& session, std::span<const std::string> args);
int runInstall(Session& session, std::span<const std::string> args);
int runConfigure(Session& session, std::span<const std::string> args);
int runRemove(Session& session, std::span<const std::string> args);
int runStatus(Session& session, std::span<const std::string> args);

}  // namespace zkctl
