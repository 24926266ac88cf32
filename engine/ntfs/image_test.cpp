// The decoders on real volumes: images made by mkntfs in several geometries, with a fragmented
// file and a sparse file written by ntfscp and ntfsfallocate (no mount needed). The oracles are
// independent readers: The Sleuth Kit's fsstat and fls for the geometry and the names, and
// ntfs-3g's ntfsinfo for every non-resident attribute's run list. Skips where the tools are
// missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/runs.h"

namespace {

namespace fs = std::filesystem;

std::string tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Standard output of a shell command; empty when it fails.
std::string output(const std::string& command) {
  std::string out;
  FILE* f = popen((command + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) out.clear();
  return out;
}

bool ok(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class volumefile {
 public:
  explicit volumefile(const fs::path& p) : fd_(open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~volumefile() {
    if (fd_ >= 0) close(fd_);
  }
  bool read(uint64_t offset, std::span<uint8_t> out) const {
    return fd_ >= 0 && pread(fd_, out.data(), out.size(), off_t(offset)) == ssize_t(out.size());
  }

 private:
  int fd_;
};

// The bytes [offset, offset + out.size()) of a non-resident stream, cluster by cluster.
bool readstream(const volumefile& v, const ntfsgeometry& g, const runmap& runs, uint64_t offset,
                std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    uint64_t at = offset + done;
    uint64_t lcn = lcnof(runs, at / g.clustersize);
    if (lcn == run::hole) return false;
    size_t n = std::min<size_t>(out.size() - done, g.clustersize - at % g.clustersize);
    if (!v.read(lcn * g.clustersize + at % g.clustersize, out.subspan(done, n))) return false;
    done += n;
  }
  return true;
}

// fsstat's "Name: value" lines.
std::map<std::string, std::string> fsstat(const std::string& image) {
  std::map<std::string, std::string> m;
  std::istringstream in(output(tool("fsstat") + " -f ntfs " + image));
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) m.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  return m;
}

// Record number -> name, from fls over the whole tree (named streams left out). Lines read
// "r/r 64-128-2:\ta.bin" or "d/d * 70-144-2:\tdir/old" (deleted).
std::map<uint64_t, std::string> flsnames(const std::string& image) {
  std::map<uint64_t, std::string> m;
  std::istringstream in(output(tool("fls") + " -r -p -f ntfs " + image));
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    std::istringstream head(line.substr(0, tab));
    std::string type, number;
    head >> type >> number;
    if (number == "*") head >> number;
    std::string path = line.substr(tab + 2);
    if (number.empty() || !isdigit(number[0]) || path.find(':') != std::string::npos ||
        path == "$OrphanFiles")
      continue;
    m.emplace(std::stoull(number), path.substr(path.rfind('/') + 1));
  }
  return m;
}

// Attribute instance -> runs, from ntfsinfo's dump of one record. After "Runlist:" come lines
// of three fields, VCN, LCN (or <HOLE>) and length, in hexadecimal.
std::map<uint16_t, std::vector<run>> ntfsinforuns(const std::string& image, uint64_t record) {
  std::map<uint16_t, std::vector<run>> m;
  std::istringstream in(
      output(tool("ntfsinfo") + " -v -i " + std::to_string(record) + " " + image));
  std::string line;
  int id = -1;
  bool inruns = false;
  const std::string instance = "Attribute instance:";
  while (std::getline(in, line)) {
    if (line.find("Dumping attribute") != std::string::npos) {
      id = -1;
      inruns = false;
    } else if (size_t at = line.find(instance); at != std::string::npos) {
      id = std::stoi(line.substr(at + instance.size()));
    } else if (line.find("Runlist:") != std::string::npos) {
      inruns = true;
      m[uint16_t(id)];
    } else if (inruns) {
      std::istringstream fields(line);
      std::string vcn, lcn, length, extra;
      fields >> vcn >> lcn >> length;
      bool sound = vcn.rfind("0x", 0) == 0 && length.rfind("0x", 0) == 0 &&
                   (lcn == "<HOLE>" || lcn.rfind("0x", 0) == 0) && !(fields >> extra);
      if (!sound) {
        inruns = false;
        continue;
      }
      run r;
      r.vcn = std::stoull(vcn, nullptr, 16);
      r.lcn = lcn == "<HOLE>" ? run::hole : std::stoull(lcn, nullptr, 16);
      r.length = std::stoull(length, nullptr, 16);
      m[uint16_t(id)].push_back(r);
    }
  }
  return m;
}

struct geometrycase {
  const char* options;
  uint32_t sector, cluster, record;
  friend std::ostream& operator<<(std::ostream& o, const geometrycase& c) { return o << c.options; }
};

class imagetest : public ::testing::TestWithParam<geometrycase> {
 protected:
  void SetUp() override {
    for (const char* t : {"mkntfs", "ntfscp", "ntfsfallocate", "ntfsinfo", "fsstat", "fls"})
      if (tool(t).empty()) GTEST_SKIP() << t << " is not installed";
    dir_ = fs::temp_directory_path() /
           ("nvntfsimage." + std::to_string(getpid()) + "." + std::to_string(GetParam().cluster));
    fs::create_directories(dir_);
    image_ = (dir_ / "volume.img").string();
    for (const char* name : {"a", "b"}) {
      std::ofstream f(dir_ / name, std::ios::binary);
      for (int i = 0; i < 8192; ++i) f.put(char(i * 31 + name[0]));
    }
    std::string cluster = std::to_string(GetParam().cluster);
    // a.bin gets more clusters after b.bin's (fragmented); b.bin gets clusters 1 MiB on, with
    // a hole before them (sparse).
    ASSERT_TRUE(ok("truncate -s 64M " + image_));
    ASSERT_TRUE(ok(tool("mkntfs") + " -F -f -q " + GetParam().options + " " + image_));
    ASSERT_TRUE(ok(tool("ntfscp") + " -q " + image_ + " " + (dir_ / "a").string() + " a.bin"));
    ASSERT_TRUE(ok(tool("ntfscp") + " -q " + image_ + " " + (dir_ / "b").string() + " b.bin"));
    ASSERT_TRUE(ok(tool("ntfsfallocate") + " -l " + std::to_string(4 * GetParam().cluster) +
                   " -o 8192 " + image_ + " a.bin"));
    ASSERT_TRUE(ok(tool("ntfsfallocate") + " -l " + cluster + " -o 1048576 " + image_ + " b.bin"));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string image_;
};

TEST_P(imagetest, DecodesAsTheOtherReadersDo) {
  const geometrycase& c = GetParam();
  volumefile v(image_);
  std::vector<uint8_t> sector(c.sector);
  ASSERT_TRUE(v.read(0, sector));
  auto g = parsebootsector(sector);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->bytespersector, c.sector);
  EXPECT_EQ(g->clustersize, c.cluster);
  EXPECT_EQ(g->recordsize, c.record);

