// The registry file loader, fed any registry.txt. The machine either refuses
// the file (startMachine answers false, no machine runs, the file is left as it
// was) or takes it. A file taken enumerates cleanly through the registry calls,
// every key and value it shows can be opened and read by its name, and what the
// machine saves at shutdown loads again to the same keys and values and saves
// again to the same text.
#include "fuzz/fuzz_common.h"

#include <winapi/machine.h>
#include <winapi/windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path gRoot;
size_t gBaseHandles = 0;

// One line of a registry's content: a key (with its depth) or a value of the
// key above it, in enumeration order.
struct Entry {
  bool isKey;
  size_t depth;
  std::u16string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::vector<Entry>;

std::string describe(const Entry& entry) {
  std::string text = std::string(entry.depth * 2, ' ') + (entry.isKey ? "[" : "\"") + winapi::toUtf8(entry.name) +
                     (entry.isKey ? "]" : "\"");
  if (!entry.isKey) text += " type " + std::to_string(entry.type) + ", " + std::to_string(entry.data.size()) + " bytes";
  return text;
}

// Every name the registry hands out must address what it named.
void checkName(const std::u16string& name, bool isKey) {
  FUZZ_CHECK(name.find(u'\0') == std::u16string::npos);
  if (isKey) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find(u'\\') == std::u16string::npos);
  }
}

void readValues(HKEY key, size_t depth, std::vector<WCHAR>& nameBuffer, Snapshot& out) {
  for (DWORD index = 0;; ++index) {
    DWORD chars = DWORD(nameBuffer.size());
    DWORD type = 0, size = 0;
    LSTATUS status = RegEnumValueW(key, index, nameBuffer.data(), &chars, nullptr, &type, nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) return;
    FUZZ_CHECK(status == ERROR_SUCCESS);
    FUZZ_CHECK(chars < nameBuffer.size());
    std::u16string name(nameBuffer.data(), chars);
    checkName(name, false);

    std::vector<uint8_t> data(size);
    chars = DWORD(nameBuffer.size());
    DWORD read = size;
    // A non-null buffer even for no data, so the call reports the size it fills.
    uint8_t empty = 0;
    status = RegEnumValueW(key, index, nameBuffer.data(), &chars, nullptr, &type, size ? data.data() : &empty, &read);
    FUZZ_CHECK(status == ERROR_SUCCESS && read == size);

    // The same value by name, and the size probe of a buffer one byte short.
    DWORD queriedType = 0, queriedSize = size;
    std::vector<uint8_t> queried(size);
    status = RegQueryValueExW(key, name.c_str(), nullptr, &queriedType, size ? queried.data() : &empty, &queriedSize);
    FUZZ_CHECK(status == ERROR_SUCCESS);
    FUZZ_CHECK(queriedType == type && queriedSize == size && queried == data);
    if (size > 0) {
      DWORD shortSize = size - 1;
      std::vector<uint8_t> small(std::max<DWORD>(shortSize, 1));
      status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, small.data(), &shortSize);
      FUZZ_CHECK(status == ERROR_MORE_DATA && shortSize == size);
    }
    out.push_back({false, depth, std::move(name), type, std::move(data)});
  }
}

