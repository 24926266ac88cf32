#include "engine/search/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/cancel.h"
#include "engine/search/namediff_test.h"

namespace search {

namespace {

using search::scanstate;

// The flags that choose the pattern kind.
constexpr int32_t literal = 0;
constexpr int32_t regexp = 2;
constexpr int32_t wildcard = 4;

std::u16string u16(std::u16string_view s) {
  return std::u16string(s);
}

bool findname(const search::widesearch& m, std::u16string_view name) {
  scanstate state;
  return m.find(name.data(), static_cast<uint32_t>(name.size()), state, false) != -1;
}

bool findcontent(const search::narrowsearch& m, std::string_view content) {
  scanstate state;
  return m.find(reinterpret_cast<const uint8_t*>(content.data()),
                static_cast<uint32_t>(content.size()), state, false) != -1;
}

// Feeds the pieces in order with one state, stopping at the first hit, as a content reader does.
bool findpieces(const search::narrowsearch& m, const std::vector<std::string>& pieces,
                scanstate& state) {
  bool continued = false;
  for (const std::string& p : pieces) {
    if (m.find(reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()), state,
               continued) != -1)
      return true;
    continued = true;
  }
  return false;
}

bool findpieces(const search::narrowsearch& m, const std::vector<std::string>& pieces) {
  scanstate state;
  return findpieces(m, pieces, state);
}

// Matchers that compiled: the test fails with the reason where one did not.
std::unique_ptr<search::narrowsearch> content(int32_t flags, std::string text) {
  search::chosen<search::narrowsearch> c = search::choosecontent(flags, std::move(text));
  EXPECT_TRUE(c.result.ok()) << c.result.message();
  return std::move(c.matcher);
}
std::unique_ptr<search::widesearch> name(int32_t flags, std::u16string pattern) {
  search::chosen<search::widesearch> c = search::choosename(flags, std::move(pattern));
  EXPECT_TRUE(c.result.ok()) << c.result.message();
  return std::move(c.matcher);
}

TEST(translate, TermsEscapesAndAnchors) {
  struct row {
    std::string_view pattern;
    bool wildcard;
    bool anchored;
    std::string_view expected;
  } rows[] = {
      {"*.txt", true, true, "^.*?\\.txt$"},
      {"*.txt;*.doc", true, true, "^((.*?\\.txt)|(.*?\\.doc))$"},
      {"*.txt;*.doc", true, false, "(.*?\\.txt)|(.*?\\.doc)"},
      {"a?c", true, false, "a.c"},
      {"a;b;d", false, false, "(a)|(b)|(d)"},
      // Empty terms are dropped wherever they stand.
      {"x;", false, false, "x"},
      {";x;;y;", false, false, "(x)|(y)"},
      {"*.txt;", true, true, "^.*?\\.txt$"},
      {"file (1)", false, false, "file \\(1\\)"},
      {"a*b?", false, false, "a\\*b\\?"},
      {"$+.[]^{|}()\\", true, false, "\\$\\+\\.\\[\\]\\^\\{\\|\\}\\(\\)\\\\"},
      {"", true, true, "^$"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(search::translate(r.pattern, r.wildcard, r.anchored), r.expected) << r.pattern;
  }
  // A code unit whose low byte is a metacharacter is not one: U+0124 stays as it is.
  EXPECT_EQ(search::translate(u"\u0124*", false, false), u"\u0124\\*");
}

TEST(names, EdgeCases) {
  struct row {
    int32_t flags;
    std::u16string_view pattern;
    std::u16string_view name;
    bool match;
  } rows[] = {
      // Literal: anywhere in the name, A-Z folded.
      {literal, u"report", u"Annual Report.txt", true},
      {literal, u"file (1)", u"my file (1).txt", true},
      {literal, u"file (1)", u"my file 1.txt", false},
      {literal, u"a.c", u"abc", false},
      {literal, u"*", u"abc", false},
      {literal, u"*", u"a*c", true},
      {literal, u"a;b;d", u"xxdxx", true},
      {literal, u"a;b;d", u"ccc", false},
      {literal, u"zzz;", u"anything", false},  // an empty term matches nothing
      {literal, u"zzz;;y", u"xyz", true},
      // A term that could still go on at the end of the name hides no other term found whole.
      {literal, u"reports;port", u"myreport", true},
      {literal, u"xbz;b", u"xb", true},
      {literal, u";zzz", u"zzz", true},
      // Wildcard: the whole name.
      {wildcard, u"*.txt", u"a.TXT", true},
      {wildcard, u"*.txt", u"a.txt.bak", false},
      {wildcard, u"report", u"Annual Report.txt", false},
      {wildcard, u"a?c", u"ac", false},  // '?' is one character, never none
      {wildcard, u"a?c", u"abc", true},
      {wildcard, u"a?c", u"abbc", false},
      {wildcard, u"*.txt;*.doc", u"x.doc", true},
      {wildcard, u"*.txt;*.doc", u"y.txt", true},
      {wildcard, u"*.txt;*.doc", u"z.txt.old", false},
      {wildcard, u"a;b;d", u"d", true},
      {wildcard, u"a;b;d", u"b", true},
      {wildcard, u"a;b;d", u"c", false},
      {wildcard, u"a;b;d", u"ab", false},
      {wildcard, u"*.txt;", u"a.doc", false},
      {wildcard, u"*.txt;", u"a.txt", true},
      {wildcard, u"*.txt;", u"", false},  // the empty term is dropped, not an empty name
      {wildcard, u"??", u"ab", true},
      {wildcard, u"??", u"a", false},
      {wildcard, u"??", u"abc", false},
      {wildcard, u"[a].txt", u"[a].txt", true},
      {wildcard, u"[a].txt", u"a.txt", false},
      {wildcard, u"*", u"", true},
      // Many terms: more than a small DFA workspace holds at once.
      {wildcard, u"*.txt;*.doc;*.jpg;*.png;*.gif;*.bmp;*.tif;*.pdf;*.xls;*.ppt;*.zip;*.mp3",
       u"some.long.file.name.with.dots.MP3", true},
      {literal, u"w00;w01;w02;w03;w04;w05;w06;w07;w08;w09;w10;w11;w12;w13;w14;w15;w16;w17;w18;w19",
       u"aaw1w19", true},
      // Regular expression: unchanged, ';' included, folded.
      {regexp, u"^a.*z$", u"ABZ", true},
      {regexp, u"a;b", u"xa;by", true},
      {regexp, u"a;b", u"a", false},
      {regexp | wildcard, u"^a.*z$", u"abz", true},  // bit 1 wins over bit 2
      // Only ASCII letters fold.
      {literal, u"É", u"é", false},
      {literal, u"é", u"É", false},
      {literal, u"É", u"CAFÉ", true},
      {literal, u"\u0100", u"\u0101", false},
      {regexp, u"[a-z]+", u"ÉÈ", false},
      // Nor do the letters whose folding in Unicode is not one to one, or changes length.
      {literal, u"k", u"\u212A", false},  // Kelvin sign
      {literal, u"\u212A", u"K", false},
      {literal, u"i", u"\u0130", false},  // Turkish dotted capital I
      {literal, u"I", u"\u0131", false},  // and dotless small i
      {literal, u"ss", u"\u00DF", false},
      {literal, u"s", u"\u017F", false},  // long s
      {wildcard, u"*k*", u"x\u212Ax", false},
      // Units whose low byte is an ASCII letter are not that letter.
      {literal, u"a", u"\u0141\u0161", false},
      {literal, u"\u0141", u"\u0161", false},
      {wildcard, u"?", u"\u0141", true},
      // '?' is one UTF-16 unit: a character beyond the BMP takes two.
      {wildcard, u"a?c", u"a\U0001F600c", false},
      {wildcard, u"a??c", u"a\U0001F600c", true},
      {literal, u"\U0001F600", u"x\U0001F600", true},
      {literal, u"\xD83D", u"a\U0001F600", true},  // half of a pair, found as a unit
      {wildcard, u"*\xDE00", u"\U0001F600", true},
      // A line feed is matched by neither '?' nor '*', but "$" matches before a last one.
      {wildcard, u"a?c", u"a\nc", false},
      {wildcard, u"a*c", u"a\nc", false},
      {wildcard, u"*.txt", u"a.txt\n", true},
      {wildcard, u"a*", u"a\n", true},
      {wildcard, u"a?", u"a\n", false},
      {wildcard, u"*", u"\n", true},
      {wildcard, u"*", u"\n\n", false},
      {wildcard, u"a\n*", u"a\nb", true},  // a line feed in the pattern matches one
      {literal, u"a\nb", u"xa\nbx", true},
      {literal, std::u16string_view(u"a\0b", 3), std::u16string_view(u"xa\0b", 4), true},
      // Pieces between '*' found in order, leftmost first; head and tail at the ends.
      {wildcard, u"ab*ab*ab", u"abab", false},
      {wildcard, u"ab*ab*ab", u"ababab", true},
      {wildcard, u"a*b?d*e", u"aXbYdZe", true},
      {wildcard, u"a*b?d*e", u"abde", false},
      {wildcard, u"**a**", u"xxAxx", true},
      {wildcard, u"*a*a*a*", u"aa", false},
  };
  for (const row& r : rows) {
    auto m = name(r.flags, u16(r.pattern));
    ASSERT_TRUE(m);
    EXPECT_EQ(findname(*m, r.name), r.match)
        << "flags " << r.flags << " pattern #" << (&r - rows) << " name length " << r.name.size();
  }
}

// A name in pieces: a term found whole in the last piece counts though another term is still
// open at its end, whether or not the pieces before could have gone on into it.
TEST(names, ATermFoundInALaterPieceIsFound) {
  auto m = name(literal, u"abc;b");
  ASSERT_TRUE(m);
  const std::u16string pieces[][2] = {{u"x", u"ab"}, {u"a", u"ab"}, {u"", u"ab"}};
  for (const auto& p : pieces) {
    scanstate state;
    EXPECT_EQ(m->find(p[0].data(), uint32_t(p[0].size()), state, false), -1);
    EXPECT_NE(m->find(p[1].data(), uint32_t(p[1].size()), state, true), -1) << (&p - pieces);
  }
}

TEST(content, EdgeCases) {
  struct row {
    int32_t flags;
    std::string_view pattern;
    std::string_view content;
    bool match;
  } rows[] = {
      {literal, "report", "Annual Report", false},  // content is case-sensitive
      {literal, "report", "annual report 2019", true},
      {literal, "needle", "hay\nhay needle hay", true},
      {literal, "a;b;d", "xxd", true},
      {literal, "zz;", "anything", false},
      {literal, "a.c", "abc", false},
      {wildcard, "*.txt", "see a.txt.bak here", true},  // not anchored, unlike names
      {wildcard, "foo*bar", "foo and bar", true},
      {wildcard, "foo*bar", "foo\nbar", false},  // a wildcard never spans a line
      {wildcard, "foo?bar", "foo\nbar", false},
      {wildcard, "q;", "anything", false},
      {wildcard, "q;;b?d", "abcd", true},
      {wildcard, "a;b;d", "ccd", true},
      {regexp, "abc", "ABC", false},
      {regexp, "^a.*z$", "ABZ", false},
      {regexp, "^a.*z$", "abz", true},
      {literal, "\xC9", "\xE9", false},  // Latin-1 bytes compare exactly
      {literal, "\xC9", "caf\xC9", true},
      {literal, std::string_view("a\0b", 3), std::string_view("xa\0b", 4), true},
      // A term still open at the end must not hide another found whole after its start.
      {literal, "reports;port", "myreport", true},
      {literal, "reports;port", "a myreport", true},
      {literal, "abcd;bc;zz", "xabc", true},
      {wildcard, "rep*s;port", "myreport", true},
      {regexp, "reports|port", "myreport", true},
      {regexp, "reports|portx", "myreport", false},
  };
  for (const row& r : rows) {
    auto m = content(r.flags, std::string(r.pattern));
    ASSERT_TRUE(m);
    EXPECT_EQ(findcontent(*m, r.content), r.match)
        << "flags " << r.flags << " pattern " << r.pattern << " content " << r.content;
  }
}

// A pattern that cannot be used says so with PCRE2's reason and where, names and content
// alike; also what compiles but the DFA matcher cannot run, which it would otherwise only meet
// part-way through a search (or never). The matcher then finds nothing.
TEST(matchers, InvalidPatternsSayWhyAndWhere) {
  struct row {
    std::string pattern;
    std::string reason;  // part of the message
    size_t offset;
  } rows[] = {
      {"(", "missing closing parenthesis", 1},
      {"ab[z-a]", "range out of order", 5},
      {"x(a)\\1", "back-reference", 4},
      {"x(?<n>a)\\k<n>", "back-reference", 8},
      {"(a)?(?(1)b|c)", "condition on a group", 4},
      {"ab\\Kc", "\\K is not supported", 2},
      {"a(*COMMIT)b", "backtracking verb", 1},
      {"a(*:mark)b", "backtracking verb", 1},
      {"(*ACCEPT)", "backtracking verb", 0},
      {"(?x:#c\n)#(*COMMIT)", "backtracking verb", 9},  // '#' is a comment only under (?x)
      {std::string(60000, '('), "too deeply nested", 251},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.pattern.substr(0, 20));
    const std::string where = "at offset " + std::to_string(r.offset);
    search::regex content;
    status c = content.compile(r.pattern);
    EXPECT_EQ(c.code(), statuscode::badpattern);
    EXPECT_NE(c.message().find(r.reason), std::string::npos) << c.message();
    EXPECT_NE(c.message().find(where), std::string::npos) << c.message();
    EXPECT_FALSE(findcontent(content, r.pattern));
    EXPECT_FALSE(findcontent(content, "xaab"));

    search::chosen<search::widesearch> name =
        search::choosename(regexp, std::u16string(r.pattern.begin(), r.pattern.end()));
    const status& n = name.result;
    EXPECT_EQ(name.matcher, nullptr);
    EXPECT_EQ(n.code(), statuscode::badpattern);
    EXPECT_NE(n.message().find(r.reason), std::string::npos) << n.message();
    EXPECT_NE(n.message().find(where), std::string::npos) << n.message();

    // The other kinds escape every metacharacter: the same text is a valid wildcard or literal.
    if (r.pattern.size() > 100) continue;
    for (int32_t kind : {literal, wildcard}) {
      auto m = search::content(kind, r.pattern);
      ASSERT_TRUE(m) << kind;
      EXPECT_TRUE(findcontent(*m, "--" + r.pattern + "--")) << kind;
    }
  }
  // What the DFA matcher can run compiles: atomic groups, recursion, conditions on a
  // lookahead, (*FAIL), a class, a quoted run or a comment that holds the characters of a verb.
  for (const char* good :
       {"(?>a+)b", "(a|b(?1))", "(?(?=a)ab|cd)", "a(*F)|b", "[(*COMMIT)]", "\\Q(*ACCEPT)\\E",
        "a\\\\Kb", "a(?#(*COMMIT \\K)b", "(?x) a # (*COMMIT) \\1\n b"}) {
    search::regex m;
    status c = m.compile(good);
    EXPECT_TRUE(c.ok()) << good << ": " << c.message();
  }
  // A literal too long for PCRE2 says so, without an offset into its translation.
  const status big = search::choosename(literal, std::u16string(60000, u'(')).result;
  EXPECT_EQ(big.code(), statuscode::toolarge);
  EXPECT_EQ(big.message(), "pattern too large (regular expression is too large)");
  // Nothing compiled at all matches nothing.
  search::glob empty;
  EXPECT_FALSE(findcontent(empty, "x"));
}

// A list of nothing but empty terms names nothing: refused, rather than matching every name or
// none without a word.
TEST(matchers, OnlyEmptyTermsAreRefused) {
  for (const char* pattern : {";", ";;", ";;;"}) {
    for (int32_t kind : {literal, wildcard}) {
      SCOPED_TRACE(std::string(pattern) + " kind " + std::to_string(kind));
      search::chosen<search::widesearch> name =
          search::choosename(kind, std::u16string(pattern, pattern + strlen(pattern)));
      EXPECT_EQ(name.matcher, nullptr);
      EXPECT_EQ(name.result.code(), statuscode::badpattern);
      EXPECT_NE(name.result.message().find("';'"), std::string::npos) << name.result.message();
      search::chosen<search::narrowsearch> content = search::choosecontent(kind, pattern);
      EXPECT_EQ(content.matcher, nullptr);
      EXPECT_EQ(content.result.code(), statuscode::badpattern);
    }
  }
  // Literally, in a regular expression.
  auto m = name(regexp, u";");
  ASSERT_TRUE(m);
  EXPECT_TRUE(findname(*m, u"a;b"));
}

TEST(matchers, EmptyPatternGivesNoMatcher) {
  for (const auto& c :
       {search::choosename(literal, u"").result, search::choosecontent(wildcard, "").result})
    EXPECT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(search::choosename(literal, u"").matcher, nullptr);
  EXPECT_EQ(search::choosecontent(wildcard, "").matcher, nullptr);
}

TEST(pieces, MatchAcrossPieces) {
  struct row {
    int32_t flags;
    std::string pattern;
    std::vector<std::string> pieces;
    bool match;
  } rows[] = {
      {literal, "needle", {"hay nee", "dle hay"}, true},
      {literal, "needle", {"hay n", "e", "e", "d", "l", "e"}, true},
      {literal, "needle", {"hay nee", "dlx needle"}, true},  // open match fails, new one found
      {literal, "needle", {"hay n", "needle"}, true},        // new one at the piece's start
      {literal, "aab", {"xaa", "ab"}, true},                 // overlaps the open match
      {literal, "abab", {"xaba", "b"}, true},
      {literal, "needle", {"hay nee", "", "dle"}, true},  // an empty piece in between
      {literal, "needle", {"hay nee", "dl"}, false},      // still open at the end
      {literal, "reports;port", {"my", "report"}, true},  // open at the end, another whole
      {literal, "reports;port", {"myre", "port"}, true},
      {literal, "reports;port", {"myrepo", "rt"}, true},  // the other whole in the window
      {literal, "reports;port", {"myrepo", "rt and more"}, true},
      {wildcard, "foo*bar", {"foo xx", "yy bar"}, true},
      {wildcard, "foo*bar", {"foo x\n", "bar"}, false},
      {wildcard, "foo*bar", {"foo x", "\nbar"}, false},
      {wildcard, "foo*bar", {"foo x", "\nfoo", " bar"}, true},
      {regexp, "(?<=x)abc", {"zzxa", "bc"}, true},  // lookbehind into the earlier piece
      {regexp, "(?<=x)abc", {"zzya", "bc"}, false},
      {regexp, "^abc", {"ab", "c"}, true},
      {regexp, "^abc", {"zz", "abc"}, false},  // a later piece does not begin the content
      {regexp, "^abc", {"zab", "c"}, false},
  };
  for (const row& r : rows) {
    auto m = content(r.flags, r.pattern);
    ASSERT_TRUE(m);
    EXPECT_EQ(findpieces(*m, r.pieces), r.match)
        << "pattern " << r.pattern << " row " << (&r - rows);
  }
}

TEST(pieces, LongOpenMatches) {
  auto m = content(wildcard, "foo*bar");
  const std::string run(6000, 'x');
  // Open longer than the bridge: carried by restart.
  EXPECT_TRUE(findpieces(*m, {"foo" + run, run + "bar"}));
  EXPECT_FALSE(findpieces(*m, {"foo" + run, run + "\nbar"}));
  EXPECT_TRUE(findpieces(*m, {"foo" + run, run + "\nfoo bar"}));
  EXPECT_TRUE(findpieces(*m, {"foo" + run, run, run + "bar"}));
  // Short open match, long next piece: followed past the window.
  EXPECT_TRUE(findpieces(*m, {"xx foo", run + "bar"}));
  EXPECT_FALSE(findpieces(*m, {"xx foo", run + "\nbar"}));
  EXPECT_TRUE(findpieces(*m, {"xx foo", run + "\nfoo bar"}));
  // The open match stays open through the piece while another term completes in it.
  auto two = content(wildcard, "foo*bar;zed");
  EXPECT_TRUE(findpieces(*two, {"foo" + run, run + "zed" + "xx"}));
  EXPECT_TRUE(findpieces(*two, {"xx foo", run + "zed" + "xx"}));

  // "$" must not match where the window is cut. The window holds the open "ab" and the
  // piece's head up to the bridge's size, so this piece puts a 'c' exactly at its end.
  auto end = content(regexp, "ab.*?c$");
  const std::string head(scanstate::bridgebytes - 2 - 1, 'x');
  EXPECT_FALSE(findpieces(*end, {"ab", head + "cyyy"}));
  EXPECT_TRUE(findpieces(*end, {"ab", head + "c"}));
  EXPECT_TRUE(findpieces(*end, {"ab", head + "cyyyc"}));
}

TEST(pieces, NoCarryBetweenSubjects) {
  auto m = content(literal, "needle");
  scanstate state;
  EXPECT_FALSE(findpieces(*m, {"hay nee"}, state));
  EXPECT_TRUE(state.partial);
  // The next file starts with the open match's rest; it must not complete it.
  EXPECT_FALSE(findpieces(*m, {"dle"}, state));
  EXPECT_FALSE(state.partial);
  // Nor may a long open match (carried by restart) complete in the next file.
  auto w = content(wildcard, "foo*bar");
  EXPECT_FALSE(findpieces(*w, {"foo" + std::string(5000, 'x')}, state));
  EXPECT_TRUE(state.partial);
  EXPECT_FALSE(findpieces(*w, {"bar"}, state));
}

// Piecewise search must agree with searching the whole content at once, for any cut.
TEST(pieces, AgreesWithWholeContent) {
  std::mt19937 random(12345);
  auto pick = [&](std::string_view from, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(from[random() % from.size()]);
    return s;
  };
  int matched = 0;
  for (int i = 0; i < 4000; i++) {
    int32_t flags = (i % 2) ? wildcard : literal;
    std::string pattern = pick(flags == wildcard ? "aab*?;" : "aab;", 1 + random() % 5);
    std::string whole = pick("aab\n", 1 + random() % 40);
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < whole.size()) {
      size_t n = 1 + random() % 6;
      pieces.push_back(whole.substr(at, n));
      at += n;
    }
    search::chosen<search::narrowsearch> c = search::choosecontent(flags, pattern);
    if (pattern.find_first_not_of(';') == std::string::npos) {
      EXPECT_EQ(c.result.code(), statuscode::badpattern);  // no term: refused
      continue;
    }
    const std::unique_ptr<search::narrowsearch>& m = c.matcher;
    ASSERT_TRUE(m) << c.result.message();
    bool expected = findcontent(*m, whole);
    if (flags == literal) {
      // A literal list holds when the content holds any of its terms.
      bool any = false;
      for (size_t from = 0; from <= pattern.size();) {
        size_t stop = std::min(pattern.find(';', from), pattern.size());
        if (stop > from && whole.find(pattern.substr(from, stop - from)) != std::string::npos)
          any = true;
        from = stop + 1;
      }
      ASSERT_EQ(expected, any) << "pattern " << pattern << " content " << whole;
    }
    matched += expected;
    ASSERT_EQ(findpieces(*m, pieces), expected) << "pattern " << pattern << " content " << whole;
  }
  EXPECT_GT(matched, 500);
  EXPECT_LT(matched, 3500);
}

