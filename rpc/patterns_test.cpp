#include "rpc/patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr size_t none = std::string::npos;

// The first item the matcher cannot run, in bytes and in UTF-16 alike: where it is and why,
// and the text around it that holds none (quoted, in a class, in a comment).
TEST(patterns, FirstUnsupportedItem) {
  const std::string_view k = patterns::keepreason, verb = patterns::verbreason,
                         ref = patterns::referencereason;
  struct {
    std::string pattern;
    bool references;  // what the compiler says
    size_t offset;    // none: the matcher can run it
    std::string_view reason;
  } cases[] = {
      {"^summary\\.txt$", false, none, {}},
      {"ab\\Kc", false, 2, k},
      {"a(*COMMIT)b", false, 1, verb},
      {"(*MARK:x)a", false, 0, verb},
      {"x(*:x)", false, 1, verb},
      {"(*UTF)(*F)|a(*atomic:b)(*ACCEPT)", false, 23, verb},
      // plain characters: escaped, quoted, in a class (also a POSIX class in one)
      {"a\\\\Kb\\(*COMMIT\\)", false, none, {}},
      {"\\Q\\K(*COMMIT)\\E(*SKIP)", false, 15, verb},
      {"[(*COMMIT)\\]][](*THEN)][^](*SKIP)]", false, none, {}},
      {"[[:alpha:](*PRUNE)]", false, none, {}},
      {"[\\Q]\\K\\E](*THEN)", false, 9, verb},
      {"\\c\\\\K", false, 3, k},  // \c\ is a control character, then \K
      // comments: (?#...) up to its ')', and under (?x) from '#' to the end of the line
      {"a(?#(*COMMIT \\K)b", false, none, {}},
      {"a(?#x)(*COMMIT)", false, 6, verb},
      {"(?x) a # (*COMMIT) \\K\n b", false, none, {}},
      {"(?x)a#\n(*COMMIT)", false, 7, verb},
      {"(?x)a\\#(*COMMIT)", false, 7, verb},
      {"(?x)[#](*COMMIT)", false, 7, verb},
      {"a#(*COMMIT)", false, 2, verb},  // without (?x) '#' is a character
      {"(?x-i)#(*COMMIT)", false, none, {}},
      {"(?xi)(?-x)#(*COMMIT)", false, 11, verb},
      {"(?x)(?^)#(*COMMIT)", false, 9, verb},
      // (?x) holds to the end of its group
      {"(?x:#)\n)#(*COMMIT)", false, 9, verb},
      {"(a(?x))#(*COMMIT)", false, 8, verb},
      {"(?x)(a)#(*COMMIT)", false, none, {}},
      {"((?x)(?i)[)]#)\n)\\K", false, 16, k},
      // back-references and conditions on a group, where the compiler counted one
      {"(a)\\1", true, 3, ref},
      {"x(?<n>a)\\k<n>", true, 8, ref},
      {"(?P<n>a)(?P>n)(?P=n)", true, 14, ref},
      {"(a)\\g<1>\\g'1'\\g{1}", true, 13, ref},  // \g<1> and \g'1' call the group
      {"(a)?(?(1)b|c)", true, 4, ref},
      {"(?(?=a)ab|cd)(?(R)x)(?(R1)x)(?(DEFINE)(?<n>a))(?('n')y)", true, 46, ref},
      {"\\12(a)\\1", true, 6, ref},  // \12 is octal: twelve groups have not come before
      {"\\1(a)", true, 0, ref},
      {"[\\1](?#\\1)\\Q\\1\\E\\1(a)", true, 16, ref},
      {"(a)\\1\\K", true, 3, ref},  // the first item, whichever it is
      {"\\K(a)\\1", true, 0, k},
      {"(?|(a)|(b))\\1", true, 11, ref},
      {"(a)\\1", false, none, {}},  // the compiler's word decides whether there is one
      {"odd", true, 0, ref},        // and where the scan finds none, the whole pattern
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto narrow = patterns::firstunsupported(std::string_view(c.pattern), c.references);
    std::u16string wide(c.pattern.begin(), c.pattern.end());
    auto widened = patterns::firstunsupported(std::u16string_view(wide), c.references);
    ASSERT_EQ(narrow.has_value(), c.offset != none);
    ASSERT_EQ(widened.has_value(), c.offset != none);
    if (c.offset == none) continue;
    EXPECT_EQ(narrow->offset, c.offset);
    EXPECT_EQ(narrow->reason, c.reason);
    EXPECT_EQ(widened->offset, c.offset);
    EXPECT_EQ(widened->reason, c.reason);
  }
}

// Offsets are code units of the text scanned, and no unit outside ASCII is taken for a
// character of the syntax: UTF-16 units whose low byte is '(' or '#' stay plain.
TEST(patterns, UnitsOutsideAscii) {
  auto wide = patterns::firstunsupported(std::u16string_view(u"\u00e9\U0001F600\\K"), false);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->offset, 3u);
  auto narrow = patterns::firstunsupported(std::string_view("\xC3\xA9\\K"), false);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->offset, 2u);
  // U+0128 and U+0123 end in '(' and '#'; U+2028 ends an extended comment
  EXPECT_FALSE(patterns::firstunsupported(std::u16string_view(u"\u0128*COMMIT)"), false));
  auto after = patterns::firstunsupported(std::u16string_view(u"(?x)#\u2028(*COMMIT)"), false);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->offset, 6u);
  auto plain = patterns::firstunsupported(std::u16string_view(u"(?x)\u0123(*COMMIT)"), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->offset, 5u);
}

}  // namespace
