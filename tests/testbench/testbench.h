// The test bench: one emulated machine per Bench, in a fresh temporary root,
// with the simulated card started and the driver loaded through the multimedia
// layer as an application would see it. Every integration test goes through it.
//
// A Bench owns the process's one emulated machine; create one at a time, on
// the test's main thread. Destroying it frees the driver, ends the machine
// (threads, handles, modules) and removes the root.
#pragma once

#include "card/card.h"
#include "card/card_service.h"
#include "host/winmm/mmlayer.h"

#include <winapi/chooser.h>
#include <winapi/machine.h>
#include <winapi/mmddk.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace testbench {

struct Options {
  card::CardConfig card = card::defaultCardConfig();
  bool startCard = true;       // register and publish the card's devices
  bool loadDriver = true;      // load "zk8040.dll" and send DRV_LOAD, DRV_ENABLE, DRV_OPEN
  bool languageModule = true;  // false: "qlres32.dll" cannot be found
  bool administrator = true;
  // The machine keeps the registry in memory and writes it once at shutdown
  // (for tests and fuzzing that do not test persistence).
  bool registryInMemory = false;
};

class Bench {
 public:
  explicit Bench(Options options = {});
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Steps that the options can leave to the test, so it can prepare the
  // registry or inject faults first.
  void startCard();
  bool loadDriver();
  void freeDriver();

  card::Card& card() { return card_; }
  const mmhost::InstalledDriver& driver() const { return driver_; }
  LRESULT loadResult() const { return driver_.loadResult(); }

  LRESULT driverProc(UINT message, LPARAM p1 = 0, LPARAM p2 = 0) { return driver_.driverProc(message, p1, p2); }
  DWORD wod(UINT device, UINT message, DWORD_PTR user = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0);
  DWORD wid(UINT device, UINT message, DWORD_PTR user = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0);
  DWORD mod(UINT device, UINT message, DWORD_PTR user = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0);
  DWORD mid(UINT device, UINT message, DWORD_PTR user = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0);
  DWORD mxd(UINT device, UINT message, DWORD_PTR user = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0);
  DWORD aux(UINT device, UINT message, DWORD_PTR user = 0, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0);

  // Callbacks the driver made, in order, each with the platform thread that made it.
  std::vector<mmhost::CallbackRecord> callbacks() const { return mmhost::callbacks(); }
  std::vector<mmhost::CallbackRecord> callbacks(DWORD message) const;
  bool waitForCallbacks(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return mmhost::waitForCallbacks(count, timeout);
  }
  void clearCallbacks() { mmhost::clearCallbacks(); }
  // Off: callbacks are delivered but not recorded, for streaming benchmarks.
  // Each new Bench turns it on.
  void recordCallbacks(bool on) { mmhost::setCallbackRecording(on); }
  // A function callback to put in open descriptions with CALLBACK_FUNCTION; it
  // does nothing itself, every call is in callbacks().
  static DWORD_PTR functionCallback();

  std::vector<card::TraceEntry> trace() const { return card_.trace().entries(); }
  std::vector<card::TraceEntry> trace(const std::u16string& device, std::optional<DWORD> code = std::nullopt) const {
    return card_.trace().entries(device, code);
  }

  // Registry, through the platform's own calls. Paths are below HKEY_LOCAL_MACHINE
  // unless a root is given.
  void setValue(const std::u16string& keyPath, const std::u16string& name, DWORD type, const void* data, DWORD size,
                HKEY root = HKEY_LOCAL_MACHINE);
  void setDword(const std::u16string& keyPath, const std::u16string& name, DWORD value,
                HKEY root = HKEY_LOCAL_MACHINE);
  void createKey(const std::u16string& keyPath, HKEY root = HKEY_LOCAL_MACHINE);
  void deleteTree(const std::u16string& keyPath, HKEY root = HKEY_LOCAL_MACHINE);
  bool hasKey(const std::u16string& keyPath, HKEY root = HKEY_LOCAL_MACHINE) const;
  // The value's type and data; nullopt when it is missing.
  std::optional<std::pair<DWORD, std::vector<uint8_t>>> value(const std::u16string& keyPath,
                                                              const std::u16string& name,
                                                              HKEY root = HKEY_LOCAL_MACHINE) const;
  // The key the card publishes its devices under.
  static std::u16string parametersKey() { return u"SYSTEM\\CurrentControlSet\\Services\\zk804040\\Parameters"; }

