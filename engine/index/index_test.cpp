// The index manager on a copy of the journal image, with real SQLite files: what a build
// leaves when it does not finish, how a journal buffer changes the rows, and when an index
// that no longer matches its journal is built again.
#include "engine/index/index.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/index/indexfixture_test.h"

namespace indexes {

using journal::usnrecord;
namespace reason = journal::reason;

namespace {

class indexmanager : public indexedvolume {
 protected:
  // Refreshes C:'s index with the given rows and other names as the whole enumeration.
  bool refresh(const std::vector<indexentry>& rows,
               const std::vector<std::pair<uint64_t, std::u16string>>& aliases) {
    return onvolume([&](ntfs::ntfsvolume& v) {
      return indexes::refresh(v, [&] {
               for (const indexentry& r : rows)
                 indexes::addentry(nullptr, serial_, int64_t(r.reference), int64_t(r.parent),
                                   int64_t(r.lastmodified), 0, r.name, int64_t(r.size));
               for (const auto& [reference, name] : aliases)
                 indexes::addalias(serial_, int64_t(reference), 5, name);
               return status::fine();
             }) == indexes::built::built;
    });
  }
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

// A build cut short by the end of its process (a crash, a kill) leaves no file under the
// index's name, which a start would take for an index: a new index takes its name once whole.
TEST_F(indexmanager, aBuildCutShortByItsProcessEndingLeavesNoIndexFile) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a fork of a process that has threads";
#endif
#endif
  indexes::init();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ntfs::volumeptr source = ntfs::opensource((dir_ / "c.ntfs").string()).reader;
    std::optional<ntfs::ntfsgeometry> g = ntfs::parsebootsector(ntfs::readbootsector(source.get()));
    if (!g) _exit(2);
    ntfs::ntfsvolume v(*g, source.get(), u"C:");
    if (!v.load().ok()) _exit(2);
    indexes::build(v, [&] {
      for (const indexentry& r : startrows)
        indexes::addentry(nullptr, serial_, int64_t(r.reference), int64_t(r.parent),
                          int64_t(r.lastmodified), 0, r.name, int64_t(r.size));
      _exit(7);  // half-way through, as a killed service
      return true;
    });
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_FALSE(fs::exists(file_)) << "an unfinished build under the index's own name";

  indexes::deinit();
  indexes::init();  // the next start
  EXPECT_EQ(indexes::lookup(serial_), nullptr);
  ASSERT_TRUE(build(startrows, true)) << log();
  EXPECT_EQ(filerows().size(), startrows.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "ix"), fs::directory_iterator()), 1)
      << "what the cut build left is gone";
}

// The rows of a build reach the name table and the file in record order, whatever order the
// enumeration hands them over in; of two rows of one record the first stays in both, and a
// record's other names follow it.
TEST_F(indexmanager, aBuildKeepsMemoryAndFileAlikeWhateverTheOrderOfItsRows) {
  indexes::init();
  const std::vector<indexentry> rows = {
      {44, 5, 1, 10, u"zeta"},
      {43, 5, 2, 20, u"alpha.txt"},
      {44, 5, 3, 30, u"second of 44"},
      {7, 5, 4, 40, u"low"},
  };
  ASSERT_TRUE(build(rows, true, {{43, u"ALPHA~1.TXT"}})) << log();
  EXPECT_EQ(filerows(), (std::vector<std::string>{"7 5 low", "43 5 alpha.txt", "44 5 zeta"}));
  EXPECT_EQ(stored("SELECT count(*) FROM alias WHERE reference = 43 AND name = 'ALPHA~1.TXT'"), 1);
  std::shared_ptr<indexes::openindex> ix = indexes::lookup(serial_);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->names.count(), 3u);
  ix->names.read([](const indexes::nametable::snapshot& s) {
    ASSERT_TRUE(s.find(44) && s.find(43) && s.find(7));
    EXPECT_EQ(s.name(*s.find(44)), "zeta");
    EXPECT_EQ(s.find(44)->time(), 1);
    EXPECT_EQ(s.name(*s.find(43)), "alpha.txt");
    ASSERT_EQ(s.aliases->size(), 1u);
    const auto& [end, place] = *s.aliases->begin();
    EXPECT_EQ(s.owner(end), 43);
    EXPECT_EQ(s.nameat(end, 43), "ALPHA~1.TXT");
  });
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
      {record(50, 40, reason::filecreate,
              u"brief it's.txt"),  // a creation
                                   // a temporary file, created and deleted in one open: gone
       record(51, 40, reason::filecreate | reason::filedelete | reason::close, u"ghost.tmp"),
       record(41, 40, reason::renameoldname, u"report.txt"),
       record(41, 42, reason::renamenewname, u"moved.txt"),  // moved to photos
       record(42, 5, reason::dataextend, u"photos"),
       record(40, 5, reason::filedelete | reason::close, u"docs"),
       // a creation of a record held, with a rename: the record's new name
       record(42, 40, reason::filecreate | reason::renamenewname, u"pictures"),
       // a new name for a record the index misses: added
       record(43, 5, reason::renamenewname | reason::close, u"found.txt")},
      6000);
  EXPECT_EQ(filerows(), (std::vector<std::string>{"41 42 moved.txt", "42 40 pictures",
                                                  "43 5 found.txt", "50 40 brief it's.txt"}));
  EXPECT_EQ(stored("SELECT maxusn FROM usn"), 6000) << log();
  std::shared_ptr<indexes::openindex> ix = indexes::lookup(serial_);
  ASSERT_TRUE(ix);
  ix->names.read([](const indexes::nametable::snapshot& s) {
    ASSERT_TRUE(s.find(41));
    EXPECT_EQ(s.name(*s.find(41)), "moved.txt");
    EXPECT_EQ(s.find(41)->parent, 42u);
    EXPECT_FALSE(s.find(40));
    EXPECT_FALSE(s.find(51));
    EXPECT_EQ(s.name(*s.find(42)), "pictures");
    EXPECT_EQ(s.find(42)->parent, 40u);
    EXPECT_EQ(s.name(*s.find(50)), "brief it's.txt");
  });
}

