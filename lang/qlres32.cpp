// The language module on Linux: its resource table, expanded from strings.inc.
#define ZK_LANG_WANT_VERSION
#include "strings.inc"
#include "string_ids.h"

#include <winapi/resources.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace {

// Builds at compile time the strings, version data and dialogs that the one exported function
// hands out. The string and dialog lists are macro calls, given their meaning by definitions set
// just before each include. The dialog list is expanded twice, because a dialog's entry points at
// a control array that must already exist. Static assertions check ids and lengths, so a bad entry
// stops the build.
constexpr winapi::StringResource kStrings[] = {
#define ZK_STRING(name, id, text) {id, u"" text},
#include "strings.inc"
#undef ZK_STRING
};

constexpr bool idsUnique() {
  for (size_t i = 0; i < std::size(kStrings); ++i) {
    for (size_t j = i + 1; j < std::size(kStrings); ++j) {
      if (kStrings[i].id == kStrings[j].id) return false;
    }
  }
  return true;
}
static_assert(idsUnique(), "two strings share an id");

// Counts UTF-16 units without the terminator, so a character outside the basic plane counts as 2.
// An unknown id yields 0.
constexpr size_t lengthOf(UINT id) {
  for (const auto& s : kStrings) {
    if (s.id == id) return std::u16string_view(s.text).size();
  }
  return 0;
}
// The driver loads the system menu item into 40 characters and message formats into 256.
static_assert(lengthOf(IDS_ABOUT_MENU) <= 39, "menu item text too long");
// Checks each string, not just formats: 255 units plus the terminator fill a 256-unit buffer.
constexpr bool formatsFit() {
  for (const auto& s : kStrings) {
    if (std::u16string_view(s.text).size() > 255) return false;
  }
  return true;
}
static_assert(formatsFit(), "a text longer than 255 characters is cut when loaded");

constexpr winapi::VersionResource kVersion = {
    {ZK_VERSION_MAJOR, ZK_VERSION_MINOR, ZK_VERSION_BUILD, ZK_VERSION_REVISION},
    {ZK_VERSION_MAJOR, ZK_VERSION_MINOR, ZK_VERSION_BUILD, ZK_VERSION_REVISION},
    u"" ZK_COMPANY_NAME,
    u"" ZK_FILE_DESCRIPTION,
    u"" ZK_PRODUCT_NAME,
    u"" ZK_LEGAL_COPYRIGHT,
};

// The dialog templates: first each dialog's controls, then the dialogs.
#define ZK_DIALOG(name, id, x, y, cx, cy, caption) constexpr winapi::DialogControl name##Controls[] = {
#define ZK_CONTROL(kind, id, text, x, y, cx, cy) {winapi::ControlKind::kind, id, u"" text, x, y, cx, cy},
// This and the wrappers below expand ZK_CONTROL where they are used, not here, so redefining
// ZK_CONTROL for the second pass changes them too.
#define ZK_LTEXT(id, text, x, y, cx, cy) ZK_CONTROL(Static, id, text, x, y, cx, cy)
#define ZK_CHECKBOX(id, text, x, y, cx, cy) ZK_CONTROL(CheckBox, id, text, x, y, cx, cy)
#define ZK_COMBOBOX(id, x, y, cx, cy) ZK_CONTROL(ComboBox, id, "", x, y, cx, cy)
#define ZK_PUSHBUTTON(id, text, x, y, cx, cy) ZK_CONTROL(PushButton, id, text, x, y, cx, cy)
#define ZK_DEFPUSHBUTTON(id, text, x, y, cx, cy) ZK_CONTROL(DefPushButton, id, text, x, y, cx, cy)
#define ZK_GROUPBOX(text, x, y, cx, cy) ZK_CONTROL(GroupBox, -1, text, x, y, cx, cy)
#define ZK_END_DIALOG(name) };
#include "dialogs.inc"
#undef ZK_DIALOG
#undef ZK_CONTROL
#undef ZK_END_DIALOG

#define ZK_DIALOG(name, id, x, y, cx, cy, caption) {id, u"" caption, x, y, cx, cy, name##Controls, std::size(name##Controls)},
// Controls vanish in this pass; their arrays exist already, and std::size takes the counts from
// them.
#define ZK_CONTROL(kind, id, text, x, y, cx, cy)
#define ZK_END_DIALOG(name)
constexpr winapi::DialogResource kDialogs[] = {
#include "dialogs.inc"
};
#undef ZK_DIALOG
#undef ZK_CONTROL
#undef ZK_END_DIALOG
#undef ZK_LTEXT
#undef ZK_CHECKBOX
#undef ZK_COMBOBOX
#undef ZK_PUSHBUTTON
#undef ZK_DEFPUSHBUTTON
#undef ZK_GROUPBOX

// Control ids are compared only within one dialog, so two dialogs may reuse one. The id -1, which
// every group box gets, may repeat.
constexpr bool dialogIdsUnique() {
  for (size_t i = 0; i < std::size(kDialogs); ++i) {
    for (size_t j = i + 1; j < std::size(kDialogs); ++j)
      if (kDialogs[i].id == kDialogs[j].id) return false;
    const winapi::DialogResource& d = kDialogs[i];
    for (size_t a = 0; a < d.controlCount; ++a)
      for (size_t b = a + 1; b < d.controlCount; ++b)
        if (d.controls[a].id != -1 && d.controls[a].id == d.controls[b].id) return false;
  }
  return true;
}
static_assert(dialogIdsUnique(), "two dialogs, or two controls of one dialog, share an id");

constexpr winapi::ResourceTable kTable = {kStrings, std::size(kStrings), &kVersion, kDialogs, std::size(kDialogs)};

}  // namespace

// C linkage keeps the exported name unmangled. The table is static, so callers must not free it.
extern "C" __attribute__((visibility("default"))) const winapi::ResourceTable* ZkResources() { return &kTable; }
