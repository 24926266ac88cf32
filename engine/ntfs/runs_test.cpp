/*
 * Checks run-list decoding against hand-written bytes, in tables of good and malformed lists, and
 * then through attributes built into a whole record. The lookups and the appending of extents are
 * tested on maps decoded the same way. The distinctend test writes its own lists from pairs of LCN
 * and length, so its cases can be read as clusters rather than bytes.
 */
#include "engine/ntfs/runs.h"

#include <gtest/gtest.h>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/fixture_test.h"
#include "engine/ntfs/record.h"

namespace ntfs {

namespace {

using fixture::bytes;
constexpr uint64_t H = ntfs::run::hole;
constexpr uint64_t none = ~uint64_t{0};
// The highest VCN that can be asked for, one below the 2^63 bound of the decoder.
constexpr uint64_t maxvcn = (uint64_t{1} << 63) - 1;

// A header's low nibble counts the length bytes and its high nibble the delta bytes, both fields
// little-endian. In the negative delta case 0x21 0x10 0x00 0x01 is 0x10 clusters at LCN 0x100;
// then 0x11 0x08 0xF0 is 8 clusters at a delta of -0x10, so at 0xF0.
TEST(dataruns, DecodesRunLists) {
  struct {
    const char* what;
    bytes list;
    uint64_t first, last;
    std::vector<ntfs::run> runs;
    uint64_t endvcn;
  } cases[] = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, 0, 0x17, {{0, 0x18, 0x5634}}, 0x18},
      {"ends on the VCN test before the end byte",
       {0x21, 0x18, 0x34, 0x56},
       0,
       0x17,
       {{0, 0x18, 0x5634}},
       0x18},
      {"negative delta",
       {0x21, 0x10, 0x00, 0x01, 0x11, 0x08, 0xF0, 0x00},
       0,
       0x17,
       {{0, 0x10, 0x100}, {0x10, 8, 0xF0}},
       0x18},
      {"two-byte negative delta",
       {0x11, 0x04, 0x7F, 0x21, 0x04, 0xFF, 0xFF, 0x00},
       0,
       7,
       {{0, 4, 0x7F}, {4, 4, 0x7E}},
       8},
      {"sparse run in the middle: a hole, and the next delta from the run before it",
       {0x21, 0x04, 0x00, 0x01, 0x01, 0x04, 0x11, 0x04, 0x10, 0x00},
       0,
       11,
       {{0, 4, 0x100}, {4, 4, H}, {8, 4, 0x110}},
       12},
      {"sparse first run",
       {0x01, 0x10, 0x11, 0x10, 0x20, 0x00},
       0,
       0x1F,
       {{0, 0x10, H}, {0x10, 0x10, 0x20}},
       0x20},
      {"wholly sparse stream",
       {0x03, 0x00, 0x00, 0x01, 0x00},
       0,
       0xFFFF,
       {{0, 0x10000, H}},
       0x10000},
      {"empty stream: last VCN -1", {0x00}, 0, none, {}, 0},
      {"empty stream with no bytes at all", {}, 0, none, {}, 0},
      {"end byte before the last VCN: the map ends early",
       {0x11, 0x08, 0x10, 0x00},
       0,
       0x17,
       {{0, 8, 0x10}},
       8},
      {"an extent starting at VCN 0x20",
       {0x11, 0x08, 0x40, 0x00},
       0x20,
       0x27,
       {{0x20, 8, 0x40}},
       0x28},
      {"runs past the last VCN are not read", {0x11, 0x08, 0x40, 0x19}, 0, 7, {{0, 8, 0x40}}, 8},
      {"eight-byte fields",
       {0x88, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
       0,
       0,
       {{0, 1, uint64_t{1} << 40}},
       1},
      {"LCN 0", {0x11, 0x01, 0x00, 0x00}, 0, 0, {{0, 1, 0}}, 1},
  };
  for (const auto& c : cases) {
    runmap m;
    ASSERT_TRUE(ntfs::decoderuns(c.list, c.first, c.last, m)) << c.what;
    EXPECT_EQ(std::vector<ntfs::run>(m.begin(), m.end()), c.runs) << c.what;
    EXPECT_EQ(m.firstvcn(), c.first) << c.what;
    // Checked apart from the runs because a list may end before the last VCN asked for, and an
    // empty one must still report its first VCN.
    EXPECT_EQ(m.endvcn(), c.endvcn) << c.what;
  }
}

// Each list breaks one rule, and the map holds a run beforehand, so a refusal that left old or
// partial runs behind would show.
TEST(dataruns, RefusesMalformedLists) {
  struct {
    const char* what;
    bytes list;
    uint64_t last;
  } cases[] = {
      {"length bytes 0", {0x10, 0x05, 0x00}, 7},
      {"length bytes 9", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00}, 7},
      {"offset bytes 9", {0x91, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 7},
      {"run of 0 clusters", {0x11, 0x00, 0x05, 0x00}, 7},
      {"cut inside the length", {0x21, 0x18}, 0x17},
      {"cut inside the delta", {0x21, 0x18, 0x34}, 0x17},
      {"cut before the end byte", {0x11, 0x08, 0x10}, 0x17},
      {"LCN below 0", {0x11, 0x08, 0xFF, 0x00}, 7},
      {"second LCN below 0", {0x11, 0x08, 0x10, 0x11, 0x08, 0xE0, 0x00}, 0x0F},
      {"length beyond 2^63", {0x08, 1, 0, 0, 0, 0, 0, 0, 0x80, 0x00}, maxvcn},
      {"VCN sum beyond 2^63",
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02, 0x00},
       maxvcn},
      {"LCN plus length beyond 2^63",
       {0x81, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       0x0F},
  };
  for (const auto& c : cases) {
    runmap m;
    ASSERT_TRUE(ntfs::decoderuns(bytes{0x11, 0x01, 0x01}, 0, 0, m));  // something to clear
    EXPECT_FALSE(ntfs::decoderuns(c.list, 0, c.last, m)) << c.what;
    EXPECT_TRUE(m.empty()) << c.what;
    EXPECT_EQ(lcnof(m, 0), none) << c.what;
  }
  runmap m;
  // The list itself is good: the first VCN of 2^63 alone causes the refusal.
  EXPECT_FALSE(ntfs::decoderuns(bytes{0x11, 0x01, 0x01}, uint64_t{1} << 63, none, m));
}

TEST(lcnof, MapsVcnsToLcns) {
  runmap m;
  ASSERT_TRUE(ntfs::decoderuns(bytes{0x21, 0x18, 0x34, 0x56, 0x00}, 0, 0x17, m));
  // The single run starts at VCN 0 and LCN 0x5634, so VCN 5 lies at 0x5639. VCN 0x17 is its last
  // cluster and 0x18 the first one outside.
  EXPECT_EQ(lcnof(m, 5), 0x5639u);
  EXPECT_EQ(lcnof(m, 0), 0x5634u);
  EXPECT_EQ(lcnof(m, 0x17), 0x5634u + 0x17);
  EXPECT_EQ(lcnof(m, 0x18), none);
  EXPECT_EQ(lcnof(runmap{}, 0), none);

  bytes list{0x21, 0x04, 0x00, 0x01, 0x01, 0x04, 0x11, 0x04, 0x10, 0x00};
  // The same map is decoded into again, now from VCN 0x100: four clusters at LCN 0x100, a hole of
  // four, then four at 0x110. The cases below test both edges of each run.
  ASSERT_TRUE(ntfs::decoderuns(list, 0x100, 0x10B, m));
  struct {
    uint64_t vcn, lcn;
  } cases[] = {{0xFF, none},  {0x100, 0x100}, {0x103, 0x103}, {0x104, none},
               {0x107, none}, {0x108, 0x110}, {0x10B, 0x113}, {0x10C, none}};
  for (const auto& c : cases) EXPECT_EQ(lcnof(m, c.vcn), c.lcn) << std::hex << c.vcn;
  // lcnof gives the same answer for a hole and for an unmapped VCN; find tells them apart, as a
  // hole still has a run.
  ASSERT_TRUE(m.find(0x105));
  EXPECT_TRUE(m.find(0x105)->sparse());
  EXPECT_EQ(m.find(0x105)->vcn, 0x104u);
}

TEST(dataruns, FromAttributesAndExtents) {
  fixture::record r;
  r.resident(typecode::data, bytes{1}, u"small");
  r.nonresident(typecode::data, 0, 0x0F, {0x11, 0x10, 0x20, 0x00}, 0x10000);
  r.nonresident(typecode::data, 0x10, 0x17, {0x11, 0x08, 0x60, 0x00}, 0);
  // Leaves a gap: the extent before it ends at VCN 0x17, so only 0x18 would follow on.
  r.nonresident(typecode::data, 0x30, 0x37, {0x11, 0x08, 0x70, 0x00}, 0);
  bytes b = r.finish();
  ASSERT_TRUE(applyfixups(b));
  std::vector<attributes::attribute> all;
  for (const attributes::attribute& a : attributes::get(b)) all.push_back(a);
  ASSERT_EQ(all.size(), 4u);

  runmap m;
  EXPECT_FALSE(ntfs::dataruns(all[0], m));  // resident
  ASSERT_TRUE(ntfs::dataruns(all[1], m));
  // each extent's deltas start again from LCN 0
  ASSERT_TRUE(ntfs::appendruns(all[2], m));
  EXPECT_EQ(std::vector<ntfs::run>(m.begin(), m.end()),
            (std::vector<ntfs::run>{{0, 0x10, 0x20}, {0x10, 8, 0x60}}));
  // VCN 0x12 is two clusters into the second extent. Had its delta been added to the first
  // extent's 0x20, the run would lie at 0x80 and not at 0x60.
  EXPECT_EQ(lcnof(m, 0x12), 0x62u);
  // an extent that does not follow on is refused and leaves the map as it was
  EXPECT_FALSE(ntfs::appendruns(all[3], m));
  EXPECT_FALSE(ntfs::appendruns(all[0], m));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.endvcn(), 0x18u);
  // a bad extent too
  EXPECT_FALSE(m.extend(bytes{0x11, 0x08}, 0x18, 0x1F));
  EXPECT_EQ(m.size(), 2u);
  // an empty map takes any first extent
  runmap n;
  ASSERT_TRUE(ntfs::appendruns(all[3], n));
  EXPECT_EQ(n.firstvcn(), 0x30u);
  // The map starts at VCN 0x30 on LCN 0x70, so the next cluster is 0x71.
  EXPECT_EQ(lcnof(n, 0x31), 0x71u);
}

