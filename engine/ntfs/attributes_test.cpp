/*
 * Builds FILE records and attribute lists in memory, damages some of them, and checks what the
 * decoders accept and where they stop. A record is normally assembled attribute by attribute,
 * finished, and passed through applyfixups before attributes::get sees it, because get expects a
 * fixed-up record. The resulting map views that buffer, so the buffer stays in scope while the map
 * is used. Log captures are opened before the walk, so that the number of lines written can be
 * checked along with the attributes kept.
 */
#include "engine/ntfs/attributes.h"

#include <gtest/gtest.h>

#include "engine/ntfs/fixture_test.h"
#include "engine/ntfs/record.h"

namespace ntfs {

namespace {

using fixture::bytes;
using fixture::filenamevalue;

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  // An empty span may have a null pointer, which says nothing about position, so it counts as
  // inside.
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bytes standardvalue() {
  bytes v(0x48);
  // Each time differs in its last digit, so a decoder that mixes up two fields is caught: created
  // ends in 0, accessed in 3.
  for (size_t i = 0; i < 4; ++i) fixture::put64(v, 8 * i, 0x01D0000000000000 + i);
  fixture::put32(v, 0x20, 0x20);
  return v;
}

TEST(attributesget, WalksInRecordOrderAndFinds) {
  fixture::record r;
  r.resident(typecode::standardinformation, standardvalue());
  r.resident(typecode::filename, filenamevalue(5, u"PROGRA~1", layout::filename::dos));
  r.resident(typecode::filename, filenamevalue(5, u"Program Files", layout::filename::win32));
  // The named $DATA comes before the unnamed one, so a lookup by type alone and one for u"" must
  // give different attributes.
  r.resident(typecode::data, bytes{1, 2, 3}, u"ads");
  r.nonresident(typecode::data, 0, 0x17, {0x21, 0x18, 0x34, 0x56, 0x00}, 0x18000);
  bytes b = r.finish();
  ASSERT_TRUE(applyfixups(b));
  attributemap m = attributes::get(b);

  std::vector<uint32_t> types;
  for (const attributes::attribute& a : m) {
    types.push_back(a.type);
    EXPECT_TRUE(inside(a.bytes, b));
    EXPECT_TRUE(inside(a.name, a.bytes));
    EXPECT_TRUE(inside(a.value, a.bytes));
    EXPECT_TRUE(inside(a.runlist, a.bytes));
  }
  EXPECT_EQ(types, (std::vector<uint32_t>{0x10, 0x30, 0x30, 0x80, 0x80}));
  EXPECT_EQ(m.size(), 5u);

  auto first = m.find(typecode::data);  // the first $DATA is the named one
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->nonresident);
  EXPECT_EQ(utf16::text(first->name), u"ads");
  EXPECT_EQ(std::vector(first->value.begin(), first->value.end()), (bytes{1, 2, 3}));

  auto unnamed = m.find(typecode::data, u"");
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(unnamed->nonresident);
  EXPECT_EQ(unnamed->firstvcn, 0u);
  // The run covers 0x18 clusters, VCN 0 to 0x17, which at 0x1000 bytes each makes the size
  // 0x18000.
  EXPECT_EQ(unnamed->lastvcn, 0x17u);
  EXPECT_EQ(unnamed->datasize, 0x18000u);
  // Five run bytes padded to a multiple of 8. The zero byte that ends the runs comes before the
  // padding.
  EXPECT_EQ(unnamed->runlist.size(), 8u);  // to the attribute's end, padding included
  EXPECT_EQ(unnamed->runlist[0], 0x21);

  EXPECT_TRUE(m.find(typecode::data, u"ads"));
  EXPECT_FALSE(m.find(typecode::data, u"ADS"));
  EXPECT_FALSE(m.find(typecode::attributelist));

