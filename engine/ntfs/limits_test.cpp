// What a volume holds is bounded by what the volume can be: a boot sector that claims more
// than the source holds, $MFT and data runs that map the same clusters again and again, holes
// of exabytes, parent chains of long names thousands deep, and files whose names are spread
// over thousands of extension records. Each must cost what the volume really is, in time and
// in memory; a hang shows up as a watchdog's cancel, within seconds. (The pools are started by
// hostile_test.cpp, in the same program.)
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine/ntfs/content.h"
#include "engine/ntfs/filenames.h"
#include "engine/ntfs/memvolume_test.h"
#include "engine/ntfs/paths.h"
#include "engine/ntfs/properties.h"
#include "engine/ntfs/volume.h"
#include "engine/search/memsearch_test.h"

namespace ntfs {

namespace {

using fixture::bytes;
using memvol::datafile;
using memvol::memvolume;
using memvol::named;
using memvol::runspec;

constexpr uint64_t MiB = 1 << 20;

uint64_t ref(uint64_t number) {
  return ntfs::reference(number, 1);
}

// Sets its flag when the work under it takes longer than it may: a loop that would run for
// hours then ends (every long loop polls the flag) and the test fails instead of hanging.
class watchdog {
 public:
  explicit watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            flag.set();
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  search::cancelflag flag;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

std::map<int64_t, std::u16string> paths(const memvol::outcome& o) {
  std::map<int64_t, std::u16string> m;
  for (const memvol::found& f : o.results) EXPECT_TRUE(m.emplace(f.entry, f.path).second);
  return m;
}

void fill(memvolume& m, uint64_t lcn, const std::string& text) {
  std::copy(text.begin(), text.end(), m.reader.image.begin() + lcn * m.geometry.clustersize);
}

// What a stream delivered, as "d<bytes>" for data and "h<bytes>" for holes, merged by kind.
struct pieces {
  std::vector<std::string> seen;
  uint64_t largest = 0;
  void add(char kind, uint64_t n) {
    std::string last = seen.empty() ? "" : seen.back();
    if (!last.empty() && last[0] == kind)
      seen.back() = kind + std::to_string(std::stoull(last.substr(1)) + n);
    else
      seen.push_back(kind + std::to_string(n));
  }
};
bool takedata(void* c, const uint8_t*, uint32_t n) {
  auto* p = static_cast<pieces*>(c);
  p->largest = std::max<uint64_t>(p->largest, n);
  p->add('d', n);
  return true;
}
bool takehole(void* c, uint64_t n) {
  static_cast<pieces*>(c)->add('h', n);
  return true;
}
pieces stream(ntfsvolume& v, uint64_t number, const runtime::cancelflag* cancel) {
  std::vector<uint8_t> rec(1024);
  pieces p;
  EXPECT_TRUE(readrecord(v, number, rec).ok());
  ntfs::scanstate st(cancel);
  ntfs::readcontent(v, st, number, rec, attributes::get(rec), u"", takedata, takehole, &p);
  return p;
}

// --- geometry and $MFT extents -------------------------------------------------------------

TEST(limits, TheBootSectorCannotClaimMoreThanTheSourceHolds) {
  // 2^50 sectors claimed, an $MFT run of 2^46 clusters, and a source of 4 MiB.
  memvol::shape s;
  s.mft = {{uint64_t{1} << 46, 4}};
  memvolume m(s);
  m.geometry.totalsectors = uint64_t{1} << 50;
  m.geometry.totalclusters = m.geometry.totalsectors / m.geometry.sectorspercluster;
  m.put(40, named(5, u"inside.txt").finish());
  fixture::logcapture log;
  auto v = m.open();
  ASSERT_EQ(v->geometry().totalclusters, 1024u);
  ASSERT_EQ(v->records(), (1024u - 4) * 4);  // the part of the run inside the source
  EXPECT_EQ(log.count("the boot sector claims 140737488355328 clusters, the source holds 1024"),
            1u);
  watchdog w(std::chrono::seconds(20));
  memvol::query q;
  q.cancel = &w.flag;
  memvol::outcome o = memvol::enumerate(*v, q);
  EXPECT_FALSE(w.fired());
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(o.steps, int64_t(v->records()));
  EXPECT_EQ(paths(o), (std::map<int64_t, std::u16string>{{40, u"C:\\inside.txt"}}));
  std::vector<uint8_t> rec(1024);
  EXPECT_FALSE(readrecord(*v, v->records(), rec).ok());
}

TEST(limits, MftExtentsThatMapClustersAgainAreCut) {
  struct kase {
    const char* what;
    std::vector<runspec> mft;
    uint64_t records;  // what the $MFT then holds
    bool cut;
  } cases[] = {
      {"the same 16 clusters 40 times", {{16, 4}}, 64, true},
      {"a run inside an earlier one", {{16, 4}, {4, 100}, {8, -96}, {16, 200}}, 80, true},
      {"distinct runs are all kept", {{16, 4}, {4, 100}, {8, 100}}, 112, false},
  };
  cases[0].mft.resize(40, {16, 0});
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    memvol::shape s;
    s.mft = k.mft;
    memvolume m(s);
    m.put(30, named(5, u"once.txt").finish());
    fixture::logcapture log;
    auto v = m.open();
    EXPECT_EQ(v->records(), k.records);
    memvol::outcome o = memvol::enumerate(*v, {});
    EXPECT_EQ(paths(o), (std::map<int64_t, std::u16string>{{30, u"C:\\once.txt"}}));
    EXPECT_EQ(log.count("maps clusters mapped before"), k.cut ? 1u : 0u);
  }
}

// --- data streams --------------------------------------------------------------------------

TEST(limits, StreamsAreCountedNotWalked) {
  const uint64_t exa = uint64_t{1} << 50;  // clusters: 2^62 bytes
  memvolume m;
  fill(m, 200, "the needle" + std::string(4086, '.'));
  m.put(30, datafile(u"exabytes.img", {{exa, 0, true}}, exa * 4096));
  m.put(31, datafile(u"needle after.img", {{exa, 0, true}, {1, 200}}, exa * 4096 + 4096));
  // the whole volume 120 times over
  std::vector<runspec> again(120, {1024, 0});
  m.put(32, datafile(u"again.bin", again, 120 * 1024 * 4096));
  // data, a hole, data of which 5000 bytes are initialized, and a hole the size cuts
  m.put(33, datafile(u"mixed.bin", {{1, 200}, {3, 0, true}, {2, 100}, {8, 0, true}}, 10 * 4096,
                     4 * 4096 + 5000));
  // The same as compressed streams, units of 16 clusters: holes and the part past the
  // initialized size are counted, not walked unit by unit.
  const uint16_t compressed = layout::attribute::compressed;
  m.put(34, datafile(u"compressed exabytes.img", {{exa, 0, true}}, exa * 4096, exa * 4096,
                     compressed, 4));
  m.put(35, datafile(u"compressed needle after.img", {{exa, 0, true}, {1, 200}}, exa * 4096 + 4096,
                     exa * 4096 + 4096, compressed, 4));
  m.put(36, datafile(u"compressed uninitialized.img", {{16, 200}, {exa - 16, 0, true}}, exa * 4096,
                     4096, compressed, 4));
  auto v = m.open();
  watchdog w(std::chrono::seconds(20));

  struct kase {
    uint64_t record;
    std::vector<std::string> seen;
  } cases[] = {
      {30, {"h4611686018427387904"}},
      {31, {"h4611686018427387904", "d4096"}},
      {32, {"d4194304"}},  // once: the second run maps the same clusters
      {33, {"d4096", "h12288", "d5000", "h19576"}},
      {34, {"h4611686018427387904"}},
      {35, {"h4611686018427387904", "d4096"}},
      {36, {"d4096", "h4611686018427383808"}},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.record);
    int before = m.reader.reads;
    pieces p = stream(*v, k.record, &w.flag);
    EXPECT_EQ(p.seen, k.seen);
    EXPECT_LE(p.largest, 4 * MiB);
    EXPECT_LE(m.reader.reads - before, 3);  // the record and its data, read once
  }

