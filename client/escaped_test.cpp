#include "client/escaped.h"

#include <gtest/gtest.h>

namespace {

// Bidi controls and line separators are shown escaped as the control characters are (nvfind's
// own cases of those are in nvfind_test); everything else passes as it is.
TEST(escaped, BidiControlsAndSeparators) {
  struct {
    std::string name, shown;
  } cases[] = {
      {"cod\xE2\x80\xAE"
       "txt.exe",
       "'cod'$'\\342\\200\\256''txt.exe'"},  // U+202E
      {"a\xE2\x81\xA6"
       "b",
       "'a'$'\\342\\201\\246''b'"},                     // U+2066
      {"\xE2\x80\x8F", "''$'\\342\\200\\217'"},         // U+200F
      {"a\xD8\x9C", "'a'$'\\330\\234'"},                // U+061C
      {"a\xE2\x80\xA8z", "'a'$'\\342\\200\\250''z'"},   // U+2028
      {"a\xE2\x80\xA9\n", "'a'$'\\342\\200\\251\\n'"},  // U+2029 and a newline
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5"},  // beside
      {"\xE2\x80", "\xE2\x80"},  // cut short: not a character, left alone
  };
  for (const auto& c : cases) EXPECT_EQ(client::escaped::shellescape(c.name), c.shown) << c.shown;
}

TEST(escaped, Utf16) {
  EXPECT_FALSE(client::escaped::needed(u"C:\\Reports\\a b.txt"));
  EXPECT_FALSE(client::escaped::needed(u"\U0001F600.txt"));  // a pair
  EXPECT_EQ(client::escaped::shellescape(std::u16string_view(u"a\nb")), u"'a'$'\\n''b'");
  EXPECT_EQ(client::escaped::shellescape(std::u16string_view(u"x\u202Ey")),
            u"'x'$'\\342\\200\\256''y'");
  // a lone surrogate, high or low, is U+FFFD, and needs no quoting
  const char16_t high[] = {u'a', 0xD800, u'b', 0};
  const char16_t low[] = {0xDC00, u'.', u't', 0};
  EXPECT_TRUE(client::escaped::needed(high));
  EXPECT_EQ(client::escaped::shellescape(std::u16string_view(high)), u"a\uFFFDb");
  EXPECT_EQ(client::escaped::shellescape(std::u16string_view(low)), u"\uFFFD.t");
}

}  // namespace
