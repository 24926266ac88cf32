// Files compacted by Windows (WOF): the chunk decoder on streams built in memory, then content
// search and reading on the committed image tests/data/wof.ntfs.zst, whose plain/ folder holds
// each file's original bytes (read by The Sleuth Kit as the oracle).
#include "engine/ntfs/wof.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "engine/ntfs/content.h"
#include "engine/ntfs/memvolume_test.h"
#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/poolenv_test.h"
#include "engine/ntfs/volume.h"
#include "engine/search/memsearch_test.h"
#include "platform/text.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"

namespace ntfs {

namespace {

using bytes = std::vector<uint8_t>;

// A compressed stream in memory, with what the decoder reported.
struct memoryinput : wof::input {
  bytes stream;
  std::vector<std::pair<uint64_t, std::string>> failures;
  size_t reads = 0;
  uint64_t size() const override { return stream.size(); }
  bool read(uint64_t offset, uint8_t* out, uint32_t n) override {
    ++reads;
    EXPECT_LE(n, 65536u);
    if (offset > stream.size() || n > stream.size() - offset) return false;
    std::memcpy(out, stream.data() + offset, n);
    return true;
  }
  void failed(uint64_t bytes, std::string_view reason) override {
    failures.emplace_back(bytes, std::string(reason));
  }
};

struct taken {
  std::string data;
  size_t stopafter = 0;  // pieces, 0: never stop
  size_t pieces = 0;
};
bool take(void* context, const uint8_t* b, uint32_t n) {
  auto* t = static_cast<taken*>(context);
  t->data.append(reinterpret_cast<const char*>(b), n);
  return ++t->pieces != t->stopafter;
}

void put(bytes& b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A stream of stored chunks (each as long as its data): the table, then the data as it is.
bytes storedstream(const std::string& data, uint32_t chunk, int width, uint64_t size) {
  bytes s;
  const uint64_t chunks = (size + chunk - 1) / chunk;
  for (uint64_t i = 1; i < chunks; ++i) put(s, i * chunk, width);
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "piece " + std::to_string(i) + " ";
  s.resize(n);
  return s;
}

TEST(wofpoint, ParsesTagProviderAndFormat) {
  bytes v;
  for (uint32_t x : {0x80000017u, 16u, 1u, 2u, 1u, 3u}) put(v, x, 4);
  std::optional<wof::point> p = wof::parse(v);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->provider, 2u);
  EXPECT_EQ(p->format, 3u);
  EXPECT_FALSE(wof::parse(std::span<const uint8_t>(v).first(23)));  // short
  v[0] = 0x0C;  // a symbolic link's tag, 0xA000000C
  v[3] = 0xA0;
  EXPECT_FALSE(wof::parse(v));
}

TEST(wofdecode, StoredChunksAndAPartialLastOne) {
  const std::string data = text(3 * 4096 + 100);
  memoryinput in;
  in.stream = storedstream(data, 4096, 4, data.size());
  taken t;
  EXPECT_TRUE(wof::decode({2, 0}, data.size(), in, take, &t));
  EXPECT_TRUE(t.data == data);
  EXPECT_EQ(t.pieces, 4u);
  EXPECT_TRUE(in.failures.empty());
}

// From 4 GiB on, the table's offsets take 8 bytes. The sink stops after three chunks: nothing
// past them is read.
TEST(wofdecode, WideOffsetsFromFourGiB) {
  const uint64_t size = (uint64_t{4} << 30) + 100;  // 262145 chunks of 16 KiB
  const std::string head = text(3 * 16384);
  memoryinput in;
  in.stream = storedstream(head, 16384, 8, size);
  taken t;
  t.stopafter = 3;
  EXPECT_FALSE(wof::decode({2, 3}, size, in, take, &t));
  EXPECT_TRUE(in.failures.empty()) << in.failures[0].second;
  EXPECT_TRUE(t.data == head);
}

TEST(wofdecode, FailuresNameTheFormatAndNeverDeliverRawBytes) {
  const std::string data = text(2 * 4096 + 10);
  struct kase {
    const char* what;
    wof::point p;
    std::function<void(bytes&)> damage;
    uint64_t lost;
    std::string reason;
    std::string delivered;
  };
  const kase cases[] = {
      {"unknown format",
       {2, 7},
       nullptr,
       data.size(),
       "WOF compression format 7 is not supported",
       ""},
      {"WIM provider", {1, 0}, nullptr, data.size(), "in a WIM file", ""},
      {"unknown provider", {9, 0}, nullptr, data.size(), "WOF provider 9 is not supported", ""},
      // chunk 1 claims 5000 bytes: more than 4096 uncompressed
      {"chunk larger than its data",
       {2, 0},
       [](bytes& s) { s[4] = 0x88, s[5] = 0x33; },
       data.size() - 4096,
       "WOF XPRESS4K chunk table is inconsistent at the chunk at offset 4096",
       data.substr(0, 4096)},
      // the first offset says chunk 0 is empty
      {"empty chunk",
       {2, 0},
       [](bytes& s) { s[0] = 0, s[1] = 0; },
       data.size(),
       "WOF XPRESS4K chunk table is inconsistent at the chunk at offset 0",
       ""},
      // chunk 1 is 100 bytes of 0xFF, compressed and no valid XPRESS (no Huffman code):
      // delivered as zeros, chunk 2 after it as it is
      {"chunk that does not decode",
       {2, 0},
       [&](bytes& s) {
         s.clear();
         put(s, 4096, 4);
         put(s, 4196, 4);
         s.insert(s.end(), data.begin(), data.begin() + 4096);
         s.insert(s.end(), 100, 0xFF);
         s.insert(s.end(), data.begin() + 8192, data.end());
       },
       4096,
       "a WOF XPRESS4K chunk at offset 4096 does not decode",
       data.substr(0, 4096) + std::string(4096, '\0') + data.substr(8192)},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    memoryinput in;
    in.stream = storedstream(data, 4096, 4, data.size());
    if (k.damage) k.damage(in.stream);
    taken t;
    EXPECT_TRUE(wof::decode(k.p, data.size(), in, take, &t));
    ASSERT_EQ(in.failures.size(), 1u);
    EXPECT_EQ(in.failures[0].first, k.lost);
    EXPECT_NE(in.failures[0].second.find(k.reason), std::string::npos) << in.failures[0].second;
    EXPECT_TRUE(t.data == k.delivered);
  }
}

// A table that claims more chunks than its stream could hold is refused before anything is
// read or allocated for it.
TEST(wofdecode, TableBoundedByTheStream) {
  memoryinput in;
  in.stream = bytes(64, 1);
  taken t;
  EXPECT_TRUE(wof::decode({2, 0}, uint64_t{1} << 62, in, take, &t));
  ASSERT_EQ(in.failures.size(), 1u);
  EXPECT_NE(in.failures[0].second.find("too small for its table"), std::string::npos);
  EXPECT_EQ(in.reads, 0u);
  EXPECT_TRUE(t.data.empty());
}

// The reparse point in an extension record that the $ATTRIBUTE_LIST names, and the stream in
// two runs apart with a chunk across them.
TEST(wofvolume, PointInAnExtensionRecordAndStreamInPieces) {
  memvol::memvolume m;
  const std::string data = text(4096 + 300);
  bytes stream = storedstream(data, 4096, 4, data.size());
  ASSERT_EQ(stream.size(), 4400u);
  std::copy(stream.begin(), stream.begin() + 4096, m.reader.image.begin() + 100 * 4096);
  std::copy(stream.begin() + 4096, stream.end(), m.reader.image.begin() + 300 * 4096);
  const uint64_t self = ntfs::reference(30, 1), ext = ntfs::reference(31, 1);
  fixture::record base = memvol::named(5, u"listed.bin");
  bytes list;
  for (const bytes& e : {fixture::listentryvalue(typecode::filename, self),
                         fixture::listentryvalue(typecode::data, self),
                         fixture::listentryvalue(typecode::data, self, 0, wof::streamname),
                         fixture::listentryvalue(typecode::reparsepoint, ext)})
    list.insert(list.end(), e.begin(), e.end());
  base.resident(typecode::attributelist, list);
  base.nonresident(typecode::data, 0, 1, memvol::encode({{2, 0, true}}), data.size());
  base.nonresident(typecode::data, 0, 1, memvol::encode({{1, 100}, {1, 200}}), stream.size(),
                   wof::streamname);
  m.put(30, base.finish());
  fixture::record extension(1024, layout::record::inuse, self);
  bytes point;
  for (uint32_t x : {0x80000017u, 16u, 1u, 2u, 1u, 0u}) put(point, x, 4);
  extension.resident(typecode::reparsepoint, point);
  m.put(31, extension.finish());
  auto v = m.open();
  std::vector<uint8_t> record(1024);
  ASSERT_TRUE(readrecord(*v, 30, record).ok());
  taken t;
  ntfs::scanstate st;
  ntfs::readcontent(*v, st, 30, record, attributes::get(record), u"", take, nullptr, &t);
  EXPECT_TRUE(t.data == data);
  EXPECT_EQ(st.failures(), 0u) << st.reason();
}

// A stream whose last run lies beyond the volume: the chunks that need it are lost and come as
// zeros, the one before them whole.
TEST(wofvolume, StreamRunBeyondTheVolume) {
  memvol::memvolume m;
  const std::string data = text(2 * 4096 + 300);
  bytes stream = storedstream(data, 4096, 4, data.size());
  ASSERT_EQ(stream.size(), 8 + data.size());  // chunk 0 in the first two clusters only
  std::copy(stream.begin(), stream.begin() + 8192, m.reader.image.begin() + 100 * 4096);
  fixture::record r = memvol::named(5, u"beyond.bin");
  r.nonresident(typecode::data, 0, 2, memvol::encode({{3, 0, true}}), data.size());
  r.nonresident(typecode::data, 0, 2, memvol::encode({{2, 100}, {1, 5000}}), stream.size(),
                wof::streamname);
  bytes point;
  for (uint32_t x : {0x80000017u, 16u, 1u, 2u, 1u, 0u}) put(point, x, 4);
  r.resident(typecode::reparsepoint, point);
  m.put(30, r.finish());
  auto v = m.open();
  std::vector<uint8_t> record(1024);
  ASSERT_TRUE(readrecord(*v, 30, record).ok());
  taken t;
  ntfs::scanstate st;
  ntfs::readcontent(*v, st, 30, record, attributes::get(record), u"", take, nullptr, &t);
  EXPECT_TRUE(t.data == data.substr(0, 4096) + std::string(4096 + 300, '\0'));
  EXPECT_EQ(st.failures(), 2u);
  EXPECT_EQ(st.lost(), 4096u + 300);
  EXPECT_EQ(st.reason(), "a WOF XPRESS4K chunk at offset 4096 cannot be read");
}

// --- the image -------------------------------------------------------------------------------

struct opened {
  std::string image;
  volumeptr reader;
  std::unique_ptr<ntfsvolume> volume;
  ntfs::scanstate state;  // of the reads through read(o, ...)
};

bool open(opened& o) {
  std::string why;
  o.image = fixtures::image("wof", &why);
  if (o.image.empty()) return ADD_FAILURE() << why, false;
  o.reader = mustopen(opensource(o.image));
  if (!o.reader) return false;
  std::optional<ntfsgeometry> g = parsebootsector(readbootsector(o.reader.get()));
  if (!g) return false;
  o.volume = std::make_unique<ntfsvolume>(*g, o.reader.get(), u"C:");
  return o.volume->load().ok();
}

std::string read(opened& o, uint64_t number) {
  ntfsvolume& v = *o.volume;
  std::vector<uint8_t> record(v.recordsize());
  EXPECT_TRUE(readrecord(v, number, record).ok());
  taken t;
  ntfs::readcontent(v, o.state, number, record, attributes::get(record), u"", take, nullptr, &t);
  return t.data;
}

// Records of wof/ and their plain copies (tests/data/README.md).
struct compacted {
  uint64_t record;
  uint64_t plain;
  const char* name;
};
const compacted files[] = {
    {66, 67, "xpress4k"}, {68, 69, "xpress8k"}, {70, 71, "xpress16k"}, {72, 73, "lzx"}};

TEST(wofimage, ReadsEachFormatAsTheOriginal) {
  opened o;
  ASSERT_TRUE(open(o));
  for (const compacted& f : files) {
    SCOPED_TRACE(f.name);
    std::string original;
    if (oracle::available()) {
      ASSERT_TRUE(oracle::icat(o.image, f.plain, original));
    } else {
      original = read(o, f.plain);
    }
    ASSERT_GT(original.size(), 6 * 4096u);
    EXPECT_TRUE(read(o, f.record) == original);
  }
  EXPECT_EQ(o.state.failures(), 0u) << o.state.reason();
}

TEST(wofimage, ContentSearchFindsTextInEveryKindOfChunk) {
  opened o;
  ASSERT_TRUE(open(o));
  for (const compacted& f : files) {
    for (const char* where : {"line 00002 of", "stored chunk marker", "last chunk marker"}) {
      SCOPED_TRACE(std::string(f.name) + " " + where);
      // Named so that only these files are read: the broken ones would make the search
      // report part of the volume unreadable.
      memvol::query q;
      q.name = text::toutf16(f.name);
      q.content = std::string(f.name) + " " + where;
      memvol::outcome found = memvol::enumerate(*o.volume, q);
      std::set<int64_t> entries;
      for (const auto& r : found.results) entries.insert(r.entry);
      EXPECT_EQ(entries, (std::set<int64_t>{int64_t(f.record), int64_t(f.plain)}));
      EXPECT_TRUE(found.enumerated.ok()) << found.enumerated.message();
    }
  }
  // The listing gives the uncompressed size.
  memvol::outcome all = memvol::enumerate(*o.volume, {});
  for (const compacted& f : files) {
    const memvol::found* c = all.of(int64_t(f.record));
    const memvol::found* p = all.of(int64_t(f.plain));
    ASSERT_TRUE(c && p);
    EXPECT_EQ(c->size, p->size);
  }
}

TEST(wofimage, FailuresNameTheFormat) {
  struct kase {
    uint64_t record;
    std::string reason;
    uint64_t lost;
  };
  const kase cases[] = {
      {74, "WOF compression format 7 is not supported", 5000},
      {75, "a WOF XPRESS4K chunk at offset 4096 does not decode", 4096},
      {77, "in a WIM file", 3000},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.record);
    opened o;
    ASSERT_TRUE(open(o));
    std::string got = read(o, k.record);
    EXPECT_EQ(o.state.failures(), 1u);
    EXPECT_EQ(o.state.lost(), k.lost);
    EXPECT_NE(o.state.reason().find(k.reason), std::string::npos) << o.state.reason();
    EXPECT_EQ(got.find("unsupported raw bytes"), std::string::npos);
    if (k.record == 75) {
      // the broken chunk as zeros, the rest as the original
      std::string original = read(o, 76);
      ASSERT_EQ(got.size(), original.size());
      EXPECT_TRUE(got.substr(0, 4096) == original.substr(0, 4096));
      EXPECT_TRUE(got.substr(4096, 4096) == std::string(4096, '\0'));
      EXPECT_TRUE(got.substr(8192) == original.substr(8192));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // A search meets the failures: the raw bytes of the unknown format are not searched, the
  // text after the broken chunk is found, and the search says part could not be read.
  opened o;
  ASSERT_TRUE(open(o));
  memvol::query q;
  q.content = "unsupported raw bytes";
  memvol::outcome raw = memvol::enumerate(*o.volume, q);
  EXPECT_TRUE(raw.results.empty());
  EXPECT_EQ(raw.enumerated.code(), statuscode::unreadable);
  q.content = "corrupt neighbour marker";
  memvol::outcome near = memvol::enumerate(*o.volume, q);
  std::set<int64_t> entries;
  for (const auto& r : near.results) entries.insert(r.entry);
  EXPECT_EQ(entries, (std::set<int64_t>{75, 76}));
}

}  // namespace

}  // namespace ntfs
