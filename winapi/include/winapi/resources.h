// How a module carries its resources on Linux: it exports one function that
// answers its resource table. LoadStringW and the version calls read it.
#pragma once

#include <winapi/windows.h>

#include <cstddef>

namespace winapi {

struct StringResource {
  UINT id;
  const char16_t* text;
};

struct VersionResource {
  WORD fileVersion[4];     // major, minor, build, revision
  WORD productVersion[4];
  const char16_t* companyName;
  const char16_t* fileDescription;
  const char16_t* productName;
  const char16_t* legalCopyright;
};

struct ResourceTable {
  const StringResource* strings;
  size_t stringCount;
  const VersionResource* version;  // null when the module has none
};

// Name of the exported function: extern "C" const ResourceTable* ZkResources().
inline constexpr const char* kResourceEntryName = "ZkResources";
using ResourceEntry = const ResourceTable* (*)();

}  // namespace winapi
