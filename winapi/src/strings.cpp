// Wide-string routines, the formatter, UTF conversions and the name case mapping.
#include <winapi/machine.h>

#include "text.h"

#include <cstdarg>
#include <cstring>

namespace winapi::text {

// Maps one UTF-16 unit to one unit, so folding never changes a string's length. Units outside the
// listed ranges, surrogates included, come back unchanged.
char16_t upcase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
  // 0xF7 is the division sign, which sits among the lower-case letters but has no case. 0xFF has
  // its capital outside Latin-1, hence the separate line.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c < 0x100) return c;
  // Latin Extended-A: pairs, upper case first.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return char16_t(c & ~1u);
  // In these two runs the capital is the odd code: 0x13A becomes 0x139, while 0x139 stays.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : char16_t(c - 1);
  // Greek.
  if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return char16_t(c - 0x20);
  // The final sigma shares its capital with the ordinary sigma, so both compare equal without
  // case.
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  // Accented Greek letters do not keep the 0x20 distance: 0x3AD becomes 0x388, and below 0x3CD
  // becomes 0x38E.
  if (c >= 0x3AD && c <= 0x3AF) return char16_t(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return char16_t(c - 0x3F);
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return char16_t(c & ~1u);
  // Fullwidth Latin.
  if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 0x20);
  return c;
}

std::u16string upcase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = upcase(c);
  return out;
}

bool equalNoCase(std::u16string_view a, std::u16string_view b) {
  // Different lengths can be refused at once because folding works unit by unit.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upcase(a[i]) != upcase(b[i])) return false;
  return true;
}

// Orders by folded code value, not by language rules. When one string begins the other the shorter
// comes first: "ab" against "ABC" gives -1.
int compareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = upcase(a[i]), y = upcase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace winapi::text

namespace winapi {

std::string toUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0
      // 9F 98 80. The second unit is then skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form and becomes the replacement character.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes strictly. Each lead byte sets how many bytes must follow and how far the first of them
// may range; invalid input becomes U+FFFD and decoding goes on.
std::u16string toUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += char16_t(b);
      ++i;
      continue;
    }
    size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, c = b & 0x0F;
      // The narrowed ranges refuse values that a shorter sequence could encode (after E0 and F0)
      // and values above 0x10FFFF (after F4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // A broken sequence becomes one replacement for its valid beginning.
    size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= in.size()) break;
      unsigned char t = static_cast<unsigned char>(in[i + j]);
      if (t < (j == 1 ? lo : 0x80) || t > (j == 1 ? hi : 0xBF)) break;
      c = (c << 6) | (t & 0x3F);
    }
    if (j <= need) {
      out += u'\uFFFD';
      // Skips the lead and the good continuation bytes but not the byte that broke the sequence.
      // E2 82 41 stops with j at 2, giving one replacement and then "A".
      i += j;
      continue;
    }
    i += need + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      // The reverse of the pairing in toUtf8: 0x1F600 less 0x10000 is 0xF600, which splits into
      // D83D and DE00.
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

}  // namespace winapi

