// Code page conversions, with the answers the platform gives for its ANSI code
// page Windows-1252 (probed on a real implementation).
#include <winapi/windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks MultiByteToWideChar and WideCharToMultiByte against fixed answers: the upper half of the
// ANSI page, replacement of characters it lacks, refused arguments and UTF-8. toWide converts in
// two calls, one that only asks for the size and one into a string of exactly that size, and
// expects both to report the same count. A size of 0 gives an empty string, so a refused
// conversion shows up in the caller's comparison. The table tests set the last error to a marker
// before each call, so a value that was written can be told from one left alone.
std::u16string toWide(UINT codePage, const std::string& bytes, DWORD flags = 0) {
  int n = MultiByteToWideChar(codePage, flags, bytes.data(), int(bytes.size()), nullptr, 0);
  std::u16string out(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), int(bytes.size()), out.data(), n), n);
  }
  return out;
}

TEST(CodePageTest, AnsiIsWindows1252) {
  EXPECT_EQ(GetACP(), 1252u);
  // The upper control range as the platform maps it; the five undefined bytes
  // become the C1 control of the same value.
  const char16_t expected[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // expected[i] belongs to byte 0x80 + i: index 0 is 0x20AC for byte 0x80, index 31 is 0x0178 for
  // byte 0x9F.
  std::string bytes;
  for (int b = 0x80; b < 0xA0; ++b) bytes.push_back(char(b));
  for (UINT cp : {UINT(CP_ACP), UINT(CP_THREAD_ACP), UINT(1252)}) {
    SCOPED_TRACE(cp);
    EXPECT_EQ(toWide(cp, bytes, MB_PRECOMPOSED), std::u16string(expected, 32));
  }
  // Latin-1 above 0xA0 maps to itself, both ways.
  std::string latin;
  for (int b = 0xA0; b <= 0xFF; ++b) latin.push_back(char(b));
  std::u16string wide = toWide(CP_ACP, latin);
  // The loop covers only what came back; the count of 96 required below proves that no character
  // was lost.
  for (size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(wide[i], char16_t(0xA0 + i));
  char back[96];
  // An explicit source length writes no terminator, so 96 bytes of room are enough and the string
  // is built by length.
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), back, sizeof back, nullptr, nullptr), 96);
  EXPECT_EQ(std::string(back, 96), latin);
}

// A null defaultChar leaves the choice to the code page, which answers "?" here. usedDefault tells
// whether that replacement happened; a best fit such as U+0100 to "A" does not count as one.
struct NarrowCase {
  const char* label;
  std::u16string text;
  DWORD flags;
  const char* defaultChar;
  std::string bytes;
  BOOL usedDefault;
};

TEST(CodePageTest, CharactersOutsideTheCodePage) {
  const NarrowCase cases[] = {
      {"euro and e acute", u"A\u20AC\u00E9", 0, nullptr, "A\x80\xE9", FALSE},
      {"best fit for a Latin letter", u"\u0100\u0107\u0131", 0, nullptr, "Aci", FALSE},
      {"no best fit asked", u"\u0100", WC_NO_BEST_FIT_CHARS, nullptr, "?", TRUE},
      {"a Chinese character", u"\u4E2D", 0, nullptr, "?", TRUE},
      {"a lone surrogate", u"\xD800", 0, nullptr, "?", TRUE},
      {"a surrogate pair is one character", u"\xD83D\xDE00", 0, nullptr, "?", TRUE},
      {"the caller's default", u"\u4E2Dx", 0, "#", "#x", TRUE},
      {"C1 controls of the undefined bytes", u"\u0081\u009D", 0, nullptr, "\x81\x9D", FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    char out[16];
    // 5 is neither TRUE nor FALSE, so a flag the call never wrote fails the comparison below.
    BOOL used = 5;
    SetLastError(0xdeadbeef);
    int n = WideCharToMultiByte(CP_ACP, c.flags, c.text.data(), int(c.text.size()), out, sizeof out, c.defaultChar,
                                &used);
    ASSERT_EQ(n, int(c.bytes.size()));
    EXPECT_EQ(std::string(out, size_t(n)), c.bytes);
    EXPECT_EQ(used, c.usedDefault);
    EXPECT_EQ(GetLastError(), 0xdeadbeefu);
  }
}

// room is the destination size told to the call; it must not exceed the 8 elements of the buffers
// below.
struct RefusalCase {
  const char* label;
  UINT codePage;
  DWORD flags;
  int sourceLength;  // of "abc"
  int room;
  DWORD error;
};

// "abc" with its terminator needs 4 elements, so a room of 3 is one short and must fail, not
// truncate.
TEST(CodePageTest, RefusalsAndSizes) {
  const RefusalCase toWideCases[] = {
      {"zero length", CP_ACP, 0, 0, 8, ERROR_INVALID_PARAMETER},
      {"unknown flag", CP_ACP, 0x100, -1, 8, ERROR_INVALID_FLAGS},
      {"precomposed with composite", CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, -1, 8, ERROR_INVALID_FLAGS},
      {"unknown code page", 9999, 0, -1, 8, ERROR_INVALID_PARAMETER},
      {"too small", CP_ACP, 0, -1, 3, ERROR_INSUFFICIENT_BUFFER},
      {"utf-8 with a flag it does not take", CP_UTF8, MB_PRECOMPOSED, -1, 8, ERROR_INVALID_FLAGS},
  };
  for (const auto& c : toWideCases) {
    SCOPED_TRACE(c.label);
    WCHAR out[8];
    SetLastError(0xdeadbeef);
    EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, "abc", c.sourceLength, out, c.room), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  const RefusalCase toNarrowCases[] = {
      {"zero length", CP_ACP, 0, 0, 8, ERROR_INVALID_PARAMETER},
      {"unknown flag", CP_ACP, 0x1000, -1, 8, ERROR_INVALID_FLAGS},
      {"too small", CP_ACP, 0, -1, 3, ERROR_INSUFFICIENT_BUFFER},
      {"unknown code page", 9999, 0, -1, 8, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : toNarrowCases) {
    SCOPED_TRACE(c.label);
    char out[8];
    SetLastError(0xdeadbeef);
    EXPECT_EQ(WideCharToMultiByte(c.codePage, c.flags, u"abc", c.sourceLength, out, c.room, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0xdeadbeef);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // A length of -1 counts the terminating null; a room of 0 asks for the size.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 2, nullptr, 0), 2);
  // Three letters, one byte for the euro sign and the terminator make 5.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc\u20AC", -1, nullptr, 0, nullptr, nullptr), 5);
  BOOL used = TRUE;
  SetLastError(0xdeadbeef);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", -1, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << "UTF-8 has no default character";
}

TEST(CodePageTest, Utf8BothWays) {
  // One character of each UTF-8 length: 1 byte for a, 2 for U+00E9, 3 for U+20AC and 4 for the
  // surrogate pair, 10 bytes from 5 UTF-16 units.
  const std::u16string text = u"a\u00E9\u20AC\xD83D\xDE00";
  char bytes[32];
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes, sizeof bytes, nullptr, nullptr);
  ASSERT_EQ(n, 1 + 2 + 3 + 4);
  EXPECT_EQ(std::string(bytes, size_t(n)), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(toWide(CP_UTF8, std::string(bytes, size_t(n))), text);
  // Malformed input becomes U+FFFD, or fails when asked to.
  EXPECT_EQ(toWide(CP_UTF8, "a\xC0\xAF" "b"), u"a\uFFFD\uFFFDb");
  WCHAR out[8];
  SetLastError(0xdeadbeef);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, out, 8), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
}

}  // namespace
