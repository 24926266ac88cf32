// Which records recovery takes for encrypted: any one of the three marks the file system leaves.
#include "engine/recovery/recover.h"

#include <gtest/gtest.h>

#include "engine/ntfs/fixture_test.h"
#include "engine/ntfs/record.h"

namespace {

using fixture::bytes;

// Every byte but the file attributes stays zero, so a case that expects a mark here can get it
// only from those bits.
bytes standard(uint32_t attributes) {
  bytes v(layout::standard::size, 0);
  fixture::put32(v, layout::standard::fileattributes, attributes);
  return v;
}

// Each mark is set alone first, then come near misses: another stream name, the flag on a $DATA
// that has a name, and the compressed bits.
TEST(recovery, EncryptedByAnyOfItsMarks) {
  constexpr uint32_t loggedutility = 0x100;
  // 0x11 gives one byte each to length and offset, 0x02 and 0x20 follow, and 0x00 ends the list.
  const bytes runs = {0x11, 0x02, 0x20, 0x00};  // two clusters at 32
  struct kase {
    const char* what;
    uint32_t fileattributes;
    uint16_t dataflags;
    std::u16string utility;  // a $LOGGED_UTILITY_STREAM of this name; empty: none
    std::u16string dataname;
    bool encrypted;
  } cases[] = {
      {"plain", 0x20, 0, u"", u"", false},
      {"file attribute", 0x4020, 0, u"", u"", true},
      {"$DATA flag", 0x20, 0x4000, u"", u"", true},
      {"$EFS stream", 0x20, 0, u"$EFS", u"", true},
      {"another logged stream", 0x20, 0, u"$TXF_DATA", u"", false},
      {"flag on a named stream only", 0x20, 0x4000, u"", u"side", false},
      {"compressed, not encrypted", 0x820, 0x0001, u"", u"", false},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    fixture::record r;
    r.resident(layout::typecode::standardinformation, standard(k.fileattributes));
    const size_t data = r.nonresident(layout::typecode::data, 0, 1, runs, 8192, k.dataname);
    // Patched in place at the offset nonresident returned, before finish completes the record.
    fixture::put16(r.data(), data + layout::attribute::flags, k.dataflags);
    if (!k.utility.empty()) r.resident(loggedutility, bytes(64, 0), k.utility);
    bytes b = r.finish();
    // The fixups have to be undone before the attributes are parsed; a failure here ends the whole
    // test, later cases included.
    ASSERT_TRUE(applyfixups(b));
    EXPECT_EQ(recovery::encrypted(attributes::get(b)), k.encrypted);
  }
}

}  // namespace
