// The registry file's parser and serialiser alone, with no machine and no
// file: any text is either refused with a reason, or taken; what is taken
// saves to a text that parses again to the same keys and values (names,
// types, data, order) and saves again to the same text.
//
// Every saved section names its whole path, so the saved text of a deep tree
// grows with the square of its depth: past kRoundTripDepth levels only the
// parse runs here (the registry_file target takes such files round trip).
// Inputs stay below 1024 bytes (registry_text.options), for the same reason.
#include "fuzz/fuzz_common.h"

#include "registry_store.h"

#include <winapi/machine.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

namespace reg = winapi::registry;

// A planted loss in the round trip (ZK_FUZZ_PLANT set): a value the save drops.
bool planted() {
  static const bool on = std::getenv("ZK_FUZZ_PLANT") != nullptr;
  return on;
}

// Walks both trees together; false at the first difference.
bool same(const reg::Key& a, const reg::Key& b, std::string* where) {
  struct Pair {
    const reg::Key* a;
    const reg::Key* b;
  };
  std::vector<Pair> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x->name != y->name || x->values.size() != y->values.size() || x->children.size() != y->children.size()) {
      *where = "key " + winapi::toUtf8(x->name);
      return false;
    }
    for (size_t i = 0; i < x->values.size(); ++i) {
      const auto &v = x->values[i], &w = y->values[i];
      if (v.name != w.name || v.type != w.type || v.data != w.data) {
        *where = "value " + winapi::toUtf8(v.name) + " of key " + winapi::toUtf8(x->name);
        return false;
      }
    }
    for (auto i = x->children.begin(), j = y->children.begin(); i != x->children.end(); ++i, ++j) {
      if (i->first != j->first) {
        *where = "sub-key " + winapi::toUtf8(i->second->name) + " of key " + winapi::toUtf8(x->name);
        return false;
      }
      // A key read from the file is never volatile: those are never written.
      if (i->second->isVolatile || j->second->isVolatile) {
        *where = "volatile key " + winapi::toUtf8(i->second->name);
        return false;
      }
      stack.push_back({i->second.get(), j->second.get()});
    }
  }
  return true;
}

// Levels of the deepest section header: backslashes in a line that starts with '['.
size_t deepestSection(std::string_view text) {
  size_t deepest = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.find('[') != std::string_view::npos)
      deepest = std::max<size_t>(deepest, std::count(line.begin(), line.end(), '\\'));
    pos = end + 1;
  }
  return deepest;
}

constexpr size_t kRoundTripDepth = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  reg::Tree tree;
  std::string why;
  if (!reg::parse(text, tree, &why)) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  if (deepestSection(text) > kRoundTripDepth) return 0;
  std::string saved = reg::serialize(tree);
  if (planted()) tree.root(reg::Root::LocalMachine)->values.push_back({u"planted", REG_DWORD, {1, 0, 0, 0}});

  reg::Tree again;
  if (!reg::parse(saved, again, &why)) {
    std::fprintf(stderr, "the text the serialiser wrote is refused: %s\n", why.c_str());
    FUZZ_CHECK(!"saved text parses again");
  }
  for (reg::Root root : reg::kRoots) {
    std::string where;
    if (!same(*tree.root(root), *again.root(root), &where)) {
      std::fprintf(stderr, "under %s the round trip changed %s\n", reg::rootName(root), where.c_str());
      FUZZ_CHECK(!"the round trip keeps every key and value");
    }
  }
  FUZZ_CHECK(reg::serialize(again) == saved);
  return 0;
}
