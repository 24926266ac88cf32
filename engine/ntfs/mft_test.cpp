// Record reading, paths, content streams and the enumeration on volumes laid out in memory,
// field by field, for the cases a real image does not hold: refused geometries, bad fixups,
// loops in parent chains, holes and runs of several GiB, unreadable and out-of-volume runs.
#include "engine/ntfs/content.h"
#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/volume.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "engine/ntfs/memvolume_test.h"
#include "engine/ntfs/paths.h"
#include "engine/runtime/pool.h"
#include "engine/search/memsearch_test.h"
#include "platform/text.h"

namespace ntfs {

namespace {

using fixture::bytes;
using memvol::datafile;
using memvol::memvolume;
using memvol::named;
using memvol::runspec;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

class poolenv : public ::testing::Environment {
 public:
  void SetUp() override { runtime::pool::init(0, 8); }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new poolenv);

uint64_t ref(uint64_t number, uint16_t sequence = 1) {
  return ntfs::reference(number, sequence);
}

// Collects what a content stream delivers.
struct collected {
  std::string bytes;
  std::vector<uint32_t> pieces;
  bool keep = true;      // store the bytes (off for streams of GiBs)
  size_t stopafter = 0;  // stop after this many pieces (0: never)
  uint64_t total = 0;
  bool holezeros = true;  // every piece that came from the zero block was zero where sampled
};

bool collect(void* context, const uint8_t* b, uint32_t n) {
  auto* c = static_cast<collected*>(context);
  c->pieces.push_back(n);
  c->total += n;
  if (c->keep) c->bytes.append(reinterpret_cast<const char*>(b), n);
  return !(c->stopafter && c->pieces.size() >= c->stopafter);
}

collected content(ntfsvolume& v, uint64_t number, size_t stopafter = 0, bool keep = true) {
  std::vector<uint8_t> rec(1024);
  collected c;
  c.keep = keep;
  c.stopafter = stopafter;
  if (!readrecord(v, number, rec).ok()) return c;
  attributemap map = attributes::get(rec);
  ntfs::scanstate st;
  ntfs::readcontent(v, st, ntfs::ownnumber(rec), rec, map, u"", collect, nullptr, &c);
  return c;
}

std::string patternat(uint64_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(memvol::patternbyte(offset + i));
  return s;
}

void fill(memvolume& m, uint64_t lcn, const std::string& text) {
  std::copy(text.begin(), text.end(), m.reader.image.begin() + lcn * m.geometry.clustersize);
}

std::u16string pathof(ntfsvolume& v, std::span<const uint8_t> filenamevalue,
                      uint64_t* parent = nullptr) {
  names::filename f;
  EXPECT_TRUE(names::decode(filenamevalue, f));
  return ntfs::construct(v, f, parent);
}

// --- load ----------------------------------------------------------------------------------

TEST(load, RefusesGeometriesItCannotRead) {
  struct kase {
    const char* what;
    uint32_t clustersize;
    uint32_t recordsize;
  } cases[] = {
      {"256-byte clusters", 256, 1024},
      {"2 MiB clusters", 2 * MiB, 1024},
      {"clusters of 3 KiB", 3 * KiB, 1024},
      {"records of 3 KiB", 4096, 3 * KiB},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    fixture::logcapture log;
    memvolume m;
    ntfsgeometry g = m.geometry;
    g.clustersize = k.clustersize;
    g.recordsize = k.recordsize;
    ntfsvolume v(g, &m.reader, u"C:");
    status loaded = v.load();
    EXPECT_EQ(loaded.code(), statuscode::unreadable);
    EXPECT_NE(loaded.message().find("not supported"), std::string::npos) << loaded.message();
    EXPECT_FALSE(v.loaded());
    EXPECT_EQ(log.count("ntfsvolume::load: cluster size"), 1u);
    std::vector<uint8_t> rec(4096);
    EXPECT_FALSE(readrecord(v, 5, rec).ok());
    memvol::outcome o = memvol::enumerate(v, {});
    EXPECT_EQ(o.enumerated.code(), statuscode::unreadable);
    EXPECT_EQ(o.total, -1);  // no total of 0, which a client would take for a found file
    EXPECT_TRUE(o.ended);
    EXPECT_TRUE(o.results.empty());
    EXPECT_EQ(m.reader.asyncs, 0);
  }
}

TEST(load, RecordZeroUnreadableOrNotAFileRecord) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    memvolume m;
    m.put(24, named(5, u"a.txt").finish());
    uint64_t at = m.geometry.mftoffset;
    if (kind == 0) std::fill_n(m.reader.image.begin() + at, 1024, 0);  // all zero
    if (kind == 1) m.reader.image[at] = 'B';                           // "BILE"
    if (kind == 2) m.reader.failfrom = at, m.reader.failto = at + 1;   // read error
    auto v = m.open();
    EXPECT_FALSE(v->loaded());
    EXPECT_EQ(v->load().code(), statuscode::unreadable);
    memvol::outcome o = memvol::enumerate(*v, {});
    EXPECT_EQ(o.enumerated.code(), statuscode::unreadable);
    EXPECT_EQ(o.total, -1);
    EXPECT_TRUE(o.ended);
    EXPECT_TRUE(o.results.empty());
  }
}

