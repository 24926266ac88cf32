// The volume reader on images made by mkntfs (checked against pread of the same file and The
// Sleuth Kit's fsstat), on directories, missing and short files, a loop device where one can be
// attached, and the drive tables built from a settings file.
#include "engine/ntfs/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "engine/ntfs/drives.h"
#include "engine/ntfs/fixture_test.h"
#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/volume.h"
#include "engine/ntfs/volumefixture_test.h"
#include "tests/support/require.h"

namespace ntfs {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using volfix::tempdir;

constexpr uint64_t kImageSize = 16 << 20;

// fsstat's "Name: value" lines; empty when fsstat is missing.
std::map<std::string, std::string> fsstat(const fs::path& image) {
  std::map<std::string, std::string> m;
  std::string fsstat = volfix::tool("fsstat");
  if (fsstat.empty()) return m;
  std::istringstream in(volfix::output(fsstat + " -f ntfs " + image.string()));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) m.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  return m;
}

// Whether the file system under dir takes O_DIRECT opens (tmpfs does not).
bool takesdirect(const fs::path& dir) {
  fs::path probe = dir / ("nvdirect." + std::to_string(getpid()));
  volfix::writefile(probe, "x");
  int f = open(probe.c_str(), O_RDONLY | O_DIRECT);
  if (f >= 0) close(f);
  fs::remove(probe);
  return f >= 0;
}

// An mkntfs image on the file system named by the parameter: one that takes O_DIRECT (the
// reader must align every read itself) and tmpfs (buffered fallback).
class ntfsimage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fs::path base = GetParam();
    if (!fs::is_directory(base)) GTEST_SKIP() << base << " is missing";
    dir_ = std::make_unique<tempdir>(base);
    image_ = dir_->path() / "ntfs.img";
    if (!volfix::mkntfs(image_, kImageSize, 512, 4096)) NV_MISSING() << "mkntfs is missing";
    bytes_ = volfix::readfile(image_);
    ASSERT_EQ(bytes_.size(), kImageSize);
  }
  std::unique_ptr<tempdir> dir_;
  fs::path image_;
  std::string bytes_;  // the image as pread sees it
};

INSTANTIATE_TEST_SUITE_P(
    filesystems, ntfsimage, ::testing::Values("/var/tmp", "/dev/shm"), [](const auto& info) {
      return std::string(info.param).substr(std::string(info.param).rfind('/') + 1);
    });

// Through the page cache a repeat search is answered from memory; the same bytes arrive
// either way, and the choice follows the setting, else the source's kind and size.
TEST_P(ntfsimage, CachedReadsGiveTheSameBytes) {
  volumeptr r = mustopen(opensource(image_.string(), caching::cached));
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->isdirect());
  std::vector<uint8_t> got(3 * 4096 + 17);
  ASSERT_EQ(r->read(got.data(), uint32_t(got.size()), 4096 + 3), got.size());
  EXPECT_EQ(0, memcmp(got.data(), bytes_.data() + 4096 + 3, got.size()));
}

TEST(volumecaching, SettingElseTheMftAgainstMemory) {
  const uint64_t gib = uint64_t(1) << 30;
  struct {
    std::optional<uint32_t> setting;
    uint64_t mft;
    caching want;
  } cases[] = {
      {std::nullopt, 1 * gib, caching::cached},      // what a search reads fits
      {std::nullopt, 4 * gib, caching::cached},      // a quarter is still in
      {std::nullopt, 4 * gib + 1, caching::direct},  // past a quarter of the memory
      {std::nullopt, 0, caching::direct},            // the $MFT could not be read
      {2u, 4 * gib, caching::cached},
      {2u, 64 * gib, caching::direct},
      {0u, 1 << 20, caching::direct},
      {1u, 64 * gib, caching::cached},
      {1u, 0, caching::cached},
      {7u, 1 * gib, caching::cached},  // an unknown number means the default
      {7u, 5 * gib, caching::direct},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choosecaching(c.setting, c.mft, 16 * gib), c.want)
        << (c.setting ? int(*c.setting) : -1) << " " << c.mft;
}

