// The service control manager. The database is the registry's Services key, as
// the platform keeps it: a subkey with a REG_DWORD "Type" is a service. What
// only a running machine knows lives here: which services run, which are
// marked for deletion, the open handles and the database lock.
#include <winapi/drivers.h>

#include "faults.h"
#include "machine_state.h"
#include "services.h"
#include "text.h"

#include <map>
#include <mutex>
#include <vector>

namespace winapi {
namespace {

// Relative to HKEY_LOCAL_MACHINE, which openKey adds. serviceKeyPath appends one backslash and the
// service name, so a name must not hold a backslash itself; validName sees to that for names from
// callers.
constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr DWORD kDeleteRight = 0x00010000;
constexpr DWORD kReadControl = 0x00020000;
constexpr DWORD kErrorDatabaseDoesNotExist = 1065;
constexpr DWORD kErrorInvalidServiceAccount = 1057;
// In characters, without the terminator. The enumeration buffers below are one longer for that
// reason, and a subkey with a longer name is skipped by the listing loops.
constexpr size_t kMaxServiceName = 256;
constexpr DWORD kRpcServerUnavailable = 1722;

enum class ScKind { Manager, Service };

// What one open handle stands for. Two opens of the same service give two objects with their own
// access, and both reach the same RunState through key.
struct ScObject {
  ScKind kind;
  // The rights granted at open, with generic bits already mapped to specific ones. Later calls
  // test against this and do not ask again who the user is.
  DWORD access;
  std::u16string key;  // service: the upper-cased name
};

// The part of a service that is not in the registry. The defaults describe a service nobody has
// started, so a missing map entry and a fresh one mean the same thing.
struct RunState {
  DWORD state = SERVICE_STOPPED;
  DWORD exitCode = ERROR_SERVICE_NEVER_STARTED;
  // Set by DeleteService together with the DeleteFlag value in the key. This copy drives the
  // deletion when a handle closes or the service stops; the registry copy drives it at the next
  // boot.
  bool markedForDelete = false;
  std::shared_ptr<KernelDriver> driver;  // while it runs
};

// A place in the handle table. The generation goes up when the handle is closed, so an old handle
// value no longer matches once the slot is used again.
struct Slot {
  std::shared_ptr<ScObject> object;
  uint32_t generation = 1;
};

// All shared state of the manager. Everything in it is read and changed with mutex held; helpers
// such as lookup, insert and runState take no lock themselves and rely on their caller for it.
struct Manager {
  std::recursive_mutex mutex;
  std::vector<Slot> slots;
  // Indexes of closed slots, reused last in, first out before the table grows.
  std::vector<size_t> free;
  size_t live = 0;
  std::map<std::u16string, RunState> services;  // by upper-cased name
  // The image name is kept as it was registered, because boot names the file on disk after it,
  // while the map key is upper-cased for lookups.
  struct Registered {
    std::u16string imageName;
    std::shared_ptr<KernelDriver> driver;
  };
  std::map<std::u16string, Registered> drivers;  // by upper-cased image name
  uintptr_t lockToken = 0;                         // 0: not locked
  // The last token handed out. It only moves forward, and shutdown leaves it alone, so a token
  // from before a shutdown does not match a later lock.
  uintptr_t nextLockToken = 0x5C10;
};

// Allocated once and never freed, so there is no destruction at program exit that a late caller
// could run into.
Manager& scm() {
  static Manager* m = new Manager;
  return *m;
}

// Service handles end in binary 10, so they never pass for kernel handles
// (multiples of 4) and CloseHandle refuses them.
SC_HANDLE encode(size_t slot, uint32_t generation) {
  // The layout is 16 bits of generation, 16 bits of slot + 1, then binary 10. Slot 0 with
  // generation 1 gives 0x10001, shifted to 0x40004, and with the tag 0x40006. Storing slot + 1
  // leaves 0 in that field as a value no handle has.
  uintptr_t value = ((((uintptr_t(generation) & 0xFFFF) << 16) | (slot + 1)) << 2) | 2;
  return reinterpret_cast<SC_HANDLE>(value);
}

// Undoes encode and answers null for anything that is not an open handle: wrong low bits, a slot
// outside the table, an empty slot or an old generation. The returned pointer keeps the object
// alive even if the handle is closed meanwhile.
std::shared_ptr<ScObject> lookup(SC_HANDLE handle, size_t* slotOut = nullptr) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if ((value & 3) != 2) return nullptr;
  value >>= 2;
  size_t index = value & 0xFFFF;
  uint32_t generation = uint32_t(value >> 16) & 0xFFFF;
  Manager& m = scm();
  if (index == 0 || index > m.slots.size()) return nullptr;
  Slot& slot = m.slots[index - 1];
  if (!slot.object || (slot.generation & 0xFFFF) != generation) return nullptr;
  if (slotOut) *slotOut = index - 1;
  return slot.object;
}

// Puts the object in a free or new slot and answers its handle, or null when the table is full. It
// sets no last error; the callers turn null into ERROR_NOT_ENOUGH_MEMORY.
SC_HANDLE insert(std::shared_ptr<ScObject> object) {
  Manager& m = scm();
  size_t slot;
  if (!m.free.empty()) {
    slot = m.free.back();
    m.free.pop_back();
  } else {
    // encode has 16 bits for slot + 1, so the highest usable slot is 0xFFFE. One more entry would
    // spill into the generation bits.
    if (m.slots.size() >= 0xFFFF) return nullptr;
    slot = m.slots.size();
    m.slots.emplace_back();
  }
  m.slots[slot].object = std::move(object);
  ++m.live;
  return encode(slot, m.slots[slot].generation);
}

// Sets the last error and passes the result through, so a failing call is one return statement
// whether it answers a handle, a lock or a BOOL.
template <class T>
T failWith(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// A test's failure of a call that opens, creates, changes, starts, stops or
// deletes: true with the last error set.
bool controlFault() {
  DWORD error;
  // Callers test this before taking the mutex or looking at their arguments, so an injected
  // failure leaves the manager's state and the registry as they were.
  if (!faults::hit(Fault::ServiceControl, &error)) return false;
  SetLastError(error);
  return true;
}

// ---- The registry side ------------------------------------------------------

std::u16string serviceKeyPath(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

// Null stands for every kind of failure, as the registry's status is dropped here. The caller
// closes the key it gets.
HKEY openKey(const std::u16string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// Writes to out only when the value exists, is a REG_DWORD and has its full size. On false the
// caller's variable keeps what it had, so callers can set a default first.
bool readDword(HKEY key, const char16_t* name, DWORD* out) {
  DWORD type = 0, size = sizeof(DWORD), value = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(DWORD))
    return false;
  *out = value;
  return true;
}

// Asks for the size first, then reads. A missing value and one that is not a string both answer
// empty text, and present tells them from a string that is stored empty.
std::u16string readString(HKEY key, const char16_t* name, bool* present = nullptr) {
  DWORD type = 0, size = 0;
  if (present) *present = false;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  // Sizes are in bytes and characters take two. A stored "ab" with its terminator has 6 bytes: the
  // buffer gets 4 characters, is cut to 3, and then to 2 at the terminator. The spare character
  // covers data stored without a terminator.
  std::u16string text(size / 2 + 1, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
    return {};
  text.resize(size / 2);
  if (auto end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
  if (present) *present = true;
  return text;
}

void writeDword(HKEY key, const char16_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void writeString(HKEY key, const char16_t* name, DWORD type, std::u16string_view text) {
  // A view need not end in a terminator, but the registry value must include one. The copy
  // supplies it, and the size counts it: "ab" is written as 6 bytes.
  std::u16string stored(text);
  RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(stored.c_str()),
                 DWORD((stored.size() + 1) * sizeof(WCHAR)));
}

// Splits a list of terminated names, itself ended by an empty name, into two REG_MULTI_SZ values.
// "+Base", "Tcpip" stores Tcpip under DependOnService and Base, without its plus sign, under
// DependOnGroup.
void writeDependencies(HKEY key, const WCHAR* list) {
  // Names with the group prefix '+' are load order groups.
  std::u16string services, groups;
  for (const WCHAR* item = list; *item; item += std::char_traits<char16_t>::length(item) + 1) {
    std::u16string_view name(item);
    std::u16string& into = name.front() == u'+' ? groups : services;
    if (name.front() == u'+') name.remove_prefix(1);
    into.append(name);
    into.push_back(u'\0');
  }
  auto store = [&](const char16_t* valueName, std::u16string& names) {
    // A kind with no names has its value removed, so an empty list given to ChangeServiceConfigW
    // clears the old dependencies. Otherwise the second terminator pushed below ends the list.
    if (names.empty()) {
      RegDeleteValueW(key, valueName);
      return;
    }
    names.push_back(u'\0');
    RegSetValueExW(key, valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(names.data()),
                   DWORD(names.size() * sizeof(WCHAR)));
  };
  store(u"DependOnService", services);
  store(u"DependOnGroup", groups);
}

// A snapshot of a service's key, read afresh by each call that needs it. Changing it changes
// nothing in the registry.
struct ServiceEntry {
  std::u16string name;  // as stored
  DWORD type = 0;
  DWORD start = SERVICE_DEMAND_START;
  std::u16string displayName;
  std::u16string imagePath;
  bool deleteFlag = false;
};

// The name of the Services subkey that matches name, as it is stored.
std::u16string storedName(const std::u16string& name) {
  // Handles carry only the upper-cased name, so the spelling has to be searched for among the
  // subkeys. If the key cannot be opened or nothing matches, the name comes back as it was given.
  HKEY key = openKey(kServicesKey, KEY_READ);
  if (!key) return name;
  std::u16string found = name;
  for (DWORD index = 0;; ++index) {
    WCHAR candidate[kMaxServiceName + 1];
    DWORD length = kMaxServiceName + 1;
    LSTATUS status = RegEnumKeyExW(key, index, candidate, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    if (text::equalNoCase(candidate, name)) {
      found = candidate;
      break;
    }
  }
  RegCloseKey(key);
  return found;
}

// The service of that name, from the registry; false when there is none.
// stored: the name as its subkey spells it, when the caller has it already.
bool readService(const std::u16string& name, ServiceEntry* entry, const std::u16string* stored = nullptr) {
  HKEY key = openKey(serviceKeyPath(name), KEY_READ);
  if (!key) return false;
  // A REG_DWORD Type is what makes a subkey a service. Without it the rest is not read and the
  // answer is false, even though the key exists.
  bool isService = readDword(key, u"Type", &entry->type);
  if (isService) {
    entry->name = stored ? *stored : storedName(name);
    if (!readDword(key, u"Start", &entry->start)) entry->start = SERVICE_DEMAND_START;
    bool present = false;
    entry->displayName = readString(key, u"DisplayName", &present);
    if (!present) entry->displayName = name;
    entry->imagePath = readString(key, u"ImagePath");
    DWORD flag = 0;
    entry->deleteFlag = readDword(key, u"DeleteFlag", &flag) && flag != 0;
  }
  RegCloseKey(key);
  return isService;
}

// Lists the services in the order the registry enumerates them. Subkeys that readService does not
// accept are left out, and a missing Services key gives an empty list.
std::vector<ServiceEntry> allServices() {
  std::vector<ServiceEntry> result;
  HKEY key = openKey(kServicesKey, KEY_READ);
  if (!key) return result;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kMaxServiceName + 1];
    DWORD length = kMaxServiceName + 1;
    LSTATUS status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    // The enumerated name is the stored one: no second search for it.
    const std::u16string stored = name;
    ServiceEntry entry;
    if (readService(stored, &entry, &stored)) result.push_back(std::move(entry));
  }
  RegCloseKey(key);
  return result;
}

// RegDeleteKeyW refuses a key that still has subkeys, so the children go first, by recursion, and
// the key itself last, after its own handle is closed.
void deleteTree(HKEY parent, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  for (;;) {
    WCHAR name[kMaxServiceName + 1];
    DWORD length = kMaxServiceName + 1;
    // Index 0 each time: deleting a child moves the next one into its place, and a rising index
    // would step over every second child.
    if (RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    deleteTree(key, name);
    HKEY check = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &check) == ERROR_SUCCESS) {
      RegCloseKey(check);
      break;  // could not be deleted: stop rather than loop
    }
  }
  RegCloseKey(key);
  RegDeleteKeyW(parent, path.c_str());
}

// ---- Rules ------------------------------------------------------------------

bool isDriverType(DWORD type) { return (type & SERVICE_DRIVER) != 0 && (type & ~DWORD(SERVICE_DRIVER)) == 0; }

// Driver types are single bits that may not be combined: 1 (kernel) passes, while 3 (kernel and
// file system) counts as a driver type but is refused. For programs the interactive flag is taken
// off first, so 0x110 is judged as 0x10 and passes, and 0x30 does not.
bool validType(DWORD type) {
  if (isDriverType(type)) return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER ||
                                 type == SERVICE_RECOGNIZER_DRIVER;
  DWORD base = type & ~DWORD(SERVICE_INTERACTIVE_PROCESS);
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// Boot and system start are for drivers only.
bool validStart(DWORD type, DWORD start) {
  // Start types run from 0 (boot) and 1 (system) through 2 (auto) and 3 (demand) to 4 (disabled),
  // so two comparisons cover the whole range.
  if (start > SERVICE_DISABLED) return false;
  return start > SERVICE_SYSTEM_START || isDriverType(type);
}

// Takes 1 to 256 characters with no slash of either kind; a backslash would make the name a path
// to a deeper key. The pointer must not be null, which callers test first.
bool validName(const WCHAR* name) {
  std::u16string_view view(name);
  if (view.empty() || view.size() > kMaxServiceName) return false;
  return view.find_first_of(u"\\/") == std::u16string_view::npos;
}

DWORD mapServiceAccess(DWORD access) {
  // Bits that are neither service rights nor MAXIMUM_ALLOWED are dropped, not refused. Each
  // generic bit then adds its own set: GENERIC_WRITE alone becomes 0x20002, read control plus
  // change config.
  DWORD mapped = access & (SERVICE_ALL_ACCESS | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ)
    mapped |= kReadControl | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) mapped |= kReadControl | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    mapped |= kReadControl | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & GENERIC_ALL) mapped |= SERVICE_ALL_ACCESS;
  return mapped;
}

DWORD mapManagerAccess(DWORD access) {
  DWORD mapped = access & (SC_MANAGER_ALL_ACCESS | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= kReadControl | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE) mapped |= kReadControl | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) mapped |= kReadControl | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & GENERIC_ALL) mapped |= SC_MANAGER_ALL_ACCESS;
  // Connect is added to every request. It is also among the rights of an ordinary user, so adding
  // it never causes a denial.
  return mapped | SC_MANAGER_CONNECT;
}

