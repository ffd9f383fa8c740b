// The registry tree and its text format.
#include "registry_store.h"

#include <winapi/machine.h>

#include "text.h"

#include <chrono>
#include <cstdio>

namespace winapi::registry {

// Holds the registry as a tree of keys and values and converts it to and from text. Parents own
// their children while the link upwards is weak, and names are matched without regard to case but
// keep the spelling they were created with. serialize walks down from each root through writeKey
// and writeValue; parse reads line by line and rebuilds the tree with createPath and setValue.
// Write times are not saved, so a loaded key carries the time of loading. Nothing here takes a
// lock, so the caller must hold one.
FILETIME currentFileTime() {
  using namespace std::chrono;
  // 100-nanosecond intervals since 1601-01-01.
  uint64_t ticks = uint64_t(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100) +
                   116444736000000000ull;
  return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

// Lends a plain pointer that is good only while the key stays alive; child returns shared
// ownership instead, which survives removal from the tree.
Key* Key::findChild(std::u16string_view name) const {
  auto it = children.find(text::upcase(name));
  return it == children.end() ? nullptr : it->second.get();
}

std::shared_ptr<Key> Key::child(std::u16string_view name) const {
  auto it = children.find(text::upcase(name));
  return it == children.end() ? nullptr : it->second;
}

// self must be the shared pointer to this very key, since the new child's parent link is made from
// it. The name must not be taken: emplace would keep the old entry and the returned key would hang
// outside the tree. Callers look the name up first.
std::shared_ptr<Key> Key::addChild(const std::shared_ptr<Key>& self, std::u16string_view name, bool isVolatile) {
  auto key = std::make_shared<Key>();
  key->name = name;
  key->parent = self;
  key->isVolatile = isVolatile;
  key->lastWrite = currentFileTime();
  children.emplace(text::upcase(name), key);
  // Gaining a sub-key counts as a write to the parent.
  touch();
  return key;
}

// Searches the list from the front. The pointer leads into the list, so it must not be kept across
// adding or deleting a value.
Value* Key::findValue(std::u16string_view name) {
  for (auto& value : values)
    if (text::equalNoCase(value.name, name)) return &value;
  return nullptr;
}

// Counts the links up to the root, which itself has depth 0; SOFTWARE\Classes has depth 2.
size_t Key::depth() const {
  size_t levels = 0;
  for (auto up = parent.lock(); up; up = up->parent.lock()) ++levels;
  return levels;
}

void Key::setValue(std::u16string_view name, DWORD type, std::vector<uint8_t> data) {
  // An existing value keeps its place in the list and its spelling: setting "path" after "Path"
  // changes the data but leaves the name "Path".
  if (Value* value = findValue(name)) {
    value->type = type;
    value->data = std::move(data);
  } else {
    values.push_back(Value{std::u16string(name), type, std::move(data)});
  }
  touch();
}

bool Key::deleteValue(std::u16string_view name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (text::equalNoCase(it->name, name)) {
      values.erase(it);
      touch();
      return true;
    }
  }
  return false;
}

void Key::touch() { lastWrite = currentFileTime(); }

// These names are also the section prefixes in the file, and parse compares them exactly, so
// changing one makes existing files fail to load.
const char* rootName(Root root) {
  switch (root) {
    case Root::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Root::CurrentUser: return "HKEY_CURRENT_USER";
    case Root::Users: return "HKEY_USERS";
  }
  return "";
}

Tree::Tree() {
  for (Root r : kRoots) {
    // The enumerator serves as the index into roots, and the key gets no parent, which is what
    // marks it as a root for depth and for deletion.
    roots[int(r)] = std::make_shared<Key>();
    roots[int(r)]->name = toUtf16(rootName(r));
    roots[int(r)]->lastWrite = currentFileTime();
  }
}

// Returns the key at the path and adds missing levels as lasting keys. Existing levels are reused
// unchanged, and an empty path gives the root itself.
std::shared_ptr<Key> Tree::createPath(Root r, const std::vector<std::u16string>& path) {
  std::shared_ptr<Key> key = root(r);
  for (const auto& name : path) {
    auto next = key->child(name);
    key = next ? next : key->addChild(key, name, false);
  }
  return key;
}

// ---- Text format ------------------------------------------------------------

namespace {

// Describes the format to someone opening the file. The writers and parsers below must stay in
// step with it.
const char kHeader[] =
    "; Registry of the emulated machine, UTF-8. Written whole after every change\n"
    "; (temporary file, flush, rename).\n"
    ";\n"
    "; [ROOT\\Key\\Subkey]   one section per key, after its parent's section.\n"
    ";   In key names %XXXX is the UTF-16 unit XXXX (hex); it stands for '%', '[',\n"
    ";   ']', control characters and unpaired surrogates.\n"
    "; \"name\"=data        one line per value of the key, in creation order;\n"
    ";   @ is the default value (empty name). In quoted text \\\" is a quote, \\\\ a\n"
    ";   backslash and \\uXXXX the UTF-16 unit XXXX (control characters, unpaired\n"
    ";   surrogates).\n"
    ";   dword:0000000a                 REG_DWORD of exactly 4 bytes\n"
    ";   sz:\"text\"  expand_sz:\"text\"    REG_SZ, REG_EXPAND_SZ ending in one terminator\n"
    ";                                  and holding no other NUL (terminator not shown)\n"
    ";   hex(t):01,ff                   anything else: type t in hex, then the bytes\n"
    "; Lines starting with ';' are comments.\n";

bool isSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Unit i of s is a surrogate that is not part of a well-formed pair.
bool unpaired(std::u16string_view s, size_t i) {
  char16_t c = s[i];
  // In the sequence D83D DE00 both units are paired; D83D followed by "A", or at the end of the
  // text, is not. The length test comes first so that the next unit is never read past the end.
  if (c >= 0xD800 && c <= 0xDBFF) return !(i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF);
  if (c >= 0xDC00 && c <= 0xDFFF) return !(i > 0 && s[i - 1] >= 0xD800 && s[i - 1] <= 0xDBFF);
  return false;
}

void appendHex4(std::string& out, char16_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", unsigned(c));
  out += buf;
}

// Escapes with `intro` ("%" for key names, "\\u" for quoted text) the units
// that the format cannot carry as they are.
std::string escape(std::u16string_view s, bool keyName) {
  std::string out;
  size_t start = 0;
  // Converts a whole run of ordinary units at once, so both halves of a surrogate pair reach
  // toUtf8 together.
  auto flush = [&](size_t end) { out += toUtf8(s.substr(start, end - start)); };
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    bool special;
    if (keyName)
      special = c == u'%' || c == u'[' || c == u']' || c < 0x20 || c == 0x7F;
    else
      special = c == u'"' || c == u'\\' || c < 0x20 || c == 0x7F;
    // Ordinary units just extend the current run. In a key name "50%" becomes "50%0025"; in quoted
    // text only the quote and the backslash get the short form with a backslash.
    if (!special && !(isSurrogate(c) && unpaired(s, i))) continue;
    flush(i);
    start = i + 1;
    if (!keyName && (c == u'"' || c == u'\\')) {
      out += '\\';
      out += char(c);
    } else {
      out += keyName ? "%" : "\\u";
      appendHex4(out, c);
    }
  }
  flush(s.size());
  return out;
}

std::string quote(std::u16string_view s) { return "\"" + escape(s, false) + "\""; }

// REG_SZ data that the sz: form carries exactly.
bool plainString(const Value& v, std::u16string* text) {
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return false;
  if (v.data.size() < 2 || v.data.size() % 2) return false;
  // Length in units without the terminator: the bytes 41 00 00 00 give n = 1 and the text "A".
  size_t n = v.data.size() / 2 - 1;
  std::u16string s(n, u'\0');
  for (size_t i = 0; i <= n; ++i) {
    char16_t c = char16_t(v.data[2 * i] | (v.data[2 * i + 1] << 8));
    // A zero unit must stand at the end and nowhere else. Data with an inner NUL or without a
    // terminator is refused here and goes out as hex, so no byte is lost.
    if ((c == 0) != (i == n)) return false;
    if (i < n) s[i] = c;
  }
  *text = std::move(s);
  return true;
}

void writeValue(std::string& out, const Value& v) {
  out += v.name.empty() ? "@" : quote(v.name);
  out += '=';
  char buf[32];
  std::u16string text;
  // REG_DWORD data of another length fails this test and falls through to the hex form, which
  // keeps its exact bytes.
  if (v.type == REG_DWORD && v.data.size() == 4) {
    // The bytes are stored lowest first: 0a 00 00 00 becomes 0x0000000a and is written as
    // dword:0000000a.
    uint32_t d = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 | uint32_t(v.data[3]) << 24;
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += buf;
  } else if (plainString(v, &text)) {
    out += v.type == REG_SZ ? "sz:" : "expand_sz:";
    out += quote(text);
  } else {
    // Empty data leaves nothing after the colon, which parseData reads back as an empty value.
    std::snprintf(buf, sizeof buf, "hex(%x):", unsigned(v.type));
    out += buf;
    for (size_t i = 0; i < v.data.size(); ++i) {
      std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.data[i]);
      out += buf;
    }
  }
  out += '\n';
}