TEST(load, FollowsTheMftIntoExtensionRecords) {
  // 32 clusters of $MFT in two extents: the second one is described by extension record 20,
  // which record 0's attribute list names.
  memvol::shape s;
  s.mft = {{16, 4}, {16, 96}};
  memvolume m(s);
  fixture::record zero(1024, layout::record::inuse);
  bytes list = fixture::listentryvalue(typecode::data, ref(0), 0);
  bytes second = fixture::listentryvalue(typecode::data, ref(20), 16);
  list.insert(list.end(), second.begin(), second.end());
  zero.resident(typecode::attributelist, list);
  zero.resident(typecode::filename, fixture::filenamevalue(5, u"$MFT", 3));
  zero.nonresident(typecode::data, 0, 15, memvol::encode({{16, 4}}), 32 * 4096);
  m.put(0, zero.finish());
  fixture::record ext(1024, layout::record::inuse, ref(0, 1));
  ext.nonresident(typecode::data, 16, 31, memvol::encode({{16, 100}}), 0);
  m.put(20, ext.finish());
  m.put(70, named(5, u"far.txt").finish());  // record 70 lies in the second extent

  auto v = m.open();
  EXPECT_EQ(v->records(), 128u);
  EXPECT_EQ(lcnof(v->mftruns(), 16), 100u);
  memvol::outcome o = memvol::enumerate(*v, {});
  EXPECT_EQ(o.total, 128);
  ASSERT_NE(o.of(70), nullptr);
  EXPECT_EQ(o.of(70)->path, u"C:\\far.txt");
}

// --- records -------------------------------------------------------------------------------

TEST(readrecord, BadSecondFixupKeepsTheFirstBlockAndTheRecord) {
  fixture::logcapture log;
  memvolume m;
  fixture::record r = named(5, u"fixed.txt");
  bytes rec = r.finish(0x0102);
  uint16_t saved0 = le::load<uint16_t>(rec.data() + 0x30 + 2);
  fixture::put16(rec, 1022, 0x7777);  // neither the sequence number nor the saved word
  m.put(30, rec);
  auto v = m.open();
  std::vector<uint8_t> buffer(1024);
  ASSERT_TRUE(readrecord(*v, 30, buffer).ok());
  EXPECT_EQ(le::load<uint16_t>(buffer.data() + 510), saved0);   // first block fixed
  EXPECT_EQ(le::load<uint16_t>(buffer.data() + 1022), 0x7777);  // second left as read
  EXPECT_EQ(log.count("a particular record could not be patched"), 1u);
  // the record is still used: its name lies in the first block
  memvol::outcome o = memvol::enumerate(*v, {});
  ASSERT_NE(o.of(30), nullptr);
  EXPECT_EQ(o.of(30)->path, u"C:\\fixed.txt");
}

TEST(readrecord, OnlyRecordsTheMftHolds) {
  memvolume m;
  auto v = m.open();
  std::vector<uint8_t> buffer(1024);
  EXPECT_EQ(v->records(), 64u);
  EXPECT_TRUE(readrecord(*v, 63, buffer).ok());
  EXPECT_EQ(readrecord(*v, 64, buffer).code(), statuscode::norecord);
  EXPECT_EQ(readrecord(*v, ~uint64_t{0} >> 16, buffer).message(),
            "record 281474976710655 is past the end of the $MFT");
  std::vector<uint8_t> small(512);
  EXPECT_EQ(readrecord(*v, 5, small).code(), statuscode::badargument);
  EXPECT_EQ(readcluster(*v, 1023).size(), 4096u);
  EXPECT_TRUE(readcluster(*v, 1024).empty());
  std::vector<uint8_t> out(8192);
  EXPECT_TRUE(ntfs::get(*v, 1022, 8192, out.data()).ok());
  EXPECT_EQ(ntfs::get(*v, 1023, 8192, out.data()).message(),
            "8192 bytes from cluster 1023 lie beyond the volume");
  EXPECT_EQ(ntfs::get(*v, 0, -1, out.data()).code(), statuscode::badargument);
}

// --- paths ---------------------------------------------------------------------------------

// A tree: root > docs (10) > reports (11) > 2024 (12); names (13) with a DOS name first;
// same (14) whose two names have one length.
void tree(memvolume& m) {
  m.put(10, named(5, u"docs", 1, true).finish());
  m.put(11, named(10, u"reports", 1, true).finish());
  m.put(12, named(11, u"2024", 1, true).finish());
  fixture::record d = named(5, u"AFOLDE~1", 2, true);
  d.resident(typecode::filename, fixture::filenamevalue(5, u"A Folder With A Long Name", 1));
  m.put(13, d.finish());
  fixture::record e = named(5, u"abc", 0, true);
  e.resident(typecode::filename, fixture::filenamevalue(5, u"xyz", 1));
  m.put(14, e.finish());
}

TEST(paths, ClimbsToTheRoot) {
  memvolume m;
  tree(m);
  auto v = m.open();
  uint64_t parent = 0;
  EXPECT_EQ(pathof(*v, fixture::filenamevalue(5, u"pagefile.sys", 1), &parent),
            u"C:\\pagefile.sys");
  EXPECT_EQ(parent, 5u);
  EXPECT_EQ(pathof(*v, fixture::filenamevalue(ref(12, 3), u"q1.txt", 1), &parent),
            u"C:\\docs\\reports\\2024\\q1.txt");
  EXPECT_EQ(parent, 12u);
  // a directory contributes its longest name; the first of equally long ones
  EXPECT_EQ(pathof(*v, fixture::filenamevalue(13, u"inner.txt", 1)),
            u"C:\\A Folder With A Long Name\\inner.txt");
  EXPECT_EQ(pathof(*v, fixture::filenamevalue(14, u"f", 1)), u"C:\\abc\\f");
}

