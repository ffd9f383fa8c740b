/*
 * Sets up an emulated machine in a temporary directory, with an emulated card and the driver
 * loaded as the options ask, and gives tests a way to drive them. Message calls go straight to the
 * driver, while the registry helpers use the Win32 calls and so need the machine running. The
 * hooks and the card's service are set before the machine starts, and teardown frees the driver
 * before shutting the machine down. ModalCall runs a blocking call on its own thread, so the test
 * can go on working while it waits.
 */
#include "tests/testbench/testbench.h"

#include <winapi/ui.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

namespace testbench {
namespace {

// mkdtemp replaces the X's in the string's own buffer, so pattern holds the real path afterwards.
// A failure gives an empty path, which the destructor checks before removing anything.
std::filesystem::path makeRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zkbench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot create a temporary root";
    return {};
  }
  return pattern;
}

void CALLBACK ignoreCallback(HDRVR, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Opens (creating) a key below root with full access.
HKEY createKeyOrFail(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  EXPECT_EQ(status, ERROR_SUCCESS) << "creating registry key " << winapi::toUtf8(path);
  return status == ERROR_SUCCESS ? key : nullptr;
}

// Children go first because RegDeleteKeyW does not delete a key that has subkeys. The index stays
// 0 since each deletion moves the next subkey to the front: with A, B and C, the passes see A,
// then B, then C. A missing key is silently accepted.
void deleteKeyTree(HKEY parent, const std::u16string& path) {
  HKEY key;
  if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  for (;;) {
    WCHAR name[256];
    // In and out: the call overwrites it with the name's length, so it is set to the full buffer
    // again on every pass.
    DWORD size = 256;
    if (RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    deleteKeyTree(key, name);
  }
  RegCloseKey(key);
  RegDeleteKeyW(parent, path.c_str());
}

}  // namespace

Bench::Bench(Options options) : options_(std::move(options)), root_(makeRoot()), card_(options_.card) {
  mmhost::setCallbackRecording(true);
  mmhost::clearCallbacks();
  mmhost::clearDefDriverCalls();
  winapi::clearFileChooserRequests();
  mmhost::setDefDriverAnswer(std::nullopt);
  // Trace entries take their numbers from mmhost's sequence, so they can be ordered against what
  // mmhost numbers from it.
  card_.trace().setSequenceSource(&mmhost::nextSequence);
  winapi::hideModule(u"qlres32.dll", !options_.languageModule);
  // Before the machine starts, so its boot finds the card's driver.
  cardService_ = card::registerCardDriver(card_);
  std::string why;
  winapi::MachineOptions machine{root_, ZK_MODULE_DIR, options_.administrator};
  machine.registryInMemory = options_.registryInMemory;
  if (!winapi::startMachine(machine, &why)) {
    ADD_FAILURE() << "cannot start the emulated machine: " << why;
    return;
  }
  if (options_.startCard) startCard();
  if (options_.loadDriver) loadDriver();
}

// The driver is freed while the machine still runs, and detach follows the shutdown that unloads
// it. The chooser and the hidden module are settings outside this object, so they are reset here
// to keep them from reaching the next bench.
Bench::~Bench() {
  freeDriver();
  winapi::shutdownMachine();  // ends the driver's threads and unloads it
  driver_.detach();
  card_.stop();
  card::unregisterCardDriver();
  winapi::setFileChooser(nullptr);
  winapi::clearFileChooserRequests();
  winapi::hideModule(u"qlres32.dll", false);
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

void Bench::startCard() { card_.start(); }

void Bench::chooseFiles(std::vector<std::optional<std::u16string>> answers) {
  // Shared, because copies of the std::function must consume the same queue and it must outlive
  // this call. Answers {a, b} give a, then b, then nullopt for every later request.
  auto queue = std::make_shared<std::vector<std::optional<std::u16string>>>(std::move(answers));
  winapi::setFileChooser([queue](const winapi::FileChooserRequest&) -> std::optional<std::u16string> {
    if (queue->empty()) return std::nullopt;
    auto answer = queue->front();
    queue->erase(queue->begin());
    return answer;
  });
}

// Keeps the same root, so files there survive, and leaves the card's service registered. It calls
// neither startCard nor loadDriver, whatever the options say.
bool Bench::reboot() {
  freeDriver();
  winapi::shutdownMachine();
  driver_.detach();
  card_.stop();
  std::string why;
  winapi::MachineOptions machine{root_, ZK_MODULE_DIR, options_.administrator};
  machine.registryInMemory = options_.registryInMemory;
  bool ok = winapi::startMachine(machine, &why);
  EXPECT_TRUE(ok) << "cannot restart the emulated machine: " << why;
  return ok;
}

bool Bench::loadDriver() {
  bool ok = driver_.open(u"zk8040.dll");
  EXPECT_TRUE(ok) << driver_.error();
  return ok;
}

void Bench::freeDriver() { driver_.free(); }

DWORD Bench::wod(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) { return driver_.wodMessage(d, m, u, p1, p2); }
DWORD Bench::wid(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) { return driver_.widMessage(d, m, u, p1, p2); }
DWORD Bench::mod(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) { return driver_.modMessage(d, m, u, p1, p2); }
DWORD Bench::mid(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) { return driver_.midMessage(d, m, u, p1, p2); }
DWORD Bench::mxd(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) { return driver_.mxdMessage(d, m, u, p1, p2); }
DWORD Bench::aux(UINT d, UINT m, DWORD_PTR u, DWORD_PTR p1, DWORD_PTR p2) { return driver_.auxMessage(d, m, u, p1, p2); }

std::vector<mmhost::CallbackRecord> Bench::callbacks(DWORD message) const {
  std::vector<mmhost::CallbackRecord> result;
  for (const auto& record : mmhost::callbacks())
    if (record.message == message) result.push_back(record);
  return result;
}

DWORD_PTR Bench::functionCallback() { return reinterpret_cast<DWORD_PTR>(&ignoreCallback); }

void Bench::setValue(const std::u16string& keyPath, const std::u16string& name, DWORD type, const void* data,
                     DWORD size, HKEY root) {
  HKEY key = createKeyOrFail(root, keyPath);
  if (!key) return;
  EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

void Bench::setDword(const std::u16string& keyPath, const std::u16string& name, DWORD value, HKEY root) {
  setValue(keyPath, name, REG_DWORD, &value, sizeof value, root);
}

void Bench::createKey(const std::u16string& keyPath, HKEY root) {
  if (HKEY key = createKeyOrFail(root, keyPath)) RegCloseKey(key);
}

void Bench::deleteTree(const std::u16string& keyPath, HKEY root) { deleteKeyTree(root, keyPath); }

bool Bench::hasKey(const std::u16string& keyPath, HKEY root) const {
  HKEY key;
  if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Asks for the size first, then for the data. A missing key or a failed query gives nullopt, while
// a value without data gives its type and an empty vector.
std::optional<std::pair<DWORD, std::vector<uint8_t>>> Bench::value(const std::u16string& keyPath,
                                                                   const std::u16string& name, HKEY root) const {
  HKEY key;
  if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::pair<DWORD, std::vector<uint8_t>>> result;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<uint8_t> data(size);
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      data.resize(size);
      result.emplace(type, std::move(data));
    }
  }
  RegCloseKey(key);
  return result;
}

// The thread can run before the constructor ends, so the mutex, condition and result it uses must
// be constructed before thread_. The call runs without the lock, which lets finished() answer
// meanwhile.
ModalCall::ModalCall(std::function<LRESULT()> call)
    : thread_([this, call = std::move(call)] {
        LRESULT result = call();
        {
          std::lock_guard guard(mutex_);
          result_ = result;
        }
        done_.notify_all();
        winapi::ui::wake();
      }) {}

// A call still running is abandoned before the join, which would otherwise wait for it; the flag
// is cleared once the thread has ended.
ModalCall::~ModalCall() {
  if (!finished()) {
    ADD_FAILURE() << "a modal call was still running; its windows are abandoned";
    winapi::ui::abandon(true);
  }
  thread_.join();
  winapi::ui::abandon(false);
}

std::optional<LRESULT> ModalCall::result(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers a result stored before the wait began as well as spurious wakeups; a
  // timeout returns nullopt.
  done_.wait_for(lock, timeout, [this] { return result_.has_value(); });
  return result_;
}

bool ModalCall::finished() const {
  std::lock_guard guard(mutex_);
  return result_.has_value();
}

}  // namespace testbench