namespace {

// Ordering of lstrcmp(i)W: letters after the ASCII punctuation, as the
// platform's word sort has them, case-insensitively.
char16_t sortKey(char16_t c) {
  char16_t u = winapi::text::upcase(c);
  // Lower-case codes put letters after characters such as "_" (0x5F), which would follow "Z"
  // (0x5A) if capitals were the key.
  return (u >= u'A' && u <= u'Z') ? char16_t(u + 0x20) : u;
}

int compareStrings(LPCWSTR a, LPCWSTR b, bool ignoreCase) {
  // Null sorts before every string, even an empty one, and two nulls are equal.
  if (!a || !b) return (a == b) ? 0 : (a ? 1 : -1);
  int caseOrder = 0;  // first case difference: lower case sorts first
  size_t i = 0;
  for (;; ++i) {
    char16_t x = a[i], y = b[i];
    if (x == 0 || y == 0) {
      if (x != y) return x == 0 ? -1 : 1;
      break;
    }
    char16_t kx = sortKey(x), ky = sortKey(y);
    if (kx != ky) return kx < ky ? -1 : 1;
    // Remembered but used only if the strings match otherwise. "aB" against "Ab" gives -1 from the
    // first letter, whereas "Ab" against "aC" is decided by the second letter's key.
    if (caseOrder == 0 && x != y) caseOrder = (winapi::text::upcase(x) == x) ? 1 : -1;
  }
  return ignoreCase ? 0 : caseOrder;
}

// Output of wsprintfW: stops at the platform's 1024 characters, terminator included.
class Output {
 public:
  // The buffer's size is not known here, so the caller must provide 1024 characters or be sure the
  // result is shorter.
  explicit Output(LPWSTR out) : out_(out) {}
  static constexpr size_t kMax = 1023;
  bool full() const { return n_ >= kMax; }
  void put(char16_t c) {
    if (n_ < kMax) out_[n_++] = c;
  }
  void fill(char16_t c, size_t count) {
    while (count-- && n_ < kMax) out_[n_++] = c;
  }
  int finish() {
    // n_ is at most 1023, so the terminator always fits in the 1024th place.
    out_[n_] = 0;
    return int(n_);
  }

 private:
  LPWSTR out_;
  size_t n_ = 0;
};

struct Conversion {
  bool left = false, zero = false, alt = false;
  size_t width = 0;
  bool hasPrecision = false;
  size_t precision = 0;
};

void putPadded(Output& out, const Conversion& conversion, std::u16string_view body, std::u16string_view prefix, char16_t pad) {
  size_t len = prefix.size() + body.size();
  size_t padding = conversion.width > len ? conversion.width - len : 0;
  if (!conversion.left && pad == u' ') out.fill(u' ', padding);
  // The prefix goes after space padding but before zero padding: -42 in width 6 is "   -42" with
  // spaces and "-00042" with zeros.
  for (char16_t c : prefix) out.put(c);
  if (!conversion.left && pad == u'0') out.fill(u'0', padding);
  for (char16_t c : body) out.put(c);
  if (conversion.left) out.fill(u' ', padding);
}

void putNumber(Output& out, const Conversion& conversion, uint32_t magnitude, bool negative, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char16_t buf[16];
  size_t n = 0;
  // Digits come out lowest first and are reversed below. A 32-bit value has at most 10 digits in
  // base 10, so buf is large enough. Zero yields none.
  for (uint32_t v = magnitude; v; v /= base) buf[n++] = char16_t(digits[v % base]);
  std::u16string body;
  // The default minimum of one digit is what prints 0 as "0"; with a precision of 0 it prints
  // nothing.
  size_t minDigits = conversion.hasPrecision ? conversion.precision : 1;
  if (minDigits > Output::kMax) minDigits = Output::kMax;
  if (n < minDigits) body.assign(minDigits - n, u'0');
  while (n) body += buf[--n];
  std::u16string prefix;
  if (negative) prefix = u"-";
  if (conversion.alt && base == 16 && magnitude != 0) prefix = upper ? u"0X" : u"0x";
  // A precision or left alignment turns zero padding off: 5 under "%08.3d" is five spaces and
  // "005".
  putPadded(out, conversion, body, prefix, (conversion.zero && !conversion.left && !conversion.hasPrecision) ? u'0' : u' ');
}

}  // namespace

extern "C" {

int WINAPI lstrlenW(LPCWSTR s) {
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src) {
  if (!dst || !src) return nullptr;
  size_t i = 0;
  do {
    dst[i] = src[i];
  } while (src[i++]);
  return dst;
}

LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  if (!dst || !src) return nullptr;
  // max counts the terminator, so "hello" with max 4 becomes "hel". With max at zero or below
  // nothing is written, not even a terminator.
  if (max <= 0) return dst;
  int i = 0;
  for (; i < max - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src) {
  if (!dst || !src) return nullptr;
  lstrcpyW(dst + lstrlenW(dst), src);
  return dst;
}

int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return compareStrings(a, b, false); }
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return compareStrings(a, b, true); }

