// zkctl mixer: the mixer's topology as a table or a Graphviz graph, setting a
// control by name, and watching change callbacks; all through mxdMessage.
#include "card/mixer_device.h"
#include "host/zkctl/callbacks.h"
#include "host/zkctl/options.h"
#include "host/zkctl/session.h"
#include "host/zkctl/text.h"
#include "host/zkctl/zkctl.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace zkctl {

namespace {

namespace fs = std::filesystem;

// A control together with the shape of its value requests. Mixer::line fills it in, and values(),
// set() and parseValue() all rely on channels and items to agree on the size of the value array.
struct Control {
  MIXERCONTROLW info{};
  std::string name;  // as the table prints it: LINE/CONTROL
  DWORD channels = 1;  // asked for in value requests
  DWORD items = 0;     // cMultipleItems of value requests
  // Runs parallel to itemLines: both are filled together, or both stay empty when the driver gives
  // no list text.
  std::vector<std::string> itemNames;
  std::vector<DWORD> itemLines;  // the line each item names
};

struct Line {
  MIXERLINEW info{};
  std::vector<Control> controls;
  bool destination = false;
};

struct Topology {
  MIXERCAPSW caps{};
  std::vector<Line> lines;  // each destination followed by its sources
};

std::string text(const WCHAR* field, size_t capacity) { return productName({field, capacity}); }

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F, which are negative
// where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Speaks to one mixer device through mxdMessage. The queries and settings pass 0 as the user
// value, so they work without an open client; watch opens one of its own for the callbacks. Only a
// reference to the driver is held, so the driver must outlive this object.
class Mixer {
 public:
  Mixer(Session& session, UINT device) : driver_(session.driver()), device_(device) {}

  // Although p1 is taken as const, the MXDM_GET messages write their answers through it, so it
  // must point to an object that may be changed.
  DWORD message(UINT msg, DWORD_PTR user, const void* p1, DWORD_PTR p2) const {
    return driver_.mxdMessage(device_, msg, user, reinterpret_cast<DWORD_PTR>(p1), p2);
  }
  // Throws on anything but MMSYSERR_NOERROR. Callers that can go on without an answer use
  // message() alone and compare the status themselves.
  void check(DWORD status, const std::string& what) const {
    if (status != MMSYSERR_NOERROR)
      throw Failure("mixer " + std::to_string(device_) + ": " + what + " answered " + statusName(status));
  }

  // Reads the structure once: capabilities, then each destination followed by as many sources as
  // its cConnections says. One destination with 3 connections gives 4 lines. A refused query
  // throws, so a partly filled topology is not returned. Control values are not part of it; they
  // are asked for when needed.
  Topology topology() const {
    Topology topo;
    check(message(MXDM_GETDEVCAPS, 0, &topo.caps, sizeof topo.caps), "MXDM_GETDEVCAPS");
    for (DWORD d = 0; d < topo.caps.cDestinations; ++d) {
      MIXERLINEW dest{};
      dest.cbStruct = sizeof dest;
      dest.dwDestination = d;
      check(message(MXDM_GETLINEINFO, 0, &dest, MIXER_GETLINEINFOF_DESTINATION), "MXDM_GETLINEINFO");
      topo.lines.push_back(line(dest));
      topo.lines.back().destination = true;
      for (DWORD s = 0; s < dest.cConnections; ++s) {
        MIXERLINEW source{};
        source.cbStruct = sizeof source;
        // dwSource counts from 0 within its destination, so a source is found only by the pair of
        // numbers.
        source.dwDestination = d;
        source.dwSource = s;
        check(message(MXDM_GETLINEINFO, 0, &source, MIXER_GETLINEINFOF_SOURCE), "MXDM_GETLINEINFO");
        topo.lines.push_back(line(source));
      }
    }
    return topo;
  }

  std::vector<DWORD> values(const Control& control) const {
    // Values are ordered by channel, then by item: 2 channels of a 4-item list make 8 entries,
    // with item 3 of channel 1 at index 7. A plain control has items 0, and the max turns that
    // into one value per channel.
    std::vector<DWORD> out(size_t(control.channels) * std::max<DWORD>(1, control.items));
    MIXERCONTROLDETAILS details = request(control, out.data());
    check(message(MXDM_GETCONTROLDETAILS, 0, &details, MIXER_GETCONTROLDETAILSF_VALUE), "MXDM_GETCONTROLDETAILS");
    return out;
  }

