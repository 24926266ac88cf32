// The enumeration and the content reader on the committed images, read through the real reader,
// memory pool and thread pool, against The Sleuth Kit as an independent NTFS reader: the
// records and full paths reported must be those fls lists (in use, and deleted where fls still
// places them under a folder), and every file's content must be what icat reads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "engine/ntfs/bitmap.h"
#include "engine/ntfs/content.h"
#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/filenames.h"
#include "engine/ntfs/memvolume_test.h"
#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/paths.h"
#include "engine/ntfs/poolenv_test.h"
#include "engine/ntfs/volume.h"
#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"
#include "engine/search/memsearch_test.h"
#include "platform/text.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"
#include "tests/support/require.h"

namespace ntfs {

namespace {

// An image openedimage as the service opens a volume.
struct openedimage {
  std::string image;
  volumeptr reader;
  ntfsgeometry geometry;
  std::unique_ptr<ntfsvolume> volume;
};

bool open(const std::string& name, openedimage& o) {
  std::string why;
  o.image = fixtures::image(name, &why);
  if (o.image.empty()) {
    ADD_FAILURE() << name << ": " << why;
    return false;
  }
  o.reader = mustopen(opensource(o.image));
  if (!o.reader) return false;
  EXPECT_TRUE(o.reader->attached());
  std::optional<ntfsgeometry> g = parsebootsector(readbootsector(o.reader.get()));
  if (!g) return false;
  o.geometry = *g;
  o.volume = std::make_unique<ntfsvolume>(o.geometry, o.reader.get(), u"C:");
  o.volume->load();
  return true;
}

// A path as fls prints it: no drive, '/' between names, control characters as '^'. Names may
// hold '/' or '\' themselves, so both sides are compared with every separator as '/'.
std::string flsform(std::u16string_view path) {
  EXPECT_EQ(path.substr(0, 3), u"C:\\");
  std::u16string p(path.substr(3));
  for (char16_t& c : p) {
    if (c == u'\\') c = u'/';
    if (c < 0x20) c = u'^';
  }
  return text::toutf8(p);
}
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// fls cuts names near 256 bytes, possibly inside a UTF-8 sequence; the rest must agree.
bool samepath(const std::string& ours, const std::string& fls) {
  std::string f = slashes(fls);
  size_t lead = f.size();
  while (lead > 0 && (uint8_t(f[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0 && uint8_t(f[lead - 1]) >= 0xC0) {
    uint8_t b = uint8_t(f[lead - 1]);
    size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (f.size() - (lead - 1) < want) {
      f.resize(lead - 1);
      return ours.size() > f.size() && ours.compare(0, f.size(), f) == 0;
    }
  }
  return ours == f;
}

bool lastnamedollar(const std::string& path) {
  size_t slash = path.rfind('/');
  return path[slash == std::string::npos ? 0 : slash + 1] == '$';
}

// What fls lists for records 24 and up, named streams and '$' names left out; orphans (names
// fls could not place under a folder) apart.
struct listing {
  std::map<uint64_t, std::set<std::string>> placed;
  // fls's path below $OrphanFiles: the names from the broken link down, or "OrphanFile-N".
  std::map<uint64_t, std::set<std::string>> orphans;
};

listing flslisting(const std::string& image, bool deleted) {
  std::vector<oracle::entry> entries;
  std::string why;
  EXPECT_TRUE(oracle::fls(image, deleted, entries, &why)) << why;
  listing l;
  for (const oracle::entry& e : entries) {
    if (e.record < 24 || e.stream || e.deleted != deleted || lastnamedollar(e.path)) continue;
    if (e.path.rfind("$OrphanFiles/", 0) == 0)
      l.orphans[e.record].insert(e.path.substr(13));
    else
      l.placed[e.record].insert(e.path);
  }
  return l;
}

// Compares what the enumeration found with fls; returns the records found.
std::set<uint64_t> compare(const memvol::outcome& found, const listing& fls, bool deleted) {
  std::set<uint64_t> records;
  for (const memvol::found& f : found.results) {
    SCOPED_TRACE(f.entry);
    EXPECT_TRUE(records.insert(f.entry).second) << "reported twice";
    auto it = fls.placed.find(f.entry);
    if (it == fls.placed.end()) {
      // A deleted record fls holds for an orphan has no folder to compare with; and fls takes a
      // folder named ".." for the link to its parent and leaves it out.
      bool dots = f.path.size() >= 3 && f.path.substr(f.path.size() - 3) == u"\\..";
      auto orphan = fls.orphans.find(f.entry);
      EXPECT_TRUE(deleted && (orphan != fls.orphans.end() || dots))
          << flsform(f.path) << " not in fls";
      // An orphan fls still names hangs from the marker with the names below its broken link,
      // never from the folder that took its parent's record.
      // fls cannot place what lies in a folder named "..", either.
      std::string ours = flsform(f.path);
      dots = dots || ours.find("/../") != std::string::npos;
      if (!dots && orphan != fls.orphans.end() &&
          orphan->second.begin()->rfind("OrphanFile-", 0) != 0) {
        bool any = false;
        for (const std::string& p : orphan->second) any = any || samepath(ours, "<orphan>/" + p);
        EXPECT_TRUE(any) << ours << " is not <orphan>/" << *orphan->second.begin();
      }
      continue;
    }
    std::string ours = flsform(f.path);
    bool any = false;
    for (const std::string& p : it->second) any = any || samepath(ours, p);
    EXPECT_TRUE(any) << ours << " is not one of fls's names, first " << *it->second.begin();
    bool offset = f.nameoffset > 0 && size_t(f.nameoffset) <= f.path.size() &&
                  f.path[size_t(f.nameoffset) - 1] == u'\\';
    EXPECT_TRUE(offset) << "the name offset " << f.nameoffset << " follows no folder";
  }
  for (const auto& [record, names] : fls.placed)
    EXPECT_TRUE(records.count(record)) << record << " " << *names.begin() << " not reported";
  return records;
}

bool collect(void* context, const uint8_t* b, uint32_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(b), n);
  return true;
}

// The content of every non-directory record found equals icat's.
void comparecontent(openedimage& o, const std::set<uint64_t>& records) {
  for (uint64_t n : records) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> rec(o.volume->recordsize());
    ASSERT_TRUE(readrecord(*o.volume, n, rec).ok());
    recordheader h;
    ASSERT_TRUE(ntfs::header(rec, h));
    if (h.isdirectory()) continue;
    std::string ours, theirs, why;
    ntfs::scanstate st;
    ntfs::readcontent(*o.volume, st, ntfs::ownnumber(rec), rec, attributes::get(rec), u"", collect,
                      nullptr, &ours);
    ASSERT_TRUE(oracle::icat(o.image, n, theirs, &why)) << why;
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs) << "content differs";
  }
}

class images : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!oracle::available()) NV_MISSING() << "fls and icat (sleuthkit) are missing";
  }
};

