// Recovery through the real service and client: the bytes must be what The Sleuth Kit reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "rpc/searchservice.h"
#include "tests/support/command.h"
#include "tests/support/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;

using fixtures::readfile;

// Collects what recover streams back.
struct receiver : searchservice::routines {
  bool onrecovered(std::span<const uint8_t> data, int32_t more, uint64_t context) override {
    if (ended) ++afterend;
    if (context != 77) badcontext = true;
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    largest = std::max(largest, data.size());
    ++calls;
    if (!more) ended = true;
    return true;
  }
  std::string bytes;
  size_t largest = 0;
  int calls = 0, afterend = 0;
  bool ended = false, badcontext = false;
};

class recovere2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    for (const char* name : {"fixture", "fixture-1k", "fixture-64k", "hostile", "compressed"}) {
      std::string image = fixtures::image(name, &why);
      if (image.empty()) {
        skip_ = "fixture images unavailable: " + why;
        return;
      }
      images_[name] = image;
    }
    // F: no NTFS boot sector; G: the fixture cut inside its $MFT (at record 179), T: before it.
    const std::string noboot = fixtures::zeros(1 << 20, &why);
    const std::string cutinside = fixtures::truncated("fixture", 200000, &why);
    const std::string cutbefore = fixtures::truncated("fixture", 16000, &why);
    if (noboot.empty() || cutinside.empty() || cutbefore.empty()) {
      skip_ = "images unavailable: " + why;
      return;
    }
    std::map<std::string, std::string> drives = {{"C:", images_["fixture"]},
                                                 {"K:", images_["fixture-1k"]},
                                                 {"L:", images_["fixture-64k"]},
                                                 {"H:", images_["hostile"]},
                                                 {"Z:", images_["compressed"]},
                                                 {"F:", noboot},
                                                 {"G:", cutinside},
                                                 {"T:", cutbefore}};
    // S: the fixture with two files made holes: one-cluster.bin (140) of 1 TiB, allhole.bin
    // (145) of 2^62 bytes.
    const std::string source = fixtures::sourcedir();
    fs::path sparse = fs::temp_directory_path() / ("nvsparse." + std::to_string(getpid()) + ".img");
    std::error_code ec;
    if (command::exists("python3") &&
        fs::copy_file(images_["fixture"], sparse, fs::copy_options::overwrite_existing, ec)) {
      std::string tool = source + "/tools/imagetool.py";
      if (command::run({"python3", tool, "hole", sparse.string(), "140", "268435456"}, nullptr) ==
              0 &&
          command::run({"python3", tool, "hole", sparse.string(), "145", "1125899906842624"},
                       nullptr) == 0) {
        sparse_ = sparse.string();
        drives["S:"] = sparse_;
      }
    }
    // B: the fixture with the second half of gone-big.bin (155) beyond the volume; E: with
    // nonresident.bin (141) encrypted by its file attributes, one-cluster.bin (140) by its
    // $DATA header.
    fs::path beyond = fs::temp_directory_path() / ("nvbeyond." + std::to_string(getpid()) + ".img");
    fs::path encrypted = fs::temp_directory_path() / ("nvefs." + std::to_string(getpid()) + ".img");
    if (command::exists("python3") &&
        fs::copy_file(images_["fixture"], beyond, fs::copy_options::overwrite_existing, ec) &&
        fs::copy_file(images_["fixture"], encrypted, fs::copy_options::overwrite_existing, ec)) {
      std::string tool = source + "/tools/imagetool.py";
      if (command::run({"python3", tool, "beyond", beyond.string(), "155"}, nullptr) == 0 &&
          command::run({"python3", tool, "encrypt", encrypted.string(), "141", "standard"},
                       nullptr) == 0 &&
          command::run({"python3", tool, "encrypt", encrypted.string(), "140", "data"}, nullptr) ==
              0) {
        patched_ = {beyond.string(), encrypted.string()};
        drives["B:"] = beyond.string();
        drives["E:"] = encrypted.string();
      }
    }
    engine_ = new running::engine;
    if (!engine_->start(drives, "", &why)) skip_ = "nvengine did not start: " + why;
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    std::error_code ec;
    if (!sparse_.empty()) fs::remove(sparse_, ec);
    for (const std::string& p : patched_) fs::remove(p, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) NV_MISSING() << skip_;
  }
  static inline std::map<std::string, std::string> images_;
  static inline std::string skip_;
  static inline std::string sparse_;                // the image of S:, when it could be made
  static inline std::vector<std::string> patched_;  // the images of B: and E:, when made
  static inline running::engine* engine_ = nullptr;
};

