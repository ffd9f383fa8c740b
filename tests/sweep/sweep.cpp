/*
 * Tests how the driver copes with failures by running a scenario many times, each swept run with
 * one planned fault. sweepScenario first makes a clean run and a run on a card without devices;
 * these give the calls to fail and the resource changes to expect. A run arms its fault, loads the
 * driver, plays the steps, clears the fault, plays them again and frees the driver. Swept runs
 * happen in child processes, so findings and measurements travel as tagged emit lines that the
 * parent reads from the Outcome. Run records the headers handed to the driver for checkClient and
 * recheckHeaders to judge.
 */
#include "tests/sweep/sweep.h"

#include <gtest/gtest.h>

#include <winapi/drivers.h>
#include <winapi/mmddk.h>
#include <winapi/objbase.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace sweep {
namespace {



const char* requestKindName(winapi::RequestKind kind) {
  switch (kind) {
    case winapi::RequestKind::Create: return "create";
    case winapi::RequestKind::Read: return "read";
    case winapi::RequestKind::Write: return "write";
    case winapi::RequestKind::Control: return "control";
    case winapi::RequestKind::Cleanup: return "cleanup";
  }
  return "?";
}

std::string hex(unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", value);
  return text;
}

// Device counts of the six types, as the entry points answer them.
std::vector<DWORD> deviceCounts(testbench::Bench& bench) {
  return {bench.wid(0, WIDM_GETNUMDEVS),  bench.wod(0, WODM_GETNUMDEVS), bench.mid(0, MIDM_GETNUMDEVS),
          bench.mod(0, MODM_GETNUMDEVS),  bench.aux(0, AUXDM_GETNUMDEVS), bench.mxd(0, MXDM_GETNUMDEVS)};
}

// The comma form is used both in messages and in the N line, which countsOf splits again: counts
// 2, 1 and 0 become "2,1,0".
std::string join(const std::vector<DWORD>& values) {
  std::string text;
  for (DWORD v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

// The bench reports through gtest; inside a child every such failure is a
// broken run.
void reportBenchFailures() {
  struct Listener : testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override {
      if (result.failed())
        emit("V", std::string("test bench: ") + (result.file_name() ? result.file_name() : "?") + ":" +
                      std::to_string(result.line_number()) + ": " + result.summary());
    }
  };
  // gtest takes ownership of an appended listener, so it is not deleted here and stays for the
  // rest of the process.
  testing::UnitTest::GetInstance()->listeners().Append(new Listener);
}

// Must run before the driver is loaded, so that the load meets the fault too. A platform fault
// hits the nth call of its kind; a card fault hits the nth matching request, or every one when nth
// is 0.
void arm(testbench::Bench& bench, const Fault& fault) {
  switch (fault.source) {
    case Fault::Source::None:
      break;
    case Fault::Source::Platform:
      winapi::failNth(fault.kind, fault.nth, kindError(fault.kind));
      break;
    case Fault::Source::Card: {
      card::Match match{fault.request.device, fault.request.kind, std::nullopt};
      // Only control requests are told apart by code. For the other kinds the code stays unset and
      // the match rests on device and kind.
      if (fault.request.kind == winapi::RequestKind::Control) match.code = fault.request.code;
      if (fault.afterWork)
        bench.card().script().failAfterWork(match, ERROR_GEN_FAILURE, fault.nth ? 1 : 0);
      else if (fault.nth)
        bench.card().script().failAfter(match, fault.nth - 1, ERROR_GEN_FAILURE, 1);
      else
        bench.card().script().fail(match, ERROR_GEN_FAILURE, 0);
      break;
    }
  }
}

// What the driver holds of each kind of thing the platform hands out.
struct Held {
  long long handles = 0, services = 0, locks = 0, objects = 0, blocks = 0;
  static Held now() {
    return {(long long)winapi::liveHandleCount(), (long long)winapi::liveServiceHandleCount(),
            (long long)winapi::heldServiceLockCount(), (long long)winapi::liveComObjects(),
            (long long)winapi::liveHeapBlocks()};
  }
  // Differences may be negative: a driver that gives back what it took at load shows a minus in
  // that field.
  Held operator-(const Held& o) const {
    return {handles - o.handles, services - o.services, locks - o.locks, objects - o.objects, blocks - o.blocks};
  }
  bool operator==(const Held&) const = default;
  // The order of the five numbers is a contract with heldOf, which scans them back by position.
  std::string text() const {
    return std::to_string(handles) + " " + std::to_string(services) + " " + std::to_string(locks) + " " +
           std::to_string(objects) + " " + std::to_string(blocks);
  }
  std::string describe() const {
    return std::to_string(handles) + " handles, " + std::to_string(services) + " service handles, " +
           std::to_string(locks) + " service database locks, " + std::to_string(objects) + " COM objects and " +
           std::to_string(blocks) + " heap blocks";
  }
};
// What the driver gained by loading, and what changed from then until after it was freed. The two
// are kept apart so that a violation can say which phase went wrong.
struct Deltas {
  Held load, pass;
};
struct Expected {
  std::vector<DWORD> counts;
  Deltas devices;  // the clean run
  Deltas none;     // a clean run on a card that publishes no device
};

// Without expected figures the run only measures and checks its own steps; with them it also
// compares the device list and the held resources against the clean runs.
void runOne(const Scenario& scenario, const Fault& fault, const Expected* expected) {
  reportBenchFailures();
  testbench::Options options;
  options.card = scenario.card;
  // The load is put off until the baselines are taken and the fault is armed, so that discovery is
  // swept as well.
  options.loadDriver = false;
  options.startCard = scenario.startCard;
  options.registryInMemory = true;
  testbench::Bench bench(options);
  if (scenario.prepare) scenario.prepare(bench);
  Run run(bench, scenario, fault);

  // Taken after the bench, the preparation and the Run exist, so that what they hold is not
  // charged to the driver.
  const Held held0 = Held::now();
  unsigned long long before[std::size(kPlatformKinds)];
  for (size_t i = 0; i < std::size(kPlatformKinds); ++i) before[i] = winapi::faultCalls(kPlatformKinds[i]);
  const size_t traceMark = bench.trace().size();
  arm(bench, fault);

  if (!bench.loadDriver()) {
    run.violation("load", "the driver module did not load");
    return;
  }
  const LRESULT loadResult = bench.loadResult();
  // All six counts at zero mean that discovery failed as a whole, which the load step below
  // judges. Some devices present but not the clean run's counts is a partial list, and a violation
  // of its own.
  const std::vector<DWORD> counts = deviceCounts(bench);
  // Without a card started there is nothing to discover: the steps run all the same.
  const bool discovered =
      !scenario.startCard || std::any_of(counts.begin(), counts.end(), [](DWORD n) { return n != 0; });
  const Held load = Held::now() - held0;
  const bool allDevices = !expected || counts == expected->counts;
  if (discovered && !allDevices)
    run.violation("device list", "a partial device list: counts " + join(counts) + ", clean " + join(expected->counts));
  // DRV_LOAD answers 1 for success while step expects 0 for success, hence the swap. A load that
  // answers 1 without finding a device is a false success unless the scenario documents it for
  // this class of fault.
  run.step("load", loadResult == 1 ? 0 : 1, discovered, "no device of any type after DRV_LOAD answered 1");

  if (discovered) scenario.steps(run);

  // The fault ends here; what it did is known now.
  winapi::clearFaults();
  // The script has to be empty before the second pass, where any error from a step counts as a
  // violation.
  bench.card().script().clear();
  bench.card().script().release();
  bool fired = false;
  for (size_t i = 0; i < std::size(kPlatformKinds); ++i) {
    // Counted before the second pass, so the figures cover the load and the first pass only. These
    // are the calls a fault can hit, and the sweep takes its range of nth from them.
    unsigned long long calls = winapi::faultCalls(kPlatformKinds[i]) - before[i];
    emit("C", std::string(kindName(kPlatformKinds[i])) + " " + std::to_string(calls));
    if (fault.source == Fault::Source::Platform && fault.kind == kPlatformKinds[i] && calls >= fault.nth) fired = true;
  }
  auto trace = bench.trace();
  std::map<sweep::RequestKind, unsigned> kinds;
  for (size_t i = traceMark; i < trace.size(); ++i) {
    const auto& entry = trace[i];
    if (entry.kind == winapi::RequestKind::Cleanup) continue;  // never scripted
    // The code is set to 0 for anything but a control request, so all reads of one device fall
    // under one key, and the key equals the request a card fault carries.
    sweep::RequestKind kind{entry.device, entry.kind, entry.kind == winapi::RequestKind::Control ? entry.code : 0};
    kinds[kind]++;
  }
  if (fault.source == Fault::Source::Card && kinds.count(fault.request))
    fired = fault.nth == 0 || kinds[fault.request] >= fault.nth;
  for (const auto& [kind, count] : kinds)
    emit("T", winapi::toUtf8(kind.device) + "\t" + std::to_string(int(kind.kind)) + "\t" + std::to_string(kind.code) +
                  "\t" + std::to_string(count));
  emit("F", fired ? "1" : "0");

  // The same steps again with no fault armed: the driver must have recovered fully. From here on
  // documented exceptions no longer excuse a false success.
  run.setRecovering();
  if (discovered) scenario.steps(run);
  run.recheckHeaders();

  bench.freeDriver();
  // The change since the load, not since the start. If the load took 5 handles and the free
  // returned all, this is 0 - 0 - 5 = -5; one leaked event makes it -4, which differs from the
  // clean run and is reported.
  const Held pass = Held::now() - held0 - load;
  emit("N", join(counts));
  emit("L", load.text());
  emit("P", pass.text());
  if (!expected) return;
  // A failed discovery leaves the driver as one that found no device.
  const Deltas& want = discovered ? expected->devices : expected->none;
  const char* what = discovered ? "the clean run" : "a clean run on a card with no devices";
  if (load != want.load)
    run.violation("leak", "after the load the driver holds " + load.describe() + "; " + what + " " +
                              want.load.describe());
  if (pass != want.pass)
    run.violation("leak", "both passes and the free changed what the driver holds by " + pass.describe() + "; " +
                              what + " by " + want.pass.describe());
}

// A run that ended before its L or P line yields all zeros.
Held heldOf(const Outcome& outcome, const std::string& tag) {
  auto values = outcome.all(tag);
  Held held;
  if (!values.empty())
    std::sscanf(values.front().c_str(), "%lld %lld %lld %lld %lld", &held.handles, &held.services, &held.locks,
                &held.objects, &held.blocks);
  return held;
}

// Reads the N line back into numbers; a run that never emitted one gives an empty list.
std::vector<DWORD> countsOf(const Outcome& outcome) {
  std::vector<DWORD> counts;
  auto values = outcome.all("N");
  if (values.empty()) return counts;
  std::stringstream in(values.front());
  std::string item;
  while (std::getline(in, item, ',')) counts.push_back(DWORD(std::stoul(item)));
  return counts;
}

}  // namespace

// These names also travel in the C lines and serve as keys of cleanCounts. The reader scans them
// with a 63-character word format, so a name must be short and hold no space.
const char* kindName(winapi::Fault kind) {
  switch (kind) {
    case winapi::Fault::HeapAlloc: return "HeapAlloc";
    case winapi::Fault::CreateEvent: return "CreateEvent";
    case winapi::Fault::CreateThread: return "CreateThread";
    case winapi::Fault::DeviceOpen: return "DeviceOpen";
    case winapi::Fault::DeviceRead: return "DeviceRead";
    case winapi::Fault::DeviceWrite: return "DeviceWrite";
    case winapi::Fault::DeviceControl: return "DeviceControl";
    case winapi::Fault::RegistryWrite: return "RegistryWrite";
    case winapi::Fault::FileWrite: return "FileWrite";
    case winapi::Fault::Com: return "Com";
    case winapi::Fault::ServiceControl: return "ServiceControl";
  }
  return "?";
}

// The error a failed call of this kind reports. Device reads, writes and controls share the
// default, the same code arm gives to card faults; the COM entry is an HRESULT carried in a DWORD.
DWORD kindError(winapi::Fault kind) {
  switch (kind) {
    case winapi::Fault::HeapAlloc:
    case winapi::Fault::CreateEvent:
    case winapi::Fault::CreateThread:
      return ERROR_NOT_ENOUGH_MEMORY;
    case winapi::Fault::DeviceOpen:
      return ERROR_BUSY;
    case winapi::Fault::RegistryWrite:
    case winapi::Fault::FileWrite:
    case winapi::Fault::ServiceControl:
      return ERROR_ACCESS_DENIED;
    case winapi::Fault::Com:
      return DWORD(E_OUTOFMEMORY);
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::string describe(const sweep::RequestKind& kind) {
  std::string text = winapi::toUtf8(kind.device) + " " + requestKindName(kind.kind);
  if (kind.kind == winapi::RequestKind::Control) text += " " + hex(kind.code);
  return text;
}

std::string Fault::describe() const {
  switch (source) {
    case Source::None: return "clean";
    case Source::Platform: return std::string(kindName(kind)) + " #" + std::to_string(nth);
    case Source::Card:
      return "card " + sweep::describe(request) + (nth ? " #" + std::to_string(nth) : std::string(" every one")) +
             (afterWork ? ", failing after its work" : "");
  }
  return "?";
}

// The class word that a scenario's documented cases list. Platform and card faults share words on
// purpose of matching: a failed DeviceOpen and a failed Create request are both "open", so one
// documented case covers both.
std::string Fault::fault() const {
  switch (source) {
    case Source::None: return "none";
    case Source::Platform:
      switch (kind) {
        case winapi::Fault::HeapAlloc: return "heap";
        case winapi::Fault::CreateEvent: return "event";
        case winapi::Fault::CreateThread: return "thread";
        case winapi::Fault::DeviceOpen: return "open";
        case winapi::Fault::DeviceRead: return "read";
        case winapi::Fault::DeviceWrite: return "write";
        case winapi::Fault::DeviceControl: return "control";
        case winapi::Fault::RegistryWrite: return "registry";
        case winapi::Fault::FileWrite: return "file";
        case winapi::Fault::Com: return "com";
        case winapi::Fault::ServiceControl: return "service";
      }
      break;
    case Source::Card:
      switch (request.kind) {
        case winapi::RequestKind::Create: return "open";
        case winapi::RequestKind::Read: return "read";
        case winapi::RequestKind::Write: return "write";
        case winapi::RequestKind::Control: return "control";
        case winapi::RequestKind::Cleanup: return "none";
      }
      break;
  }
  return "none";
}

// Judges one answer. Success without the work is a violation unless documented: with a case for
// step "load" and faults "heap" and "registry", a HeapAlloc fault there emits a D line, while a
// DeviceOpen fault is reported. An error is accepted only in the first pass of a run with a fault.
// The result tells whether the status was success, even a false one, so the caller may go on with
// a client that does not work.
bool Run::step(const char* name, DWORD status, bool didWork, const std::string& detail) {
  if (status == MMSYSERR_NOERROR && !didWork) {
    if (!recovering_) {
      for (const auto& doc : scenario_.documented) {
        if (std::string(doc.step) == name && doc.faults.count(fault_.fault())) {
          emit("D", doc.id);
          return true;
        }
      }
    }
    violation(std::string("false success of ") + name, detail.empty() ? "answered 0 without doing its work" : detail);
  } else if (status != MMSYSERR_NOERROR && (recovering_ || fault_.source == Fault::Source::None)) {
    violation(std::string("error from ") + name, "answered " + std::to_string(status) + " with no fault armed");
  }
  return status == MMSYSERR_NOERROR;
}

void Run::violation(const std::string& check, const std::string& detail) {
  emit("V", passName() + " pass, " + check + ": " + detail);
}

// The condition is tested on a snapshot at least once, even with no patience left. A timeout only
// returns false and reports nothing; a header that never came is found later by checkClient.
bool Run::waitForCallbacks(const std::function<bool(const std::vector<mmhost::CallbackRecord>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + patience();
  for (;;) {
    auto calls = bench_.callbacks();
    if (done(calls)) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Asks for one record more than the snapshot held, so that the loop wakes for the next
    // callback and tests the condition again.
    bench_.waitForCallbacks(calls.size() + 1,
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

// The counter runs on through both passes, so a client of the second pass never shares its
// instance with one of the first and their callbacks stay apart.
DWORD_PTR Run::newInstance() { return DWORD_PTR(0x5EE00000) + ++instances_; }

// Call this for refused headers too: they must not come back, and checkClient verifies that. An
// alsoMessage of 0 means there is only one message that returns the header.
void Run::handed(DWORD_PTR instance, const void* header, DWORD status, bool refused, DWORD returnMessage,
                 const std::string& label, DWORD alsoMessage) {
  handed_.push_back({instance, header, status, refused, returnMessage, label, alsoMessage, 0, false, nullptr, 0});
}

size_t Run::Handed::returnsOf(const Run& run) const {
  return run.returnedCount(header, returnMessage) + (alsoMessage ? run.returnedCount(header, alsoMessage) : 0);
}

// Matches by header address over all callbacks of the run, whatever the client. A header must
// therefore stay allocated until the run ends; a new one at a reused address would inherit the old
// one's returns.
size_t Run::returnedCount(const void* header, DWORD message) const {
  size_t n = 0;
  for (const auto& record : bench_.callbacks())
    if (record.message == message && record.param1 == reinterpret_cast<DWORD_PTR>(header)) ++n;
  return n;
}

// True once each accepted header of the client has come back at least once, and also when none was
// handed over. Duplicates are left to checkClient.
bool Run::allReturned(DWORD_PTR instance) const {
  for (const auto& h : handed_)
    if (h.instance == instance && !h.refused && h.returnsOf(*this) == 0) return false;
  return true;
}

// Call it once the client is closed. It checks the order and number of the client's callbacks,
// then settles each of its headers: refused ones must have no return, the others exactly one, with
// the done flag set and the queued flag clear.
void Run::checkClient(DWORD_PTR instance, bool opened, DWORD openMessage, DWORD closeMessage,
                      const std::function<DWORD(const void*)>& flags, DWORD doneFlag, DWORD queuedFlag) {
  auto calls = bench_.callbacks();
  size_t opens = 0, closes = 0;
  bool afterClose = false;
  for (const auto& record : calls) {
    if (record.instance != instance) continue;
    if (afterClose) {
      violation("callback after close", "message " + hex(record.message) + " came after the close callback");
      afterClose = false;  // once is enough
    }
    if (record.message == openMessage) ++opens;
    if (record.message == closeMessage) {
      ++closes;
      // Set after the test above, so the close callback itself is not flagged but any later one
      // for this instance is. A second close is thus reported here and again by the count below.
      afterClose = true;
    }
  }
  if (opens != (opened ? 1u : 0u))
    violation("open callback", std::to_string(opens) + " open callbacks for a client that " +
                                   (opened ? "opened" : "never opened"));
  if (closes > 1) violation("close callback", std::to_string(closes) + " close callbacks");
  for (auto& h : handed_) {
    // Headers already settled are skipped, so a second check of the same client judges only those
    // handed over since.
    if (h.instance != instance || h.checked) continue;
    h.checked = true;
    h.returns = h.returnsOf(*this);
    // Kept for recheckHeaders, which calls it at the end of the run; it must not depend on
    // anything that is gone by then.
    h.flags = flags;
    h.forbidden = queuedFlag;
    if (h.refused) {
      if (h.returns) violation("refused header came back", h.label + " refused with " + std::to_string(h.addStatus));
      continue;
    }
    if (h.returns != 1) {
      violation(h.returns ? "header came back twice" : "lost header",
                h.label + " (added with status " + std::to_string(h.addStatus) + ") came back " +
                    std::to_string(h.returns) + " times");
      continue;
    }
    DWORD f = flags(h.header);
    if (!(f & doneFlag) || (f & queuedFlag))
      violation("header flags", h.label + " came back with flags " + hex(f));
  }
}

// Runs after the second pass, when stray returns have had time to show. It compares with the count
// checkClient stored: 1 then and 2 now means one late return. Refused headers are included, with 0
// as their stored count.
void Run::recheckHeaders() {
  for (const auto& h : handed_) {
    if (!h.checked) {
      violation("unchecked header", h.label + " was handed over by a client that was never checked");
      continue;
    }
    size_t now = h.returnsOf(*this);
    if (now != h.returns)
      violation("header came back late", h.label + " came back " + std::to_string(now - h.returns) +
                                             " more times after its client closed");
    // Nothing may write into a header once it is back with its owner.
    if (h.returns == 1 && (h.flags(h.header) & h.forbidden))
      violation("header written after its return", h.label + " has flags " + hex(h.flags(h.header)) +
                                                        " at the end of the run");
  }
}

// Runs in the calling process and with no expected figures, so leaks and partial device lists are
// not compared.
void runScenario(const Scenario& scenario, const Fault& fault) { runOne(scenario, fault, nullptr); }

// Nothing is swept unless both clean runs succeed, since their figures are the measure for all the
// others. On failure the result holds just that one message.
Result sweepScenario(const Scenario& scenario, const SweepOptions& options) {
  Result result;
  auto start = std::chrono::steady_clock::now();
  Outcome clean = runIsolated([&] { runOne(scenario, Fault{}, nullptr); }, options.limit);
  result.runs = 1;
  auto cleanFailures = clean.all("V");
  if (!clean.clean() || !cleanFailures.empty()) {
    std::string line = "clean run: " + clean.processFault();
    for (const auto& v : cleanFailures) line += "\n    " + v;
    if (!clean.clean()) line += "\n" + clean.log;
    result.failures.push_back(line);
    return result;
  }
  Expected expected;
  expected.counts = countsOf(clean);
  expected.devices = {heldOf(clean, "L"), heldOf(clean, "P")};
  // The copy publishes no device and drops the preparation, which may ask the card for a
  // particular device. A run whose discovery failed is compared with this one, because it too
  // opened nothing it could hold on to.
  Scenario empty = scenario;
  empty.card.publish = false;
  empty.prepare = nullptr;
  Outcome none = runIsolated([&] { runOne(empty, Fault{}, nullptr); }, options.limit);
  // Only the process's end is checked here, not its V lines: with no device to find, a load that
  // answers 1 reports itself as a false success.
  if (!none.clean()) {
    result.failures.push_back("clean run with no devices: " + none.processFault() + "\n" + none.log);
    return result;
  }
  expected.none = {heldOf(none, "L"), heldOf(none, "P")};
  for (const auto& text : clean.all("C")) {
    char name[64];
    unsigned long long count = 0;
    if (std::sscanf(text.c_str(), "%63s %llu", name, &count) == 2) result.cleanCounts[name] = count;
  }
  for (const auto& text : clean.all("T")) {
    std::stringstream in(text);
    std::string device, kind, code, count;
    std::getline(in, device, '\t');
    std::getline(in, kind, '\t');
    std::getline(in, code, '\t');
    std::getline(in, count, '\t');
    result.requestKinds.push_back(
        {{winapi::toUtf16(device), winapi::RequestKind(std::stoi(kind)), DWORD(std::stoul(code))},
         unsigned(std::stoul(count))});
  }

  std::vector<Fault> faults;
  if (options.platformFaults) {
    for (winapi::Fault kind : kPlatformKinds) {
      if (!options.kinds.empty() && std::find(options.kinds.begin(), options.kinds.end(), kind) == options.kinds.end())
        continue;
      unsigned long long calls = result.cleanCounts[kindName(kind)];
      // One run for each call the clean run made: a count of 3 gives nth 1, 2 and 3.
      for (unsigned k = 1; k <= calls; ++k) {
        Fault f;
        f.source = Fault::Source::Platform;
        f.kind = kind;
        f.nth = k;
        faults.push_back(f);
      }
    }
  }
  if (options.cardFaults) {
    for (const auto& [kind, count] : result.requestKinds) {
      Fault f;
      f.source = Fault::Source::Card;
      f.request = kind;
      // The k-th of the kind, then every one of them.
      for (unsigned k = 0; k <= count; ++k) {
        // Starts at 0, which stands for every request of the kind. For a read seen twice this loop
        // adds nth 0, 1 and 2, and the block below adds two more that fail after their work, five
        // runs in all.
        f.nth = k;
        faults.push_back(f);
      }
      // Requests that carry data, failing once they did their work.
      if (kind.kind == winapi::RequestKind::Read || kind.kind == winapi::RequestKind::Write ||
          kind.kind == winapi::RequestKind::Control) {
        f.afterWork = true;
        for (unsigned first : {1u, 0u}) {
          f.nth = first;
          faults.push_back(f);
        }
      }
    }
  }

  Pool pool(options.jobs, options.limit);
  for (const Fault& fault : faults) {
    // The fault is copied into both lambdas because the loop moves on; scenario, expected and
    // result are held by reference and must outlive the pool's work.
    pool.submit([&scenario, fault, &expected] { runOne(scenario, fault, &expected); },
                [&result, fault](const Outcome& outcome) {
                  // The callbacks change result without a lock of their own and so rely on the
                  // pool to run them one at a time.
                  result.runs++;
                  for (const auto& id : outcome.all("D")) result.documented[id]++;
                  auto violations = outcome.all("V");
                  std::string problem = outcome.processFault();
                  if (problem.empty() && violations.empty()) return;
                  std::string line = fault.describe() + ": " + (problem.empty() ? "" : problem);
                  for (const auto& v : violations) line += "\n    " + v;
                  if (!problem.empty()) {
                    // The end of the log says where it broke.
                    std::string log = outcome.log;
                    if (log.size() > 6000) log = "..." + log.substr(log.size() - 6000);
                    line += "\n" + log;
                  }
                  result.failures.push_back(line);
                });
  }
  // Has to come before the return, as queued work still refers to the locals above, and the
  // failures are complete only afterwards.
  pool.wait();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// Uses find rather than indexing because result is const; a kind or documented case that never
// occurred prints as 0.
std::string summary(const Scenario& scenario, const Result& result) {
  std::ostringstream out;
  out << "fault sweep of " << scenario.name << ": " << result.runs << " runs in " << result.seconds << " s, "
      << result.failures.size() << " broken\n  platform calls of a clean run:";
  for (winapi::Fault kind : kPlatformKinds) {
    auto it = result.cleanCounts.find(kindName(kind));
    out << " " << kindName(kind) << " " << (it == result.cleanCounts.end() ? 0 : it->second);
  }
  unsigned requests = 0;
  for (const auto& kind : result.requestKinds) requests += kind.count;
  out << "\n  card requests of a clean run: " << requests << " of " << result.requestKinds.size() << " kinds\n";
  for (const auto& doc : scenario.documented) {
    auto it = result.documented.find(doc.id);
    out << "  documented success for a failure, " << doc.id << " (" << doc.step << "): "
        << (it == result.documented.end() ? 0 : it->second) << " runs; " << doc.why << "\n";
  }
  return out.str();
}

}  // namespace sweep