int wsprintfW(LPWSTR lpOut, LPCWSTR fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = wvsprintfW(lpOut, fmt, args);
  va_end(args);
  return n;
}

// Walks the format once, reading flags, width, precision, size and type in that order, and hands
// each result to putNumber or putPadded. Returns the characters written without the terminator;
// text beyond the limit is dropped silently.
int wvsprintfW(LPWSTR lpOut, LPCWSTR fmt, va_list arglist) {
  if (!lpOut) return 0;
  Output out(lpOut);
  if (!fmt) return out.finish();
  va_list args;
  // Works on a copy, because where va_list is an array type reading from the parameter would
  // advance the caller's list.
  va_copy(args, arglist);
  for (const char16_t* p = fmt; *p && !out.full(); ++p) {
    if (*p != u'%') {
      out.put(*p);
      continue;
    }
    ++p;
    Conversion conversion;
    for (;; ++p) {
      // Flags may come in any order and repeat. A leading 0 is taken here, so the width starts at
      // the next digit.
      if (*p == u'-') conversion.left = true;
      else if (*p == u'0') conversion.zero = true;
      else if (*p == u'#') conversion.alt = true;
      else break;
    }
    // Clamped after every digit, so a long run of digits cannot overflow.
    for (; *p >= u'0' && *p <= u'9'; ++p) conversion.width = std::min<size_t>(conversion.width * 10 + (*p - u'0'), Output::kMax);
    if (*p == u'.') {
      conversion.hasPrecision = true;
      for (++p; *p >= u'0' && *p <= u'9'; ++p)
        conversion.precision = std::min<size_t>(conversion.precision * 10 + (*p - u'0'), Output::kMax);
    }
    // Win32 long is 32 bits: %ld takes the same argument as %d.
    bool narrow = false, shortArg = false;
    for (;; ++p) {
      if (*p == u'l' || *p == u'w') narrow = false;
      else if (*p == u'h') narrow = shortArg = true;
      else break;
    }
    char16_t type = *p;
    // The format ended inside a conversion. Leaving now keeps the loop's ++p from stepping past
    // the terminator.
    if (type == 0) break;
    switch (type) {
      case u'd':
      case u'i': {
        int32_t v = va_arg(args, int);
        // Short arguments arrive as int and are cut here: 70000 under "%hd" prints 4464.
        if (shortArg) v = int16_t(v);
        // Negated as unsigned because the lowest int has no positive counterpart; it correctly
        // gives 2147483648.
        uint32_t magnitude = v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v);
        putNumber(out, conversion, magnitude, v < 0, 10, false);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        uint32_t v = va_arg(args, unsigned);
        if (shortArg) v = uint16_t(v);
        putNumber(out, conversion, v, false, type == u'u' ? 10 : 16, type == u'X');
        break;
      }
      case u'c':
      case u'C': {
        int v = va_arg(args, int);
        char16_t c = (narrow || type == u'C') ? char16_t(static_cast<unsigned char>(v)) : char16_t(v);
        putPadded(out, conversion, std::u16string_view(&c, 1), {}, u' ');
        break;
      }
      case u's':
      case u'S': {
        // Declared outside the branch because view may point into it until the text is written.
        std::u16string text;
        std::u16string_view view;
        if (narrow || type == u'S') {
          const char* s = va_arg(args, const char*);
          // Narrow strings are read as UTF-8, not in the ANSI code page.
          text = s ? winapi::toUtf16(s) : u"(null)";
          view = text;
        } else {
          const char16_t* s = va_arg(args, const char16_t*);
          view = s ? std::u16string_view(s) : std::u16string_view(u"(null)");
        }
        if (conversion.hasPrecision && view.size() > conversion.precision) view = view.substr(0, conversion.precision);
        putPadded(out, conversion, view, {}, u' ');
        break;
      }
      default:  // "%%" and anything unknown: the character itself
        // Takes no argument, so the conversions that follow still line up with theirs.
        out.put(type);
        break;
    }
  }
  va_end(args);
  return out.finish();
}

}  // extern "C"
