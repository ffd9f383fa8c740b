// zkctl: the command-line tool. It stands up the emulated machine with the
// simulated card, loads the driver as the multimedia layer does and talks to
// it through the driver's entry points.
#include "card/card.h"
#include "host/winmm/mmlayer.h"

#include <winapi/machine.h>
#include <winapi/mmddk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct GlobalOptions {
  fs::path root;
  fs::path moduleDir = ZK_MODULE_DIR;
};

// Everything a command can fail with ends up here; main prints it.
struct Failure {
  std::string message;
};

// ---------------------------------------------------------------------------
// The session: machine, card and driver, torn down in the order the test bench
// uses (driver messages, machine, then the module and the card).

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { end(); }

  std::optional<Failure> start(const GlobalOptions& options) {
    std::error_code error;
    fs::create_directories(options.root, error);
    if (error) return Failure{"cannot create the machine root " + options.root.string() + ": " + error.message()};
    if (!fs::is_directory(options.moduleDir, error))
      return Failure{"module folder " + options.moduleDir.string() + " does not exist (see --modules)"};

    std::string why;
    if (!winapi::startMachine({options.root, options.moduleDir, true}, &why))
      return Failure{"cannot start the emulated machine in " + options.root.string() + ": " + why};
    machine_ = true;

    card_.start();

    if (!driver_.open(u"zk8040.dll")) return Failure{"cannot load the driver: " + driver_.error()};
    if (driver_.loadResult() == 0) {
      // The layer sends nothing more to a driver that refused DRV_LOAD.
      loadFailed_ = true;
      return Failure{"the driver refused to load (DRV_LOAD answered 0; is the language module qlres32 in " +
                     options.moduleDir.string() + "?)"};
    }
    return std::nullopt;
  }

  void end() {
    if (driver_.isOpen() && !loadFailed_) driver_.free();
    if (machine_) winapi::shutdownMachine();  // ends the driver's threads before its module goes
    machine_ = false;
    driver_.detach();
    card_.stop();
  }

  const mmhost::InstalledDriver& driver() const { return driver_; }
  card::Card& card() { return card_; }

 private:
  bool machine_ = false;
  bool loadFailed_ = false;
  card::Card card_{card::defaultCardConfig()};
  mmhost::InstalledDriver driver_;
};

// ---------------------------------------------------------------------------
// Formatting helpers.

std::string statusName(DWORD status) {
  struct Name {
    DWORD code;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {MMSYSERR_NOERROR, "MMSYSERR_NOERROR"},       {MMSYSERR_ERROR, "MMSYSERR_ERROR"},
      {MMSYSERR_BADDEVICEID, "MMSYSERR_BADDEVICEID"}, {MMSYSERR_NOTENABLED, "MMSYSERR_NOTENABLED"},
      {MMSYSERR_ALLOCATED, "MMSYSERR_ALLOCATED"},   {MMSYSERR_INVALHANDLE, "MMSYSERR_INVALHANDLE"},
      {MMSYSERR_NODRIVER, "MMSYSERR_NODRIVER"},     {MMSYSERR_NOMEM, "MMSYSERR_NOMEM"},
      {MMSYSERR_NOTSUPPORTED, "MMSYSERR_NOTSUPPORTED"}, {MMSYSERR_INVALFLAG, "MMSYSERR_INVALFLAG"},
      {MMSYSERR_INVALPARAM, "MMSYSERR_INVALPARAM"},
  };
  for (const auto& name : kNames)
    if (name.code == status) return std::string(name.text) + " (" + std::to_string(status) + ")";
  return "status " + std::to_string(status);
}

// A capabilities record's name need not be terminated: read at most its field.
std::string productName(std::span<const WCHAR> field) {
  std::u16string_view text(field.data(), field.size());
  if (auto end = text.find(u'\0'); end != std::u16string_view::npos) text = text.substr(0, end);
  return winapi::toUtf8(text);
}

std::string hex(DWORD value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, static_cast<unsigned>(value));
  return buffer;
}

std::string version(MMVERSION v) { return std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF); }

struct Flag {
  DWORD bit;
  const char* text;
};

std::string flags(DWORD value, std::span<const Flag> table) {
  std::string out;
  DWORD known = 0;
  for (const auto& flag : table) {
    known |= flag.bit;
    if (value & flag.bit) out += (out.empty() ? "" : ", ") + std::string(flag.text);
  }
  if (value & ~known) out += (out.empty() ? "" : ", ") + hex(value & ~known, 8);
  return out.empty() ? "none" : out;
}

