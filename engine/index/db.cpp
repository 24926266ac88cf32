#include "engine/index/db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "platform/log.h"

namespace indexes {

namespace {

// The texts of the file format; older files were made by exactly these.
constexpr const char* createfile =
    "CREATE TABLE IF NOT EXISTS file(reference INTEGER PRIMARY KEY, parent INTEGER, "
    "lastmodified INTEGER, size INTEGER, name TEXT)";
constexpr const char* createusn = "CREATE TABLE IF NOT EXISTS usn(maxusn INTEGER PRIMARY KEY)";
constexpr const char* firstusn = "INSERT INTO usn(maxusn) values(0)";
// The secondary indexes are sorted in runs through temporary files, by helper threads: SQLite
// sorts in one run on one thread when its temporary store is memory, more than twice as slowly
// for a million names and with tens of MiB more memory (buildix falls back to that when no
// temporary file can be made).
constexpr const char* buildpragmas =
    "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = 0; PRAGMA temp_store = 1; "
    "PRAGMA threads = 4; PRAGMA page_size = 4096";
constexpr const char* createindexes =
    "CREATE INDEX IF NOT EXISTS filename ON file(name ASC); "
    "CREATE INDEX IF NOT EXISTS parent ON file(parent ASC); "
    "CREATE INDEX IF NOT EXISTS aliasreference ON alias(reference); ";
// How long a write waits for another process's lock on the file.
constexpr int busywaitms = 5000;
constexpr const char* createjournal = "CREATE TABLE IF NOT EXISTS journal(id INTEGER)";
constexpr const char* createowner = "CREATE TABLE IF NOT EXISTS owner(drive TEXT, source BLOB)";
constexpr const char* createfingerprint =
    "CREATE TABLE IF NOT EXISTS fingerprint(marks TEXT, usn INTEGER)";
constexpr const char* createalias =
    "CREATE TABLE IF NOT EXISTS alias(reference INTEGER, name TEXT)";

constexpr const char* rowcolumns = "reference, parent, lastmodified, name, size";

const std::string querytext = std::string("select ") + rowcolumns + " from file order by reference";

// What a failed statement says to a caller: the index file could not be written or read, and
// SQLite's reason.
status failure(const char* what, const char* why) {
  return status(statuscode::failed, std::string("the index file cannot be ") + what + ": " + why);
}

// The database is not open (closed by a failed build, a discard or deinit).
status closed() {
  return status(statuscode::failed, "the index file is not open");
}

// Runs a statement text without values; on failure logs message with SQLite's error text.
status execlogged(sqlite3* c, const char* sql, const char* message) {
  char* err = nullptr;
  if (sqlite3_exec(c, sql, nullptr, nullptr, &err) == SQLITE_OK) return status::fine();
  const std::string why = err ? err : sqlite3_errmsg(c);
  logprintf(message, why.c_str());
  sqlite3_free(err);
  return failure("written", why.c_str());
}

// Rows of table usn; -1 when it cannot be read.
int64_t usnrows(sqlite3* c) {
  sqlite3_stmt* s = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(c, "select count(*) from usn", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

// A write that failed is said on standard output, with the statement as it ran (its text when
// it could not even be prepared), and returned to the caller.
status printfailure(sqlite3* c, sqlite3_stmt* s, const std::string& text, const char* prefix) {
  char* sql = s ? sqlite3_expanded_sql(s) : nullptr;
  std::string cmd = logescape(sql ? sql : text);
  const std::string why = sqlite3_errmsg(c);
  printf("%serror: %s [cmd: %s]\n", prefix, why.c_str(), cmd.c_str());
  fflush(stdout);
  sqlite3_free(sql);
  return failure("written", why.c_str());
}

// SQLite integers are signed 64-bit; unsigned values travel through them bit for bit.
int64_t tosql(uint64_t v) {
  return int64_t(v);
}

int bindname(sqlite3_stmt* s, int column, std::u16string_view name) {
  name = db::cut(name);
  return sqlite3_bind_text16(s, column, name.data(), int(name.size() * sizeof(char16_t)),
                             SQLITE_STATIC);
}

// Columns in the order of rowcolumns.
void readrow(sqlite3_stmt* s, indexentry& row) {
  row.reference = uint64_t(sqlite3_column_int64(s, 0));
  row.parent = uint64_t(sqlite3_column_int64(s, 1));
  row.lastmodified = uint64_t(sqlite3_column_int64(s, 2));
  row.size = uint64_t(sqlite3_column_int64(s, 4));
  if (sqlite3_column_type(s, 3) == SQLITE_NULL) {
    row.name = u"UNKNOWN";
    return;
  }
  auto text = static_cast<const char16_t*>(sqlite3_column_text16(s, 3));
  size_t units = size_t(sqlite3_column_bytes16(s, 3)) / sizeof(char16_t);
  if (!text) units = 0;
  // a file made elsewhere may hold any length; the copy is bounded first
  row.name.assign(db::cut(std::u16string_view(text, units)));
}

}  // namespace

struct db::statement {
  explicit statement(std::string t) : text(std::move(t)) {}
  const std::string text;
  platform::mutex mu;
  // Prepared on first use and kept until the connection closes.
  std::unique_ptr<sqlite3_stmt, finalizer> handle NV_GUARDED_BY(mu);
};

// Holds one statement for one use: prepared, and reset with its values cleared at the end, so
// that no read stays open between uses.
class NV_SCOPED_CAPABILITY db::running {
 public:
  running(sqlite3* c, statement& s) NV_ACQUIRE(s.mu) : s_(s) {
    s.mu.lock();
    if (!s.handle && c) {
      sqlite3_stmt* h = nullptr;
      if (sqlite3_prepare_v3(c, s.text.c_str(), int(s.text.size()), SQLITE_PREPARE_PERSISTENT, &h,
                             nullptr) == SQLITE_OK)
        s.handle.reset(h);
      else
        sqlite3_finalize(h);
    }
    h_ = s.handle.get();
  }
  ~running() NV_RELEASE() {
    if (h_) {
      sqlite3_reset(h_);
      sqlite3_clear_bindings(h_);
    }
    s_.mu.unlock();
  }
  running(const running&) = delete;
  running& operator=(const running&) = delete;

  // Null when the statement could not be prepared; the connection has the error text.
  sqlite3_stmt* get() const { return h_; }
  // Says on standard output that this write failed.
  status fail(sqlite3* c, const char* prefix) const { return printfailure(c, h_, s_.text, prefix); }

 private:
  statement& s_;
  sqlite3_stmt* h_ = nullptr;
};

void db::finalizer::operator()(sqlite3_stmt* s) const {
  sqlite3_finalize(s);
}

void db::closer::operator()(sqlite3* c) const {
  // v2: a statement still held keeps the connection until it is finalized
  sqlite3_close_v2(c);
}

std::u16string_view db::cut(std::u16string_view name) {
  if (name.size() <= maxname) return name;
  size_t n = maxname;
  if (name[n - 1] >= 0xd800 && name[n - 1] < 0xdc00) --n;  // a high surrogate: its pair goes
  return name.substr(0, n);
}

db::db()
    : insert_(std::make_unique<statement>(
          std::string("insert or ignore into file(reference, parent, lastmodified, name, size) "
                      "values (?, ?, ?, ?, ?)"))),
      savepoint_(std::make_unique<statement>("SAVEPOINT batch")),
      release_(std::make_unique<statement>("RELEASE batch")),
      rollback_(std::make_unique<statement>("ROLLBACK TO batch")),
      remove_(std::make_unique<statement>("delete from file where reference = ?")),
      rename_(std::make_unique<statement>("update file set name = ? where reference = ?")),
      move_(
          std::make_unique<statement>("update file set name = ?, parent = ? where reference = ?")),
      place_(std::make_unique<statement>(
          std::string("insert into file(reference, parent, lastmodified, name, size) values (?, "
                      "?, ?, ?, ?) on conflict(reference) do update set parent = "
                      "excluded.parent, name = excluded.name"))),
      restate_(std::make_unique<statement>(
          "update file set lastmodified = ?, size = ? where reference = ?")),
      maxusn_(std::make_unique<statement>("SELECT maxusn from usn limit 1")),
      update_(std::make_unique<statement>("update usn set maxusn = ?")),
      journalid_(std::make_unique<statement>("select id from journal limit 1")),
      setjournalid_(
          std::make_unique<statement>("insert or replace into journal(rowid, id) values(1, ?)")),
      lookup_(std::make_unique<statement>(std::string("select ") + rowcolumns +
                                          " from file where reference = ?")),
      addalias_(std::make_unique<statement>("insert into alias(reference, name) values (?, ?)")),
      removealiases_(std::make_unique<statement>("delete from alias where reference = ?")),
      begin_(std::make_unique<statement>("BEGIN TRANSACTION")),
      end_(std::make_unique<statement>("END TRANSACTION")) {}

db::~db() {
  close();
}

void db::close() {
  // Statements first, so that the connection closes at once.
  for (statement* s : {insert_.get(), savepoint_.get(), release_.get(), rollback_.get(),
                       remove_.get(), rename_.get(), move_.get(), restate_.get(), maxusn_.get(),
                       update_.get(), journalid_.get(), setjournalid_.get(), lookup_.get(),
                       addalias_.get(), removealiases_.get(), begin_.get(), end_.get()}) {
    platform::lockguard hold(s->mu);
    s->handle.reset();
  }
  {
    platform::lockguard hold(querymu_);
    idlequeries_.clear();
  }
  {
    platform::lockguard hold(mu_);
    pending_.clear();  // rows not flushed by now are lost, as a failed write's are
  }
  conn_.reset();
}

status db::init(const std::string& path) {
  flushcount_.store(0);
  indexcount_ = 0;
  created_ = false;
  close();

  sqlite3* c = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &c,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(c);
    logprintf("db::init: Cannot open database %s\n", logescape(path).c_str());
    logprintf("db::init... complete.\n");
    return status(statuscode::failed,
                  "the index file " + logescape(path) + " cannot be opened: " + sqlite3_errstr(rc));
  }
  conn_.reset(c);
  // Another process reading the file (a backup, sqlite3) holds its lock for a moment: a write
  // waits for it rather than failing.
  sqlite3_busy_timeout(c, busywaitms);
  // A new database gets the encoding a UTF-16 open gives it; an existing one keeps its own.
  sqlite3_exec(c, "PRAGMA encoding = 'UTF-16le'", nullptr, nullptr, nullptr);

  {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(c, "PRAGMA INDEX_LIST(file)", -1, &s, nullptr);
    std::unique_ptr<sqlite3_stmt, finalizer> list(s);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) ++indexcount_;
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) logprintf("db::init: err: %s\n", sqlite3_errmsg(c));
  }

