// One record's properties on the committed images against The Sleuth Kit's istat (names,
// times, flags, sizes, clusters) and blkstat (which clusters are allocated now), and on a
// record built to claim more than any reply may carry.
#include "engine/ntfs/properties.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/volume.h"
#include "platform/text.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"
#include "tests/support/require.h"

namespace ntfs {

namespace {

struct opened {
  std::string image;
  volumeptr reader;
  std::unique_ptr<ntfsvolume> volume;
};

bool open(const std::string& name, opened& o) {
  std::string why;
  o.image = fixtures::image(name, &why);
  if (o.image.empty()) {
    ADD_FAILURE() << name << ": " << why;
    return false;
  }
  o.reader = mustopen(opensource(o.image));
  if (!o.reader) return false;
  std::optional<ntfsgeometry> g = parsebootsector(readbootsector(o.reader.get()));
  if (!g) return false;
  o.volume = std::make_unique<ntfsvolume>(*g, o.reader.get(), u"C:");
  return o.volume->load().ok();
}

// A FILETIME as istat prints it in UTC.
std::string tsktime(uint64_t filetime) {
  const uint64_t unix100ns = filetime - 116444736000000000ull;
  time_t seconds = time_t(unix100ns / 10000000);
  struct tm t;
  gmtime_r(&seconds, &t);
  char b[64];
  snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%09llu (UTC)", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
           (unsigned long long)(unix100ns % 10000000) * 100);
  return b;
}

oracle::istattimes tsktimes(uint64_t c, uint64_t m, uint64_t r, uint64_t a) {
  return {tsktime(c), tsktime(m), tsktime(r), tsktime(a)};
}

// The file attribute words istat prints, in its order.
std::string tskflags(uint32_t f) {
  static const std::pair<uint32_t, const char*> words[] = {{0x10000000, "Directory"},
                                                           {0x1, "Read Only"},
                                                           {0x2, "Hidden"},
                                                           {0x4, "System"},
                                                           {0x20, "Archive"},
                                                           {0x40, "Device"},
                                                           {0x80, "Normal"},
                                                           {0x100, "Temporary"},
                                                           {0x200, "Sparse"},
                                                           {0x400, "Reparse Point"},
                                                           {0x800, "Compressed"},
                                                           {0x1000, "Offline"},
                                                           {0x2000, "Not Content Indexed"},
                                                           {0x4000, "Encrypted"}};
  std::string out;
  for (auto [bit, word] : words)
    if (f & bit) out += std::string(out.empty() ? "" : ", ") + word;
  return out;
}

// The clusters of runs one by one, 0 in a hole, as istat lists them.
std::vector<uint64_t> clusters(const runmap& runs) {
  std::vector<uint64_t> out;
  for (const ntfs::run& r : runs)
    for (uint64_t i = 0; i < r.length; ++i) out.push_back(r.sparse() ? 0 : r.lcn + i);
  return out;
}

// Hard links and a short name (77, 92), a name and runs in extension records (146), named
// streams (150), deleted files resident and not (154, 155), a deleted file whose clusters went
// to another (164), a fragmented file with negative deltas (162), on the 4 KiB and 64 KiB images.
TEST(properties, AgreeWithIstat) {
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit (fls, icat, istat) is not installed";
  for (const char* image : {"fixture", "fixture-64k"}) {
    opened o;
    ASSERT_TRUE(open(image, o)) << image;
    for (uint64_t number : {77, 92, 146, 150, 154, 155, 162, 164}) {
      SCOPED_TRACE(std::string(image) + " record " + std::to_string(number));
      oracle::istatrecord t;
      std::string why;
      ASSERT_TRUE(oracle::istat(o.image, number, t, &why)) << why;
      properties::file f;
      ASSERT_TRUE(properties::read(*o.volume, number, f).ok());
      EXPECT_EQ(f.header.sequence, t.sequence);
      EXPECT_EQ(f.header.inuse(), t.allocated);
      EXPECT_EQ(f.header.linkcount, t.links);
      ASSERT_TRUE(f.standard);
      EXPECT_EQ(tsktimes(f.standard->created, f.standard->modified, f.standard->mftchanged,
                         f.standard->accessed),
                t.standard);
      EXPECT_EQ(tskflags(f.standard->fileattributes), t.flags);
      ASSERT_EQ(f.names.size(), t.names.size());
      for (size_t i = 0; i < f.names.size(); ++i) {
        const names::filename& n = f.names[i].info;
        EXPECT_EQ(text::toutf8(f.names[i].text), t.names[i].name);
        EXPECT_EQ(n.parentnumber(), t.names[i].parent);
        EXPECT_EQ(ntfs::sequence(n.parent), t.names[i].parentsequence);
        EXPECT_EQ(n.allocatedsize, t.names[i].allocated);
        EXPECT_EQ(n.datasize, t.names[i].actual);
        EXPECT_EQ(tsktimes(n.created, n.modified, n.mftchanged, n.accessed), t.names[i].times);
        EXPECT_EQ(tskflags(n.fileattributes), t.names[i].flags);
        EXPECT_EQ(f.names[i].path.substr(0, 3), u"C:\\");
        EXPECT_TRUE(f.names[i].path.ends_with(f.names[i].text));
      }
      // every $DATA attribute istat lists (extents of one stream merged) is a stream here
      size_t data = 0;
      for (const oracle::istatattribute& a : t.attributes) {
        if (a.type != typecode::data) continue;
        const std::u16string name = a.name == "N/A" ? u"" : text::toutf16(a.name);
        auto s = std::find_if(f.streams.begin(), f.streams.end(),
                              [&](const properties::stream& x) { return x.name == name; });
        ASSERT_NE(s, f.streams.end()) << a.name;
        ++data;
        EXPECT_EQ(s->resident, a.resident) << a.name;
        EXPECT_EQ(s->datasize, a.size) << a.name;
        if (!name.empty()) continue;
        EXPECT_EQ(f.size, a.size);
        EXPECT_EQ(clusters(f.runs), a.clusters);
        uint64_t stored = 0;
        for (uint64_t c : a.clusters) stored += c != 0;
        EXPECT_EQ(f.ondisk, stored * o.volume->clustersize());
      }
      EXPECT_EQ(f.streams.size(), data);
      EXPECT_EQ(f.namesmore + f.streamsmore, 0u);
      EXPECT_TRUE(f.problems.empty());

      // a deleted file's clusters now in use, cluster by cluster as blkstat tells them
      if (f.header.inuse()) {
        EXPECT_EQ(f.reused, -1);
        continue;
      }
      uint64_t mapped = 0, used = 0;
      for (uint64_t c : clusters(f.runs)) {
        std::string out;
        ASSERT_EQ(command::run({"blkstat", o.image, std::to_string(c)}, &out), 0);
        ++mapped;
        used += out.find("\nAllocated") != std::string::npos;
      }
      EXPECT_EQ(f.mapped, mapped);
      EXPECT_EQ(f.used, used);
      EXPECT_EQ(f.reused, mapped == 0 ? 0 : int32_t((used * 1000 + mapped - 1) / mapped));
    }
  }
}

// What the reader refuses, with the reason a user reads: a record past the $MFT, an extension
// record (named with its base).
TEST(properties, RecordsThatAreNoFile) {
  opened o;
  ASSERT_TRUE(open("fixture", o));
  properties::file f;
  struct {
    uint64_t number;
    statuscode code;
    std::string message;
  } cases[] = {
      {o.volume->records(), statuscode::norecord,
       "record " + std::to_string(o.volume->records()) + " is past the end of the $MFT"},
      {148, statuscode::norecord, "record 148 is an extension of record 146"},
  };
  for (const auto& c : cases) {
    status s = properties::read(*o.volume, c.number, f);
    EXPECT_EQ(s.code(), c.code) << c.number;
    EXPECT_EQ(s.message(), c.message) << c.number;
  }
  // 117 links all in extension records, in list order
  ASSERT_TRUE(properties::read(*o.volume, 95, f).ok());
  EXPECT_EQ(f.names.size(), 117u);
  EXPECT_EQ(f.names.front().path.substr(0, 21), u"C:\\attrlist\\link 004 ");
  EXPECT_NE(f.names.front().record, 95u);
  EXPECT_EQ(f.size, 20000u);
}

// A source cut short after the volume loaded, between a file's base record (146) and the
// extension record holding its name and runs (148), its attribute list (at cluster 11464) cut
// off too: the properties come with the problem that says which read failed, not with a list
// of zeros taken for one without entries.
TEST(properties, AnExtensionCutOffSaysWhy) {
  std::string why;
  const std::string image = fixtures::image("fixture", &why);
  ASSERT_FALSE(image.empty()) << why;
  const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                     ("nvproperties-cut." + std::to_string(getpid()) + ".ntfs");
  std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
  struct removed {
    std::filesystem::path p;
    ~removed() { std::filesystem::remove(p); }
  } cleanup{copy};
  ntfs::opened o = ntfs::openntfs(opensource(copy.string()), u"C:");
  ASSERT_TRUE(o.result.ok()) << o.result.message();
  ntfsvolume& v = o.drive->volume();
  const uint64_t at = v.geometry().mftoffset + 148 * v.recordsize();
  std::filesystem::resize_file(copy, at - v.recordsize());
  properties::file f;
  ASSERT_TRUE(properties::read(v, 146, f).ok());
  EXPECT_EQ(f.problems, std::vector<std::string>{"record 146: the attribute list's data cannot be "
                                                 "read: a read of the volume failed"});
  EXPECT_TRUE(f.names.empty());  // the name lies in 148, which the list no longer names
}

}  // namespace

}  // namespace ntfs
