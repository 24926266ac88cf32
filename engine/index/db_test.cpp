/*
 * Runs an index database through its public calls in a scratch folder and checks the outcome from
 * outside: the file through a second SQLite connection, the log's text, and what is printed on
 * standard output. The fixture makes the folder and directs the log into it before a test, and
 * undoes both afterwards. Tests open the database with openas and call flush first where later
 * writes must reach the file at once, because rows still pending in memory are invisible to the
 * second connection. Prepared files stand for unfinished, complete and damaged databases, and the
 * last tests cover failing writes, threads and a closed database.
 */
#include "engine/index/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/log.h"
#include "platform/registry.h"
#include "tests/support/fixtures.h"

namespace indexes {

namespace {

namespace fs = std::filesystem;

using fixtures::readfile;

// How init left the database, in a word.
enum class opening { created, opened, failed };
// Asks created() after a successful init alone, since it describes the last init that succeeded
// and would be stale after a failure.
opening openas(db& d, const fs::path& p) {
  if (!d.init(p.string()).ok()) return opening::failed;
  return d.created() ? opening::created : opening::opened;
}

// A connection of the test's own, beside the one under test.
class sqlitefile {
 public:
  // With utf16open a missing file is created, and a new database takes UTF-16 as its encoding. The
  // other way opens without SQLITE_OPEN_CREATE, so looking at a file that should exist cannot
  // bring it into being.
  explicit sqlitefile(const fs::path& p, bool utf16open = false) {
    if (utf16open) {
      std::u16string name(p.u16string());
      EXPECT_EQ(sqlite3_open16(name.c_str(), &c_), SQLITE_OK);
    } else {
      EXPECT_EQ(sqlite3_open_v2(p.c_str(), &c_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
  }
  ~sqlitefile() { sqlite3_close(c_); }
  sqlitefile(const sqlitefile&) = delete;
  sqlitefile& operator=(const sqlitefile&) = delete;

  void exec(const std::string& sql) {
    // SQLite allocates the error text, so it has to go back through sqlite3_free, which accepts
    // the null left by a success.
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(c_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // The first column of every row, as text (UTF-8).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    // s stays null when the statement could not be prepared; the loop is then skipped and the
    // result is empty.
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      auto t = sqlite3_column_text(s, 0);
      // The text belongs to the statement and lasts until the next step, so it is copied here. An
      // SQL NULL arrives as a null pointer and is told apart by the word NULL.
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }
  int64_t number(const std::string& sql) {
    auto v = column(sql);
    // No row gives -1, which a count cannot be. The query must yield an integer, because stoll
    // throws on other text.
    return v.empty() ? -1 : std::stoll(v[0]);
  }
  // Every row of table file, names read as UTF-16.
  std::vector<indexentry> rows() {
    std::vector<indexentry> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c_,
                                 "select reference, parent, lastmodified, size, name from file "
                                 "order by reference",
                                 -1, &s, nullptr),
              SQLITE_OK);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      indexentry e;
      e.reference = uint64_t(sqlite3_column_int64(s, 0));
      e.parent = uint64_t(sqlite3_column_int64(s, 1));
      e.lastmodified = uint64_t(sqlite3_column_int64(s, 2));
      // SQLite integers are signed: a folder's stored -1 turns into UINT64_MAX here, which is
      // indexentry::foldersize.
      e.size = uint64_t(sqlite3_column_int64(s, 3));
      auto t = static_cast<const char16_t*>(sqlite3_column_text16(s, 4));
      // sqlite3_column_bytes16 counts bytes, hence the halving. It is asked after the text was
      // fetched as UTF-16, so the length belongs to that form of the value.
      e.name.assign(t, size_t(sqlite3_column_bytes16(s, 4)) / 2);
      out.push_back(e);
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* c_ = nullptr;
};

// A file as the original design makes it: the UTF-16 open and its statement texts, values
// written into them.
void makepartfile(const fs::path& p, bool indexed, bool usnrow, int64_t usn = 77) {
  // Opening through the UTF-16 call matters before the first table is made: the encoding is fixed
  // from then on.
  sqlitefile f(p, /*utf16open=*/true);
  f.exec(
      "CREATE TABLE IF NOT EXISTS file(reference INTEGER PRIMARY KEY, parent INTEGER, "
      "lastmodified INTEGER, size INTEGER, name TEXT)");
  f.exec("CREATE TABLE IF NOT EXISTS usn(maxusn INTEGER PRIMARY KEY)");
  if (usnrow) f.exec("INSERT INTO usn(maxusn) values(0)");
  f.exec(
      "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = 0; PRAGMA temp_store = 2; PRAGMA "
      "page_size = 4096");
  f.exec("BEGIN TRANSACTION");
  // The third row repeats reference 40 and is ignored, so two rows remain, 40 and 41. The doubled
  // quote is SQL's escape: the stored name is it's.txt.
  f.exec(
      "insert or ignore into file(reference, parent, lastmodified, name, size) values (40, 5, "
      "132000000000000000, 'it''s.txt', 1234), (41, 40, 7, 'Ünïcode', 0), (40, 9, 9, 'dup', 9)");
  f.exec("END TRANSACTION");
  // Leaving the indexes out is what makes the file an unfinished build in the eyes of init.
  if (indexed)
    f.exec(
        "CREATE INDEX IF NOT EXISTS filename ON file(name ASC); CREATE INDEX IF NOT EXISTS parent "
        "ON file(parent ASC); ");
  if (usnrow) f.exec("update usn set maxusn = " + std::to_string(usn));
}

// Time and size are derived from the reference, so comparing whole rows also catches values that
// landed in the wrong row or column: row(7, u"first", 1) has time 1007, size 70 and parent 1.
indexentry row(uint64_t reference, std::u16string name, uint64_t parent = 5) {
  return {reference, parent, 1000 + reference, 10 * reference, std::move(name)};
}

// Gives a test a folder and a log of its own. The environment variable and the loaded registry are
// process-wide, so what SetUp changes there TearDown has to put back.
class indextest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side apart; the remove_all below clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("nvindex." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream f(dir_ / "hklm.reg");
    f << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
         "\"log to file\"=\"yes\"\n\"logfile\"=\""
      << (dir_ / "nv.log").string() << "\"\n";
    // Closing writes the buffered text out, so the file is whole before reload reads it. The
    // settings have to be loaded before loginit for the log to land in this folder.
    f.close();
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    loginit();
  }
  void TearDown() override {
    // The log is closed before its folder goes, and the registry is reloaded after the variable is
    // unset so that the next test does not inherit these settings.
    logclose();
    unsetenv("NUVREL_HKLM");
    registry::reload();
    fs::remove_all(dir_);
  }
  std::string log() { return readfile(dir_ / "nv.log"); }
  // Opens and closes a connection of its own for the one count, so it sees committed rows, not
  // those pending in the db or in its open transaction.
  int64_t count(const fs::path& p) { return sqlitefile(p).number("select count(*) from file"); }

  fs::path dir_;
};

// Each case prepares the path, runs init and checks the result, whether the file survives, and the
// log. The two unfinished builds differ in how they are noticed: init's insert of 0 collides with
// a stored 0 on the primary key, but would succeed beside a stored 77, so that case needs a check
// of its own and has its own message.
TEST_F(indextest, InitResultFollowsWhatTheFileHolds) {
  enum class kind { missing, empty, notdatabase, halfbuilt0, halfbuilt, complete, unopenable };
  struct {
    const char* what;
    kind k;
    opening want;
    bool exists;  // afterwards
    std::vector<std::string> logged;
  } cases[] = {
      {"no file", kind::missing, opening::created, true, {}},
      {"zero-length file", kind::empty, opening::created, true, {}},
      {"not a database",
       kind::notdatabase,
       opening::failed,
       false,
       {"db::init: err: file is not a database\n",
        "db::init: attempting to delete corrupted "
        "database.\n",
        "db::init: deletion of corrupted database "}},
      {"tables and usn row 0 but no index (unfinished build)",
       kind::halfbuilt0,
       opening::failed,
       false,
       {"db::init: IIUSN failed, err: UNIQUE constraint failed: usn.maxusn\n",
        "db::init: attempting to delete corrupted database.\n",
        "db::init: deletion of corrupted database "}},
      {"unfinished build whose journal position was stored",
       kind::halfbuilt,
       opening::failed,
       false,
       {"db::init: IIUSN failed, err: the usn row of an unfinished build exists\n",
        "db::init: attempting to delete corrupted database.\n",
        "db::init: deletion of corrupted database "}},
      {"complete", kind::complete, opening::opened, true, {}},
      {"folder missing",
       kind::unopenable,
       opening::failed,
       false,
       {"db::init: Cannot open database "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path p = dir_ / "v.db";
    // The cases share one path, so what the previous case left must go first, or the missing-file
    // case would find a database.
    fs::remove(p);
    if (c.k == kind::unopenable) p = dir_ / "none" / "v.db";
    if (c.k == kind::empty) std::ofstream(p).close();
    if (c.k == kind::notdatabase) std::ofstream(p) << std::string(8192, 'x');
    if (c.k == kind::halfbuilt0) makepartfile(p, /*indexed=*/false, /*usnrow=*/true, 0);
    if (c.k == kind::halfbuilt) makepartfile(p, /*indexed=*/false, /*usnrow=*/true);
    if (c.k == kind::complete) {
      // The usn row is left out on purpose: if init wrote one into a complete database, the empty
      // table checked below would show it.
      makepartfile(p, /*indexed=*/true, /*usnrow=*/false);
    }
    // The log grows across the cases; remembering its length limits the checks below to what this
    // case added.
    size_t before = log().size();

    db d;
    EXPECT_EQ(openas(d, p), c.want);
    EXPECT_EQ(d.isopen(), c.want != opening::failed);
    // The two are filename and parent. A created database reports 0 even though its alias table
    // has an index, and a failed init reports 0 too.
    EXPECT_EQ(d.indexcount(), c.k == kind::complete ? 2 : 0);
    EXPECT_EQ(fs::exists(p), c.exists);
    if (c.k == kind::complete) {
      // nothing was created in it: the usn table is still empty, and reads as 0
      EXPECT_EQ(d.maxusn(), 0u);
      EXPECT_EQ(sqlitefile(p).number("select count(*) from usn"), 0);
    }
    if (c.want == opening::created) {
      EXPECT_EQ(d.maxusn(), 0u);
      EXPECT_EQ(sqlitefile(p).column("select maxusn from usn"), std::vector<std::string>{"0"});
    }
    // Called after a failed init as well: deinit must tolerate a database that is not open, and
    // still logs its two lines.
    d.deinit();

    std::string text = log().substr(before);
    for (const auto& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << text;
    if (c.want != opening::failed) {
      // The stem matches both "delete" and "deletion", so neither attempt nor outcome may be
      // mentioned when init succeeded.
      EXPECT_EQ(text.find("delet"), std::string::npos) << text;
    }
    // every path ends with the same line
    EXPECT_NE(text.find("db::init... complete.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("db::deinit...\n"), std::string::npos);
    EXPECT_NE(text.find("db::deinit: complete\n"), std::string::npos);
  }
}

// The failed init removes the file, so the same db object can simply be asked again. A count of 0
// shows that the two rows of the unfinished build are not carried over.
TEST_F(indextest, NextBuildAfterDeletionStartsFromEmptyFile) {
  fs::path p = dir_ / "v.db";
  makepartfile(p, /*indexed=*/false, /*usnrow=*/true);
  db d;
  ASSERT_EQ(openas(d, p), opening::failed);
  ASSERT_EQ(openas(d, p), opening::created);
  EXPECT_EQ(count(p), 0);
}

// The build pragmas run only on a database that is being built: one opened complete keeps
// SQLite's default rollback journal, a file beside the database while a write is open.
TEST_F(indextest, RollbackJournalOnlyWhereTheBuildPragmasDidNotRun) {
  struct {
    bool complete;
    bool journalfile;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complete);
    fs::path p = dir_ / "j.db";
    fs::remove(p);
    if (c.complete) makepartfile(p, true, true);
    db d;
    ASSERT_EQ(openas(d, p), c.complete ? opening::opened : opening::created);
    // Without this flush the row would wait in memory, the transaction would have written nothing,
    // and no journal file would appear even for the complete database.
    d.flush();
    d.begintran();
    d.insert(row(100, u"a"));
    EXPECT_EQ(fs::exists(p.string() + "-journal"), c.journalfile);
    d.endtran();
    // The commit ends the need for the journal, and SQLite's default mode deletes it then.
    EXPECT_FALSE(fs::exists(p.string() + "-journal"));
    d.deinit();
    // A complete file started with rows 40 and 41, so row 100 makes three; the created one holds
    // row 100 alone.
    EXPECT_EQ(count(p), c.complete ? 3 : 1);
  }
}

TEST_F(indextest, RowsWaitInBatchesUntilFlushThenGoThrough) {
  fs::path p = dir_ / "b.db";
  db d;
  ASSERT_EQ(openas(d, p), opening::created);
  // Fills the batch exactly to its limit of 256. The limit is how many rows may wait, so it is the
  // next insert that writes, not this last one.
  for (uint64_t i = 1; i <= db::batchrows; ++i) d.insert(row(i, u"n" + std::u16string(1, u'a')));
  EXPECT_EQ(count(p), 0);  // 256 pending, nothing written
  d.insert(row(257, u"x"));
  EXPECT_EQ(count(p), 257);  // the 257th writes them all
  for (uint64_t i = 258; i < 268; ++i) d.insert(row(i, u"y"));
  // Ten more rows, 258 to 267, start a new batch and stay unseen until the flush brings the count
  // to 267.
  EXPECT_EQ(count(p), 257);
  d.flush();
  EXPECT_EQ(count(p), 267);
  d.insert(row(1000, u"z"));  // write-through from now on
  EXPECT_EQ(count(p), 268);
  d.flush();
  EXPECT_EQ(count(p), 268);

  // a new init starts in batch mode again
  d.buildix();
  // The indexes had to be built before reopening: without them init would take the file for an
  // unfinished build and delete it.
  ASSERT_EQ(openas(d, p), opening::opened);
  d.insert(row(1001, u"w"));
  EXPECT_EQ(count(p), 268);
  d.flush();
  EXPECT_EQ(count(p), 269);
}

// Covers both ways a duplicate can meet the first row: inside one pending batch, and after that
// row is already in the file. The surviving row keeps its parent 1 as well as its name.
TEST_F(indextest, FirstRowOfAReferenceStays) {
  fs::path p = dir_ / "d.db";
  db d;
  ASSERT_EQ(openas(d, p), opening::created);
  d.insert(row(7, u"first", 1));
  d.insert(row(7, u"second", 2));  // same batch
  d.flush();
  d.insert(row(7, u"third", 3));  // a later write
  auto rows = sqlitefile(p).rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], row(7, u"first", 1));
}

TEST_F(indextest, NamesAreStoredAsGiven) {
  const std::u16string overlong(300, u'q');
  // The emoji takes units 254 and 255 counting from 0, so a plain cut at 255 would keep its first
  // half. The whole pair is dropped instead, leaving 254 units.
  std::u16string pairatcut(254, u'p');
  pairatcut += u"\U0001F600tail";
  struct {
    std::u16string name, stored;
  } cases[] = {
      {u"it's.txt", u"it's.txt"},
      {u"''", u"''"},
      {u"a'); drop table file; --", u"a'); drop table file; --"},
      {u"\"quoted\" %s ?1 :x", u"\"quoted\" %s ?1 :x"},
      {u"Ünïcode 文件", u"Ünïcode 文件"},
      {u"\U0001F600.png", u"\U0001F600.png"},
      {std::u16string(u"lone\xD800x"), std::u16string(u"lone\xD800x")},
      {overlong, overlong.substr(0, 255)},
      {pairatcut, pairatcut.substr(0, 254)},  // a pair is not cut in half
  };
  fs::path p = dir_ / "n.db";
  db d;
  ASSERT_EQ(openas(d, p), opening::created);
  // From here on inserts are written at once, which the second loop relies on: rename changes a
  // row in the file and would find nothing if the row were still pending.
  d.flush();
  uint64_t ref = 100;
  for (const auto& c : cases) d.insert(row(ref++, c.name));
  // and through rename, a name first stored plain
  ref = 200;
  for (const auto& c : cases) {
    d.insert(row(ref, u"plain"));
    d.rename(ref++, c.name);
  }

  auto rows = sqlitefile(p).rows();
  ASSERT_EQ(rows.size(), 2 * std::size(cases));
  // The nine inserted names have references from 100 and the nine renamed ones from 200, so in
  // reference order the renamed copy of case i lies nine rows further on.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].name, cases[i].stored);
    EXPECT_EQ(rows[i + std::size(cases)].name, cases[i].stored);
    indexentry e;
    ASSERT_TRUE(d.lookup(100 + i, e).ok());
    EXPECT_EQ(e, row(100 + i, cases[i].stored));
  }
}

// The expected rows also pin what must not change: after the move, row 4 still has time 1004 and
// size 40.
TEST_F(indextest, RemoveRenameAndMoveChangeOneRow) {
  fs::path p = dir_ / "r.db";
  db d;
  ASSERT_EQ(openas(d, p), opening::created);
  d.flush();
  for (uint64_t i = 1; i <= 4; ++i) d.insert(row(i, u"f" + std::u16string(1, char16_t(u'0' + i))));
  d.remove(2);
  d.remove(99);  // none: nothing happens
  d.rename(3, u"renamed");
  d.move(4, 77, u"moved");
  std::vector<indexentry> want = {row(1, u"f1"), row(3, u"renamed"), row(4, u"moved", 77)};
  EXPECT_EQ(sqlitefile(p).rows(), want);
  indexentry e;
  EXPECT_EQ(d.lookup(2, e).code(), statuscode::norecord);
  EXPECT_TRUE(d.lookup(4, e).ok());
  EXPECT_EQ(e.parent, 77u);
}

// A row that cannot be read is not a row that is missing: the caller must not go on as if the
// record had no row.
TEST_F(indextest, ARowThatCannotBeReadIsNotMissing) {
  fs::path p = dir_ / "damaged.db";
  {
    db d;
    ASSERT_EQ(openas(d, p), opening::created);
    // 2000 names of 100 units take 400,000 bytes, close to a hundred pages of 4096 bytes, so the
    // page damaged below lies well inside the table. The connection is closed before the damage is
    // done, so no cached page hides it.
    for (uint64_t i = 0; i < 2000; ++i)
      ASSERT_TRUE(d.insert(row(100 + i, std::u16string(100, char16_t(u'a' + i % 26)))).ok());
    ASSERT_TRUE(d.flush().ok());
    ASSERT_TRUE(d.buildix().ok());
    d.deinit();
  }
  // The rows were written before the secondary indexes: pages early in the file are the table's.
  {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    // Opened for reading and writing, so the rest of the file stays as it was; one page is
    // overwritten, starting at byte 163840.
    f.seekp(40 * 4096);
    const std::string garbage(4096, '\xff');
    f.write(garbage.data(), std::streamsize(garbage.size()));
  }
  db d;
  // Opening must still succeed: the damage lies among the rows and should show up when those are
  // read.
  const status opened = d.init(p.string());
  ASSERT_TRUE(opened.ok()) << opened.message();
  int unreadable = 0;
  for (uint64_t i = 0; i < 2000; ++i) {
    indexentry e;
    const status s = d.lookup(100 + i, e);
    // A row on the damaged page has to answer failed, a row elsewhere ok. All 2000 were stored, so
    // norecord would be wrong for every one of them.
    EXPECT_NE(s.code(), statuscode::norecord) << 100 + i << ": " << s.message();
    if (!s.ok()) {
      EXPECT_EQ(s.message().rfind("the index file cannot be read: ", 0), 0u) << s.message();
      ++unreadable;
    }
  }
  // Guards the test itself: had the garbage missed the table, the loop above would pass without
  // proving anything.
  EXPECT_GT(unreadable, 0);
  indexentry e;
  // Reference 99 lies before the first row, away from the damaged page, so a record that is really
  // absent still gets norecord in the same file.
  EXPECT_EQ(d.lookup(99, e).code(), statuscode::norecord);
}

TEST_F(indextest, FileOfTheOriginalDesignOpens) {
  fs::path p = dir_ / "old.db";
  makepartfile(p, true, true);
  db d;
  ASSERT_EQ(openas(d, p), opening::opened);
  EXPECT_EQ(d.maxusn(), 77u);
  EXPECT_EQ(d.journalid(), std::nullopt);  // made before the identity was kept
  std::vector<indexentry> seen;
  EXPECT_TRUE(d.query([&](const indexentry& e) {
                 seen.push_back(e);
                 return true;
               }).ok());
  std::vector<indexentry> want = {{40, 5, 132000000000000000u, 1234, u"it's.txt"},
                                  {41, 40, 7, 0, u"Ünïcode"}};
  EXPECT_EQ(seen, want);
  // a walk stops when asked
  int visits = 0;
  // ++visits < 1 is already false at the first row. Stopping a walk this way counts as success, so
  // the status stays ok.
  EXPECT_TRUE(d.query([&](const indexentry&) { return ++visits < 1; }).ok());
  EXPECT_EQ(visits, 1);

  // The top bit is set, so the value does not fit a positive SQLite integer. It has to survive the
  // trip through a signed column unchanged.
  EXPECT_TRUE(d.setjournalid(0xfedcba9876543210u).ok());
  d.update(78);
  d.deinit();
  ASSERT_EQ(openas(d, p), opening::opened);
  EXPECT_EQ(d.journalid(), 0xfedcba9876543210u);
  EXPECT_EQ(d.maxusn(), 78u);
  EXPECT_TRUE(d.setjournalid(5).ok());  // replaced, still one row
  // never compared with its volume: no fingerprint, until one is stored (and then replaced)
  EXPECT_FALSE(d.fingerprint().has_value());
  EXPECT_TRUE(d.setfingerprint({"mft=1 bitmap=a", 9}).ok());
  // Replaces the first stamp rather than adding a row, as the count of 1 at the end confirms. The
  // negative position checks that the sign is kept.
  EXPECT_TRUE(d.setfingerprint({"mft=2 bitmap=b logfile=c source=file:1", -3}).ok());
  d.deinit();
  EXPECT_EQ(sqlitefile(p).column("select id from journal"), std::vector<std::string>{"5"});
  ASSERT_EQ(openas(d, p), opening::opened);
  std::optional<db::stamp> stored = d.fingerprint();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->marks, "mft=2 bitmap=b logfile=c source=file:1");
  EXPECT_EQ(stored->usn, -3);
  d.deinit();
  EXPECT_EQ(sqlitefile(p).column("select count(*) from fingerprint"),
            std::vector<std::string>{"1"});
}

TEST_F(indextest, WrittenFileIsTheDocumentedFormat) {
  fs::path p = dir_ / "new.db";
  db d;
  ASSERT_EQ(openas(d, p), opening::created);
  d.begintran();
  d.insert({9, 5, 131000000000000000u, 4096, u"Ünïcode 'q'"});
  d.insert({8, 9, 1, 0xffffffffffu, u"big"});
  // The flush belongs inside the transaction: rows still pending when endtran commits would be
  // written outside it.
  d.flush();
  d.endtran();
  d.buildix();
  d.update(123456789);
  ASSERT_TRUE(d.setjournalid(42).ok());
  ASSERT_TRUE(d.setfingerprint({"mft=4096 bitmap=00ff", 123456789}).ok());
  d.deinit();

  std::string text = log();
  EXPECT_NE(text.find("db::buildix: creating indices...\n"), std::string::npos);
  EXPECT_NE(text.find("db::buildix: creating indices... complete\n"), std::string::npos);
  EXPECT_NE(text.find("db::update: new usn: 123456789\n"), std::string::npos);
  EXPECT_EQ(text.find("err"), std::string::npos) << text;

  sqlitefile f(p);
  EXPECT_EQ(f.column("pragma encoding"), std::vector<std::string>{"UTF-16le"});
  EXPECT_EQ(f.column("pragma page_size"), std::vector<std::string>{"4096"});
  // Compares the complete schema, so an extra table or a changed declaration fails here. There is
  // no owner table, because it is made when an owner is first stored and setowner is not called.
  EXPECT_EQ(f.column("select type || ' ' || name || ' ' || tbl_name || ': ' || sql from "
                     "sqlite_master order by name"),
            (std::vector<std::string>{
                "table alias alias: CREATE TABLE alias(reference INTEGER, name TEXT)",
                "index aliasreference alias: CREATE INDEX aliasreference ON alias(reference)",
                "table file file: CREATE TABLE file(reference INTEGER PRIMARY KEY, parent "
                "INTEGER, lastmodified INTEGER, size INTEGER, name TEXT)",
                "index filename file: CREATE INDEX filename ON file(name ASC)",
                "table fingerprint fingerprint: CREATE TABLE fingerprint(marks TEXT, usn "
                "INTEGER)",
                "table journal journal: CREATE TABLE journal(id INTEGER)",
                "index parent file: CREATE INDEX parent ON file(parent ASC)",
                "table usn usn: CREATE TABLE usn(maxusn INTEGER PRIMARY KEY)",
            }));
  EXPECT_EQ(f.column("select maxusn from usn"), std::vector<std::string>{"123456789"});
  EXPECT_EQ(f.column("select id from journal"), std::vector<std::string>{"42"});
  EXPECT_EQ(f.column("select marks || ' ' || usn from fingerprint"),
            std::vector<std::string>{"mft=4096 bitmap=00ff 123456789"});
  // SQLite lets a column hold a value of another type, so the declared types alone would not show
  // how the values were stored.
  EXPECT_EQ(f.column("select typeof(reference) || typeof(parent) || typeof(lastmodified) || "
                     "typeof(size) || typeof(name) from file limit 1"),
            std::vector<std::string>{"integerintegerintegerintegertext"});
  // Row 9 was inserted first but comes second, since rows are read in reference order. The size
  // 0xffffffffff needs 40 bits and would lose its top bits in a 32-bit binding.
  std::vector<indexentry> want = {{8, 9, 1, 0xffffffffffu, u"big"},
                                  {9, 5, 131000000000000000u, 4096, u"Ünïcode 'q'"}};
  EXPECT_EQ(f.rows(), want);
  EXPECT_EQ(f.column("pragma integrity_check"), std::vector<std::string>{"ok"});
  // and complete by the rule: opened as is
  ASSERT_EQ(openas(d, p), opening::opened);
  EXPECT_EQ(d.indexcount(), 2);
}

TEST_F(indextest, FailedWritesAreSaidOnStandardOutputAndReturned) {
  fs::path p = dir_ / "e.db";
  db d;
  ASSERT_EQ(openas(d, p), opening::created);
  // Write-through makes the insert below fail in its own call; in batch mode it would only queue
  // the row and return without an error.
  d.flush();
  d.insert(row(1, u"kept"));
  // Drops both tables behind the open connection's back, so its next statements on them fail while
  // the connection itself stays open.
  sqlitefile(p).exec("DROP TABLE file; DROP TABLE usn");

  ::testing::internal::CaptureStdout();
  const status inserted = d.insert(row(2, u"it's"));
  const status updated = d.update(9);
  const status restated = d.restate(1, 5, 5);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The expected text stops after "values ", leaving open how the row's own values are shown.
  EXPECT_NE(out.find("error: no such table: file [cmd: insert or ignore into file(reference, "
                     "parent, lastmodified, name, size) values "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("db::update: error: no such table: usn [cmd: update usn set maxusn = "),
            std::string::npos)
      << out;

  // the caller that asked for the write has SQLite's reason
  for (const status* s : {&inserted, &updated, &restated}) {
    EXPECT_EQ(s->code(), statuscode::failed);
    EXPECT_NE(s->message().find("cannot be written: no such table:"), std::string::npos)
        << s->message();
  }

  size_t before = log().size();
  // maxusn has no status to return: its failure looks like a stored 0, and the reason goes to the
  // log. query reports the same kind of failure both in its status and in the log.
  EXPECT_EQ(d.maxusn(), 0u);
  EXPECT_NE(d.query([](const indexentry&) { return true; }).message().find("no such table: file"),
            std::string::npos);
  std::string text = log().substr(before);
  EXPECT_NE(text.find("db::query: err: no such table: usn\n"), std::string::npos) << text;
  EXPECT_NE(text.find("db::query: err: no such table: file\n"), std::string::npos) << text;
}

TEST_F(indextest, BatchThatFailsIsLostWhole) {
  fs::path p = dir_ / "w.db";
  db d;
  ASSERT_EQ(openas(d, p), opening::created);
  // a trigger that refuses one name stands for a write that fails midway
  sqlitefile(p).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON file WHEN new.name = 'bad' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  ::testing::internal::CaptureStdout();
  // Row 100 is merely queued; the refusal comes when row 257 sets off the write. The count of 0
  // then shows that rows 1 to 99 and 101 to 257 were lost along with it.
  for (uint64_t i = 1; i <= db::batchrows + 1; ++i) d.insert(row(i, i == 100 ? u"bad" : u"ok"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("error: refused [cmd: "), std::string::npos) << out;
  EXPECT_EQ(count(p), 0);
  // the next batch is written
  for (uint64_t i = 1000; i <= 1000 + db::batchrows; ++i) d.insert(row(i, u"ok"));
  // The loop runs from 1000 to 1256, again 257 rows: the failed batch was dropped from the pending
  // rows and does not block or join the next one.
  EXPECT_EQ(count(p), 257);
}

TEST_F(indextest, ThreadsShareOneDatabase) {
  fs::path p = dir_ / "t.db";
  db d;
  ASSERT_EQ(openas(d, p), opening::created);
  constexpr int writers = 3;
  constexpr uint64_t each = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> badrows{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < each; ++i) {
        // The writers' ranges start at 0, 100000 and 200000 and cannot overlap, so a missing row
        // at the end is a lost one, not an ignored duplicate.
        uint64_t ref = uint64_t(w) * 100000 + i;
        d.insert(row(ref, u"w" + std::u16string(1, char16_t(u'0' + w)), 5));
        // Switches from batches to write-through halfway through writer 0's rows, while the other
        // threads may still be inserting.
        if (i == each / 2 && w == 0) d.flush();
      }
    });
  std::thread reader([&] {
    while (!stop.load()) {
      d.query([&](const indexentry& e) {
        indexentry again;
        // Looks the row up from inside the walk, which must neither block nor give a different
        // row. Mismatches go into an atomic counter that is checked once the threads are done.
        if (e.name.size() != 2 || !d.lookup(e.reference, again).ok() || again != e) ++badrows;
        return true;
      });
      d.maxusn();
    }
  });
  for (auto& t : threads) t.join();
  // Comes after the writers have joined, so no insert can follow it; the reader keeps walking
  // until then, so this last write too may meet a walk.
  d.flush();
  stop = true;
  reader.join();
  EXPECT_EQ(badrows.load(), 0);
  std::set<uint64_t> refs;
  // insert().second turns false at a repeated reference and ends the walk, so a duplicate would
  // leave the set short of 6000.
  EXPECT_TRUE(d.query([&](const indexentry& e) { return refs.insert(e.reference).second; }).ok());
  EXPECT_EQ(refs.size(), writers * each);
  EXPECT_EQ(count(p), int64_t(writers * each));
}

TEST_F(indextest, NothingIsWrittenWithoutAnOpenDatabase) {
  db d;
  // every write says it was not made: a closed index never passes for a written one, and a read
  // never for a row that is not there
  indexentry e;
  for (const status& s : {d.insert(row(1, u"x")), d.flush(), d.remove(1), d.rename(1, u"y"),
                          d.begintran(), d.endtran(), d.update(5), d.setjournalid(1),
                          d.query([](const indexentry&) { return true; }), d.lookup(1, e)})
    EXPECT_EQ(s.message(), "the index file is not open");
  // These two return a value instead of a status, so a closed database answers as an unreadable
  // one does: 0 and no identity.
  EXPECT_EQ(d.maxusn(), 0u);
  EXPECT_EQ(d.journalid(), std::nullopt);
}

}  // namespace

}  // namespace indexes