  status result = status::fine();
  if (indexcount_ == 0) {
    // Each runs even when one before failed; any failure means the file is not ours to use,
    // and the first one says why.
    const auto keep = [&](status s) {
      if (result.ok()) result = std::move(s);
    };
    keep(execlogged(c, createfile, "db::init: err: %s\n"));
    keep(execlogged(c, createalias, "db::init: err: %s\n"));
    keep(execlogged(c, createusn, "db::init: CTUSN failed, err: %s\n"));
    // An unfinished build already has its row, so the insert fails and the file starts anew.
    // It fails only while that row still holds 0, and a build stores the journal's position
    // early: a row beside the new one counts as well.
    status first = execlogged(c, firstusn, "db::init: IIUSN failed, err: %s\n");
    if (first.ok() && usnrows(c) != 1) {
      logprintf("db::init: IIUSN failed, err: %s\n", "the usn row of an unfinished build exists");
      first = status(statuscode::failed, "the index file holds an unfinished build");
    }
    keep(std::move(first));
    keep(execlogged(c, buildpragmas, "db::init: err: %s\n"));
    created_ = result.ok();
    if (!result.ok()) {
      result = status(statuscode::failed, "the index file " + logescape(path) +
                                              " is no usable index and is removed (" +
                                              result.message() + ")");
      logprintf("db::init: attempting to delete corrupted database.\n");
      close();
      if (unlink(path.c_str()) == 0)
        logprintf("db::init: deletion of corrupted database %s succeeded.\n",
                  logescape(path).c_str());
    }
  }
  logprintf("db::init... complete.\n");
  return result;
}