  standardinfo si;
  ASSERT_TRUE(standard::decode(m.find(typecode::standardinformation)->value, si));
  EXPECT_EQ(si.created, 0x01D0000000000000u);
  EXPECT_EQ(si.accessed, 0x01D0000000000003u);
  EXPECT_EQ(si.fileattributes, 0x20u);
  bytes cut = standardvalue();
  // One byte short of the fields read is enough to refuse the value.
  cut.resize(layout::standard::size - 1);
  EXPECT_FALSE(standard::decode(cut, si));
}

// A record whose second attribute is replaced by hostile bytes. The walk keeps the first
// attribute, stops at the bad one and logs why.
TEST(attributesget, StopsAtAnAttributeThatDoesNotFit) {
  // The buffer is 0x48 bytes whatever length the header claims, so the claimed length alone can be
  // made wrong. Fields not set stay 0, among them the name length and the value length.
  auto header = [](uint32_t type, uint32_t length, uint8_t nonresident = 0) {
    bytes x(0x48);
    fixture::put32(x, 0, type);
    fixture::put32(x, 4, length);
    x[8] = nonresident;
    return x;
  };
  struct {
    const char* what;
    bytes attribute;
    const char* message;
  } cases[] = {
      {"length 0", header(0x80, 0), "attributes::get: bad attribute at 0x"},
      {"length 0xFFFFFFFF", header(0x80, 0xFFFFFFFF), "attributes::get: bad attribute at 0x"},
      {"length past the record", header(0x80, 0x1000), "attributes::get: bad attribute at 0x"},
      {"length below a header", header(0x80, 0x10), "attributes::get: bad attribute at 0x"},
      {"non-resident below its header", header(0x80, 0x30, 1),
       "attributes::get: bad attribute at 0x"},
      {"residency 2", header(0x80, 0x48, 2), "attributes::get: bad attribute at 0x"},
      {"value past the attribute",
       [&] {
         bytes x = header(0x80, 0x20);
         fixture::put32(x, 0x10, 9);     // value length
         fixture::put16(x, 0x14, 0x18);  // value offset: 0x18 + 9 > 0x20
         return x;
       }(),
       "attributes::get: bad attribute at 0x"},
      {"value offset 0xFFFF",
       [&] {
         bytes x = header(0x80, 0x20);
         // The value length is 0 here, so an offset past the attribute has to be refused even for
         // an empty value.
         fixture::put16(x, 0x14, 0xFFFF);
         return x;
       }(),
       "attributes::get: bad attribute at 0x"},
      {"value length 0xFFFFFFFF",
       [&] {
         bytes x = header(0x80, 0x20);
         // In 32 bits 0x18 + 0xFFFFFFFF wraps to 0x17, which would look as if it fitted in 0x20;
         // the bounds check must not add that way.
         fixture::put32(x, 0x10, 0xFFFFFFFF);
         fixture::put16(x, 0x14, 0x18);
         return x;
       }(),
       "attributes::get: bad attribute at 0x"},
      {"name past the attribute",
       [&] {
         bytes x = header(0x80, 0x20);
         x[9] = 8;                       // 16 bytes of name
         fixture::put16(x, 0x0A, 0x18);  // from 0x18: past 0x20
         // The empty value at 0x18 is sound, which leaves the name as the only thing wrong.
         fixture::put16(x, 0x14, 0x18);
         return x;
       }(),
       "attributes::get: bad attribute at 0x"},
      {"run list past the attribute",
       [&] {
         bytes x = header(0x80, 0x48, 1);
         // 0x50 is beyond the attribute's length of 0x48.
         fixture::put16(x, 0x20, 0x50);
         return x;
       }(),
       "attributes::get: bad attribute at 0x"},
      {"run list inside the header",
       [&] {
         bytes x = header(0x80, 0x48, 1);
         // 0x18 is within the attribute's length, so only the comparison with the non-resident
         // header size refuses it.
         fixture::put16(x, 0x20, 0x18);
         return x;
       }(),
       "attributes::get: bad attribute at 0x"},
      {"type 0", header(0, 0x48), "attributes::get: unxpected typecode (0)#2.\n"},
  };
  for (const auto& c : cases) {
    fixture::logcapture log;
    fixture::record r;
    r.resident(typecode::filename, filenamevalue(5, u"a", 1));
    r.raw(c.attribute);
    // A sound attribute behind the bad one: the walk cannot find it, since the bad attribute's
    // length is what would lead there.
    r.resident(typecode::data, bytes(8, 1));  // never reached
    bytes b = r.finish();
    ASSERT_TRUE(applyfixups(b));
    attributemap m = attributes::get(b);
    EXPECT_EQ(m.size(), 1u) << c.what;
    size_t n = 0;
    // size() comes from the count made by the walk, while this loop decodes the headers anew; the
    // two must agree.
    for (const attributes::attribute& a : m) {
      EXPECT_EQ(a.type, typecode::filename) << c.what;
      ++n;
    }
    EXPECT_EQ(n, 1u) << c.what;
    EXPECT_FALSE(m.find(typecode::data)) << c.what;
    EXPECT_EQ(log.count(c.message), 1u) << c.what << "\n" << log.text();
    // Counted after the iteration and the lookup, so this also shows that going over the map again
    // logs nothing more.
    EXPECT_EQ(log.lines(), 1u) << c.what;
  }
}

TEST(attributesget, BoundsOfTheWalk) {
  // no end marker: the attributes fill the record exactly
  {
    fixture::record r(1024);
    r.resident(typecode::filename, filenamevalue(5, u"a", 1));
    // The first attribute starts at 0x38. Its 0x18-byte header and 0x44-byte value make 0x5C,
    // padded to 0x60, so the next one starts at 0x98.
    size_t used = 0x38 + 0x60;
    // The value gets 1024 - 0x98 - 0x18 = 848 bytes, which with its header ends exactly at 0x400.
    r.resident(typecode::data, bytes(1024 - used - 0x18, 9));
    bytes b = r.finishraw();
    ASSERT_TRUE(applyfixups(b));
    attributemap m = attributes::get(b);
    EXPECT_EQ(m.size(), 2u);
    ASSERT_TRUE(m.find(typecode::data));
    EXPECT_EQ(m.find(typecode::data)->bytes.data() + m.find(typecode::data)->length,
              b.data() + b.size());
  }
  // a type cut by the record's end ends the walk quietly
  {
    fixture::logcapture log;
    fixture::record r(512);
    // Sized so that the attribute ends at 0x1F8: 0x38 + 0x18 + 424 = 504.
    r.resident(typecode::data, bytes(0x1F8 - 0x38 - 0x18, 9));
    bytes b = r.data();
    fixture::put32(b, 0x1F8, 0x80);
    // The cut leaves two of the four type bytes at 0x1F8. The type cannot be read, which the walk
    // treats as the record's end and not as a bad attribute.
    EXPECT_EQ(attributes::get(std::span(b).first(0x1FA)).size(), 1u);
    EXPECT_EQ(log.lines(), 0u);
  }
  // attribute offsets that point nowhere
  for (uint16_t first : {uint16_t(0x10), uint16_t(0x3FE), uint16_t(0x400), uint16_t(0xFFFF)}) {
    fixture::logcapture log;
    fixture::record r;
    r.resident(typecode::data, bytes(8, 1));
    bytes b = r.finish();
    ASSERT_TRUE(applyfixups(b));
    // 0x10 points into the record header. From 0x3FE only two bytes remain, too few for a type,
    // and the other two offsets leave none.
    fixture::put16(b, layout::record::attributeoffset, first);
    fixture::put32(b, 0x3FC, 0x80);  // a type where a stray offset could land
    attributemap m = attributes::get(b);
    EXPECT_TRUE(m.empty()) << first;
    // An empty map has first_ and end_ both 0, so begin() must decode nothing.
    EXPECT_EQ(m.begin(), m.end()) << first;
    EXPECT_EQ(log.lines(), 1u) << first;
  }
  // records too short for the header
  for (size_t n : {0, 1, 0x15}) {
    // The attribute offset is two bytes at 0x14, so 0x15 bytes is the longest record that cannot
    // hold it.
    bytes b(n, 0);
    EXPECT_TRUE(attributes::get(b).empty());
  }
}

TEST(names, DecodesAFileName) {
  // The reference packs record number 5 in the low 48 bits and sequence 5 above them;
  // parentnumber() must drop the sequence.
  bytes v = filenamevalue(ntfs::reference(5, 5), u"r\u00e9sum\u00e9.txt", 3, 1234, 0xABC);
  names::filename f;
  ASSERT_TRUE(names::decode(v, f));
  EXPECT_EQ(f.parentnumber(), 5u);
  EXPECT_EQ(f.parent, ntfs::reference(5, 5));
  EXPECT_EQ(f.datasize, 1234u);
  EXPECT_EQ(f.modified, 0xABCu);
  EXPECT_EQ(f.space, 3);
  EXPECT_TRUE(f.win32());
  EXPECT_EQ(f.text(), u"r\u00e9sum\u00e9.txt");
  EXPECT_EQ(f.length(), 10u);

  // the name length is checked against the value, not trusted
  bytes cut(v.begin(), v.end() - 1);
  // Ten units need 20 bytes and 19 are left.
  EXPECT_FALSE(names::decode(cut, f));
  bytes bare(v.begin(), v.begin() + layout::filename::name);
  // The length byte still says 10 although no name bytes follow.
  EXPECT_FALSE(names::decode(bare, f));
  bare[layout::filename::namelength] = 0;
  // With a length of 0 the fixed part alone is a complete value; an empty name decodes, and
  // choosing between names deals with it.
  ASSERT_TRUE(names::decode(bare, f));
  EXPECT_EQ(f.length(), 0u);
  EXPECT_FALSE(names::decode(std::span(bare).first(layout::filename::name - 1), f));
}

TEST(names, ChoiceOfName) {
  using namespace layout::filename;
  struct name {
    std::u16string text;
    uint8_t space;
  };
  struct {
    const char* what;
    std::vector<name> names;
    std::u16string chosen;
    std::u16string longest;
  } cases[] = {
      {"DOS then Win32",
       {{u"PROGRA~1", dos}, {u"Program Files", win32}},
       u"Program Files",
       u"Program Files"},
      {"Win32 then DOS",
       {{u"Program Files", win32}, {u"PROGRA~1", dos}},
       u"Program Files",
       u"Program Files"},
      {"POSIX only", {{u"Makefile", posix}}, u"Makefile", u"Makefile"},
      {"one name for both", {{u"a.txt", win32dos}}, u"a.txt", u"a.txt"},
      {"later Win32 link wins", {{u"first", win32}, {u"second", win32}}, u"second", u"second"},
      {"POSIX then DOS keeps POSIX", {{u"readme", posix}, {u"README", dos}}, u"readme", u"readme"},
      {"empty name replaced", {{u"", posix}, {u"X", dos}}, u"X", u"X"},
      {"equal lengths: first is longest", {{u"ab", dos}, {u"cd", posix}}, u"ab", u"ab"},
  };
  for (const auto& c : cases) {
    fixture::record r;
    // Attributes of other types stand on both sides of the names, so both rules have to pass over
    // them.
    r.resident(typecode::standardinformation, standardvalue());
    for (const auto& n : c.names) r.resident(typecode::filename, filenamevalue(5, n.text, n.space));
    r.resident(typecode::data, bytes{});
    bytes b = r.finish();
    ASSERT_TRUE(applyfixups(b));
    attributemap m = attributes::get(b);
    names::filename f;
    ASSERT_TRUE(names::choose(m, f)) << c.what;
    EXPECT_EQ(f.text(), c.chosen) << c.what;
    // f still holds the chosen name. longest takes the first name it meets whatever out contains,
    // so that leftover cannot win.
    ASSERT_TRUE(names::longest(m, f)) << c.what;
    EXPECT_EQ(f.text(), c.longest) << c.what;
  }
}

TEST(names, SkipsNamesThatDoNotDecode) {
  fixture::record r;
  bytes broken = filenamevalue(5, u"broken-win32", layout::filename::win32);
  // 200 units would need 400 bytes, and the value has 24 for its name. The attribute itself still
  // fits, so the map keeps it and only the name decoder refuses it.
  broken[layout::filename::namelength] = 200;  // more name than value
  r.resident(typecode::filename, filenamevalue(5, u"DOSNAME", layout::filename::dos));
  r.resident(typecode::filename, broken);
  // A non-resident $FILE_NAME has no value in the record to decode; it counts in the map but not
  // among the names.
  r.nonresident(typecode::filename, 0, 0, {0x11, 0x01, 0x10, 0x00}, 100);
  bytes b = r.finish();
  ASSERT_TRUE(applyfixups(b));
  attributemap m = attributes::get(b);
  EXPECT_EQ(m.size(), 3u);
  names::filename f;
  ASSERT_TRUE(names::choose(m, f));
  // The broken name is a Win32 one and comes later, so it would have won had it been decoded.
  EXPECT_EQ(f.text(), u"DOSNAME");

  fixture::record none;
  none.resident(typecode::data, bytes{});
  b = none.finish();
  ASSERT_TRUE(applyfixups(b));
  EXPECT_FALSE(names::choose(attributes::get(b), f));
  EXPECT_FALSE(names::longest(attributes::get(b), f));
}

TEST(attributelist, WalksEntries) {
  bytes list;
  for (const bytes& e :
       {fixture::listentryvalue(0x10, ntfs::reference(40, 1)),
        fixture::listentryvalue(0x30, ntfs::reference(41, 1)),
        fixture::listentryvalue(0x80, ntfs::reference(41, 1), 0, u"", 4),
        fixture::listentryvalue(0x80, ntfs::reference(0x123456789ABC, 9), 0x800, u"stream")})
    list.insert(list.end(), e.begin(), e.end());
  ntfs::cursor c(list);
  listentry e;
  std::vector<std::pair<uint32_t, uint64_t>> seen;
  while (attributelist::next(c, e)) seen.push_back({e.type, e.recordnumber()});
  // Distinguishes a walk that used up the list from one that stopped at an entry.
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint64_t>>{
                      {0x10, 40}, {0x30, 41}, {0x80, 41}, {0x80, 0x123456789ABC}}));
  // The last call returned false without writing to e, so it still holds the fourth entry.
  EXPECT_EQ(e.firstvcn, 0x800u);
  EXPECT_EQ(utf16::text(e.name), u"stream");
  // The record number fills all 48 low bits, so this shows that it does not spill into the
  // sequence.
  EXPECT_EQ(ntfs::sequence(e.reference), 9);
}

