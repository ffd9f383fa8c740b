// A command's arguments: options (anywhere among the others, "--name VALUE" or
// "--name=VALUE") and the positional arguments; and the value parsers. Every
// mistake is a UsageError naming the argument.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zkctl {

struct Option {
  enum Kind {
    Flag,    // --fast
    Value,   // --device N
    Values,  // --inject B1 B2 ...: every argument up to the next option
    // --alsa or --alsa PCM: the next argument when it is neither an option
    // nor a file the command takes (a name ending in .wav, .mid or .qws).
    OptionalValue,
  };
  std::string_view name;
  Kind kind;
};

class Arguments {
 public:
  Arguments(std::span<const std::string> args, std::initializer_list<Option> options);

  const std::vector<std::string>& positional() const { return positional_; }
  bool has(std::string_view name) const { return given_.contains(name); }
  // The last value given for an option.
  std::optional<std::string> value(std::string_view name) const;
  // Every value of a Values option, in order.
  std::vector<std::string> values(std::string_view name) const;

  // An integer option (decimal or 0x hex) in [min, max], or the fallback.
  uint32_t number(std::string_view name, uint32_t fallback, uint32_t min, uint32_t max) const;

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::vector<std::string>, std::less<>> given_;
};

// Decimal or 0x hex, in [min, max]; `what` names the argument in the message.
uint32_t parseNumber(std::string_view text, std::string_view what, uint32_t min, uint32_t max);
// A decimal number such as 2 or 0.25, in [min, max].
double parseDecimal(std::string_view text, std::string_view what, double min, double max);
// Hex bytes such as "90", "0x3c" or "7f,40"; several may share one argument,
// split by spaces or commas.
std::vector<uint8_t> parseHexBytes(std::string_view text);

}  // namespace zkctl
