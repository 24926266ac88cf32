// Sources as users hold them: the NTFS volume found in partition tables (MBR with logical
// partitions, GPT) and in image formats (E01, qcow2, VHD, VHDX, VMDK) must read byte for byte
// as the raw volume does, by positioned and overlapped reads; every other source is refused
// with what it is.
#include "engine/ntfs/source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/poolenv_test.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/volumefixture_test.h"
#include "engine/runtime/threadpool.h"
#include "tests/support/disks.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace ntfs {

namespace {

namespace fs = std::filesystem;

class sources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    raw_ = fixtures::image("fixture-512", &why);
    if (raw_.empty()) {
      skip_ = "fixture image unavailable: " + why;
      return;
    }
    dir_ = new volfix::tempdir();
    images_ = disks::make(raw_, dir_->path().string(), &why);
    if (images_.empty()) skip_ = why;
    std::ifstream f(raw_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(f), {});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) NV_MISSING() << skip_;
  }
  static std::string image(const std::string& name) { return images_.at(name); }

  static inline std::string skip_, raw_;
  static inline volfix::tempdir* dir_ = nullptr;
  static inline std::map<std::string, std::string> images_;
  static inline std::string bytes_;
};

struct asyncread : runtime::threadpool::completioncontext {
  std::atomic<int>* left = nullptr;
  std::atomic<uint32_t>* bad = nullptr;
  const std::string* want = nullptr;
  // Aligned as direct reads want it.
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer{
      static_cast<uint8_t*>(std::aligned_alloc(4096, 65536)), &std::free};
};

void asyncdone(uint32_t bytes, uintptr_t, runtime::threadpool::completioncontext* c,
               uint32_t aborted) {
  auto* r = static_cast<asyncread*>(c);
  if (aborted || bytes != 65536 ||
      std::memcmp(r->buffer.get(), r->want->data() + r->ov.offset, bytes) != 0)
    r->bad->fetch_add(1);
  r->left->fetch_sub(1);
  r->left->notify_all();
}

// Every byte of the volume through read(), from several threads at once (the image formats'
// handle pools), and a spread of overlapped reads through the pool.
// A fixed VHD's disk is the volume rounded up to whole cylinders; an offset reaches to the disk's
// end: those read the volume and then more.
void samebytes(volumereader& r, const std::string& want, const std::string& what,
               bool exact = true) {
  if (exact) {
    ASSERT_EQ(r.size(), want.size()) << what;
  } else {
    ASSERT_GE(r.size(), want.size()) << what;
  }
  std::atomic<uint32_t> bad{0};
  std::vector<std::thread> threads;
  constexpr uint32_t chunk = 1 << 20;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buffer(chunk + 512);
      for (uint64_t at = uint64_t(t) * chunk + 512 * t; at < want.size(); at += 4 * chunk) {
        uint32_t n = uint32_t(std::min<uint64_t>(chunk, want.size() - at));
        if (r.read(buffer.data(), n, at) != n ||
            std::memcmp(buffer.data(), want.data() + at, n) != 0)
          bad.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0u) << what << ": positioned reads differ from the raw volume";
  // Past the volume's end nothing is read, even where the disk goes on.
  uint8_t byte;
  EXPECT_EQ(r.read(&byte, 1, r.size()), 0u) << what;

  ASSERT_TRUE(r.attached()) << what;
  std::atomic<int> left{0};
  std::vector<std::unique_ptr<asyncread>> reads;
  for (uint64_t at = 0; at + 65536 <= want.size(); at += want.size() / 16 / 4096 * 4096) {
    auto c = std::make_unique<asyncread>();
    c->ov.offset = at;
    c->fn = asyncdone;
    c->left = &left;
    c->bad = &bad;
    c->want = &want;
    left.fetch_add(1);
    if (!r.readasync(c->buffer.get(), 65536, c.get()).ok()) {
      left.fetch_sub(1);
      ADD_FAILURE() << what << ": the overlapped read did not start";
    }
    reads.push_back(std::move(c));
  }
  for (int n; (n = left.load()) > 0;) left.wait(n);
  EXPECT_EQ(bad.load(), 0u) << what << ": overlapped reads differ from the raw volume";
}