TEST_P(images, InUseRecordsAndPathsAreThoseFlsLists) {
  openedimage o;
  ASSERT_TRUE(open(GetParam(), o));
  ASSERT_TRUE(o.volume->loaded());
  memvol::outcome found = memvol::enumerate(*o.volume, {});
  EXPECT_TRUE(found.ended);
  EXPECT_EQ(found.total, int64_t(o.volume->records()));
  EXPECT_EQ(found.steps, found.total);
  std::set<uint64_t> records = compare(found, flslisting(o.image, false), false);
  EXPECT_FALSE(records.empty());
  comparecontent(o, records);
}

TEST_P(images, DeletedRecordsAndPathsAreThoseFlsLists) {
  openedimage o;
  ASSERT_TRUE(open(GetParam(), o));
  ASSERT_TRUE(o.volume->loaded());
  memvol::query q;
  q.flags = search::flagdeleted;
  memvol::outcome found = memvol::enumerate(*o.volume, q);
  std::set<uint64_t> records = compare(found, flslisting(o.image, true), true);
  EXPECT_FALSE(records.empty());
  comparecontent(o, records);
}

// A file read alone from its record (how the index takes a changed file) is what the
// enumeration reports of it: name, time and size; a record not in use, or in use under another
// sequence number (reused), describes no file.
TEST_P(images, OneRecordReadAloneIsWhatTheEnumerationReports) {
  openedimage o;
  ASSERT_TRUE(open(GetParam(), o));
  ASSERT_TRUE(o.volume->loaded());
  memvol::outcome found = memvol::enumerate(*o.volume, {});
  ASSERT_FALSE(found.results.empty());
  std::vector<uint8_t> rec(o.volume->recordsize());
  for (const memvol::found& f : found.results) {
    SCOPED_TRACE(f.entry);
    ASSERT_TRUE(readrecord(*o.volume, uint64_t(f.entry), rec).ok());
    const uint16_t sequence = le::load<uint16_t>(rec.data() + layout::record::sequence);
    ntfs::fileinfo one;
    ASSERT_TRUE(ntfs::describe(*o.volume, ntfs::reference(uint64_t(f.entry), sequence), one));
    EXPECT_EQ(int64_t(one.modified), f.time);
    EXPECT_EQ(int64_t(one.size), f.size);
    EXPECT_EQ(f.path.substr(size_t(f.nameoffset)), one.name);
    EXPECT_FALSE(
        ntfs::describe(*o.volume, ntfs::reference(uint64_t(f.entry), uint16_t(sequence + 1)), one));
  }
  memvol::query q;
  q.flags = search::flagdeleted;
  for (const memvol::found& f : memvol::enumerate(*o.volume, q).results) {
    ntfs::fileinfo one;
    EXPECT_FALSE(ntfs::describe(*o.volume, uint64_t(f.entry), one)) << f.entry;
  }
}