// What a user without administrative rights may ask for.
constexpr DWORD kUserManagerRights =
    kReadControl | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
constexpr DWORD kUserServiceRights = kReadControl | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     SERVICE_USER_DEFINED_CONTROL;

// Expects rights that are already mapped. The result is returned even when denied is set, so it is
// the caller that turns the flag into an error.
DWORD grant(DWORD mapped, DWORD all, DWORD userRights, bool* denied) {
  bool admin = machine::state().administrator;
  DWORD allowed = admin ? all : userRights;
  // MAXIMUM_ALLOWED is replaced by everything this user may have, but rights named beside it still
  // count. A user who is no administrator and asks for MAXIMUM_ALLOWED with SERVICE_START is
  // denied, as start is not in the user set.
  if (mapped & MAXIMUM_ALLOWED) mapped = (mapped & ~DWORD(MAXIMUM_ALLOWED)) | allowed;
  *denied = (mapped & ~allowed) != 0;
  return mapped;
}

// Creates a default, stopped entry when there is none. References into the map survive insertions
// but not the erase in deleteIfUnused, so look the state up again after the lock has been given
// up.
RunState& runState(const std::u16string& key) { return scm().services[key]; }

// Called with the lock held: removes a service marked for deletion once it
// has stopped and no handle names it.
void deleteIfUnused(const std::u16string& key, const std::u16string& storedName) {
  Manager& m = scm();
  // Needs the mark in memory, so a service that was never marked, or is still running or pending,
  // is left alone. The slot scan then looks for open handles to the same service.
  auto it = m.services.find(key);
  if (it == m.services.end() || !it->second.markedForDelete || it->second.state != SERVICE_STOPPED) return;
  for (const Slot& slot : m.slots)
    if (slot.object && slot.object->kind == ScKind::Service && slot.object->key == key) return;
  m.services.erase(it);
  HKEY services = openKey(kServicesKey, KEY_ALL_ACCESS);
  if (!services) return;
  deleteTree(services, storedName);
  RegCloseKey(services);
}