TEST(sourcesetting, PartitionAndOffsetForms) {
  auto exists = [](const std::string& p) { return p == "/img/a#3" || p.rfind("/img/", 0) != 0; };
  struct {
    const char* text;
    const char* path;
    source::setting::pick how;
    uint64_t value;
  } cases[] = {
      {"/img/disk", "/img/disk", source::setting::pick::first, 0},
      {"/img/disk#3", "/img/disk", source::setting::pick::number, 3},
      {"/img/disk@1048576", "/img/disk", source::setting::pick::offset, 1048576},
      {"/img/a#3", "/img/a#3", source::setting::pick::first, 0},  // a file of that name
      {"/img/disk#", "/img/disk#", source::setting::pick::first, 0},
      {"/img/disk#x3", "/img/disk#x3", source::setting::pick::first, 0},
      {"/img/disk@99999999999999999999", "/img/disk@99999999999999999999",
       source::setting::pick::first, 0},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    source::setting s = source::parse(c.text, +exists);
    EXPECT_EQ(s.path, c.path) << c.text;
    EXPECT_EQ(s.how, c.how) << c.text;
    EXPECT_EQ(s.value, c.value) << c.text;
  }
}

TEST_F(sources, EveryFormAndTableReadsAsTheRawVolume) {
  struct {
    std::string setting;
    container::format format;
    uint64_t offset;
    uint32_t partition;
    bool exact = true;
  } cases[] = {
      {image("mbr"), container::format::raw, disks::mbroffset, 5},  // the first NTFS: logical
      {image("mbr") + "#5", container::format::raw, disks::mbroffset, 5},
      {image("mbr") + "@" + std::to_string(disks::mbroffset), container::format::raw,
       disks::mbroffset, 0, false},
      {image("gpt"), container::format::raw, disks::gptoffset, 2},
      {image("mbr63"), container::format::raw, 63 * 512, 1},
      {image("gpt") + "#2", container::format::raw, disks::gptoffset, 2},
      {image("qcow2"), container::format::qcow, 0, 0},
      {image("overlay.qcow2"), container::format::qcow, 0, 0},
      {image("compressed.qcow2"), container::format::qcow, 0, 0},
      {image("stream.vmdk"), container::format::vmdk, 0, 0},
      {image("dynamic.vhd"), container::format::vhd, 0, 0, false},
      {image("child.vhd"), container::format::vhd, 0, 0, false},
      {image("child.vhdx"), container::format::vhdx, 0, 0},
      {image("bitmaps.vhdx"), container::format::vhdx, 0, 0},
      {image("e01"), container::format::ewf, 0, 0},
      {image("e01.split"), container::format::ewf, 0, 0},
      {image("vhdx"), container::format::vhdx, 0, 0},
      {image("fixed.vhdx"), container::format::vhdx, 0, 0},
      {image("vhd"), container::format::vhd, 0, 0, false},
      {image("vmdk"), container::format::vmdk, 0, 0},
      {image("flat2.vmdk"), container::format::vmdk, 0, 0},
      {image("sparse2.vmdk"), container::format::vmdk, 0, 0},
      {image("gpt.qcow2"), container::format::qcow, disks::gptoffset, 2},
      {image("mbr.e01"), container::format::ewf, disks::mbroffset, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    source::layout where;
    status st = source::locate(c.setting, where);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(where.format, c.format);
    EXPECT_EQ(where.offset, c.offset);
    EXPECT_EQ(where.partition, c.partition);
    EXPECT_EQ(where.filesystem, "NTFS");
    EXPECT_TRUE(drives::holdsntfs(c.setting));
    volumeptr r = mustopen(opensource(c.setting));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->format(), c.format);
    EXPECT_EQ(r->base(), c.offset);
    samebytes(*r, bytes_, c.setting, c.exact);
  }
}

