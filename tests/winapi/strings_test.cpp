// Conformance of the wide-string routines and the formatter, and the UTF conversions.
#include <winapi/machine.h>
#include <winapi/windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Runs a table of wsprintfW calls. The arguments differ in number and type from row to row, so
// each row wraps its call in a lambda that takes only the buffer, and one loop checks both the
// text and the returned count.
TEST(StringsTest, WsprintfFormats) {
  // A typed null pointer, so that the variadic call receives a string pointer for %s.
  const WCHAR* nullText = nullptr;
  struct Case {
    const char* label;
    std::function<int(LPWSTR)> format;
    std::u16string expected;
  } cases[] = {
      {"signed", [](LPWSTR b) { return wsprintfW(b, u"%d|%i", -5, 7); }, u"-5|7"},
      {"width", [](LPWSTR b) { return wsprintfW(b, u"[%5d]", 42); }, u"[   42]"},
      {"left", [](LPWSTR b) { return wsprintfW(b, u"[%-5d]", 42); }, u"[42   ]"},
      {"zero padding after the sign", [](LPWSTR b) { return wsprintfW(b, u"[%05d]", -42); }, u"[-0042]"},
      {"unsigned maximum", [](LPWSTR b) { return wsprintfW(b, u"%u", 4294967295u); }, u"4294967295"},
      {"most negative", [](LPWSTR b) { return wsprintfW(b, u"%d", INT32_MIN); }, u"-2147483648"},
      {"hex", [](LPWSTR b) { return wsprintfW(b, u"%x %X", 0xbeefu, 0xbeefu); }, u"beef BEEF"},
      {"long hex, zero padded", [](LPWSTR b) { return wsprintfW(b, u"%08lX", DWORD(0x1234)); }, u"00001234"},
      {"long is 32 bits", [](LPWSTR b) { return wsprintfW(b, u"%ld %lu", LONG(-7), DWORD(7)); }, u"-7 7"},
      {"character", [](LPWSTR b) { return wsprintfW(b, u"<%c>", int(u'Z')); }, u"<Z>"},
      {"wide string", [](LPWSTR b) { return wsprintfW(b, u"%s and %ls", u"wide", u"long"); }, u"wide and long"},
      {"string width", [](LPWSTR b) { return wsprintfW(b, u"[%6s][%-6s]", u"ab", u"cd"); }, u"[    ab][cd    ]"},
      {"null string", [nullText](LPWSTR b) { return wsprintfW(b, u"%s", nullText); }, u"(null)"},
      {"percent", [](LPWSTR b) { return wsprintfW(b, u"100%%"); }, u"100%"},
      {"mixed", [](LPWSTR b) { return wsprintfW(b, u"error %u in %s (0x%04x)", 6015u, u"setup", 0x1fu); },
       u"error 6015 in setup (0x001f)"},
      {"no conversions", [](LPWSTR b) { return wsprintfW(b, u"plain"); }, u"plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WCHAR buf[1100];
    // The filler makes a missing terminator visible, since the text would then run on into the
    // marks.
    std::fill(std::begin(buf), std::end(buf), u'#');
    int n = c.format(buf);
    EXPECT_EQ(std::u16string(buf), c.expected);
    EXPECT_EQ(n, int(c.expected.size())) << "the count leaves out the terminator";
  }
}

// The limit of 1024 includes the terminator: 1023 characters are returned, index 1023 holds the
// zero and index 1024 must keep its filler.
TEST(StringsTest, WsprintfStopsAt1024CharactersWithTheTerminator) {
  // Longer than both the limit and the buffer of 1100, so only the cut keeps the call within the
  // buffer.
  std::u16string longText(2000, u'x');
  WCHAR buf[1100];
  std::fill(std::begin(buf), std::end(buf), u'#');
  EXPECT_EQ(wsprintfW(buf, u"%s", longText.c_str()), 1023);
  EXPECT_EQ(buf[1023], 0);
  EXPECT_EQ(buf[1024], u'#');
  // Filled again because the first call left a zero at index 1023, which would satisfy the check
  // whatever the second call did.
  std::fill(std::begin(buf), std::end(buf), u'#');
  // The full result would be 2 + 2000 = 2002 characters. The cut falls within the padding, so the
  // digit is never written.
  EXPECT_EQ(wsprintfW(buf, u"ab%2000d", 5), 1023) << "a wide field is cut too";
  EXPECT_EQ(buf[1023], 0);
  EXPECT_EQ(buf[1024], u'#');
}

TEST(StringsTest, CopyConcatenateAndLength) {
  WCHAR buf[20];
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrcpyW(buf, u"wave"), buf);
  EXPECT_EQ(lstrcatW(buf, u"Out"), buf);
  EXPECT_EQ(std::u16string(buf), u"waveOut");
  EXPECT_EQ(lstrcpyW(nullptr, u"x"), nullptr);
  // A null source makes the call return null and not the destination, and the same holds for the
  // bounded copy at the end.
  EXPECT_EQ(lstrcatW(buf, nullptr), nullptr);

  struct Case {
    const char* label;
    // Counts the terminator as well: room for 4 takes "abc" and a zero, and room for 7 is just
    // enough for the six letters.
    int max;
    std::u16string expected;
  } cases[] = {
      {"cut to the room less one", 4, u"abc"},
      {"exactly fitting", 7, u"abcdef"},
      {"roomy", 16, u"abcdef"},
      {"only the terminator", 1, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(lstrcpynW(buf, u"abcdef", c.max), buf);
    EXPECT_EQ(std::u16string(buf), c.expected);
    // The first element beyond the room. The largest room in the table is 16, so this index stays
    // inside the buffer of 20.
    EXPECT_EQ(buf[c.max], u'#') << "written past the room";
  }
  std::fill(std::begin(buf), std::end(buf), u'#');
  EXPECT_EQ(lstrcpynW(buf, u"abc", 0), buf);
  EXPECT_EQ(buf[0], u'#') << "no room, nothing written";
  EXPECT_EQ(lstrcpynW(buf, nullptr, 4), nullptr);
}

// Reduces a result to -1, 0 or 1, because only the sign of a comparison is checked and not its
// size.
int sign(int v) { return (v > 0) - (v < 0); }

// The order is that of a dictionary, not of character codes: "a" comes before "B" although its
// code is higher. Case decides only between texts that are otherwise equal, with lower case first,
// and lstrcmpiW leaves out that last step.
TEST(StringsTest, ComparisonsOrderAndIgnoreCase) {
  struct Case {
    const char* label;
    const WCHAR* a;
    const WCHAR* b;
    int exact;       // sign of lstrcmpW
    int ignoreCase;  // sign of lstrcmpiW
  } cases[] = {
      {"equal", u"Mixer", u"Mixer", 0, 0},
      {"case only", u"mixer", u"MIXER", -1, 0},
      {"letters before case", u"a", u"B", -1, -1},
      {"prefix first", u"wave", u"waveOut", -1, -1},
      {"later letter", u"abd", u"abc", 1, 1},
      {"punctuation before letters", u"_x", u"ax", -1, -1},
      {"non-ASCII case", u"\u00E9t\u00E9", u"\u00C9T\u00C9", -1, 0},
      {"both null", nullptr, nullptr, 0, 0},
      {"null before empty", nullptr, u"", -1, -1},
      {"empty after null", u"", nullptr, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sign(lstrcmpW(c.a, c.b)), c.exact);
    // Swapping the operands must turn the sign round, which also tries each null on the other
    // side.
    EXPECT_EQ(sign(lstrcmpW(c.b, c.a)), -c.exact);
    EXPECT_EQ(sign(lstrcmpiW(c.a, c.b)), c.ignoreCase);
    EXPECT_EQ(sign(lstrcmpiW(c.b, c.a)), -c.ignoreCase);
  }
}

TEST(StringsTest, Utf8AndUtf16Conversions) {
  // Covers each longer UTF-8 length: two bytes for the accented letters, three for the note sign,
  // and four for the last character, which is a surrogate pair in UTF-16.
  const std::u16string text = u"Gr\u00FC\u00DFe \u266B \U0001F3B5";
  // The literal is split before the "e" because a hex escape takes every hex digit that follows,
  // and "e" is one.
  EXPECT_EQ(winapi::toUtf8(text), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x99\xAB \xF0\x9F\x8E\xB5");
  EXPECT_EQ(winapi::toUtf16(winapi::toUtf8(text)), text);
  // Malformed bytes become U+FFFD. A cut sequence whose bytes were valid so far gives one mark, as
  // E2 99 does. Where the second byte can't follow the first, each byte gets its own, so ED A0 80
  // gives three.
  struct Case {
    const char* label;
    std::string utf8;
    std::u16string utf16;
  } invalid[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence", "a\xE2\x99", u"a\uFFFD"},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(winapi::toUtf16(c.utf8), c.utf16);
  }
  // The surrogate has no partner, so it is replaced too: EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(winapi::toUtf8(std::u16string(u"x\xD800y", 3)), "x\xEF\xBF\xBDy") << "an unpaired surrogate";
}

}  // namespace
