// Damage crafted on a copy of the fixture image, byte by byte: loops in parent chains, runs
// past the end of the device, lengths of 0 and of all ones, attribute lists that name records
// that do not exist, 2 MiB clusters, and random damage. Nothing may crash or hang; what can
// still be read is read. Meant to run under the sanitizers as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "engine/ntfs/content.h"
#include "engine/ntfs/filenames.h"
#include "engine/ntfs/memvolume_test.h"
#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/paths.h"
#include "engine/ntfs/poolenv_test.h"
#include "engine/ntfs/volume.h"
#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"
#include "engine/search/memsearch_test.h"
#include "tests/support/fixtures.h"

namespace ntfs {

namespace {

namespace fs = std::filesystem;
using fixture::bytes;

uint64_t ref(uint64_t number, uint16_t sequence = 1) {
  return ntfs::reference(number, sequence);
}

// A writable copy of the fixture image, with its records and clusters patched in place.
class damaged {
 public:
  damaged() {
    std::string why;
    std::string image = fixtures::image("fixture", &why);
    if (image.empty()) {
      ADD_FAILURE() << why;
      return;
    }
    static int serial = 0;
    path_ = fs::temp_directory_path() /
            ("nvhostile." + std::to_string(getpid()) + "." + std::to_string(serial++) + ".img");
    fs::copy_file(image, path_, fs::copy_options::overwrite_existing);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    layout_ = mustopen(opensource(path_));
    geometry_ = *parsebootsector(readbootsector(layout_.get()));
    volume_ = std::make_unique<ntfsvolume>(geometry_, layout_.get(), u"C:");
    volume_->load();
  }
  ~damaged() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  bool ok() const { return fd_ >= 0 && volume_ && volume_->loaded(); }
  const std::string path() const { return path_; }
  uint32_t clustersize() const { return geometry_.clustersize; }

  uint64_t recordat(uint64_t n) const {
    uint64_t at = n * 1024;
    return lcnof(volume_->mftruns(), at / clustersize()) * clustersize() + at % clustersize();
  }
  bytes readraw(uint64_t offset, size_t n) const {
    bytes b(n);
    EXPECT_EQ(pread(fd_, b.data(), n, off_t(offset)), ssize_t(n));
    return b;
  }
  void writeraw(uint64_t offset, const bytes& b) {
    EXPECT_EQ(pwrite(fd_, b.data(), b.size(), off_t(offset)), ssize_t(b.size()));
  }
  // Calls edit(record, attributes) on record n without its update sequence, then writes it
  // back protected as the file system would.
  template <typename F>
  void record(uint64_t n, F edit) {
    bytes rec = readraw(recordat(n), 1024);
    uint16_t usn = le::load<uint16_t>(rec.data() + le::load<uint16_t>(rec.data() + 4));
    ASSERT_TRUE(applyfixups(rec));
    edit(rec);
    fixture::record::protect(rec, usn);
    writeraw(recordat(n), rec);
  }
  // The offset in rec of its first attribute of the type.
  static size_t attributeat(const bytes& rec, uint32_t type) {
    std::optional<attributes::attribute> a = attributes::get(rec).find(type);
    EXPECT_TRUE(a.has_value());
    return a ? size_t(a->bytes.data() - rec.data()) : 0;
  }
  static size_t valueat(const bytes& rec, uint32_t type) {
    std::optional<attributes::attribute> a = attributes::get(rec).find(type);
    EXPECT_TRUE(a.has_value());
    return a ? size_t(a->value.data() - rec.data()) : 0;
  }