void writeKey(std::string& out, const std::string& path, const Key& key) {
  // Returning here drops the whole subtree; createKey makes sure that everything below a volatile
  // key is volatile too.
  if (key.isVolatile) return;
  out += '\n';
  out += '[' + path + "]\n";
  for (const auto& value : key.values) writeValue(out, value);
  // path is already escaped, so only the child's own name is escaped here and the joining
  // backslash stays plain. The stored spelling is written, not the upper-case map key.
  for (const auto& [upper, child] : key.children) writeKey(out, path + '\\' + escape(child->name, true), *child);
}

// ---- Parsing ----

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(std::string_view s, size_t at, char16_t* out) {
  // Callers pass the position after an escape sign, which may lie at or past the end of the text.
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int d = hexDigit(s[at + i]);
    if (d < 0) return false;
    v = v * 16 + unsigned(d);
  }
  *out = char16_t(v);
  return true;
}

bool unescapeKeyName(std::string_view s, std::u16string* out) {
  out->clear();
  // Collects plain bytes until an escape or the end, because a UTF-8 character of several bytes
  // can only be converted whole.
  std::string run;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[' || s[i] == ']') return false;
    if (s[i] != '%') {
      run += s[i];
      continue;
    }
    char16_t c;
    if (!hex4(s, i + 1, &c)) return false;
    *out += toUtf16(run);
    run.clear();
    *out += c;
    // Skips the four digits, and the loop's own step skips the percent sign: "%0041" at position 0
    // continues at 5.
    i += 4;
  }
  *out += toUtf16(run);
  // Names the registry calls could never address: a NUL ends a name there,
  // a backslash separates two.
  return out->find_first_of(std::u16string_view(u"\0\\", 2)) == std::u16string::npos;
}

