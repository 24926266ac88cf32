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

// Long ASCII runs go sixteen units at a time: a non-ASCII unit, a surrogate pair or a lone
// surrogate at every place of a block, and across a block's end, comes out as it does alone.
TEST(text, Utf8OfLongTextMatchesUnitByUnit) {
  const std::u16string odd[] = {u"\u00e9", u"\u65e5", u"\U0001F600",
                                std::u16string(1, char16_t(0xDC00))};
  const std::string oddutf8[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
  for (size_t k = 0; k < std::size(odd); ++k) {
    for (size_t place = 0; place < 40; ++place) {
      std::u16string wide(place, u'a');
      std::string narrow(place, 'a');
      wide += odd[k] + std::u16string(37, u'b');
      narrow += oddutf8[k] + std::string(37, 'b');
      ASSERT_EQ(text::toutf8(wide), narrow) << "kind " << k << " at " << place;
    }
  }
  std::string appended = "x";
  text::appendutf8(std::u16string(100, u'z'), appended);
  EXPECT_EQ(appended, "x" + std::string(100, 'z'));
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