// nvfind under a time limit: a recovery that loops shows up as a failure, not as a stuck run.
std::vector<std::string> limited(std::vector<std::string> more = {}) {
  std::vector<std::string> prefix = {"timeout", "-s", "KILL", "60"};
  prefix.insert(prefix.end(), more.begin(), more.end());
  return prefix;
}

// Every file of each image, deleted or not, comes back byte for byte as icat reads it.
TEST_F(recovere2e, EveryFileMatchesIcat) {
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit is not installed";
  searchservice::client client(engine_->endpoint());
  for (const auto& [drive, name] : std::map<std::u16string, std::string>{
           {u"C:", "fixture"}, {u"K:\\", "fixture-1k"}, {u"L:\\x", "fixture-64k"}}) {
    std::vector<oracle::entry> entries;
    ASSERT_TRUE(oracle::fls(images_[name], false, entries));
    std::set<uint64_t> done;
    int checked = 0;
    for (const auto& e : entries) {
      if (e.directory || e.stream || e.record < 24 || !done.insert(e.record).second) continue;
      if (e.path.find("$OrphanFiles") != std::string::npos) continue;
      std::string want;
      ASSERT_TRUE(oracle::icat(images_[name], e.record, want)) << e.path;
      receiver r;
      int32_t result = -1;
      ASSERT_EQ(client.recover(drive, int64_t(e.record), 77, r, result), 0u) << e.path;
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(r.ended) << name << " " << e.path;
      EXPECT_EQ(r.afterend, 0);
      EXPECT_FALSE(r.badcontext);
      EXPECT_LE(r.largest, size_t(16) << 20);
      ASSERT_EQ(r.bytes.size(), want.size()) << name << " " << e.record << " " << e.path;
      EXPECT_TRUE(r.bytes == want) << name << " " << e.record << " " << e.path;
      ++checked;
    }
    EXPECT_GT(checked, 60) << name;  // every file the image holds, deleted ones too
  }
}