// The $Bitmap as read for the share of reused clusters: cluster by cluster what blkls says is
// allocated, on every cluster size.
TEST_P(images, BitmapIsWhatBlklsSays) {
  if (!command::exists("blkls")) NV_MISSING() << "blkls (sleuthkit) is missing";
  openedimage o;
  ASSERT_TRUE(open(GetParam(), o));
  bitmap::clustermap m;
  ASSERT_TRUE(bitmap::load(*o.volume, m).ok());
  ASSERT_EQ(m.clusters(), o.geometry.totalclusters);
  std::string out;
  ASSERT_EQ(command::run({"blkls", "-l", "-e", o.image}, &out), 0);
  std::istringstream in(out);
  uint64_t compared = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos || line.empty() || !isdigit(uint8_t(line[0]))) continue;
    const uint64_t lcn = std::stoull(line.substr(0, bar));
    ASSERT_EQ(m.inuse(lcn, 1), line.substr(bar + 1) == "a" ? 1u : 0u) << "cluster " << lcn;
    ++compared;
  }
  // blkls stops at the last whole cluster the image holds, the $Bitmap at the boot sector's
  // count.
  EXPECT_GE(compared + 1, m.clusters());
  // And a count over a long range is the sum of its clusters.
  uint64_t one = 0;
  for (uint64_t c = 3; c < m.clusters() - 5; ++c) one += m.inuse(c, 1);
  EXPECT_EQ(m.inuse(3, m.clusters() - 8), one);
  EXPECT_EQ(m.inuse(m.clusters(), 100), 0u);
}

