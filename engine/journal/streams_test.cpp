// Reading a file's data streams by name, on the journal image: $UsnJrnl's resident $Max and
// sparse $J.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ntfs/content.h"
#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/volume.h"
#include "tests/support/fixtures.h"

namespace journal {

namespace {

constexpr uint64_t journalrecord = 64;  // $Extend\$UsnJrnl

std::string imagepath(const std::string& name) {
  std::string why;
  std::string path = fixtures::image(name, &why);
  EXPECT_FALSE(path.empty()) << why;
  return path;
}

}  // namespace

// The journal's resident $Max and sparse $J, and no unnamed stream.
TEST(streams, byname) {
  ntfs::volumeptr source = mustopen(ntfs::opensource(imagepath("journal")));
  ASSERT_TRUE(source);
  std::optional<ntfs::ntfsgeometry> g = ntfs::parsebootsector(ntfs::readbootsector(source.get()));
  ASSERT_TRUE(g);
  ntfs::ntfsvolume v(*g, source.get(), u"C:");
  ASSERT_TRUE(v.load().ok());
  std::vector<uint8_t> record(v.recordsize());
  ASSERT_TRUE(ntfs::readrecord(v, journalrecord, record).ok());
  // The map holds views into record, so record has to stay alive and unchanged through the reads
  // below.
  const ntfs::attributemap map = ntfs::attributes::get(record);

  struct read {
    std::vector<uint8_t> data;
    uint64_t holes = 0;
    uint64_t firstdata = UINT64_MAX;
  };
  auto sink = [](void* c, const uint8_t* b, uint32_t n) {
    auto* r = static_cast<read*>(c);
    // Set on the first call only. The bytes delivered so far, holes included, give the stream
    // offset of the first data, which relies on both callbacks arriving in stream order.
    if (r->firstdata == UINT64_MAX) r->firstdata = r->holes + r->data.size();
    r->data.insert(r->data.end(), b, b + n);
    return true;
  };
  auto hole = [](void* c, uint64_t n) {
    static_cast<read*>(c)->holes += n;
    return true;
  };
  read max, j, unnamed;
  ntfs::scanstate st;
  ntfs::readcontent(v, st, journalrecord, record, map, u"$Max", sink, hole, &max);
  ASSERT_EQ(max.data.size(), 32u);
  uint64_t id = 0;
  // Bytes 16 to 23 are little-endian: starting from byte 23 puts the highest byte on top.
  for (int i = 7; i >= 0; --i) id = id << 8 | max.data[16 + i];
  EXPECT_EQ(id, 0x01DA3C5A7B000000ull);
  ntfs::readcontent(v, st, journalrecord, record, map, u"$J", sink, hole, &j);
  EXPECT_EQ(j.holes + j.data.size(), 118944u);
  EXPECT_EQ(j.firstdata, 65536u);
  ASSERT_GE(j.data.size(), 32u);
  // A Usn is the record's own offset in $J, so the first one equals firstdata: bytes 0, 0, 1 give
  // 1 << 16 = 65536.
  EXPECT_EQ(j.data[24] | j.data[25] << 8 | j.data[26] << 16, 65536);  // the first record's Usn
  ntfs::readcontent(v, st, journalrecord, record, map, u"", sink, hole, &unnamed);
  EXPECT_TRUE(unnamed.data.empty());
  // A stream that does not exist must reach neither callback; data alone would not show a stream
  // made only of holes.
  EXPECT_EQ(unnamed.holes, 0u);
  ntfs::datastream s;
  EXPECT_TRUE(ntfs::openstream(v, st, journalrecord, map, u"$J", s));
  EXPECT_FALSE(s.resident);
  EXPECT_FALSE(ntfs::openstream(v, st, journalrecord, map, u"$j", s));  // names are exact
}

}  // namespace journal