TEST_F(sources, OtherSourcesSayWhatTheyAre) {
  struct {
    std::string setting;
    std::string says;
  } cases[] = {
      {image("exfat"), "is an exFAT volume"},
      {image("bitlocker"), "is encrypted with BitLocker (not supported)"},
      {image("noNTFS"), "is a partitioned disk (MBR) with no NTFS partition (partitions: 1 exFAT)"},
      {image("mbr") + "#1", "holds an exFAT volume in partition 1, not NTFS"},
      {image("mbr") + "#2", "has partition 2 as an extended partition"},
      {image("mbr") + "#7", "has no partition 7"},
      {image("qcow2") + "#1", "holds no partition table"},
      {image("mbr") + "@512", "is not an NTFS volume"},
      {image("mbr") + "@999999999999", "is smaller than the offset 999999999999"},
      {image("vdi"), "is an image format that is not supported (a VirtualBox VDI image)"},
      {image("ex01"),
       "is an image format that is not supported (an Ex01 image (EWF version 2), which the "
       "installed libewf cannot read)"},
      {fixtures::zeros(1 << 20), "is not an NTFS volume (no file system is recognised"},
  };
  for (const auto& c : cases) {
    source::layout where;
    status st = source::locate(c.setting, where);
    EXPECT_FALSE(st.ok()) << c.setting;
    EXPECT_NE(st.message().find(c.says), std::string::npos)
        << c.setting << ": \"" << st.message() << "\"";
    EXPECT_FALSE(drives::holdsntfs(c.setting)) << c.setting;
    // The source still opens whole, so that what is there can be told or walked.
    if (c.setting.find_first_of("#@", c.setting.rfind('/')) == std::string::npos) {
      volumeptr r = mustopen(opensource(c.setting));
      EXPECT_NE(r, nullptr) << c.setting;
      if (r) {
        EXPECT_FALSE(parsebootsector(readbootsector(r.get())).has_value()) << c.setting;
      }
    }
  }
}

// A partition named that holds another file system opens as that partition (to be walked where
// it is mounted); a partition or offset that is not there opens nothing.
TEST_F(sources, NamedPartitionsOpenAsTheyAre) {
  volumeptr r = mustopen(opensource(image("mbr") + "#1"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->base(), 2048u * 512);
  EXPECT_EQ(r->size(), 8192u * 512);
  std::vector<uint8_t> head(512);
  ASSERT_EQ(r->read(head.data(), 512, 0), 512u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head.data()) + 3, 8), "EXFAT   ");
  const struct {
    std::string suffix, why;
  } absent[] = {
      {"#7", "the source has no partition 7"},
      {"#2", "the source has partition 2"},  // the extended partition
      {"@999999999999", "the source is smaller than the offset 999999999999"},
  };
  for (const auto& c : absent) {
    openedvolume o = opensource(image("mbr") + c.suffix);
    EXPECT_EQ(o.reader, nullptr) << c.suffix;
    EXPECT_EQ(o.result.message().rfind(c.why, 0), 0u) << c.suffix << ": " << o.result.message();
  }
}

TEST_F(sources, DamagedImagesGiveTheLibrarysReason) {
  // A qcow2 cut after its header: the library cannot read its tables.
  const std::string cut = dir_->path() / "cut.qcow2";
  {
    std::ifstream in(image("qcow2"), std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), head.size());
    std::ofstream(cut, std::ios::binary).write(head.data(), head.size());
  }
  source::layout where;
  status st = source::locate(cut, where);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("is a qcow2 image that cannot be read ("), std::string::npos)
      << st.message();
  EXPECT_EQ(where.formatname, "qcow2");

  // An acquisition with a segment missing.
  const fs::path part = dir_->path() / "part";
  fs::create_directories(part);
  for (const char* segment : {"split.E01", "split.E02", "split.E04"})
    fs::copy_file(dir_->path() / segment, part / segment);
  st = source::locate((part / "split.E01").string(), where);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("is an E01 image that cannot be read ("), std::string::npos)
      << st.message();

  // A VMDK whose second extent is not beside it.
  const fs::path extents = dir_->path() / "extents";
  fs::create_directories(extents);
  for (const char* file : {"sparse2.vmdk", "half1-s001.vmdk", "flat2.vmdk", "half1.raw"})
    fs::copy_file(dir_->path() / file, extents / file);
  for (const char* vmdk : {"sparse2.vmdk", "flat2.vmdk"}) {
    const std::string missing = (extents / (vmdk[0] == 's' ? "half2-s001.vmdk" : "half2.raw"));
    st = source::locate((extents / vmdk).string(), where);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("is a VMDK image that cannot be read (its extent " + missing +
                                " is missing)"),
              std::string::npos)
        << st.message();
  }

  // A snapshot whose backing file is not beside it.
  const fs::path alone = dir_->path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(image("overlay.qcow2"), alone / "overlay.qcow2");
  fs::copy_file(image("child.vhd"), alone / "child.vhd");
  fs::copy_file(image("child.vhdx"), alone / "child.vhdx");
  st = source::locate((alone / "child.vhdx").string(), where);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("is a VHDX image that cannot be read (its parent " +
                              (alone / "vhdx").string() + ": "),
            std::string::npos)
      << st.message();
  st = source::locate((alone / "child.vhd").string(), where);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("is a VHD image that cannot be read (its parent " +
                              (alone / "dynamic.vhd").string() + ": "),
            std::string::npos)
      << st.message();
  st = source::locate((alone / "overlay.qcow2").string(), where);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("is a qcow2 image that cannot be read (its backing file " +
                              (alone / "qcow2").string() + ": "),
            std::string::npos)
      << st.message();
}

}  // namespace