status db::begintran() {
  if (!conn_) return closed();
  running s(conn_.get(), *begin_);
  if (s.get() && sqlite3_step(s.get()) == SQLITE_DONE) return status::fine();
  const std::string why = sqlite3_errmsg(conn_.get());
  logprintf("db::begintran: err: %s\n", why.c_str());
  return failure("written", why.c_str());
}

status db::endtran() {
  if (!conn_) return closed();
  status ended = status::fine();
  {
    running s(conn_.get(), *end_);
    if (!s.get() || sqlite3_step(s.get()) != SQLITE_DONE) {
      const std::string why = sqlite3_errmsg(conn_.get());
      logprintf("db::endtran: err: %s\n", why.c_str());
      ended = failure("written", why.c_str());
    }
  }
  // A transaction left open would hold the file locked and take in every later change: what
  // it held is given up, as a failed write's rows are.
  if (!ended.ok() && !sqlite3_get_autocommit(conn_.get()))
    execlogged(conn_.get(), "ROLLBACK", "db::endtran: err: %s\n");
  return ended;
}

status db::buildix() {
  logprintf("db::buildix: creating indices...\n");
  status made = conn_ ? execlogged(conn_.get(), createindexes, "db::buildix: err: %s\n") : closed();
  if (conn_ && !made.ok()) {
    // Most likely no temporary file could be made (a read-only temporary folder): sorted in
    // memory instead. Indexes made before the failure stay (IF NOT EXISTS).
    logprintf("db::buildix: sorting in memory\n");
    made = execlogged(conn_.get(), "PRAGMA temp_store = 2", "db::buildix: err: %s\n");
    if (made.ok()) made = execlogged(conn_.get(), createindexes, "db::buildix: err: %s\n");
  }
  logprintf("db::buildix: creating indices... complete\n");
  return made;
}

