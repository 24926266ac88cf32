// One volume's index database: an SQLite file with one row per file of the volume and the
// journal position from which the rows are brought up to date.
//
// File format (files written before this code and files it writes are the same):
//   - text encoding UTF-16le;
//   - file(reference INTEGER PRIMARY KEY, parent INTEGER, lastmodified INTEGER, size INTEGER,
//     name TEXT), one row per MFT record number, the first row written for it stays; a
//     folder's size is -1 in a file whose user_version is 1 or more, 0 in one
//     written before folders were marked (a refresh marks them);
//   - usn(maxusn INTEGER PRIMARY KEY) with exactly one row;
//   - the indexes filename on file(name) and parent on file(parent), made only when a build
//     has loaded every row: a file without any index on file is an unfinished build;
//   - journal(id INTEGER), the change journal's identity, made when first stored; a file
//     without it has an unknown identity;
//   - alias(reference INTEGER, name TEXT), indexed on reference: the other names of a file
//     (DOS short names, other hard links), made with the tables; a file without it has none;
//   - owner(drive TEXT, source BLOB) with one row, the drive ("C:") and its source (the image
//     or device path, bytes as configured) whose volume the rows list, made when first stored;
//     a file without it was written before indexes had owners;
//   - fingerprint(marks TEXT, usn INTEGER) with one row: what the volume looked like when the
//     rows were last made to match it (fingerprint.h), and the journal position then, made
//     when first stored; a file without it has never been compared with its volume;
//   - PRAGMA user_version: 1 once every folder's row holds -1 (set by a build and a
//     refresh), 0 before.
//
// Threads: one db is shared by the threads that build, search and follow the journal of its
// volume. The connection runs in SQLite's serialized mode; every prepared statement has a lock
// of its own, so no two threads step one statement at once; the pending rows have theirs. init
// and deinit must not run beside any other operation on the same db.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock.h"
#include "platform/status.h"

struct sqlite3;
struct sqlite3_stmt;

// One row of table file.

namespace indexes {

struct indexentry {
  uint64_t reference = 0;     // MFT record number (low 48 bits of the file reference)
  uint64_t parent = 0;        // record number of the folder that holds it
  uint64_t lastmodified = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  uint64_t size = 0;          // bytes, or foldersize
  std::u16string name;        // own name, at most db::maxname units

  // A folder's size: -1 in the file, which no file's size is.
  static constexpr uint64_t foldersize = UINT64_MAX;
  bool folder() const { return size == foldersize; }
  bool operator==(const indexentry&) const = default;
};

class db {
 public:
  // The longest name stored; a longer one is cut (NTFS names never are longer).
  static constexpr size_t maxname = 255;
  // name cut to at most maxname units, never through a surrogate pair: every place that keeps
  // a name keeps this one, so that memory, the file and a later enumeration agree.
  static std::u16string_view cut(std::u16string_view name);
  // Rows held before a write in batch mode: the next row writes them all.
  static constexpr size_t batchrows = 256;

  db();
  ~db();  // closes the connection if deinit did not
  db(const db&) = delete;
  db& operator=(const db&) = delete;

  // Opens the file at path (created if missing). On success created() says whether the
  // database is new (a new or unfinished database now has its tables and the build pragmas;
  // the caller builds it) or complete (left with SQLite's default settings). On failure
  // nothing is open, and a file that is not a database or holds an unfinished build has been
  // deleted. Resets to batch mode.
  status init(const std::string& path);
  // Whether the last init that succeeded made the database's tables (see init).
  bool created() const { return created_; }