  // Without a hole sink the zeros come as zeros, as far as the caller lets them.
  std::vector<uint8_t> rec(1024);
  ASSERT_TRUE(readrecord(*v, 33, rec).ok());
  pieces zeros;
  ntfs::scanstate st(&w.flag);
  ntfs::readcontent(*v, st, ntfs::ownnumber(rec), rec, attributes::get(rec), u"", takedata, nullptr,
                    &zeros);
  EXPECT_EQ(zeros.seen, std::vector<std::string>{"d40960"});

  // A content search over all of it: the needle past the exabyte hole is found (and in the
  // files whose runs cover cluster 200), the exabyte of nothing is not.
  memvol::query q;
  q.content = "needle";
  q.cancel = &w.flag;
  int before = m.reader.reads;
  memvol::outcome o = memvol::enumerate(*v, q);
  EXPECT_EQ(paths(o),
            (std::map<int64_t, std::u16string>{{31, u"C:\\needle after.img"},
                                               {32, u"C:\\again.bin"},
                                               {33, u"C:\\mixed.bin"},
                                               {35, u"C:\\compressed needle after.img"},
                                               {36, u"C:\\compressed uninitialized.img"}}));
  EXPECT_LE(m.reader.reads - before, 20);
  EXPECT_FALSE(w.fired());
}

TEST(limits, TheCancelFlagStopsALongStream) {
  // Zeros handed out one MiB at a time for ever: only the flag ends it.
  memvolume m;
  m.put(30, datafile(u"exabytes.img", {{uint64_t{1} << 50, 0, true}}, uint64_t{1} << 62));
  auto v = m.open();
  search::cancelflag flag;
  ntfs::scanstate st(&flag);
  std::vector<uint8_t> rec(1024);
  ASSERT_TRUE(readrecord(*v, 30, rec).ok());
  struct counter {
    search::cancelflag* flag;
    uint64_t bytes = 0;
  } c{&flag};
  auto sink = [](void* x, const uint8_t*, uint32_t n) {
    auto* c = static_cast<counter*>(x);
    c->bytes += n;
    if (c->bytes == 63 * MiB) c->flag->set();
    return true;
  };
  ntfs::readcontent(*v, st, ntfs::ownnumber(rec), rec, attributes::get(rec), u"", sink, nullptr,
                    &c);
  EXPECT_EQ(c.bytes, 63 * MiB);  // the flag is polled between MiBs, not only between pieces
}

// --- paths ---------------------------------------------------------------------------------

TEST(limits, DeepChainsOfLongNames) {
  // 2,000 folders, each with a 255-unit name, one inside the next; files at three depths.
  const uint64_t depth = 2000, first = 100;
  auto folder = [](uint64_t i) {
    std::u16string n(255, u'a' + char16_t(i % 26));
    return n;
  };
  struct kase {
    const char* what;
    size_t budget;  // units of text held whole; 0: names only
  } cases[] = {{"whole prefixes", ntfs::textbudget}, {"names only", 0}};
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    memvol::shape s;
    s.totalclusters = 4096;
    s.mft = {{600, 4}};
    memvolume m(s);
    for (uint64_t i = 0; i < depth; ++i)
      m.put(first + i, named(i ? first + i - 1 : 5, folder(i), 1, true).finish());
    // Folder k (0-based) has a prefix of 3 + 256 (k + 1) units: 126 is the deepest under
    // 32,767; a 255-unit name in it passes the limit, a 200-unit one does not.
    m.put(first + depth, named(first + 126, std::u16string(200, u'x')).finish());
    m.put(first + depth + 1, named(first + 126, std::u16string(255, u'y')).finish());
    m.put(first + depth + 2, named(first + depth - 1, u"deepest.txt").finish());
    auto v = m.open();
    v->paths().limit(k.budget);
    std::map<int64_t, std::u16string> got = paths(memvol::enumerate(*v, {}));
    std::u16string prefix = u"C:\\";
    for (uint64_t i = 0; i <= 126; ++i) prefix += folder(i) + u"\\";
    ASSERT_EQ(prefix.size(), 32515u);
    EXPECT_TRUE(got[first + depth] == prefix + std::u16string(200, u'x'));
    EXPECT_EQ(got[first + depth + 1], u"C:<too long>\\" + std::u16string(255, u'y'));
    EXPECT_EQ(got[first + depth + 2], u"C:<too long>\\deepest.txt");
    EXPECT_EQ(got[first + depth - 1], u"C:<too long>\\" + folder(depth - 1));
    EXPECT_TRUE(got[first + 126] == prefix.substr(0, prefix.size() - 256) + folder(126));
    for (const auto& [entry, path] : got) EXPECT_LE(path.size(), ntfs::maxpath + 255) << entry;
    // Whole prefixes of the first 127 folders (about 2 million units), then markers; without a
    // budget, about one name per folder.
    EXPECT_LE(v->paths().units(), k.budget ? size_t(2200000) : size_t(600000));
  }
}