TEST(paths, ADirectoryIsReadOnce) {
  memvolume m;
  tree(m);
  auto v = m.open();
  EXPECT_EQ(pathof(*v, fixture::filenamevalue(12, u"a.txt", 1)), u"C:\\docs\\reports\\2024\\a.txt");
  int reads = m.reader.reads;
  EXPECT_EQ(pathof(*v, fixture::filenamevalue(12, u"b.txt", 1)), u"C:\\docs\\reports\\2024\\b.txt");
  EXPECT_EQ(pathof(*v, fixture::filenamevalue(11, u"c.txt", 1)), u"C:\\docs\\reports\\c.txt");
  EXPECT_EQ(m.reader.reads, reads);
  EXPECT_EQ(v->paths().size(), 4u);  // 5, 10, 11, 12
}

TEST(paths, ChainsThatDoNotReachTheRoot) {
  memvolume m;
  tree(m);
  // 20 has no names; 21 lies under it; 22 and 23 point at each other; 24 at itself; 25 hangs
  // from the loop; 26's parent is beyond the $MFT.
  fixture::record nameless(1024, layout::record::inuse | layout::record::directory);
  nameless.resident(typecode::standardinformation, bytes(0x48));
  m.put(20, nameless.finish());
  m.put(21, named(20, u"below", 1, true).finish());
  m.put(22, named(23, u"loop a", 1, true).finish());
  m.put(23, named(22, u"loop b", 1, true).finish());
  m.put(24, named(24, u"self", 1, true).finish());
  m.put(25, named(22, u"hanging", 1, true).finish());
  m.put(26, named(1000, u"orphan", 1, true).finish());
  auto v = m.open();
  struct kase {
    uint64_t parent;
    const char16_t* path;
  } cases[] = {
      {1000, u"C:f.txt"},           // the parent itself cannot be read
      {26, u"C:orphan\\f.txt"},     // the names found so far
      {20, u"C:<unknown>\\f.txt"},  // a parent without names
      {21, u"C:<unknown>\\f.txt"},  // ... higher up
      {22, u"C:<unknown>\\f.txt"},  // a loop
      {23, u"C:<unknown>\\f.txt"}, {25, u"C:<unknown>\\f.txt"},
      {24, u"C:<unknown>\\f.txt"},  // a record that is its own parent
      {ref(1000, 9), u"C:f.txt"},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.parent);
    uint64_t parent = 0;
    EXPECT_EQ(pathof(*v, fixture::filenamevalue(k.parent, u"f.txt", 1), &parent), k.path);
    EXPECT_EQ(parent, ntfs::recordnumber(k.parent));
  }
}

// Whether a parent reference names the folder a record held when its entry was made.
TEST(paths, AReferenceHoldsForTheSameFolderInUseOrDeleted) {
  struct kase {
    uint16_t record;  // the record's sequence now
    bool inuse, folder;
    uint16_t reference;
    bool holds;
  } cases[] = {
      {7, true, true, 7, true},        // the folder itself
      {8, true, true, 7, false},       // reused by another folder
      {7, true, false, 7, false},      // a file: no file holds entries
      {8, false, true, 7, true},       // the folder, deleted since
      {7, false, true, 7, false},      // deleted without the raise
      {9, false, true, 7, false},      // deleted, reused and deleted again
      {1, false, true, 0xFFFF, true},  // the raise skips 0
      {8, false, false, 7, false},     // a deleted file
      {8, true, true, 0, true},        // a reference that asks for no check
  };
  for (const kase& k : cases) {
    ntfs::recordstate s;
    s.sequence = k.record;
    s.inuse = k.inuse;
    s.folder = k.folder;
    s.checked = true;
    EXPECT_EQ(ntfs::holds(s, k.reference), k.holds)
        << k.record << " " << k.inuse << k.folder << " " << k.reference;
  }
  EXPECT_TRUE(ntfs::holds(ntfs::recordstate{}, 3));  // a record that could not be read
}