// The host file of a kernel driver's image path, as a Windows path of the machine.
std::u16string imageFile(const ServiceEntry& entry) {
  // Tests the special prefixes before the plain leading backslash; otherwise \SystemRoot\x.sys
  // would become a path on C:. An empty path falls back to the service's name with .sys in the
  // drivers directory.
  std::u16string path = entry.imagePath;
  if (path.empty()) return windowsDirectory() + u"\\System32\\drivers\\" + entry.name + u".sys";
  auto startsWith = [&](std::u16string_view prefix) {
    return path.size() >= prefix.size() && text::equalNoCase(std::u16string_view(path).substr(0, prefix.size()), prefix);
  };
  // Cuts 11 characters, one less than the prefix, so the backslash after SystemRoot stays and
  // joins the two parts. The next line does the same with 12.
  if (startsWith(u"\\SystemRoot\\")) return windowsDirectory() + path.substr(11);
  if (startsWith(u"%SystemRoot%\\")) return windowsDirectory() + path.substr(12);
  if (startsWith(u"\\??\\")) return path.substr(4);
  if (path.size() >= 2 && path[1] == u':') return path;
  if (path.front() == u'\\') return u"C:" + path;
  return windowsDirectory() + u"\\" + path;  // relative to the system root
}

std::u16string fileName(const std::u16string& path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Starts the service; called with the lock held, which it gives up while the
// driver loads. Answers 0 or the error.
DWORD startService(const ServiceEntry& entry, std::unique_lock<std::recursive_mutex>& guard) {
  // The caller must hold the mutex exactly once. It is recursive, so with a second level held the
  // unlock below would not let other threads in.
  Manager& m = scm();
  std::u16string key = text::upcase(entry.name);
  RunState& state = runState(key);
  if (state.markedForDelete || entry.deleteFlag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  // The pending states count as running here, so a second start that arrives while the driver is
  // loading or unloading gets this error and does not load it twice.
  if (state.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  if (entry.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  std::u16string image = imageFile(entry);
  DWORD attributes = GetFileAttributesW(image.c_str());
  DWORD error = 0;
  std::shared_ptr<KernelDriver> driver;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = ERROR_FILE_NOT_FOUND;
  } else if (!isDriverType(entry.type)) {
    // Order matters for the error: a missing file is reported first, then a type that is not a
    // driver, then a file nobody registered a driver for. The driver is found by file name alone,
    // whatever directory the path names.
    error = ERROR_BAD_EXE_FORMAT;  // this machine runs no service programs
  } else if (auto found = m.drivers.find(text::upcase(fileName(image))); found == m.drivers.end()) {
    error = ERROR_BAD_EXE_FORMAT;  // a file, but no driver behind it
  } else {
    driver = found->second.driver;
  }
  if (error) {
    // A start that fails here or in the driver leaves its error as the exit code for
    // QueryServiceStatus. Refusals further up leave the old exit code in place.
    state.exitCode = error;
    return error;
  }
  // Set before the lock is given up, since this is what keeps other threads from starting or
  // deleting the service meanwhile. The local pointer keeps the driver alive even if it is
  // unregistered during the load.
  state.state = SERVICE_START_PENDING;
  guard.unlock();
  error = driver->load(serviceKeyPath(entry.name));
  guard.lock();
  // The map may have changed while the lock was free, so the earlier reference is not used again.
  RunState& after = runState(key);
  after.exitCode = error;
  after.state = error ? SERVICE_STOPPED : SERVICE_RUNNING;
  after.driver = error ? nullptr : driver;
  return error;
}

// For running services only; both callers check that. The driver is moved out first and unloaded
// without the lock, with the pending state holding off starts and deletion until it is done.
void stopService(const std::u16string& key, std::unique_lock<std::recursive_mutex>& guard) {
  RunState& state = runState(key);
  auto driver = std::move(state.driver);
  state.state = SERVICE_STOP_PENDING;
  guard.unlock();
  if (driver) driver->unload();
  guard.lock();
  RunState& after = runState(key);
  after.state = SERVICE_STOPPED;
  after.exitCode = 0;
}

void fillStatus(const ServiceEntry& entry, const RunState& state, SERVICE_STATUS* status) {
  status->dwServiceType = entry.type;
  status->dwCurrentState = state.state;
  status->dwControlsAccepted = state.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  // The exit code is shown only when stopped. A service that was never started reports
  // ERROR_SERVICE_NEVER_STARTED, one stopped normally 0, and one whose start failed that error.
  status->dwWin32ExitCode = state.state == SERVICE_STOPPED ? state.exitCode : 0;
  status->dwServiceSpecificExitCode = 0;
  status->dwCheckPoint = 0;
  status->dwWaitHint = 0;
}

// What serviceFor finds: the object, held so that its key stays valid while the lock is given up,
// and the registry entry as of this call.
struct ServiceRef {
  std::shared_ptr<ScObject> object;
  ServiceEntry entry;
};

// The service a handle names, with the access asked for; 0 or the error.
DWORD serviceFor(SC_HANDLE handle, DWORD right, ServiceRef* ref) {
  ref->object = lookup(handle);
  if (!ref->object || ref->object->kind != ScKind::Service) return ERROR_INVALID_HANDLE;
  // All bits of right must have been granted, not just one. The handle is judged before the
  // rights, and the rights before the registry is read.
  if ((ref->object->access & right) != right) return ERROR_ACCESS_DENIED;
  // The registry entry can only have gone when someone removed it behind the manager's back.
  if (!readService(ref->object->key, &ref->entry)) return ERROR_SERVICE_DOES_NOT_EXIST;
  return 0;
}

}  // namespace

// A second registration under the same name, in whatever case, replaces the first. Boot writes
// image files only for drivers registered by then.
void registerKernelDriver(const std::u16string& imageName, std::shared_ptr<KernelDriver> driver) {
  std::lock_guard guard(scm().mutex);
  scm().drivers[text::upcase(imageName)] = {imageName, std::move(driver)};
}

// A running service has its own pointer and goes on; only later starts fail to find the driver.
void unregisterKernelDriver(const std::u16string& imageName) {
  std::lock_guard guard(scm().mutex);
  scm().drivers.erase(text::upcase(imageName));
}

// Counts manager and service handles together.
size_t liveServiceHandleCount() {
  std::lock_guard guard(scm().mutex);
  return scm().live;
}

size_t heldServiceLockCount() {
  std::lock_guard guard(scm().mutex);
  return scm().lockToken ? 1 : 0;
}

namespace services {

// Writes the driver images, finishes pending deletions, then starts drivers. The order matters, as
// startService fails when the image file is missing.
void boot() {
  Manager& m = scm();
  std::unique_lock guard(m.mutex);
  // The set-up installs the image of every driver the machine has.
  if (!m.drivers.empty()) CreateDirectoryW((systemDirectory() + u"\\drivers").c_str(), nullptr);
  for (const auto& [key, registered] : m.drivers) {
    std::u16string path = systemDirectory() + u"\\drivers\\" + registered.imageName;
    // CREATE_NEW fails when the file exists, so an image already on the disk keeps its contents.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      static const char kImage[] = "kernel-mode driver of the emulated machine\n";
      DWORD written = 0;
      WriteFile(file, kImage, sizeof kImage - 1, &written, nullptr);
      CloseHandle(file);
    }
  }
  // A copy of the list, taken once. The loops below can go through it although startService gives
  // up the lock, and the services just deleted are passed over by their flag.
  std::vector<ServiceEntry> entries = allServices();
  HKEY servicesKey = openKey(kServicesKey, KEY_ALL_ACCESS);
  // Deletions that waited for the last handle end with the boot.
  for (const auto& entry : entries)
    if (entry.deleteFlag && servicesKey) deleteTree(servicesKey, entry.name);
  if (servicesKey) RegCloseKey(servicesKey);
  // Boot-start drivers all come before system-start ones. A driver that fails does not end the
  // boot: its error stays in the run state and the next one is tried.
  for (DWORD start : {DWORD(SERVICE_BOOT_START), DWORD(SERVICE_SYSTEM_START)})
    for (const auto& entry : entries)
      if (!entry.deleteFlag && entry.start == start && isDriverType(entry.type)) startService(entry, guard);
}

void shutdown() {
  Manager& m = scm();
  std::unique_lock guard(m.mutex);
  // The names are collected first, because stopService gives up the lock and the map could change
  // under a loop over it.
  std::vector<std::u16string> running;
  for (auto& [key, state] : m.services)
    if (state.state == SERVICE_RUNNING) running.push_back(key);
  for (const auto& key : running) stopService(key, guard);
  for (Slot& slot : m.slots) {
    if (slot.object) ++slot.generation;
    slot.object.reset();
  }
  m.slots.clear();
  m.free.clear();
  m.live = 0;
  // Forgets run states and deletion marks but leaves the registry alone, so a DeleteFlag written
  // earlier is still there for the next boot. Driver registrations stay too.
  m.services.clear();
  m.lockToken = 0;
}

}  // namespace services
}  // namespace winapi