// Depth first, without recursion: a file may nest keys as deep as its size allows.
void readTree(HKEY root, const char16_t* rootName, std::vector<WCHAR>& nameBuffer, Snapshot& out) {
  struct Frame {
    HKEY key;
    DWORD next;
  };
  std::vector<Frame> stack{{root, 0}};
  out.push_back({true, 0, rootName, 0, {}});
  readValues(root, 1, nameBuffer, out);
  while (!stack.empty()) {
    Frame& top = stack.back();
    DWORD chars = DWORD(nameBuffer.size());
    LSTATUS status = RegEnumKeyExW(top.key, top.next, nameBuffer.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      if (stack.size() > 1) FUZZ_CHECK(RegCloseKey(top.key) == ERROR_SUCCESS);
      stack.pop_back();
      continue;
    }
    FUZZ_CHECK(status == ERROR_SUCCESS);
    FUZZ_CHECK(chars < nameBuffer.size());
    top.next++;
    std::u16string name(nameBuffer.data(), chars);
    checkName(name, true);
    HKEY child = nullptr;
    FUZZ_CHECK(RegOpenKeyExW(top.key, name.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS);
    size_t depth = stack.size();
    out.push_back({true, depth, std::move(name), 0, {}});
    readValues(child, depth + 1, nameBuffer, out);
    stack.push_back({child, 0});
  }
}

Snapshot readRegistry(size_t nameRoom) {
  std::vector<WCHAR> nameBuffer(nameRoom);
  Snapshot snapshot;
  readTree(HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE", nameBuffer, snapshot);
  readTree(HKEY_CURRENT_USER, u"HKEY_CURRENT_USER", nameBuffer, snapshot);
  readTree(HKEY_USERS, u"HKEY_USERS", nameBuffer, snapshot);
  return snapshot;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  FUZZ_CHECK(out.good());
}

void checkSame(const Snapshot& first, const Snapshot& second) {
  if (first == second) return;
  auto [a, b] = std::mismatch(first.begin(), first.end(), second.begin(), second.end());
  std::fprintf(stderr, "content after the round trip differs at entry %zu:\n  loaded: %s\n  reloaded: %s\n",
               size_t(a - first.begin()), a != first.end() ? describe(*a).c_str() : "(end)",
               b != second.end() ? describe(*b).c_str() : "(end)");
  FUZZ_CHECK(first == second);
}

// A planted loss in the round trip (ZK_FUZZ_PLANT set): a value the save drops.
bool planted() {
  static const bool on = std::getenv("ZK_FUZZ_PLANT") != nullptr;
  return on;
}

// Takes out of the saved file the first value line the input file had as it
// is: every value is one line, a quoted name or '@' before its '='. (The
// machine's own values come back at the next start.)
void dropValue(const fs::path& file, std::string_view input) {
  std::string text = readFile(file);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if ((line.starts_with('"') || line.starts_with('@')) && input.find(line) != std::string_view::npos) {
      text.erase(pos, end - pos);
      writeFile(file, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      return;
    }
    pos = end;
  }
}

void stopMachine() {
  winapi::shutdownMachine();
  FUZZ_CHECK(!winapi::machineRunning());
  FUZZ_CHECK(winapi::liveHandleCount() == gBaseHandles);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "zkfuzz-registry-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  gRoot = pattern;
  gBaseHandles = winapi::liveHandleCount();
  fuzz::atExit([] { fuzz::removeFolder(gRoot); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = gRoot / "registry.txt";
  std::error_code ignored;
  fs::remove(gRoot / "registry.txt.tmp", ignored);
  writeFile(file, data, size);
  // No name in the file has more UTF-16 units than the file has bytes; the
  // keys every machine has are shorter than 256.
  const size_t nameRoom = size + 256;

  std::string why;
  if (!winapi::startMachine({gRoot, {}, true}, &why)) {
    FUZZ_CHECK(!winapi::machineRunning());
    FUZZ_CHECK(!why.empty());
    FUZZ_CHECK(winapi::liveHandleCount() == gBaseHandles);
    FUZZ_CHECK(readFile(file) == std::string(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  Snapshot loaded = readRegistry(nameRoom);
  stopMachine();
  if (planted()) dropValue(file, std::string_view(reinterpret_cast<const char*>(data), size));
  std::string saved = readFile(file);

  if (!winapi::startMachine({gRoot, {}, true}, &why)) {
    std::fprintf(stderr, "the machine refused the registry file it saved itself: %s\n", why.c_str());
    FUZZ_CHECK(!"saved registry file loads again");
  }
  Snapshot reloaded = readRegistry(nameRoom);
  stopMachine();
  checkSame(loaded, reloaded);
  FUZZ_CHECK(readFile(file) == saved);
  return 0;
}
