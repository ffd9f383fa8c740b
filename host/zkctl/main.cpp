// zkctl: the command-line tool. It stands up the emulated machine with the
// simulated card, loads the driver as the multimedia layer does and talks to
// it through the driver's entry points, as an application would.
#include "host/zkctl/session.h"
#include "host/zkctl/zkctl.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zkctl;

// One row of the command table. The name is compared exactly with the word typed; the synopsis is
// printed after "zkctl " both in the help and after a usage error, so it starts with the command's
// name. A summary that spans lines carries its own indentation.
struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  CommandFn run;
};

// Both the lookup in main and the help text walk this table, so a new command needs only an entry
// here. Names must be unique, and the order is the one the help shows.
constexpr Command kCommands[] = {
    {"devices", "devices", "list every device the driver offers, with its capabilities (the default)", runDevices},
    {"play", "play FILE.wav [--device N] [--loops K] [--out OUT.wav | --alsa [PCM]] [--exact] [--fast] [--quiet]",
     "play a WAV file on wave output N (K times in one looping header); the card's output goes to OUT.wav\n"
     "      or to an ALSA PCM (\"default\" unless named); a format the card cannot take is converted (--exact: refused)",
     runPlay},
    {"record",
     "record OUT.wav --seconds S [--device N] [--rate R] [--bits B] [--channels C]\n"
     "      [--tone HZ | --in IN.wav | --alsa [PCM]] [--fast] [--quiet]",
     "record S seconds from wave input N, which hears a tone (440 Hz by default), IN.wav or an ALSA PCM", runRecord},
    {"volume", "volume [--device N] [LEFT RIGHT]",
     "show or set the auxiliary device's volume (0 to 65535, 0x hex, or a percentage such as 50%)", runVolume},
    {"midi-send", "midi-send BYTES... [--device N] [--long]",
     "send hex bytes to MIDI output N as short messages (or one long message) and show what the card played",
     runMidiSend},
    {"midi-play", "midi-play FILE.mid [--device N] [--out OUT.wav | --alsa [PCM]] [--fast] [--quiet]",
     "play a Standard MIDI File in real time through MIDI output N (the synthesizer unless named), which renders\n"
     "      it into OUT.wav (FILE.wav by default) or on an ALSA PCM; --fast renders as fast as it can",
     runMidiPlay},
    {"midi-monitor", "midi-monitor --inject BYTES... [--device N]",
     "inject hex bytes into the card's MIDI input port (@MS sets the card's clock) and show the callbacks of input N",
     runMidiMonitor},
    {"mixer", "mixer [--device N] [--dot FILE] | mixer set NAME VALUE | mixer watch [--seconds S] [--count N] [--knob NAME=VALUE...]",
     "show mixer N's lines and controls (or draw them as a Graphviz graph, with an SVG when dot is installed), set a "
     "control by the name the table shows (its own units, a percentage, on/off or an item), or print each change "
     "callback (the card turning the given knobs) until interrupted",
     runMixer},
    {"install", "install [--yes [--joystick on|off] [--waveset N|TITLE] [--add-waveset FILE]... [--cancel]]",
     "install the driver as the control panel does (DRV_INSTALL, then the configuration dialog of DRV_CONFIGURE), "
     "in the terminal or with the settings given after --yes",
     runInstall},
    {"configure", "configure [--yes [--joystick on|off] [--waveset N|TITLE] [--add-waveset FILE]... [--cancel]]",
     "show the configuration dialog of the installed driver (DRV_CONFIGURE)", runConfigure},
    {"remove", "remove [--yes]", "remove the driver (DRV_REMOVE): its service and the mixer shortcut", runRemove},
    {"status", "status",
     "show the driver's service (state, start type, image), the card's parameters, the waveset library, the MIDI "
     "mapper's scheme and the mixer shortcut",
     runStatus},
};

fs::path defaultRoot() {
  // A variable that is set but empty counts as unset. XDG_DATA_HOME=/data gives /data/zk8040, and
  // HOME is not looked at then.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return fs::path(data) / "zk8040";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share" / "zk8040";
  // An empty path means that no default was found; main refuses it unless --root supplied a
  // folder.
  return {};
}

void usage(std::ostream& out) {
  out << "usage: zkctl [--root DIR] [--modules DIR] [COMMAND [ARGS...]]\n"
         "\n"
         "  --root DIR     folder that holds the emulated machine's drive C:\n"
         "                 (default $XDG_DATA_HOME/zk8040 or ~/.local/share/zk8040)\n"
         "  --modules DIR  folder with the driver and the language module\n"
         "                 (default " ZK_MODULE_DIR
         ")\n"
         "\n"
         "The card plays and records in real time; --fast lets it move data at once.\n"
         "\ncommands:\n";
  for (const auto& command : kCommands) out << "  zkctl " << command.synopsis << "\n      " << command.summary << "\n";
}

}  // namespace

// Exit status: 0 for help, 2 for a command line that cannot be used, 1 for a failure while
// running, otherwise whatever the command returned.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  GlobalOptions options;
  options.root = defaultRoot();

  // Global options must come before the command: the loop stops at the first word without a
  // leading dash and leaves the rest to the command. In "--root m play a.wav --fast", next stops
  // at "play" and --fast is passed on unread.
  size_t next = 0;
  for (; next < args.size(); ++next) {
    const std::string& arg = args[next];
    // Answered on the spot, before the root folder is checked, so help works without a home folder
    // too.
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    }
    // The folder is made absolute here, so a relative one is taken from the directory zkctl was
    // started in. The ++next consumes the value, and the loop's own step then moves past it.
    if (arg == "--root" || arg == "--modules") {
      if (next + 1 >= args.size() || args[next + 1].empty()) {
        std::cerr << "zkctl: " << arg << " needs a folder\n";
        return 2;
      }
      (arg == "--root" ? options.root : options.moduleDir) = fs::absolute(args[++next]);
      continue;
    }
    if (arg.starts_with("-")) {
      std::cerr << "zkctl: unknown option " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
    break;
  }

  // Afterwards next is the index of the command's first argument, or args.size() when there is
  // none, so the range copied into rest below is valid in both cases.
  std::string name = next < args.size() ? args[next++] : "devices";
  const Command* command = nullptr;
  for (const auto& candidate : kCommands)
    if (name == candidate.name) command = &candidate;
  if (!command) {
    std::cerr << "zkctl: unknown command " << name << "\n";
    usage(std::cerr);
    return 2;
  }
  // Checked only after the options are read, since --root can make up for a missing default.
  if (options.root.empty()) {
    std::cerr << "zkctl: no home folder to keep the machine in; give one with --root DIR\n";
    return 2;
  }

  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  // The session lives inside the try block, so when a command throws, its destructor has run
  // before the message is printed. On the normal path end() comes before the return: if it throws,
  // the failure is reported and the command's own result is lost.
  try {
    Session session;
    session.start(options);
    int result = command->run(session, rest);
    session.end();
    return result;
  } catch (const UsageError& error) {
    // This handler stands before the general one so that a wrong command line gets the synopsis
    // and status 2, even if UsageError derives from std::exception.
    std::cerr << "zkctl: " << command->name << ": " << error.what() << "\nusage: zkctl " << command->synopsis << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "zkctl: " << command->name << ": " << error.what() << "\n";
    return 1;
  }
}
