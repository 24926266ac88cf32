#include "engine/index/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace indexes {

namespace {

// Gives an empty string when the record has no row, which the tests take as absence. The text is
// converted inside the callback because the snapshot's views point into the arena and hold only
// under the read lock.
std::u16string nameof(const nametable& t, uint64_t record) {
  std::u16string out;
  t.read([&](const nametable::snapshot& s) {
    if (const nametable::entry* e = s.find(record)) fromwtf8(s.name(*e), out);
  });
  return out;
}

// Every live name of the arena, as a search walks it: record -> name.
std::map<uint64_t, std::u16string> walk(const nametable& t) {
  std::map<uint64_t, std::u16string> out;
  t.read([&](const nametable::snapshot& s) {
    // Offset 0 can't end a name, since end == 0 marks a record without a row, so the first name
    // starts at 1.
    for (size_t at = 1; at < s.arena.size();) {
      const size_t end = s.arena.find('\0', at);
      const int64_t owner = s.owner(end);
      if (owner >= 0) fromwtf8(s.arena.substr(at, end - at), out[uint64_t(owner)]);
      // Steps over the zero byte and the six header bytes. Those are never zero, so the next find
      // lands on a real name end.
      at = end + 1 + nametable::headerbytes;
    }
  });
  return out;
}

TEST(names, wtf8RoundTripsEveryUnitSequence) {
  const std::u16string cases[] = {
      u"plain.txt",
      u"caf\u00e9",
      u"\u6587\u6863.docx",
      u"\U0001F600 smile",
      u"lone \xD800",
      u"low \xDC00 first",
      u"pair then lone \xD83D\xDE00\xD83D",
      std::u16string(u"nul\0inside", 10),
      u"\xFFFF\x7F\x80\x7FF\x800",
  };
  for (const std::u16string& c : cases) {
    // Conversion both ways must be exact: a lone surrogate has to survive, and the U+0000 case
    // needs its explicit length of 10 because a plain literal would stop at the zero.
    std::string bytes;
    towtf8(c, bytes);
    EXPECT_EQ(bytes.find('\0'), std::string::npos) << "a name's bytes never hold a zero";
    std::u16string back;
    fromwtf8(bytes, back);
    EXPECT_EQ(back, c);
  }
}

TEST(names, changesKeepTheArenaAndTheRecordsInStep) {
  nametable t;
  EXPECT_TRUE(t.add(40, 5, 111, 10, u"first.txt"));
  EXPECT_FALSE(t.add(40, 7, 222, 20, u"second.txt")) << "the first row of a record stays";
  EXPECT_TRUE(t.add(41, 40, 333, uint64_t{1} << 50, u"big.bin"));
  t.read([&](const nametable::snapshot& s) {
    EXPECT_EQ(s.find(40)->parent, 5u);
    EXPECT_EQ(s.size(*s.find(40)), 10u);
    EXPECT_EQ(s.size(*s.find(41)), uint64_t{1} << 50) << "sizes of 4 GiB and more are held whole";
    EXPECT_EQ(s.find(41)->time(), 333);
  });
  t.restate(40, 444, uint64_t{5} << 32);
  t.restate(41, 555, 7);
  t.read([&](const nametable::snapshot& s) {
    EXPECT_EQ(s.size(*s.find(40)), uint64_t{5} << 32);
    EXPECT_EQ(s.size(*s.find(41)), 7u);
    EXPECT_EQ(s.find(41)->time(), 555);
  });
  uint64_t folder = 41;
  t.rename(40, u"moved.txt", &folder);
  t.rename(41, u"renamed.bin");
  t.remove(42);  // no row: nothing happens
  EXPECT_EQ(walk(t), (std::map<uint64_t, std::u16string>{{40, u"moved.txt"}, {41, u"renamed.bin"}}))
      << "old names are garbage that no walk reports";
  t.read([&](const nametable::snapshot& s) { EXPECT_EQ(s.find(40)->parent, 41u); });
  t.remove(40);
  EXPECT_EQ(nameof(t, 40), u"");
  EXPECT_EQ(t.count(), 1u);
}

// A folder is marked by a size value of the row, so every size next to that value and to the
// map's must still read back as itself, and the mark must go when the record becomes a file.
TEST(names, aFolderMarkNeverTakesAFilesSizeNorKeepsOne) {
  const uint64_t sizes[] = {0,
                            1,
                            nametable::foldermark - 1,
                            nametable::foldermark,
                            nametable::bigsize,
                            uint64_t{1} << 32,
                            indexentry::foldersize - 1,
                            indexentry::foldersize};
  nametable t;
  uint64_t record = 40;
  for (uint64_t size : sizes) EXPECT_TRUE(t.add(record++, 5, 1, size, u"n"));
  const auto readback = [&](uint64_t r) {
    uint64_t size = 0;
    bool folder = false;
    t.read([&](const nametable::snapshot& s) {
      size = s.size(*s.find(r));
      folder = nametable::snapshot::folder(*s.find(r));
    });
    return std::pair(size, folder);
  };
  for (size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(readback(40 + i), std::pair(sizes[i], sizes[i] == indexentry::foldersize)) << i;
  // A file becomes a folder and back (a record reused), the big size held beside it going too.
  const uint64_t folder = 40 + std::size(sizes) - 1, big = 40 + 5;
  t.restate(big, 2, indexentry::foldersize);
  t.restate(folder, 2, uint64_t{7} << 32);
  EXPECT_EQ(readback(big), std::pair(indexentry::foldersize, true));
  EXPECT_EQ(readback(folder), std::pair(uint64_t{7} << 32, false));
  t.restate(big, 3, 12);
  EXPECT_EQ(readback(big), std::pair(uint64_t{12}, false));
}

// A name's length is read back from the arena: the longest names, first or after others, and
// the names around them come back whole.
TEST(names, theLongestNamesReadBackWhole) {
  const std::u16string longest(255, u'\u20AC');  // 3 bytes each: 765
  const std::u16string cut = longest + u"tail";
  nametable t;
  EXPECT_TRUE(t.add(30, 5, 0, 0, longest));
  EXPECT_TRUE(t.add(31, 5, 0, 0, u""));
  EXPECT_TRUE(t.add(32, 5, 0, 0, cut));
  EXPECT_TRUE(t.add(33, 5, 0, 0, u"x"));
  EXPECT_EQ(walk(t), (std::map<uint64_t, std::u16string>{
                         {30, longest}, {31, u""}, {32, longest}, {33, u"x"}}));
  for (uint64_t r : {30, 31, 32, 33}) EXPECT_EQ(nameof(t, r), walk(t)[r]) << r;
}

TEST(names, sweepingGarbageKeepsEveryLiveName) {
  nametable t;
  for (uint64_t r = 16; r < 2000; ++r) t.add(r, 5, 0, r, u"file " + std::u16string(r % 50, u'x'));
  // Enough renames to pass a mebibyte of garbage several times over.
  const std::u16string longname(200, u'n');
  // 662 records renamed 30 times, at 201 name bytes plus 7 each, write about 4.1 million bytes, of
  // which only the last round stays live.
  for (int round = 0; round < 30; ++round)
    for (uint64_t r = 16; r < 2000; r += 3) t.rename(r, longname + char16_t(u'a' + round % 26));
  for (uint64_t r = 16; r < 2000; r += 7) t.remove(r);
  std::map<uint64_t, std::u16string> expect;
  for (uint64_t r = 16; r < 2000; ++r) {
    // Removal came last, so it wins for a record in both series, such as 37.
    if ((r - 16) % 7 == 0) continue;
    // The last round is 29, and 29 % 26 = 3, so the surviving names end in 'd'.
    expect[r] = (r - 16) % 3 == 0 ? longname + char16_t(u'a' + 29 % 26)
                                  : u"file " + std::u16string(r % 50, u'x');
  }
  EXPECT_EQ(walk(t), expect);
  EXPECT_LT(t.bytes(), size_t{8} << 20) << "the arena was swept";
}

TEST(names, recordNumbersAreBoundedUnlessTheBuildAnnouncedThem) {
  nametable t;
  // With no rows the limit is 2^20 = 1,048,576.
  EXPECT_FALSE(t.add(5'000'000, 5, 0, 0, u"far")) << "a damaged journal cannot grow the table";
  EXPECT_FALSE(t.add(uint64_t{1} << 40, 5, 0, 0, u"huge"));
  EXPECT_FALSE(t.add(10, uint64_t{1} << 40, 0, 0, u"bad parent"));
  t.reserve(6'000'000);
  EXPECT_TRUE(t.add(5'000'000, 5, 0, 0, u"far"));
  EXPECT_EQ(nameof(t, 5'000'000), u"far");
  EXPECT_FALSE(t.add(10'000'000, 5, 0, 0, u"grown")) << "the rows held do not reach it";
  // Numbers that double, as a crafted journal's: the table grows with the rows, not with them.
  uint64_t held = 0;
  // The first number equals the reserved count and is refused as well: the reservation covers only
  // numbers below it.
  for (uint64_t record = 6'000'000; record < nametable::maxrecord; record *= 2)
    held += t.add(record, 5, 0, 0, u"doubled") ? 1 : 0;
  EXPECT_EQ(held, 0u);
  EXPECT_LT(t.bytes(), size_t{200} << 20);
  nametable rows;
  for (uint64_t record = 0; record < 100'000; ++record) rows.add(record, 5, 0, 0, u"f");
  // 100,000 rows give 200,000 + 1,048,576 = 1,248,576, which lies between the two numbers tried.
  EXPECT_FALSE(rows.add(1'300'000, 5, 0, 0, u"past"));
  EXPECT_TRUE(rows.add(1'200'000, 5, 0, 0, u"grown")) << "twice the rows held plus 2^20";
}

// Every name the arena holds for a record: its name and its aliases, as a search sees them.
std::vector<std::u16string> namesof(const nametable& t, uint64_t record) {
  std::vector<std::u16string> out;
  t.read([&](const nametable::snapshot& s) {
    for (size_t at = 1; at < s.arena.size();) {
      const size_t end = s.arena.find('\0', at);
      // The owner check must come first: nameat looks the end up among the aliases when it isn't
      // the record's own name, and throws if it isn't there.
      if (s.owner(end) == int64_t(record)) fromwtf8(s.nameat(end, record), out.emplace_back());
      at = end + 1 + nametable::headerbytes;
    }
  });
  // Sorted by code unit, so results don't depend on arena order and capitals come before small
  // letters.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(names, aliasesFollowTheirRecordThroughSweepsAndGoWithIt) {
  nametable t;
  t.alias(40, u"orphan");  // no row: nothing to be another name of
  t.add(40, 5, 0, 0, u"Long File Name.txt");
  t.alias(40, u"LONGFI~1.TXT");
  t.alias(40, u"second link.txt");
  t.add(41, 5, 0, 0, u"other");
  // Each rename writes 207 bytes, 1,242,000 in all, nearly all of it garbage.
  for (int i = 0; i < 6000; ++i) t.rename(41, std::u16string(200, char16_t(u'a' + i % 26)));
  EXPECT_EQ(namesof(t, 40), (std::vector<std::u16string>{u"LONGFI~1.TXT", u"Long File Name.txt",
                                                         u"second link.txt"}))
      << "sweeps move aliases with the names";
  t.rename(40, u"renamed.txt");
  EXPECT_EQ(namesof(t, 40), std::vector<std::u16string>{u"renamed.txt"});
  t.alias(40, u"RENAME~1.TXT");
  t.remove(40);
  // A record number can be taken by another file, which must not be found by the old one's alias.
  t.add(40, 5, 0, 0, u"reused");
  EXPECT_EQ(namesof(t, 40), std::vector<std::u16string>{u"reused"});
}

}  // namespace

}  // namespace indexes