// A journal that can no longer be followed (its monitor failed, say) leaves the index stale:
// said in the log and in the drive's index state, and the index is built again when the
// drives are synchronized, or at the next start.
TEST_F(indexmanager, anIndexWhoseJournalIsLostIsStaleUntilRebuilt) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "at the next start" : "when the drives are synchronized");
    std::vector<std::u16string> rebuilds;
    const auto rebuilder = [&](std::u16string_view drive) { rebuilds.emplace_back(drive); };
    indexes::init(rebuilder);
    ASSERT_TRUE(build(startrows, true)) << log();
    EXPECT_EQ(indexes::state(u"C:"), "current, following the change journal");
    indexes::resync();
    EXPECT_TRUE(rebuilds.empty()) << "a current index is left alone";

    indexes::journallost(serial_, "following it failed on an error");
    EXPECT_EQ(indexes::state(u"C:"),
              "stale: its change journal can no longer be followed (following it failed on an "
              "error); it is rebuilt at the next start or by --sync-drives");
    EXPECT_NE(log().find("can no longer be followed (following it failed on an error)"),
              std::string::npos)
        << log();
    if (restart) {
      indexes::deinit();
      journal::deinit();
      indexes::init(rebuilder);
    } else {
      indexes::resync();
    }
    EXPECT_EQ(rebuilds, std::vector<std::u16string>{u"C:"}) << log();
    EXPECT_FALSE(fs::exists(file_)) << "the stale file is gone before it is built again";
    EXPECT_EQ(indexes::state(u"C:"), "none");
    indexes::deinit();
    journal::deinit();
  }
}

// An index whose journal was created again, or that stored a position the journal no longer
// holds, is built again at the next start; one that still matches is opened as it is. So is
// one that names a source the map no longer holds, and one written before indexes named their
// drive unless its journal identity is the drive's (then it is adopted). An index follows its
// source to another letter.
TEST_F(indexmanager, anIndexThatNoLongerMatchesItsJournalIsRebuilt) {
  struct {
    const char* change;
    bool rebuilt;
  } const cases[] = {
      {"", false},
      {"UPDATE journal SET id = id + 1", true},
      {"UPDATE usn SET maxusn = -8", true},
      {"DROP TABLE owner", false},
      {"DROP TABLE owner; UPDATE journal SET id = id + 1", true},
      {"DROP TABLE owner; DROP TABLE journal", true},
      {"UPDATE owner SET source = x'2f6f746865722e6e746673'", true},  // "/other.ntfs"
      {"UPDATE owner SET drive = 'D:'", false},  // the letter changed: the source is the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    indexes::init();
    ASSERT_TRUE(build(startrows, true)) << log();
    indexes::deinit();
    journal::deinit();
    if (*c.change) stored(c.change);
    std::vector<std::u16string> rebuilds;
    indexes::init([&](std::u16string_view drive) { rebuilds.emplace_back(drive); });
    EXPECT_EQ(rebuilds.size(), c.rebuilt ? 1u : 0u) << log();
    EXPECT_EQ(fs::exists(file_), !c.rebuilt);
    EXPECT_EQ(indexes::lookup(serial_) != nullptr, !c.rebuilt);
    // Adopted or not, a file kept names its drive now.
    if (!c.rebuilt) {
      EXPECT_EQ(stored("SELECT count(*) FROM owner WHERE drive = 'C:'"), 1);
    }
    indexes::deinit();
    journal::deinit();
    fs::remove(file_);
  }
}

