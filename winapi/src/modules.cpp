// Modules: "name.dll" is <moduleDir>/lib<name>.so, loaded once per machine
// with a reference count, and its resources come from its ZkResources export.
#include <winapi/resources.h>

#include "handles.h"
#include "machine_state.h"
#include "text.h"

#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <link.h>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace winapi {
namespace {

constexpr DWORD kErrorBadExeFormat = 193;
constexpr char16_t kHostProgram[] = u"C:\\WINNT\\System32\\zkhost.exe";

struct ModuleName {
  std::u16string key;          // uppercased Windows file name: what makes two loads the same module
  std::u16string windowsName;  // "name.dll", lower case as the file on disk
  std::string hostFile;        // "libname.so"
};

char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 0x20) : c; }

bool moduleName(std::u16string_view given, ModuleName* out) {
  size_t slash = given.find_last_of(u"\\/");
  if (slash != std::u16string_view::npos) given.remove_prefix(slash + 1);
  std::u16string base(given);
  std::u16string extension = u".dll";
  if (base.size() > 4 && text::equalNoCase(std::u16string_view(base).substr(base.size() - 4), u".dll")) {
    base.resize(base.size() - 4);
  } else if (!base.empty() && base.back() == u'.') {
    base.pop_back();  // a trailing dot asks for no extension
    extension.clear();
  } else if (base.find(u'.') != std::u16string::npos) {
    extension.clear();  // the name has an extension of its own
  }
  if (base.empty() || base == u"." || base == u"..") return false;
  for (auto& c : base) c = lower(c);
  out->windowsName = base + extension;
  out->key = text::upcase(out->windowsName);
  out->hostFile = "lib" + toUtf8(base) + ".so";
  return true;
}

class Module : public KernelObject {
 public:
  Module(ModuleName name, void* library) : KernelObject(ObjectKind::Module), name(std::move(name)), library(library) {
    auto entry = reinterpret_cast<ResourceEntry>(::dlsym(library, kResourceEntryName));
    resources = entry && owns(reinterpret_cast<void*>(entry)) ? entry() : nullptr;
  }
  // Holding the object keeps the library mapped, so its texts stay readable.
  ~Module() override { ::dlclose(library); }
  void onClose() override;

  // A symbol the library itself defines, not one of its dependencies.
  bool owns(void* symbol) const {
    Dl_info info;
    link_map* map = nullptr;
    if (!::dladdr(symbol, &info) || ::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
    return info.dli_fname && map->l_name && std::strcmp(info.dli_fname, map->l_name) == 0;
  }

  const ModuleName name;
  void* const library;
  const ResourceTable* resources = nullptr;
  HANDLE handle = nullptr;  // guarded by the modules' lock
  unsigned references = 1;  // guarded by the modules' lock
};

struct Modules {
  std::recursive_mutex mutex;  // a module's constructors may load modules
  std::map<std::u16string, std::shared_ptr<Module>> loaded;
  std::set<std::u16string> hidden;
};

Modules& moduleTable() {
  static Modules* m = new Modules;
  return *m;
}

// A handle closed some other way than by FreeLibrary (machine shutdown).
void Module::onClose() {
  std::lock_guard guard(moduleTable().mutex);
  auto it = moduleTable().loaded.find(name.key);
  if (it != moduleTable().loaded.end() && it->second.get() == this) moduleTable().loaded.erase(it);
}

// Module calls answer ERROR_MOD_NOT_FOUND for a handle that names no loaded module.
std::shared_ptr<Module> lookup(HMODULE module) {
  DWORD saved = GetLastError();
  auto found = handles::get<Module>(module, ObjectKind::Module);
  SetLastError(found ? saved : ERROR_MOD_NOT_FOUND);
  return found;
}

}  // namespace

void hideModule(std::u16string_view name, bool hidden) {
  ModuleName parsed;
  if (!moduleName(name, &parsed)) return;
  std::lock_guard guard(moduleTable().mutex);
  if (hidden)
    moduleTable().hidden.insert(parsed.key);
  else
    moduleTable().hidden.erase(parsed.key);
}

const ResourceTable* moduleResources(HMODULE module) {
  if (!module) return nullptr;
  auto found = lookup(module);
  return found ? found->resources : nullptr;
}

