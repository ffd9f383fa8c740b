// The registry's keys and values in memory, and their text file.
//
// Keys are shared between the tree and the handles that have them open, so a
// handle to a deleted key still has its (detached, marked) key to answer
// ERROR_KEY_DELETED from. The tree is not locked here: the registry calls hold
// one mutex around every use (registry.cpp).
#pragma once

#include <winapi/windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace winapi::registry {

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

struct Key {
  std::u16string name;
  std::weak_ptr<Key> parent;
  // By uppercased name: that is also the platform's enumeration order.
  std::map<std::u16string, std::shared_ptr<Key>> children;
  std::vector<Value> values;  // creation order
  bool deleted = false;
  bool isVolatile = false;  // never written to the file
  FILETIME lastWrite{};

  Key* findChild(std::u16string_view name) const;
  std::shared_ptr<Key> child(std::u16string_view name) const;
  std::shared_ptr<Key> addChild(const std::shared_ptr<Key>& self, std::u16string_view name, bool isVolatile);
  Value* findValue(std::u16string_view name);
  // Levels below its root (a root is at 0).
  size_t depth() const;
  // Replaces the data of an existing value in place, else appends it.
  void setValue(std::u16string_view name, DWORD type, std::vector<uint8_t> data);
  bool deleteValue(std::u16string_view name);
  void touch();
};

enum class Root { LocalMachine, CurrentUser, Users };
// Levels of keys below a root, as on the platform. It also bounds the file:
// every section names its whole path, and saving walks the tree recursively.
inline constexpr size_t kMaxDepth = 512;
inline constexpr Root kRoots[] = {Root::LocalMachine, Root::CurrentUser, Root::Users};
const char* rootName(Root root);

struct Tree {
  std::shared_ptr<Key> roots[3];
  Tree();
  std::shared_ptr<Key>& root(Root r) { return roots[int(r)]; }
  // Creates every missing key of the path below the root.
  std::shared_ptr<Key> createPath(Root r, const std::vector<std::u16string>& path);
};

// The file's text; the format is described at the top of what serialize() writes.
std::string serialize(Tree& tree);
// Fills an empty tree from the text; false with a message naming the line on malformed input.
bool parse(std::string_view text, Tree& tree, std::string* why);

FILETIME currentFileTime();

}  // namespace winapi::registry
