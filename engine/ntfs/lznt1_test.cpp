// LZNT1 units crafted byte by byte: chunks stored and compressed, short chunks keeping their
// 4 KiB, the split of a back-reference moving with the position, and malformed units that must
// fail without writing past the output.
#include "engine/ntfs/lznt1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ntfs {

namespace {

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts) {
  bytes b;
  for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
bytes text(std::string_view s) {
  return bytes(s.begin(), s.end());
}

TEST(lznt1, Units) {
  const bytes fourkA = {0x03, 0xB0, 0x02, 'A', 0xFC, 0x0F};  // 'A', then 4095 back at distance 1
  const bytes shortab = {0x02, 0xB0, 0x00, 'a', 'b'};        // "ab" as literals
  // 17 literals, then at position 17 (11 length bits) a back-reference of 5 at distance 17.
  const bytes split = cat(
      {{0x15, 0xB0, 0x00}, text("01234567"), {0x00}, text("89abcdef"), {0x02, 'g'}, {0x02, 0x80}});
  struct kase {
    const char* what;
    bytes in;
    size_t room;
    bool ok;
    std::string out;
  } cases[] = {
      {"nothing stored", {}, 4096, true, ""},
      {"a zero header ends the unit", cat({{0, 0}, fourkA}), 4096, true, ""},
      {"a run", fourkA, 65536, true, std::string(4096, 'A')},
      {"a stored chunk", cat({{0x04, 0x30}, text("hello")}), 4096, true, "hello"},
      {"a short chunk keeps its 4 KiB", cat({shortab, fourkA}), 65536, true,
       "ab" + std::string(4094, '\0') + std::string(4096, 'A')},
      {"the split moves with the position", split, 4096, true, "0123456789abcdefg01234"},
      {"zeros after the last chunk", cat({fourkA, bytes(100, 0)}), 4096, true,
       std::string(4096, 'A')},
      {"a back-reference first", {0x02, 0xB0, 0x01, 0x00, 0x00}, 4096, false, ""},
      {"a distance past the start", {0x03, 0xB0, 0x02, 'x', 0x00, 0x10}, 4096, false, ""},
      {"a chunk past 4 KiB", {0x04, 0xB0, 0x02, 'A', 0xFC, 0x0F, 'B'}, 65536, false, ""},
      {"a chunk longer than what is stored", {0xFF, 0xB0, 0x00, 'a'}, 4096, false, ""},
      {"more than the room", fourkA, 4000, false, ""},
      {"the padding past the room", cat({shortab, fourkA}), 4100, false, ""},
      {"a stored chunk past the room", cat({{0x04, 0x30}, text("hello")}), 4, false, ""},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    bytes out(k.room + 16, 0xEE);  // the 16 bytes past the room must stay untouched
    size_t produced = 99;
    EXPECT_EQ(lznt1::decompress(k.in, std::span(out).first(k.room), produced), k.ok);
    EXPECT_EQ(produced, k.out.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + long(produced)), k.out);
    EXPECT_EQ(bytes(out.end() - 16, out.end()), bytes(16, 0xEE));
  }
}

}  // namespace

}  // namespace ntfs