bool withModuleFileResources(std::u16string_view path, const std::function<void(const ResourceTable*)>& use) {
  ModuleName name;
  if (!moduleName(path, &name)) return false;
  // Modules are files of the system directory.
  size_t slash = path.find_last_of(u"\\/");
  if (slash != std::u16string_view::npos && !text::equalNoCase(path.substr(0, slash), systemDirectory())) return false;
  Modules& m = moduleTable();
  std::lock_guard guard(m.mutex);
  if (m.hidden.count(name.key)) return false;
  if (auto it = m.loaded.find(name.key); it != m.loaded.end()) {
    use(it->second->resources);
    return true;
  }
  const auto& dir = machine::state().moduleDir;
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_regular_file(dir / name.hostFile, error)) return false;
  // Mapped for the call only, as the platform maps a file it reads resources from.
  void* library = ::dlopen((dir / name.hostFile).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    use(nullptr);
    return true;
  }
  Module probe(name, library);  // closes the library when it goes
  use(probe.resources);
  return true;
}

namespace modules {
void unloadAll() {
  std::vector<std::shared_ptr<Module>> unloading;
  {
    std::lock_guard guard(moduleTable().mutex);
    for (auto& [key, module] : moduleTable().loaded) unloading.push_back(module);
    moduleTable().loaded.clear();
  }
  for (auto& module : unloading) handles::close(module->handle);
  // The libraries are closed as the last references go, here.
}
}  // namespace modules

}  // namespace winapi

using namespace winapi;

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ModuleName name;
  if (!moduleName(lpLibFileName, &name)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Modules& m = moduleTable();
  std::lock_guard guard(m.mutex);
  if (m.hidden.count(name.key)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (auto it = m.loaded.find(name.key); it != m.loaded.end()) {
    ++it->second->references;
    return static_cast<HMODULE>(it->second->handle);
  }
  const auto& dir = machine::state().moduleDir;
  auto path = dir / name.hostFile;
  std::error_code error;
  if (dir.empty() || !std::filesystem::is_regular_file(path, error)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    SetLastError(kErrorBadExeFormat);
    return nullptr;
  }
  auto module = std::make_shared<Module>(name, library);
  HANDLE handle = handles::insert(module);
  if (!handle) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  module->handle = handle;
  m.loaded[name.key] = module;
  return static_cast<HMODULE>(handle);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  auto module = lookup(hLibModule);
  if (!module) return FALSE;
  {
    std::lock_guard guard(moduleTable().mutex);
    auto it = moduleTable().loaded.find(module->name.key);
    if (it == moduleTable().loaded.end() || it->second != module) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (--module->references > 0) return TRUE;
    moduleTable().loaded.erase(it);
  }
  handles::close(module->handle);
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!hModule) {  // the host program exports nothing
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  auto module = lookup(hModule);
  if (!module) return nullptr;
  // Names only: Linux modules have no ordinals.
  if (reinterpret_cast<uintptr_t>(lpProcName) <= 0xFFFF) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = ::dlsym(module->library, lpProcName);
  if (!symbol || !module->owns(symbol)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::u16string path;
  if (!hModule) {
    path = kHostProgram;
  } else {
    auto module = lookup(hModule);
    if (!module) return 0;
    path = systemDirectory() + u"\\" + module->name.windowsName;
  }
  if (!lpFilename && nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (path.size() < nSize) {
    std::memcpy(lpFilename, path.data(), path.size() * sizeof(WCHAR));
    lpFilename[path.size()] = 0;
    return DWORD(path.size());
  }
  // Cut to the room given, terminator included, as the platform does since XP.
  if (nSize) {
    std::memcpy(lpFilename, path.data(), (nSize - 1) * sizeof(WCHAR));
    lpFilename[nSize - 1] = 0;
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return nSize;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
  // Modules here get no thread notifications to begin with.
  return lookup(hLibModule) ? TRUE : FALSE;
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<Module> module;
  if (hInstance) {
    module = lookup(hInstance);
    if (!module) {
      if (cchBufferMax > 0) lpBuffer[0] = 0;
      return 0;
    }
  }
  const char16_t* text = nullptr;
  if (module && module->resources) {
    const ResourceTable& table = *module->resources;
    for (size_t i = 0; i < table.stringCount && !text; ++i)
      if (table.strings[i].id == uID) text = table.strings[i].text;
  }
  size_t length = text ? std::char_traits<char16_t>::length(text) : 0;
  if (!length) {  // an empty string is no string, as in the platform's tables
    if (cchBufferMax > 0) lpBuffer[0] = 0;
    SetLastError(module && module->resources ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  if (cchBufferMax == 0) {
    // A read-only pointer to the text itself, valid while the module is loaded.
    std::memcpy(lpBuffer, &text, sizeof text);
    return int(std::min<size_t>(length, INT32_MAX));
  }
  size_t n = std::min(length, size_t(cchBufferMax) - 1);
  std::memcpy(lpBuffer, text, n * sizeof(WCHAR));
  lpBuffer[n] = 0;
  return int(n);
}

}  // extern "C"