TEST(paths, ConcurrentClimbsAgree) {
  memvolume m;
  // 40 directories in chains of 4 under the root, each climbed by several threads at once.
  for (uint64_t i = 0; i < 40; ++i)
    m.put(10 + i,
          named(i % 4 == 0 ? 5 : 9 + i, u"d" + std::u16string(1, u'a' + i % 26), 1, true).finish());
  auto single = m.open();
  std::map<uint64_t, std::u16string> expect;
  for (uint64_t i = 0; i < 40; ++i)
    expect[10 + i] = pathof(*single, fixture::filenamevalue(10 + i, u"x", 1));
  auto v = m.open();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (uint64_t i = 0; i < 40; ++i) {
          uint64_t d = 10 + (i * 7 + t * 3 + round) % 40;
          names::filename f;
          bytes value = fixture::filenamevalue(d, u"x", 1);
          names::decode(value, f);
          if (ntfs::construct(*v, f, nullptr) != expect[d]) ++wrong;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(expect[13], u"C:\\da\\db\\dc\\dd\\x");
}

// --- content -------------------------------------------------------------------------------

TEST(content, ResidentValues) {
  memvolume m;
  fixture::record a = named(5, u"a.txt");
  a.resident(typecode::data, bytes{'h', 'e', 'l', 'l', 'o'});
  m.put(30, a.finish());
  fixture::record b = named(5, u"named only.txt");
  b.resident(typecode::data, bytes{'x'}, u"stream");
  m.put(31, b.finish());
  fixture::record c = named(5, u"empty.txt");
  c.resident(typecode::data, bytes{});
  m.put(32, c.finish());
  auto v = m.open();
  collected got = content(*v, 30);
  EXPECT_EQ(got.bytes, "hello");
  EXPECT_EQ(got.pieces, std::vector<uint32_t>{5});
  EXPECT_TRUE(content(*v, 31).pieces.empty());
  EXPECT_TRUE(content(*v, 32).pieces.empty());
  EXPECT_TRUE(content(*v, 5).pieces.empty());  // a directory has no data
}

TEST(content, HolesAreZerosAndWhatFollowsIsRead) {
  memvolume m;
  // 2 clusters at 100, a hole of 3, 1 cluster at 300, a hole of 1 that the size cuts.
  fill(m, 100, std::string(4096, 'a') + std::string(4096, 'b'));
  fill(m, 300, std::string(4096, 'c'));
  m.put(30,
        datafile(u"sparse.bin", {{2, 100}, {3, 0, true}, {1, 200}, {1, 0, true}}, 6 * 4096 + 10));
  auto v = m.open();
  collected got = content(*v, 30);
  std::string expect = std::string(4096, 'a') + std::string(4096, 'b') +
                       std::string(3 * 4096, '\0') + std::string(4096, 'c') + std::string(10, '\0');
  EXPECT_TRUE(got.bytes == expect);
}

TEST(content, HugeHolesAndLongRunsComeInPieces) {
  // A 64 GiB volume of which only the first MiB is stored; the rest reads as a pattern.
  memvol::shape s;
  s.totalclusters = 16 * MiB;  // 64 GiB
  s.storedclusters = 256;
  memvolume m(s);
  const uint64_t fourgib = 4 * GiB / 4096;
  // 31: a hole of 5 GiB then one cluster of data.
  m.put(31, datafile(u"hole.bin", {{5 * fourgib / 4, 0, true}, {1, 1000}}, 5 * GiB + 4096));
  // 32: one run of 4 GiB + 4 KiB (its byte count needs 33 bits), of which the size keeps 20 MiB.
  m.put(32, datafile(u"long run.bin", {{fourgib + 1, 2000}}, 20 * MiB));
  // 33: data on both sides of the 4 GiB mark of the stream.
  m.put(33, datafile(u"across.bin", {{fourgib - 2048, 0, true}, {4096, 3000}}, 4 * GiB + 8 * MiB));
  auto v = m.open();

  collected hole = content(*v, 31, 0, /*keep=*/false);
  EXPECT_EQ(hole.total, 5 * GiB + 4096);
  for (uint32_t p : hole.pieces) ASSERT_LE(p, 4 * MiB);

  collected run = content(*v, 32);
  EXPECT_EQ(run.pieces, std::vector<uint32_t>(5, 4 * MiB));
  EXPECT_TRUE(run.bytes == patternat(2000 * 4096, 20 * MiB));

  // Keep only what lies past the hole.
  struct tail {
    uint64_t seen = 0;
    std::string bytes;
  } t;
  std::vector<uint8_t> rec(1024);
  ASSERT_TRUE(readrecord(*v, 33, rec).ok());
  auto keeptail = [](void* c, const uint8_t* b, uint32_t n) {
    auto* t = static_cast<tail*>(c);
    if (t->seen + n > 4 * GiB - 8 * MiB) {
      uint64_t skip = t->seen >= 4 * GiB - 8 * MiB ? 0 : 4 * GiB - 8 * MiB - t->seen;
      t->bytes.append(reinterpret_cast<const char*>(b) + skip, n - skip);
    }
    t->seen += n;
    return n <= 16 * MiB;
  };
  ntfs::scanstate st;
  ntfs::readcontent(*v, st, ntfs::ownnumber(rec), rec, attributes::get(rec), u"", keeptail, nullptr,
                    &t);
  EXPECT_EQ(t.seen, 4 * GiB + 8 * MiB);
  EXPECT_TRUE(t.bytes == patternat(3000 * 4096, 16 * MiB));
}

TEST(content, InitializedSizeAndUnreadablePieces) {
  memvolume m;
  fill(m, 100, std::string(3 * 4096, 'v'));
  fill(m, 200, std::string(4096, 'w'));
  fill(m, 400, std::string(4096, 'y'));
  // 30: 3 clusters of data, 5000 bytes of them initialized.
  m.put(30, datafile(u"valid.bin", {{3, 100}}, 3 * 4096, 5000));
  // 31: three runs, the middle one unreadable: its place is kept with zeros.
  m.put(31, datafile(u"bad middle.bin", {{1, 200}, {1, 100}, {1, 100}}, 3 * 4096));
  auto v = m.open();
  EXPECT_TRUE(content(*v, 30).bytes == std::string(5000, 'v') + std::string(3 * 4096 - 5000, '\0'));
  fixture::logcapture log;
  m.reader.failfrom = 300 * 4096;
  m.reader.failto = 301 * 4096;
  EXPECT_TRUE(content(*v, 31).bytes ==
              std::string(4096, 'w') + std::string(4096, '\0') + std::string(4096, 'y'));
  EXPECT_EQ(log.count("mft::parseContent: read failed"), 1u);
}

TEST(content, TheSinkStopsTheStream) {
  memvol::shape s;
  s.totalclusters = 1 * MiB;  // 4 GiB
  s.storedclusters = 256;
  memvolume m(s);
  m.put(30, datafile(u"big.bin", {{64 * MiB / 4096, 1000}}, 64 * MiB));
  auto v = m.open();
  int before = m.reader.reads;
  collected got = content(*v, 30, /*stopafter=*/1);
  EXPECT_EQ(got.pieces, std::vector<uint32_t>{4 * MiB});
  EXPECT_LE(m.reader.reads - before, 2);  // the record and one piece
}

TEST(content, RunsBeyondTheVolumeEndTheStream) {
  fixture::logcapture log;
  memvolume m;
  fill(m, 100, std::string(4096, 'k'));
  m.put(30, datafile(u"past.bin", {{1, 100}, {4, 1000}}, 5 * 4096));  // 1100..1103: beyond 1024
  m.put(31, datafile(u"huge.bin", {{0xFFFFFFFF, 0x7FFFFFFFFF}}, 0xFFFFFFFFull * 4096));
  auto v = m.open();
  EXPECT_TRUE(content(*v, 30).bytes == std::string(4096, 'k'));
  EXPECT_TRUE(content(*v, 31).pieces.empty());
  EXPECT_EQ(log.count("lies beyond the volume"), 2u);
}

TEST(content, ExtentsInExtensionRecords) {
  memvolume m;
  fill(m, 100, std::string(2 * 4096, 'p'));
  fill(m, 300, std::string(2 * 4096, 'q'));
  fixture::record base = named(5, u"extents.bin");
  bytes list = fixture::listentryvalue(typecode::filename, ref(30), 0, u"", 0);
  for (const bytes& e : {fixture::listentryvalue(typecode::data, ref(30), 0, u"", 2),
                         fixture::listentryvalue(typecode::data, ref(31), 2, u"", 0)})
    list.insert(list.end(), e.begin(), e.end());
  base.resident(typecode::attributelist, list);
  size_t at = base.nonresident(typecode::data, 0, 1, memvol::encode({{2, 100}}), 4 * 4096);
  fixture::put16(base.data(), at + layout::attribute::id, 2);
  m.put(30, base.finish());
  fixture::record ext(1024, layout::record::inuse, ref(30));
  ext.nonresident(typecode::data, 2, 3, memvol::encode({{2, 300}}), 0);
  m.put(31, ext.finish());
  // 32 claims to extend 30 but names another base record: not used.
  fixture::record stray(1024, layout::record::inuse, ref(29));
  stray.nonresident(typecode::data, 2, 3, memvol::encode({{2, 100}}), 0);
  m.put(32, stray.finish());
  auto v = m.open();
  EXPECT_TRUE(content(*v, 30).bytes == std::string(2 * 4096, 'p') + std::string(2 * 4096, 'q'));

  // The extension extent alone carries no sizes, so it delivers nothing.
  std::vector<uint8_t> rec(1024);
  ASSERT_TRUE(readrecord(*v, 31, rec).ok());
  collected c;
  ntfs::scanstate st;
  ntfs::parseContent(*v, st, *attributes::get(rec).find(typecode::data), collect, &c);
  EXPECT_TRUE(c.pieces.empty());
}

// --- enumeration ---------------------------------------------------------------------------

// The records of the selection tests.
void selection(memvolume& m) {
  m.put(20, named(5, u"low.txt").finish());                           // below 24
  m.put(21, named(5, u"low deleted.txt", 1, false, false).finish());  // below 24
  m.put(24, named(5, u"a.txt", 1, false, true, 0, 0x01D0000000000001).finish());
  m.put(25, named(5, u"gone.txt", 1, false, false).finish());               // not in use
  m.put(26, named(5, u"ext.txt", 1, false, true, 0, 0, ref(24)).finish());  // extension
  m.put(28, named(5, u"$secret").finish());
  fixture::record dos = named(5, u"LONGFI~1.TXT", 2);
  dos.resident(typecode::filename, fixture::filenamevalue(5, u"Long File.txt", 1));
  m.put(29, dos.finish());
  m.put(30, named(5, u"posix name", 0).finish());
  fixture::record dollar = named(5, u"$first", 1);
  dollar.resident(typecode::filename, fixture::filenamevalue(5, u"second.txt", 1));
  m.put(31, dollar.finish());
  // 32: every name in extension records 33 and 34, which its attribute list names.
  fixture::record links(1024, layout::record::inuse);
  bytes list = fixture::listentryvalue(typecode::filename, ref(33), 0, u"", 1);
  bytes two = fixture::listentryvalue(typecode::filename, ref(34), 0, u"", 1);
  list.insert(list.end(), two.begin(), two.end());
  links.resident(typecode::attributelist, list);
  m.put(32, links.finish());
  fixture::record one(1024, layout::record::inuse, ref(32));
  one.resident(typecode::standardinformation, bytes(0x48));
  one.resident(typecode::filename, fixture::filenamevalue(5, u"link one.txt", 0, 4321));
  m.put(33, one.finish());
  fixture::record other(1024, layout::record::inuse, ref(32));
  other.resident(typecode::standardinformation, bytes(0x48));
  other.resident(typecode::filename, fixture::filenamevalue(5, u"link two.txt", 0));
  m.put(34, other.finish());
  m.put(35, datafile(u"sized by data.bin", {{3, 100}}, 12345));
  m.put(36, named(5, u"sized by name.txt", 1, false, true, 777).finish());
  m.put(37, named(5, u"docs", 1, true).finish());
  m.put(38, named(37, u"inner.txt").finish());
}

std::map<int64_t, std::u16string> paths(const memvol::outcome& o) {
  std::map<int64_t, std::u16string> m;
  for (const memvol::found& f : o.results) EXPECT_TRUE(m.emplace(f.entry, f.path).second);
  return m;
}

TEST(enumerate, SelectsRecordsAndNames) {
  memvolume m;
  selection(m);
  auto v = m.open();
  memvol::outcome o = memvol::enumerate(*v, {});
  std::map<int64_t, std::u16string> expect = {
      {24, u"C:\\a.txt"},        {29, u"C:\\Long File.txt"},     {30, u"C:\\posix name"},
      {32, u"C:\\link one.txt"}, {35, u"C:\\sized by data.bin"}, {36, u"C:\\sized by name.txt"},
      {37, u"C:\\docs"},         {38, u"C:\\docs\\inner.txt"},
  };
  EXPECT_EQ(paths(o), expect);
  EXPECT_EQ(o.total, 64);
  EXPECT_EQ(o.steps, 64);
  EXPECT_EQ(o.chunks, 1);
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.of(24)->time, 0x01D0000000000001);
  EXPECT_EQ(o.of(29)->nameoffset, 3);
  EXPECT_EQ(o.of(38)->nameoffset, 8);
  EXPECT_EQ(o.of(35)->size, 12345);
  EXPECT_EQ(o.of(36)->size, 777);
  EXPECT_EQ(o.of(32)->size, 4321);
  EXPECT_EQ(o.of(24)->size, 0);
}