// --- names in extension records ------------------------------------------------------------

TEST(limits, NamesSpreadOverThousandsOfRecords) {
  // Record 30 has no name of its own; its attribute list names one $FILE_NAME in each of the
  // 2,000 extension records 100..2099.
  memvol::shape s;
  s.totalclusters = 4096;
  s.mft = {{600, 4}};
  memvolume m(s);
  const uint64_t count = 2000;
  bytes list;
  for (uint64_t i = 0; i < count; ++i) {
    bytes e = fixture::listentryvalue(typecode::filename, ref(100 + count - 1 - i));
    list.insert(list.end(), e.begin(), e.end());
    fixture::record x = named(5, u"link " + std::u16string(1, u'A' + char16_t(i % 26)), 1, false,
                              true, 0, 0, ref(30));
    m.put(100 + i, x.finish());
  }
  fill(m, 1000, std::string(list.begin(), list.end()));
  fixture::record base(1024, layout::record::inuse);
  base.nonresident(typecode::attributelist, 0, (list.size() + 4095) / 4096 - 1,
                   memvol::encode({{(list.size() + 4095) / 4096, 1000}}), list.size());
  m.put(30, base.finish());
  m.put(31, named(5, u"plain.txt").finish());
  auto v = m.open();

  fixture::logcapture log;
  std::vector<uint8_t> rec(1024);
  ASSERT_TRUE(readrecord(*v, 30, rec).ok());
  ntfs::namelist names;
  int before = m.reader.reads;
  ASSERT_TRUE(ntfs::filenames(*v, 30, attributes::get(rec), names));
  EXPECT_EQ(names.names.size(), 1024u);  // one extension record per link, at most
  EXPECT_LE(m.reader.reads - before, 1024 + 16);
  EXPECT_LE(names.arena.capacity(), 256u << 10);  // values, not records
  EXPECT_EQ(log.count("names more than 1024 records"), 1u);
  // the records read are the first 1,024 by number (100..1123), their names in list order,
  // which runs from the last record down
  EXPECT_EQ(names.names.front().text(), u"link " + std::u16string(1, u'A' + char16_t(1023 % 26)));
  EXPECT_EQ(names.names.back().text(), u"link A");

  // A thread's namelist does not keep what one such file made it grow to.
  names.arena.reserve(1 << 20);
  ASSERT_TRUE(readrecord(*v, 31, rec).ok());
  ASSERT_TRUE(ntfs::filenames(*v, 31, attributes::get(rec), names));
  EXPECT_LE(names.arena.capacity(), 64u << 10);
}