status db::durable() {
  if (!conn_) return closed();
  return execlogged(conn_.get(), "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL",
                    "db::durable: err: %s\n");
}

status db::insert(indexentry row) {
  if (!conn_) return closed();
  row.name.resize(cut(row.name).size());
  {
    platform::lockguard hold(mu_);
    pending_.push_back(std::move(row));
  }
  return write();
}

status db::flush() {
  flushcount_.fetch_add(1);
  return write();
}

status db::write() {
  if (!conn_) return closed();
  std::vector<indexentry> batch;
  {
    platform::lockguard hold(mu_);
    if (pending_.empty()) return status::fine();
    if (pending_.size() <= batchrows && flushcount_.load() == 0) return status::fine();
    batch.swap(pending_);
  }
  return writebatch(batch);
}

// Several rows go in as one savepoint, so that a batch is written whole or not at all, as one
// statement would be, inside or outside a build transaction.
status db::writebatch(const std::vector<indexentry>& rows) {
  sqlite3* c = conn_.get();
  running ins(c, *insert_);  // held throughout: batches from two threads do not interleave
  if (!ins.get()) return ins.fail(c, "");
  bool several = rows.size() > 1;
  if (several) {
    running sp(c, *savepoint_);
    if (!sp.get() || sqlite3_step(sp.get()) != SQLITE_DONE) return sp.fail(c, "");
  }
  status good = status::fine();
  for (const indexentry& r : rows) {
    sqlite3_stmt* s = ins.get();
    sqlite3_bind_int64(s, 1, tosql(r.reference));
    sqlite3_bind_int64(s, 2, tosql(r.parent));
    sqlite3_bind_int64(s, 3, tosql(r.lastmodified));
    bindname(s, 4, r.name);
    sqlite3_bind_int64(s, 5, tosql(r.size));
    if (sqlite3_step(s) != SQLITE_DONE) {
      good = ins.fail(c, "");
      break;
    }
    sqlite3_reset(s);
  }
  if (several) {
    if (!good.ok()) {
      running rb(c, *rollback_);
      if (rb.get()) sqlite3_step(rb.get());
    }
    running rel(c, *release_);
    if (!rel.get() || sqlite3_step(rel.get()) != SQLITE_DONE) {
      status released = rel.fail(c, "");
      if (good.ok()) good = std::move(released);
    }
  }
  return good;
}