INSTANTIATE_TEST_SUITE_P(ntfs, images,
                         ::testing::Values("fixture", "fixture-512", "fixture-1k", "fixture-64k",
                                           "hostile", "compressed", "orphan"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// What the fixture images hold by design, beyond what fls can say: the chosen name among hard
// links, sizes, times.
TEST(fixture, ChosenNamesAndSizes) {
  for (const char* name : {"fixture", "fixture-1k", "fixture-64k"}) {
    SCOPED_TRACE(name);
    openedimage o;
    ASSERT_TRUE(open(name, o));
    memvol::outcome found = memvol::enumerate(*o.volume, {});
    bool big = std::string(name) == "fixture";
    struct kase {
      int64_t entry;
      const char16_t* path;
      int64_t size;
    } cases[] = {
        {64, u"C:\\readme.txt", 28},
        {77, u"C:\\names\\Long File Name Document.txt", -1},
        {78, u"C:\\names\\A Folder With A Long Name", 0},
        {79, u"C:\\names\\A Folder With A Long Name\\inner file.txt", -1},
        {92, u"C:\\hardlinks\\second name.txt", -1},
        {95,
         u"C:\\attrlist\\link 004 padding to make each file name attribute long enough to fill "
         u"records quickly.bin",
         20000},
        {138, u"C:\\data\\resident.txt", 135},
        {139, u"C:\\data\\empty.txt", 0},
        {141, u"C:\\data\\nonresident.bin", 204800},
        {142, u"C:\\data\\large.bin", big ? 20 << 20 : 2 << 20},
        {144, u"C:\\sparse\\sparse.bin", big ? 42078208 : 4329472},
        {145, u"C:\\sparse\\allhole.bin", 1 << 20},
        {146, u"C:\\sparse\\many runs.bin", 399 * int64_t(o.geometry.clustersize)},
    };
    for (const kase& k : cases) {
      SCOPED_TRACE(k.entry);
      const memvol::found* f = found.of(k.entry);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->path, k.path);
      if (k.size >= 0) {
        EXPECT_EQ(f->size, k.size);
      }
      EXPECT_NE(f->time, 0);
    }
    // A search by the DOS name finds the file under its long name.
    memvol::query q;
    q.name = u"LONGFI~1";
    memvol::outcome dos = memvol::enumerate(*o.volume, q);
    ASSERT_EQ(dos.results.size(), 1u);
    EXPECT_EQ(dos.results[0].entry, 77);
    // Content search through the thread pool: the fragmented file and a sparse one.
    q = {};
    q.content = "fragmented part 15";
    memvol::outcome frag = memvol::enumerate(*o.volume, q);
    std::set<int64_t> entries;
    for (const auto& r : frag.results) entries.insert(r.entry);
    EXPECT_TRUE(entries.count(162));
    q.content = "sparse tail";
    memvol::outcome tail = memvol::enumerate(*o.volume, q);
    ASSERT_EQ(tail.results.size(), 1u);
    EXPECT_EQ(tail.results[0].entry, 144);
    EXPECT_EQ(runtime::pool::inuse(), 0);
  }
}

// Direct reads need aligned offsets and lengths, and records larger than a cluster may begin in
// one run of the $MFT and end in the next (or span a run shorter than a record): every record
// must read the same through direct reads as from memory, and be what was put there.
TEST(directreads, UnalignedMftRuns) {
  struct kase {
    const char* what;
    uint32_t clustersize;
    uint64_t totalclusters;
    std::vector<memvol::runspec> mft;
    std::vector<uint64_t> records;
  } cases[] = {
      {"1 KiB clusters, runs between 4 KiB boundaries",
       1024,
       4096,
       {{1301, 5}, {77, 2000}, {3, 200}},
       {24, 1023, 1024, 1299, 1300, 1301, 1302, 1377, 1378, 1380}},
      // Record 24 lies in the first two runs, the second of one cluster; record 28 in the third
      // and the fourth; the first run starts at an odd cluster.
      {"512-byte clusters, records across runs",
       512,
       4096,
       {{49, 101}, {1, 100}, {7, 100}, {31, 100}},
       {24, 25, 27, 28, 29, 43}},
  };
  std::string dir = fixtures::image("fixture");
  ASSERT_FALSE(dir.empty());
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    memvol::shape s;
    s.clustersize = k.clustersize;
    s.totalclusters = k.totalclusters;
    s.mftlcn = uint64_t(k.mft[0].delta);
    s.mft = k.mft;
    memvol::memvolume m(s);
    std::map<int64_t, std::u16string> want;
    for (uint64_t n : k.records) {
      const std::u16string name = u"file " + text::toutf16(std::to_string(n));
      m.put(n, memvol::named(5, name).finish());
      want[int64_t(n)] = u"C:\\" + name;
    }
    auto inmemory = m.open();
    ASSERT_TRUE(inmemory->loaded());
    memvol::outcome expect = memvol::enumerate(*inmemory, {});
    std::map<int64_t, std::u16string> a, b;
    for (const auto& f : expect.results) a[f.entry] = f.path;
    EXPECT_EQ(a, want);
    EXPECT_EQ(expect.enumerated.code(), statuscode::ok) << expect.enumerated.message();
    for (uint64_t n : k.records) {
      std::vector<uint8_t> rec(1024);
      ASSERT_TRUE(readrecord(*inmemory, n, rec).ok()) << n;
      uint32_t number = 0;
      std::memcpy(&number, rec.data() + layout::record::number, sizeof number);
      EXPECT_EQ(number, uint32_t(n));
    }

    std::string path = dir + ".unaligned";
    {
      FILE* f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(m.reader.image.data(), 1, m.reader.image.size(), f);
      fclose(f);
    }
    volumeptr r = mustopen(opensource(path));
    ASSERT_TRUE(r);
    if (!r->isdirect()) GTEST_SKIP() << "the temporary folder does not take direct reads";
    ntfsvolume v(m.geometry, r.get(), u"C:");
    v.load();
    memvol::outcome got = memvol::enumerate(v, {});
    for (const auto& f : got.results) b[f.entry] = f.path;
    EXPECT_EQ(b, want);
    EXPECT_EQ(got.total, int64_t(v.records()));
    EXPECT_EQ(got.steps, int64_t(v.records()));
    r.reset();
    std::remove(path.c_str());
  }
}

}  // namespace