TEST_P(ntfsimage, OpensWithSizeSerialAndGeometry) {
  volumeptr r = mustopen(opensource(image_.string()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size(), kImageSize);
  EXPECT_FALSE(r->isdirectory());
  EXPECT_EQ(r->isdirect(), takesdirect(dir_->path()));

  std::vector<uint8_t> sector = readbootsector(r.get());
  ASSERT_EQ(sector.size(), 512u);
  EXPECT_EQ(0, memcmp(sector.data(), bytes_.data(), 512));
  std::optional<ntfsgeometry> g = parsebootsector(sector);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->bytespersector, 512u);
  EXPECT_EQ(g->clustersize, 4096u);
  auto stat = fsstat(image_);
  if (stat.empty()) NV_MISSING() << "fsstat is missing";
  char serial[32];
  snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(g->serial));
  EXPECT_EQ(stat["Volume Serial Number"], serial);
  EXPECT_EQ(stat["First Cluster of MFT"], std::to_string(g->mftlcn));
  EXPECT_EQ(g->mftoffset, g->mftlcn * 4096);
}

TEST_P(ntfsimage, PositionedReadsMatchPread) {
  volumeptr r = mustopen(opensource(image_.string()));
  ASSERT_NE(r, nullptr);
  // Page-aligned memory, so that the aligned cases really take the direct path.
  constexpr size_t kRoom = (3 << 20) + 8192;
  void* mem = mmap(nullptr, kRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  struct {
    uint64_t offset;
    uint32_t length;
    size_t bufferskew;  // bytes past a page boundary
    uint32_t want;
  } cases[] = {
      {0, 512, 0, 512},
      {0, 1, 0, 1},
      {1, 511, 0, 511},
      {511, 2, 3, 2},
      {4095, 4097, 0, 4097},
      {12345, 100000, 7, 100000},
      {4096, 1 << 20, 0, 1 << 20},           // aligned
      {4096, 1 << 20, 512, 1 << 20},         // aligned but for the buffer
      {3, (2 << 20) + 3, 0, (2 << 20) + 3},  // several bounce windows
      {1 << 20, 3 << 20, 0, 3 << 20},        // aligned, large
      {kImageSize - 1, 1, 0, 1},
      {kImageSize - 10, 100, 0, 10},       // short at the end
      {kImageSize - 4096, 8192, 0, 4096},  // aligned, short at the end
      {kImageSize, 10, 0, 0},
      {kImageSize + 4096, 4096, 0, 0},
      {~uint64_t{0} - 100, 50, 0, 0},
  };
  for (const auto& c : cases) {
    uint8_t* buf = static_cast<uint8_t*>(mem) + c.bufferskew;
    memset(buf, 0xEE, c.length);
    EXPECT_EQ(r->read(buf, c.length, c.offset), c.want) << c.offset << "+" << c.length;
    if (c.want) {
      EXPECT_EQ(0, memcmp(buf, bytes_.data() + c.offset, c.want)) << c.offset << "+" << c.length;
    }
    // A direct read into the caller's buffer may fill whole blocks past the end of the source;
    // a bounced one copies out only what was read.
    bool bounced = c.offset % 4096 || c.length % 4096 || c.bufferskew % 4096;
    if (c.want < c.length && (bounced || !r->isdirect())) {
      EXPECT_EQ(buf[c.want], 0xEE) << "wrote past what it read: " << c.offset << "+" << c.length;
    }
  }
  uint8_t one;
  EXPECT_EQ(r->read(nullptr, 512, 0), 0u);
  EXPECT_EQ(r->read(&one, 0, 0), 0u);
  munmap(mem, kRoom);
}

TEST_P(ntfsimage, PositionedReadsFromManyThreads) {
  volumeptr r = mustopen(opensource(image_.string()));
  ASSERT_NE(r, nullptr);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::vector<uint8_t> buf(20000);
      for (int i = 0; i < 300; ++i) {
        uint32_t len = uint32_t(rng() % buf.size()) + 1;
        uint64_t off = rng() % (kImageSize - len);
        if (i % 2) off &= ~uint64_t{4095};
        if (r->read(buf.data(), len, off) != len || memcmp(buf.data(), bytes_.data() + off, len))
          ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// A read context as the MFT reader makes one.
struct testread : runtime::threadpool::completioncontext {
  uint8_t* buf = nullptr;
  uint32_t bytes = 0;
  uint32_t aborted = 0;
  std::atomic<int>* calls = nullptr;
};

void onread(uint32_t bytes, uintptr_t key, runtime::threadpool::completioncontext* ctx,
            uint32_t aborted) {
  auto* r = static_cast<testread*>(ctx);
  EXPECT_EQ(key, runtime::threadpool::volumekey);
  r->bytes = bytes;
  r->aborted = aborted;
  r->calls->fetch_add(1);
}

bool waitfor(const std::atomic<int>& calls, int n) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (calls.load() < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  return calls.load() == n;
}

TEST_P(ntfsimage, OverlappedReadsCompleteOnThePool) {
  ASSERT_TRUE(runtime::threadpool::init(4).ok());
  struct stop {
    ~stop() { runtime::threadpool::deinit(); }
  } stopper;
  volumeptr r = mustopen(opensource(image_.string()));
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->attached());
  constexpr uint32_t kChunk = 1 << 20;
  constexpr int kFull = int(kImageSize / kChunk);
  void* mem = mmap(nullptr, kImageSize + 2 * kChunk, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(mem);
  // Every chunk of the image, one read past its end that comes back short, one wholly past it.
  std::vector<testread> reads(kFull + 2);
  std::atomic<int> calls{0};
  for (int i = 0; i < kFull + 2; ++i) {
    testread& t = reads[size_t(i)];
    t.fn = onread;
    t.calls = &calls;
    t.buf = base + size_t(i) * kChunk;
    t.ov.offset = i < kFull ? uint64_t(i) * kChunk : i == kFull ? kImageSize - 4096 : kImageSize;
    ASSERT_TRUE(r->readasync(t.buf, kChunk, &t).ok());
  }
  ASSERT_TRUE(waitfor(calls, kFull + 2));
  for (int i = 0; i < kFull; ++i) {
    EXPECT_EQ(reads[size_t(i)].aborted, 0u);
    ASSERT_EQ(reads[size_t(i)].bytes, kChunk);
    EXPECT_EQ(0, memcmp(reads[size_t(i)].buf, bytes_.data() + size_t(i) * kChunk, kChunk)) << i;
  }
  EXPECT_EQ(reads[kFull].bytes, 4096u);
  EXPECT_EQ(0, memcmp(reads[kFull].buf, bytes_.data() + kImageSize - 4096, 4096));
  EXPECT_EQ(reads[kFull + 1].bytes, 0u);
  EXPECT_EQ(reads[kFull + 1].aborted, 1u);

  // Closing the reader with reads in flight: each routine still runs once.
  calls = 0;
  for (int i = 0; i < kFull; ++i) {
    testread& t = reads[size_t(i)];
    t.ov.offset = uint64_t(i) * kChunk;
    ASSERT_TRUE(r->readasync(t.buf, kChunk, &t).ok());
  }
  closevolume(r.release());
  EXPECT_TRUE(waitfor(calls, kFull));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), kFull);
  munmap(mem, kImageSize + 2 * kChunk);
}

// An image cut short under a loaded volume, and opened again cut short: each record read that
// fails says which record, how much of it came and where, or that it lies past the source.
TEST_P(ntfsimage, RecordReadsOfACutShortImageSayWhy) {
  ntfs::opened o = ntfs::openntfs(opensource(image_.string()), u"C:");
  ASSERT_TRUE(o.result.ok()) << o.result.message();
  ntfsvolume& v = o.drive->volume();
  const uint64_t mft = v.geometry().mftoffset, rs = v.recordsize();
  ASSERT_GT(v.records(), 24u);
  std::vector<uint8_t> rec(rs);
  ASSERT_TRUE(readrecord(v, 20, rec).ok());
  fs::resize_file(image_, mft + 16 * rs);
  status cut = readrecord(v, 20, rec);
  EXPECT_EQ(cut.code(), statuscode::unreadable);
  EXPECT_EQ(cut.message(), "record 20 cannot be read: 0 of " + std::to_string(rs) +
                               " bytes at byte " + std::to_string(mft + 20 * rs));
  EXPECT_TRUE(readrecord(v, 15, rec).ok());

  ntfs::opened again = ntfs::openntfs(opensource(image_.string()), u"C:");
  ASSERT_TRUE(again.result.ok()) << again.result.message();
  ntfsvolume& w = again.drive->volume();
  EXPECT_EQ(w.records(), 16u);
  ASSERT_GT(w.lost(), 0u);
  status past = readrecord(w, 20, rec);
  EXPECT_EQ(past.code(), statuscode::unreadable);
  EXPECT_EQ(past.message(), "record 20 lies past the end of the source");
  status beyond = readrecord(w, w.records() + w.lost(), rec);
  EXPECT_EQ(beyond.code(), statuscode::norecord);
  EXPECT_EQ(beyond.message(),
            "record " + std::to_string(w.records() + w.lost()) + " is past the end of the $MFT");
}

TEST(volumereader, WithoutThePoolOverlappedReadsAreRefusedAtOnce) {
  tempdir t;
  volfix::writefile(t / "v", std::string(8192, 'v'));
  fixture::logcapture log;
  volumeptr r = mustopen(opensource((t / "v").string()));
  ASSERT_NE(r, nullptr);  // positioned reads still work
  EXPECT_FALSE(r->attached());
  EXPECT_EQ(log.count("thread::pool::atach: CIoCP failed, le="), 1u);
  alignas(4096) static uint8_t buf[4096];
  runtime::threadpool::completioncontext ctx;
  ctx.fn = onread;
  EXPECT_FALSE(r->readasync(buf, 4096, &ctx).ok());
  EXPECT_EQ(r->readasync(buf, 4096, nullptr).code(), statuscode::badargument);
  EXPECT_EQ(r->read(buf, 4096, 0), 4096u);
}

TEST(volumereader, DirectoryOpensButReadsNothing) {
  tempdir t;
  volumeptr r = mustopen(opensource(t.path().string()));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->isdirectory());
  EXPECT_EQ(r->size(), 0u);
  uint8_t buf[512];
  EXPECT_EQ(r->read(buf, 512, 0), 0u);
  EXPECT_TRUE(readbootsector(r.get()).empty());
  EXPECT_FALSE(parsebootsector(readbootsector(r.get())).has_value());
}

