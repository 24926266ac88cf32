// Checks the test support itself and, through The Sleuth Kit, that the committed images hold
// what the NTFS reader, search and recovery tests rely on (see tests/data/README.md).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"
#include "tests/support/require.h"

namespace {

// NV_MISSING() expands to a return statement, so it needs a void function. In a helper of its own
// the return leaves only the helper, and the test below can go on to inspect what was reported.
void needssomething() {
  NV_MISSING() << "tool X is not installed";
}

// Where everything must run, a missing program or fixture is a failure; by hand, a skip.
TEST(require, MissingFailsOnlyWhenEverythingMustRun) {
  const char* was = getenv("NV_REQUIRE_ALL");
  // A copy, because the setenv and unsetenv calls below may invalidate the pointer getenv
  // returned. After them, was only tells whether the variable had been set.
  const std::string saved = was ? was : "";
  struct {
    const char* value;  // nullptr: unset
    testing::TestPartResult::Type expected;
  } cases[] = {
      {nullptr, testing::TestPartResult::kSkip},
      {"", testing::TestPartResult::kSkip},
      {"0", testing::TestPartResult::kSkip},
      {"1", testing::TestPartResult::kFatalFailure},
      {"yes", testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("NV_REQUIRE_ALL", c.value, 1);
    else
      unsetenv("NV_REQUIRE_ALL");
    testing::TestPartResultArray results;
    {
      // While catcher lives, what this thread reports goes into results and not to the real
      // reporter, so the skip or failure provoked here does not become this test's own. The inner
      // scope ends the capture before the checks below, whose failures must be reported normally.
      testing::ScopedFakeTestPartResultReporter catcher(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      needssomething();
    }
    ASSERT_EQ(results.size(), 1) << (c.value ? c.value : "unset");
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.expected) << (c.value ? c.value : "unset");
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("tool X is not installed"),
              std::string::npos);
  }
  if (was)
    setenv("NV_REQUIRE_ALL", saved.c_str(), 1);
  else
    unsetenv("NV_REQUIRE_ALL");
}

TEST(oracleparse, Lines) {
  struct {
    const char* line;
    uint64_t record;
    const char* address;
    bool directory, deleted, realloc, stream;
    const char* path;
  } cases[] = {
      {"r/r 64-128-2:\treadme.txt", 64, "64-128-2", false, false, false, false, "readme.txt"},
      {"-/d * 156-144-2:\tdeleted/old folder\n", 156, "156-144-2", true, true, false, false,
       "deleted/old folder"},
      {"r/r * 66-128-2(realloc):\tdocs/a  b.txt", 66, "66-128-2", false, true, true, false,
       "docs/a  b.txt"},
      {"r/r 150-128-5:\tstreams/with streams.txt:big", 150, "150-128-5", false, false, false, true,
       "streams/with streams.txt:big"},
      {"r/r 25-144-2:\t$Extend/$ObjId:$O", 25, "25-144-2", false, false, false, true,
       "$Extend/$ObjId:$O"},
      {"d/d 70-144-2:\ta:b/c", 70, "70-144-2", true, false, false, false, "a:b/c"},
      {"V/V 65:\t$OrphanFiles", 65, "65", true, false, false, false, "$OrphanFiles"},
      {"-/r * 16:\t$OrphanFiles/OrphanFile-16", 16, "16", false, true, false, false,
       "$OrphanFiles/OrphanFile-16"},
      {"r/r * 75-128-2:\thostile//tmp/nv_escape.txt", 75, "75-128-2", false, true, false, false,
       "hostile//tmp/nv_escape.txt"},
      {"r/r 281474976710655-128-2:\tbig", 281474976710655ull, "281474976710655-128-2", false, false,
       false, false, "big"},
  };
  // The accepted lines include a ':' in a folder name, which must not count as a stream, two
  // spaces in a row, which must survive, and a path with "//". The largest record,
  // 281474976710655, is 2^48 - 1, the most an NTFS file reference can hold.
  for (const auto& c : cases) {
    oracle::entry e;
    ASSERT_TRUE(oracle::parseline(c.line, e)) << c.line;
    EXPECT_EQ(e.record, c.record) << c.line;
    EXPECT_EQ(e.address, c.address) << c.line;
    EXPECT_EQ(e.directory, c.directory) << c.line;
    EXPECT_EQ(e.deleted, c.deleted) << c.line;
    EXPECT_EQ(e.realloc, c.realloc) << c.line;
    EXPECT_EQ(e.stream, c.stream) << c.line;
    EXPECT_EQ(e.path, c.path) << c.line;
  }
  // Each line breaks a rule of parseline(). "+ r/r" moves the slash out of second place, and the
  // twenty-digit record exceeds the limit of nineteen. "(realloc)x" does not end in the marker, so
  // the parentheses stay in the address and fail the check for digits and dashes.
  for (const char* line :
       {"", "garbage", "r/r 64-128-2 readme.txt", "r/r 64-128-2:\t", "r/r x-128-2:\tname",
        "r/r -128-2:\tname", "+ r/r 64-128-2:\tname", "r/r 99999999999999999999-128-2:\tname",
        "r/r 64-128-2(realloc)x:\tname"}) {
    oracle::entry e;
    EXPECT_FALSE(oracle::parseline(line, e)) << line;
  }
}

TEST(command, CapturesOutputErrorAndStatus) {
  std::string out, err;
  EXPECT_EQ(command::run({"sh", "-c", "printf 'a\\tb'; printf oops >&2; exit 3"}, &out, "", &err),
            3);
  EXPECT_EQ(out, "a\tb");
  EXPECT_EQ(err, "oops");
  // More than a pipe holds on both streams at once must not deadlock.
  EXPECT_EQ(command::run({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
                         &out, "", &err),
            0);
  // The exact sizes also show that run() replaces what the strings held: had "oops" been kept from
  // the first call, err would have 300004 bytes.
  EXPECT_EQ(out.size(), 300000u);
  EXPECT_EQ(err.size(), 300000u);
  // 127 is the status a shell gives for a command it cannot find.
  EXPECT_EQ(command::run({"no-such-program-nv"}, &out), 127);
  EXPECT_TRUE(command::exists("sh"));
  EXPECT_FALSE(command::exists("no-such-program-nv"));
}

TEST(fixtures, PatternBlocks) {
  // 70 bytes make two blocks of 32 and 6 bytes of a third. "ab block 00000000\n" takes 18 bytes,
  // which leaves 13 for the filler and 1 for the closing newline, so the last repeat is cut after
  // its 'a'. The cut third block gets no newline.
  std::string p = fixtures::pattern("ab", 70, 32);
  ASSERT_EQ(p.size(), 70u);
  EXPECT_EQ(p.substr(0, 32), "ab block 00000000\nab ab ab ab a\n");
  EXPECT_EQ(p.substr(32, 32), "ab block 00000001\nab ab ab ab a\n");
  EXPECT_EQ(p.substr(64), "ab blo");
  EXPECT_EQ(fixtures::pattern("x", 0), "");
}

TEST(fixtures, ImageIsMadeOncePerProcess) {
  std::string why;
  std::string path = fixtures::image("hostile", &why);
  if (path.empty()) NV_MISSING() << why;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 8 MiB, 8388608 bytes: the decompressed size.
  EXPECT_EQ(st.st_size, 8 << 20);
  EXPECT_EQ(fixtures::image("hostile"), path);
  // 12 is the length of "hostile.ntfs".
  EXPECT_EQ(path.substr(path.size() - 12), "hostile.ntfs");

  // An empty name, path characters, an upper-case letter and a dot break the naming rule; the last
  // name is well formed but has no image. why is cleared in each round so that a reason left by
  // the previous name cannot satisfy the check.
  for (const char* bad : {"", "../data/fixture", "Fixture", "fixture.ntfs", "no-such-image"}) {
    why.clear();
    EXPECT_EQ(fixtures::image(bad, &why), "") << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

// --- the fixture images ----------------------------------------------------------------------

struct geometry {
  const char* name;
  // In bytes. The expected sizes of fragmented.bin and "many runs.bin" scale with it.
  size_t cluster;
  size_t large;  // size of data/large.bin
  size_t hole;   // each hole of sparse/sparse.bin
};

// googletest finds this by argument-dependent lookup and prints the image name for a parameter;
// without it, it would dump the bytes of the struct.
void PrintTo(const geometry& g, std::ostream* os) {
  *os << g.name;
}

// The image with 4096-byte clusters has the 20 MiB large file and holes (20971520 bytes each); the
// others use 2 MiB.
const geometry kGeometries[] = {
    {"fixture", 4096, 20u << 20, 20u << 20},
    {"fixture-512", 512, 2u << 20, 2u << 20},
    {"fixture-1k", 1024, 2u << 20, 2u << 20},
    {"fixture-64k", 65536, 2u << 20, 2u << 20},
};

// Base of the tests that run once for each image in kGeometries. SetUp() fills image_ before the
// test body, and listing() and cat() rely on it.
class fixtureimage : public ::testing::TestWithParam<geometry> {
 protected:
  // NV_MISSING() returns from here with a skip or a fatal failure, and after either googletest
  // does not run the test body. The tests therefore need not check image_ themselves.
  void SetUp() override {
    if (!oracle::available()) NV_MISSING() << "The Sleuth Kit (fls, icat) is not installed";
    std::string why;
    image_ = fixtures::image(GetParam().name, &why);
    if (image_.empty()) NV_MISSING() << why;
  }

  // path -> entry for fls -r -p, without named streams.
  std::map<std::string, oracle::entry> listing(bool deleted) {
    std::vector<oracle::entry> all;
    std::string why;
    // ASSERT_TRUE cannot be used in a function that returns a value. When fls fails, the failure
    // is recorded and an empty map is returned.
    EXPECT_TRUE(oracle::fls(image_, deleted, all, &why)) << why;
    std::map<std::string, oracle::entry> out;
    for (auto& e : all)
      if (!e.stream) out[e.path] = e;
    return out;
  }

  // Takes a bare record number such as "64", or a full address such as "150-128-5" to choose one
  // stream of a file.
  std::string cat(const std::string& address) {
    std::string out, why;
    EXPECT_TRUE(oracle::icat(image_, address, out, &why)) << why;
    return out;
  }

  std::string image_;
};

// The same record numbers on every fixture image: the tree is made in the same order.
struct known {
  const char* path;
  // Not unique: the three names under hardlinks are one file and share record 92.
  uint64_t record;
  bool directory;
  bool deleted;
};
// A selection, not the whole tree. The emoji and the clef lie outside the Basic Multilingual
// Plane, so each takes a surrogate pair in NTFS's UTF-16 names.
const known kTree[] = {
    {"readme.txt", 64, false, false},
    {"docs", 65, true, false},
    {"docs/reports/2023/q1/summary.txt", 69, false, false},
    {"docs/reports/2024/q1", 73, true, false},
    {"docs/notes.txt", 75, false, false},
    {"names/Long File Name Document.txt", 77, false, false},
    {"names/A Folder With A Long Name", 78, true, false},
    {"names/A Folder With A Long Name/inner file.txt", 79, false, false},
    {"names/café résumé.txt", 81, false, false},
    {"names/Ελληνικά.txt", 83, false, false},
    {"names/中文目录/文件.txt", 86, false, false},
    {"names/emoji 😀 file.txt", 87, false, false},
    {"names/clef 𝄞 and Ωmega.txt", 88, false, false},
    {"names/name with  two spaces.txt", 89, false, false},
    {"hardlinks/original.txt", 92, false, false},
    {"hardlinks/second name.txt", 92, false, false},
    {"hardlinks/sub/third name.txt", 92, false, false},
    {"attrlist", 94, true, false},
    {"data/resident.txt", 138, false, false},
    {"data/empty.txt", 139, false, false},
    {"data/large.bin", 142, false, false},
    {"sparse/sparse.bin", 144, false, false},
    {"sparse/allhole.bin", 145, false, false},
    {"sparse/many runs.bin", 146, false, false},
    {"streams/with streams.txt", 150, false, false},
    {"deleted/kept.txt", 153, false, false},
    {"deleted/gone.txt", 154, false, true},
    {"deleted/gone-big.bin", 155, false, true},
    {"deleted/old folder", 156, true, true},
    {"deleted/old folder/sub/c.txt", 160, false, true},
    {"fragmented/fragmented.bin", 162, false, false},
    {"fragmented/spacer-001.bin", 164, false, true},
    {"fragmented/spacer-002.bin", 165, false, false},
};

TEST_P(fixtureimage, ListsTheTreeTheScriptMade) {
  // This listing holds live and deleted entries together, so the deleted flag of each row can be
  // checked in both directions.
  auto all = listing(false);
  for (const auto& k : kTree) {
    auto it = all.find(k.path);
    ASSERT_NE(it, all.end()) << k.path;
    EXPECT_EQ(it->second.record, k.record) << k.path;
    EXPECT_EQ(it->second.directory, k.directory) << k.path;
    EXPECT_EQ(it->second.deleted, k.deleted) << k.path;
  }
  // 117 long names of one file, all in extension records of record 95.
  size_t links = 0;
  for (const auto& [path, e] : all) {
    if (path.rfind("attrlist/link ", 0) != 0) continue;
    ++links;
    EXPECT_EQ(e.record, 95u) << path;
  }
  EXPECT_EQ(links, 117u);
  // Link 003 must be missing altogether: the listing includes deleted entries, so even a deleted
  // one would be counted here.
  EXPECT_EQ(all.count("attrlist/link 003 padding to make each file name attribute long enough "
                      "to fill records quickly.bin"),
            0u);
}

TEST_P(fixtureimage, DeletedListingHoldsOnlyDeletedEntries) {
  auto deleted = listing(true);
  std::set<std::string> expect = {"deleted/gone.txt",
                                  "deleted/gone-big.bin",
                                  "deleted/old folder",
                                  "deleted/old folder/a.txt",
                                  "deleted/old folder/b.bin",
                                  "deleted/old folder/sub",
                                  "deleted/old folder/sub/c.txt"};
  // Odd numbers from 1 to 31 give sixteen names, spacer-001.bin to spacer-031.bin. The even ones
  // stay live, as spacer-002.bin does in kTree.
  for (int i = 1; i < 32; i += 2) {
    char name[64];
    snprintf(name, sizeof name, "fragmented/spacer-%03d.bin", i);
    expect.insert(name);
  }
  std::set<std::string> seen;
  for (const auto& [path, e] : deleted) {
    EXPECT_TRUE(e.deleted) << path;
    // Orphans and ballast.bin must carry the deleted mark like the rest, but whether they are
    // listed is left open. For all other paths the comparison below is exact, so an extra entry
    // fails as well as a missing one.
    if (path.rfind("$OrphanFiles", 0) != 0 && path != "fragmented/ballast.bin") seen.insert(path);
  }
  EXPECT_EQ(seen, expect);
  EXPECT_EQ(deleted.at("deleted/old folder/sub/c.txt").record, 160u);
}

// Content of the piece i of sparse/many runs.bin (tools/imagetool.py scatter).
std::string scatterpiece(const std::string& tag, size_t i, size_t block) {
  char head[64];
  snprintf(head, sizeof head, "%s piece %06zu\n", tag.c_str(), i);
  std::string b = head;
  while (b.size() < block) b += tag + " ";
  // The filler can run past the block, so it is cut before the last byte is overwritten. With tag
  // "many runs" and 512-byte blocks, the head takes 23 bytes and 49 repeats of 10 bring it to 513;
  // one byte is cut and the new last byte becomes the newline.
  b.resize(block);
  b.back() = '\n';
  return b;
}

TEST_P(fixtureimage, ContentThroughIcat) {
  const geometry& g = GetParam();
  using fixtures::pattern;

  // Record 150 has named streams, so the full address picks one of them. Records 154, 155 and 160
  // belong to deleted files, whose content must still read back whole.
  struct {
    const char* address;
    std::string content;
  } files[] = {
      {"64", "Nuvrel NTFS reader fixture.\n"},
      {"138",
       "resident line 01\nresident line 02\nresident line 03\nresident line 04\n"
       "resident line 05\nresident line 06\nresident line 07\nresident line 08"},
      {"139", ""},
      {"140", pattern("one cluster", 4096)},
      {"141", pattern("nonresident", 204800)},
      {"92", "one file, three names\n"},
      {"95", pattern("attrlist", 20000)},
      {"150-128-4", "a small stream\n"},
      {"150-128-5", pattern("big stream", 24576)},
      {"154", "deleted resident content\n"},
      {"155", pattern("gone big", 65536)},
      {"160", "deleted folder file c\n"},
  };
  for (const auto& f : files) EXPECT_EQ(cat(f.address), f.content) << f.address;

  std::string large = cat("142");
  EXPECT_EQ(large.size(), g.large);
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print megabytes of content on a
  // mismatch. The larger comparisons below do the same.
  EXPECT_TRUE(large == pattern("large", g.large)) << "data/large.bin differs";

  // Fragmented: sixteen pieces of two clusters grown into holes, then a tail of ten clusters.
  std::string frag;
  // The block size passed to pattern() is one cluster, so each piece holds blocks 0 and 1 and the
  // numbering starts again in the next. With 4096-byte clusters the file has 16 * 8192 + 40960 =
  // 172032 bytes.
  for (int i = 0; i < 16; ++i)
    frag += pattern("fragmented part " + std::to_string(i), 2 * g.cluster, g.cluster);
  frag += pattern("fragmented tail", 10 * g.cluster, g.cluster);
  EXPECT_TRUE(cat("162") == frag) << "fragmented/fragmented.bin differs";

  // Holes read back as zero bytes. On the first image this adds up to 65536 + 20971520 + 65536 +
  // 20971520 + 4096 = 42078208 bytes.
  std::string sparse = pattern("sparse head", 65536) + std::string(g.hole, '\0') +
                       pattern("sparse middle", 65536) + std::string(g.hole, '\0') +
                       pattern("sparse tail", 4096);
  EXPECT_TRUE(cat("144") == sparse) << "sparse/sparse.bin differs";
  EXPECT_TRUE(cat("145") == std::string(1 << 20, '\0')) << "sparse/allhole.bin differs";

  std::string runs;
  // 200 pieces with a hole of one cluster between neighbours make 399 clusters, or 1634304 bytes
  // when a cluster is 4096.
  for (size_t i = 0; i < 200; ++i) {
    if (i) runs += std::string(g.cluster, '\0');
    runs += scatterpiece("many runs", i, g.cluster);
  }
  EXPECT_TRUE(cat("146") == runs) << "sparse/many runs.bin differs";
}

INSTANTIATE_TEST_SUITE_P(images, fixtureimage, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // googletest allows only letters, digits and underscores in these
                           // names, so "fixture-512" becomes "fixture_512".
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// --- hostile names and the sample volume -----------------------------------------------------

TEST(hostileimage, DeletedFilesWithUnsafeNames) {
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit (fls, icat) is not installed";
  std::string why;
  std::string image = fixtures::image("hostile", &why);
  if (image.empty()) NV_MISSING() << why;
  std::vector<oracle::entry> all;
  ASSERT_TRUE(oracle::fls(image, false, all, &why)) << why;
  std::map<std::string, oracle::entry> byname;
  for (const auto& e : all) byname[e.path] = e;

  // fls shows a control character as '^', so "line^break.txt" has a newline in its real name. A
  // slash inside a name is printed as it is: "slash/in/name.txt" is one name, not a file in two
  // folders. The two a.txt files share a name but must keep separate records and contents.
  struct {
    const char* path;
    uint64_t record;
    const char* content;
  } cases[] = {
      {"hostile/back\\slash.txt", 66, "backslash\n"},
      {"hostile/..\\..\\escape.txt", 67, "dots and backslashes\n"},
      {"hostile/ctl^name^.txt", 68, "control characters\n"},
      {"hostile/line^break.txt", 69, "a newline in the name\n"},
      {"hostile/tab^name.txt", 70, "a tab in the name\n"},
      {"hostile/..", 72, "named dot dot\n"},
      {"hostile/.", 73, "named dot\n"},
      {"hostile/slash/in/name.txt", 74, "a slash in the name\n"},
      {"hostile//tmp/nv_escape.txt", 75, "an absolute path as a name\n"},
      {"one/a.txt", 80, "a.txt from folder one\n"},
      {"two/a.txt", 82, "a.txt from folder two\n"},
  };
  for (const auto& c : cases) {
    auto it = byname.find(c.path);
    ASSERT_NE(it, byname.end()) << c.path;
    EXPECT_EQ(it->second.record, c.record) << c.path;
    EXPECT_TRUE(it->second.deleted) << c.path;
    std::string data;
    ASSERT_TRUE(oracle::icat(image, c.record, data, &why)) << why;
    EXPECT_EQ(data, c.content) << c.path;
  }
  // 100 times U+9577 and ".txt": 304 bytes in UTF-8, over NAME_MAX. fls cuts such a name
  // near 256 bytes, so it is found by its record.
  bool found = false;
  for (const auto& e : all) {
    if (e.record != 78) continue;
    found = true;
    EXPECT_TRUE(e.deleted);
    // The escapes are U+9577 twice, three bytes each. Only the start is compared, since the end of
    // the name may be cut.
    EXPECT_EQ(e.path.rfind("hostile/\xE9\x95\xB7\xE9\x95\xB7", 0), 0u) << e.path;
  }
  EXPECT_TRUE(found);
  std::string data;
  ASSERT_TRUE(oracle::icat(image, 78, data, &why)) << why;
  EXPECT_EQ(data, "a name over 255 bytes in UTF-8\n");
  // A live file in the same listing shows that the deleted mark is not simply set on everything.
  EXPECT_FALSE(byname.at("keep.txt").deleted);
}

TEST(sampleimage, RealisticTreeWithDeletedFiles) {
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit (fls, icat) is not installed";
  std::string why;
  std::string image = fixtures::image("sample", &why);
  if (image.empty()) NV_MISSING() << why;
  std::vector<oracle::entry> all;
  ASSERT_TRUE(oracle::fls(image, false, all, &why)) << why;

  size_t files = 0, deleted = 0;
  // Zero can mean "not found" because MFT record 0 is the $MFT itself, never a user's file.
  uint64_t recipe = 0;
  for (const auto& e : all) {
    // Leaves out the NTFS metadata files and $OrphanFiles, whose paths start with '$'. path[0]
    // exists because parseline() rejects an empty path.
    if (e.directory || e.stream || e.path[0] == '$') continue;
    if (!e.deleted) {
      ++files;
      continue;
    }
    ++deleted;
    if (e.path == "Users/alice/Documents/Secret recipe.txt") recipe = e.record;
  }
  EXPECT_EQ(files, 231u);
  EXPECT_EQ(deleted, 37u);

  // A content search for "nebula" finds six files. One tsk_recover run exports them all
  // (an icat per file would take seconds).
  if (command::exists("tsk_recover")) {
    // A writable array, since mkdtemp replaces the X's in place with the name it chose.
    char dir[] = "/tmp/nvsample.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out;
    // With -a only allocated files are exported, so deleted files cannot add to the set below.
    EXPECT_EQ(command::run({"tsk_recover", "-a", image, dir}, &out), 0);
    std::set<std::string> nebula;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path(), std::ios::binary);
      // The extra parentheses around the first argument keep this from being parsed as a function
      // declaration.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Removing strlen(dir) + 1 characters drops the folder and its slash, which leaves the path
      // as it is on the volume.
      if (text.find("nebula") != std::string::npos)
        nebula.insert(f.path().string().substr(strlen(dir) + 1));
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(
        nebula,
        (std::set<std::string>{
            "Documents/Notes/meeting notes week 07.md", "Projects/stargazer/README.md",
            "Projects/stargazer/data/messier.csv", "Projects/stargazer/docs/design.md",
            "Users/alice/Desktop/Project ideas.txt", "Users/bob/Documents/thesis/chapter-3.md"}));
  }
  // The recipe is a deleted file, so it is read by the record found in the listing. Stopping here
  // keeps icat from being asked for record 0.
  ASSERT_NE(recipe, 0u);
  std::string data;
  ASSERT_TRUE(oracle::icat(image, recipe, data, &why)) << why;
  EXPECT_NE(data.find("Grandma Rosa's secret lemon cake"), std::string::npos);
  EXPECT_NE(data.find("lavender honey"), std::string::npos);
}

}  // namespace
