// The language module on Linux: its resource table, expanded from strings.inc.
#define ZK_LANG_WANT_VERSION
#include "strings.inc"
#include "string_ids.h"

#include <winapi/resources.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace {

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

constexpr size_t lengthOf(UINT id) {
  for (const auto& s : kStrings) {
    if (s.id == id) return std::u16string_view(s.text).size();
  }
  return 0;
}
// The driver loads the system menu item into 40 characters and message formats into 256.
static_assert(lengthOf(IDS_ABOUT_MENU) <= 39, "menu item text too long");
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

constexpr winapi::ResourceTable kTable = {kStrings, std::size(kStrings), &kVersion};

}  // namespace

extern "C" __attribute__((visibility("default"))) const winapi::ResourceTable* ZkResources() { return &kTable; }