  // The image opened afresh, as a search opens it.
  struct opened {
    volumeptr reader;
    ntfsgeometry geometry;
    std::unique_ptr<ntfsvolume> volume;
  };
  opened open() const {
    opened o;
    o.reader = mustopen(opensource(path_));
    std::optional<ntfsgeometry> g = parsebootsector(readbootsector(o.reader.get()));
    if (!g) return o;
    o.geometry = *g;
    o.volume = std::make_unique<ntfsvolume>(o.geometry, o.reader.get(), u"C:");
    o.volume->load();
    return o;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  volumeptr layout_;
  ntfsgeometry geometry_;
  std::unique_ptr<ntfsvolume> volume_;
};

bool count(void* context, const uint8_t*, uint32_t n) {
  *static_cast<uint64_t*>(context) += n;
  return true;
}

// Everything a search and a recovery can do to a volume, on every record.
void exercise(ntfsvolume& v) {
  memvol::enumerate(v, {});
  memvol::query q;
  q.flags = search::flagdeleted;
  memvol::enumerate(v, q);
  q.flags = search::flagwildcard;
  q.name = u"*e*";
  q.content = "e";
  memvol::enumerate(v, q);
  std::vector<uint8_t> rec(v.recordsize());
  for (uint64_t n = 0; n < v.records(); ++n) {
    if (!readrecord(v, n, rec).ok()) continue;
    attributemap map = attributes::get(rec);
    uint64_t bytes = 0;
    ntfs::scanstate st;
    ntfs::readcontent(v, st, ntfs::ownnumber(rec), rec, map, u"", count, nullptr, &bytes);
    ntfs::namelist names;
    if (ntfs::filenames(v, n, map, names)) ntfs::construct(v, names.names.front(), nullptr);
  }
  EXPECT_EQ(runtime::pool::inuse(), 0);
}

TEST(hostile, CraftedRecords) {
  damaged d;
  ASSERT_TRUE(d.ok());
  namespace a = layout::attribute;
  // loops: 2023 (67) and its q1 (68) are each other's parents; 2024 (72) is its own
  d.record(67,
           [](bytes& r) { fixture::put64(r, damaged::valueat(r, typecode::filename), ref(68)); });
  d.record(72,
           [](bytes& r) { fixture::put64(r, damaged::valueat(r, typecode::filename), ref(72)); });
  // nonresident.bin (141): its run moved past the end of the device
  d.record(141, [](bytes& r) {
    size_t at = damaged::attributeat(r, typecode::data);
    size_t runs = at + le::load<uint16_t>(r.data() + at + a::runoffset);
    unsigned l = r[runs] & 15, o = r[runs] >> 4;
    for (unsigned i = 0; i < o; ++i) r[runs + 1 + l + i] = i + 1 == o ? 0x7F : 0xFF;
  });
  // large.bin (142): a run of all-ones length and sizes of 2^48 - 1
  d.record(142, [](bytes& r) {
    size_t at = damaged::attributeat(r, typecode::data);
    size_t runs = at + le::load<uint16_t>(r.data() + at + a::runoffset);
    unsigned l = r[runs] & 15;
    for (unsigned i = 0; i < l; ++i) r[runs + 1 + i] = 0xFF;
    fixture::put64(r, at + a::datasize, 0xFFFFFFFFFFFF);
    fixture::put64(r, at + a::initializedsize, 0xFFFFFFFFFFFF);
    fixture::put64(r, at + a::lastvcn, 0xFFFFFFFFFFFF);
  });
  // resident.txt (138): its $DATA has length 0; empty.txt (139): its $FILE_NAME length
  // 0xFFFFFFFF; one-cluster.bin (140): its name's value length 0xFFFFFFFF
  d.record(138,
           [](bytes& r) { fixture::put32(r, damaged::attributeat(r, typecode::data) + 4, 0); });
  d.record(139, [](bytes& r) {
    fixture::put32(r, damaged::attributeat(r, typecode::filename) + 4, 0xFFFFFFFF);
  });
  d.record(140, [](bytes& r) {
    fixture::put32(r, damaged::attributeat(r, typecode::filename) + a::valuelength, 0xFFFFFFFF);
  });
  // readme.txt (64): an update sequence offset of 0xFFFF; notes.txt (75): attributes at 0xFFFF
  d.writeraw(d.recordat(64) + layout::record::usaoffset, bytes{0xFF, 0xFF});
  d.record(75, [](bytes& r) { fixture::put16(r, layout::record::attributeoffset, 0xFFFF); });
  // the 117 links (95): an attribute list claiming 4 GiB
  d.record(95, [](bytes& r) {
    size_t at = damaged::attributeat(r, typecode::attributelist);
    fixture::put64(r, at + a::datasize, 0xFFFFFFFF);
    fixture::put64(r, at + a::initializedsize, 0xFFFFFFFF);
  });
  // many runs.bin (146): its list sends the second extent to a record beyond the $MFT
  {
    bytes rec = d.readraw(d.recordat(146), 1024);
    applyfixups(rec);
    std::optional<attributes::attribute> list = attributes::get(rec).find(typecode::attributelist);
    ASSERT_TRUE(list && list->nonresident);
    runmap runs;
    ASSERT_TRUE(ntfs::dataruns(*list, runs));
    uint64_t at = runs.begin()->lcn * d.clustersize();
    bytes cluster = d.readraw(at, d.clustersize());
    ntfs::cursor c(std::span<const uint8_t>(cluster).first(list->datasize));
    listentry e;
    size_t offset = 0;
    bool patched = false;
    while (attributelist::next(c, e)) {
      if (e.type == typecode::data && e.firstvcn > 0) {
        fixture::put64(cluster, offset + layout::listentry::reference, ref(999999));
        patched = true;
      }
      offset = c.offset();
    }
    ASSERT_TRUE(patched);
    d.writeraw(at, cluster);
  }

  fixture::logcapture log;
  damaged::opened o = d.open();
  ASSERT_TRUE(o.volume && o.volume->loaded());
  memvol::outcome found = memvol::enumerate(*o.volume, {});
  struct kase {
    int64_t entry;
    const char16_t* path;  // null: not reported
  } cases[] = {
      {67, u"C:<unknown>\\2023"},
      {68, u"C:<unknown>\\q1"},
      {69, u"C:<unknown>\\summary.txt"},
      {71, u"C:<unknown>\\summary.txt"},
      {72, u"C:<unknown>\\2024"},
      {74, u"C:<unknown>\\summary.txt"},
      {66, u"C:\\docs\\reports"},
      {141, u"C:\\data\\nonresident.bin"},
      {142, u"C:\\data\\large.bin"},
      {138, u"C:\\data\\resident.txt"},
      {139, nullptr},
      {140, nullptr},
      {64, u"C:\\readme.txt"},
      {75, nullptr},
      {95, nullptr},
      {146, u"C:\\sparse\\many runs.bin"},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.entry);
    const memvol::found* f = found.of(k.entry);
    if (!k.path) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, k.path);
  }