// Steps a write statement whose values are bound: its failure said and returned.
status db::step(const running& s) {
  if (sqlite3_step(s.get()) == SQLITE_DONE) return status::fine();
  return s.fail(conn_.get(), "");
}

status db::remove(uint64_t reference) {
  if (!conn_) return closed();
  running s(conn_.get(), *remove_);
  if (!s.get()) return s.fail(conn_.get(), "");
  sqlite3_bind_int64(s.get(), 1, tosql(reference));
  return step(s);
}

status db::rename(uint64_t reference, std::u16string_view name) {
  if (!conn_) return closed();
  running s(conn_.get(), *rename_);
  if (!s.get()) return s.fail(conn_.get(), "");
  bindname(s.get(), 1, name);
  sqlite3_bind_int64(s.get(), 2, tosql(reference));
  return step(s);
}

status db::move(uint64_t reference, uint64_t parent, std::u16string_view name) {
  if (!conn_) return closed();
  running s(conn_.get(), *move_);
  if (!s.get()) return s.fail(conn_.get(), "");
  bindname(s.get(), 1, name);
  sqlite3_bind_int64(s.get(), 2, tosql(parent));
  sqlite3_bind_int64(s.get(), 3, tosql(reference));
  return step(s);
}

status db::place(const indexentry& row) {
  if (!conn_) return closed();
  running s(conn_.get(), *place_);
  if (!s.get()) return s.fail(conn_.get(), "");
  sqlite3_bind_int64(s.get(), 1, tosql(row.reference));
  sqlite3_bind_int64(s.get(), 2, tosql(row.parent));
  sqlite3_bind_int64(s.get(), 3, tosql(row.lastmodified));
  bindname(s.get(), 4, row.name);
  sqlite3_bind_int64(s.get(), 5, tosql(row.size));
  return step(s);
}

status db::restate(uint64_t reference, uint64_t lastmodified, uint64_t size) {
  if (!conn_) return closed();
  running s(conn_.get(), *restate_);
  if (!s.get()) return s.fail(conn_.get(), "");
  sqlite3_bind_int64(s.get(), 1, tosql(lastmodified));
  sqlite3_bind_int64(s.get(), 2, tosql(size));
  sqlite3_bind_int64(s.get(), 3, tosql(reference));
  return step(s);
}

uint64_t db::maxusn() {
  if (!conn_) return 0;
  running s(conn_.get(), *maxusn_);
  uint64_t usn = 0;
  int rc = s.get() ? sqlite3_step(s.get()) : SQLITE_ERROR;
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL)
      usn = uint64_t(sqlite3_column_int64(s.get(), 0));
  } else if (rc != SQLITE_DONE) {
    logprintf("db::query: err: %s\n", sqlite3_errmsg(conn_.get()));
  }
  return usn;
}