// Reads a quoted string starting at s[*pos] == '"'; *pos ends after the closing quote.
bool readQuoted(std::string_view s, size_t* pos, std::u16string* out) {
  if (*pos >= s.size() || s[*pos] != '"') return false;
  out->clear();
  std::string run;
  for (size_t i = *pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *out += toUtf16(run);
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      run += c;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    if (e == '"' || e == '\\') {
      run += e;
      ++i;
    } else if (e == 'u') {
      char16_t unit;
      if (!hex4(s, i + 2, &unit)) return false;
      *out += toUtf16(run);
      run.clear();
      *out += unit;
      i += 5;
    } else {
      return false;
    }
  }
  return false;
}

// Reads the part after the equals sign. On failure *v may be half filled and has to be thrown
// away, as parse does.
bool parseData(std::string_view s, Value* v, std::string* problem) {
  auto startsWith = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (startsWith("dword:")) {
    std::string_view digits = s.substr(6);
    // Eight digits are the most that fit 32 bits, so the sum below cannot overflow. Fewer are
    // accepted: dword:a is 10.
    if (digits.empty() || digits.size() > 8) return *problem = "bad dword", false;
    uint32_t d = 0;
    for (char c : digits) {
      int h = hexDigit(c);
      if (h < 0) return *problem = "bad dword", false;
      d = d * 16 + uint32_t(h);
    }
    v->type = REG_DWORD;
    v->data = {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)};
    return true;
  }
  if (startsWith("sz:") || startsWith("expand_sz:")) {
    v->type = startsWith("sz:") ? REG_SZ : REG_EXPAND_SZ;
    // The length of the prefix, which puts pos on the opening quote.
    size_t pos = v->type == REG_SZ ? 3 : 10;
    std::u16string text;
    // The closing quote must end the line; anything after it is an error.
    if (!readQuoted(s, &pos, &text) || pos != s.size()) return *problem = "bad string", false;
    v->data.clear();
    for (char16_t c : text) {
      v->data.push_back(uint8_t(c));
      v->data.push_back(uint8_t(c >> 8));
    }
    // Puts back the terminator that the text form leaves out, so sz:"A" becomes 41 00 00 00 again.
    v->data.push_back(0);
    v->data.push_back(0);
    return true;
  }
  if (startsWith("hex(")) {
    size_t close = s.find("):");
    // The digits start at index 4, so a bracket at 4 means there are none and one beyond 12 means
    // more than eight.
    if (close == std::string_view::npos || close == 4 || close > 12) return *problem = "bad hex type", false;
    uint64_t type = 0;
    for (char c : s.substr(4, close - 4)) {
      int h = hexDigit(c);
      if (h < 0) return *problem = "bad hex type", false;
      type = type * 16 + uint64_t(h);
    }
    if (type > 0xFFFFFFFFu) return *problem = "bad hex type", false;
    v->type = DWORD(type);
    v->data.clear();
    std::string_view bytes = s.substr(close + 2);
    size_t i = 0;
    while (i < bytes.size()) {
      // A comma is required before each byte except the first. For "01,ff", i goes 0, 2, 3, 5;
      // after a trailing comma no two digits are left and the line is refused.
      if (i > 0) {
        if (bytes[i] != ',') return *problem = "bad hex data", false;
        ++i;
      }
      if (i + 2 > bytes.size()) return *problem = "bad hex data", false;
      int hi = hexDigit(bytes[i]), lo = hexDigit(bytes[i + 1]);
      if (hi < 0 || lo < 0) return *problem = "bad hex data", false;
      v->data.push_back(uint8_t(hi * 16 + lo));
      i += 2;
    }
    return true;
  }
  *problem = "unknown data form";
  return false;
}

}  // namespace

