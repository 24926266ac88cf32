#include "engine/search/indexsearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/index/indexfixture_test.h"
#include "engine/ntfs/paths.h"
#include "engine/search/matcher.h"

namespace search {

namespace {

// Names chosen for the traps of a byte scan: letters whose bytes differ from others only in
// bit 5 ('@' and '`', '[' and '{'), letters beyond A-Z that must not fold, quotes, surrogates,
// and lengths that put matches across 16-byte blocks and at the arena's end.
const std::vector<std::u16string> names = {
    u"report.txt",
    u"REPORT.TXT",
    u"Quarterly Report 2021.docx",
    u"a@b",
    u"a`b",
    u"[draft]",
    u"{draft}",
    u"caf\u00e9.txt",
    u"CAF\u00c9.TXT",
    u"it's mine.txt",
    u"IMG_0412.JPG",
    u"img_20190311_093512.jpg",
    u"\U0001F600.png",
    u"lone\xD800.bin",
    u"\u6587\u6863.docx",
    u"abcdefghijklmnopqrstuvwxyz0123456789 report tail",
    u"x",
    u"repor",
    u"eport.txt",
    u"a;b",
    u"zz report",
};

struct searchcase {
  std::u16string pattern;
  int32_t flags;
};

const searchcase cases[] = {
    {u"report", 0},
    {u"REPORT", 0},
    {u"Report.t", 0},
    {u"@", 0},
    {u"`", 0},
    {u"[d", 0},
    {u"{D", 0},
    {u"\u00e9", 0},
    {u"\u00c9", 0},
    {u"'s m", 0},
    {u"it's", 0},
    {u"x", 0},
    {u"tail", 0},
    {u"a;b", 0},
    {u"report;img", 0},
    {u"\U0001F600", 0},
    {u"\xD800", 0},
    {u"", 0},
    {u"*.jpg", flagwildcard},
    {u"IMG_????.JPG", flagwildcard},
    {u"*report*", flagwildcard},
    {u"*", flagwildcard},
    {u"?", flagwildcard},
    {u"*.txt;*.png", flagwildcard},
    {u"it's*", flagwildcard},
    {u"^img_\\d+", flagregex},
    {u"report$", flagregex},
    {u"[@`]", flagregex},
};

// The index gives the records whose names the matcher of the same pattern passes, one by one.
TEST(indexsearch, findsWhatTheMatcherFindsNameByName) {
  indexes::nametable table;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each record first had a name every pattern finds: its garbage must not be reported.
    table.add(16 + i, 5, 0, 0, u"report it's IMG_0000.JPG @ [ \u00e9");
    table.rename(16 + i, names[i]);
  }
  for (const searchcase& c : cases) {
    std::unique_ptr<widesearch> test;
    if (!c.pattern.empty()) {
      chosen<widesearch> compiled = choosename(c.flags, c.pattern);
      ASSERT_TRUE(compiled.result.ok()) << compiled.result.message();
      test = std::move(compiled.matcher);
    }
    std::vector<uint32_t> expect;
    for (size_t i = 0; i < names.size(); ++i) {
      scanstate state;
      if (!test || test->find(names[i].data(), uint32_t(names[i].size()), state, false) != -1)
        expect.push_back(uint32_t(16 + i));
    }
    const literalkey key = keyof(c.pattern, c.flags);
    EXPECT_EQ(matching(table, test.get(), key, nullptr), expect)
        << "pattern #" << (&c - cases) << " flags " << c.flags << " key " << key.bytes;
  }
}

// A name the matcher could not test to the end is noted, so that the search says its results
// may not be all rather than that nothing matched.
TEST(indexsearch, namesThatCannotBeMatchedAreNoted) {
  indexes::nametable table;
  for (size_t i = 0; i < names.size(); ++i) table.add(16 + i, 5, 0, 0, names[i]);
  chosen<widesearch> compiled = choosename(flagregex, u"(.?){45}report");
  ASSERT_TRUE(compiled.result.ok()) << compiled.result.message();
  std::unique_ptr<widesearch> test = std::move(compiled.matcher);
  matchfailures failures;
  matching(table, test.get(), keyof(u"(.?){45}report", flagregex), nullptr, &failures);
  EXPECT_EQ(failures.result().code(), statuscode::unmatched);
  matchfailures none;
  test = choosename(flagregex, u"report$").matcher;
  matching(table, test.get(), keyof(u"report$", flagregex), nullptr, &none);
  EXPECT_TRUE(none.result().ok()) << none.result().message();
}

TEST(indexsearch, keysAreLiteralsEveryMatchContains) {
  struct {
    std::u16string pattern;
    int32_t flags;
    std::string bytes;
    bool decides;
  } const table[] = {
      {u"Report", 0, "report", true},
      {u"IMG_????.JPG", flagwildcard, "img_", false},  // the first of the longest runs
      {u"*.jpeg", flagwildcard, ".jpeg", false},
      {u"caf\u00c9", 0, "caf\xc3\x89", true},  // only A-Z fold
      {u"a;b", 0, "", false},                  // several terms: no key
      {u"*?*", flagwildcard, "", false},
      {u"report", flagregex, "", false},
      {u"x\xDC00", 0, "", false},
  };
  for (const auto& c : table) {
    const literalkey key = keyof(c.pattern, c.flags);
    EXPECT_EQ(key.bytes, c.bytes);
    EXPECT_EQ(key.decides, c.decides && !c.bytes.empty());
  }
}

TEST(indexsearch, findallSeesEveryOffsetAcrossBlocks) {
  // Occurrences at every alignment, up to the last byte, in a text longer than several blocks.
  std::string text;
  std::vector<size_t> expect;
  for (size_t i = 0; i < 90; ++i) {
    text += std::string(i % 17, 'z');
    expect.push_back(text.size());
    text += (i % 2) ? "Ab" : "aB";
  }
  std::vector<size_t> got;
  findall(text, "ab", [&](size_t at) {
    got.push_back(at);
    return at + 1;
  });
  EXPECT_EQ(got, expect);
  got.clear();
  findall(text, "a", [&](size_t at) {
    got.push_back(at);
    return at + 2;
  });
  EXPECT_EQ(got, expect);
}

// Keeps the paths an index search sends.
struct collected final : forwarder {
  std::vector<std::u16string> paths;
  bool onresult(const message& m) override {
    paths.emplace_back(m.path());
    return true;
  }
  bool onprogress(int64_t, int64_t) override { return true; }
};

class indexedsearch : public indexes::indexedvolume {
 protected:
  std::vector<std::u16string> search(std::u16string_view pattern, int32_t flags,
                                     std::u16string_view scope = u"C:") {
    collected to;
    outcome out = indexsearch(to, serial_, scope, pattern, flags | flagindex);
    EXPECT_TRUE(out.ran && out.result.ok()) << out.result.message();
    return to.paths;
  }
};

// Paths are put together through the parents, as the MFT search shows them; without
// flagallrows the lowest record numbers come, at most indexrows of them.
TEST_F(indexedsearch, pathsComeThroughTheParentsAndTheRowsAreLimited) {
  indexes::init();
  std::vector<indexes::indexentry> rows = {
      {40, 5, 1, 0, u"docs"},    {41, 40, 1, 0, u"deep"},
      {42, 41, 1, 0, u"x.txt"},  {43, 999, 1, 0, u"lost.txt"},  // its folder is not in the index
      {44, 40, 1, 0, u"deeper"},  // a name that begins with its sibling's
      {45, 44, 1, 0, u"y.txt"},
  };
  for (uint64_t r = 100; r < 250; ++r) {
    std::u16string name = u"f000.log";
    name[1] = char16_t(u'0' + r / 100 % 10);
    name[2] = char16_t(u'0' + r / 10 % 10);
    name[3] = char16_t(u'0' + r % 10);
    rows.push_back({r, 41, 1, 0, name});
  }
  ASSERT_TRUE(build(rows, true)) << log();
  EXPECT_EQ(search(u"X.TXT", searchservice::flagallrows),
            std::vector<std::u16string>{u"C:\\docs\\deep\\x.txt"});
  EXPECT_EQ(search(u"lost", searchservice::flagallrows),
            std::vector<std::u16string>{u"C:<unknown>\\lost.txt"});
  const std::vector<std::u16string> some = search(u".log", 0);
  ASSERT_EQ(some.size(), size_t(searchservice::indexrows));
  EXPECT_EQ(some.front(), u"C:\\docs\\deep\\f100.log");
  EXPECT_EQ(some.back(), u"C:\\docs\\deep\\f199.log");
  EXPECT_EQ(search(u"*.log", flagwildcard | searchservice::flagallrows).size(), 150u);
  // A folder in the path keeps itself and the paths below it, whole names compared, as in the
  // MFT search; the row limit counts what is kept.
  EXPECT_EQ(search(u"x.txt", 0, u"c:\\DOCS\\deep"),
            std::vector<std::u16string>{u"c:\\docs\\deep\\x.txt"});
  EXPECT_TRUE(search(u"x.txt", 0, u"C:\\docs\\other").empty());
  EXPECT_EQ(search(u"deep", searchservice::flagallrows, u"C:\\docs\\deep"),
            std::vector<std::u16string>{u"C:\\docs\\deep"});
  EXPECT_EQ(search(u".txt", searchservice::flagallrows, u"C:\\docs\\deep\\"),
            std::vector<std::u16string>{u"C:\\docs\\deep\\x.txt"});
  EXPECT_EQ(search(u"y.txt", searchservice::flagallrows, u"C:\\docs\\deeper"),
            std::vector<std::u16string>{u"C:\\docs\\deeper\\y.txt"});
  EXPECT_TRUE(search(u"", searchservice::flagallrows, u"C:\\docs\\dee").empty());
  EXPECT_TRUE(search(u"", searchservice::flagallrows, u"C:\\docs\\deep\\f1").empty());
  EXPECT_EQ(search(u"", 0, u"C:\\docs\\deep").size(), size_t(searchservice::indexrows));
}

// A loop of folders (as a damaged journal can make) never reaches the root: each of its
// folders, and what hangs below it, gets the one marker "<unknown>", however the search meets
// them; a chain from the root past the longest path gets "<too long>" from the folder that
// crosses it down. Each folder is climbed through once, so a loop of 100,000 costs little.
TEST_F(indexedsearch, loopsAreUnknownAndChainsPastTheLongestPathTooLong) {
  indexes::init();
  constexpr uint64_t loop = 100000, first = 1000;
  std::vector<indexes::indexentry> rows;
  for (uint64_t r = first; r < first + loop; ++r)
    rows.push_back({r, r + 1 < first + loop ? r + 1 : first, 1, 0, u"loop"});
  rows.push_back({first + loop, first + loop / 2, 1, 0, u"below"});
  // 2,000 folders of 20 units: the path crosses the longest one at about 1,560 deep.
  const std::u16string twenty(20, u'd');
  constexpr uint64_t chain = 200000, depth = 2000;
  for (uint64_t r = chain; r < chain + depth; ++r)
    rows.push_back({r, r == chain ? 5 : r - 1, 1, 0, twenty});
  ASSERT_TRUE(build(rows, true)) << log();
  const std::vector<std::u16string> looped = search(u"loop", searchservice::flagallrows);
  ASSERT_EQ(looped.size(), loop);
  for (const std::u16string& path : looped) ASSERT_EQ(path, u"C:<unknown>\\loop");
  EXPECT_EQ(search(u"below", searchservice::flagallrows),
            std::vector<std::u16string>{u"C:<unknown>\\below"});
  const std::vector<std::u16string> deep = search(twenty, searchservice::flagallrows);
  ASSERT_EQ(deep.size(), depth);
  // In record order, so the shallow ones come first: the whole paths are the first ones.
  size_t whole = 0;
  while (whole < deep.size() && !deep[whole].starts_with(u"C:<too long>")) ++whole;
  EXPECT_GT(whole, 1000u);
  EXPECT_LT(whole, depth);
  EXPECT_LE(deep[whole - 1].size(), ntfs::maxpath + twenty.size());  // a prefix and its name
  for (size_t i = whole; i < deep.size(); ++i) EXPECT_EQ(deep[i], u"C:<too long>\\" + twenty) << i;
}

// A volume without an open index answers nothing, and no file is made for it.
TEST_F(indexedsearch, aVolumeWithoutAnIndexGetsNoResultsAndNoFile) {
  indexes::init();
  EXPECT_TRUE(search(u"", searchservice::flagallrows).empty());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(build({{40, 5, 1, 0, u"docs"}}, true)) << "the search left the volume free to build";
}

}  // namespace

}  // namespace search