  // Every write below returns why it failed, said on standard output or in the log as well;
  // each fails when the database is not open.
  // The build's one explicit transaction.
  status begintran();
  status endtran();
  // Creates the secondary indexes, which mark the database complete.
  status buildix();
  // Leaves the build's settings (rollback journal in memory, no syncing) for SQLite's safe
  // ones: from here on a crash loses no committed change and never corrupts the file.
  status durable();
  // Adds a row, ignored when its reference already has one. In batch mode rows wait until
  // more than batchrows are pending; after flush each is written at once. A failed write
  // loses its rows; the call whose row set it off returns the failure.
  status insert(indexentry row);
  // Writes the pending rows and switches to write-through for the rest of this db's life.
  status flush();
  status remove(uint64_t reference);
  // Only the name changes.
  status rename(uint64_t reference, std::u16string_view name);
  // A rename that may also change the folder.
  status move(uint64_t reference, uint64_t parent, std::u16string_view name);
  // The row's name and folder for its reference, written at once; a reference without a row
  // gets the row whole (a journal record applied again after the file did not take it).
  status place(const indexentry& row);
  // A file's time and size as its record now gives them.
  status restate(uint64_t reference, uint64_t lastmodified, uint64_t size);
  // A file's other names (a DOS short name, other hard links' names), kept in table
  // alias(reference, name) beside the file rows: a name search matches them too. A file
  // without the table has none, and removing them there does nothing.
  status addalias(uint64_t reference, std::u16string_view name);
  status removealiases(uint64_t reference);
  // Hands every alias to visit (none in a file without the table); fails when they cannot be
  // read.
  status aliases(const std::function<void(uint64_t, std::u16string_view)>& visit);
  // Whether the file has the alias table (a file written before other names were kept has
  // not).
  bool hasaliases();
  // The highest reference of a row; 0 when there is none (or it cannot be read).
  uint64_t maxreference();
  // The stored journal position; 0 when it cannot be read.
  uint64_t maxusn();
  status update(uint64_t usn);
  // The change journal identity stored beside maxusn; none when never stored (or unreadable).
  std::optional<uint64_t> journalid();
  status setjournalid(uint64_t id);
  // The drive and source the rows belong to; none when never stored (or unreadable).
  struct ownerinfo {
    std::u16string drive;
    std::string source;
    bool operator==(const ownerinfo&) const = default;
  };
  std::optional<ownerinfo> owner();
  status setowner(const ownerinfo& who);
  // The volume's marks the rows were last matched with, and the journal position then; none
  // when never stored (or unreadable).
  struct stamp {
    std::string marks;
    int64_t usn = 0;
  };
  std::optional<stamp> fingerprint();
  status setfingerprint(const stamp& now);
  // Whether every folder's row holds foldersize: false for a file written before folders were
  // marked, whose folders hold 0 until a build or refresh marks them (or it cannot be read).
  bool foldersmarked();
  // Says that they do.
  status markfolders();
  // Rows inserted, changed or deleted through this connection since it opened.
  int64_t changes();
  // Hands every row to visit, in reference order, until visit returns false; fails when the
  // rows could not be read (said in the log). visit may call lookup but must not write to
  // this db.
  status query(const std::function<bool(const indexentry&)>& visit);
  // The row of reference into row, for rebuilding paths through parent: norecord when there is
  // none, failed when the rows could not be read (said in the log). Called from inside a walk's
  // visit it shares the walk's read and costs a few microseconds; alone each call is a read of
  // its own, several times dearer.
  status lookup(uint64_t reference, indexentry& row);
  // Closes the connection.
  void deinit();

  // Rows that init's INDEX_LIST returned: 0 for a database that was created.
  int32_t indexcount() const { return indexcount_; }
  bool isopen() const { return conn_ != nullptr; }

 private:
  // Statement handles are shared by threads, each under its own lock.
  struct statement;
  class running;

  struct closer {
    void operator()(sqlite3* c) const;
  };
  struct finalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  // Walks beside each other keep at most this many statements prepared between walks.
  static constexpr size_t maxidlequeries = 4;
  status write();
  status writebatch(const std::vector<indexentry>& rows);
  status step(const running& s);
  void close();

  std::unique_ptr<sqlite3, closer> conn_;
  int32_t indexcount_ = 0;
  bool created_ = false;
  std::atomic<int32_t> flushcount_{0};
  platform::mutex mu_;
  std::vector<indexentry> pending_ NV_GUARDED_BY(mu_);
  std::unique_ptr<statement> insert_, savepoint_, release_, rollback_, remove_, rename_, move_,
      place_, restate_, maxusn_, update_, journalid_, setjournalid_, lookup_, addalias_,
      removealiases_, begin_, end_;
  platform::mutex querymu_;
  std::vector<std::unique_ptr<sqlite3_stmt, finalizer>> idlequeries_ NV_GUARDED_BY(querymu_);
};

}  // namespace indexes