std::string serialize(Tree& tree) {
  std::string out = kHeader;
  for (Root r : kRoots) writeKey(out, rootName(r), *tree.root(r));
  return out;
}

// Adds to the given tree as it goes and stops at the first bad line, leaving what was read so far
// for the caller to discard. Sections that occur twice are merged, and for a repeated value name
// the last line wins.
bool parse(std::string_view text, Tree& tree, std::string* why) {
  std::shared_ptr<Key> current;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its line feed; pos then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (lineNo == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (line.empty() || line[0] == ';') continue;
    auto fail = [&](const std::string& problem) {
      if (why) *why = "registry file line " + std::to_string(lineNo) + ": " + problem;
      return false;
    };
    if (line[0] == '[') {
      // A lone "[" fails here as well, so the length minus 2 below cannot wrap around.
      if (line.back() != ']') return fail("section without ']'");
      std::string_view path = line.substr(1, line.size() - 2);
      std::vector<std::u16string> names;
      size_t start = 0;
      for (;;) {
        size_t sep = path.find('\\', start);
        std::u16string name;
        if (!unescapeKeyName(path.substr(start, sep == std::string_view::npos ? sep : sep - start), &name))
          return fail("bad key name");
        if (name.empty()) return fail("empty key name");
        names.push_back(std::move(name));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
      }
      const Root* root = nullptr;
      for (const Root& r : kRoots)
        if (names[0] == toUtf16(rootName(r))) root = &r;
      if (!root) return fail("unknown root key");
      names.erase(names.begin());
      // The root's name has already been removed, so this counts levels below the root, just as
      // depth does.
      if (names.size() > kMaxDepth) return fail("keys nested too deep");
      // Missing parents are created on the way, so a section loads even if its parent has none.
      current = tree.createPath(*root, names);
      continue;
    }
    if (!current) return fail("value outside a section");
    Value value;
    size_t at = 0;
    // For the default value the name simply stays empty; otherwise readQuoted leaves at just
    // behind the closing quote, where the equals sign must follow.
    if (line[0] == '@') {
      at = 1;
    } else if (!readQuoted(line, &at, &value.name) || value.name.find(u'\0') != std::u16string::npos) {
      return fail("bad value name");
    }
    if (at >= line.size() || line[at] != '=') return fail("'=' expected");
    std::string problem;
    if (!parseData(line.substr(at + 1), &value, &problem)) return fail(problem);
    current->setValue(value.name, value.type, std::move(value.data));
  }
  return true;
}

}  // namespace winapi::registry
