// The decoders on real volumes: images made by mkntfs in several geometries, with a fragmented
// file and a sparse file written by ntfscp and ntfsfallocate (no mount needed). The oracles are
// independent readers: The Sleuth Kit's fsstat and fls for the geometry and the names, and
// ntfs-3g's ntfsinfo for every non-resident attribute's run list. Skips where the tools are
// missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/runs.h"
#include "engine/ntfs/volumefixture_test.h"
#include "tests/support/require.h"

namespace ntfs {

namespace {

namespace fs = std::filesystem;

using volfix::output;
using volfix::tool;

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
    if (lcn == ntfs::run::hole) return false;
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
std::multimap<uint64_t, std::string> flsnames(const std::string& image) {
  std::multimap<uint64_t, std::string> m;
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

// An $ATTRIBUTE_LIST entry as both sides see it.
struct entryview {
  uint32_t type;
  uint16_t length;
  uint64_t firstvcn;
  uint64_t record;
  uint16_t id;
  std::string name;
  bool operator==(const entryview&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const entryview& e) {
    return o << "{type 0x" << std::hex << e.type << std::dec << " length " << e.length << " vcn "
             << e.firstvcn << " record " << e.record << " id " << e.id << " " << e.name << "}";
  }
};

// What ntfsinfo -v says about one base record and its extension records: the runs of each
// attribute, keyed by record and instance (after "Runlist:", lines of VCN, LCN or <HOLE>, and
// length in hexadecimal), and the entries of the attribute list (after "Dumping attribute
// list:", "Field:<tab>value" lines, an entry starting at its type). ntfsinfo does not open
// extension records on their own; it shows their attributes with the base record's.
struct ntfsinfodump {
  std::map<std::pair<uint64_t, uint16_t>, std::vector<ntfs::run>> runs;
  std::vector<entryview> entries;
};

uint64_t leadingnumber(const std::string& s) {
  size_t at = s.find_first_of("0123456789");
  return at == std::string::npos ? 0 : std::stoull(s.substr(at), nullptr, 0);
}

ntfsinfodump ntfsinfo(const std::string& image, uint64_t record) {
  ntfsinfodump d;
  std::istringstream in(
      output(tool("ntfsinfo") + " -v -i " + std::to_string(record) + " " + image));
  std::string line;
  int id = -1;
  uint64_t holder = record;
  enum { other, runs, list } where = other;
  const std::string instance = "Attribute instance:", from = "from mft record ";
  while (std::getline(in, line)) {
    size_t colon = line.find(":\t");
    std::string field = colon == std::string::npos ? "" : line.substr(line.find_first_not_of('\t'));
    field = field.substr(0, field.find(':'));
    std::string value =
        colon == std::string::npos ? "" : line.substr(line.find_first_not_of('\t', colon + 1));
    if (line.find("Dumping attribute list:") != std::string::npos) {
      where = list;
    } else if (line.find("Dumping attribute") != std::string::npos) {
      id = -1;
      where = other;
      if (size_t at = line.find(from); at != std::string::npos)
        holder = std::stoull(line.substr(at + from.size()));
    } else if (where == list) {
      if (field == "Attribute type")
        d.entries.push_back({uint32_t(leadingnumber(value)), 0, 0, 0, 0, ""});
      if (d.entries.empty()) continue;
      entryview& e = d.entries.back();
      if (field == "Record length") e.length = uint16_t(leadingnumber(value));
      if (field == "Starting VCN") e.firstvcn = leadingnumber(value);
      if (field == "MFT reference") e.record = leadingnumber(value);
      if (field == "Instance") e.id = uint16_t(leadingnumber(value));
      if (field == "Name") e.name = value == "unnamed" ? "" : value;
    } else if (size_t at = line.find(instance); at != std::string::npos) {
      id = std::stoi(line.substr(at + instance.size()));
    } else if (line.find("Runlist:") != std::string::npos) {
      where = runs;
      d.runs[{holder, uint16_t(id)}];
    } else if (where == runs) {
      std::istringstream fields(line);
      std::string vcn, lcn = "?", length, extra;
      fields >> vcn >> lcn >> length;
      bool sound = vcn.rfind("0x", 0) == 0 && length.rfind("0x", 0) == 0 &&
                   (lcn[0] == '<' || lcn.rfind("0x", 0) == 0) && !(fields >> extra);
      if (!sound) {
        where = other;
        continue;
      }
      // an extension's dump starts with the VCNs before it, marked <RL_NOT_MAPPED>
      if (lcn[0] == '<' && lcn != "<HOLE>") continue;
      ntfs::run r;
      r.vcn = std::stoull(vcn, nullptr, 16);
      r.lcn = lcn == "<HOLE>" ? ntfs::run::hole : std::stoull(lcn, nullptr, 16);
      r.length = std::stoull(length, nullptr, 16);
      d.runs[{holder, uint16_t(id)}].push_back(r);
    }
  }
  return d;
}

std::string utf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// What a walk over a volume met.
struct reached {
  size_t named = 0;       // records whose chosen name fls also lists
  size_t compared = 0;    // non-resident attributes whose runs matched ntfsinfo's
  size_t holes = 0;       // sparse runs among them
  size_t fragmented = 0;  // attributes of more than one run
  size_t lists = 0;       // attribute lists whose entries matched ntfsinfo's
  size_t extensions = 0;  // extension records
};

// Decodes the volume in image record by record through the $MFT's own runs and compares what the
// decoders find with fsstat (geometry), fls (names) and ntfsinfo (runs, attribute lists).
void checkvolume(const std::string& image, reached& seen) {
  volumefile v(image);
  std::vector<uint8_t> sector(4096);
  ASSERT_TRUE(v.read(0, sector));
  auto g = parsebootsector(sector);
  ASSERT_TRUE(g);

  auto stat = fsstat(image);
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
  ASSERT_TRUE(ntfs::dataruns(*mftdata, mftruns));
  uint64_t records = mftdata->datasize / g->recordsize;

  std::multimap<uint64_t, std::string> names = flsnames(image);
  for (uint64_t n = 0; n < records; ++n) {
    ASSERT_TRUE(readstream(v, *g, mftruns, n * g->recordsize, record)) << n;
    recordheader h;
    ASSERT_TRUE(ntfs::header(record, h));
    if (!h.isfile() || !h.inuse()) continue;
    ASSERT_TRUE(applyfixups(record)) << n;
    if (h.hasnumber) {
      EXPECT_EQ(h.number, n);
    }
    seen.extensions += !h.isbase();
    attributemap m = attributes::get(record);

    // the chosen name is one of the names fls lists for the record (hard links list several)
    names::filename f;
    auto [from, to] = names.equal_range(n);
    if (from != to && names::choose(m, f)) {
      std::string mine = utf8(f.text());
      bool listed = false;
      for (auto it = from; it != to; ++it) listed |= it->second == mine;
      EXPECT_TRUE(listed) << "record " << n << " chose " << mine;
      ++seen.named;
    } else if (from != to) {
      // names that all live in extension records: the base record holds a list instead
      EXPECT_TRUE(m.find(typecode::attributelist)) << "record " << n << " has no name";
    }
    if (n == 5) {
      ASSERT_TRUE(names::choose(m, f));
      EXPECT_EQ(f.text(), u".");
      EXPECT_EQ(f.parentnumber(), 5u);
    }

    std::optional<ntfsinfodump> theirs;
    for (const attributes::attribute& a : m) {
      if (!a.nonresident && a.type != typecode::attributelist) continue;
      if (!theirs) theirs = ntfsinfo(image, h.isbase() ? n : ntfs::recordnumber(h.basereference));
      std::pair<uint64_t, uint16_t> key{n, a.id};
      runmap mine;
      if (a.nonresident) {
        ASSERT_TRUE(ntfs::dataruns(a, mine)) << "record " << n << " attribute " << a.id;
        ASSERT_TRUE(theirs->runs.count(key)) << "record " << n << " attribute " << a.id;
        EXPECT_EQ(std::vector<ntfs::run>(mine.begin(), mine.end()), theirs->runs[key])
            << "record " << n << " attribute " << a.id;
        EXPECT_EQ(mine.endvcn(), a.lastvcn + 1);
        for (const ntfs::run& r : mine) seen.holes += r.sparse();
        seen.fragmented += mine.size() > 1;
        ++seen.compared;
      }
      if (a.type == typecode::attributelist) {
        std::vector<uint8_t> data(a.nonresident ? a.datasize : 0);
        if (a.nonresident) {
          ASSERT_TRUE(readstream(v, *g, mine, 0, data)) << n;
        }
        ntfs::cursor c(a.nonresident ? std::span<const uint8_t>(data) : a.value);
        listentry e;
        std::vector<entryview> entries;
        while (attributelist::next(c, e))
          entries.push_back(
              {e.type, e.length, e.firstvcn, e.recordnumber(), e.id, utf8(utf16::text(e.name))});
        EXPECT_TRUE(c.empty()) << "record " << n << ": list not read to its end";
        EXPECT_EQ(entries, theirs->entries) << "record " << n;
        ++seen.lists;
      }
    }
  }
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
      if (tool(t).empty()) NV_MISSING() << t << " is not installed";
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

  reached seen;
  checkvolume(image_, seen);
  EXPECT_GE(seen.named, 12u);  // the system files, $Extend's, a.bin and b.bin
  EXPECT_GE(seen.compared, 8u);
  EXPECT_GE(seen.holes, 2u);  // $BadClus:$Bad and b.bin
  EXPECT_GE(seen.fragmented, 1u);
}

INSTANTIATE_TEST_SUITE_P(geometries, imagetest,
                         ::testing::Values(geometrycase{"-c 4096", 512, 4096, 1024},
                                           geometrycase{"-c 512", 512, 512, 1024},
                                           geometrycase{"-s 1024 -c 2048", 1024, 2048, 1024},
                                           geometrycase{"-s 4096 -c 8192", 4096, 8192, 4096},
                                           geometrycase{"-c 65536", 512, 65536, 1024}),
                         [](const auto& info) { return std::to_string(info.param.cluster); });

// The committed test images (tools/mkimage): hard links, names and data in extension records,
// attribute lists, fragmented and sparse files, deleted files.
struct imagename {
  const char* name;
  friend std::ostream& operator<<(std::ostream& o, const imagename& n) { return o << n.name; }
};

class committedimage : public ::testing::TestWithParam<imagename> {
 protected:
  void SetUp() override {
    for (const char* t : {"zstd", "ntfsinfo", "fsstat", "fls"})
      if (tool(t).empty()) NV_MISSING() << t << " is not installed";
    // NV_SOURCE when set; else the tree the test was built from
    const char* source = getenv("NV_SOURCE");
    fs::path root = source && *source ? fs::path(source) : fs::path(NV_SOURCE_DIR);
    fs::path packed = root / "tests" / "data" / (std::string(GetParam().name) + ".ntfs.zst");
    if (!fs::exists(packed)) NV_MISSING() << packed << " is missing";
    dir_ = fs::temp_directory_path() /
           ("nvntfscommitted." + std::to_string(getpid()) + "." + GetParam().name);
    fs::create_directories(dir_);
    image_ = (dir_ / "volume.img").string();
    ASSERT_TRUE(ok(tool("zstd") + " -dqf " + packed.string() + " -o " + image_));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string image_;
};

TEST_P(committedimage, DecodesAsTheOtherReadersDo) {
  reached seen;
  checkvolume(image_, seen);
  EXPECT_GE(seen.named, 11u);  // the system files at least
  if (std::string(GetParam().name) != "hostile") {
    EXPECT_GE(seen.named, 40u);
    EXPECT_GE(seen.lists, 1u);
    EXPECT_GE(seen.extensions, 1u);
    EXPECT_GE(seen.holes, 2u);
    EXPECT_GE(seen.fragmented, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(images, committedimage,
                         ::testing::Values(imagename{"fixture"}, imagename{"fixture-512"},
                                           imagename{"fixture-1k"}, imagename{"fixture-64k"},
                                           imagename{"hostile"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace

}  // namespace ntfs
