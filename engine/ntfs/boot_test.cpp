/*
 * Checks parsebootsector on sectors built in memory. The default bootfields describe a volume the
 * parser accepts, a test changes the fields it is about, and bootsector turns them into bytes.
 * Accepted geometries are compared with worked values, refused ones only for the missing result.
 * The last test cuts a good sector short instead of changing its fields.
 */
#include "engine/ntfs/boot.h"

#include <gtest/gtest.h>

#include "engine/ntfs/fixture_test.h"

namespace ntfs {

namespace {

using fixture::bootfields;
using fixture::bootsector;

TEST(parsebootsector, DecodesTheGeometry) {
  bootfields f;
  auto g = parsebootsector(bootsector(f));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytespersector, 512u);
  EXPECT_EQ(g->sectorspercluster, 8u);
  EXPECT_EQ(g->clustersize, 4096u);
  // Smaller than the 4096-byte cluster, so it can only come from a negative size byte: -10 gives
  // 2^10.
  EXPECT_EQ(g->recordsize, 1024u);
  EXPECT_EQ(g->totalsectors, 0x20000u);
  EXPECT_EQ(g->totalclusters, 0x4000u);
  EXPECT_EQ(g->mftlcn, 0x1000u);
  EXPECT_EQ(g->mftmirrlcn, 2u);
  EXPECT_EQ(g->mftoffset, 0x1000u * 4096);
  EXPECT_EQ(g->serial, 0x1122334455667788u);
}

TEST(parsebootsector, SizesFromTheSignedBytes) {
  struct {
    uint16_t bps;
    uint8_t spc;
    int8_t record;
    uint32_t cluster;
    uint32_t recordsize;
  } cases[] = {
      {512, 1, -10, 512, 1024},    // records larger than a cluster
      {512, 2, 1, 1024, 1024},     // one cluster per record
      {4096, 1, -12, 4096, 4096},  // 4K sectors take 4K records
      {4096, 1, 1, 4096, 4096},
      {512, 0x80, -10, 65536, 1024},     // largest plain count
      {512, 0xF8, -10, 131072, 1024},    // 2^8 sectors: large clusters are stored negative
      {512, 0xF4, -10, 2u << 20, 1024},  // 2 MiB, the largest NTFS cluster
      {1024, 0xF5, -10, 2u << 20, 1024},
      {512, 0xFF, -10, 1024, 1024},  // 2^1 sectors, an odd but sound encoding
      {512, 8, 16, 4096, 65536},     // largest record
      {256, 4, -9, 1024, 512},
  };
  for (const auto& c : cases) {
    bootfields f;
    f.bytespersector = c.bps;
    f.sectorspercluster = c.spc;
    f.recordbyte = c.record;
    // The largest cluster here is 4096 sectors (0xF4 gives 2^12), which leaves 2^24 / 4096 = 4096
    // clusters. The default MFT cluster 0x1000 would then be the first one past the end, so it
    // moves to 4.
    f.totalsectors = 1 << 24;
    f.mftlcn = 4;
    auto g = parsebootsector(bootsector(f));
    ASSERT_TRUE(g) << c.bps << " " << int(c.spc) << " " << int(c.record);
    EXPECT_EQ(g->clustersize, c.cluster) << int(c.spc);
    EXPECT_EQ(g->recordsize, c.recordsize) << int(c.record);
    EXPECT_EQ(g->mftoffset, 4u * c.cluster);
  }
}

TEST(parsebootsector, RefusesBadGeometry) {
  struct {
    const char* what;
    void (*change)(bootfields&);
  } cases[] = {
      {"sector 0", [](bootfields& f) { f.bytespersector = 0; }},
      {"sector 128", [](bootfields& f) { f.bytespersector = 128; }},
      {"sector 520", [](bootfields& f) { f.bytespersector = 520; }},
      {"sector 8192", [](bootfields& f) { f.bytespersector = 8192; }},
      {"cluster 0", [](bootfields& f) { f.sectorspercluster = 0; }},
      {"cluster 3", [](bootfields& f) { f.sectorspercluster = 3; }},
      {"cluster 0x81", [](bootfields& f) { f.sectorspercluster = 0x81; }},
      {"cluster 4 MiB", [](bootfields& f) { f.sectorspercluster = 0xF3; }},
      {"record 0", [](bootfields& f) { f.recordbyte = 0; }},
      {"record 3 clusters", [](bootfields& f) { f.recordbyte = 3; }},
      {"record 256", [](bootfields& f) { f.recordbyte = -8; }},
      {"record 128 KiB", [](bootfields& f) { f.recordbyte = -17; }},
      {"record 32 clusters", [](bootfields& f) { f.recordbyte = 32; }},
      {"record -128", [](bootfields& f) { f.recordbyte = -128; }},
      {"record below sector",
       [](bootfields& f) {
         // 2^10 = 1024 passes the range and power-of-two checks; it is refused because 1024 is not
         // a whole number of 4096-byte sectors.
         f.bytespersector = 4096;
         f.sectorspercluster = 1;
         f.recordbyte = -10;
       }},
      {"no sectors", [](bootfields& f) { f.totalsectors = 0; }},
      {"volume over 2^64 bytes", [](bootfields& f) { f.totalsectors = uint64_t{1} << 60; }},
      {"mft at end", [](bootfields& f) { f.mftlcn = 0x4000; }},
      {"mft far", [](bootfields& f) { f.mftlcn = ~uint64_t{0}; }},
      {"mirror at end", [](bootfields& f) { f.mftmirrlcn = 0x4000; }},
      {"fewer sectors than a cluster",
       [](bootfields& f) {
         // 7 / 8 gives 0 clusters, so even cluster 0 lies beyond the volume. Both positions are 0
         // to show that no start is low enough.
         f.totalsectors = 7;
         f.mftlcn = 0;
         f.mftmirrlcn = 0;
       }},
  };
  for (const auto& c : cases) {
    // Fresh defaults for each case, so that its own change alone explains the refusal.
    bootfields f;
    c.change(f);
    EXPECT_FALSE(parsebootsector(bootsector(f))) << c.what;
  }
  // Only "NTFS" is compared, not the rest of the OEM field.
  fixture::bytes s = bootsector(bootfields{});
  // The compared bytes are at offsets 3 to 6: a change at 7 passes, one at 3 does not.
  s[7] = 'X';
  EXPECT_TRUE(parsebootsector(s));
  s[3] = 'F';
  EXPECT_FALSE(parsebootsector(s));
}

TEST(parsebootsector, StaysInsideShortBuffers) {
  fixture::bytes s = bootsector(bootfields{});
  EXPECT_FALSE(parsebootsector({}));
  // The bytes behind each prefix are still those of the good sector, so a parser that read past
  // the span would succeed and fail the check.
  for (size_t n = 0; n < layout::boot::end; ++n)
    EXPECT_FALSE(parsebootsector(std::span(s).first(n))) << n;
  // The fields end at 0x50; nothing behind them is needed.
  fixture::bytes exact(s.begin(), s.begin() + layout::boot::end);
  EXPECT_TRUE(parsebootsector(exact));
}

}  // namespace

}  // namespace ntfs
