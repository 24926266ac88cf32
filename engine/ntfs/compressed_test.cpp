// Compressed streams: units stored, sparse and LZNT1-compressed in one file, and units that do
// not decode (corrupt, too large, unreadable, beyond the volume) or streams in a form that is
// not read (an encrypted one, a unit size the file system never writes). Such a unit is a
// failure reported to the call's state and reads as zeros; its stored bytes never reach a content
// test or a recovery. The image half runs on a copy of the compressed image with one unit
// damaged, against icat. (The pools are started by hostile_test.cpp, in the same program.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "engine/ntfs/content.h"
#include "engine/ntfs/memvolume_test.h"
#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/volume.h"
#include "engine/search/memsearch_test.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"
#include "tests/support/require.h"

namespace ntfs {

namespace {

namespace fs = std::filesystem;
using fixture::bytes;
using memvol::memvolume;
using memvol::named;
using memvol::runspec;

constexpr uint64_t unit = 65536;  // 16 clusters of 4 KiB
constexpr uint16_t compressed = layout::attribute::compressed;

// An LZNT1 chunk that decompresses to 4096 times c: a literal, then one back-reference of 4095
// bytes at distance 1.
bytes chunkof(uint8_t c) {
  return {0x03, 0xB0, 0x02, c, 0xFC, 0x0F};
}
bytes chunks(std::string_view letters) {
  bytes b;
  for (char c : letters) {
    bytes k = chunkof(uint8_t(c));
    b.insert(b.end(), k.begin(), k.end());
  }
  return b;
}

// A file at the root whose unnamed $DATA has these attribute flags and unit exponent.
bytes flagged(std::u16string_view name, const std::vector<runspec>& runs, uint64_t datasize,
              uint16_t flags, uint16_t shift = 4) {
  return memvol::datafile(name, runs, datasize, ~uint64_t{0}, flags, shift);
}

// What a stream delivered: its bytes (holes as zeros) and the pieces, "d<bytes>" for data and
// "h<bytes>" for holes, merged by kind.
struct delivered {
  std::string bytes;
  std::vector<std::string> pieces;
  void add(char kind, uint64_t n) {
    if (!pieces.empty() && pieces.back()[0] == kind)
      pieces.back() = kind + std::to_string(std::stoull(pieces.back().substr(1)) + n);
    else
      pieces.push_back(kind + std::to_string(n));
  }
};
bool takedata(void* c, const uint8_t* b, uint32_t n) {
  auto* d = static_cast<delivered*>(c);
  d->bytes.append(reinterpret_cast<const char*>(b), n);
  d->add('d', n);
  return true;
}
bool takehole(void* c, uint64_t n) {
  auto* d = static_cast<delivered*>(c);
  d->bytes.append(n, '\0');
  d->add('h', n);
  return true;
}
delivered stream(ntfsvolume& v, ntfs::scanstate& st, uint64_t number) {
  std::vector<uint8_t> rec(v.recordsize());
  delivered d;
  EXPECT_TRUE(readrecord(v, number, rec).ok());
  ntfs::readcontent(v, st, number, rec, attributes::get(rec), u"", takedata, takehole, &d);
  return d;
}

void place(memvolume& m, uint64_t lcn, const bytes& b) {
  std::copy(b.begin(), b.end(), m.reader.image.begin() + lcn * m.geometry.clustersize);
}

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

TEST(compressed, UnitsDecodeAndFailuresReadAsZeros) {
  memvolume m;
  // 40: unit 0 LZNT1 (8 KiB of text, zeros after), unit 1 a hole, unit 2 stored as it is, unit
  // 3 LZNT1 cut short by the data size. The hole of units 0 and 1 is one run, across the units.
  place(m, 100, chunks("AB"));
  bytes plain(unit);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t('a' + i % 26);
  place(m, 200, plain);
  place(m, 300, chunks("C"));
  m.put(40, flagged(u"mixed.bin", {{1, 100}, {31, 0, true}, {16, 100}, {1, 100}, {15, 0, true}},
                    3 * unit + 5000, compressed));
  // Damaged units, each followed (where a unit follows) by a sound one.
  bytes corrupt = {0xFF, 0xBF, 0x01, 0x00, 0x10};  // a back-reference before any byte
  for (char c : std::string("raw-stored-text")) corrupt.push_back(uint8_t(c));
  place(m, 400, corrupt);
  place(m, 401, chunks("D"));
  m.put(41, flagged(u"corrupt.bin", {{1, 400}, {15, 0, true}, {1, 1}, {15, 0, true}}, 2 * unit,
                    compressed));
  place(m, 410, chunks("EEEEEEEEEEEEEEEEE"));  // 17 chunks: 68 KiB from a 64 KiB unit
  m.put(42, flagged(u"toolarge.bin", {{1, 410}, {15, 0, true}}, unit, compressed));
  m.put(43, flagged(u"outside.bin", {{1, 5000}, {15, 0, true}, {1, -4599}, {15, 0, true}}, 2 * unit,
                    compressed));
  place(m, 420, chunks("F"));
  m.reader.failfrom = 420 * 4096;
  m.reader.failto = 421 * 4096;
  m.put(44, flagged(u"unreadable.bin", {{1, 420}, {15, 0, true}}, unit, compressed));
  place(m, 430, bytes{'s', 'e', 'c', 'r', 'e', 't'});
  m.put(45, flagged(u"encrypted.bin", {{1, 430}}, 6, layout::attribute::encrypted));
  m.put(46, flagged(u"unit0.bin", {{1, 430}}, 6, compressed, 0));
  m.put(47, flagged(u"unit17.bin", {{1, 430}}, 6, compressed, 17));
  auto v = m.open();

  struct kase {
    uint64_t record;
    std::string bytes;
    std::vector<std::string> pieces;
    const char* reason;  // the volume's first failure; null: none
    uint64_t lost;
  } cases[] = {
      {40,
       repeat('A', 4096) + repeat('B', 4096) + repeat('\0', unit - 8192) + repeat('\0', unit) +
           std::string(plain.begin(), plain.end()) + repeat('C', 4096) + repeat('\0', 904),
       {"d65536", "h65536", "d70536"},
       nullptr,
       0},
      {41,
       repeat('\0', unit) + repeat('D', 4096) + repeat('\0', unit - 4096),
       {"h65536", "d65536"},
       "a compressed unit at offset 0 does not decode",
       unit},
      {42, repeat('\0', unit), {"h65536"}, "a compressed unit at offset 0 does not decode", unit},
      {43,
       repeat('\0', unit) + repeat('D', 4096) + repeat('\0', unit - 4096),
       {"h65536", "d65536"},
       "a compressed unit at offset 0 lies beyond the end of the volume",
       unit},
      {44, repeat('\0', unit), {"h65536"}, "a compressed unit at offset 0 cannot be read", unit},
      {45, "", {}, "the stream is encrypted", 6},
      {46, "", {}, "the stream's compression unit of 2^0 clusters is not one", 6},
      {47, "", {}, "the stream's compression unit of 2^17 clusters is not one", 6},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.record);
    ntfsvolume w(m.geometry, &m.reader, u"C:");
    w.load();
    ntfs::scanstate st;
    delivered d = stream(w, st, k.record);
    EXPECT_EQ(d.pieces, k.pieces);
    EXPECT_TRUE(d.bytes == k.bytes) << d.bytes.size() << " bytes";
    EXPECT_EQ(st.failures(), k.reason ? 1u : 0u);
    EXPECT_EQ(st.lost(), k.lost);
    if (k.reason) {
      EXPECT_EQ(st.reason().rfind(k.reason, 0), 0u) << st.reason();
    }
  }