  // The values are taken by copy because request() needs a pointer to data that is not const.
  // Their number must be what values() would return for the same control, since the driver is told
  // only channels and items.
  void set(const Control& control, std::vector<DWORD> values) const {
    MIXERCONTROLDETAILS details = request(control, values.data());
    check(message(MXDM_SETCONTROLDETAILS, 0, &details, MIXER_SETCONTROLDETAILSF_VALUE), "MXDM_SETCONTROLDETAILS");
  }

 private:
  // The result holds only the pointer, so data must stay alive until the message has been
  // answered. cbDetails is the size of one value, not of the whole array.
  static MIXERCONTROLDETAILS request(const Control& control, DWORD* data) {
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof details;
    details.dwControlID = control.info.dwControlID;
    details.cChannels = control.channels;
    details.cMultipleItems = control.items;
    details.cbDetails = sizeof(DWORD);
    details.paDetails = data;
    return details;
  }

  Line line(const MIXERLINEW& info) const {
    Line out{info, {}};
    // A line without controls skips the query, which would have nowhere to write its answer.
    if (info.cControls == 0) return out;
    std::vector<MIXERCONTROLW> controls(info.cControls);
    MIXERLINECONTROLSW query{};
    query.cbStruct = sizeof query;
    query.dwLineID = info.dwLineID;
    // MIXER_GETLINECONTROLSF_ALL expects the line's own control count here, the same number that
    // sized the array.
    query.cControls = info.cControls;
    query.cbmxctrl = sizeof(MIXERCONTROLW);
    query.pamxctrl = controls.data();
    check(message(MXDM_GETLINECONTROLS, 0, &query, MIXER_GETLINECONTROLSF_ALL), "MXDM_GETLINECONTROLS");
    for (const auto& info2 : controls) {
      Control control;
      control.info = info2;
      control.name = text(info.szShortName, MIXER_SHORT_NAME_CHARS) + "/" +
                     text(info2.szShortName, MIXER_SHORT_NAME_CHARS);
      // A uniform control has one value for the whole line, so it is asked for as a single
      // channel. Others get one value per channel of the line, and at least one should the line
      // report 0 channels.
      control.channels = (info2.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) ? 1 : std::max<DWORD>(1, info.cChannels);
      control.items = (info2.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? info2.cMultipleItems : 0;
      if (control.items != 0) {
        std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(control.items);
        MIXERCONTROLDETAILS details{};
        details.cbStruct = sizeof details;
        details.dwControlID = info2.dwControlID;
        // The names are asked for on one channel only, so texts needs items entries and not
        // channels times items.
        details.cChannels = 1;
        details.cMultipleItems = control.items;
        details.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTW);
        details.paDetails = texts.data();
        // A refusal is not an error here. The names stay empty, valueText then writes item
        // numbers, and writeDot passes the control over when it looks for selected sources.
        if (message(MXDM_GETCONTROLDETAILS, 0, &details, MIXER_GETCONTROLDETAILSF_LISTTEXT) == MMSYSERR_NOERROR)
          for (const auto& t : texts) {
            control.itemNames.push_back(text(t.szName, MIXER_LONG_NAME_CHARS));
            control.itemLines.push_back(t.dwParam1);
          }
      }
      out.controls.push_back(std::move(control));
    }
    return out;
  }

