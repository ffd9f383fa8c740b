// The fault sweep: scenarios of the driver's use, each run once clean to count
// the platform calls of every fault kind and the kinds of card requests it
// makes, then once for every kind and every k with exactly the k-th call of
// that kind failing, and once for every kind of card request failing (the
// first such request, and every one).
//
// One run, in a child process of its own (isolate.h): the card starts, the
// fault is armed, the driver loads, the scenario's steps run under the fault
// (the faulted pass), the fault is cleared, the same steps run again (the
// recovery pass: everything must work now), and the driver is freed. What is
// checked:
// - no crash, no sanitizer report, no hang (the run's time limit);
// - an entry point that answered 0 did its work (each step says what its work
//   is); a case where the driver's documented behaviour answers 0 for work not
//   done is counted against the scenario's table of documented cases instead;
// - every header handed over came back exactly once, marked done and out of
//   the queue, or was refused when it was added; nothing comes back after the
//   close callback;
// - the handles (kernel and service handles apart), service database locks,
//   COM objects and heap blocks the driver holds after its load and after the
//   free are those of the clean run (after a failed device discovery: the load
//   leaves no heap block).
#pragma once

#include "card/card.h"
#include "tests/sweep/isolate.h"
#include "tests/testbench/testbench.h"

#include <winapi/machine.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sweep {

inline constexpr winapi::Fault kPlatformKinds[] = {
    winapi::Fault::HeapAlloc,     winapi::Fault::CreateEvent,   winapi::Fault::CreateThread,
    winapi::Fault::DeviceOpen,    winapi::Fault::DeviceRead,    winapi::Fault::DeviceWrite,
    winapi::Fault::DeviceControl, winapi::Fault::RegistryWrite, winapi::Fault::FileWrite,
    winapi::Fault::Com,           winapi::Fault::ServiceControl,
};
const char* kindName(winapi::Fault kind);
// The error a failed call of the kind reports.
DWORD kindError(winapi::Fault kind);

// A kind of card request, as the trace shows it.
struct RequestKind {
  std::u16string device;
  winapi::RequestKind kind;
  DWORD code = 0;  // control requests only
  auto operator<=>(const RequestKind&) const = default;
};
std::string describe(const RequestKind& kind);

// The fault of one run.
struct Fault {
  enum class Source { None, Platform, Card } source = Source::None;
  winapi::Fault kind = winapi::Fault::HeapAlloc;
  unsigned nth = 0;  // platform: the k-th call fails
  RequestKind request{};
  // Card: the nth matching request fails (0: every one); with afterWork the
  // card does the request's work and its completion reports the error.
  bool afterWork = false;
  std::string describe() const;
  // Classes for the documented cases: "heap", "event", "thread", "open",
  // "read", "write", "control", "registry", "file", "com", "service" for platform
  // kinds and card requests alike (a card create is "open"), "none" for a clean run.
  std::string fault() const;
};

// A case where the driver's documented behaviour answers success for work it
// did not do. A step that answered 0 without doing its work is counted here,
// not reported, when its scenario and step match and the run's fault is of one
// of the classes given.
struct Documented {
  const char* id;
  const char* step;
  std::set<std::string> faults;
  const char* why;
  // Met or not by the order in which the card's completions and the worker
  // meet; every other case is met by some run of every sweep.
  bool timing = false;
};

class Run;

struct Scenario {
  std::string name;
  card::CardConfig card = card::defaultCardConfig();
  // Prepares the card before the driver loads (modes, supplies).
  std::function<void(testbench::Bench&)> prepare;
  // The scenario's steps; the same steps run in the faulted and in the recovery pass.
  std::function<void(Run&)> steps;
  std::vector<Documented> documented;
  // The card starts before the driver loads, and the steps need its devices.
  // Installation scenarios start with neither: the card is the kernel driver
  // that the installation starts.
  bool startCard = true;
};

// A kind of card request and how often a clean run makes it.
struct RequestCount {
  RequestKind kind;
  unsigned count;
};