std::string waveFormats(DWORD formats) {
  // Bits come in groups of four per rate: mono 8, stereo 8, mono 16, stereo 16.
  static constexpr const char* kRates[] = {"11025 Hz", "22050 Hz", "44100 Hz"};
  static constexpr const char* kKinds[] = {"mono 8-bit", "stereo 8-bit", "mono 16-bit", "stereo 16-bit"};
  std::string out;
  for (int rate = 0; rate < 3; ++rate) {
    std::string kinds;
    for (int kind = 0; kind < 4; ++kind)
      if (formats & (1u << (rate * 4 + kind))) kinds += (kinds.empty() ? "" : ", ") + std::string(kKinds[kind]);
    if (!kinds.empty()) out += "\n      " + std::string(kRates[rate]) + ": " + kinds;
  }
  if (formats & ~0xFFFu) out += "\n      other: " + hex(formats & ~0xFFFu, 8);
  return out.empty() ? " none" : out;
}

std::string percent(DWORD level) { return std::to_string((level * 100 + 0x7FFF) / 0xFFFF) + "%"; }

void printIds(WORD mid, WORD pid, MMVERSION driverVersion) {
  std::cout << "    manufacturer " << hex(mid, 4) << ", product " << hex(pid, 4) << ", driver version "
            << version(driverVersion) << "\n";
}

// The mixer's capabilities record, as the layer defines it.
#pragma pack(push, 1)
struct MixerCapsRecord {
  WORD wMid;
  WORD wPid;
  MMVERSION vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD fdwSupport;
  DWORD cDestinations;
};
#pragma pack(pop)
static_assert(sizeof(MixerCapsRecord) == 80);

// ---------------------------------------------------------------------------
// zkctl devices

using EntryPoint = DWORD (mmhost::InstalledDriver::*)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) const;

// Asks one device type for its devices; each printer gets the device index and
// answers false when the device failed.
template <class Caps, class Print>
bool listDevices(const mmhost::InstalledDriver& driver, EntryPoint entry, const char* title, UINT numDevs,
                 UINT getCaps, Print print) {
  DWORD count = (driver.*entry)(0, numDevs, 0, 0, 0);
  std::cout << title << ": " << count << "\n";
  bool ok = true;
  for (UINT index = 0; index < count; ++index) {
    Caps caps{};
    DWORD status = (driver.*entry)(index, getCaps, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps);
    if (status != MMSYSERR_NOERROR) {
      std::cout << "  " << index << ": capabilities not available: " << statusName(status) << "\n";
      std::cerr << "zkctl: " << title << " " << index << ": capabilities request failed with "
                << statusName(status) << "\n";
      ok = false;
      continue;
    }
    std::cout << "  " << index << ": " << productName(caps.szPname) << "\n";
    printIds(caps.wMid, caps.wPid, caps.vDriverVersion);
    if (!print(index, caps)) ok = false;
  }
  return ok;
}