  const mmhost::InstalledDriver& driver_;
  UINT device_;
};

// ---- Kinds of controls ----

DWORD units(const Control& c) { return c.info.dwControlType & MIXERCONTROL_CT_UNITS_MASK; }
// A control type keeps its class and its units in separate bit fields, so a type that typeName has
// no word for is still given a fitting range and value text.
DWORD controlClass(const Control& c) { return c.info.dwControlType & MIXERCONTROL_CT_CLASS_MASK; }
bool isList(const Control& c) { return controlClass(c) == MIXERCONTROL_CT_CLASS_LIST; }
// The list test has to come first: multiplexer and mixer types have boolean units too, and would
// otherwise be taken for switches.
bool isSwitch(const Control& c) { return !isList(c) && units(c) == MIXERCONTROL_CT_UNITS_BOOLEAN; }
bool isSigned(const Control& c) { return units(c) == MIXERCONTROL_CT_UNITS_SIGNED; }

std::string typeName(const Control& c) {
  struct Name {
    DWORD type;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {MIXERCONTROL_CONTROLTYPE_VOLUME, "volume"},   {MIXERCONTROL_CONTROLTYPE_BASS, "bass"},
      {MIXERCONTROL_CONTROLTYPE_TREBLE, "treble"},   {MIXERCONTROL_CONTROLTYPE_MUTE, "mute"},
      {MIXERCONTROL_CONTROLTYPE_ONOFF, "on/off"},    {MIXERCONTROL_CONTROLTYPE_MUX, "multiplexer"},
      {MIXERCONTROL_CONTROLTYPE_MIXER, "mixer"},     {MIXERCONTROL_CONTROLTYPE_FADER, "fader"},
      {MIXERCONTROL_CONTROLTYPE_BOOLEAN, "switch"},  {MIXERCONTROL_CONTROLTYPE_SIGNED, "signed"},
      {MIXERCONTROL_CONTROLTYPE_UNSIGNED, "number"}, {MIXERCONTROL_CONTROLTYPE_SLIDER, "slider"},
  };
  for (const auto& name : kNames)
    if (name.type == c.info.dwControlType) return name.text;
  return "type " + hex(c.info.dwControlType, 8);
}

std::string range(const Control& c) {
  if (isList(c)) return std::to_string(c.items) + " items";
  if (isSwitch(c)) return "off/on";
  // Bounds is a union of signed and unsigned limits, so the units decide which pair may be read: a
  // minimum of -1 read as unsigned would show as 4294967295.
  std::string out = isSigned(c) ? std::to_string(c.info.Bounds.lMinimum) + ".." + std::to_string(c.info.Bounds.lMaximum)
                                : std::to_string(c.info.Bounds.dwMinimum) + ".." + std::to_string(c.info.Bounds.dwMaximum);
  if (c.info.Metrics.cSteps) out += ", " + std::to_string(c.info.Metrics.cSteps) + " steps";
  return out;
}

// Where the value lies between the bounds, in whole percent: 32768 within 0..65535 gives 50%. The
// sums are done in double so that a value below the minimum does not wrap. Bounds without any
// width give an empty text, which also avoids dividing by zero.
std::string share(const Control& c, DWORD value) {
  double span = double(c.info.Bounds.dwMaximum) - double(c.info.Bounds.dwMinimum);
  if (span <= 0) return "";
  return " (" + std::to_string(std::lround((double(value) - c.info.Bounds.dwMinimum) * 100 / span)) + "%)";
}

std::string valueText(const Control& c, const std::vector<DWORD>& values) {
  std::string out;
  if (isList(c)) {
    // Stopping at c.items means the first channel's entries are the ones shown. parseValue sets
    // the same item on each channel, so after a set they stand for the others too.
    for (DWORD i = 0; i < c.items && i < values.size(); ++i) {
      if (!values[i]) continue;
      out += (out.empty() ? "" : ", ") + (i < c.itemNames.size() ? c.itemNames[i] : "item " + std::to_string(i));
    }
    return out.empty() ? "none" : out;
  }
  for (DWORD v : values) {
    out += out.empty() ? "" : " ";
    if (isSwitch(c))
      out += v ? "on" : "off";
    else if (isSigned(c))
      out += std::to_string(LONG(v));
    else
      out += std::to_string(v) + share(c, v);
  }
  return out;
}

std::string componentName(DWORD type) {
  static constexpr const char* kDest[] = {"undefined", "digital", "line",      "monitor", "speakers",
                                          "headphones", "telephone", "wave input", "voice input"};
  static constexpr const char* kSrc[] = {"undefined",  "digital",   "line",       "microphone", "synthesizer", "CD audio",
                                         "telephone", "PC speaker", "wave output", "auxiliary", "analog"};
  // Destination types count from 0 and source types from MIXERLINE_COMPONENTTYPE_SRC_FIRST, which
  // is 0x1000, so 0x1004 is entry 4 of kSrc, the synthesizer. A type outside both tables is
  // written in hex.
  if (type < std::size(kDest)) return kDest[type];
  if (type >= MIXERLINE_COMPONENTTYPE_SRC_FIRST && type - MIXERLINE_COMPONENTTYPE_SRC_FIRST < std::size(kSrc))
    return kSrc[type - MIXERLINE_COMPONENTTYPE_SRC_FIRST];
  return "component " + hex(type, 8);
}

std::string lineStatus(DWORD flagsValue) {
  static constexpr Flag kLine[] = {{MIXERLINE_LINEF_ACTIVE, "active"},
                                   {MIXERLINE_LINEF_DISCONNECTED, "disconnected"},
                                   {MIXERLINE_LINEF_SOURCE, "source"}};
  return flags(flagsValue, kLine);
}

std::string targetText(const MIXERLINEW& line) {
  static constexpr const char* kTargets[] = {"", "wave output", "wave input", "MIDI output", "MIDI input", "auxiliary"};
  // Type 0 is the undefined target: the line belongs to no wave, MIDI or auxiliary device.
  if (line.Target.dwType == 0) return "";
  std::string kind = line.Target.dwType < std::size(kTargets) ? kTargets[line.Target.dwType] : "target";
  return ", feeds " + kind + " \"" + text(line.Target.szPname, MAXPNAMELEN) + "\"";
}

// ---- Values from the command line ----

// "50%", "32768", "0x8000", "L,R"; "on"/"off"; an item's name or number.
std::vector<DWORD> parseValue(const Control& c, const std::string& given) {
  if (isList(c)) {
    // One past the last index stands for "no match yet". Names are tried before numbers, so an
    // item whose name is a number is found by that name; of two equal names the later one wins.
    DWORD chosen = c.items;
    for (DWORD i = 0; i < c.itemNames.size(); ++i)
      if (lower(c.itemNames[i]) == lower(given)) chosen = i;
    if (chosen == c.items) chosen = parseNumber(given, "VALUE (an item's name or number)", 0, c.items ? c.items - 1 : 0);
    std::vector<DWORD> values(size_t(c.channels) * c.items, 0);
    // Item 2 of 4 on 2 channels sets indexes 2 and 6; the rest stay 0, so whatever was selected
    // before is cleared.
    for (DWORD ch = 0; ch < c.channels; ++ch) values[ch * c.items + chosen] = 1;
    return values;
  }
  std::vector<std::string> parts;
  std::stringstream split(given);
  for (std::string part; std::getline(split, part, ',');) parts.push_back(part);
  // One value serves all channels; otherwise there must be exactly one for each. An empty VALUE
  // splits into no parts at all and is refused here as well.
  if (parts.size() != 1 && parts.size() != c.channels)
    throw UsageError("VALUE: give one value or " + std::to_string(c.channels) + " separated by commas");
  std::vector<DWORD> values;
  for (const auto& part : parts) {
    std::string p = lower(part);
    if (isSwitch(c)) {
      if (p == "on" || p == "1" || p == "true") values.push_back(1);
      else if (p == "off" || p == "0" || p == "false") values.push_back(0);
      else throw UsageError("VALUE: on or off");
    } else if (p.ends_with("%") && !isSigned(c)) {
      // A percentage is placed between the bounds and rounded: 50% of 0..65535 is 32767.5, which
      // becomes 32768.
      double pc = parseDecimal(std::string_view(p).substr(0, p.size() - 1), "VALUE", 0, 100);
      double span = double(c.info.Bounds.dwMaximum) - double(c.info.Bounds.dwMinimum);
      values.push_back(DWORD(c.info.Bounds.dwMinimum + std::lround(pc * span / 100)));
    } else if (isSigned(c)) {
      long long v;
      try {
        size_t used;
        // Base 0 also accepts 0x and octal forms. The count of used characters catches trailing
        // text, so 12abc is refused and not read as 12; a number too large for long long throws
        // and ends in the same message.
        v = std::stoll(p, &used, 0);
        if (used != p.size()) throw std::invalid_argument(p);
      } catch (const std::exception&) {
        throw UsageError("VALUE: a whole number");
      }
      // The check is made on the wide number, before it is narrowed to LONG, so a value that would
      // not fit is refused and not cut down to one that looks valid.
      if (v < c.info.Bounds.lMinimum || v > c.info.Bounds.lMaximum) throw UsageError("VALUE: out of range " + range(c));
      values.push_back(DWORD(LONG(v)));
    } else {
      values.push_back(parseNumber(p, "VALUE", c.info.Bounds.dwMinimum, c.info.Bounds.dwMaximum));
    }
  }
  // From here on there is one entry per channel, which is the size that Mixer::set needs.
  if (values.size() == 1 && c.channels > 1) values.assign(c.channels, values[0]);
  return values;
}

// A control is found by its LINE/CONTROL name or its long name, both without regard to case, or by
// #ID. The reference points into topo, so topo must outlive it.
const Control& findControl(const Topology& topo, const std::string& name) {
  const Control* found = nullptr;
  for (const auto& line : topo.lines) {
    for (const auto& control : line.controls) {
      bool match = lower(control.name) == lower(name) ||
                   lower(text(control.info.szName, MIXER_LONG_NAME_CHARS)) == lower(name) ||
                   name == "#" + std::to_string(control.info.dwControlID);
      if (!match) continue;
      // The search goes on after a match, because several lines may have a control with the same
      // long name. Two matches are refused, so the wrong control is not set by accident.
      if (found && found != &control)
        throw UsageError("NAME " + name + " names more than one control; give #ID (the table shows the ids)");
      found = &control;
    }
  }
  if (!found) throw UsageError("no control named " + name + " (zkctl mixer lists them)");
  return *found;
}

// ---- Output ----

void printTable(const Mixer& mixer, const Topology& topo, UINT device) {
  std::cout << "mixer " << device << ": " << text(topo.caps.szPname, MAXPNAMELEN) << ", " << topo.caps.cDestinations
            << " destinations\n";
  for (const auto& line : topo.lines) {
    bool destination = line.destination;
    std::string indent = destination ? "" : "  ";
    std::cout << indent << (destination ? "destination " + std::to_string(line.info.dwDestination)
                                         : "source " + std::to_string(line.info.dwSource))
              << ": " << text(line.info.szName, MIXER_LONG_NAME_CHARS) << " [" << componentName(line.info.dwComponentType)
              << ", " << line.info.cChannels << " channels, " << lineStatus(line.info.fdwLine) << targetText(line.info)
              << "] (line " << line.info.dwLineID << ")\n";
    for (const auto& control : line.controls) {
      // The value is asked of the driver at this moment, with one more message per control, while
      // names and ranges come from the topology read earlier.
      std::cout << indent << "    " << control.name << " #" << control.info.dwControlID << ": " << typeName(control)
                << ", " << range(control) << " = " << valueText(control, mixer.values(control)) << "\n";
      if (!control.itemNames.empty()) {
        std::cout << indent << "      items:";
        for (size_t i = 0; i < control.itemNames.size(); ++i) std::cout << (i ? ", " : " ") << control.itemNames[i];
        std::cout << "\n";
      }
    }
  }
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes one node per line and one edge from each source to its destination. It relies on the
// order of topo.lines: a destination sets destinationLine and chosen, and the sources that follow
// use them until the next destination. Edges of selected sources are drawn bold.
void writeDot(const Mixer& mixer, const Topology& topo, const fs::path& file) {
  std::ofstream out(file);
  if (!out) throw Failure("cannot write " + file.string());
  out << "digraph mixer {\n  label=" << quoted(text(topo.caps.szPname, MAXPNAMELEN)) << ";\n"
      << "  rankdir=LR;\n  node [shape=box, style=rounded, fontname=\"Helvetica\"];\n";
  DWORD destinationLine = 0;
  std::vector<DWORD> chosen;  // sources a multiplexer of the destination has selected
  for (const auto& line : topo.lines) {
    bool destination = line.destination;
    if (destination) {
      chosen.clear();
      for (const auto& control : line.controls) {
        if (!isList(control) || control.itemLines.empty()) continue;
        auto values = mixer.values(control);
        // itemLines translates an item's index into the id of the line it selects, which is what
        // the sources below are compared with.
        for (size_t i = 0; i < control.itemLines.size() && i < values.size(); ++i)
          if (values[i]) chosen.push_back(control.itemLines[i]);
      }
    }
    std::string label = text(line.info.szName, MIXER_LONG_NAME_CHARS) + "\\n" + componentName(line.info.dwComponentType);
    for (const auto& control : line.controls) {
      std::string value = valueText(control, mixer.values(control));
      label += "\\n" + text(control.info.szShortName, MIXER_SHORT_NAME_CHARS) + ": " + value;
    }
    std::string escaped;
    // Only quotes are escaped here, unlike in quoted(): the label already holds \n sequences for
    // DOT, and doubling their backslashes would make them print as text.
    for (char c : label) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    out << "  line" << line.info.dwLineID << " [label=\"" << escaped << "\""
        << (destination ? ", shape=box, style=\"rounded,bold\"" : "")
        << ((line.info.fdwLine & MIXERLINE_LINEF_DISCONNECTED) ? ", color=gray" : "") << "];\n";
    if (destination)
      destinationLine = line.info.dwLineID;
    else if (std::find(chosen.begin(), chosen.end(), line.info.dwLineID) != chosen.end())
      out << "  line" << line.info.dwLineID << " -> line" << destinationLine << " [style=bold, label=\"selected\"];\n";
    else
      out << "  line" << line.info.dwLineID << " -> line" << destinationLine << ";\n";
  }
  out << "}\n";
  // Flushing brings out a late write error, such as a full disk, while it can still be reported;
  // the destructor would drop it.
  if (!out.flush()) throw Failure("cannot write " + file.string());
}

// Runs `dot` when it is installed; false when it is not.
bool renderSvg(const fs::path& dot, const fs::path& svg) {
  // The argument list needs writable characters, so both strings are kept as locals that live past
  // the spawn.
  std::string input = dot.string(), output = "-o" + svg.string();
  char* argv[] = {const_cast<char*>("dot"), const_cast<char*>("-Tsvg"), input.data(), output.data(), nullptr};
  pid_t child;
  // The program is looked up in PATH and started without a shell, so spaces in file names need no
  // quoting.
  if (posix_spawnp(&child, "dot", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  // Some systems report a program that could not be started only as exit status 127 of the child,
  // so that counts as not installed. A dot ended by a signal gives false too, while any other
  // nonzero status is a failure to draw and throws.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return false;
  if (WEXITSTATUS(status) != 0) throw Failure("dot could not draw " + dot.string());
  return true;
}

// Set by the signal handler and polled by the loop in watch; the handler does nothing else, since
// little may be done inside one.
std::atomic<bool> gInterrupted{false};
extern "C" void onInterrupt(int) { gInterrupted.store(true); }

// Opens the mixer with a callback, turns the given knobs, then prints changes as they arrive in
// the queue until the count, the time or an interrupt ends it.
int watch(Session& session, const Mixer& mixer, const Topology& topo, UINT device, const Arguments& arguments) {
  std::optional<double> seconds;
  if (auto s = arguments.value("--seconds")) seconds = parseDecimal(*s, "--seconds", 0, 86400);
  std::optional<uint32_t> count;
  if (arguments.has("--count")) count = arguments.number("--count", 0, 1, 1000000);
  // The card's own knobs, turned once the watch has begun.
  std::vector<std::pair<DWORD, std::vector<DWORD>>> knobs;
  // The knobs are looked up and parsed before MXDM_OPEN, so a mistake in one of them is refused
  // while there is no client to close.
  for (const auto& knob : arguments.values("--knob")) {
    auto equals = knob.find('=');
    if (equals == std::string::npos) throw UsageError("--knob NAME=VALUE");
    const Control& control = findControl(topo, knob.substr(0, equals));
    knobs.emplace_back(control.info.dwControlID, parseValue(control, knob.substr(equals + 1)));
  }

  CallbackQueue queue;
  MIXEROPENDESC desc{};
  // Adding 1 keeps the handle value from being null for device 0.
  desc.hmx = reinterpret_cast<HMIXER>(DWORD_PTR(device + 1));
  desc.dwCallback = CallbackQueue::function();
  desc.dwInstance = queue.instance();
  DWORD_PTR client = 0;
  mixer.check(mixer.message(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&client), &desc, CALLBACK_FUNCTION), "MXDM_OPEN");
  auto* card = session.cardDevice<card::MixerDevice>(card::DeviceType::Mixer, device);
  // Knobs are set on the card object and not through mxdMessage, and only after the open, so the
  // callback is in place when they turn. If the card does not take one, a note goes to standard
  // error and the watch goes on.
  for (auto& [id, values] : knobs)
    if (!card || !card->setValues(id, values)) std::cerr << "zkctl: the card has no knob for control #" << id << "\n";

  std::cout << "watching mixer " << device << (seconds ? " for " + std::to_string(*seconds) + " s" : "")
            << "; interrupt to stop\n"
            << std::flush;
  auto previous = std::signal(SIGINT, onInterrupt);
  // Without --seconds the end is the largest time point, so the std::min in the loop picks the 200
  // ms step and time does not end the watch.
  auto end = seconds ? std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(*seconds))
                     : std::chrono::steady_clock::time_point::max();
  uint32_t seen = 0;
  while (!gInterrupted.load() && (!count || seen < *count)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    // Short waits, so an interrupt is noticed.
    auto entry = queue.next(std::min(end, now + std::chrono::milliseconds(200)));
    // No entry means that the wait ran out; it does not count as a change towards --count.
    if (!entry) continue;
    ++seen;
    DWORD id = DWORD(entry->param1);
    if (entry->message == MM_MIXM_CONTROL_CHANGE) {
      // The callback carries only an id. A control found in the topology gets its name and a
      // freshly read value; any other is shown as #ID alone.
      std::string name = "#" + std::to_string(id), value;
      for (const auto& line : topo.lines)
        for (const auto& control : line.controls)
          if (control.info.dwControlID == id) {
            name = control.name;
            value = " = " + valueText(control, mixer.values(control));
          }
      std::cout << "control change: " << name << value << "\n" << std::flush;
    } else if (entry->message == MM_MIXM_LINE_CHANGE) {
      MIXERLINEW line{};
      line.cbStruct = sizeof line;
      line.dwLineID = id;
      std::string what = "line " + std::to_string(id);
      // The status is compared here and not passed to check(), so a refused query leaves just the
      // line number in the text and the watch continues.
      if (mixer.message(MXDM_GETLINEINFO, 0, &line, MIXER_GETLINEINFOF_LINEID) == MMSYSERR_NOERROR)
        what = text(line.szName, MIXER_LONG_NAME_CHARS) + " (line " + std::to_string(id) + "): " + lineStatus(line.fdwLine);
      std::cout << "line change: " << what << "\n" << std::flush;
    } else {
      std::cout << "callback " << hex(entry->message, 4) << " " << id << "\n" << std::flush;
    }
  }
  // The former handler returns before the close, so an interrupt from here on acts as it did
  // before the watch.
  std::signal(SIGINT, previous);
  mixer.check(mixer.message(MXDM_CLOSE, client, nullptr, 0), "MXDM_CLOSE");
  std::cout << seen << (seen == 1 ? " change\n" : " changes\n");
  return 0;
}

}  // namespace

int runMixer(Session& session, std::span<const std::string> args) {
  Arguments arguments(args, {{"--device", Option::Value},
                             {"--dot", Option::Value},
                             {"--seconds", Option::Value},
                             {"--count", Option::Value},
                             {"--knob", Option::Values}});
  const UINT device = arguments.number("--device", 0, 0, 0xFFFFFFFF);
  const auto& words = arguments.positional();
  Mixer mixer(session, device);
  // The answer is a count, not a status. With no mixer at all it is 0, so even the default device
  // 0 is refused below.
  DWORD count = session.driver().mxdMessage(0, MXDM_GETNUMDEVS, 0, 0, 0);
  if (device >= count) throw Failure("no mixer " + std::to_string(device) + " (the driver offers " + std::to_string(count) + ")");

  if (words.empty()) {
    Topology topo = mixer.topology();
    if (auto dot = arguments.value("--dot")) {
      fs::path file = *dot;
      writeDot(mixer, topo, file);
      fs::path svg = file;
      svg.replace_extension(".svg");
      // If --dot already names graph.svg, replacing the extension changes nothing, and dot would
      // write over its own input; the picture then goes to graph.svg.svg.
      if (svg == file) svg += ".svg";
      std::cout << "wrote " << file.string();
      if (renderSvg(file, svg))
        std::cout << " and " << svg.string() << "\n";
      else
        std::cout << " (install Graphviz's dot for a picture)\n";
      return 0;
    }
    printTable(mixer, topo, device);
    return 0;
  }
  if (words[0] == "set") {
    if (words.size() != 3) throw UsageError("mixer set NAME VALUE");
    Topology topo = mixer.topology();
    const Control& control = findControl(topo, words[1]);
    mixer.set(control, parseValue(control, words[2]));
    // The value is read back from the driver and not echoed from the command line, so the output
    // shows what the control holds after the set.
    std::cout << control.name << " = " << valueText(control, mixer.values(control)) << "\n";
    return 0;
  }
  if (words[0] == "watch") {
    if (words.size() != 1) throw UsageError("mixer watch takes options only");
    Topology topo = mixer.topology();
    return watch(session, mixer, topo, device, arguments);
  }
  throw UsageError("unknown mixer command " + words[0]);
}

}  // namespace zkctl