// The state of one run, inside the child.
class Run {
 public:
  Run(testbench::Bench& bench, const Scenario& scenario, const Fault& fault)
      : bench_(bench), scenario_(scenario), fault_(fault) {}

  testbench::Bench& bench() { return bench_; }
  bool recovering() const { return recovering_; }
  void setRecovering() { recovering_ = true; }
  const Fault& fault() const { return fault_; }

  // An entry point answered status; didWork tells whether what it is for
  // happened. Answers status == 0.
  bool step(const char* name, DWORD status, bool didWork, const std::string& detail = {});
  // A broken invariant (always reported).
  void violation(const std::string& check, const std::string& detail);

  // How long to wait for something that should happen: shorter while the
  // fault may have prevented it, so a run that lost it ends soon.
  std::chrono::milliseconds patience() const {
    return recovering_ ? std::chrono::seconds(10) : std::chrono::milliseconds(2000);
  }
  // Waits until the callbacks recorded so far satisfy the predicate.
  bool waitForCallbacks(const std::function<bool(const std::vector<mmhost::CallbackRecord>&)>& done);

  // Every client of a run gets an instance value of its own, so its
  // callbacks are told apart from those of the other pass.
  DWORD_PTR newInstance();
  // Headers: each handed over is tracked with the status its add answered;
  // refused ones must never come back.
  // A header comes back with returnMessage (or alsoMessage, when not 0).
  void handed(DWORD_PTR instance, const void* header, DWORD status, bool refused, DWORD returnMessage,
              const std::string& label, DWORD alsoMessage = 0);
  size_t returnedCount(const void* header, DWORD message) const;
  // Every header of the client that was not refused came back (at least once).
  bool allReturned(DWORD_PTR instance) const;
  // After a client's close: one open callback if it opened, at most one close
  // callback and nothing after it, every header back exactly once (refused
  // ones never) with the done flag set and the queued flag clear.
  void checkClient(DWORD_PTR instance, bool opened, DWORD openMessage, DWORD closeMessage,
                   const std::function<DWORD(const void*)>& flags, DWORD doneFlag, DWORD queuedFlag);
  // At the end of the run: no header came back again after its check.
  void recheckHeaders();

  // Storage that lives as long as the run, so no two headers of a run share an address.
  template <class T, class... Args>
  T& make(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    kept_.push_back(object);
    return *object;
  }

  std::string passName() const { return recovering_ ? "recovery" : "faulted"; }

 private:
  testbench::Bench& bench_;
  const Scenario& scenario_;
  const Fault& fault_;
  bool recovering_ = false;
  struct Handed {
    DWORD_PTR instance;
    const void* header;
    DWORD addStatus;
    bool refused;
    DWORD returnMessage;
    std::string label;
    DWORD alsoMessage;
    size_t returns;
    bool checked;
    std::function<DWORD(const void*)> flags;
    DWORD forbidden;
    size_t returnsOf(const Run& run) const;
  };
  std::vector<Handed> handed_;
  unsigned instances_ = 0;
  std::vector<std::shared_ptr<void>> kept_;
};

// The body of one run, inside the child; reports through emit().
void runScenario(const Scenario& scenario, const Fault& fault);

// What the sweep of one scenario found.
struct Result {
  unsigned runs = 0;
  std::map<std::string, unsigned long long> cleanCounts;  // by kind name
  std::vector<RequestCount> requestKinds;
  std::vector<std::string> failures;  // one line per broken run
  std::map<std::string, unsigned> documented;  // case id -> runs it was met in
  double seconds = 0;
};

struct SweepOptions {
  unsigned jobs = jobsSetting();
  std::chrono::milliseconds limit = limitSetting();
  bool platformFaults = true;
  bool cardFaults = true;
  // Only these platform kinds (all when empty).
  std::vector<winapi::Fault> kinds;
};

Result sweepScenario(const Scenario& scenario, const SweepOptions& options = {});
// The table of one scenario's sweep, for the test log.
std::string summary(const Scenario& scenario, const Result& result);

}  // namespace sweep