TEST(attributelist, StopsAtEntriesThatDoNotFit) {
  auto entry = [] { return fixture::listentryvalue(0x80, 41); };
  struct {
    const char* what;
    void (*spoil)(bytes&);
  } cases[] = {
      {"length 0", [](bytes& e) { fixture::put16(e, 4, 0); }},
      {"length below the header", [](bytes& e) { fixture::put16(e, 4, 0x19); }},
      {"length 0xFFFF", [](bytes& e) { fixture::put16(e, 4, 0xFFFF); }},
      {"length past the list", [](bytes& e) { fixture::put16(e, 4, 0x28); }},
      {"type 0 (padding)", [](bytes& e) { fixture::put32(e, 0, 0); }},
      {"name past the entry", [](bytes& e) { e[6] = 4; }},
      {"name offset past the entry",
       [](bytes& e) {
         // One unit at offset 0xFF: the length is small, but the start is already past the entry.
         e[6] = 1;
         e[7] = 0xFF;
       }},
  };
  for (const auto& c : cases) {
    // A sound entry goes first, so the cursor has moved before it meets the spoiled one and a
    // reset to 0 would be noticed.
    bytes list = entry();
    bytes bad = entry();
    c.spoil(bad);
    list.insert(list.end(), bad.begin(), bad.end());
    ntfs::cursor cur(list);
    listentry e;
    ASSERT_TRUE(attributelist::next(cur, e)) << c.what;
    size_t at = cur.offset();
    EXPECT_FALSE(attributelist::next(cur, e)) << c.what;
    EXPECT_EQ(cur.offset(), at) << c.what;  // the cursor stays on the entry
  }
  // a list cut inside an entry's header
  bytes list = entry();
  // 0x19 bytes is one less than an entry header. Type and length can still be read, but the
  // entry's length exceeds what is left.
  ntfs::cursor cur{std::span<const uint8_t>(list).first(0x19)};
  listentry e;
  EXPECT_FALSE(attributelist::next(cur, e));
}

}  // namespace

}  // namespace ntfs