// A listing of every file learns each folder from the record it passes instead of reading the
// record again when the folder's first file climbs to it: the root and a folder whose parent
// lies later in the $MFT are the only records read singly.
TEST(enumerate, FoldersMetOnTheWayAreNotReadAgain) {
  memvolume m;
  m.put(24, named(5, u"docs", 1, true).finish());
  m.put(25, named(24, u"reports", 1, true).finish());
  m.put(26, named(25, u"q1.txt").finish());
  m.put(27, named(30, u"early", 1, true).finish());  // its parent comes later
  m.put(28, named(27, u"e.txt").finish());
  m.put(30, named(5, u"later", 1, true).finish());
  m.put(31, named(30, u"l.txt").finish());
  auto v = m.open();
  const int before = m.reader.reads;
  memvol::outcome o = memvol::enumerate(*v, {});
  std::map<int64_t, std::u16string> expect = {
      {24, u"C:\\docs"},
      {25, u"C:\\docs\\reports"},
      {26, u"C:\\docs\\reports\\q1.txt"},
      {27, u"C:\\later\\early"},
      {28, u"C:\\later\\early\\e.txt"},
      {30, u"C:\\later"},
      {31, u"C:\\later\\l.txt"},
  };
  EXPECT_EQ(paths(o), expect);
  EXPECT_EQ(m.reader.reads - before, o.chunks + 2);  // the chunk, the root, record 30
  // A name search reports few files: their folders are climbed to, not learned.
  auto w = m.open();
  const int again = m.reader.reads;
  memvol::query byname;
  byname.name = u"q1.txt";
  memvol::outcome q = memvol::enumerate(*w, byname);
  ASSERT_EQ(q.results.size(), 1u);
  EXPECT_EQ(q.results[0].path, u"C:\\docs\\reports\\q1.txt");
  EXPECT_EQ(m.reader.reads - again, q.chunks + 3);  // 25, 24 and the root
}