using namespace winapi;

extern "C" {

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (controlFault()) return SC_HANDLE(nullptr);
  // Only the local machine is served: null or an empty name. Any other name is answered as a
  // machine that cannot be reached.
  if (lpMachineName && *lpMachineName) return failWith(kRpcServerUnavailable, SC_HANDLE(nullptr));
  if (lpDatabaseName && !text::equalNoCase(lpDatabaseName, u"ServicesActive"))
    return failWith(kErrorDatabaseDoesNotExist, SC_HANDLE(nullptr));
  bool denied = false;
  DWORD access = grant(mapManagerAccess(dwDesiredAccess), SC_MANAGER_ALL_ACCESS, kUserManagerRights, &denied);
  if (denied) return failWith(ERROR_ACCESS_DENIED, SC_HANDLE(nullptr));
  std::lock_guard guard(scm().mutex);
  SC_HANDLE handle = insert(std::make_shared<ScObject>(ScObject{ScKind::Manager, access, {}}));
  if (!handle) return failWith(ERROR_NOT_ENOUGH_MEMORY, SC_HANDLE(nullptr));
  return handle;
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  if (controlFault()) return SC_HANDLE(nullptr);
  std::lock_guard guard(scm().mutex);
  auto manager = lookup(hSCManager);
  if (!manager || manager->kind != ScKind::Manager) return failWith(ERROR_INVALID_HANDLE, SC_HANDLE(nullptr));
  if (!lpServiceName) return failWith(ERROR_INVALID_ADDRESS, SC_HANDLE(nullptr));
  if (!validName(lpServiceName)) return failWith(ERROR_INVALID_NAME, SC_HANDLE(nullptr));
  ServiceEntry entry;
  if (!readService(lpServiceName, &entry)) return failWith(ERROR_SERVICE_DOES_NOT_EXIST, SC_HANDLE(nullptr));
  bool denied = false;
  DWORD access = grant(mapServiceAccess(dwDesiredAccess), SERVICE_ALL_ACCESS, kUserServiceRights, &denied);
  if (denied) return failWith(ERROR_ACCESS_DENIED, SC_HANDLE(nullptr));
  // The key comes from the stored name, upper-cased, so handles opened with different spellings
  // share one run state and are all found by deleteIfUnused.
  SC_HANDLE handle = insert(std::make_shared<ScObject>(ScObject{ScKind::Service, access, text::upcase(entry.name)}));
  if (!handle) return failWith(ERROR_NOT_ENOUGH_MEMORY, SC_HANDLE(nullptr));
  return handle;
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                LPCWSTR lpPassword) {
  if (controlFault()) return SC_HANDLE(nullptr);
  std::lock_guard guard(scm().mutex);
  auto manager = lookup(hSCManager);
  if (!manager || manager->kind != ScKind::Manager) return failWith(ERROR_INVALID_HANDLE, SC_HANDLE(nullptr));
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return failWith(ERROR_ACCESS_DENIED, SC_HANDLE(nullptr));
  if (!lpServiceName) return failWith(ERROR_INVALID_ADDRESS, SC_HANDLE(nullptr));
  if (!validName(lpServiceName)) return failWith(ERROR_INVALID_NAME, SC_HANDLE(nullptr));
  if (!validType(dwServiceType) || !validStart(dwServiceType, dwStartType) ||
      dwErrorControl > SERVICE_ERROR_CRITICAL || !lpBinaryPathName || !*lpBinaryPathName)
    return failWith(ERROR_INVALID_PARAMETER, SC_HANDLE(nullptr));
  // Tags order drivers inside a load order group at boot.
  if (lpdwTagId && (!isDriverType(dwServiceType) || dwStartType > SERVICE_SYSTEM_START || !lpLoadOrderGroup ||
                    !*lpLoadOrderGroup))
    return failWith(ERROR_INVALID_PARAMETER, SC_HANDLE(nullptr));
  if (lpServiceStartName && isDriverType(dwServiceType) && !*lpServiceStartName)
    return failWith(kErrorInvalidServiceAccount, SC_HANDLE(nullptr));
  std::u16string name(lpServiceName);
  std::u16string display = lpDisplayName && *lpDisplayName ? std::u16string(lpDisplayName) : name;
  // One snapshot serves the checks for the name, the display name and the tag. The name goes
  // first, so a clash with a service awaiting deletion is reported as such and not as a duplicate.
  std::vector<ServiceEntry> existing = allServices();
  for (const auto& other : existing) {
    if (text::equalNoCase(other.name, name)) {
      bool marked = other.deleteFlag || runState(text::upcase(other.name)).markedForDelete;
      return failWith(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, SC_HANDLE(nullptr));
    }
  }
  // A display name may name no other service, by either of its names.
  for (const auto& other : existing)
    if (text::equalNoCase(other.displayName, display) || text::equalNoCase(other.name, display) ||
        text::equalNoCase(other.displayName, name))
      return failWith(ERROR_DUPLICATE_SERVICE_NAME, SC_HANDLE(nullptr));
  // The new tag is one above the highest in the same group. Tags 3 and 5 give 6, and the first
  // tagged driver of a group gets 1.
  DWORD tag = 0;
  if (lpdwTagId) {
    for (const auto& other : existing) {
      HKEY key = openKey(serviceKeyPath(other.name), KEY_READ);
      if (!key) continue;
      DWORD otherTag = 0;
      if (text::equalNoCase(readString(key, u"Group"), lpLoadOrderGroup) && readDword(key, u"Tag", &otherTag) &&
          otherTag > tag)
        tag = otherTag;
      RegCloseKey(key);
    }
    ++tag;
  }

  HKEY key = nullptr;
  // Comes after all argument checks, so a refused call leaves no key behind. A subkey that exists
  // without a Type is not a service and is simply opened and filled in.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, serviceKeyPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return failWith(ERROR_ACCESS_DENIED, SC_HANDLE(nullptr));
  writeDword(key, u"Type", dwServiceType);
  writeDword(key, u"Start", dwStartType);
  writeDword(key, u"ErrorControl", dwErrorControl);
  writeString(key, u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
  writeString(key, u"DisplayName", REG_SZ, display);
  if (lpLoadOrderGroup && *lpLoadOrderGroup) writeString(key, u"Group", REG_SZ, lpLoadOrderGroup);
  if (lpdwTagId) writeDword(key, u"Tag", tag);
  if (lpDependencies) writeDependencies(key, lpDependencies);
  if (lpServiceStartName)
    writeString(key, u"ObjectName", REG_SZ, lpServiceStartName);
  else if (!isDriverType(dwServiceType))
    writeString(key, u"ObjectName", REG_SZ, u"LocalSystem");
  (void)lpPassword;  // kept by the platform's secret store, never in the service key
  RegCloseKey(key);
  if (lpdwTagId) *lpdwTagId = tag;

  std::u16string upper = text::upcase(name);
  // Starts from a clean state, whatever an earlier service of this name left in the map.
  scm().services[upper] = RunState{};
  bool denied = false;
  DWORD access = grant(mapServiceAccess(dwDesiredAccess), SERVICE_ALL_ACCESS, kUserServiceRights, &denied);
  SC_HANDLE handle = insert(std::make_shared<ScObject>(ScObject{ScKind::Service, access, upper}));
  if (!handle) return failWith(ERROR_NOT_ENOUGH_MEMORY, SC_HANDLE(nullptr));
  return handle;
}

BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                 LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                 LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                                 LPCWSTR lpDisplayName) {
  if (controlFault()) return FALSE;
  std::lock_guard guard(scm().mutex);
  ServiceRef ref;
  if (DWORD error = serviceFor(hService, SERVICE_CHANGE_CONFIG, &ref)) return failWith(error, FALSE);
  if (ref.entry.deleteFlag || runState(ref.object->key).markedForDelete)
    return failWith(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  DWORD type = dwServiceType == SERVICE_NO_CHANGE ? ref.entry.type : dwServiceType;
  DWORD start = dwStartType == SERVICE_NO_CHANGE ? ref.entry.start : dwStartType;
  // Checks the type and start that would result, not only the ones passed in. Changing a
  // boot-start driver to a program type without a new start type is refused, as program types
  // cannot start at boot.
  if (!validType(type) || !validStart(type, start) ||
      (dwErrorControl != SERVICE_NO_CHANGE && dwErrorControl > SERVICE_ERROR_CRITICAL) ||
      (lpBinaryPathName && !*lpBinaryPathName))
    return failWith(ERROR_INVALID_PARAMETER, FALSE);
  if (lpdwTagId) return failWith(ERROR_INVALID_PARAMETER, FALSE);  // tags are given only at creation
  if (lpDisplayName && *lpDisplayName) {
    // The service itself is left out, so it may keep its display name or take its own name as one.
    for (const auto& other : allServices())
      if (!text::equalNoCase(other.name, ref.entry.name) &&
          (text::equalNoCase(other.displayName, lpDisplayName) || text::equalNoCase(other.name, lpDisplayName)))
        return failWith(ERROR_DUPLICATE_SERVICE_NAME, FALSE);
  }
  // Nothing is written before this point, so a refused change leaves the key as it was. Below, a
  // null pointer or SERVICE_NO_CHANGE leaves its value alone, while an empty group name removes
  // the group.
  HKEY key = openKey(serviceKeyPath(ref.entry.name), KEY_ALL_ACCESS);
  if (!key) return failWith(ERROR_ACCESS_DENIED, FALSE);
  if (dwServiceType != SERVICE_NO_CHANGE) writeDword(key, u"Type", type);
  if (dwStartType != SERVICE_NO_CHANGE) writeDword(key, u"Start", start);
  if (dwErrorControl != SERVICE_NO_CHANGE) writeDword(key, u"ErrorControl", dwErrorControl);
  if (lpBinaryPathName) writeString(key, u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
  if (lpLoadOrderGroup) {
    if (*lpLoadOrderGroup)
      writeString(key, u"Group", REG_SZ, lpLoadOrderGroup);
    else
      RegDeleteValueW(key, u"Group");
  }
  if (lpDependencies) writeDependencies(key, lpDependencies);
  if (lpServiceStartName) writeString(key, u"ObjectName", REG_SZ, lpServiceStartName);
  (void)lpPassword;
  if (lpDisplayName && *lpDisplayName) writeString(key, u"DisplayName", REG_SZ, lpDisplayName);
  RegCloseKey(key);
  return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  std::lock_guard guard(scm().mutex);
  ServiceRef ref;
  if (DWORD error = serviceFor(hService, SERVICE_QUERY_STATUS, &ref)) return failWith(error, FALSE);
  if (!lpServiceStatus) return failWith(ERROR_INVALID_ADDRESS, FALSE);
  // The type comes from the registry and the state from memory, so both are current at the time of
  // the call.
  fillStatus(ref.entry, runState(ref.object->key), lpServiceStatus);
  return TRUE;
}

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  if (controlFault()) return FALSE;
  std::unique_lock guard(scm().mutex);
  ServiceRef ref;
  if (DWORD error = serviceFor(hService, SERVICE_START, &ref)) return failWith(error, FALSE);
  if (dwNumServiceArgs && !lpServiceArgVectors) return failWith(ERROR_INVALID_PARAMETER, FALSE);
  // Starts wait while the database is locked; the caller decides whether to try again.
  if (scm().lockToken) return failWith(ERROR_SERVICE_DATABASE_LOCKED, FALSE);
  if (DWORD error = startService(ref.entry, guard)) return failWith(error, FALSE);
  return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (controlFault()) return FALSE;
  std::unique_lock guard(scm().mutex);
  if (!lpServiceStatus) return failWith(ERROR_INVALID_ADDRESS, FALSE);
  // The right depends on the control, so the handle can only be checked once this is known. Any
  // control not named here needs the right for user-defined ones.
  DWORD right = dwControl == SERVICE_CONTROL_STOP                                          ? SERVICE_STOP
                : dwControl == SERVICE_CONTROL_PAUSE || dwControl == SERVICE_CONTROL_CONTINUE ? SERVICE_PAUSE_CONTINUE
                : dwControl == SERVICE_CONTROL_INTERROGATE                                 ? SERVICE_INTERROGATE
                                                                                           : SERVICE_USER_DEFINED_CONTROL;
  ServiceRef ref;
  if (DWORD error = serviceFor(hService, right, &ref)) return failWith(error, FALSE);
  RunState& state = runState(ref.object->key);
  if (dwControl == SERVICE_CONTROL_STOP) {
    // A pending service also counts as not active. The status is filled in even on this failure,
    // so the caller can see which state it is in.
    if (state.state != SERVICE_RUNNING) {
      fillStatus(ref.entry, state, lpServiceStatus);
      return failWith(ERROR_SERVICE_NOT_ACTIVE, FALSE);
    }
    std::u16string key = ref.object->key;
    stopService(key, guard);
    fillStatus(ref.entry, runState(key), lpServiceStatus);
    // Normally the caller's own handle still holds the service. If another thread closed that
    // handle during the unload, its close found the service still stopping and left it, so the
    // deletion has to be finished here.
    if (runState(key).markedForDelete) deleteIfUnused(key, ref.entry.name);
      return TRUE;
  }
  if (state.state != SERVICE_RUNNING) {
    fillStatus(ref.entry, state, lpServiceStatus);
    return failWith(ERROR_SERVICE_NOT_ACTIVE, FALSE);
  }
  if (dwControl == SERVICE_CONTROL_INTERROGATE) {
    fillStatus(ref.entry, state, lpServiceStatus);
      return TRUE;
  }
  // Drivers take no other control.
  fillStatus(ref.entry, state, lpServiceStatus);
  return failWith(ERROR_INVALID_SERVICE_CONTROL, FALSE);
}

BOOL WINAPI DeleteService(SC_HANDLE hService) {
  if (controlFault()) return FALSE;
  std::lock_guard guard(scm().mutex);
  ServiceRef ref;
  if (DWORD error = serviceFor(hService, kDeleteRight, &ref)) return failWith(error, FALSE);
  RunState& state = runState(ref.object->key);
  if (state.markedForDelete || ref.entry.deleteFlag) return failWith(ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
  // Only marks. The handle in use keeps the service alive at least until CloseServiceHandle, and a
  // running driver goes on until it is stopped; from now on starting, changing or deleting it
  // again is refused.
  state.markedForDelete = true;
  // Written to the key as the platform does, so a boot finishes the deletion.
  if (HKEY key = openKey(serviceKeyPath(ref.entry.name), KEY_ALL_ACCESS)) {
    writeDword(key, u"DeleteFlag", 1);
    RegCloseKey(key);
  }
  return TRUE;
}

SC_LOCK WINAPI LockServiceDatabase(SC_HANDLE hSCManager) {
  if (controlFault()) return SC_LOCK(nullptr);
  std::lock_guard guard(scm().mutex);
  auto manager = lookup(hSCManager);
  if (!manager || manager->kind != ScKind::Manager) return failWith(ERROR_INVALID_HANDLE, SC_LOCK(nullptr));
  if (!(manager->access & SC_MANAGER_LOCK)) return failWith(ERROR_ACCESS_DENIED, SC_LOCK(nullptr));
  if (scm().lockToken) return failWith(ERROR_SERVICE_DATABASE_LOCKED, SC_LOCK(nullptr));
  // Moves on by 0x10 for each lock, the first being 0x5C20, so a token that was already released
  // does not open a later lock.
  scm().nextLockToken += 0x10;
  scm().lockToken = scm().nextLockToken;
  return reinterpret_cast<SC_LOCK>(scm().lockToken);
}

BOOL WINAPI UnlockServiceDatabase(SC_LOCK ScLock) {
  std::lock_guard guard(scm().mutex);
  // A null lock is refused by itself, because an unlocked database has token 0 and the comparison
  // alone would accept it.
  if (!ScLock || reinterpret_cast<uintptr_t>(ScLock) != scm().lockToken)
    return failWith(ERROR_INVALID_SERVICE_LOCK, FALSE);
  scm().lockToken = 0;
  return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  std::lock_guard guard(scm().mutex);
  size_t slot = 0;
  auto object = lookup(hSCObject, &slot);
  if (!object) return failWith(ERROR_INVALID_HANDLE, FALSE);
  Manager& m = scm();
  // The slot is emptied before deleteIfUnused runs, as its scan would otherwise find this very
  // handle and keep the service. The local pointer still holds the object and its key.
  m.slots[slot].object.reset();
  ++m.slots[slot].generation;
  m.free.push_back(slot);
  --m.live;
  if (object->kind == ScKind::Service) {
    ServiceEntry entry;
    // The entry is read for the stored spelling of the name. If the key has already gone there is
    // nothing left to delete in the registry.
    if (readService(object->key, &entry)) deleteIfUnused(object->key, entry.name);
  }
  return TRUE;
}

}  // extern "C"