// The orphan image's deleted files, listed on a volume whose path cache a listing of the files
// in use filled first (Gamma, Epsilon and Zeta.txt cached by the records that took the folders'
// numbers) and on a fresh one; ntfs::construct agrees.
TEST(orphan, DeletedFilesUnderReusedFoldersHangFromTheMarker) {
  const std::map<uint64_t, std::u16string> expected = {
      {68, u"C:\\Old"},
      {69, u"C:\\<orphan>\\inside.txt"},
      {70, u"C:\\<orphan>\\old folder"},
      {71, u"C:\\<orphan>\\old folder\\sub"},
      {72, u"C:\\<orphan>\\old folder\\sub\\c.txt"},
      {73, u"C:\\<orphan>\\note.txt"},
      {74, u"C:\\Keep\\gone.txt"},
      {76, u"C:\\Old\\x.txt"},
  };
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "after a listing of the files in use" : "fresh");
    openedimage o;
    ASSERT_TRUE(open("orphan", o));
    if (warm) {
      memvol::outcome live = memvol::enumerate(*o.volume, {});
      std::map<uint64_t, std::u16string> paths;
      for (const memvol::found& f : live.results) paths[f.entry] = f.path;
      EXPECT_EQ(paths[64], u"C:\\Gamma");
      EXPECT_EQ(paths[66], u"C:\\Zeta.txt");
    }
    memvol::query q;
    q.flags = search::flagdeleted;
    memvol::outcome found = memvol::enumerate(*o.volume, q);
    std::map<uint64_t, std::u16string> paths;
    for (const memvol::found& f : found.results) paths[f.entry] = f.path;
    EXPECT_EQ(paths, expected);
    for (const auto& [record, path] : expected) {
      std::vector<uint8_t> rec(o.volume->recordsize());
      ASSERT_TRUE(readrecord(*o.volume, record, rec).ok());
      ntfs::namelist names;
      ASSERT_TRUE(ntfs::filenames(*o.volume, record, attributes::get(rec), names));
      EXPECT_EQ(ntfs::construct(*o.volume, names.names.front(), nullptr), path);
    }
  }
}

}  // namespace ntfs
