/*
 * Checks the marshalling by writing messages and reading them back: one of mixed fields that must
 * survive whole, one cut at every shorter length, and strings whose counts are set by hand. A
 * reader looks straight into the bytes it is given, so the writer or vector behind it must stay
 * alive and unchanged while it reads.
 */
#include "rpc/ndr.h"

#include <gtest/gtest.h>

namespace {

TEST(ndr, RoundTripWithAlignment) {
  ndr::writer w;
  w.small(-3);
  w.hyper(-2);  // aligned to 8 after one byte
  w.string(u"C:\\d\u00e9j\u00e0");
  w.uniquestring(std::nullopt);
  w.uniquestring(std::u16string(u"x"));
  const uint8_t bytes[] = {1, 2, 3};
  w.conformant(bytes);
  w.conformantvarying(10, bytes);
  w.long32(7);
  // The last field is a 4-byte integer at offset 92, after one byte of padding, so the body is 96
  // bytes.
  EXPECT_EQ(w.buffer().size() % 4, 0u);
  EXPECT_EQ(w.buffer()[1], 0);  // padding
  // The low byte of -2 comes first, right after the seven bytes of padding.
  EXPECT_EQ(w.buffer()[8], 0xFE);

  ndr::reader r(w.buffer());
  int8_t s;
  int64_t h;
  std::u16string str;
  std::optional<std::u16string> none, some;
  std::span<const uint8_t> a, b;
  uint32_t size;
  int32_t l;
  // Reads follow the order of the writes, and && stops at the first that fails.
  ASSERT_TRUE(r.small(s) && r.hyper(h) && r.string(str) && r.uniquestring(none) &&
              r.uniquestring(some) && r.conformant(a, 100) && r.conformantvarying(size, b, 100) &&
              r.long32(l));
  EXPECT_TRUE(r.done());
  EXPECT_EQ(s, -3);
  EXPECT_EQ(h, -2);
  EXPECT_EQ(str, u"C:\\d\u00e9j\u00e0");
  EXPECT_FALSE(none);
  EXPECT_EQ(*some, u"x");
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(l, 7);
}

TEST(ndr, EveryTruncationFailsCleanly) {
  ndr::writer w;
  w.string(u"abc");
  w.hyper(1);
  const uint8_t bytes[] = {9, 9};
  w.conformant(bytes);
  // The whole body is 38 bytes: the string ends at 20, the hyper fills 24 to 31, then come a count
  // and two bytes. Cuts at 20 to 23 end before the hyper's aligned start.
  for (size_t cut = 0; cut < w.buffer().size(); ++cut) {
    std::span<const uint8_t> part(w.buffer().data(), cut);
    ndr::reader r(part);
    std::u16string s;
    int64_t h;
    std::span<const uint8_t> a;
    bool all = r.string(s) && r.hyper(h) && r.conformant(a, 100);
    EXPECT_FALSE(all) << cut;
    EXPECT_FALSE(r.ok()) << cut;
  }
}

// Strings whose counts lie are refused.
TEST(ndr, BadStringCountsAreRefused) {
  auto make = [](uint32_t max, uint32_t offset, uint32_t actual, std::vector<uint16_t> units) {
    ndr::writer w;
    w.u32(max);
    w.u32(offset);
    w.u32(actual);
    for (uint16_t u : units) w.u16(u);
    // Copied out, since the view would dangle once w is destroyed.
    return std::vector<uint8_t>(w.buffer().begin(), w.buffer().end());
  };
  struct {
    std::vector<uint8_t> body;
    bool ok;
  } cases[] = {
      {make(2, 0, 2, {'a', 0}), true},
      {make(1, 0, 2, {'a', 0}), false},               // actual above max
      {make(2, 1, 2, {'a', 0}), false},               // offset
      {make(0, 0, 0, {}), false},                     // no terminator
      {make(2, 0, 2, {'a', 'b'}), false},             // not terminated
      {make(0xFFFFFFFF, 0, 0xFFFFFFFF, {0}), false},  // beyond the bytes there
      {make(3000000, 0, 2, {'a', 0}), false},         // above the bound
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ndr::reader r(cases[i].body);
    std::u16string s;
    EXPECT_EQ(r.string(s, 1u << 20), cases[i].ok) << i;
  }
  ndr::writer w;
  // A huge count with no bytes after it, above the bound of 1 << 30 too.
  w.u32(0xFFFFFFFF);
  ndr::reader r(w.buffer());
  std::span<const uint8_t> a;
  EXPECT_FALSE(r.conformant(a, 1u << 30));
}

}  // namespace