TEST_F(recovere2e, RefusalsAndNothingToRecover) {
  searchservice::client client(engine_->endpoint());
  // Every check comes before the first callback: a refused recovery sends nothing, and its
  // result says why, with the reason in the log.
  struct {
    std::u16string drive;
    int64_t entry;
    int32_t result;
    bool callbacks;
    const char* logged;
  } cases[] = {
      {u"", 64, 2, false, "result 2: not a drive"},
      {u"C", 64, 2, false, "result 2: not a drive"},
      {u"CC:", 64, 2, false, "result 2: not a drive"},
      {u"Q:", 64, 3, false, "result 3: no such drive"},
      {u"C:", 1 << 30, 5, false, "result 5: record 1073741824 is past the end of the $MFT"},
      {u"C:", -1, 5, false, "result 5: record -1 is past the end of the $MFT"},
      {u"C:", 5, 6, false, "result 6: record 5 is a folder"},  // the root folder
      {u"F:", 64, 4, false, "result 4: not an NTFS volume"},
      {u"T:", 64, 4, false, "result 4: the $MFT lies past the end of the source"},
      {u"G:", 190, 4, false, "result 4: record 190 lies past the end of the source"},
      {u"G:", 24, 0, true, nullptr},   // inside what was kept of the cut volume
      {u"c:", 139, 0, true, nullptr},  // an empty file: only the end marker
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.drive.begin(), c.drive.end()) + " " + std::to_string(c.entry));
    receiver r;
    int32_t result = -1;
    ASSERT_EQ(client.recover(c.drive, c.entry, 77, r, result), 0u);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(r.calls > 0, c.callbacks);
    if (c.callbacks) {
      EXPECT_TRUE(r.ended);
    }
    if (c.logged) {
      EXPECT_NE(engine_->log().find(c.logged), std::string::npos);
    }
  }
  receiver empty;
  int32_t emptyresult = -1;
  ASSERT_EQ(client.recover(u"C:", 139, 77, empty, emptyresult), 0u);
  EXPECT_EQ(empty.bytes, "");
  if (geteuid() != 0 || !command::exists("setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  std::string out, err;
  std::string target = "/tmp/nvrecover-refused." + std::to_string(getpid());
  EXPECT_EQ(engine_->nvfind({"--recover", "C:", "64", target}, &out, &err,
                            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
            2);
  EXPECT_NE(err.find("access denied"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(target));  // removed again: it was nvfind's own new file
  EXPECT_NE(engine_->log().find("nuvrel::roc::recover:\n  drive: C:\n  entry: 40"),
            std::string::npos);
}

TEST_F(recovere2e, RecoverToKeepsHostileNamesInsideTheFolder) {
  fs::path dir = fs::temp_directory_path() / ("nvrecoverto." + std::to_string(getpid()));
  fs::path into = dir / "into";
  fs::create_directories(into);
  std::ofstream(into / "a.txt") << "the user's own file";
  std::ofstream(dir / "escape.txt") << "outside";
  auto before = readfile(dir / "escape.txt");

  std::string out, err;
  int code = engine_->nvfind({"-d", "-q", "H:", "--recover-to", into.string()}, &out, &err);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(readfile(into / "a.txt"), "the user's own file");
  EXPECT_EQ(readfile(dir / "escape.txt"), before);
  EXPECT_FALSE(fs::exists("/tmp/nv_escape.txt"));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_TRUE(e.path() == into || e.path() == dir / "escape.txt") << e.path();

  // every deleted file of the image arrived, each in a file of its own, flat in the folder
  std::map<std::string, std::string> got;
  for (const auto& e : fs::directory_iterator(into)) {
    EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << e.path();
    got[e.path().filename().string()] = readfile(e.path());
  }
  std::multiset<std::string> contents;
  for (const auto& [n, c] : got)
    if (n != "a.txt") contents.insert(c);
  for (const char* want :
       {"backslash\n", "dots and backslashes\n", "control characters\n", "named dot dot\n",
        "named dot\n", "a slash in the name\n", "an absolute path as a name\n",
        "in a folder named dot dot\n", "a name over 255 bytes in UTF-8\n",
        "a.txt from folder one\n", "a.txt from folder two\n"})
    EXPECT_EQ(contents.count(want), 1u) << want;
  EXPECT_EQ(got.count("_.."), 1u);
  EXPECT_EQ(got.count("_."), 1u);
  EXPECT_EQ(got.count("a (1).txt") + got.count("a (2).txt"), 2u);
  EXPECT_NE(err.find("files recovered"), std::string::npos) << err;
  fs::remove_all(dir);
}

// Holes travel as counts and nvfind seeks over them: a recovered sparse file is sparse, of the
// original's size, and its bytes are what icat reads.
TEST_F(recovere2e, SparseFilesComeBackSparse) {
  struct folder {
    fs::path path = fs::temp_directory_path() / ("nvsparseout." + std::to_string(getpid()));
    folder() { fs::create_directories(path); }
    ~folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  struct kase {
    const char* drive;
    const char* entry;
    uint64_t size;
    uint64_t blocks;    // at most this many 512-byte blocks allocated
    const char* image;  // compared with icat of this image; null: too large to compare
  } cases[] = {
      // sparse.bin: 132 KiB of data around two 20 MiB holes
      {"C:", "144", 42078208, (1 << 20) / 512, "fixture"},
      {"S:", "140", uint64_t{1} << 40, 0, nullptr},  // 1 TiB, all hole
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.entry);
    if (std::string(k.drive) == "S:" && sparse_.empty()) continue;
    fs::path out = dir.path / k.entry;
    std::string o, err;
    ASSERT_EQ(engine_->nvfind({"--recover", k.drive, k.entry, out.string()}, &o, &err, limited()),
              0)
        << err;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), k.size);
    EXPECT_LE(uint64_t(st.st_blocks), k.blocks);
    if (k.image && oracle::available()) {
      std::string want;
      ASSERT_TRUE(oracle::icat(images_[k.image], std::stoull(k.entry), want));
      EXPECT_TRUE(readfile(out) == want);
    }
  }
  if (sparse_.empty()) NV_MISSING() << "python3 missing: no image with huge holes";
}

std::vector<std::string> sortedlines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  std::sort(v.begin(), v.end());
  return v;
}