// Literal and wildcard name patterns give what the DFA gives their translation, on names made of
// the units where a fast search could go wrong: letters that fold and letters that do not
// (Kelvin sign, Turkish i, long s, sharp s), units whose low byte is a letter, surrogates paired
// and lone, line feeds, NUL; in one piece and in pieces, short and past the bridge.
TEST(names, LiteralsAndWildcardsAgreeWithTheDFA) {
  static const char16_t units[] = {u'a',      u'A',      u'b',      u'B',      u'k',
                                   u'K',      u'i',      u'I',      u's',      u'.',
                                   u' ',      u'\n',     u'\0',     u'\u212A', u'\u0130',
                                   u'\u0131', u'\u017F', u'\u00DF', u'\u0141', u'\u0161',
                                   u'\xD83D', u'\xDE00', u'\xFFFF', u'\u00C9', u'\u00E9'};
  std::mt19937 random(20270104);
  auto pick = [&](size_t n, bool pattern) {
    std::u16string s;
    for (size_t i = 0; i < n; i++) {
      const unsigned r = random() % 40;
      if (pattern && r < 7) {
        s.push_back(u"*?*;(\\*"[r]);
      } else if (!pattern && r < 3) {  // a pair that folds, to find
        s.append(u"aB");
      } else {
        s.push_back(units[random() % std::size(units)]);
      }
    }
    return s;
  };
  int found = 0, compared = 0;
  for (int i = 0; i < 3000; i++) {
    const int32_t flags = (i % 2) ? wildcard : literal;
    const std::u16string pattern = pick(random() % 9, true);
    search::namediff check(flags, pattern);
    ASSERT_EQ(check.compiled(), "") << "pattern #" << i;
    for (int j = 0; j < 20; j++) {
      // Mostly short names; a few longer than the bridge holds.
      const size_t length = (j == 19) ? 2030 + random() % 100 : random() % 24;
      std::u16string name = pick(length, false);
      // The pattern's own units: more hits, at the start or past the bridge at the end.
      if (j % 4 == 0) name = pattern + name;
      std::vector<size_t> cuts;
      for (size_t at = 0; (at += 1 + random() % (length > 100 ? 700 : 5)) < name.size();)
        cuts.push_back(at);
      if (j == 19) {
        // Without line feeds, which no wildcard crosses, and cut inside the pattern's units.
        std::replace(name.begin(), name.end(), u'\n', u' ');
        name += pattern;
        while (!cuts.empty() && cuts.back() + 2 >= name.size()) cuts.pop_back();
        if (name.size() > 2) cuts.push_back(name.size() - 2);
      }
      ASSERT_EQ(check.compare(name, cuts), "") << "pattern #" << i << " name #" << j;
      search::scanstate state;
      auto m = search::choosename(flags, pattern).matcher;
      found += m && m->find(name.data(), uint32_t(name.size()), state, false) != -1;
      ++compared;
    }
  }
  // The names found and the names not found both have to be many for the check to mean much.
  EXPECT_GT(found, compared / 20);
  EXPECT_LT(found, compared - compared / 20);
}

