#include "engine/ntfs/record.h"

#include <gtest/gtest.h>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/fixture_test.h"

namespace ntfs {

namespace {

using fixture::bytes;

// A record with some attributes, protected by the update sequence.
bytes sample(size_t size = 1024, uint16_t usn = 0x0102) {
  fixture::record r(size);
  r.resident(typecode::filename, fixture::filenamevalue(5, u"a.txt", 1));
  // data right up to the first block's end, so the tail word is file data
  bytes value(400);
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 7 + 1);
  r.resident(typecode::data, value);
  return r.finish(usn);
}

TEST(mftheader, DecodesTheFields) {
  fixture::record r(1024, layout::record::inuse | layout::record::directory,
                    ntfs::reference(77, 2));
  bytes b = r.finish();
  recordheader h;
  ASSERT_TRUE(ntfs::header(b, h));
  EXPECT_TRUE(h.isfile());
  EXPECT_TRUE(h.inuse());
  EXPECT_TRUE(h.isdirectory());
  EXPECT_FALSE(h.isbase());
  EXPECT_EQ(ntfs::recordnumber(h.basereference), 77u);
  EXPECT_EQ(h.usaoffset, 0x30);
  EXPECT_EQ(h.usacount, 3);
  EXPECT_EQ(h.sequence, 3);
  EXPECT_EQ(h.attributeoffset, 0x38);
  EXPECT_TRUE(h.hasnumber);
  EXPECT_EQ(h.number, 42u);

  EXPECT_FALSE(ntfs::header(std::span(b).first(0x29), h));
  ASSERT_TRUE(ntfs::header(std::span(b).first(0x2A), h));
  EXPECT_FALSE(h.hasnumber);  // the 3.1 field lies outside
}

TEST(mftheader, ReferencesSplitIntoNumberAndSequence) {
  EXPECT_EQ(ntfs::recordnumber(0x0005000000001234), 0x1234u);
  EXPECT_EQ(ntfs::sequence(0x0005000000001234), 5);
  EXPECT_EQ(ntfs::recordnumber(0xFFFFFFFFFFFFFFFF), 0xFFFFFFFFFFFFu);
  EXPECT_EQ(ntfs::reference(0x1234, 5), 0x0005000000001234u);

  // An extension record of $MFT itself names record 0 with a sequence: it is not a base record.
  recordheader h;
  h.basereference = ntfs::reference(0, 1);
  EXPECT_EQ(ntfs::recordnumber(h.basereference), 0u);
  EXPECT_FALSE(h.isbase());
  h.basereference = 0;
  EXPECT_TRUE(h.isbase());
}

TEST(applyfixups, RestoresEveryBlock) {
  for (size_t size : {512, 1024, 4096}) {
    fixture::record plain(size);
    plain.resident(typecode::data, bytes(300, 0xAB));
    bytes protectedrecord = plain.finish();
    bytes b = protectedrecord;
    ASSERT_TRUE(applyfixups(b)) << size;
    for (size_t i = 0; i < size / 512; ++i) {
      EXPECT_EQ(le::load<uint16_t>(b.data() + 512 * i + 510),
                le::load<uint16_t>(protectedrecord.data() + 0x30 + 2 * (i + 1)))
          << size << " block " << i;
    }
    // a fixed record stays as it is when fixed again
    bytes again = b;
    EXPECT_TRUE(applyfixups(again));
    EXPECT_EQ(again, b);
  }
  bytes b = sample();
  ASSERT_TRUE(applyfixups(b));
  // the data value crosses the first block's tail and reads as written
  attributemap m = attributes::get(b);
  auto data = m.find(typecode::data);
  ASSERT_TRUE(data);
  for (size_t i = 0; i < data->value.size(); ++i)
    ASSERT_EQ(data->value[i], uint8_t(i * 7 + 1)) << i;
}

TEST(applyfixups, BadSecondBlockIsRefusedAndLogged) {
  fixture::logcapture log;
  bytes b = sample();
  bytes asread = b;
  b[1022] ^= 0xFF;  // second block's tail holds neither the sequence number nor its saved value
  asread = b;
  EXPECT_FALSE(applyfixups(b));
  EXPECT_EQ(log.count("a particular record could not be patched\n"), 1u);
  // the first block is fixed, the second left as read
  EXPECT_NE(le::load<uint16_t>(b.data() + 510), 0x0102);
  EXPECT_EQ(std::vector(b.begin() + 512, b.end()), std::vector(asread.begin() + 512, asread.end()));
  // and the record can still be parsed
  EXPECT_EQ(attributes::get(b).size(), 2u);
}

TEST(applyfixups, BadBlockInALargeRecord) {
  fixture::record r(4096);
  r.resident(typecode::data, bytes(100, 1));
  bytes b = r.finish(0x4444);
  fixture::put16(b, 512 * 5 + 510, 0x4445);
  bytes asread = b;
  EXPECT_FALSE(applyfixups(b));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(le::load<uint16_t>(b.data() + 512 * i + 510), 0) << i;
  EXPECT_EQ(std::vector(b.begin() + 512 * 5, b.end()),
            std::vector(asread.begin() + 512 * 5, asread.end()));
}

TEST(applyfixups, RefusesArraysOutsideTheFirstBlock) {
  fixture::logcapture log;
  struct {
    const char* what;
    size_t size;
    int usaoffset;  // -1: as built
  } cases[] = {
      {"empty", 0, -1},
      {"not whole blocks", 1000, -1},
      {"shorter than a block", 100, -1},
      {"odd offset", 1024, 0x31},
      {"inside the header", 1024, 0x10},
      {"offset 0 (all-zero record)", 1024, 0},
      {"over the first tail", 1024, 0x1FA},
      {"past the record", 1024, 0xFFFE},
      {"4K record, array over the tail", 4096, 0x1EE},
  };
  for (const auto& c : cases) {
    bytes b(c.size, 0x11);
    if (c.size >= 0x30) {
      fixture::record r(c.size >= 512 ? c.size : 512);
      bytes built = r.finish();
      std::copy(built.begin(), built.begin() + std::min(c.size, built.size()), b.begin());
      if (c.usaoffset >= 0) fixture::put16(b, layout::record::usaoffset, uint16_t(c.usaoffset));
    }
    bytes before = b;
    EXPECT_FALSE(applyfixups(b)) << c.what;
    EXPECT_EQ(b, before) << c.what;
  }
  // nothing here is a torn record: none is logged
  EXPECT_EQ(log.lines(), 0u);
}

TEST(applyfixups, AllZeroRecord) {
  fixture::logcapture log;
  bytes b(1024, 0);
  EXPECT_FALSE(applyfixups(b));
  EXPECT_EQ(b, bytes(1024, 0));
  recordheader h;
  ASSERT_TRUE(ntfs::header(b, h));
  EXPECT_FALSE(h.isfile());
  EXPECT_FALSE(h.inuse());
  attributemap m = attributes::get(b);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(log.count("attributes::get: unexpected typecode (0).\n"), 1u);
  EXPECT_EQ(log.lines(), 1u);
}

}  // namespace

}  // namespace ntfs