  auto stat = fsstat(image_);
  char serial[32];
  snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(g->serial));
  EXPECT_EQ(stat["Volume Serial Number"], serial);
  EXPECT_EQ(stat["First Cluster of MFT"], std::to_string(g->mftlcn));
  EXPECT_EQ(stat["First Cluster of MFT Mirror"], std::to_string(g->mftmirrlcn));
  EXPECT_EQ(stat["Size of MFT Entries"], std::to_string(g->recordsize) + " bytes");
  EXPECT_EQ(stat["Sector Size"], std::to_string(g->bytespersector));
  EXPECT_EQ(stat["Cluster Size"], std::to_string(g->clustersize));
  EXPECT_EQ(stat["Total Cluster Range"], "0 - " + std::to_string(g->totalclusters - 1));

  // $MFT record 0, then every record through the $MFT's own runs
  std::vector<uint8_t> record(g->recordsize);
  ASSERT_TRUE(v.read(g->mftoffset, record));
  ASSERT_TRUE(applyfixups(record));
  runmap mftruns;
  auto mftdata = attributes::get(record).find(typecode::data, u"");
  ASSERT_TRUE(mftdata);
  ASSERT_TRUE(mft::dataruns(*mftdata, mftruns));
  uint64_t records = mftdata->datasize / g->recordsize;

  auto names = flsnames(image_);
  ASSERT_TRUE(names.count(64) && names.count(65)) << "fls does not list a.bin and b.bin";
  size_t named = 0, compared = 0, holes = 0, fragmented = 0;
  for (uint64_t n = 0; n < records; ++n) {
    ASSERT_TRUE(readstream(v, *g, mftruns, n * g->recordsize, record)) << n;
    recordheader h;
    ASSERT_TRUE(mft::header(record, h));
    if (!h.isfile() || !h.inuse()) continue;
    ASSERT_TRUE(applyfixups(record)) << n;
    if (h.hasnumber) {
      EXPECT_EQ(h.number, n);
    }
    attributemap m = attributes::get(record);

    filename f;
    if (names.count(n)) {
      ASSERT_TRUE(names::choose(m, f)) << n;
      std::string ascii;
      for (char16_t u : f.text()) ascii += char(u);
      EXPECT_EQ(ascii, names[n]) << "record " << n;
      ++named;
    }
    if (n == 5) {
      ASSERT_TRUE(names::choose(m, f));
      EXPECT_EQ(f.text(), u".");
      EXPECT_EQ(f.parentnumber(), 5u);
    }

    std::map<uint16_t, std::vector<run>> theirs;
    bool fetched = false;
    for (const attribute& a : m) {
      if (!a.nonresident) continue;
      if (!fetched) {
        theirs = ntfsinforuns(image_, n);
        fetched = true;
      }
      runmap mine;
      ASSERT_TRUE(mft::dataruns(a, mine)) << "record " << n << " attribute " << a.id;
      ASSERT_TRUE(theirs.count(a.id)) << "record " << n << " attribute " << a.id;
      EXPECT_EQ(std::vector<run>(mine.begin(), mine.end()), theirs[a.id])
          << "record " << n << " attribute " << a.id;
      EXPECT_EQ(mine.endvcn(), a.lastvcn + 1);
      for (const run& r : mine) holes += r.sparse();
      fragmented += mine.size() > 1;
      ++compared;
    }
  }
  EXPECT_GE(named, 12u);  // the system files, $Extend's, a.bin and b.bin
  EXPECT_GE(compared, 8u);
  EXPECT_GE(holes, 2u);  // $BadClus:$Bad and b.bin
  EXPECT_GE(fragmented, 1u);
}

INSTANTIATE_TEST_SUITE_P(geometries, imagetest,
                         ::testing::Values(geometrycase{"-c 4096", 512, 4096, 1024},
                                           geometrycase{"-c 512", 512, 512, 1024},
                                           geometrycase{"-s 1024 -c 2048", 1024, 2048, 1024},
                                           geometrycase{"-s 4096 -c 8192", 4096, 8192, 4096},
                                           geometrycase{"-c 65536", 512, 65536, 1024}),
                         [](const auto& info) { return std::to_string(info.param.cluster); });

}  // namespace