  auto stream = [&](uint64_t n) {
    std::vector<uint8_t> rec(1024);
    uint64_t bytes = 0;
    EXPECT_TRUE(readrecord(*o.volume, n, rec).ok());
    ntfs::scanstate st;
    ntfs::readcontent(*o.volume, st, ntfs::ownnumber(rec), rec, attributes::get(rec), u"", count,
                      nullptr, &bytes);
    return bytes;
  };
  EXPECT_EQ(stream(141), 0u);
  EXPECT_EQ(stream(138), 0u);
  EXPECT_EQ(stream(146), 255u * d.clustersize());  // the extent in the base record
  uint64_t large = stream(142);                    // read until the device ends
  EXPECT_GT(large, 0u);
  EXPECT_LE(large, 48u << 20);
  EXPECT_GE(log.count("lies beyond the volume"), 2u);
  exercise(*o.volume);
}

TEST(hostile, ClustersOfTwoMiBAreRefused) {
  damaged d;
  ASSERT_TRUE(d.ok());
  bytes boot = d.readraw(0, 512);
  boot[layout::boot::sectorspercluster] = 0xF4;       // 2^12 sectors of 512 bytes
  fixture::put64(boot, layout::boot::mftmirrlcn, 2);  // inside the 23 clusters the volume has
  d.writeraw(0, boot);
  fixture::logcapture log;
  damaged::opened o = d.open();
  ASSERT_TRUE(o.volume);
  EXPECT_EQ(o.geometry.clustersize, 2u << 20);
  EXPECT_FALSE(o.volume->loaded());
  EXPECT_EQ(log.count("ntfsvolume::load: cluster size 2097152"), 1u);
  memvol::outcome found = memvol::enumerate(*o.volume, {});
  EXPECT_TRUE(found.ended);
  EXPECT_EQ(found.enumerated.code(), statuscode::unreadable);
  EXPECT_EQ(found.total, -1);
  EXPECT_TRUE(found.results.empty());
  std::vector<uint8_t> rec(1024);
  EXPECT_FALSE(readrecord(*o.volume, 5, rec).ok());
}

TEST(hostile, MftRunsPastTheEnd) {
  struct kase {
    const char* what;
    uint64_t lcn;      // where the $MFT's one run now starts
    uint64_t records;  // records the volume then holds
  } cases[] = {
      {"beyond the device", 0x7FFFFF, 0},
      {"reaching past its end", 12287 - 10, 40},  // the volume has 12287 clusters
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    damaged d;
    ASSERT_TRUE(d.ok());
    d.record(0, [&](bytes& r) {
      size_t data = damaged::attributeat(r, typecode::data);
      uint32_t length = le::load<uint32_t>(r.data() + data + 4);
      size_t runs = data + le::load<uint16_t>(r.data() + data + layout::attribute::runoffset);
      bytes list = memvol::encode({{64, int64_t(k.lcn)}});
      ASSERT_LE(runs + list.size(), data + length);
      std::copy(list.begin(), list.end(), r.begin() + runs);
      fixture::put64(r, data + layout::attribute::lastvcn, 63);
    });
    fixture::logcapture log;
    damaged::opened v = d.open();
    ASSERT_TRUE(v.volume);
    EXPECT_EQ(v.volume->records(), k.records);
    EXPECT_EQ(log.count("lies beyond the volume"), 1u);
    // What lies past the end is lost, and an enumeration says it could not read all.
    EXPECT_EQ(v.volume->load().ok(), k.records > 0);
    EXPECT_GT(v.volume->lost(), 0u);
    memvol::outcome found = memvol::enumerate(*v.volume, {});
    EXPECT_TRUE(found.ended);
    EXPECT_EQ(found.enumerated.code(), statuscode::unreadable);
    EXPECT_EQ(found.total, k.records ? int64_t(k.records) : -1);
    EXPECT_TRUE(found.results.empty());
  }
}

// Random bytes of random records changed, many times over: every operation must end.
TEST(hostile, RandomDamage) {
  std::mt19937_64 rng(20240229);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    damaged d;
    ASSERT_TRUE(d.ok());
    for (int i = 0; i < 300; ++i) {
      uint64_t n = 24 + rng() % 180;
      uint64_t at = d.recordat(n) + 0x30 + rng() % (1024 - 0x30);
      bytes b = d.readraw(at, 1);
      b[0] = rng() % 3 == 0 ? 0xFF : rng() % 2 ? 0 : uint8_t(rng());
      d.writeraw(at, b);
    }
    damaged::opened o = d.open();
    ASSERT_TRUE(o.volume && o.volume->loaded());
    exercise(*o.volume);
  }
}

}  // namespace

}  // namespace ntfs