int runDevices(Session& session, std::span<const std::string> args) {
  if (!args.empty()) {
    std::cerr << "zkctl: devices takes no arguments\n";
    return 2;
  }
  const auto& driver = session.driver();
  using D = mmhost::InstalledDriver;
  bool ok = true;

  static constexpr Flag kWaveSupport[] = {{WAVECAPS_PITCH, "pitch"},
                                          {WAVECAPS_PLAYBACKRATE, "playback rate"},
                                          {WAVECAPS_VOLUME, "volume"},
                                          {WAVECAPS_LRVOLUME, "left/right volume"},
                                          {WAVECAPS_SYNC, "synchronous"},
                                          {WAVECAPS_SAMPLEACCURATE, "sample-accurate position"}};
  static constexpr Flag kMidiSupport[] = {{MIDICAPS_VOLUME, "volume"},
                                          {MIDICAPS_LRVOLUME, "left/right volume"},
                                          {MIDICAPS_CACHE, "patch caching"},
                                          {MIDICAPS_STREAM, "stream"}};
  static constexpr Flag kAuxSupport[] = {{AUXCAPS_VOLUME, "volume"}, {AUXCAPS_LRVOLUME, "left/right volume"}};

  ok &= listDevices<WAVEOUTCAPSW>(driver, &D::wodMessage, "Wave output devices", WODM_GETNUMDEVS, WODM_GETDEVCAPS,
                                  [](UINT, const WAVEOUTCAPSW& caps) {
                                    std::cout << "    formats:" << waveFormats(caps.dwFormats) << "\n"
                                              << "    channels: " << caps.wChannels << "\n"
                                              << "    support: " << flags(caps.dwSupport, kWaveSupport) << "\n";
                                    return true;
                                  });
  ok &= listDevices<WAVEINCAPSW>(driver, &D::widMessage, "Wave input devices", WIDM_GETNUMDEVS, WIDM_GETDEVCAPS,
                                 [](UINT, const WAVEINCAPSW& caps) {
                                   std::cout << "    formats:" << waveFormats(caps.dwFormats) << "\n"
                                             << "    channels: " << caps.wChannels << "\n";
                                   return true;
                                 });
  ok &= listDevices<MIDIOUTCAPSW>(
      driver, &D::modMessage, "MIDI output devices", MODM_GETNUMDEVS, MODM_GETDEVCAPS,
      [](UINT, const MIDIOUTCAPSW& caps) {
        static constexpr const char* kTechnology[] = {"unknown",           "MIDI port",     "synthesizer",
                                                      "square-wave synthesizer", "FM synthesizer", "MIDI mapper"};
        const char* technology = caps.wTechnology < std::size(kTechnology) ? kTechnology[caps.wTechnology] : "unknown";
        std::cout << "    technology: " << technology << " (" << caps.wTechnology << ")\n"
                  << "    voices: " << caps.wVoices << ", notes: " << caps.wNotes
                  << ", channel mask: " << hex(caps.wChannelMask, 4) << "\n"
                  << "    support: " << flags(caps.dwSupport, kMidiSupport) << "\n";
        return true;
      });
  ok &= listDevices<MIDIINCAPSW>(driver, &D::midMessage, "MIDI input devices", MIDM_GETNUMDEVS, MIDM_GETDEVCAPS,
                                 [](UINT, const MIDIINCAPSW&) { return true; });
  ok &= listDevices<AUXCAPSW>(
      driver, &D::auxMessage, "Auxiliary devices", AUXDM_GETNUMDEVS, AUXDM_GETDEVCAPS,
      [&driver](UINT index, const AUXCAPSW& caps) {
        const char* technology = caps.wTechnology == AUXCAPS_CDAUDIO ? "CD audio"
                                 : caps.wTechnology == AUXCAPS_AUXIN ? "auxiliary input"
                                                                     : "unknown";
        std::cout << "    technology: " << technology << " (" << caps.wTechnology << ")\n"
                  << "    support: " << flags(caps.dwSupport, kAuxSupport) << "\n";
        DWORD volume = 0;
        DWORD status = driver.auxMessage(index, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&volume), 0);
        if (status != MMSYSERR_NOERROR) {
          std::cout << "    volume: not available: " << statusName(status) << "\n";
          std::cerr << "zkctl: auxiliary device " << index << ": volume request failed with " << statusName(status)
                    << "\n";
          return false;
        }
        DWORD left = LOWORD(volume), right = HIWORD(volume);
        std::cout << "    volume: left " << hex(left, 4) << " (" << percent(left) << "), right " << hex(right, 4)
                  << " (" << percent(right) << ")\n";
        return true;
      });
  ok &= listDevices<MixerCapsRecord>(driver, &D::mxdMessage, "Mixer devices", MXDM_GETNUMDEVS, MXDM_GETDEVCAPS,
                                     [](UINT, const MixerCapsRecord& caps) {
                                       std::cout << "    destinations: " << caps.cDestinations << "\n";
                                       return true;
                                     });
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Command table and option parsing.

struct Command {
  const char* name;
  const char* summary;
  int (*run)(Session&, std::span<const std::string>);
};

constexpr Command kCommands[] = {
    {"devices", "list every device the driver offers, with its capabilities (the default)", runDevices},
};

fs::path defaultRoot() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return fs::path(data) / "zk8040";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local" / "share" / "zk8040";
  return {};
}

void usage(std::ostream& out) {
  out << "usage: zkctl [--root DIR] [--modules DIR] [COMMAND [ARGS...]]\n"
         "\n"
         "  --root DIR     folder that holds the emulated machine's drive C:\n"
         "                 (default $XDG_DATA_HOME/zk8040 or ~/.local/share/zk8040)\n"
         "  --modules DIR  folder with the driver and the language module\n"
         "                 (default " ZK_MODULE_DIR ")\n"
         "\ncommands:\n";
  for (const auto& command : kCommands) out << "  " << command.name << "  " << command.summary << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  GlobalOptions options;
  options.root = defaultRoot();

  size_t next = 0;
  for (; next < args.size(); ++next) {
    const std::string& arg = args[next];
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    }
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

  std::string name = next < args.size() ? args[next++] : "devices";
  const Command* command = nullptr;
  for (const auto& candidate : kCommands)
    if (name == candidate.name) command = &candidate;
  if (!command) {
    std::cerr << "zkctl: unknown command " << name << "\n";
    usage(std::cerr);
    return 2;
  }
  if (options.root.empty()) {
    std::cerr << "zkctl: no home folder to keep the machine in; give one with --root DIR\n";
    return 2;
  }

  Session session;
  if (auto failure = session.start(options)) {
    std::cerr << "zkctl: " << failure->message << "\n";
    return 1;
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  int result = command->run(session, rest);
  session.end();
  return result;
}
