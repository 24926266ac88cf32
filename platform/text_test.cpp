#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(text, Utf8RoundTripAndIllFormedInput) {
  struct {
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {u"", ""},
      {u"C:\\dir\\a.txt", "C:\\dir\\a.txt"},
      {u"\u00e9t\u00e9 \u65e5\u672c", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::toutf8(c.wide), c.narrow);
    EXPECT_EQ(text::toutf16(c.narrow), c.wide);
  }
  EXPECT_EQ(text::toutf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(text::toutf16("\xC0\xAF"), u"\uFFFD\uFFFD");    // overlong '/'
  EXPECT_EQ(text::toutf16("a\xE6\x97"), u"a\uFFFD\uFFFD");  // cut short
}

TEST(text, EightBitUsesReplacementForUnmappable) {
  std::string out;
  ASSERT_TRUE(text::toeightbit(u"caf\u00e9 \u65e5", "ISO-8859-1", out));
  EXPECT_EQ(out, "caf\xE9 ?");
  ASSERT_TRUE(text::toeightbit(u"caf\u00e9", "UTF-8", out));
  EXPECT_EQ(out, "caf\xC3\xA9");
  ASSERT_TRUE(text::toeightbit(u"a\U0001F600b", "ISO-8859-1", out));
  EXPECT_EQ(out, "a?b");
  EXPECT_FALSE(text::toeightbit(u"x", "NO-SUCH-ENCODING", out));
}

// A locale that names only ASCII (a service's) would make every other letter "?": UTF-8 then.
TEST(text, LocaleEncodingFallsBackToUtf8FromAscii) {
  struct {
    const char* locale;
    const char* encoding;
  } cases[] = {
      {"C", "UTF-8"},
      {"POSIX", "UTF-8"},
      {"C.UTF-8", "UTF-8"},
      {"xx_NO.SUCH-LOCALE", "UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::encodingoflocale(c.locale), c.encoding) << c.locale;
}

}  // namespace