  size_t liveHandles() const { return winapi::liveHandleCount(); }
  const std::filesystem::path& root() const { return root_; }

  // The card as the machine's kernel driver "zk804040.sys": the service
  // control manager starts it, at boot or through StartServiceW.
  card::CardService& cardService() { return *cardService_; }
  size_t liveServiceHandles() const { return winapi::liveServiceHandleCount(); }
  // Ends the machine as shutdownMachine does and starts it again on the same
  // root, which boots the system start services; the driver is not reloaded.
  bool reboot();

  // The common file dialog answers these in turn (nullopt: Cancel), then
  // cancels; what each request asked is in fileRequests().
  void chooseFiles(std::vector<std::optional<std::u16string>> answers);
  std::vector<winapi::FileChooserRequest> fileRequests() const { return winapi::fileChooserRequests(); }

  // Callbacks and trace entries take their sequence numbers from one counter,
  // so a test can say which came first.
  static bool before(const mmhost::CallbackRecord& callback, const card::TraceEntry& entry) {
    return callback.sequence < entry.sequence;
  }
  static bool before(const card::TraceEntry& entry, const mmhost::CallbackRecord& callback) {
    return entry.sequence < callback.sequence;
  }

  // Reads, writes and control requests the device has queued (or the script
  // holds) and not completed; waits until at least count are, false on time-out.
  size_t pending(const std::u16string& device) const { return card_.pendingCount(device); }
  bool waitForPending(const std::u16string& device, size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return card_.waitForPending(device, count, timeout);
  }

  // Whether a thread the driver started (through mmTaskCreate) has ended, by
  // its platform thread id (callbacks() tells which thread made each).
  bool threadEnded(DWORD threadId) const { return mmhost::taskEnded(threadId); }
  bool waitForThreadEnd(DWORD threadId, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return mmhost::waitForTaskEnd(threadId, timeout);
  }

  // What DefDriverProc answers for the messages the driver hands it (every
  // message while set; nullopt: its usual answers). Reset by each new Bench.
  void setDefDriverProcAnswer(std::optional<LRESULT> answer) { mmhost::setDefDriverAnswer(answer); }
  std::vector<mmhost::DefDriverCall> defDriverProcCalls() const { return mmhost::defDriverCalls(); }

 private:
  Options options_;
  std::filesystem::path root_;
  card::Card card_;
  mmhost::InstalledDriver driver_;
  std::shared_ptr<card::CardService> cardService_;
};

// A call that opens modal windows (DRV_CONFIGURE, a dialog, a message box),
// run on a thread of its own as the control panel's thread runs it, while the
// test drives the windows through the automation interface (winapi/ui.h).
// When the call has not ended by the time the object goes, its windows are
// abandoned so that it does; destroy it before the Bench.
class ModalCall {
 public:
  explicit ModalCall(std::function<LRESULT()> call);
  ~ModalCall();
  ModalCall(const ModalCall&) = delete;
  ModalCall& operator=(const ModalCall&) = delete;

  // The call's result once it has returned; nullopt on time-out.
  std::optional<LRESULT> result(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool finished() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<LRESULT> result_;
  std::thread thread_;
};

// DriverProc(message, p1, p2) of the bench's driver as a ModalCall.
inline std::unique_ptr<ModalCall> driverProcAsync(Bench& bench, UINT message, LPARAM p1 = 0, LPARAM p2 = 0) {
  return std::make_unique<ModalCall>([&bench, message, p1, p2] { return bench.driverProc(message, p1, p2); });
}

}  // namespace testbench
