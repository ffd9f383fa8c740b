/*
 * Sorts a command line into positional arguments and options with their values, then turns values
 * into checked numbers on request. The constructor does all the sorting in one pass against the
 * table of options the command accepts, so the later lookups only read stored strings. Text stays
 * unconverted until number() or one of the parsers is called, so a bad number is reported then,
 * not at construction. Rejected input leaves as a thrown UsageError.
 */
#include "host/zkctl/options.h"

#include "host/zkctl/zkctl.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace zkctl {

namespace {

// Folds case in the argument alone, so the entries in the list must be lower case: "TAKE.WAV"
// matches ".wav".
bool looksLikeFile(std::string_view arg) {
  for (std::string_view extension : {".wav", ".mid", ".midi", ".qws", ".sf2"}) {
    if (arg.size() < extension.size()) continue;
    std::string_view tail = arg.substr(arg.size() - extension.size());
    bool same = true;
    for (size_t i = 0; i < tail.size(); ++i) same &= std::tolower(static_cast<unsigned char>(tail[i])) == extension[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

Arguments::Arguments(std::span<const std::string> args, std::initializer_list<Option> options) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "--" is kept as a positional argument and does not end the options; anything with a
    // single dash, such as "-5", is positional here too.
    if (!arg.starts_with("--") || arg == "--") {
      positional_.emplace_back(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> inlineValue;
    if (auto equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      inlineValue = std::string(arg.substr(equals + 1));
    }
    const Option* option = nullptr;
    for (const auto& candidate : options)
      if (candidate.name == name) option = &candidate;
    if (!option) throw UsageError("unknown option " + std::string(name));

    // Creates the entry even when no value follows, which is how has() sees a flag. A repeated
    // option adds to the same list.
    auto& values = given_[std::string(name)];
    switch (option->kind) {
      case Option::Flag:
        if (inlineValue) throw UsageError(std::string(name) + " takes no value");
        break;
      case Option::Value:
        if (inlineValue) {
          values.push_back(*inlineValue);
        } else if (i + 1 < args.size()) {
          // Takes the next argument whatever it looks like, even one starting with "--"; the
          // increment keeps the loop from reading it again.
          values.push_back(args[++i]);
        } else {
          throw UsageError(std::string(name) + " needs a value");
        }
        break;
      case Option::OptionalValue:
        if (inlineValue) {
          // Any leading dash in the next argument stops this kind, while Values below stops only
          // at "--" and so accepts "-1".
          values.push_back(*inlineValue);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("-") && !looksLikeFile(args[i + 1])) {
          values.push_back(args[++i]);
        }
        break;
      case Option::Values:
        if (inlineValue) values.push_back(*inlineValue);
        while (i + 1 < args.size() && !args[i + 1].starts_with("--")) values.push_back(args[++i]);
        if (values.empty()) throw UsageError(std::string(name) + " needs at least one value");
        break;
    }
  }
}

std::optional<std::string> Arguments::value(std::string_view name) const {
  auto it = given_.find(name);
  if (it == given_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Arguments::values(std::string_view name) const {
  auto it = given_.find(name);
  return it == given_.end() ? std::vector<std::string>{} : it->second;
}

uint32_t Arguments::number(std::string_view name, uint32_t fallback, uint32_t min, uint32_t max) const {
  auto text = value(name);
  return text ? parseNumber(*text, name, min, max) : fallback;
}

uint32_t parseNumber(std::string_view text, std::string_view what, uint32_t min, uint32_t max) {
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  // 64 bits wide, so 4294967296 is read whole and refused by the range check instead of wrapping
  // to 0.
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Parsing stops at the first unusable character, so "12x" is caught by comparing the end.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    throw UsageError(std::string(what) + " needs a number, not '" + std::string(text) + "'");
  if (value < min || value > max)
    throw UsageError(std::string(what) + " must be from " + std::to_string(min) + " to " + std::to_string(max) +
                     ", not " + std::string(text));
  return uint32_t(value);
}

double parseDecimal(std::string_view text, std::string_view what, double min, double max) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Fixed format leaves the exponent of "1e3" unread, which the end check refuses; "inf" and "nan"
  // do parse, hence the finite test.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    throw UsageError(std::string(what) + " needs a number, not '" + std::string(text) + "'");
  if (value < min || value > max) {
    char range[64];
    std::snprintf(range, sizeof range, "from %g to %g", min, max);
    throw UsageError(std::string(what) + " must be " + range + ", not " + std::string(text));
  }
  return value;
}

std::vector<uint8_t> parseHexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(" \t,", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(at, end - at);
    at = end + 1;
    // Separators in a row, as in "90, 3c", give empty tokens.
    if (token.empty()) continue;
    std::string_view digits = token;
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    unsigned value = 0;
    auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // At most two digits keeps the value within 255, so the cast below loses nothing; "090" is
    // refused.
    if (digits.empty() || digits.size() > 2 || error != std::errc() || last != digits.data() + digits.size())
      throw UsageError("'" + std::string(token) + "' is not a hex byte");
    bytes.push_back(uint8_t(value));
  }
  return bytes;
}

}  // namespace zkctl