// A file's properties from a list that names 2,000 extension records of two names each and a
// stream each: what is kept is capped, what is left is counted or said, and the records read
// stay about the cap.
TEST(limits, PropertiesOfThousandsOfNames) {
  memvol::shape s;
  s.totalclusters = 4096;
  s.mft = {{600, 4}};
  memvolume m(s);
  const uint64_t count = 2000;
  bytes list;
  for (uint64_t i = 0; i < count; ++i) {
    bytes e = fixture::listentryvalue(typecode::filename, ref(100 + i));
    list.insert(list.end(), e.begin(), e.end());
    fixture::record x = named(5, u"link " + std::u16string(1, u'A' + char16_t(i % 26)), 1, false,
                              true, 0, 0, ref(30));
    x.resident(typecode::filename, fixture::filenamevalue(5, u"second", 2, 0, 0));
    x.resident(typecode::data, bytes(3, 'x'), u"s" + std::u16string(1, u'a' + char16_t(i % 26)));
    m.put(100 + i, x.finish());
  }
  fill(m, 1000, std::string(list.begin(), list.end()));
  fixture::record base(1024, layout::record::inuse);
  base.nonresident(typecode::attributelist, 0, (list.size() + 4095) / 4096 - 1,
                   memvol::encode({{(list.size() + 4095) / 4096, 1000}}), list.size());
  m.put(30, base.finish());
  auto v = m.open();

  properties::file f;
  const int before = m.reader.reads;
  ASSERT_TRUE(properties::read(*v, 30, f).ok());
  EXPECT_LE(m.reader.reads - before, int(properties::maxextensions) + 64);
  EXPECT_EQ(f.names.size(), properties::maxnames);
  EXPECT_EQ(f.namesmore, 2 * properties::maxextensions - properties::maxnames);
  EXPECT_EQ(f.streams.size(), properties::maxstreams);
  EXPECT_EQ(f.streamsmore, properties::maxextensions - properties::maxstreams);
  EXPECT_EQ(f.problems, std::vector<std::string>{std::to_string(count - properties::maxextensions) +
                                                 " further extension records are not read"});
  EXPECT_EQ(f.names.front().path, u"C:\\link A");
  EXPECT_EQ(f.names.front().record, 100u);
}

}  // namespace

}  // namespace ntfs