// One compiled matcher of each family, used by several threads at once, each with its own state.
TEST(matchers, SharedAcrossThreads) {
  auto names = name(wildcard, u"*.txt;*.doc;a?c");
  auto text = content(literal, "needle");
  std::vector<std::u16string> subjects;
  std::vector<bool> expectednames;
  for (int i = 0; i < 500; i++) {
    std::u16string n = u"file" + std::u16string(i % 7, u'x');
    n += (i % 3 == 0) ? u".TXT" : (i % 3 == 1) ? u".doc.bak" : u".doc";
    subjects.push_back(n);
    expectednames.push_back(findname(*names, n));
  }
  std::vector<std::string> hay;
  std::vector<bool> expectedtext;
  for (int i = 0; i < 200; i++) {
    std::string s(100 + i, 'h');
    if (i % 4 == 0) s.replace(50 + i / 2, 6, "needle");
    hay.push_back(s);
    expectedtext.push_back(findcontent(*text, s));
  }
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; round++) {
        for (size_t i = 0; i < subjects.size(); i++) {
          if (findname(*names, subjects[i]) != expectednames[i]) wrong++;
        }
        for (size_t i = 0; i < hay.size(); i++) {
          // Cut at a different place per thread so the open matches differ.
          size_t cut = (i * 7 + t * 13) % hay[i].size();
          if (findpieces(*text, {hay[i].substr(0, cut), hay[i].substr(cut)}) != expectedtext[i])
            wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// A pattern that compiles but keeps more alternatives open than the workspace holds: its "no
// match" is no answer, so the state says the find could not complete, and the search's
// failures say why; a literal too long to compile says so, not where.
TEST(matchers, MatchesThatCannotCompleteAreSaid) {
  auto name = search::name(regexp, u"(.?){45}report");
  ASSERT_TRUE(name);
  const std::u16string subject = u"a fairly ordinary name of a report.txt";
  scanstate state;
  EXPECT_EQ(name->find(subject.data(), uint32_t(subject.size()), state, false), -1);
  EXPECT_NE(state.failure, 0);
  search::matchfailures failures;
  EXPECT_TRUE(failures.result().ok());
  scanstate fine;
  failures.note(fine);
  EXPECT_TRUE(failures.result().ok());
  failures.note(state);
  EXPECT_EQ(failures.result().code(), statuscode::unmatched);
  EXPECT_NE(failures.result().message().find("workspace"), std::string::npos)
      << failures.result().message();

  auto body = content(regexp, "(.?){45}report");
  ASSERT_TRUE(body);
  scanstate piece;
  const std::string text = "plain text with a report in it";
  EXPECT_EQ(body->find(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), piece,
                       false),
            -1);
  EXPECT_NE(piece.failure, 0);
  // an ordinary pattern leaves it clear
  auto plain = search::name(literal, u"report");
  ASSERT_TRUE(plain);
  scanstate clear;
  EXPECT_NE(plain->find(subject.data(), uint32_t(subject.size()), clear, false), -1);
  EXPECT_EQ(clear.failure, 0);

  for (int32_t flags : {literal, wildcard}) {
    status outcome = search::choosename(flags, std::u16string(40000, u'a')).result;
    EXPECT_EQ(outcome.code(), statuscode::toolarge) << flags;
    EXPECT_EQ(outcome.message().rfind("pattern too large", 0), 0u) << outcome.message();
    outcome = search::choosecontent(flags, std::string(40000, 'a')).result;
    EXPECT_EQ(outcome.code(), statuscode::toolarge) << flags;
  }
}

}  // namespace

