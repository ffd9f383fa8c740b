// The registry calls. One mutex guards the tree; every change is written to the
// registry file before the call returns.
#include "faults.h"
#include "handles.h"
#include "machine_state.h"
#include "registry_store.h"
#include "text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace winapi {

// Answers the Win32 registry functions from a tree in memory that is mirrored to a text file in
// the machine's root folder. A typical call turns its HKEY into a Base (key, root and rights)
// through resolve, checks rights and role, works on the Key and, after a change, runs persist
// while still holding the lock. Changes reach the disk only once load has succeeded, because it
// sets the path that writeFile needs; reset clears that path again. A handle shares ownership of
// its Key, so a deleted key stays in memory, marked as deleted, while a handle to it is open.
std::filesystem::path registryFile() { return machine::state().root / "registry.txt"; }

namespace registry {
namespace {

constexpr DWORD kWriteDac = 0x00040000;
constexpr DWORD kWriteOwner = 0x00080000;
constexpr DWORD kKeyRights = KEY_ALL_ACCESS;
// Any one of these bits makes a request count as writing; deniedByRole tests against them after
// the generic rights have been mapped.
constexpr DWORD kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | kWriteDac | kWriteOwner;
// Returned by createKey when a lasting key is asked for below a volatile one.
constexpr LSTATUS kChildMustBeVolatile = 1021;

struct Store {
  std::mutex mutex;
  Tree tree;
  // Set at the very end of a successful load, so writeFile does nothing before that and after a
  // failed load.
  std::filesystem::path file;  // empty while no machine runs
};

Store& store() {
  // Never deleted, so a call made while static objects are being destroyed still finds a working
  // mutex and tree.
  static Store* s = new Store;
  return *s;
}

// What a registry handle points to. The rights are fixed when the handle is made, and later calls
// test this stored mask rather than working it out again. The root is kept beside the key because
// the role checks depend on it and the Key itself does not record it.
class KeyObject : public KernelObject {
 public:
  KeyObject(std::shared_ptr<Key> key, Root root, DWORD access)
      : KernelObject(ObjectKind::Key), key(std::move(key)), root(root), access(access) {}
  const std::shared_ptr<Key> key;
  const Root root;
  const DWORD access;
};

// Registry calls answer their status; they leave the thread's last error alone.
class KeepLastError {
 public:
  KeepLastError() : saved_(GetLastError()) {}
  // The calls declare this object before they take the lock, so the saved value is put back last,
  // after the lock is released and whatever the file calls did to it.
  ~KeepLastError() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

bool isAdmin() { return machine::state().administrator; }

// Only administrators write the machine's keys; everyone writes the user's own.
bool protectedRoot(Root root) { return root != Root::CurrentUser; }

// Turns a requested mask into the rights stored in the handle. Bits outside KEY_ALL_ACCESS are
// dropped and generic bits become their registry equivalents. MAXIMUM_ALLOWED depends on role and
// root: without administrator rights it gives KEY_READ under the local machine root but
// KEY_ALL_ACCESS under the current user.
DWORD mapAccess(REGSAM sam, Root root) {
  DWORD access = sam & kKeyRights;
  if (sam & GENERIC_READ) access |= KEY_READ;
  if (sam & GENERIC_WRITE) access |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) access |= KEY_ALL_ACCESS;
  if (sam & MAXIMUM_ALLOWED) access |= (protectedRoot(root) && !isAdmin()) ? KEY_READ : KEY_ALL_ACCESS;
  return access;
}

// Access asked for explicitly that the caller may not have.
bool deniedByRole(REGSAM sam, Root root) {
  if (!protectedRoot(root) || isAdmin()) return false;
  // MAXIMUM_ALLOWED is taken out first because it asks for whatever is available and so is no
  // explicit wish to write. A plain user asking for GENERIC_WRITE on a machine key is refused,
  // since KEY_WRITE contains KEY_SET_VALUE; KEY_READ with MAXIMUM_ALLOWED passes.
  return (mapAccess(sam & ~REGSAM(MAXIMUM_ALLOWED), root) & kWriteRights) != 0;
}

struct Base {
  std::shared_ptr<Key> key;
  Root root = Root::LocalMachine;
  DWORD access = 0;
};

// The handle table never issues these values.
bool isPredefined(HKEY hkey) {
  auto value = reinterpret_cast<ULONG_PTR>(hkey);
  return value >= 0x80000000u && value <= 0x80000003u;
}

// Called with the store locked.
LSTATUS resolve(HKEY hkey, Base* base) {
  Tree& tree = store().tree;
  if (isPredefined(hkey)) {
    if (hkey == HKEY_CLASSES_ROOT) {
      base->root = Root::LocalMachine;
      // This root is only a view of SOFTWARE\Classes under the local machine root. createPath
      // returns the existing key, or makes it again if it was deleted, so base->key is not null
      // here.
      base->key = tree.createPath(Root::LocalMachine, {u"SOFTWARE", u"Classes"});
    } else {
      base->root = hkey == HKEY_CURRENT_USER ? Root::CurrentUser
                   : hkey == HKEY_USERS      ? Root::Users
                                             : Root::LocalMachine;
      base->key = tree.root(base->root);
    }
    // Predefined handles have no stored mask, so their rights follow the current role on each
    // call.
    base->access = mapAccess(MAXIMUM_ALLOWED, base->root);
    return ERROR_SUCCESS;
  }
  auto object = handles::get<KeyObject>(hkey, ObjectKind::Key);
  if (!object) return ERROR_INVALID_HANDLE;
  // The handle is still valid but its key has left the tree; without this test a call would read
  // or change a key that no path leads to.
  if (object->key->deleted) return ERROR_KEY_DELETED;
  base->key = object->key;
  base->root = object->root;
  base->access = object->access;
  return ERROR_SUCCESS;
}

// Splits a relative key path. A leading separator is refused as on the platform;
// one trailing separator is allowed.
LSTATUS splitPath(LPCWSTR subKey, std::vector<std::u16string>* names) {
  names->clear();
  // No names means the key itself, and callers rely on this: walk then returns its starting key.
  if (!subKey || !*subKey) return ERROR_SUCCESS;
  std::u16string_view path(subKey);
  if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
  if (path.back() == u'\\') path.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t sep = path.find(u'\\', start);
    std::u16string_view name = path.substr(start, sep == std::u16string_view::npos ? sep : sep - start);
    // Catches doubled separators. "A\B\" gives A and B, but "A\\" with two separators loses one
    // above, leaves an empty second name and is refused.
    if (name.empty()) return ERROR_BAD_PATHNAME;
    names->emplace_back(name);
    if (sep == std::u16string_view::npos) return ERROR_SUCCESS;
    start = sep + 1;
  }
}

// Follows the names downwards without creating anything. The result is null as soon as one level
// is missing, and the starting key itself when the list is empty.
std::shared_ptr<Key> walk(std::shared_ptr<Key> key, const std::vector<std::u16string>& names) {
  for (const auto& name : names) {
    if (!key) break;
    key = key->child(name);
  }
  return key;
}

LSTATUS newHandle(std::shared_ptr<Key> key, Root root, DWORD access, PHKEY result) {
  HANDLE handle = handles::insert(std::make_shared<KeyObject>(std::move(key), root, access));
  if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
  *result = static_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

// Writes the file; called with the store locked.
void writeFile() {
  Store& s = store();
  // No file is attached, so the change stays in memory.
  if (s.file.empty()) return;
  std::string text = serialize(s.tree);
  auto temp = s.file;
  // The temporary file lies in the same folder, so the rename below stays within one file system
  // and replaces the old file in a single step. O_TRUNC clears whatever an interrupted run left in
  // it.
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is simply repeated. A short write is no error either: done moves on by
    // n and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // The system call stands before "&& ok" so that it runs even after a failed write; the other way
  // round, close would be skipped and the descriptor would leak.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), s.file.c_str()) != 0) {
    // The previous file stays whole; the change lives on in memory.
    ::unlink(temp.c_str());
    return;
  }
  // Flushing the folder makes the rename itself durable; flushing the file covers only its
  // contents.
  int dir = ::open(s.file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Called with the store locked, after every change.
void persist() {
  // A machine that keeps its registry in memory skips the write here, whereas save calls writeFile
  // directly and is not held back by this flag.
  if (!machine::state().registryInMemory) writeFile();
}

// Keys every machine has.
void addStandardKeys(Tree& tree) {
  // createPath leaves existing keys as they are, so this can run after a file has been parsed
  // without losing anything from it.
  tree.createPath(Root::LocalMachine, {u"SOFTWARE", u"Classes"});
  tree.createPath(Root::LocalMachine, {u"SYSTEM", u"CurrentControlSet", u"Services"});
  tree.createPath(Root::CurrentUser, {u"Software"});
  tree.createPath(Root::Users, {u".DEFAULT"});
}

// Opens the path or creates the missing part of it. The request is checked against the role before
// the walk, so a plain user who asks for write rights on a machine key is refused even when the
// key already exists.
LSTATUS createKey(HKEY hKey, LPCWSTR lpSubKey, DWORD options, REGSAM samDesired, PHKEY phkResult,
                  LPDWORD disposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (DWORD error; faults::hit(Fault::RegistryWrite, &error)) return LSTATUS(error);
  KeepLastError keep;
  std::vector<std::u16string> names;
  if (LSTATUS status = splitPath(lpSubKey, &names)) return status;
  Store& s = store();
  std::lock_guard guard(s.mutex);
  Base base;
  if (LSTATUS status = resolve(hKey, &base)) return status;
  if (deniedByRole(samDesired, base.root)) return ERROR_ACCESS_DENIED;
  bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
  std::shared_ptr<Key> key = base.key;
  size_t i = 0;
  // Stops with i at the first missing name and key at the deepest existing one. For "A\B\C" where
  // only A exists, i is 1, so B and C are added below A.
  for (; i < names.size(); ++i) {
    auto next = key->child(names[i]);
    if (!next) break;
    key = next;
  }
  bool created = i < names.size();
  if (created) {
    // The right to create is needed only when something is really created; opening an existing
    // path through this call does not ask for it.
    if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    if (protectedRoot(base.root) && !isAdmin()) return ERROR_ACCESS_DENIED;
    // Testing the deepest existing key is enough, because all new keys below it get the same flag.
    // The rule matters for saving: writeKey leaves out a volatile key with its whole subtree, so a
    // lasting key beneath one would be lost.
    if (key->isVolatile && !isVolatile) return kChildMustBeVolatile;
    // Tested before the first key is added, so a refused path leaves no half-built branch. A
    // parent at depth 2 with three missing names would reach depth 5. parse applies the same
    // limit, so a saved tree can be loaded again.
    if (key->depth() + (names.size() - i) > kMaxDepth) return ERROR_INVALID_PARAMETER;
    for (; i < names.size(); ++i) key = key->addChild(key, names[i], isVolatile);
    persist();
  }
  // created was fixed before the loop above moved i to the end, so it still tells whether anything
  // was missing.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return newHandle(key, base.root, mapAccess(samDesired, base.root), phkResult);
}

// Unlike createKey, this looks for the key before it checks the role, so a missing machine key
// answers ERROR_FILE_NOT_FOUND even to a user who would have been denied.
LSTATUS openKey(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  KeepLastError keep;
  std::vector<std::u16string> names;
  if (LSTATUS status = splitPath(lpSubKey, &names)) return status;
  Store& s = store();
  std::lock_guard guard(s.mutex);
  Base base;
  if (LSTATUS status = resolve(hKey, &base)) return status;
  auto key = walk(base.key, names);
  if (!key) return ERROR_FILE_NOT_FOUND;
  if (deniedByRole(samDesired, base.root)) return ERROR_ACCESS_DENIED;
  return newHandle(key, base.root, mapAccess(samDesired, base.root), phkResult);
}

// Copies a name with its terminator when it fits the room (in characters).
LSTATUS copyName(const std::u16string& name, LPWSTR out, LPDWORD room) {
  // The room must include the terminator, but on success *room is set to the length without it.
  // "Run" needs a room of 4 and leaves 3. When the name does not fit, neither the buffer nor *room
  // changes.
  if (name.size() + 1 > *room) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
  out[name.size()] = 0;
  *room = DWORD(name.size());
  return ERROR_SUCCESS;
}

// The data part of a value query: type, size, and the bytes when they fit.
LSTATUS copyData(const Value& value, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpType) *lpType = value.type;
  // Without a size pointer only the type is reported. With a size pointer but no buffer the call
  // succeeds and gives the size in bytes, which lets a caller ask first and allocate afterwards.
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD size = DWORD(value.data.size());
  if (lpData && *lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData && size) std::memcpy(lpData, value.data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

}  // namespace

bool load(std::string* why) {
  Store& s = store();
  std::lock_guard guard(s.mutex);
  s.tree = Tree();
  // Forgetting the path first means that a failed load leaves no file attached, so later changes
  // cannot overwrite a file that could not be read.
  s.file.clear();
  auto file = registryFile();
  // A leftover temporary file is from a write that never finished: the real
  // file is still the last complete one.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is not an error: the machine then starts with just the standard keys.
  if (fd < 0 && errno != ENOENT) {
    if (why) *why = "cannot read " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  if (fd >= 0) {
    std::string text;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (why) *why = "cannot read " + file.string() + ": " + std::strerror(errno);
        ::close(fd);
        return false;
      }
      if (n == 0) break;
      text.append(buf, size_t(n));
    }
    ::close(fd);
    if (!parse(text, s.tree, why)) {
      // parse fills the tree line by line, so a failure half-way leaves some keys behind; they are
      // dropped here.
      s.tree = Tree();
      return false;
    }
  }
  // These keys are not written at once; they reach the file with the next write.
  addStandardKeys(s.tree);
  s.file = file;
  return true;
}

// Writes the whole tree on request, even when the registry is kept in memory, provided that a load
// has attached a file.
void save() {
  Store& s = store();
  std::lock_guard guard(s.mutex);
  writeFile();
}

// Clearing the path along with the tree keeps a later change from replacing the saved registry
// with an almost empty one.
void reset() {
  Store& s = store();
  std::lock_guard guard(s.mutex);
  s.tree = Tree();
  s.file.clear();
}

// Without a sub-key the short forms hand back the handle they were given.
LSTATUS sameKey(HKEY hKey, PHKEY phkResult) {
  KeepLastError keep;
  std::lock_guard guard(store().mutex);
  Base base;
  // Resolving serves only to reject an invalid handle or a deleted key. No second handle is made,
  // so closing the result closes the caller's own handle too.
  if (LSTATUS status = resolve(hKey, &base)) return status;
  *phkResult = hKey;
  return ERROR_SUCCESS;
}

}  // namespace registry

using namespace registry;

extern "C" {

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return createKey(hKey, lpSubKey, dwOptions, samDesired, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  if (!lpSubKey || !*lpSubKey) return sameKey(hKey, phkResult);
  // MAXIMUM_ALLOWED cannot fail the role check, so a plain user can still open an existing machine
  // key this way and gets read rights.
  return createKey(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult, nullptr);
}

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return openKey(hKey, lpSubKey, samDesired, phkResult);
}

LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  if (!lpSubKey || !*lpSubKey) return sameKey(hKey, phkResult);
  return openKey(hKey, lpSubKey, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  KeepLastError keep;
  std::lock_guard guard(store().mutex);
  Base base;
  if (LSTATUS status = resolve(hKey, &base)) return status;
  if (!(base.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (dwIndex >= base.key->children.size()) return ERROR_NO_MORE_ITEMS;
  auto it = std::next(base.key->children.begin(), dwIndex);
  const Key& child = *it->second;
  // The name comes first: if it does not fit, the class and time outputs stay untouched and the
  // caller can repeat the same index with more room.
  if (LSTATUS status = copyName(child.name, lpName, lpcchName)) return status;
  // Keys carry no class.
  if (lpcchClass) {
    if (lpClass && *lpcchClass) lpClass[0] = 0;
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime) *lpftLastWriteTime = child.lastWrite;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeepLastError keep;
  std::lock_guard guard(store().mutex);
  Base base;
  if (LSTATUS status = resolve(hKey, &base)) return status;
  if (!(base.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (dwIndex >= base.key->values.size()) return ERROR_NO_MORE_ITEMS;
  // The index is the position in the value list, so deleting value 0 makes value 1 the new value
  // 0. A caller that deletes while counting upwards skips entries.
  const Value& value = base.key->values[dwIndex];
  // When the data then turns out not to fit, *lpcchValueName already holds the length without
  // terminator. After "Path" it is 4, while a repeated call needs 5, so the caller must set the
  // room again.
  if (LSTATUS status = copyName(value.name, lpValueName, lpcchValueName)) return status;
  return copyData(value, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  KeepLastError keep;
  std::lock_guard guard(store().mutex);
  Base base;
  if (LSTATUS status = resolve(hKey, &base)) return status;
  if (!(base.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  // A null name and an empty name both mean the default value.
  const Value* value = base.key->findValue(lpValueName ? lpValueName : u"");
  if (!value) return ERROR_FILE_NOT_FOUND;
  return copyData(*value, lpType, lpData, lpcbData);
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  if (!lpData && cbData) return ERROR_NOACCESS;
  if (DWORD error; faults::hit(Fault::RegistryWrite, &error)) return LSTATUS(error);
  KeepLastError keep;
  std::lock_guard guard(store().mutex);
  Base base;
  if (LSTATUS status = resolve(hKey, &base)) return status;
  if (!(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // The bytes are copied as given, with no terminator added and no check against the type. A null
  // pointer with size 0 stores an empty value.
  std::vector<uint8_t> data(lpData, lpData + (lpData ? cbData : 0));
  base.key->setValue(lpValueName ? lpValueName : u"", dwType, std::move(data));
  // Runs before the guard is released, so no other call can change the tree while it is being
  // written out.
  persist();
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  if (DWORD error; faults::hit(Fault::RegistryWrite, &error)) return LSTATUS(error);
  KeepLastError keep;
  std::lock_guard guard(store().mutex);
  Base base;
  if (LSTATUS status = resolve(hKey, &base)) return status;
  if (!(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (!base.key->deleteValue(lpValueName ? lpValueName : u"")) return ERROR_FILE_NOT_FOUND;
  persist();
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  if (DWORD error; faults::hit(Fault::RegistryWrite, &error)) return LSTATUS(error);
  KeepLastError keep;
  std::vector<std::u16string> names;
  if (LSTATUS status = splitPath(lpSubKey, &names)) return status;
  std::lock_guard guard(store().mutex);
  Base base;
  if (LSTATUS status = resolve(hKey, &base)) return status;
  auto key = walk(base.key, names);
  if (!key) return ERROR_FILE_NOT_FOUND;
  auto parent = key->parent.lock();
  // HKEY_CLASSES_ROOT needs this extra test: its key is SOFTWARE\Classes, which does have a
  // parent, whereas the real roots already come back without one.
  if (names.empty() && isPredefined(hKey)) parent = nullptr;
  // The roots cannot go, nor a key that still has sub-keys.
  if (!parent) return ERROR_ACCESS_DENIED;
  if (protectedRoot(base.root) && !isAdmin()) return ERROR_ACCESS_DENIED;
  if (!key->children.empty()) return ERROR_ACCESS_DENIED;
  // Children are stored under their upper-case name, so the same conversion is needed to find the
  // entry. The local key still shares ownership, which keeps the object alive for the lines below.
  parent->children.erase(text::upcase(key->name));
  parent->touch();
  // Other handles may still hold this key; the mark makes resolve answer ERROR_KEY_DELETED for
  // them.
  key->deleted = true;
  key->values.clear();
  persist();
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // Predefined handles are not in the handle table, so closing one succeeds and does nothing.
  if (isPredefined(hKey)) return ERROR_SUCCESS;
  KeepLastError keep;
  // The kind is checked first, so a handle to some other sort of object is refused here and not
  // closed.
  if (!handles::lookup(hKey, ObjectKind::Key)) return ERROR_INVALID_HANDLE;
  return handles::close(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"

}  // namespace winapi
