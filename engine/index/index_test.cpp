// The index manager on a copy of the journal image, with real SQLite files: what a build
// leaves when it does not finish, how a journal buffer changes the rows, and when an index
// that no longer matches its journal is built again.
#include "engine/index/index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ntfs/boot.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/mft.h"
#include "engine/ntfs/volume.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;
using ntfs::journal::usnrecord;
namespace reason = ntfs::journal::reason;

namespace {

// C: is a copy of the journal image; the index folder and the log are the test's own.
class indexmanager : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nvindex." + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ix");
    fs::permissions(dir_ / "ix", fs::perms::owner_all, fs::perm_options::replace);
    std::string why;
    const std::string image = fixtures::image("journal", &why);
    ASSERT_FALSE(image.empty()) << why;
    fs::copy_file(image, dir_ / "c.ntfs");
    settings("\"IndexLocation\"=\"" + (dir_ / "ix").string() + "/\"\n");
    volumes::init();
    ntfs::init();
    serial_ = ntfs::driveserial(u"C:");
    ASSERT_NE(serial_, 0u);
    file_ = dir_ / "ix" / (hex(serial_) + ".db");
  }
  void TearDown() override {
    indexes::deinit();
    ntfs::journal::deinit();
    logclose();
    unsetenv("NUVREL_HKLM");
    registry::reload();
    fs::remove_all(dir_);
  }

  void settings(const std::string& lines) {
    std::ofstream reg(dir_ / "hklm.reg");
    reg << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
           "\"log to file\"=\"yes\"\n\"logfile\"=\""
        << (dir_ / "nv.log").string() << "\"\n\"JournalPollInterval\"=dword:00ffffff\n"
        << lines
        << "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
           "\"C:\"=\""
        << (dir_ / "c.ntfs").string() << "\"\n";
    reg.close();
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    loginit();
  }

  static std::string hex(uint64_t v) {
    std::ostringstream o;
    o << std::hex << v;
    return o.str();
  }

  std::string log() const {
    std::ifstream f(dir_ / "nv.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Builds C:'s index with the given rows as the whole enumeration; complete says whether the
  // enumeration went through.
  bool build(const std::vector<indexentry>& rows, bool complete) {
    volumeptr source = opensource((dir_ / "c.ntfs").string());
    std::optional<ntfsgeometry> g = parsebootsector(readbootsector(source.get()));
    if (!g) return false;
    ntfsvolume v(*g, source.get(), u"C:");
    if (!v.load().ok()) return false;
    const bool built = indexes::build(v, [&] {
      for (const indexentry& r : rows)
        indexes::addentry(nullptr, serial_, int64_t(r.reference), int64_t(r.parent),
                          int64_t(r.lastmodified), 0, r.name, int64_t(r.size));
      return complete;
    });
    v.release();
    return built;
  }

  // The rows of the index file, read beside the service, as "reference parent name".
  std::vector<std::string> filerows() const {
    std::vector<std::string> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
      sqlite3_exec(
          c, "SELECT reference || ' ' || parent || ' ' || name FROM file ORDER BY reference",
          [](void* o, int, char** v, char**) {
            static_cast<std::vector<std::string>*>(o)->push_back(v[0]);
            return 0;
          },
          &out, nullptr);
    sqlite3_close(c);
    return out;
  }

  int64_t stored(const char* sql) const {
    int64_t value = -1;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      sqlite3_exec(
          c, sql,
          [](void* o, int, char** v, char**) {
            *static_cast<int64_t*>(o) = v[0] ? std::stoll(v[0]) : -1;
            return 0;
          },
          &value, nullptr);
    sqlite3_close(c);
    return value;
  }

  fs::path dir_, file_;
  uint64_t serial_ = 0;
};

const std::vector<indexentry> startrows = {
    {40, 5, 1, 10, u"docs"},
    {41, 40, 2, 20, u"report.txt"},
    {42, 5, 3, 30, u"photos"},
};

TEST_F(indexmanager, aBuildThatDoesNotFinishLeavesNoIndex) {
  indexes::init();
  EXPECT_FALSE(build(startrows, /*complete=*/false));
  EXPECT_FALSE(fs::exists(file_)) << "a partial index must not be taken for a whole one";
  EXPECT_EQ(indexes::lookup(serial_), nullptr);
  EXPECT_NE(log().find("did not finish"), std::string::npos) << log();

  ASSERT_TRUE(build(startrows, true)) << log();
  EXPECT_EQ(filerows(), (std::vector<std::string>{"40 5 docs", "41 40 report.txt", "42 5 photos"}));
  EXPECT_EQ(fs::status(file_).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none)
      << "the index lists every name: only the service reads it";
  EXPECT_FALSE(build(startrows, true)) << "an open index is not built again";
}

TEST_F(indexmanager, aJournalBufferIsAppliedWholeWithItsPosition) {
  indexes::init();
  ASSERT_TRUE(build(startrows, true));
  const auto record = [](uint64_t ref, uint64_t parent, uint32_t why, std::u16string name) {
    usnrecord r;
    r.reference = ref | (uint64_t{7} << 48);  // a sequence number above the record number
    r.parent = parent | (uint64_t{3} << 48);
    r.reason = why;
    r.name = std::move(name);
    return r;
  };
  const std::string name = hex(serial_) + ".db-journal";
  const std::u16string own(name.begin(), name.end());
  indexes::syncindex(serial_, {record(60, 5, reason::filecreate | reason::close, own)}, 5000);
  EXPECT_NE(stored("SELECT maxusn FROM usn"), 5000)
      << "the rollback journal's own records are not applied";

  indexes::syncindex(
      serial_,
      {record(50, 40, reason::filecreate | reason::filedelete, u"brief it's.txt"),  // a creation
       record(41, 40, reason::renameoldname, u"report.txt"),
       record(41, 42, reason::renamenewname, u"moved.txt"),  // moved to photos
       record(42, 5, reason::dataextend, u"photos"),
       record(40, 5, reason::filedelete | reason::close, u"docs"),
       record(41, 42, reason::filecreate | reason::renamenewname, u"ignored.txt")},
      6000);
  EXPECT_EQ(filerows(),
            (std::vector<std::string>{"41 42 moved.txt", "42 5 photos", "50 40 brief it's.txt"}));
  EXPECT_EQ(stored("SELECT maxusn FROM usn"), 6000) << log();
  std::shared_ptr<indexes::openindex> ix = indexes::lookup(serial_);
  ASSERT_TRUE(ix);
  ix->names.read([](const indexes::nametable::snapshot& s) {
    ASSERT_TRUE(s.find(41));
    EXPECT_EQ(s.name(*s.find(41)), "moved.txt");
    EXPECT_EQ(s.find(41)->parent, 42u);
    EXPECT_FALSE(s.find(40));
    EXPECT_EQ(s.name(*s.find(50)), "brief it's.txt");
  });
}

// An index whose journal was created again, or that stored a position the journal no longer
// holds, is built again at the next start; one that still matches is opened as it is.
TEST_F(indexmanager, anIndexThatNoLongerMatchesItsJournalIsRebuilt) {
  struct {
    const char* change;
    bool rebuilt;
  } const cases[] = {
      {"", false},
      {"UPDATE journal SET id = id + 1", true},
      {"UPDATE usn SET maxusn = -8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    indexes::init();
    ASSERT_TRUE(build(startrows, true)) << log();
    indexes::deinit();
    ntfs::journal::deinit();
    if (*c.change) stored(c.change);
    std::vector<std::u16string> rebuilds;
    indexes::init([&](std::u16string_view drive) { rebuilds.emplace_back(drive); });
    EXPECT_EQ(rebuilds.size(), c.rebuilt ? 1u : 0u) << log();
    EXPECT_EQ(fs::exists(file_), !c.rebuilt);
    EXPECT_EQ(indexes::lookup(serial_) != nullptr, !c.rebuilt);
    indexes::deinit();
    ntfs::journal::deinit();
    fs::remove(file_);
  }
}

TEST_F(indexmanager, aFolderOthersMayWriteIsNotUsed) {
  fs::permissions(dir_ / "ix", fs::perms::all, fs::perm_options::replace);
  indexes::init();
  EXPECT_FALSE(build(startrows, true));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_NE(log().find("not a folder that only the service may write"), std::string::npos);
}

}  // namespace
