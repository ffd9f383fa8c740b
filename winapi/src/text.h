// Case mapping of UTF-16 text as the platform's own name comparisons use it
// (registry keys, file names, module names): a simple one-to-one uppercase
// mapping of the Latin, Greek and Cyrillic letters, nothing locale-dependent.
#pragma once

#include <string>
#include <string_view>

namespace winapi::text {

char16_t upcase(char16_t c);
std::u16string upcase(std::u16string_view s);
bool equalNoCase(std::u16string_view a, std::u16string_view b);
// Ordinal comparison of the uppercased texts: <0, 0, >0.
int compareNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace winapi::text