TEST(volumereader, SourcesThatDoNotOpen) {
  tempdir t;
  volfix::writefile(t / "empty", "");
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {(t / "missing").string(), "the source does not exist: No such file or directory"},
      {(t / "missing" / "deeper").string(), "the source does not exist: No such file or directory"},
      {"", "no source is named"},
      {(t / "empty").string(), "the source is empty"},
      {"/dev/null", "the source cannot be opened: No such device"},  // not a file or device
  };
  for (const auto& c : cases) {
    openedvolume o = opensource(c.path);
    EXPECT_EQ(o.reader, nullptr) << c.path;
    EXPECT_EQ(o.result.code(), statuscode::unreadable) << c.path;
    EXPECT_EQ(o.result.message(), c.why) << c.path;
  }
  EXPECT_TRUE(readbootsector(nullptr).empty());
  closevolume(nullptr);
}

TEST(volumereader, SymbolicLinksAreFollowed) {
  tempdir t;
  fixture::bytes sector = fixture::bootsector({});
  volfix::writefile(t / "img", std::string(sector.begin(), sector.end()));
  fs::create_symlink(t / "img", t / "link");
  volumeptr r = mustopen(opensource((t / "link").string()));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(parsebootsector(readbootsector(r.get())).has_value());
}

TEST(volumereader, FilesTooShortForTheirBootSector) {
  tempdir t;
  fixture::bootfields f;
  fixture::bytes whole = fixture::bootsector(f);
  // Every field the decoder reads lies in the first 0x50 bytes: the short file would decode.
  volfix::writefile(t / "short", std::string(whole.begin(), whole.begin() + 100));
  f.bytespersector = 4096;
  f.sectorspercluster = 1;
  fixture::bytes big = fixture::bootsector(f, 4096);
  volfix::writefile(t / "bigsector", std::string(big.begin(), big.begin() + 600));

  volumeptr r = mustopen(opensource((t / "short").string()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size(), 100u);
  uint8_t buf[512];
  EXPECT_EQ(r->read(buf, 512, 0), 100u);
  EXPECT_TRUE(readbootsector(r.get()).empty());
  r = mustopen(opensource((t / "bigsector").string()));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(readbootsector(r.get()).empty());
}

// A volume in memory that records the reads asked of it.
class memoryreader final : public ntfs::reader {
 public:
  explicit memoryreader(fixture::bytes b) : b_(std::move(b)) {}
  uint32_t read(void* buffer, uint32_t length, uint64_t offset) override {
    calls.emplace_back(offset, length);
    if (offset >= b_.size()) return 0;
    uint32_t n = uint32_t(std::min<uint64_t>(length, b_.size() - offset));
    memcpy(buffer, b_.data() + offset, n);
    return n;
  }
  status readasync(void*, uint32_t, runtime::threadpool::completioncontext*) override {
    return {statuscode::failed, "not served by the pool"};
  }
  uint64_t size() const override { return b_.size(); }
  std::vector<std::pair<uint64_t, uint32_t>> calls;

 private:
  fixture::bytes b_;
};

TEST(bootsector, ReadAgainWholeWhenTheSectorIsLarger) {
  struct {
    uint16_t bytespersector;
    size_t volume;
    std::vector<std::pair<uint64_t, uint32_t>> calls;
    size_t want;
  } cases[] = {
      {512, 8192, {{0, 512}}, 512},
      {256, 8192, {{0, 512}}, 512},
      {0, 8192, {{0, 512}}, 512},
      {1024, 8192, {{0, 512}, {0, 1024}}, 1024},
      {4096, 8192, {{0, 512}, {0, 4096}}, 4096},
      {65535, 8192, {{0, 512}, {0, 65535}}, 0},  // the volume is shorter than that
      {512, 0, {{0, 512}}, 0},
  };
  for (const auto& c : cases) {
    fixture::bytes v(c.volume);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7 + 1);
    if (v.size() >= 512) fixture::put16(v, layout::boot::bytespersector, c.bytespersector);
    memoryreader r(v);
    std::vector<uint8_t> s = readbootsector(&r);
    EXPECT_EQ(r.calls, c.calls) << c.bytespersector;
    ASSERT_EQ(s.size(), c.want) << c.bytespersector;
    EXPECT_TRUE(std::equal(s.begin(), s.end(), v.begin())) << c.bytespersector;
  }
}