  // A content test sees the decompressed bytes, across chunks and units, and never the stored
  // bytes of a unit that does not decode.
  struct search {
    std::string content;
    std::set<int64_t> found;
  } searches[] = {
      {"AAAABBBB", {40}},
      {"raw-stored-text", {}},
      {"secret", {}},
      {"mnopCCCC", {40}},  // the stored unit 2, then the compressed unit 3
  };
  for (const search& s : searches) {
    memvol::query q;
    q.content = s.content;
    memvol::outcome o = memvol::enumerate(*v, q);
    std::set<int64_t> found;
    for (const memvol::found& f : o.results) found.insert(f.entry);
    EXPECT_EQ(found, s.found) << s.content;
  }
}

// The listing gives a compressed file's size, not what its clusters take: the size of what icat
// reads, deleted file included.
TEST(compressed, SizesAreTheFilesOwn) {
  if (!oracle::available()) NV_MISSING() << "fls and icat (sleuthkit) are missing";
  std::string why;
  const std::string image = fixtures::image("compressed", &why);
  ASSERT_FALSE(image.empty()) << why;
  volumeptr reader = mustopen(opensource(image));
  ASSERT_TRUE(reader);
  std::optional<ntfsgeometry> g = parsebootsector(readbootsector(reader.get()));
  ASSERT_TRUE(g);
  ntfsvolume v(*g, reader.get(), u"Z:");
  v.load();
  for (int32_t flags : {0, int32_t(search::flagdeleted)}) {
    memvol::query q;
    q.flags = flags;
    memvol::outcome o = memvol::enumerate(v, q);
    int files = 0;
    for (const memvol::found& f : o.results) {
      if (f.entry < 66 || f.entry > 72) continue;
      SCOPED_TRACE(f.entry);
      std::string want;
      ASSERT_TRUE(oracle::icat(image, uint64_t(f.entry), want, &why)) << why;
      EXPECT_EQ(uint64_t(f.size), want.size());
      ++files;
    }
    EXPECT_EQ(files, flags ? 1 : 6);
  }
}

// A unit of big.txt damaged on a copy of the image: that unit reads as zeros and is reported,
// and every other byte is icat's.
TEST(compressed, ADamagedUnitOfTheImage) {
  if (!oracle::available()) NV_MISSING() << "fls and icat (sleuthkit) are missing";
  std::string why;
  const std::string image = fixtures::image("compressed", &why);
  ASSERT_FALSE(image.empty()) << why;
  std::string want;
  ASSERT_TRUE(oracle::icat(image, 67, want, &why)) << why;
  fs::path copy = fs::temp_directory_path() / ("nvcompressed." + std::to_string(getpid()) + ".img");
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  {
    // Unit 1 of Z\big.txt lies at clusters 492-494: its first chunk header says 4098 stored
    // bytes of compressed data, and a back-reference comes first.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(492 * 4096);
    const char bad[] = {char(0xFF), char(0xBF), 0x01, 0x00, 0x10};
    f.write(bad, sizeof bad);
  }
  volumeptr reader = mustopen(opensource(copy.string()));
  ASSERT_TRUE(reader);
  std::optional<ntfsgeometry> g = parsebootsector(readbootsector(reader.get()));
  ASSERT_TRUE(g);
  ntfsvolume v(*g, reader.get(), u"Z:");
  v.load();
  ntfs::scanstate st;
  delivered d = stream(v, st, 67);
  std::string expect = want;
  std::fill(expect.begin() + unit, expect.begin() + 2 * unit, '\0');
  EXPECT_EQ(d.bytes.size(), want.size());
  EXPECT_TRUE(d.bytes == expect);
  EXPECT_EQ(st.failures(), 1u);
  EXPECT_EQ(st.lost(), unit);
  EXPECT_EQ(st.reason(), "a compressed unit at offset 65536 does not decode");
  reader.reset();
  fs::remove(copy);
}

}  // namespace

}  // namespace ntfs