// Compressed files (Z: holds them, see tests/data/README.md) are searched by their content,
// texts across compression units included, and come back as icat reads them: through
// --recover, the deleted one through --recover-to as well, holes kept as holes.
TEST_F(recovere2e, CompressedFilesAreSearchedAndRecoveredAsIcatReadsThem) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } searches[] = {
      {{"-c", "needle-compress", "Z:"}, {"Z:\\Z\\big.txt"}},
      {{"-c", "needle-compress line 0018732", "Z:"}, {"Z:\\Z\\big.txt"}},  // the last unit
      {{"-c", "spanning-needle-0-1", "Z:"}, {"Z:\\Z\\span.txt"}},
      {{"-c", "spanning-needle-2-3", "Z:"}, {"Z:\\Z\\span.txt"}},
      {{"-c", "holes-needle-4-5", "Z:"}, {"Z:\\Z\\holes.bin"}},
      {{"-c", "holes unit 4 line 0001700", "Z:"}, {"Z:\\Z\\holes.bin"}},
      {{"-c", "sparse compressed line 0000300", "Z:"}, {"Z:\\Z\\sparse.bin"}},
      {{"-c", "compressed line", "Z:"}, {"Z:\\Z\\sparse.bin"}},  // gone.txt is deleted
      {{"-d", "-c", "gone-needle", "Z:"}, {"Z:\\Z\\gone.txt"}},
  };
  for (const auto& c : searches) {
    std::string out, err;
    EXPECT_EQ(engine_->nvfind(c.args, &out, &err, limited()), 0) << c.args[1] << err;
    EXPECT_EQ(sortedlines(out), c.want) << c.args[1];
  }
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit is not installed";
  struct folder {
    fs::path path = fs::temp_directory_path() / ("nvcompressed." + std::to_string(getpid()));
    folder() { fs::create_directories(path / "to"); }
    ~folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  struct {
    const char* entry;
    uint64_t blocks;  // at most this many 512-byte blocks allocated; 0: not checked
  } files[] = {{"64", 0},
               {"66", 0},
               {"67", 0},
               {"68", 0},
               {"69", 0},
               {"70", 100 << 10 >> 9},  // 64 KiB of data in 1 MiB
               {"71", 400 << 10 >> 9},  // three holes of 64 KiB and more
               {"72", 0}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.entry);
    std::string want;
    ASSERT_TRUE(oracle::icat(images_["compressed"], std::stoull(f.entry), want));
    fs::path out = dir.path / f.entry;
    std::string o, err;
    ASSERT_EQ(engine_->nvfind({"--recover", "Z:", f.entry, out.string()}, &o, &err, limited()), 0)
        << err;
    EXPECT_EQ(fs::file_size(out), want.size());
    EXPECT_TRUE(readfile(out) == want);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    if (f.blocks) {
      EXPECT_LE(uint64_t(st.st_blocks), f.blocks);
    }
  }
  std::string o, err, want;
  ASSERT_EQ(engine_->nvfind({"-d", "-q", "Z:", "--recover-to", (dir.path / "to").string()}, &o,
                            &err, limited()),
            0)
      << err;
  ASSERT_TRUE(oracle::icat(images_["compressed"], 72, want));
  EXPECT_TRUE(readfile(dir.path / "to" / "gone.txt") == want);
}