TEST(bootsector, FourKibibyteSectorImage) {
  tempdir t(fs::is_directory("/var/tmp") ? "/var/tmp" : fs::temp_directory_path());
  if (!volfix::mkntfs(t / "4k.img", kImageSize, 4096, 4096)) NV_MISSING() << "mkntfs is missing";
  std::string bytes = volfix::readfile(t / "4k.img");
  volumeptr r = mustopen(opensource((t / "4k.img").string()));
  ASSERT_NE(r, nullptr);
  std::vector<uint8_t> s = readbootsector(r.get());
  ASSERT_EQ(s.size(), 4096u);
  EXPECT_EQ(0, memcmp(s.data(), bytes.data(), 4096));
  std::optional<ntfsgeometry> g = parsebootsector(s);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->bytespersector, 4096u);
}

// ---- the drive table ----

std::vector<std::u16string> names(std::initializer_list<const char16_t*> l) {
  return {l.begin(), l.end()};
}

// One test: the table is process-wide, and each step builds on the one before.
TEST(drivetable, BuiltFromTheDriveMap) {
  tempdir t;
  bool made = volfix::mkntfs(t / "c.img", kImageSize, 512, 4096) &&
              volfix::mkntfs(t / "e.img", kImageSize, 512, 4096);
  if (!made) NV_MISSING() << "mkntfs is missing";
  volfix::patch64(t / "c.img", layout::boot::serial, 0x1111222233334444);
  volfix::patch64(t / "e.img", layout::boot::serial, 0x5555666677778888);
  std::string fat(1 << 20, '\0');
  memcpy(fat.data() + 3, "MSDOS5.0", 8);  // another file system: "NTFS" only at offset 3
  volfix::writefile(t / "d.img", fat);
  std::string almost = volfix::readfile(t / "c.img").substr(0, 4096);
  memcpy(almost.data() + 3, "NTFT", 4);
  volfix::writefile(t / "i.img", almost);
  std::string oem = volfix::readfile(t / "c.img").substr(0, 4096);
  memcpy(oem.data() + 7, "XXXX", 4);  // the rest of the OEM field is not looked at
  volfix::writefile(t / "j.img", oem);
  volfix::writefile(t / "h.img", "");
  fs::create_directories(t / "tree");

  volfix::settings s(volfix::driveskey({{"C:", (t / "c.img").string()},
                                        {"D:", (t / "d.img").string()},
                                        {"E:", (t / "e.img").string()},
                                        {"F:", (t / "tree").string()},
                                        {"G:", (t / "gone").string()},
                                        {"H:", (t / "h.img").string()},
                                        {"I:", (t / "i.img").string()},
                                        {"J:", (t / "j.img").string()}}));
  ASSERT_TRUE(drives::sync().ok());
  std::shared_ptr<const drives::drivetable> table = drives::snapshot();
  EXPECT_EQ(table->entries().size(), 8u);
  EXPECT_EQ(table->opening(), names({u"C:", u"D:", u"E:", u"F:", u"I:", u"J:"}));
  EXPECT_EQ(table->ntfsdrives(), names({u"C:", u"E:", u"J:"}));
  EXPECT_EQ(table->serial(u"C:"), 0x1111222233334444u);
  EXPECT_EQ(table->serial(u"E:"), 0x5555666677778888u);
  EXPECT_EQ(table->serial(u"D:"), 0u);
  EXPECT_EQ(table->serial(u"c:"), 0u);  // names are kept as the map gives them
  EXPECT_EQ(table->serial(u""), 0u);
  ASSERT_NE(table->find(u"g:"), nullptr);  // listed, though its source does not open
  EXPECT_FALSE(table->find(u"g:")->opens);

  volumeptr r = mustopen(openvolume(u"C:"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(parsebootsector(readbootsector(r.get()))->serial, 0x1111222233334444u);
  r = mustopen(openvolume(u"e:"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size(), kImageSize);
  EXPECT_EQ(openvolume(u"G:").reader, nullptr);
  EXPECT_EQ(openvolume(u"Z:").reader, nullptr);
  EXPECT_EQ(openvolume(u"CC").reader, nullptr);
  EXPECT_EQ(openvolume(u"").reader, nullptr);
  r.reset();

  // A walk in which nothing opens leaves the table as it was, and says so.
  s.write(volfix::driveskey({{"G:", (t / "gone").string()}, {"H:", (t / "h.img").string()}}));
  EXPECT_TRUE(drives::sync().ok());
  EXPECT_EQ(drives::snapshot(), table);
  EXPECT_EQ(s.count("drives::sync: no drive opens; the table stays as it was\n"), 1u);

  // One that finds a drive that opens replaces it whole, NTFS or not: no NTFS drive is kept
  // from a walk that no longer lists it.
  s.write(volfix::driveskey({{"D:", (t / "d.img").string()}}));
  EXPECT_TRUE(drives::sync().ok());
  EXPECT_EQ(drives::snapshot()->opening(), names({u"D:"}));
  EXPECT_EQ(drives::snapshot()->ntfsdrives(), names({}));
  EXPECT_EQ(drives::snapshot()->serial(u"E:"), 0u);
  EXPECT_EQ(openvolume(u"C:").reader, nullptr);
  s.write(volfix::driveskey({{"E:", (t / "e.img").string()}}));
  EXPECT_TRUE(drives::sync().ok());
  EXPECT_EQ(drives::snapshot()->ntfsdrives(), names({u"E:"}));
  EXPECT_EQ(drives::snapshot()->serial(u"E:"), 0x5555666677778888u);

  // Only fixed drives are examined: a removable or optical NTFS drive opens but is not listed.
  std::vector<drives::drive> list = {
      {u"C:", (t / "c.img").string(), "", drives::sourcekind::image, drives::typeremovable},
      {u"D:", (t / "c.img").string(), "", drives::sourcekind::image, drives::typecdrom},
      {u"E:", (t / "e.img").string(), "", drives::sourcekind::image, drives::typefixed},
      {u"F:", (t / "e.img").string(), "", drives::sourcekind::missing, drives::typenoroot},
  };
  EXPECT_TRUE(drives::sync(list).ok());
  EXPECT_EQ(drives::snapshot()->opening(), names({u"C:", u"D:", u"E:", u"F:"}));
  EXPECT_EQ(drives::snapshot()->ntfsdrives(), names({u"E:"}));
  EXPECT_EQ(s.count("bad alloc"), 0u);
}

// Readers of the table during resynchronisations see one walk's table or the other's, each
// whole: the drives listed, the NTFS drives and their serials always agree.
TEST(drivetable, ReadersNeverSeeAHalfBuiltTable) {
  tempdir t;
  std::vector<drives::drive> a, b;
  for (char l = 'C'; l <= 'Z'; ++l) {
    fixture::bootfields f;
    f.serial = uint64_t(l);
    fixture::bytes sector = fixture::bootsector(f);
    std::string p = (t / std::string(1, l)).string();
    volfix::writefile(p, std::string(sector.begin(), sector.end()));
    drives::drive d{drives::drivename(l), p, "", drives::sourcekind::image, drives::typefixed};
    a.push_back(d);
    // The second list gives the first few sources other letters, and lists fewer drives.
    if (l < 'K') b.push_back({drives::drivename(char(l + 1)), p, "", d.kind, d.type});
  }
  ASSERT_TRUE(drives::sync(a).ok());
  std::atomic<bool> done{false};
  std::thread builder([&] {
    for (int i = 0; i < 50; ++i) drives::sync(i % 2 ? a : b);
    done = true;
  });
  size_t mixed = 0;
  do {
    std::shared_ptr<const drives::drivetable> table = drives::snapshot();
    const std::vector<std::u16string> all = table->opening(), ntfs = table->ntfsdrives();
    const bool isa = all.size() == a.size(), isb = all.size() == b.size();
    // Each drive's serial is its source's: the letter of a, one before the letter in b.
    for (const std::u16string& name : ntfs) {
      const uint64_t want = isa ? uint64_t(name[0]) : uint64_t(name[0] - 1);
      if (table->serial(name) != want) ++mixed;
    }
    if ((!isa && !isb) || ntfs != all) ++mixed;
  } while (!done);
  builder.join();
  EXPECT_EQ(mixed, 0u);
}

// An mkntfs image attached read-only to a loop device, detached at the end. dev is empty when
// the test cannot have one (not root, no losetup or mkntfs, no free device).
class loopdevice {
 public:
  loopdevice() : dir_(fs::is_directory("/var/tmp") ? "/var/tmp" : fs::temp_directory_path()) {
    image_ = dir_.path() / "loop.img";
    losetup_ = volfix::tool("losetup");
    if (losetup_.empty() || geteuid() != 0 || !volfix::mkntfs(image_, kImageSize, 512, 4096))
      return;
    dev = volfix::output(losetup_ + " --find --show --read-only " + image_.string());
    dev.erase(dev.find_last_not_of("\n") + 1);
    if (dev.empty()) return;
    // The device's size shows in sysfs once the attach has settled.
    for (int i = 0;
         i < 100 && volfix::readfile("/sys/class/block/" + dev.substr(5) + "/size") == "0\n"; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~loopdevice() {
    if (!dev.empty()) (void)!system((losetup_ + " -d " + dev + " >/dev/null 2>&1").c_str());
  }
  loopdevice(const loopdevice&) = delete;
  loopdevice& operator=(const loopdevice&) = delete;
  const fs::path& image() const { return image_; }
  std::string dev;

 private:
  tempdir dir_;
  fs::path image_;
  std::string losetup_;
};

// NUVREL_MEMORY for the life of the object.
struct memoryseam {
  explicit memoryseam(uint64_t bytes) { setenv("NUVREL_MEMORY", std::to_string(bytes).c_str(), 1); }
  ~memoryseam() { unsetenv("NUVREL_MEMORY"); }
};

// A device is read as an image is, by its $MFT: a small one goes through the page cache, so a
// repeat search of a partition is answered from memory; one past a quarter of the memory is read
// around it, and the setting overrides the rule either way.
TEST(blockdevice, ReadThroughTheCacheWhenTheMftFits) {
  loopdevice loop;
  if (loop.dev.empty()) GTEST_SKIP() << "needs root, losetup, mkntfs and a free loop device";
  uint64_t mft = 0;
  {
    volumeptr r = mustopen(opensource(loop.dev));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->isdirect());
    // What an enumeration reads: the $MFT as the volume maps it.
    mft = mftbytes(r.get());
    std::optional<ntfsgeometry> g = parsebootsector(readbootsector(r.get()));
    ASSERT_TRUE(g.has_value());
    ntfsvolume v(*g, r.get(), u"C:");
    ASSERT_TRUE(v.load().ok());
    EXPECT_EQ(mft, v.records() * v.recordsize());
    ASSERT_GT(mft, 0u);
  }

  // The pages a search read are still there for the next one after its reader has closed.
  {
    volumeptr r = mustopen(openreading(loop.dev));
    ASSERT_NE(r, nullptr);
    ASSERT_FALSE(r->isdirect());
    std::vector<uint8_t> bytes(1 << 20);
    ASSERT_EQ(r->read(bytes.data(), uint32_t(bytes.size()), 0), bytes.size());
  }
  {
    const size_t page = size_t(sysconf(_SC_PAGESIZE)), pages = (1 << 20) / page;
    int f = open(loop.dev.c_str(), O_RDONLY);
    ASSERT_GE(f, 0);
    void* map = mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, f, 0);
    close(f);
    ASSERT_NE(map, MAP_FAILED);
    std::vector<unsigned char> in(pages);
    ASSERT_EQ(mincore(map, 1 << 20, in.data()), 0);
    munmap(map, 1 << 20);
    EXPECT_EQ(size_t(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })),
              pages);
  }

  volfix::settings s;
  struct {
    std::string setting;
    uint64_t memory;
    bool direct;
  } cases[] = {
      {"", 0, false},  // the machine's memory
      {"", 4 * mft, false},
      {"", 4 * mft - 4096, true},
      {"\"ReadCache\"=dword:00000000\n", 0, true},
      {"\"ReadCache\"=dword:00000001\n", 4096, false},
      {"\"ReadCache\"=dword:00000002\n", 4096, true},
  };
  for (const auto& c : cases) {
    s.write(c.setting);
    std::optional<memoryseam> seam;
    if (c.memory) seam.emplace(c.memory);
    volumeptr opened = mustopen(openreading(loop.dev));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->isdirect(), c.direct) << c.setting << " memory " << c.memory;
    uint8_t buf[1000];
    ASSERT_EQ(opened->read(buf, sizeof buf, 777), sizeof buf);
  }
}

