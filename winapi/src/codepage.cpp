// Code page conversions. The machine's ANSI code page is Windows-1252; UTF-8
// is the only other one it knows.
#include <winapi/windows.h>

#include <cstring>
#include <string>

namespace {

// Both tables below are written for this code page, so the number cannot change without them.
constexpr UINT kAnsiCodePage = 1252;

// 0x80..0x9F of Windows-1252. The five bytes the code page leaves undefined map
// to the C1 control of the same value, as on the platform.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Best-fit letters for Latin Extended-A (U+0100..U+017F): the letter without its
// mark; 0 where the platform has none (those become the default character).
constexpr char kBestFitLatinA[129] =
    "AaAaAaCcCcCcCcDd"
    "\xD0" "dEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIi"
    "Ii\0\0JjKk\0LlLlLl\0"
    "\0LlNnNnNn\0\0\0OoOo"
    "Oo\0\0RrRrRrSsSsSs"
    "\0\0TtTtTtUuUuUuUu"
    "UuUuWwYy\0ZzZz\0\0\0";

// Outside 0x80..0x9F a byte equals its code point; 0x80 gives U+20AC. Each byte has a result, so
// the ANSI path cannot fail on invalid input.
char16_t from1252(unsigned char byte) { return byte >= 0x80 && byte < 0xA0 ? kHigh1252[byte - 0x80] : byte; }

// The byte for c, or -1 when 1252 has none.
int to1252(char16_t c, bool bestFit) {
  // U+0080..U+009F are left to the table search: U+0081 is found there and keeps its value, while
  // U+0080 is absent and yields -1.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  // The position is the byte's offset from 0x80: U+2122 stands at index 25 and becomes 0x99.
  // Letters found here, such as U+0160, have a 0 in the best-fit table.
  for (int i = 0; i < 32; ++i)
    if (kHigh1252[i] == c) return 0x80 + i;
  // The cast matters where char is signed: U+0110 maps to 0xD0, which would otherwise come back
  // negative and be taken for "no byte".
  if (bestFit && c >= 0x100 && c < 0x180 && kBestFitLatinA[c - 0x100]) return (unsigned char)kBestFitLatinA[c - 0x100];
  return -1;
}

bool isAnsi(UINT codePage) { return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == kAnsiCodePage; }

// Zero can serve as the failure result because both conversions refuse empty input and each step
// of their loops produces output.
int fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Appends the UTF-8 sequence at *i to out; false on a malformed one (then *i
// moves past its first byte).
bool decodeUtf8(const unsigned char* s, size_t n, size_t* i, std::u16string* out) {
  unsigned char b = s[*i];
  if (b < 0x80) {
    out->push_back(b);
    ++*i;
    return true;
  }
  // Counts the continuation bytes. A stray continuation byte (0x80..0xBF), 0xC0, 0xC1 and anything
  // above 0xF4 cannot begin a sequence and give -1.
  int extra = b >= 0xF0 ? (b <= 0xF4 ? 3 : -1) : b >= 0xE0 ? 2 : b >= 0xC2 ? 1 : -1;
  // The last byte needed is at *i + extra, so a sequence cut off by the end of the input is
  // malformed. A final E2 82 fails twice, once for each byte.
  if (extra < 0 || *i + extra >= n) {
    ++*i;
    return false;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes. E2 82 AC starts as 2, grows to 0x82 and ends as 0x20AC.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((s[*i + k] & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: E2
      // 41 gives one failure and then "A".
      ++*i;
      return false;
    }
    cp = (cp << 6) | (s[*i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed.
  if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return false;
  }
  *i += extra + 1;
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200
    // give DE00.
    cp -= 0x10000;
    out->push_back(char16_t(0xD800 + (cp >> 10)));
    out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(char16_t(cp));
  }
  return true;
}

}  // namespace

extern "C" {

UINT WINAPI GetACP(void) { return kAnsiCodePage; }

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar && !lpWideCharStr) ||
      (cchWideChar && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr)))
    return fail(ERROR_INVALID_PARAMETER);
  // With -1 the terminator is converted and counted: "abc" gives 4. With an explicit count of 3
  // the result is 3 and no terminator is added.
  size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
  auto bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  std::u16string out;
  if (isAnsi(CodePage)) {
    // Precomposed is what a single-byte code page gives anyway; composite
    // (decomposed) output is not offered.
    if (dwFlags & ~DWORD(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS | MB_USEGLYPHCHARS) || (dwFlags & MB_COMPOSITE))
      return fail(ERROR_INVALID_FLAGS);
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) out.push_back(from1252(bytes[i]));
  } else if (CodePage == CP_UTF8) {
    if (dwFlags & ~DWORD(MB_ERR_INVALID_CHARS)) return fail(ERROR_INVALID_FLAGS);
    for (size_t i = 0; i < length;) {
      if (!decodeUtf8(bytes, length, &i, &out)) {
        if (dwFlags & MB_ERR_INVALID_CHARS) return fail(ERROR_NO_UNICODE_TRANSLATION);
        out.push_back(0xFFFD);
      }
    }
  } else {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // The size query comes after the full conversion, so it reports bad flags and invalid input just
  // as a real call does.
  if (cchWideChar == 0) return int(out.size());
  // Nothing has been written yet, so a buffer that is too small stays untouched.
  if (out.size() > size_t(cchWideChar)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(WCHAR));
  return int(out.size());
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte && !lpMultiByteStr) ||
      (cbMultiByte && static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr)))
    return fail(ERROR_INVALID_PARAMETER);
  size_t length = cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1 : size_t(cchWideChar);
  std::string out;
  if (isAnsi(CodePage)) {
    constexpr DWORD kAllowed =
        WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
    if (dwFlags & ~kAllowed) return fail(ERROR_INVALID_FLAGS);
    // Only the first byte of the caller's default is used.
    char fallback = lpDefaultChar ? lpDefaultChar[0] : '?';
    bool usedDefault = false;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      char16_t c = lpWideCharStr[i];
      // Best fit is on unless the caller turns it off: U+0141 becomes "L" by default, and the
      // default character under WC_NO_BEST_FIT_CHARS.
      int byte = to1252(c, !(dwFlags & WC_NO_BEST_FIT_CHARS));
      if (byte < 0) {
        // A surrogate pair is one character, so it becomes one default character.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && lpWideCharStr[i + 1] >= 0xDC00 &&
            lpWideCharStr[i + 1] <= 0xDFFF)
          ++i;
        usedDefault = true;
        out.push_back(fallback);
      } else {
        out.push_back(char(byte));
      }
    }
    // Set before the size checks, so the caller gets it from a size query and from a call with too
    // small a buffer as well.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault;
  } else if (CodePage == CP_UTF8) {
    if (dwFlags & ~DWORD(WC_ERR_INVALID_CHARS)) return fail(ERROR_INVALID_FLAGS);
    // UTF-8 can encode any character, so a default character has no meaning and even asking
    // whether one was used is an error.
    if (lpDefaultChar || lpUsedDefaultChar) return fail(ERROR_INVALID_PARAMETER);
    for (size_t i = 0; i < length; ++i) {
      char32_t cp = lpWideCharStr[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && lpWideCharStr[i + 1] >= 0xDC00 &&
          lpWideCharStr[i + 1] <= 0xDFFF) {
        // Joins the pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200
        // = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[++i] - 0xDC00);
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        // A surrogate without its partner has no UTF-8 form: the strict flag makes the whole call
        // fail, otherwise U+FFFD takes its place.
        if (dwFlags & WC_ERR_INVALID_CHARS) return fail(ERROR_NO_UNICODE_TRANSLATION);
        cp = 0xFFFD;
      }
      if (cp < 0x80) {
        out.push_back(char(cp));
      } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC, the reverse of decodeUtf8.
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      }
    }
  } else {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (cbMultiByte == 0) return int(out.size());
  if (out.size() > size_t(cbMultiByte)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(lpMultiByteStr, out.data(), out.size());
  return int(out.size());
}

}  // extern "C"