TEST(enumerate, DeletedRecordsOnly) {
  fixture::logcapture log;
  memvolume m;
  selection(m);
  auto v = m.open();
  memvol::query q;
  q.flags = search::flagdeleted;
  memvol::outcome o = memvol::enumerate(*v, q);
  EXPECT_EQ(paths(o), (std::map<int64_t, std::u16string>{{25, u"C:\\gone.txt"}}));
  // every never-used record from 24 on is examined and says so once
  size_t zero = 0;
  for (uint64_t n = 24; n < 64; ++n) zero += m.reader.image[m.recordat(n)] == 0;
  EXPECT_EQ(log.count("attributes::get: unexpected typecode (0)."), zero);
}

TEST(enumerate, EveryNameIsTried) {
  memvolume m;
  selection(m);
  auto v = m.open();
  struct kase {
    const char16_t* pattern;
    int32_t flags;
    std::map<int64_t, std::u16string> expect;
  } cases[] = {
      {u"LONGFI", 0, {{29, u"C:\\Long File.txt"}}},
      {u"second", 0, {{31, u"C:\\second.txt"}}},
      {u"two", 0, {{32, u"C:\\link one.txt"}}},
      {u"secret", 0, {}},
      {u"*.TXT",
       search::flagwildcard,
       {{24, u"C:\\a.txt"},
        {29, u"C:\\Long File.txt"},
        {31, u"C:\\second.txt"},
        {32, u"C:\\link one.txt"},
        {36, u"C:\\sized by name.txt"},
        {38, u"C:\\docs\\inner.txt"}}},
      {u"^(docs|a\\.txt)$", search::flagregex, {{24, u"C:\\a.txt"}, {37, u"C:\\docs"}}},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(std::string(k.pattern, k.pattern + std::char_traits<char16_t>::length(k.pattern)));
    memvol::query q;
    q.name = k.pattern;
    q.flags = k.flags;
    EXPECT_EQ(paths(memvol::enumerate(*v, q)), k.expect);
  }
}