status db::update(uint64_t usn) {
  logprintf("db::update: new usn: %llu\n", static_cast<unsigned long long>(usn));
  if (!conn_) return closed();
  running s(conn_.get(), *update_);
  if (!s.get()) return s.fail(conn_.get(), "db::update: ");
  sqlite3_bind_int64(s.get(), 1, tosql(usn));
  if (sqlite3_step(s.get()) != SQLITE_DONE) return s.fail(conn_.get(), "db::update: ");
  return status::fine();
}

std::optional<uint64_t> db::journalid() {
  if (!conn_) return std::nullopt;
  // A file from before the table existed has no identity: the prepare fails quietly.
  running s(conn_.get(), *journalid_);
  if (!s.get() || sqlite3_step(s.get()) != SQLITE_ROW ||
      sqlite3_column_type(s.get(), 0) == SQLITE_NULL)
    return std::nullopt;
  return uint64_t(sqlite3_column_int64(s.get(), 0));
}

status db::addalias(uint64_t reference, std::u16string_view name) {
  if (!conn_) return closed();
  running s(conn_.get(), *addalias_);
  if (!s.get()) return s.fail(conn_.get(), "");
  sqlite3_bind_int64(s.get(), 1, tosql(reference));
  bindname(s.get(), 2, name);
  return step(s);
}

status db::removealiases(uint64_t reference) {
  if (!conn_) return closed();
  running s(conn_.get(), *removealiases_);
  if (!s.get()) return status::fine();  // a file without the table has none
  sqlite3_bind_int64(s.get(), 1, tosql(reference));
  return step(s);
}

bool db::hasaliases() {
  if (!conn_) return false;
  sqlite3_stmt* h = nullptr;
  const bool has = sqlite3_prepare_v2(conn_.get(),
                                      "select 1 from sqlite_master where type = 'table' and "
                                      "name = 'alias'",
                                      -1, &h, nullptr) == SQLITE_OK &&
                   sqlite3_step(h) == SQLITE_ROW;
  sqlite3_finalize(h);
  return has;
}