// A loop device holding an image: a real block device, its length by BLKGETSIZE64, its type from
// sysfs, and discovery over the live system. Needs root and a free loop device.
TEST(blockdevice, LoopDeviceIsAFixedNtfsDrive) {
  loopdevice loop;
  if (loop.dev.empty()) GTEST_SKIP() << "needs root, losetup, mkntfs and a free loop device";
  const std::string& dev = loop.dev;
  const fs::path& t = loop.image().parent_path();
  volumeptr r = mustopen(opensource(dev));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->size(), kImageSize);
  std::optional<ntfsgeometry> g = parsebootsector(readbootsector(r.get()));
  ASSERT_TRUE(g.has_value());
  uint8_t buf[1000];
  ASSERT_EQ(r->read(buf, sizeof buf, 777), sizeof buf);
  std::string bytes = volfix::readfile(t / "loop.img");
  EXPECT_EQ(0, memcmp(buf, bytes.data() + 777, sizeof buf));
  r.reset();

  drives::sourceinfo info = drives::classify(dev);
  EXPECT_EQ(info.kind, drives::sourcekind::device);
  EXPECT_EQ(info.type, drives::typefixed);

  fixture::logcapture log;
  drives::discoverinput in;
  in.mountinfo = volfix::readfile("/proc/self/mountinfo");
  std::vector<drives::drive> found = drives::discover(in, {});
  auto it = std::find_if(found.begin(), found.end(),
                         [&](const drives::drive& d) { return d.source == dev; });
  ASSERT_NE(it, found.end());
  EXPECT_EQ(it->kind, drives::sourcekind::device);
  EXPECT_EQ(it->type, drives::typefixed);
  EXPECT_EQ(log.count(" " + dev + " (device)\n"), 1u);
}

}  // namespace

}  // namespace ntfs