namespace {

// A damaged chunk of an E01 image, compressed or stored with its checksum, is a failed read:
// never its bytes as they came, nor zeros in their place. Every read that succeeds gives the
// raw volume's bytes.
TEST_F(sources, DamagedEwfChunksAreFailedReads) {
  const fs::path dir = dir_->path() / "damaged";
  fs::create_directories(dir);
  auto spoil = [](const fs::path& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(fs::file_size(file) / 2));
    f.write("0123456789abcdef", 16);
  };
  fs::copy_file(image("e01"), dir / "compressed.E01");
  spoil(dir / "compressed.E01");
  for (const auto& entry : fs::directory_iterator(dir_->path()))
    if (entry.path().filename().string().starts_with("split.E"))
      fs::copy_file(entry.path(), dir / entry.path().filename());
  spoil(dir / "split.E02");

  for (const fs::path& file : {dir / "compressed.E01", dir / "split.E01"}) {
    SCOPED_TRACE(file.string());
    std::string why;
    std::shared_ptr<container::image> image =
        container::open(file.string(), container::format::ewf, why);
    ASSERT_NE(image, nullptr) << why;
    ASSERT_EQ(image->size(), bytes_.size());
    int failed = 0;
    std::vector<uint8_t> buffer(65536);
    for (uint64_t at = 0; at < bytes_.size(); at += buffer.size()) {
      const uint32_t n = uint32_t(std::min<uint64_t>(buffer.size(), bytes_.size() - at));
      const uint32_t got = image->read(buffer.data(), n, at);
      if (got < n) ++failed;
      EXPECT_EQ(std::memcmp(buffer.data(), bytes_.data() + at, got), 0) << "at " << at;
    }
    // 16 bytes spoil one chunk, or two where they straddle the end of one.
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, 2);
  }
}

}  // namespace

namespace {

// An image opened again is the one already open while its file is as it was, and a new one
// once the file was replaced.
TEST_F(sources, OpenImagesAreSharedUntilTheFileChanges) {
  const fs::path file = dir_->path() / "kept.qcow2";
  fs::copy_file(image("qcow2"), file);
  std::string why;
  auto first = container::open(file.string(), container::format::qcow, why);
  ASSERT_NE(first, nullptr) << why;
  EXPECT_EQ(container::open(file.string(), container::format::qcow, why), first);
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(first->read(sector.data(), 512, 0), 512u);
  EXPECT_EQ(std::memcmp(sector.data() + 3, "NTFS    ", 8), 0);

  fs::remove(file);
  fs::copy_file(image("gpt.qcow2"), file);  // the partitioned disk: a protective MBR first
  auto second = container::open(file.string(), container::format::qcow, why);
  ASSERT_NE(second, nullptr) << why;
  EXPECT_NE(second, first);
  ASSERT_EQ(second->read(sector.data(), 512, 0), 512u);
  EXPECT_NE(std::memcmp(sector.data() + 3, "NTFS    ", 8), 0);
  EXPECT_EQ(second->size(), fs::file_size(image("gpt")));
}

}  // namespace

}  // namespace ntfs
