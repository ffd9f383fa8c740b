// How a module carries its resources on Linux: it exports one function that
// answers its resource table. LoadStringW, the version calls and the dialog
// manager read it.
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

// A dialog template: position and size in dialog units, as in a resource script.
enum class ControlKind {
  Static,         // text; display only
  CheckBox,       // ticks itself when clicked
  ComboBox,       // drop-down list
  PushButton,
  DefPushButton,  // the button Enter presses
  GroupBox,
};

struct DialogControl {
  ControlKind kind;
  int id;  // -1 for a control the program never addresses
  const char16_t* text;
  short x, y, cx, cy;
};

struct DialogResource {
  UINT id;
  const char16_t* caption;
  short x, y, cx, cy;
  const DialogControl* controls;
  size_t controlCount;
};

struct ResourceTable {
  const StringResource* strings;
  size_t stringCount;
  const VersionResource* version;  // null when the module has none
  const DialogResource* dialogs = nullptr;
  size_t dialogCount = 0;
};

// Name of the exported function: extern "C" const ResourceTable* ZkResources().
inline constexpr const char* kResourceEntryName = "ZkResources";
using ResourceEntry = const ResourceTable* (*)();

}  // namespace winapi