TEST(enumerate, ContentTest) {
  memvolume m;
  fixture::record a = named(5, u"hello.txt");
  a.resident(typecode::data,
             bytes{'s', 'a', 'y', ' ', 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  m.put(30, a.finish());
  m.put(31, named(5, u"hello folder", 1, true).finish());
  // the text runs from the end of one run into the next
  fill(m, 200, std::string(4093, '.') + "hel");
  fill(m, 300, "lo wor" + std::string(4090, '.'));
  m.put(32, datafile(u"split.bin", {{1, 200}, {1, 100}}, 8192));
  m.put(33, datafile(u"other.bin", {{1, 200}}, 4096));
  auto v = m.open();
  memvol::query q;
  q.content = "hello wor";
  EXPECT_EQ(paths(memvol::enumerate(*v, q)),
            (std::map<int64_t, std::u16string>{{30, u"C:\\hello.txt"}, {32, u"C:\\split.bin"}}));
  q.name = u"hello";
  EXPECT_EQ(paths(memvol::enumerate(*v, q)),
            (std::map<int64_t, std::u16string>{{30, u"C:\\hello.txt"}}));
}

// A content test belongs to its call, not to the volume: tests asked in turn each answer for
// their own text, before and after an enumeration with another test ran on the volume.
TEST(content, EachMatchUsesItsOwnTest) {
  memvolume m;
  fill(m, 200, std::string(4093, '.') + "hel");
  fill(m, 300, "lo wor" + std::string(4090, '.'));
  m.put(32, datafile(u"split.bin", {{1, 200}, {1, 100}}, 8192));
  auto v = m.open();
  search::patterntest hello, absent, names;
  ASSERT_TRUE(hello.compile(0, u"", "hello wor").ok());
  ASSERT_TRUE(absent.compile(0, u"", "goodbye").ok());
  ASSERT_TRUE(names.compile(0, u"split", "").ok());  // no content test: every stream passes
  std::vector<uint8_t> rec(1024);
  ASSERT_TRUE(readrecord(*v, 32, rec).ok());
  const attributemap map = attributes::get(rec);
  ntfs::scanstate st;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(ntfs::matchcontent(*v, st, 32, rec, map, hello));
    EXPECT_FALSE(ntfs::matchcontent(*v, st, 32, rec, map, absent));
    EXPECT_TRUE(ntfs::matchcontent(*v, st, 32, rec, map, names));
    memvol::query q;
    q.content = "goodbye";
    EXPECT_TRUE(memvol::enumerate(*v, q).results.empty());
  }
}

TEST(enumerate, ContentPastAHugeHole) {
  memvol::shape s;
  s.totalclusters = 16 * MiB;  // 64 GiB, the first MiB stored
  s.storedclusters = 256;
  memvolume m(s);
  fill(m, 200, "the needle" + std::string(4086, '.'));
  const uint64_t hole = 64 * GiB / 4096;  // 64 GiB of zeros before the data
  m.put(30, datafile(u"vm disk.img", {{hole, 0, true}, {1, 200}}, 64 * GiB + 4096));
  m.put(31, datafile(u"nothing.img", {{hole, 0, true}}, 64 * GiB));
  auto v = m.open();
  memvol::query q;
  q.content = "needle";
  EXPECT_EQ(paths(memvol::enumerate(*v, q)),
            (std::map<int64_t, std::u16string>{{30, u"C:\\vm disk.img"}}));
}

// A scope is a folder: itself and what lies below it, whole names compared case-blind, never a
// sibling whose name begins with it.
TEST(enumerate, ScopeIsACaseBlindFolder) {
  memvolume m;
  m.put(30, named(5, u"users", 1, true).finish());
  m.put(31, named(30, u"a.txt").finish());
  m.put(32, named(5, u"Windows", 1, true).finish());
  m.put(33, named(32, u"b.txt").finish());
  m.put(34, named(5, u"UsersX", 1, true).finish());
  m.put(35, named(34, u"c.txt").finish());
  m.put(36, named(30, u"sub", 1, true).finish());
  m.put(37, named(36, u"d.txt").finish());
  const std::map<int64_t, std::u16string> users = {{30, u"C:\\users"},
                                                   {31, u"C:\\users\\a.txt"},
                                                   {36, u"C:\\users\\sub"},
                                                   {37, u"C:\\users\\sub\\d.txt"}};
  for (const char16_t* scope : {u"C:\\Users", u"C:\\Users\\", u"C:\\USERS\\\\"}) {
    auto v = m.open(scope);
    EXPECT_EQ(paths(memvol::enumerate(*v, {})), users) << text::toutf8(scope);
  }
  auto sub = m.open(u"C:\\users\\sub");
  EXPECT_EQ(
      paths(memvol::enumerate(*sub, {})),
      (std::map<int64_t, std::u16string>{{36, u"C:\\users\\sub"}, {37, u"C:\\users\\sub\\d.txt"}}));
  auto none = m.open(u"C:\\User");
  EXPECT_TRUE(paths(memvol::enumerate(*none, {})).empty());
  auto drive = m.open(u"C:\\");
  EXPECT_EQ(paths(memvol::enumerate(*drive, {})).size(), 8u);

  // The test itself, as the index search uses it.
  EXPECT_TRUE(ntfs::inscope(u"C:\\Users\\bob", u"C:\\users\\BOB"));
  EXPECT_TRUE(ntfs::inscope(u"C:\\Users\\bob\\x", u"C:\\Users\\bob\\"));
  EXPECT_FALSE(ntfs::inscope(u"C:\\Users\\bobby\\x", u"C:\\Users\\bob"));
  EXPECT_FALSE(ntfs::inscope(u"C:\\Users\\bobby", u"C:\\Users\\bob\\"));
  EXPECT_FALSE(ntfs::inscope(u"C:\\Users", u"C:\\Users\\bob"));
  EXPECT_TRUE(ntfs::inscope(u"C:<unknown>\\x", u"C:"));
  EXPECT_TRUE(ntfs::inscope(u"C:\\x", u"C:\\"));
}

TEST(enumerate, ReadsRunsInChunks) {
  // An $MFT of 5 MiB, 300 KiB and 2 MiB: 5 + 1 + 2 reads.
  memvol::shape s;
  s.totalclusters = 4096;
  s.mft = {{1280, 4}, {75, 2000}, {512, 1000}};
  memvolume m(s);
  m.put(1500, named(5, u"in the second run.txt").finish());
  m.put(7467, named(5, u"last.txt").finish());
  auto v = m.open();
  memvol::outcome o = memvol::enumerate(*v, {});
  EXPECT_EQ(m.reader.asyncs, 8);
  EXPECT_EQ(o.total, 7468);
  EXPECT_EQ(o.steps, 7468);
  EXPECT_EQ(o.chunks, 8);
  EXPECT_EQ(paths(o), (std::map<int64_t, std::u16string>{{1500, u"C:\\in the second run.txt"},
                                                         {7467, u"C:\\last.txt"}}));
}

// A chunk that cannot be read whole (a read error, the end of a truncated source) is an error
// of that chunk: logged and counted, none of its records reported, no step posted for it (a
// step of 0 would reach a client as a found file); the other chunks still report.
TEST(enumerate, AnUnreadableChunkIsAnErrorNotAResult) {
  struct kase {
    const char* what;
    uint64_t from, to;  // bytes whose reads fail
  } cases[] = {
      {"a read error in the middle run", 2004 * 4096 + 100, 2004 * 4096 + 101},
      {"a read error at the chunk's last byte", 2079 * 4096 - 1, 2079 * 4096},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    memvol::shape s;
    s.totalclusters = 4096;
    s.mft = {{1280, 4}, {75, 2000}, {512, 1000}};  // 5120, 300 and 2048 records
    memvolume m(s);
    m.put(1500, named(5, u"first run.txt").finish());
    m.put(5200, named(5, u"lost with its chunk.txt").finish());
    m.put(7467, named(5, u"last.txt").finish());
    auto v = m.open();
    m.reader.failfrom = k.from;
    m.reader.failto = k.to;
    fixture::logcapture log;
    memvol::outcome o = memvol::enumerate(*v, {});
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.enumerated.code(), statuscode::unreadable);
    EXPECT_NE(o.enumerated.message().find("1 chunks of the $MFT"), std::string::npos)
        << o.enumerated.message();
    EXPECT_EQ(log.count("mft::findfiles: chunk at record 5120 unreadable: 0 of 307200 bytes"), 1u);
    EXPECT_EQ(o.total, 7468);
    EXPECT_EQ(o.steps, 7468 - 300);
    EXPECT_EQ(o.chunks, 7);
    EXPECT_EQ(paths(o), (std::map<int64_t, std::u16string>{{1500, u"C:\\first run.txt"},
                                                           {7467, u"C:\\last.txt"}}));
  }
}

TEST(enumerate, CancelStillEndsAndReturnsEveryChunk) {
  memvol::shape s;
  s.totalclusters = 4096;
  s.mft = {{1280, 4}};
  memvolume m(s);
  m.put(100, named(5, u"a.txt").finish());
  auto v = m.open();
  memvol::query q;
  search::cancelflag cancelled;
  cancelled.set();
  q.cancel = &cancelled;
  memvol::outcome o = memvol::enumerate(*v, q);
  EXPECT_TRUE(o.results.empty());
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.total, 5120);
  EXPECT_EQ(m.reader.asyncs, 0);
  EXPECT_EQ(runtime::pool::inuse(), 0);
}

}  // namespace

}  // namespace ntfs