namespace {

using runtime::cancelflag;

// Hostile text for the costly patterns: lower-case words, no Z, no q.
std::string prose(size_t bytes) {
  std::string s(bytes, ' ');
  static const char words[] = "the budget of a call bounds what a pattern may cost ";
  for (size_t i = 0; i < bytes; ++i) s[i] = words[i % (sizeof words - 1)];
  return s;
}

// A content pattern that costs tens of microseconds a byte ends at its call's budget, mid-way
// through a piece far larger than the budget lets it finish; so does a name pattern over
// many names. Each call's time is its own.
TEST(budget, CostlyPatternsEndAtTheCallsBudget) {
  auto content = search::content(regexp, "(.?.?){24}zzqq");
  ASSERT_TRUE(content);
  const std::string text = prose(size_t(8) << 20);  // hours of matching for this pattern
  cancelflag call;
  call.setbudget(200'000'000);  // 0.2 s
  bool matched = true, stopped = false;
  {
    runtime::meter cost(&call);
    scanstate state;
    bool continued = false;
    matched = search::findsliced(*content, reinterpret_cast<const uint8_t*>(text.data()),
                                 uint32_t(text.size()), state, continued, stopped);
  }
  EXPECT_FALSE(matched);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(call.spent());
  EXPECT_TRUE(call.isset());
  // stopped within a tick or two of the budget, not at the end of the piece
  EXPECT_LT(call.used(), 3'000'000'000u) << call.used();

  auto name = search::name(regexp, u"([0-9]*){25}z");
  ASSERT_TRUE(name);
  cancelflag other;
  other.setbudget(100'000'000);
  const std::u16string subject = u"20231107 0815 4711 1234567890 scan 0042.tif";
  size_t tested = 0;
  {
    runtime::meter cost(&other);
    for (; tested < 10'000'000 && !other.isset(); ++tested) {
      ASSERT_TRUE(runtime::meter::worked(subject.size()) || other.isset());
      findname(*name, subject);
    }
  }
  EXPECT_TRUE(other.spent());
  EXPECT_LT(tested, 10'000'000u);
  EXPECT_FALSE(call.used() == 0 || other.used() == 0);

  // without a budget nothing is spent, and a cheap pattern runs through the same text
  cancelflag free;
  auto cheap = search::content(literal, "bounds what");
  {
    runtime::meter cost(&free);
    scanstate state;
    bool continued = false;
    stopped = false;
    EXPECT_TRUE(search::findsliced(*cheap, reinterpret_cast<const uint8_t*>(text.data()),
                                   uint32_t(text.size()), state, continued, stopped));
  }
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(free.spent());
}

// A lookahead at every character of every open alternative goes past the matcher's own limit
// on a single slice: the match could not complete, and the search says it cost too much.
TEST(budget, TheMatchersLimitsEndAsOverBudget) {
  auto content = search::content(regexp, "((?=.*q).?){20}ZZ");
  ASSERT_TRUE(content);
  // a q on every line: the lookahead succeeds everywhere and every alternative stays open
  std::string text(search::slicebytes, ' ');
  static const char alphabet[] = "abcdefghij klmnopqrstuvwxyz\n";
  for (size_t i = 0; i < text.size(); ++i) text[i] = alphabet[i % (sizeof alphabet - 1)];
  scanstate state;
  bool continued = false, stopped = false;
  EXPECT_FALSE(search::findsliced(*content, reinterpret_cast<const uint8_t*>(text.data()),
                                  uint32_t(text.size()), state, continued, stopped));
  EXPECT_FALSE(stopped);
  EXPECT_NE(state.failure, 0);
  search::matchfailures failures;
  failures.note(state);
  EXPECT_EQ(failures.result().code(), statuscode::overbudget) << failures.result().message();
}

// A match across slices is found as one across pieces is: a text that straddles every slice
// boundary of a long piece, and one that begins in the piece's last slice.
TEST(budget, MatchesSpanSlices) {
  auto content = search::content(regexp, "needle[0-9]+haystack");
  ASSERT_TRUE(content);
  for (size_t at :
       {search::slicebytes - 3, 3 * search::slicebytes - 10, 5 * search::slicebytes - 1}) {
    std::string text = prose(5 * search::slicebytes + 100);
    text.replace(at, 20, "needle12345haystack!");
    scanstate state;
    bool continued = false, stopped = false;
    EXPECT_TRUE(search::findsliced(*content, reinterpret_cast<const uint8_t*>(text.data()),
                                   uint32_t(text.size()), state, continued, stopped))
        << at;
  }
}

// A cancel set while a costly pattern is being matched against one large piece ends the
// match within a slice or so: observed from the call's side once the meter has charged time.
TEST(budget, ACancelStopsAContentMatchPromptly) {
  auto content = search::content(regexp, "([a-z]*){25}Z");
  ASSERT_TRUE(content);
  const std::string text = prose(size_t(64) << 20);
  cancelflag call;
  std::atomic<bool> stopped{false};
  std::promise<void> ended;
  std::thread worker([&] {
    runtime::meter cost(&call);
    scanstate state;
    bool continued = false, stop = false;
    search::findsliced(*content, reinterpret_cast<const uint8_t*>(text.data()),
                       uint32_t(text.size()), state, continued, stop);
    stopped = stop;
    ended.set_value();
  });
  // under way: the meter has charged the call some time
  const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (call.used() == 0 && std::chrono::steady_clock::now() < give) std::this_thread::yield();
  ASSERT_GT(call.used(), 0u);
  call.set();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);
  worker.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(call.spent());
}

}  // namespace

}  // namespace search