// An index file whose rows cannot be read whole is not served: a part of its names would pass
// for all of them. The file stays (a read may fail for a moment); the log says why.
TEST_F(indexmanager, anIndexWhoseRowsCannotBeReadIsNotServed) {
  indexes::init();
  std::vector<indexentry> rows;
  for (uint64_t i = 0; i < 2000; ++i)
    rows.push_back({100 + i, 5, 1, 10, std::u16string(100, char16_t(u'a' + i % 26))});
  ASSERT_TRUE(build(rows, true)) << log();
  indexes::deinit();
  journal::deinit();
  // The rows were written before the secondary indexes: a page early in the file is one of
  // the table's.
  {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40 * 4096);
    const std::string garbage(4096, '\xff');
    f.write(garbage.data(), std::streamsize(garbage.size()));
  }
  indexes::init();
  EXPECT_EQ(indexes::lookup(serial_), nullptr) << "served from a part of its rows";
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_NE(log().find("has no index: the index file cannot be read: "), std::string::npos)
      << log();
}

// The folder is used only when given as an absolute path whose every folder above it, links
// resolved, only root or the service may change (a sticky folder of root's, as /tmp, counts);
// a build says the service keeps no usable index.
TEST_F(indexmanager, aFolderIsUsedOnlyWhenNoOtherMayChangeAnyFolderAboveIt) {
  const fs::path open = dir_ / "open";  // others may write here
  fs::create_directories(open / "inner");
  fs::permissions(open, fs::perms::all, fs::perm_options::replace);
  fs::permissions(open / "inner", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(open / "inner", dir_ / "link");
  const struct {
    std::string location, logged;
  } cases[] = {
      {"ix", "is not an absolute path"},
      {(open / "inner" / "ix").string(), "may be changed by others"},
      {(dir_ / "link" / "ix").string(), "may be changed by others"},
      {(open / "ix").string(), "may be changed by others"},
      {(dir_ / "ix").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    settings("\"IndexLocation\"=\"" + c.location + "\"\n");
    indexes::init();
    const bool built = build(startrows, true);
    EXPECT_EQ(built, c.logged.empty()) << log();
    if (!c.logged.empty()) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
      EXPECT_FALSE(fs::exists(fs::path(c.location) / (hex(serial_) + ".db")));
    }
    indexes::deinit();
    journal::deinit();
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

namespace {

// A name that runs on past the longest kept, with a surrogate pair across the cut (its high
// surrogate is unit 255): the pair goes whole, never half of it.
std::u16string acrossthecut(char16_t fill) {
  return std::u16string(254, fill) + u"\U0001F600";
}

}  // namespace

// The same cut in memory, in the file and in a later enumeration: a refresh that reads the
// volume again finds nothing changed, however the long name came (a build, the journal, an
// alias).
TEST_F(indexmanager, aLongNameIsCutAlikeEverywhereSoARefreshFindsItUnchanged) {
  indexes::init();
  const std::vector<std::pair<uint64_t, std::u16string>> aliases = {{42, acrossthecut(u'x')}};
  ASSERT_TRUE(build({{41, 5, 1, 10, acrossthecut(u'a')}, {42, 5, 2, 20, u"short"}}, true, aliases))
      << log();
  const std::u16string renamed = acrossthecut(u'b');
  usnrecord r;
  r.reference = 41;
  r.parent = 5;
  r.reason = reason::renamenewname | reason::close;
  r.name = renamed;
  indexes::syncindex(serial_, {r}, 7000);

  const std::vector<std::string> rows = {"41 5 " + std::string(254, 'b'), "42 5 short"};
  const auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(filerows(), rows);
    std::shared_ptr<indexes::openindex> ix = indexes::lookup(serial_);
    ASSERT_TRUE(ix);
    ix->names.read([](const indexes::nametable::snapshot& s) {
      ASSERT_TRUE(s.find(41));
      EXPECT_EQ(s.name(*s.find(41)), std::string(254, 'b'));
    });
  };
  same("after the rename");

  // The volume as the journal left it.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(refresh({{41, 5, 1, 10, renamed}, {42, 5, 2, 20, u"short"}}, aliases));
    const std::string text = log();
    const size_t line = text.rfind("refreshed the index of C:");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(
        text.find("2 files read, 0 added, 0 changed, 0 removed, 0 with other names; 0 rows", line),
        std::string::npos)
        << text.substr(line);
    same("after a refresh");
  }
  EXPECT_EQ(stored("SELECT count(*) FROM alias WHERE reference = 42 AND length(name) = 254"), 1);
}

namespace {

// The index folder on a file system of its own, which a ballast file fills: a write the index
// file does not take, as a full disk refuses it.
class fullfolder : public indexmanager {
 protected:
  void SetUp() override {
    indexmanager::SetUp();
    if (HasFatalFailure()) return;
    const fs::path ix = dir_ / "ix";
    if (mount("tmpfs", ix.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs can be mounted (needs root): " << strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    indexes::deinit();
    if (mounted_) umount2((dir_ / "ix").c_str(), MNT_DETACH);
    indexmanager::TearDown();
  }
  // Fills the file system but for spare bytes.
  void fill(uint64_t spare = 0) {
    std::string why;
    ASSERT_TRUE(fixtures::fill((dir_ / "ix" / "ballast").string(), spare, &why)) << why;
  }
  void empty() { fs::remove(dir_ / "ix" / "ballast"); }

  // Rows whose names take more room than the file system has.
  static std::vector<indexentry> manyrows(uint64_t first, size_t count) {
    std::vector<indexentry> rows;
    for (size_t i = 0; i < count; ++i) {
      std::u16string name(200, char16_t(u'a' + i % 26));
      for (char digit : std::to_string(i)) name += char16_t(digit);
      rows.push_back({first + i, 5, 1, 10, name});
    }
    return rows;
  }

  bool mounted_ = false;
};

// A build whose rows the file does not take is no index: it is removed, and says why.
TEST_F(fullfolder, aBuildWhoseFileFillsUpIsRemovedAndSaysWhy) {
  indexes::init();
  fill(256 * 1024);
  const std::vector<indexentry> rows = manyrows(100, 3000);
  status why;
  const bool built = onvolume([&](ntfs::ntfsvolume& v) {
    const indexes::buildresult r = indexes::build(v, [&] {
      for (const indexentry& e : rows)
        indexes::addentry(nullptr, serial_, int64_t(e.reference), int64_t(e.parent),
                          int64_t(e.lastmodified), 0, e.name, int64_t(e.size));
      return true;
    });
    why = r.result;
    return r == indexes::built::built;
  });
  EXPECT_FALSE(built) << "an index short of rows must not pass for the volume's";
  EXPECT_NE(why.message().find("database or disk is full"), std::string::npos) << why.message();
  EXPECT_EQ(indexes::lookup(serial_), nullptr);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(file_.string() + ".new"));
  EXPECT_NE(log().find("could not be written (the index file cannot be written: database or "
                       "disk is full); it is removed"),
            std::string::npos)
      << log();

  empty();
  ASSERT_TRUE(build(rows, true)) << log();
  EXPECT_EQ(filerows().size(), rows.size());
}

// A journal buffer the file does not take keeps the stored position, so the journal hands it
// again; the index says it is behind until a buffer goes through.
TEST_F(fullfolder, aJournalBufferTheFileDoesNotTakeKeepsItsPositionAndComesAgain) {
  indexes::init();
  ASSERT_TRUE(build(startrows, true)) << log();
  const int64_t before = stored("SELECT maxusn FROM usn");
  std::vector<usnrecord> records;
  for (const indexentry& e : manyrows(100, 300)) {
    usnrecord r;
    r.reference = e.reference;
    r.parent = 5;
    r.reason = reason::filecreate | reason::close;
    r.name = e.name;
    r.usn = int64_t(e.reference);
    records.push_back(std::move(r));
  }

  fill();
  const status full = indexes::syncindex(serial_, records, 9000);
  EXPECT_EQ(full.code(), statuscode::failed);
  EXPECT_NE(full.message().find("database or disk is full"), std::string::npos) << full.message();
  EXPECT_EQ(stored("SELECT maxusn FROM usn"), before) << "the position of records not stored";
  EXPECT_NE(indexes::state(u"C:").find("behind its change journal"), std::string::npos)
      << indexes::state(u"C:");
  EXPECT_NE(log().find("did not take the records from usn 64"), std::string::npos) << log();

  empty();
  ASSERT_TRUE(indexes::syncindex(serial_, records, 9000).ok()) << log();
  EXPECT_EQ(stored("SELECT maxusn FROM usn"), 9000);
  EXPECT_EQ(filerows().size(), startrows.size() + records.size());
  EXPECT_EQ(indexes::state(u"C:").find("behind"), std::string::npos) << indexes::state(u"C:");
}

}  // namespace

}  // namespace indexes