// A size the file system cannot hold (the limit set low here, so that the test does not depend
// on the file system's own): one line saying why, no file left behind, exit 2, within seconds.
TEST_F(recovere2e, AnImpossibleSizeFailsCleanly) {
  if (sparse_.empty()) NV_MISSING() << "python3 missing: no image with huge holes";
  if (!command::exists("prlimit")) NV_MISSING() << "prlimit is not installed";
  fs::path out = fs::temp_directory_path() / ("nvhuge." + std::to_string(getpid()));
  std::string o, err;
  EXPECT_EQ(engine_->nvfind({"--recover", "S:", "145", out.string()}, &o, &err,
                            limited({"prlimit", "--fsize=1073741824"})),
            2);
  EXPECT_NE(err.find("cannot make the file 4611686018427387904 bytes long: File too large"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(out));
  // The service is still there and still serves.
  receiver r;
  int32_t result = -1;
  searchservice::client client(engine_->endpoint());
  ASSERT_EQ(client.recover(u"C:", 64, 77, r, result), 0u);
  EXPECT_EQ(r.bytes, "Nuvrel NTFS reader fixture.\n");
}

// A recovery that could not read every byte says so: a distinct result with the bytes and the
// reason, what could be read in place and the rest as holes; nvfind exits 2 with one line and
// removes the file unless --keep-partial keeps it.
TEST_F(recovere2e, AShortReadIsNotASuccess) {
  if (patched_.empty()) NV_MISSING() << "python3 missing: no patched images";
  const std::string first = fixtures::pattern("gone big", 32768);
  searchservice::client client(engine_->endpoint());
  receiver r;
  int32_t result = -1;
  searchservice::procedures::recoverreport report;
  ASSERT_EQ(client.recoverfile(u"B:", 155, 77, 0, r, result, report), 0u);
  EXPECT_EQ(result, searchservice::resultincomplete);
  EXPECT_EQ(report.lost, 32768u);
  EXPECT_EQ(report.reason, u"a data run lies beyond the end of the volume");
  EXPECT_TRUE(r.ended);
  ASSERT_EQ(r.bytes.size(), 65536u);
  EXPECT_TRUE(r.bytes.substr(0, 32768) == first);
  EXPECT_EQ(r.bytes.substr(32768), std::string(32768, '\0'));
  // A 1.1 client's call fails the same way: it cannot be told the bytes, but not success.
  receiver old;
  ASSERT_EQ(client.recover(u"B:", 155, 77, old, result), 0u);
  EXPECT_EQ(result, searchservice::resultincomplete);

  fs::path out = fs::temp_directory_path() / ("nvpartial." + std::to_string(getpid()));
  std::string o, err;
  EXPECT_EQ(engine_->nvfind({"--recover", "B:", "155", out.string()}, &o, &err, limited()), 2);
  EXPECT_EQ(err,
            "nvfind: 32768 of 65536 bytes of record 155 of B: could not be read (a data run "
            "lies beyond the end of the volume); " +
                out.string() + " removed (--keep-partial keeps what could be read)\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(engine_->nvfind({"--recover", "B:", "155", out.string(), "--keep-partial"}, &o, &err,
                            limited()),
            2);
  EXPECT_NE(err.find("could not be read"), std::string::npos) << err;
  EXPECT_TRUE(readfile(out) == first + std::string(32768, '\0'));
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_LE(uint64_t(st.st_blocks) * 512, 32768u + 4096u);  // the lost half is a hole
  fs::remove(out);

  // Among others: the partial one counts as failed and is gone, the rest arrive.
  fs::path dir = fs::temp_directory_path() / ("nvpartialto." + std::to_string(getpid()));
  fs::create_directories(dir);
  EXPECT_EQ(engine_->nvfind({"-d", "-q", "B:\\deleted", "--recover-to", dir.string()}, &o, &err,
                            limited()),
            2);
  EXPECT_NE(err.find("gone-big.bin: 32768 of 65536 bytes"), std::string::npos) << err;
  EXPECT_NE(err.find(", 1 failed"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "gone-big.bin"));
  EXPECT_EQ(readfile(dir / "gone.txt"), "deleted resident content\n");
  fs::remove_all(dir);
}

// An encrypted file's clusters are ciphertext: refused with the reason, unless raw is asked for.
TEST_F(recovere2e, EncryptedFilesNeedRaw) {
  if (patched_.empty()) NV_MISSING() << "python3 missing: no patched images";
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit is not installed";
  searchservice::client client(engine_->endpoint());
  for (int64_t entry : {141, 140}) {
    SCOPED_TRACE(entry);
    std::string want;
    ASSERT_TRUE(oracle::icat(images_["fixture"], uint64_t(entry), want));
    receiver r;
    int32_t result = -1;
    searchservice::procedures::recoverreport report;
    ASSERT_EQ(client.recoverfile(u"E:", entry, 77, 0, r, result, report), 0u);
    EXPECT_EQ(result, searchservice::resultencrypted);
    EXPECT_EQ(r.calls, 0);
    EXPECT_NE(report.reason.find(u"ciphertext"), std::u16string::npos);
    receiver raw;
    ASSERT_EQ(client.recoverfile(u"E:", entry, 77, searchservice::recoverraw, raw, result, report),
              0u);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(raw.bytes == want);

    fs::path out = fs::temp_directory_path() / ("nvefs." + std::to_string(getpid()));
    std::string o, err;
    EXPECT_EQ(engine_->nvfind({"--recover", "E:", std::to_string(entry), out.string()}, &o, &err),
              2);
    EXPECT_NE(err.find("is encrypted: its clusters hold ciphertext (--raw recovers them"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(engine_->nvfind({"--recover", "E:", std::to_string(entry), out.string(), "--raw"}, &o,
                              &err),
              0)
        << err;
    EXPECT_TRUE(readfile(out) == want);
    fs::remove(out);
  }
}

// A content search over a volume whose files claim exabytes ends, and finds nothing there.
TEST_F(recovere2e, ContentSearchOverHugeHolesEnds) {
  if (sparse_.empty()) NV_MISSING() << "python3 missing: no image with huge holes";
  std::string o, err;
  EXPECT_EQ(engine_->nvfind({"-c", "one cluster block", "S:"}, &o, &err, limited()), 1) << err;
  EXPECT_EQ(o, "");
}

}  // namespace