status db::aliases(const std::function<void(uint64_t, std::u16string_view)>& visit) {
  if (!conn_) return closed();
  if (!hasaliases()) return status::fine();  // a file without the table has none
  sqlite3_stmt* h = nullptr;
  if (sqlite3_prepare_v2(conn_.get(), "select reference, name from alias", -1, &h, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(h);
    logprintf("db::aliases: err: %s\n", sqlite3_errmsg(conn_.get()));
    return failure("read", sqlite3_errmsg(conn_.get()));
  }
  int rc;
  while ((rc = sqlite3_step(h)) == SQLITE_ROW) {
    auto text = static_cast<const char16_t*>(sqlite3_column_text16(h, 1));
    const size_t units = text ? size_t(sqlite3_column_bytes16(h, 1)) / sizeof(char16_t) : 0;
    visit(uint64_t(sqlite3_column_int64(h, 0)), db::cut(std::u16string_view(text, units)));
  }
  status read = status::fine();
  if (rc != SQLITE_DONE) {
    logprintf("db::aliases: err: %s\n", sqlite3_errmsg(conn_.get()));
    read = failure("read", sqlite3_errmsg(conn_.get()));
  }
  sqlite3_finalize(h);
  return read;
}

uint64_t db::maxreference() {
  if (!conn_) return 0;
  sqlite3_stmt* h = nullptr;
  uint64_t highest = 0;
  if (sqlite3_prepare_v2(conn_.get(), "select max(reference) from file", -1, &h, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(h) == SQLITE_ROW && sqlite3_column_type(h, 0) != SQLITE_NULL)
    highest = uint64_t(sqlite3_column_int64(h, 0));
  sqlite3_finalize(h);
  return highest;
}

std::optional<db::ownerinfo> db::owner() {
  if (!conn_) return std::nullopt;
  sqlite3_stmt* h = nullptr;
  // A file from before the table existed has no owner: the prepare fails quietly.
  if (sqlite3_prepare_v2(conn_.get(), "select drive, source from owner limit 1", -1, &h, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(h);
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, finalizer> s(h);
  if (sqlite3_step(h) != SQLITE_ROW || sqlite3_column_type(h, 0) != SQLITE_TEXT ||
      sqlite3_column_type(h, 1) != SQLITE_BLOB)
    return std::nullopt;
  ownerinfo who;
  auto drive = static_cast<const char16_t*>(sqlite3_column_text16(h, 0));
  if (drive) who.drive.assign(drive, size_t(sqlite3_column_bytes16(h, 0)) / sizeof(char16_t));
  auto source = static_cast<const char*>(sqlite3_column_blob(h, 1));
  if (source) who.source.assign(source, size_t(sqlite3_column_bytes(h, 1)));
  return who;
}

status db::setowner(const ownerinfo& who) {
  if (!conn_) return closed();
  if (status made = execlogged(conn_.get(), createowner, "db::setowner: err: %s\n"); !made.ok())
    return made;
  sqlite3_stmt* h = nullptr;
  if (sqlite3_prepare_v2(conn_.get(),
                         "insert or replace into owner(rowid, drive, source) "
                         "values(1, ?, ?)",
                         -1, &h, nullptr) == SQLITE_OK) {
    std::unique_ptr<sqlite3_stmt, finalizer> s(h);
    sqlite3_bind_text16(h, 1, who.drive.data(), int(who.drive.size() * sizeof(char16_t)),
                        SQLITE_TRANSIENT);
    sqlite3_bind_blob(h, 2, who.source.data(), int(who.source.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(h) == SQLITE_DONE) return status::fine();
  } else {
    sqlite3_finalize(h);
  }
  const std::string why = sqlite3_errmsg(conn_.get());
  logprintf("db::setowner: err: %s\n", why.c_str());
  return failure("written", why.c_str());
}

std::optional<db::stamp> db::fingerprint() {
  if (!conn_) return std::nullopt;
  sqlite3_stmt* h = nullptr;
  // A file from before the table existed has none: the prepare fails quietly.
  if (sqlite3_prepare_v2(conn_.get(), "select marks, usn from fingerprint limit 1", -1, &h,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(h);
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, finalizer> s(h);
  if (sqlite3_step(h) != SQLITE_ROW || sqlite3_column_type(h, 0) != SQLITE_TEXT)
    return std::nullopt;
  stamp out;
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(h, 0));
  if (text) out.marks.assign(text, size_t(sqlite3_column_bytes(h, 0)));
  out.usn = sqlite3_column_int64(h, 1);
  return out;
}

status db::setfingerprint(const stamp& now) {
  if (!conn_) return closed();
  if (status made = execlogged(conn_.get(), createfingerprint, "db::setfingerprint: err: %s\n");
      !made.ok())
    return made;
  sqlite3_stmt* h = nullptr;
  if (sqlite3_prepare_v2(conn_.get(),
                         "insert or replace into fingerprint(rowid, marks, usn) values(1, ?, ?)",
                         -1, &h, nullptr) == SQLITE_OK) {
    std::unique_ptr<sqlite3_stmt, finalizer> s(h);
    sqlite3_bind_text(h, 1, now.marks.data(), int(now.marks.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(h, 2, now.usn);
    if (sqlite3_step(h) == SQLITE_DONE) return status::fine();
  } else {
    sqlite3_finalize(h);
  }
  const std::string why = sqlite3_errmsg(conn_.get());
  logprintf("db::setfingerprint: err: %s\n", why.c_str());
  return failure("written", why.c_str());
}

namespace {
// user_version from which a folder's size is foldersize.
constexpr int64_t foldersmarked = 1;
}  // namespace

bool db::foldersmarked() {
  if (!conn_) return false;
  sqlite3_stmt* h = nullptr;
  bool marked = false;
  if (sqlite3_prepare_v2(conn_.get(), "PRAGMA user_version", -1, &h, nullptr) == SQLITE_OK &&
      sqlite3_step(h) == SQLITE_ROW)
    marked = sqlite3_column_int64(h, 0) >= indexes::foldersmarked;
  sqlite3_finalize(h);
  return marked;
}

status db::markfolders() {
  if (!conn_) return closed();
  const std::string sql = "PRAGMA user_version = " + std::to_string(indexes::foldersmarked);
  return execlogged(conn_.get(), sql.c_str(), "db::markfolders: err: %s\n");
}

int64_t db::changes() {
  return conn_ ? sqlite3_total_changes64(conn_.get()) : 0;
}

status db::setjournalid(uint64_t id) {
  if (!conn_) return closed();
  if (status made = execlogged(conn_.get(), createjournal, "db::setjournalid: err: %s\n");
      !made.ok())
    return made;
  running s(conn_.get(), *setjournalid_);
  if (s.get()) {
    sqlite3_bind_int64(s.get(), 1, tosql(id));
    if (sqlite3_step(s.get()) == SQLITE_DONE) return status::fine();
  }
  const std::string why = sqlite3_errmsg(conn_.get());
  logprintf("db::setjournalid: err: %s\n", why.c_str());
  return failure("written", why.c_str());
}

namespace {

status walk(sqlite3* c, sqlite3_stmt* s, const std::function<bool(const indexentry&)>& visit) {
  indexentry row;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    readrow(s, row);
    if (!visit(row)) return status::fine();
  }
  if (rc == SQLITE_DONE) return status::fine();
  logprintf("db::query: err: %s\n", sqlite3_errmsg(c));
  return failure("read", sqlite3_errmsg(c));
}

}  // namespace

status db::query(const std::function<bool(const indexentry&)>& visit) {
  if (!conn_) return closed();
  sqlite3* c = conn_.get();
  // Two searches of one volume need not wait for each other: each walks with a statement of
  // its own, taken from those prepared before.
  std::unique_ptr<sqlite3_stmt, finalizer> s;
  {
    platform::lockguard hold(querymu_);
    if (!idlequeries_.empty()) {
      s = std::move(idlequeries_.back());
      idlequeries_.pop_back();
    }
  }
  if (!s) {
    sqlite3_stmt* h = nullptr;
    if (sqlite3_prepare_v3(c, querytext.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &h, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(h);
      logprintf("db::query: err: %s\n", sqlite3_errmsg(c));
      return failure("read", sqlite3_errmsg(c));
    }
    s.reset(h);
  }
  status done = walk(c, s.get(), visit);
  sqlite3_reset(s.get());  // ends the read
  platform::lockguard hold(querymu_);
  if (idlequeries_.size() < maxidlequeries) idlequeries_.push_back(std::move(s));
  return done;
}

status db::lookup(uint64_t reference, indexentry& row) {
  if (!conn_) return closed();
  running s(conn_.get(), *lookup_);
  int rc = SQLITE_ERROR;
  if (s.get()) {
    sqlite3_bind_int64(s.get(), 1, tosql(reference));
    rc = sqlite3_step(s.get());
  }
  if (rc == SQLITE_ROW) {
    readrow(s.get(), row);
    return status::fine();
  }
  if (rc == SQLITE_DONE)
    return status(statuscode::norecord, "no row for reference " + std::to_string(reference));
  const std::string why = sqlite3_errmsg(conn_.get());
  logprintf("db::lookup: err: %s\n", why.c_str());
  return failure("read", why.c_str());
}

void db::deinit() {
  logprintf("db::deinit...\n");
  close();
  logprintf("db::deinit: complete\n");
}

}  // namespace indexes