TEST(dataruns, StaysInsideTheAttribute) {
  // The run list continues in the next attribute's bytes; it must not be read there.
  fixture::record r;
  size_t at = r.nonresident(typecode::data, 0, 0x17, {0x11, 0x08, 0x10}, 0x18000);
  r.resident(typecode::filename, fixture::filenamevalue(5, u"x", 1));
  bytes b = r.finish();
  // fill the nonresident attribute's padding with another run header that would need more bytes
  b[at + 0x43] = 0x11;
  // Together with the three bytes written by the fixture this makes two runs of 8 clusters. They
  // cover 0x10 of the 0x18 wanted, so the decoder has to go on to a third run.
  b[at + 0x44] = 0x08;
  b[at + 0x45] = 0x20;
  b[at + 0x46] = 0x11;
  b[at + 0x47] = 0x08;  // the delta byte of this run would be the next attribute's first byte
  ASSERT_TRUE(applyfixups(b));
  auto a = attributes::get(b).find(typecode::data);
  ASSERT_TRUE(a);
  runmap m;
  // The third run's length byte is the last byte of the attribute. Reading its delta must fail,
  // not take a byte from the filename attribute behind it.
  EXPECT_FALSE(ntfs::dataruns(*a, m));
}

}  // namespace

TEST(distinctend, EndsAtTheFirstRunThatMapsClustersAgain) {
  // Encodes the pairs as a run list with eight-byte fields and decodes it, so the maps under test
  // come from the real decoder.
  auto build = [](std::vector<std::pair<uint64_t, uint64_t>> runs) {  // (lcn or H, length)
    runmap m;
    bytes list;
    int64_t last = 0;
    uint64_t clusters = 0;
    for (auto [lcn, length] : runs) {
      bool sparse = lcn == H;
      // 0x88 for a run on disk, 0x08 for a hole, which has no delta field.
      list.push_back(uint8_t(0x08 | (sparse ? 0 : 0x80)));
      for (int i = 0; i < 8; ++i) list.push_back(uint8_t(length >> (8 * i)));
      if (!sparse) {
        for (int i = 0; i < 8; ++i)
          list.push_back(uint8_t(uint64_t(int64_t(lcn) - last) >> (8 * i)));
        // Holes leave last alone, since the decoder adds the next delta to the last run that had
        // an LCN.
        last = int64_t(lcn);
      }
      clusters += length;
    }
    list.push_back(0);
    // The last VCN is one below the sum of the lengths, so every run is needed to cover the range.
    EXPECT_TRUE(ntfs::decoderuns(list, 0, clusters - 1, m));
    return m;
  };
  // 40 runs, each two clusters past the one before: distinct, and over the small-case limit
  std::vector<std::pair<uint64_t, uint64_t>> many;
  for (uint64_t i = 0; i < 40; ++i) many.push_back({100 + 2 * i, 2});
  std::vector<std::pair<uint64_t, uint64_t>> manyagain = many;
  // Run 25 holds LCNs 150 and 151. The 40 runs before this one map 80 clusters, so it begins at
  // VCN 80, the end expected.
  manyagain.push_back({150, 1});  // inside run 25
  std::vector<std::pair<uint64_t, uint64_t>> manytouch = many;
  // Run 39 holds LCNs 178 and 179, so 180 is free and the whole map of 80 + 5 clusters counts.
  manytouch.push_back({180, 5});  // just past the last
  struct {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t end;
  } cases[] = {
      {"one run", {{10, 4}}, 4},
      {"the same run twice", {{10, 4}, {10, 4}}, 4},
      {"overlapping the end of an earlier run", {{10, 4}, {20, 2}, {13, 3}}, 6},
      {"holes share nothing", {{H, 4}, {10, 4}, {H, 4}, {14, 1}}, 13},
      {"adjacent runs are distinct", {{10, 4}, {6, 4}, {14, 4}}, 12},
      {"many distinct", many, 80},
      {"many, the last inside one", manyagain, 80},
      {"many, the last adjacent", manytouch, 85},
  };
  // The end expected is a VCN, not an index of a run. In the third case the run at LCN 13 meets
  // the last cluster of the first run and begins after 4 + 2 clusters, hence 6.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(ntfs::distinctend(build(k.runs)), k.end);
  }
}

}  // namespace ntfs
