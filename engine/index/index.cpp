#include "engine/index/index.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "engine/ntfs/drives.h"
#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/fingerprint.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/source.h"
#include "engine/ntfs/volume.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace indexes {

bool openindex::awaitbuilt() {
  platform::uniquelock l(statemu_);
  while (state_.load() == building) settled_.wait(l);
  return state_.load() == whole;
}

void openindex::settle(bool built) {
  {
    platform::lockguard l(statemu_);
    state_.store(built ? whole : gone);
  }
  settled_.notifyall();
}

namespace {

// Reference fields hold the record number in their low 48 bits, the sequence above.
constexpr uint64_t recordmask = 0xFFFFFFFFFFFFull;
// The longest index file path, in units (as the file system takes it, in bytes here).
constexpr size_t maxpath = 1023;

platform::mutex tablemu;
std::map<uint64_t, std::shared_ptr<openindex>> indextable NV_GUARDED_BY(tablemu);
std::string location;  // set by init before any other thread runs
builder rebuilder;
builder refresher;
bool autobuild = false;  // "IndexAutoBuild": a drive without an index file gets one built
std::atomic<uint32_t> indexclosing{0};

std::string narrow(std::u16string_view s) {
  return logescape(text::toutf8(s));
}

// Runs recheck every "IndexRefreshInterval" seconds on a thread of its own, from init until
// deinit.
class rechecker {
 public:
  // Longer intervals are a week: the setting is a count of seconds, not a date.
  static constexpr uint32_t longest = 7 * 24 * 3600;

  void start(uint32_t seconds) {
    stop();
    if (seconds == 0) return;  // never: only at start and on --sync-drives
    platform::lockguard l(mu_);
    stopping_ = false;
    interval_ = std::chrono::seconds(std::min(seconds, longest));
    try {
      thread_ = platform::startthread("index::recheck", [this] { run(); });
    } catch (const std::system_error& e) {
      logprintf(
          "index: the indexes are not compared with their volumes on a timer: no thread (%s)\n",
          e.what());
    }
  }
  void stop() {
    std::thread t;
    {
      platform::lockguard l(mu_);
      stopping_ = true;
      t.swap(thread_);
    }
    wake_.notifyall();
    if (t.joinable()) t.join();
  }

 private:
  void run() {
    platform::uniquelock l(mu_);
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + interval_;
      while (!stopping_ && std::chrono::steady_clock::now() < until) wake_.waituntil(l, until);
      if (stopping_) return;
      l.unlock();
      try {
        recheck();
      } catch (const std::bad_alloc&) {
        logprintf("index: the indexes were not compared with their volumes: no memory\n");
      }
      l.lock();
    }
  }

  platform::mutex mu_;
  platform::condvar wake_;
  bool stopping_ NV_GUARDED_BY(mu_) = false;
  std::chrono::seconds interval_ NV_GUARDED_BY(mu_){0};
  std::thread thread_ NV_GUARDED_BY(mu_);
};

rechecker rechecks;

void startrechecks(uint32_t seconds) {
  rechecks.start(seconds);
}

void stoprechecks() {
  rechecks.stop();
}

openindex* find(uint64_t serial) {
  platform::lockguard l(tablemu);
  auto it = indextable.find(serial);
  return it == indextable.end() ? nullptr : it->second.get();
}

void unregister(const std::shared_ptr<openindex>& ix) {
  platform::lockguard l(tablemu);
  auto it = indextable.find(ix->serial);
  if (it != indextable.end() && it->second == ix) indextable.erase(it);
}

// Whether nobody but root and the service can change what a path's folders hold: each folder
// from / down to the one that holds the last component, links resolved, is owned by root or
// the service and writable by neither group nor others, or is a sticky folder of root's (as
// /tmp is), whose entries others cannot replace. why says which one is not.
bool safeparents(const std::string& path, std::string& why) {
  const size_t cut = path.find_last_of('/');
  const std::string parent = cut == 0 ? "/" : path.substr(0, cut);
  char resolved[PATH_MAX];
  if (!realpath(parent.c_str(), resolved)) {
    why = "its parent " + logescape(parent) + " cannot be resolved, le=" + std::to_string(errno);
    return false;
  }
  const std::string full = resolved;
  // "/", then each longer prefix that ends before a separator, then the whole.
  std::vector<std::string> folders{"/"};
  for (size_t end = full.find('/', 1);; end = full.find('/', end + 1)) {
    if (end == std::string::npos) {
      if (full.size() > 1) folders.push_back(full);
      break;
    }
    folders.push_back(full.substr(0, end));
  }
  for (const std::string& at : folders) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = "its parent " + logescape(at) + " is not a folder";
      return false;
    }
    const bool owned = st.st_uid == 0 || st.st_uid == geteuid();
    const bool closed = (st.st_mode & 022) == 0 || (st.st_uid == 0 && (st.st_mode & S_ISVTX));
    if (!owned || !closed) {
      why = "its parent " + logescape(at) + " may be changed by others";
      return false;
    }
  }
  return true;
}

// The index files list every name on the volume: only the service may read them, and nobody
// else may place files (or links) where it writes them, nor swap a folder above it for another.
// A folder that is missing is made.
bool safefolder() {
  if (location.empty() || location.front() != '/') {
    logprintf("index: the index folder %s is not an absolute path; no index is kept\n",
              logescape(location).c_str());
    return false;
  }
  std::string why;
  if (!safeparents(location, why)) {
    logprintf("index: the index folder %s is not used: %s\n", logescape(location).c_str(),
              why.c_str());
    return false;
  }
  struct stat st;
  if (lstat(location.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(location.c_str(), 0700) != 0 ||
        lstat(location.c_str(), &st) != 0) {
      logprintf("index: the index folder %s cannot be made, le=%d\n", logescape(location).c_str(),
                errno);
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    logprintf("index: the index folder %s is not a folder that only the service may write\n",
              logescape(location).c_str());
    return false;
  }
  return true;
}

// Makes the file, readable by the service only, before SQLite opens it: SQLite would make it
// readable by everyone.
void prepare(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// The name a new index is built under.
std::string unfinished(const std::string& path) {
  return path + ".new";
}

bool syncpath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

}  // namespace

// Writes a build's rows on a thread of its own, into the name table and the database: the
// pool's workers hand each entry over and go on parsing, while SQLite (single-threaded at heart)
// inserts beside them. The table is filled here too, by one thread: workers adding rows under
// its write lock each spent more time waiting for that lock than parsing.
class loader {
 public:
  // Throws std::system_error when no thread can be made, as std::thread does.
  loader(db& store, nametable& names)
      : store_(store),
        names_(names),
        thread_(platform::startthread(
            "index::loader", [this] { run(); }, [this] { failed(); })) {}
  ~loader() { finish(); }

  // An entry, or another name of one (alias set, parent unused).
  void add(indexentry&& row, bool alias = false) {
    platform::uniquelock l(mu_);
    // Bounded: producers wait while the writer is this far behind.
    while (rows_.size() >= maxqueued && !done_) room_.wait(l);
    if (!written_.ok()) return;  // the writer failed: the build is given up at its end
    rows_.push_back({std::move(row), alias});
    if (rows_.size() == wakeat) ready_.notifyone();
  }
  // Writes what is queued and ends the thread.
  void finish() {
    {
      platform::lockguard l(mu_);
      done_ = true;
    }
    ready_.notifyone();
    room_.notifyall();
    if (thread_.joinable()) thread_.join();
  }
  // Why the writer failed, fine when it did not (after finish: every row queued was written
  // otherwise).
  status written() {
    platform::lockguard l(mu_);
    return written_;
  }

 private:
  static constexpr size_t wakeat = 4096;
  static constexpr size_t maxqueued = 65536;

  struct queued {
    indexentry row;
    bool alias;
  };

  void run() {
    std::vector<queued> taken;
    for (;;) {
      {
        platform::uniquelock l(mu_);
        while (rows_.size() < wakeat && !done_) ready_.wait(l);
        taken.swap(rows_);
        if (taken.empty() && done_) return;
      }
      room_.notifyall();
      // In record order the table's B-tree grows at its right edge: the pool's workers finish
      // their chunks out of order. Stable, and a record's row before its other names: of two
      // rows of one record the first handed over stays, in memory as in the file.
      std::stable_sort(taken.begin(), taken.end(), [](const queued& a, const queued& b) {
        return a.row.reference != b.row.reference ? a.row.reference < b.row.reference
                                                  : a.alias < b.alias;
      });
      status stored = status::fine();
      for (queued& q : taken) {
        indexentry& r = q.row;
        if (q.alias) {
          names_.alias(r.reference, r.name);
          stored = store_.addalias(r.reference, r.name);
        } else {
          names_.add(r.reference, r.parent, int64_t(r.lastmodified), r.size, r.name);
          stored = store_.insert(std::move(r));
        }
        if (!stored.ok()) break;
      }
      taken.clear();
      if (!stored.ok()) return fail(std::move(stored));
    }
  }

  // The writer's thread ended on an exception: rows are missing, so producers stop waiting
  // for it and the build is not taken as complete.
  void failed() { fail(status(statuscode::nomemory, "no memory to write the rows")); }
  // Rows are missing: producers stop waiting for the writer, and the build is given up.
  void fail(status why) {
    {
      platform::lockguard l(mu_);
      if (written_.ok()) written_ = std::move(why);
      done_ = true;
      rows_.clear();
    }
    room_.notifyall();
  }

  db& store_;
  nametable& names_;
  platform::mutex mu_;
  platform::condvar ready_, room_;
  std::vector<queued> rows_ NV_GUARDED_BY(mu_);
  bool done_ NV_GUARDED_BY(mu_) = false;
  status written_ NV_GUARDED_BY(mu_);
  std::thread thread_;
};

// Takes a refresh's entries from the pool's workers, to be compared with the rows once the
// enumeration has ended.
class collector {
 public:
  // Room for every record of the volume at once (bounded by its $MFT): no growth while the
  // workers wait on the lock. Throws std::bad_alloc.
  explicit collector(uint64_t records) {
    rows_.reserve(size_t(std::min<uint64_t>(records, nametable::maxrecord)));
  }
  void add(indexentry&& row) {
    platform::lockguard l(mu_);
    try {
      rows_.push_back(std::move(row));
    } catch (const std::bad_alloc&) {
      lost_ = true;
    }
  }
  void alias(uint64_t reference, std::u16string_view name) {
    platform::lockguard l(mu_);
    try {
      aliases_.emplace_back(reference, std::u16string(name));
    } catch (const std::bad_alloc&) {
      lost_ = true;
    }
  }
  // Once the enumeration has ended: the rows in reference order (the first of a reference
  // kept, as the database keeps it), and each reference's aliases in order.
  std::vector<indexentry>& rows() {
    platform::lockguard l(mu_);
    std::stable_sort(rows_.begin(), rows_.end(), [](const indexentry& a, const indexentry& b) {
      return a.reference < b.reference;
    });
    rows_.erase(std::unique(rows_.begin(), rows_.end(),
                            [](const indexentry& a, const indexentry& b) {
                              return a.reference == b.reference;
                            }),
                rows_.end());
    return rows_;
  }
  std::map<uint64_t, std::vector<std::u16string>> aliases() {
    platform::lockguard l(mu_);
    std::map<uint64_t, std::vector<std::u16string>> out;
    for (auto& [reference, name] : aliases_) out[reference].push_back(std::move(name));
    for (auto& [reference, names] : out) std::sort(names.begin(), names.end());
    return out;
  }
  bool lost() {
    platform::lockguard l(mu_);
    return lost_;
  }

 private:
  platform::mutex mu_;
  std::vector<indexentry> rows_ NV_GUARDED_BY(mu_);
  std::vector<std::pair<uint64_t, std::u16string>> aliases_ NV_GUARDED_BY(mu_);
  bool lost_ NV_GUARDED_BY(mu_) = false;
};

namespace {

// An entry of a refresh's enumeration goes to its collector, not to the rows.
bool collect(openindex& ix, indexentry&& row) {
  collector* c = ix.collecting.load();
  if (c) c->add(std::move(row));
  return c != nullptr;
}

bool collect(openindex& ix, uint64_t reference, std::u16string_view name) {
  collector* c = ix.collecting.load();
  if (c) c->alias(reference, name);
  return c != nullptr;
}

// The volume's marks now; empty (never equal to marks taken) with a log line when they cannot
// be taken.
ntfs::fingerprint::marks marksof(ntfs::ntfsvolume& volume, const db::ownerinfo& owner) {
  ntfs::fingerprint::marks marks;
  if (status s = ntfs::fingerprint::take(volume, ntfs::source::parse(owner.source).path, marks);
      !s.ok())
    logprintf("index: the fingerprint of %s cannot be taken: %s\n",
              logescape(text::toutf8(owner.drive)).c_str(), s.message().c_str());
  return marks;
}

void lost(uint64_t serial, const char* why) {
  logprintf(
      "index: the journal of %llx can no longer be followed (%s); the index is stale until it "
      "is rebuilt, at the next start or when the drives are synchronized\n",
      static_cast<unsigned long long>(serial), why);
  if (openindex* ix = find(serial)) {
    ix->stale.store(why);
    platform::lockguard l(ix->applymu);
    if (indexclosing.load() == 0) ix->store.setjournalid(0);  // no journal has identity 0
  }
}

// Why an index no longer matches its volume's journal, or null when it does (or when the
// volume has no journal to compare with).
const char* stale(openindex& ix) {
  journal::journaldata now;
  if (!journal::query(ix.drive, now).ok()) return nullptr;
  std::optional<uint64_t> id = ix.store.journalid();
  if (id && *id != now.id) return "its journal was created again";
  if (int64_t(ix.store.maxusn()) < now.firstusn) return "its journal dropped records not applied";
  return nullptr;
}

// Fills the name table from the rows; a table filled in part answers no search.
status loadnames(openindex& ix) {
  // Every row the file holds is taken: each was bounded when it was added.
  ix.names.reserve(std::min<uint64_t>(ix.store.maxreference(), nametable::maxrecord) + 1);
  status read = ix.store.query([&](const indexentry& row) {
    ix.names.add(row.reference, row.parent, int64_t(row.lastmodified), row.size, row.name);
    return true;
  });
  if (!read.ok()) {
    ix.names.clear();
    return read;
  }
  read = ix.store.aliases(
      [&](uint64_t reference, std::u16string_view name) { ix.names.alias(reference, name); });
  if (!read.ok()) ix.names.clear();
  return read;
}

// Makes an opened, complete index file ready to answer: its rows written through from here on,
// and read into the name table. The file is left as it is when it fails (a read may fail for
// a moment).
status load(openindex& ix) {
  if (status flushed = ix.store.flush(); !flushed.ok()) return flushed;
  return loadnames(ix);
}

// The journal's handler: it takes the records only when they are in the file with their
// position (syncindex says why not, in the log and in the index's state).
bool takerecords(uint64_t serial, const std::vector<journal::usnrecord>& records, int64_t next) {
  return syncindex(serial, records, next).ok();
}

// Follows the journal of an open, complete index from its stored position.
void follow(openindex& ix) {
  const int64_t usn = int64_t(ix.store.maxusn());
  const bool synced = journal::sync(ix.drive, ix.serial, usn, true, takerecords, journallost).ok();
  {
    platform::lockguard l(ix.applymu);
    ix.journal = synced;
    ix.applied = synced ? journal::currentusn(ix.serial) : 0;
  }
  if (synced) journal::startmonitor(ix.serial);
}

// Closes an open index that no longer matches its volume and removes its file.
void discard(const std::shared_ptr<openindex>& ix) {
  unregister(ix);
  {
    platform::lockguard l(ix->applymu);
    ix->store.deinit();
  }
  ix->names.clear();
  unlink(ix->path.c_str());
  ix->settle(false);
}

// Gives the complete index built under its unfinished name its own: on disk whole, then
// renamed (and the folder synced, so the name lasts), then opened again under that name, as
// SQLite names the rollback journal after the file it opened. False (logged) when it could not
// be; the caller discards ix, whose path is then the file to remove.
status publish(openindex& ix, const std::string& path) {
  platform::lockguard l(ix.applymu);
  ix.store.deinit();
  if (!syncpath(ix.path, O_RDONLY) || rename(ix.path.c_str(), path.c_str()) != 0) {
    const int error = errno;
    logprintf("index::build: the index file %s cannot be put in place, le=%d\n",
              logescape(path).c_str(), error);
    return status(statuscode::failed, "the index file " + logescape(path) +
                                          " cannot be put in place: " + strerror(error));
  }
  ix.path = path;
  syncpath(location, O_RDONLY | O_DIRECTORY);
  status opened = ix.store.init(path);
  if (opened.ok() && ix.store.created())
    opened = status(statuscode::failed,
                    "the index file " + logescape(path) + " is not complete once in place");
  if (!opened.ok()) {
    logprintf("index::build: the index file %s does not open once in place\n",
              logescape(path).c_str());
    return opened;
  }
  return ix.store.flush();
}

// The owner a drive's index has: the drive's name in the drive map and its source now. None
// when the map does not hold the drive.
std::optional<db::ownerinfo> ownerof(std::u16string_view drive) {
  std::optional<ntfs::drives::drive> d = ntfs::drives::find(drive.substr(0, 2));
  if (!d) return std::nullopt;
  return db::ownerinfo{d->name, d->source};
}

std::string shown(const db::ownerinfo& o) {
  return narrow(o.drive) + " (source " + logescape(o.source) + ")";
}

// Whether another NTFS drive of the map than drive has a volume with this serial.
bool shared(uint64_t serial, std::u16string_view drive) {
  for (const ntfs::drives::driveentry& e : ntfs::drives::snapshot()->entries())
    if (e.ntfs && e.d.name != drive.substr(0, 2) && e.serial == serial) return true;
  return false;
}

// Whose an opened index file is, for the drive that opened it (ix.owner).
enum class verdict {
  mine,     // the drive's own (or adopted now)
  foreign,  // another drive's of the map, with its source now: left alone
  unproven  // no owner shown to be the drive: rebuilt for it, unless the serial is shared
};

// The drive of the map whose source is source, if any.
std::optional<db::ownerinfo> holderof(const std::string& source) {
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    if (std::optional<db::ownerinfo> o = ownerof(ntfs::drives::drivename(letter));
        o && o->source == source)
      return o;
  return std::nullopt;
}

verdict judge(openindex& ix, std::string& why) {
  if (std::optional<db::ownerinfo> stored = ix.store.owner()) {
    // The source is the volume; the letter only names it, and may change.
    if (stored->source == ix.owner.source) {
      if (stored->drive != ix.owner.drive) {
        ix.store.setowner(ix.owner);
        logprintf("index: the index of %s follows its source to %s\n", shown(*stored).c_str(),
                  narrow(ix.owner.drive).c_str());
      }
      return verdict::mine;
    }
    if (std::optional<db::ownerinfo> holder = holderof(stored->source)) {
      why = "it is the index of " + shown(*holder) + ", a volume with the same serial";
      return verdict::foreign;
    }
    why = "it was the index of " + shown(*stored) + ", a source the drive map no longer holds";
    return verdict::unproven;
  }
  // Written before indexes named their drive: the journal identity stored shows whose it is,
  // a random number made with the journal that only a reader of the volume knows.
  journal::journaldata now;
  std::optional<uint64_t> id = ix.store.journalid();
  if (id && *id != 0 && journal::query(ix.owner.drive, now).ok() && now.id == *id) {
    ix.store.setowner(ix.owner);
    logprintf("index: the index file %s is adopted by %s: its journal is the drive's\n",
              logescape(ix.path).c_str(), shown(ix.owner).c_str());
    return verdict::mine;
  }
  why = "it names no drive, and its journal identity does not show it is this drive's";
  return verdict::unproven;
}

// Opens a volume's index file and registers it, as one step under the table's lock, so that
// two builds of one volume open one database. A created (empty) database is registered only
// when keepcreated is set. With anew, whatever is at path (what an earlier build left) is
// removed and the file made afresh. Null when the volume has an index open already; result
// says how the file opened (ix->store.created() whether it was made).
std::shared_ptr<openindex> openfile(const db::ownerinfo& owner, uint64_t serial,
                                    const std::string& path, bool keepcreated, status& result,
                                    bool anew = false) {
  auto ix = std::make_shared<openindex>();
  ix->serial = serial;
  ix->drive = owner.drive;
  ix->owner = owner;
  ix->path = path;
  platform::lockguard l(tablemu);
  if (indextable.count(serial)) return nullptr;
  if (anew) {
    unlink(path.c_str());
    prepare(path);
  }
  result = ix->store.init(path);
  if (result.ok() && (!ix->store.created() || keepcreated)) indextable[serial] = ix;
  return ix;
}

// Closes an opened index file that is not the drive's, without touching the file.
void putback(const std::shared_ptr<openindex>& ix) {
  unregister(ix);
  {
    platform::lockguard l(ix->applymu);
    ix->store.deinit();
  }
  ix->settle(false);
}

// Opens the complete index file of a drive that has none open. Rebuilds it when it no longer
// matches the journal or is not shown to be the drive's.
void reopen(const db::ownerinfo& owner, uint64_t serial, const std::string& path) {
  const std::u16string& drive = owner.drive;
  status result;
  std::shared_ptr<openindex> ix = openfile(owner, serial, path, /*keepcreated=*/false, result);
  if (!ix) return;
  if (!result.ok()) {
    logprintf("index: %s has no index: %s\n", shown(owner).c_str(), result.message().c_str());
    return;
  }
  if (ix->store.created()) {
    ix->store.deinit();
    if (unlink(path.c_str()) == 0)
      logprintf("index::sync: deleting db... created is not a valid return\n");
    return;
  }
  std::string whose;
  const verdict v = judge(*ix, whose);
  if (v == verdict::foreign || (v == verdict::unproven && shared(serial, drive))) {
    logprintf("index: %s has no index: the index file %s is not its own: %s\n",
              shown(owner).c_str(), logescape(path).c_str(), whose.c_str());
    putback(ix);
    return;
  }
  if (v == verdict::unproven) {
    logprintf("index: rebuilding the index of %s from its MFT: %s\n", narrow(drive).c_str(),
              whose.c_str());
    discard(ix);
    if (rebuilder) rebuilder(drive);
    return;
  }
  if (const char* why = stale(*ix)) {
    logprintf("index: rebuilding the index of %s from its MFT: %s\n", narrow(drive).c_str(), why);
    discard(ix);
    if (rebuilder) rebuilder(drive);
    return;
  }
  if (status loaded = load(*ix); !loaded.ok()) {
    logprintf("index: %s has no index: %s\n", shown(owner).c_str(), loaded.message().c_str());
    putback(ix);
    return;
  }
  ix->settle(true);
  follow(*ix);
}

}  // namespace

bool configured() {
  return !location.empty();
}

std::string filepath(uint64_t serial) {
  if (location.empty()) return {};
  char name[32];
  snprintf(name, sizeof name, "/%llx.db", static_cast<unsigned long long>(serial));
  std::string path = location + name;
  return path.size() <= maxpath ? path : std::string();
}

void init(builder rebuild, builder refresh) {
  logprintf("index::init...\n");
  indexclosing.store(0);
  rebuilder = std::move(rebuild);
  refresher = std::move(refresh);
  location =
      registry::getstring(registry::hive::localmachine, config::parameterskey, "IndexLocation")
          .value_or("");
  if (!location.empty() && (location.back() == '\\' || location.back() == '/')) location.pop_back();
  autobuild = config::dword("IndexAutoBuild").value_or(0) != 0;
  resync();
  if (!location.empty()) startrechecks(config::dword("IndexRefreshInterval").value_or(300));
  logprintf("index::init... complete\n");
}

namespace {
// Opens the indexes of resync, its memory running out thrown.
void resyncdrives();
}  // namespace

void resync() {
  logprintf("index::resync...\n");
  // The job's one catch: memory that runs out opens no more indexes this time (the next
  // resynchronisation tries again), and the ones opened stay.
  try {
    resyncdrives();
  } catch (const std::bad_alloc&) {
    logprintf("index::resync: out of memory; the indexes not opened yet stay closed\n");
  }
  logprintf("index::resync... complete\n");
}

namespace {

void resyncdrives() {
  if (!location.empty() && safefolder()) {
    // One snapshot: each drive with the serial it had in the same table.
    const std::shared_ptr<const ntfs::drives::drivetable> table = ntfs::drives::snapshot();
    for (const ntfs::drives::driveentry& e : table->entries()) {
      if (!e.ntfs) continue;
      const std::u16string& drive = e.d.name;
      const uint64_t serial = e.serial;
      if (serial == 0) continue;
      if (std::shared_ptr<openindex> open = lookup(serial)) {
        // A stale index of the drive's own is built again; any other open one stays.
        const char* why = open->stale.load();
        const std::optional<db::ownerinfo> owner = why ? ownerof(drive) : std::nullopt;
        if (owner && owner->source == open->owner.source && open->ready()) {
          logprintf("index: rebuilding the index of %s from its MFT: it is stale (%s)\n",
                    narrow(drive).c_str(), why);
          discard(open);
          if (rebuilder) rebuilder(drive);
        }
        continue;
      }
      const std::optional<db::ownerinfo> owner = ownerof(drive);
      if (!owner) continue;
      const std::string path = filepath(serial);
      if (path.empty()) continue;
      int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const bool missing = fd < 0 && errno == ENOENT;
      if (fd < 0) {
        logprintf("index::sync: unable to open index for %s...\n", narrow(drive).c_str());
        logprintf("db::deinit...\n");
        logprintf("db::deinit: complete\n");
        if (autobuild && missing && rebuilder) {
          logprintf("index: %s has no index: one is built\n", narrow(drive).c_str());
          rebuilder(drive);
        }
        continue;
      }
      close(fd);
      reopen(*owner, serial, path);
    }
    recheck();
  }
}

}  // namespace

namespace {

// Why each drive's last build or refresh failed on its index file, until one goes through.
platform::mutex failuremu;
std::map<std::u16string, std::string> failures NV_GUARDED_BY(failuremu);

buildresult remembered(std::u16string_view drive, buildresult r) {
  const std::u16string name(drive.substr(0, 2));
  platform::lockguard l(failuremu);
  // A failure of another kind (an enumeration cut short, a serial another drive's index has)
  // is said otherwise: an older reason must not stand for it.
  if (r.result.ok())
    failures.erase(name);
  else
    failures[name] = r.result.message();
  return r;
}

buildresult buildonce(ntfs::ntfsvolume& volume, const std::function<bool()>& enumerate);

}  // namespace

buildresult build(ntfs::ntfsvolume& volume, const std::function<bool()>& enumerate) {
  return remembered(volume.drive(), buildonce(volume, enumerate));
}

std::string failure(std::u16string_view drive) {
  platform::lockguard l(failuremu);
  auto it = failures.find(std::u16string(drive.substr(0, 2)));
  return it == failures.end() ? std::string() : it->second;
}

namespace {

buildresult buildonce(ntfs::ntfsvolume& volume, const std::function<bool()>& enumerate) {
  const uint64_t serial = volume.geometry().serial;
  if (location.empty()) {
    logprintf("index::build: no index is kept: the IndexLocation setting is not set\n");
    return built::unusable;
  }
  const std::optional<db::ownerinfo> owner = ownerof(volume.drive());
  if (!owner) return built::unusable;
  const std::u16string& drive = owner->drive;
  // An index open already is neither rebuilt nor examined; one being built is waited for, so
  // that this call too ends when the volume's index is whole (or the build gave up). Another
  // drive's index of the same serial is refused.
  const auto present = [&](const std::shared_ptr<openindex>& open) -> buildresult {
    if (open->owner.source == owner->source) {
      open->awaitbuilt();
      return built::present;
    }
    logprintf("index::build: %s gets no index: its serial %llx has the index of %s\n",
              shown(*owner).c_str(), static_cast<unsigned long long>(serial),
              shown(open->owner).c_str());
    return built::unusable;
  };
  if (std::shared_ptr<openindex> open = lookup(serial)) return present(open);
  const std::string path = filepath(serial);
  if (path.empty()) {
    logprintf("index::build: the index file's path is too long\n");
    return built::unusable;
  }
  if (!safefolder()) return built::unusable;
  // A new index is written under another name and takes its own once complete: a build that
  // stops part-way (a crash, a kill, a power cut while its indexes are written) never leaves a
  // file that passes for an index. A file already there is opened where it is.
  struct stat st;
  const bool anew = lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (!anew) prepare(path);
  status result;
  std::shared_ptr<openindex> ix = openfile(*owner, serial, anew ? unfinished(path) : path,
                                           /*keepcreated=*/true, result, anew);
  if (!ix) {
    if (std::shared_ptr<openindex> open = lookup(serial)) return present(open);
    return built::present;
  }
  if (!result.ok()) {
    logprintf("index::build: unable to db open/create for drive %s, serial: %llx\n",
              narrow(drive).c_str(), static_cast<unsigned long long>(serial));
    return {built::unusable, result};
  }
  if (!ix->store.created()) {
    logprintf("index::build: db opened for drive %s, serial: %llx\n", narrow(drive).c_str(),
              static_cast<unsigned long long>(serial));
    std::string whose;
    const verdict v = judge(*ix, whose);
    if (v == verdict::foreign || (v == verdict::unproven && shared(serial, drive))) {
      logprintf("index::build: %s gets no index: the index file %s is not its own: %s\n",
                shown(*owner).c_str(), logescape(path).c_str(), whose.c_str());
      putback(ix);
      return built::unusable;
    }
    const char* why = v == verdict::unproven ? whose.c_str() : stale(*ix);
    if (why) {
      logprintf("index: rebuilding the index of %s from its MFT: %s\n", narrow(drive).c_str(), why);
      discard(ix);
      return buildonce(volume, enumerate);  // the file is gone: this time it is created
    }
    if (status loaded = load(*ix); !loaded.ok()) {
      logprintf("index::build: the index of %s does not load: %s\n", narrow(drive).c_str(),
                loaded.message().c_str());
      putback(ix);
      return {built::failed, loaded};
    }
    ix->settle(true);
    follow(*ix);
    return built::built;
  }

  logprintf("index::build: db created for drive %s, serial: %llx\n", narrow(drive).c_str(),
            static_cast<unsigned long long>(serial));
  // The journal position is taken before the MFT is read: changes made while it is read reach
  // the index afterwards.
  // Any start at or above FirstUsn with resume clear reads from NextUsn on; 0 would be raised
  // to FirstUsn and replay the journal's whole history over the fresh rows (a file deleted
  // whose record was reused would lose its size).
  const bool synced = journal::sync(drive, serial, INT64_MAX, false, takerecords, journallost).ok();
  // The first write that failed: the file then holds less than it says, and is removed once
  // the enumeration has ended.
  status written = status::fine();
  const auto keep = [&](status s) {
    if (written.ok() && !s.ok()) written = std::move(s);
  };
  int64_t start = 0;
  if (synced) {
    start = journal::currentusn(serial);
    keep(ix->store.update(uint64_t(start)));
    journal::journaldata data;
    if (journal::data(serial, data).ok()) keep(ix->store.setjournalid(data.id));
  }
  // Named before any row is written: a file of this build is never taken for another drive's.
  keep(ix->store.setowner(*owner));
  // Taken before the MFT is read: a change made while it is read shows at the next comparison.
  const ntfs::fingerprint::marks marks = marksof(volume, *owner);
  logprintf("index::build: building...\n");
  keep(ix->store.begintran());
  ix->names.reserve(volume.records());
  bool complete = false;
  if (written.ok()) {
    loader rows(ix->store, ix->names);
    ix->loading.store(&rows);
    complete = enumerate();
    ix->loading.store(nullptr);
    rows.finish();
    keep(rows.written());
  }
  logprintf("index::build: building... complete\n");
  keep(ix->store.flush());
  keep(ix->store.endtran());
  if (!written.ok()) {
    // The file does not hold what the volume does: it must not look complete.
    logprintf("index::build: the index of %s could not be written (%s); it is removed\n",
              narrow(drive).c_str(), written.message().c_str());
    discard(ix);
    return {built::failed, written};
  }
  if (!complete) {
    // Rows are missing: the file must not look complete, or the next build would keep it.
    logprintf("index::build: the build of %s did not finish; its index is removed\n",
              narrow(drive).c_str());
    discard(ix);
    return built::failed;
  }
  if (status made = ix->store.buildix(); !made.ok()) {
    // Without its indexes the file is an unfinished build, which the next start deletes.
    logprintf("index::build: the index of %s could not be completed; it is removed\n",
              narrow(drive).c_str());
    discard(ix);
    return {built::failed, made};
  }
  // Complete from here on: what follows must be stored too, or the file would pass for an
  // index at a journal position (or of a fingerprint) it does not hold.
  keep(ix->store.durable());
  keep(ix->store.update(uint64_t(start)));
  keep(ix->store.setfingerprint({marks.text, start}));
  keep(ix->store.markfolders());
  if (written.ok() && anew) keep(publish(*ix, path));
  if (!written.ok()) {
    logprintf("index::build: the index of %s could not be written (%s); it is removed\n",
              narrow(drive).c_str(), written.message().c_str());
    discard(ix);
    return {built::failed, written};
  }
  {
    platform::lockguard l(ix->applymu);
    ix->journal = synced;
    ix->applied = start;
  }
  ix->settle(true);
  if (synced) journal::startmonitor(serial);
  return built::built;
}

// The changes of one open index, both in memory and in its database (through the build's
// loader while one runs). Each returns why the database could not take the change; memory
// has it all the same, and the caller says the file is behind.
status put(openindex& ix, indexentry&& row) {
  row.name.resize(db::cut(row.name).size());
  if (collect(ix, std::move(row))) return status::fine();
  if (loader* l = ix.loading.load()) {
    l->add(std::move(row));
    return status::fine();
  }
  ix.names.add(row.reference, row.parent, int64_t(row.lastmodified), row.size, row.name);
  return ix.store.insert(std::move(row));
}

status drop(openindex& ix, uint64_t reference) {
  ix.names.remove(reference);
  status removed = ix.store.remove(reference);
  status aliases = ix.store.removealiases(reference);
  return removed.ok() ? aliases : removed;
}

status rename(openindex& ix, uint64_t reference, std::u16string_view name, const uint64_t* parent) {
  name = db::cut(name);
  ix.names.rename(reference, name, parent);
  status renamed =
      parent ? ix.store.move(reference, *parent, name) : ix.store.rename(reference, name);
  status aliases = ix.store.removealiases(reference);
  return renamed.ok() ? aliases : renamed;
}

// A creation or new name of a journal record: the record's name and folder, in a row of its
// own where there is none, in memory and in the file apart (the file may lack a row that
// memory holds, when it did not take the buffer that made it).
status place(openindex& ix, indexentry&& row) {
  row.name.resize(db::cut(row.name).size());
  if (ix.collecting.load() || ix.loading.load()) return put(ix, std::move(row));
  const bool held = ix.names.has(row.reference);
  if (held)
    ix.names.rename(row.reference, row.name, &row.parent);
  else
    ix.names.add(row.reference, row.parent, int64_t(row.lastmodified), row.size, row.name);
  status placed = ix.store.place(row);
  if (!held) return placed;
  status aliases = ix.store.removealiases(row.reference);
  return placed.ok() ? aliases : placed;
}

// The open index of a volume while the manager is not closing, without holding it. A discard
// takes an index out of the table long before deinit, so the pointer is good only while the
// index is held: the build or refresh whose enumeration calls addentry and addalias holds its
// own until the enumeration ends.
openindex* changeable(uint64_t serial) {
  return indexclosing.load() == 0 ? find(serial) : nullptr;
}

}  // namespace

void addentry(platform::completionport*, uint64_t serial, int64_t reference, int64_t parent,
              int64_t time, int32_t nameoffset, std::u16string_view text, int64_t size) {
  if (nameoffset < 0 || size_t(nameoffset) > text.size()) return;
  openindex* ix = changeable(serial);
  if (!ix) return;
  put(*ix, {uint64_t(reference), uint64_t(parent), uint64_t(time), uint64_t(size),
            std::u16string(text.substr(size_t(nameoffset)))});
}

void addalias(uint64_t serial, int64_t reference, int64_t, std::u16string_view name) {
  openindex* ix = changeable(serial);
  if (!ix) return;
  name = db::cut(name);
  if (collect(*ix, uint64_t(reference), name)) return;
  if (loader* l = ix->loading.load()) {
    indexentry row;
    row.reference = uint64_t(reference);
    row.name.assign(name);
    l->add(std::move(row), /*alias=*/true);
    return;
  }
  ix->names.alias(uint64_t(reference), name);
  ix->store.addalias(uint64_t(reference), name);
}

void removeentry(uint64_t serial, uint64_t reference) {
  if (openindex* ix = changeable(serial)) drop(*ix, reference);
}

void renameentry(uint64_t serial, uint64_t reference, std::u16string_view name,
                 const uint64_t* parent) {
  if (openindex* ix = changeable(serial)) rename(*ix, reference, name, parent);
}

namespace {

// What one journal read did to an index: said in one log line, not one per record.
struct tally {
  size_t created = 0, deleted = 0, renamed = 0, changed = 0;
  int64_t first = 0, last = 0;
};

void logtally(uint64_t serial, const tally& t, const char* how) {
  if (t.created + t.deleted + t.renamed + t.changed == 0) return;
  logprintf(
      "syncindex: %llx: usn %llx-%llx: %zu created, %zu deleted, %zu renamed, %zu changed%s\n",
      static_cast<unsigned long long>(serial), static_cast<unsigned long long>(t.first),
      static_cast<unsigned long long>(t.last), t.created, t.deleted, t.renamed, t.changed, how);
}

// The reasons after which a file's row takes its time and size from its record again: a record
// made or reused, data written, times set, or a name written anew (a new $FILE_NAME carries the
// times of that moment, and the search reports the chosen name's).
constexpr uint32_t restating = journal::reason::filecreate | journal::reason::dataoverwrite |
                               journal::reason::dataextend | journal::reason::datatruncation |
                               journal::reason::basicinfochange | journal::reason::renamenewname;

// The files of one journal read as their records give them now, read through one opening of
// the volume, one record each: wanted maps record numbers to whole references. A file whose
// record does not describe it (gone since, reused, unreadable) is left out; its row keeps what
// it had until a later record says more.
std::map<uint64_t, ntfs::fileinfo> readfiles(std::u16string_view drive, uint64_t serial,
                                             const std::map<uint64_t, uint64_t>& wanted) {
  std::map<uint64_t, ntfs::fileinfo> out;
  if (wanted.empty()) return out;
  ntfs::opened o = ntfs::openntfs(drive, std::u16string(drive));
  if (!o.geometry || o.geometry->serial != serial) {
    logprintf(
        "syncindex: %llx: the volume of %s does not open; sizes and times stay as they were\n",
        static_cast<unsigned long long>(serial), narrow(drive).c_str());
    return out;
  }
  if (o.drive) {
    ntfs::ntfsvolume& v = o.drive->volume();
    for (const auto& [number, reference] : wanted) {
      ntfs::fileinfo f;
      if (ntfs::describe(v, reference, f)) out.emplace(number, std::move(f));
    }
  }
  return out;
}

}  // namespace

status syncindex(uint64_t serial, const std::vector<journal::usnrecord>& records, int64_t next) {
  char own[40];
  snprintf(own, sizeof own, "%llx.db-journal", static_cast<unsigned long long>(serial));
  const std::u16string ownjournal(own, own + strlen(own));
  // A buffer holding nothing but the index's own rollback journal changes nothing: storing
  // the position would write the journal file again, and so on for ever.
  bool any = false;
  for (const auto& r : records) any = any || r.name != ownjournal;
  if (!any) return status::fine();

  using namespace journal;
  tally t;
  // The files whose records are read once the buffer is applied; a file deleted later in the
  // buffer is not.
  std::map<uint64_t, uint64_t> restated;
  for (const auto& r : records) {
    if (r.name == ownjournal) continue;
    const uint64_t number = r.reference & recordmask;
    // A file created and deleted in one open (a temporary file) is gone: deletion wins.
    if (r.reason & reason::filedelete) {
      ++t.deleted;
      restated.erase(number);
    } else if (r.reason & reason::filecreate) {
      ++t.created;
    } else if (r.reason & reason::renamenewname) {
      ++t.renamed;
    } else if (r.reason & restating) {
      ++t.changed;
    } else {
      continue;
    }
    if (!(r.reason & reason::filedelete) && (r.reason & restating)) restated[number] = r.reference;
    if (t.first == 0) t.first = r.usn;
    t.last = r.usn;
  }
  std::shared_ptr<openindex> ix = lookup(serial);
  if (!ix) {
    logtally(serial, t, " (no index open: not applied)");
    return status::fine();
  }
  // Read before the lock: searches and the position wait for none of it. What a record holds
  // now is at least as new as the journal records that sent for it.
  std::map<uint64_t, ntfs::fileinfo> files;
  try {
    files = readfiles(ix->drive, serial, restated);
  } catch (const std::bad_alloc&) {
    logprintf("syncindex: %llx: no memory to read the records of the files changed from usn %llx\n",
              static_cast<unsigned long long>(serial), static_cast<unsigned long long>(t.first));
    return status(statuscode::nomemory, "no memory to read the records of the files changed");
  }
  // The whole buffer and its position in one transaction: after a crash either all of it is
  // in the file or none of it, and the next start reads it again.
  platform::lockguard l(ix->applymu);
  const bool apply = indexclosing.load() == 0 && ix->store.isopen();
  if (!apply) return status::fine();
  // Said before the transaction: a crash after this line is one inside it.
  logtally(serial, t, "");
  // The first write that failed: the rest of the buffer is applied still (in memory at
  // least), but its position is not stored, and the journal hands the same records again.
  status written = ix->store.begintran();
  const auto keep = [&](status s) {
    if (written.ok() && !s.ok()) written = std::move(s);
  };
  try {
    // The name and folder each file was given in this buffer: the closing record of a creation
    // or rename repeats them, and is not written again.
    std::map<uint64_t, std::pair<uint64_t, std::u16string_view>> named;
    for (const auto& r : records) {
      if (r.name == ownjournal) continue;
      const uint64_t reference = r.reference & recordmask;
      const uint64_t parent = r.parent & recordmask;
      if (r.reason & reason::filedelete) {
        keep(drop(*ix, reference));
        named.erase(reference);
      } else if (r.reason & (reason::filecreate | reason::renamenewname)) {
        auto it = named.find(reference);
        if (it != named.end() && it->second.first == parent && it->second.second == r.name)
          continue;
        // The name the record carries, and its folder (a rename may move the file), whether
        // the row is there or not: a creation of a record held means the record was reused,
        // and a creation may carry a rename too.
        keep(place(*ix, {reference, parent, uint64_t(r.timestamp), 0, r.name}));
        named[reference] = {parent, r.name};
      }
    }
    for (const auto& [number, f] : files) {
      if (!ix->names.has(number)) continue;
      const uint64_t size = f.folder ? indexentry::foldersize : f.size;
      ix->names.restate(number, int64_t(f.modified), size);
      keep(ix->store.restate(number, f.modified, size));
    }
  } catch (const std::bad_alloc&) {
    // What was applied is committed without the position: applying a record again changes
    // nothing more (a creation of a record held renames it to the same name, a deletion or
    // rename repeats).
    ix->store.endtran();
    logprintf("syncindex: %llx: out of memory applying the records from usn %llx\n",
              static_cast<unsigned long long>(serial), static_cast<unsigned long long>(t.first));
    return status(statuscode::nomemory, "no memory to apply the records");
  }
  if (written.ok()) keep(ix->store.update(uint64_t(next)));
  keep(ix->store.endtran());
  if (!written.ok()) {
    // Applying a record again changes nothing more, in memory or in the file: the next read
    // that the file takes whole stores the position.
    logprintf(
        "syncindex: %llx: the index file did not take the records from usn %llx (%s); its "
        "position stays, and they are applied again\n",
        static_cast<unsigned long long>(serial), static_cast<unsigned long long>(t.first),
        written.message().c_str());
    ix->behind = written.message();
    return written;
  }
  ix->behind.clear();
  ix->applied = next;
  return status::fine();
}

void journallost(uint64_t serial, const char* why) {
  lost(serial, why);
}

std::string state(std::u16string_view drive) {
  if (location.empty()) return {};
  bool foreign = false;
  std::shared_ptr<openindex> ix =
      lookup(drive, ntfs::drives::snapshot()->serial(drive.substr(0, 2)), foreign);
  if (!ix) return "none";
  if (!ix->ready()) return "being built";
  if (ix->refreshing.load())
    return "being refreshed (its searches are answered as before meanwhile)";
  if (const char* why = ix->stale.load())
    return std::string("stale: its change journal can no longer be followed (") + why +
           "); it is rebuilt at the next start or by --sync-drives";
  platform::lockguard l(ix->applymu);
  if (!ix->behind.empty())
    return "behind its change journal: the index file did not take its last records (" +
           ix->behind + "); they are applied again at the journal's next read";
  return ix->journal
             ? "current, following the change journal"
             : "as of its build or last refresh (the volume has no change journal to follow; it "
               "is compared with the volume at start, on --sync-drives and every "
               "IndexRefreshInterval, and refreshed when it changed)";
}

std::shared_ptr<openindex> lookup(std::u16string_view drive, uint64_t serial, bool& foreign) {
  foreign = false;
  std::shared_ptr<openindex> ix = serial ? lookup(serial) : nullptr;
  if (!ix) return nullptr;
  const std::optional<db::ownerinfo> owner = ownerof(drive);
  if (owner && owner->source == ix->owner.source) return ix;
  foreign = true;
  logprintf("index: %s is not searched through the index of %s: a volume with the same serial\n",
            owner ? shown(*owner).c_str() : narrow(drive.substr(0, 2)).c_str(),
            shown(ix->owner).c_str());
  return nullptr;
}

std::shared_ptr<openindex> lookup(uint64_t serial) {
  platform::lockguard l(tablemu);
  auto it = indextable.find(serial);
  return it == indextable.end() ? nullptr : it->second;
}

void deinit() {
  stoprechecks();
  indexclosing.fetch_add(1);
  std::vector<std::shared_ptr<openindex>> open;
  {
    platform::lockguard l(tablemu);
    for (auto& [serial, ix] : indextable) open.push_back(ix);
  }
  for (const std::shared_ptr<openindex>& ix : open) {
    platform::lockguard l(ix->applymu);
    // The position of the last buffer applied, not the monitor's: a buffer read after the
    // closing began was not applied.
    ix->store.update(ix->journal ? uint64_t(ix->applied) : 0);
    ix->store.deinit();
  }
  {
    platform::lockguard l(tablemu);
    indextable.clear();
  }
  logprintf("index::deinit: complete\n");
}

namespace {

// Whether an open index no longer lists what its volume holds, by its fingerprint: why says
// so. A difference the volume's journal accounts for (it has records since the fingerprint was
// stored, and the monitor applies them) is none: the marks are stored anew at the journal's
// position.
bool outdated(openindex& ix, std::string& why) {
  std::optional<db::stamp> stored = ix.store.fingerprint();
  const std::optional<db::ownerinfo> owner = ownerof(ix.drive);
  if (!owner || owner->source != ix.owner.source) return false;  // the drive is another now
  ntfs::opened o = ntfs::openntfs(ix.drive, ix.drive);
  if (!o.geometry || o.geometry->serial != ix.serial)
    return false;  // the drive map is to be resynchronised
  // A file written before folders were marked shows its folders as empty files until its rows
  // are compared with the volume's once.
  if (!ix.store.foldersmarked()) {
    why = "its rows do not mark folders yet";
    return true;
  }
  ntfs::fingerprint::marks now;
  if (o.drive) now = marksof(o.drive->volume(), *owner);
  o.drive.reset();
  if (now.text.empty()) return false;  // said in the log; a refresh could not read it either
  if (stored && stored->marks == now.text) return false;
  // The journal is read after the marks: a record written between the two is one the
  // monitor applies, and a change without one changes the marks again.
  journal::journaldata j;
  platform::lockguard l(ix.applymu);
  if (stored && ix.journal && journal::query(ix.drive, j).ok() && j.nextusn > stored->usn) {
    ix.store.setfingerprint({now.text, j.nextusn});
    return false;
  }
  why = stored ? "it changed (" + ntfs::fingerprint::differences(stored->marks, now.text) +
                     ") with no journal record to say how"
               : "its file holds no fingerprint of the volume yet";
  return true;
}

// What one refresh changed, said in one log line.
struct difference {
  size_t read = 0, added = 0, changed = 0, removed = 0, aliased = 0;
};

// Writes what differs between the rows and the enumeration, in the database and in memory.
// Called with applymu held, inside the transaction. Fails on the first read or write the file
// did not take; what was written before stays.
status apply(openindex& ix, std::vector<indexentry>& fresh,
             std::map<uint64_t, std::vector<std::u16string>>& freshaliases, difference& d) {
  d.read = fresh.size();
  std::vector<uint64_t> gone;
  std::vector<indexentry> moved, restated;
  size_t at = 0;
  status read = ix.store.query([&](const indexentry& row) {
    while (at < fresh.size() && fresh[at].reference < row.reference) ++at;
    if (at == fresh.size() || fresh[at].reference != row.reference) {
      gone.push_back(row.reference);
      return true;
    }
    indexentry& now = fresh[at];
    if (now.parent != row.parent || now.name != row.name) moved.push_back(now);
    if (now.lastmodified != row.lastmodified || now.size != row.size) restated.push_back(now);
    now.reference = ~uint64_t{0};  // matched: not added below
    ++at;
    return true;
  });
  if (!read.ok()) return read;
  std::map<uint64_t, std::vector<std::u16string>> oldaliases;
  // A file from before other names were kept has no table for them: it goes on without them,
  // as it was built.
  const bool aliastable = ix.store.hasaliases();
  if (status s = ix.store.aliases([&](uint64_t reference, std::u16string_view name) {
        oldaliases[reference].emplace_back(name);
      });
      !s.ok())
    return s;
  for (auto& [reference, names] : oldaliases) std::sort(names.begin(), names.end());

  for (uint64_t reference : gone)
    if (status s = drop(ix, reference); !s.ok()) return s;
  d.removed = gone.size();
  std::set<uint64_t> changed;
  for (const indexentry& row : moved) {
    // which drops its aliases
    if (status s = rename(ix, row.reference, row.name, &row.parent); !s.ok()) return s;
    oldaliases.erase(row.reference);
    changed.insert(row.reference);
  }
  for (const indexentry& row : restated) {
    ix.names.restate(row.reference, int64_t(row.lastmodified), row.size);
    if (status s = ix.store.restate(row.reference, row.lastmodified, row.size); !s.ok()) return s;
    changed.insert(row.reference);
  }
  d.changed = changed.size();
  for (indexentry& row : fresh) {
    if (row.reference == ~uint64_t{0}) continue;
    ix.names.add(row.reference, row.parent, int64_t(row.lastmodified), row.size, row.name);
    if (status s = ix.store.insert(std::move(row)); !s.ok()) return s;
    ++d.added;
  }
  // Aliases: a reference whose set differs gets the new set whole.
  if (!aliastable) freshaliases.clear();
  std::set<uint64_t> references;
  for (const auto& [reference, names] : oldaliases) references.insert(reference);
  for (const auto& [reference, names] : freshaliases) references.insert(reference);
  for (uint64_t reference : references) {
    auto o = oldaliases.find(reference);
    auto n = freshaliases.find(reference);
    const bool had = o != oldaliases.end(), has = n != freshaliases.end();
    if (had && has && o->second == n->second) continue;
    if (!ix.names.has(reference)) continue;  // gone: its aliases went with it
    if (had) {
      if (status s = ix.store.removealiases(reference); !s.ok()) return s;
      // The table drops a record's aliases only with a rename; its name and folder stay.
      indexentry row;
      if (status s = ix.store.lookup(reference, row); s.ok())
        ix.names.rename(reference, row.name, &row.parent);
      else if (s.code() != statuscode::norecord)
        return s;
    }
    if (has)
      for (const std::u16string& name : n->second) {
        ix.names.alias(reference, name);
        if (status s = ix.store.addalias(reference, name); !s.ok()) return s;
      }
    ++d.aliased;
  }
  return status::fine();
}

}  // namespace

namespace {
buildresult refreshonce(ntfs::ntfsvolume& volume, const std::function<status()>& enumerate);
}  // namespace

buildresult refresh(ntfs::ntfsvolume& volume, const std::function<status()>& enumerate) {
  return remembered(volume.drive(), refreshonce(volume, enumerate));
}

namespace {

buildresult refreshonce(ntfs::ntfsvolume& volume, const std::function<status()>& enumerate) {
  const uint64_t serial = volume.geometry().serial;
  if (location.empty()) return build(volume, [&] { return enumerate().ok(); });
  const std::optional<db::ownerinfo> owner = ownerof(volume.drive());
  if (!owner) return built::unusable;
  const std::u16string& drive = owner->drive;
  std::shared_ptr<openindex> ix = lookup(serial);
  if (ix && ix->owner.source != owner->source)
    return build(volume, [&] { return enumerate().ok(); });
  if (ix && !ix->ready()) return ix->awaitbuilt() ? built::present : built::failed;
  if (ix && ix->stale.load()) {
    logprintf("index: rebuilding the index of %s from its MFT: it is stale (%s)\n",
              narrow(drive).c_str(), ix->stale.load());
    discard(ix);
    ix = nullptr;
  }
  if (!ix) return build(volume, [&] { return enumerate().ok(); });

  logprintf("index: refreshing the index of %s from its MFT\n", narrow(drive).c_str());
  const ntfs::fingerprint::marks marks = marksof(volume, *owner);
  // Journal buffers wait until the rows match the volume: a buffer applied between the
  // enumeration and the comparison would be undone by it.
  platform::uniquelock l(ix->applymu);
  if (indexclosing.load() != 0 || !ix->store.isopen()) return built::failed;
  journal::journaldata j;
  const int64_t at = ix->journal && journal::query(drive, j).ok() ? j.nextusn : 0;
  struct flag {
    std::atomic<bool>& f;
    explicit flag(std::atomic<bool>& x) : f(x) { f.store(true); }
    ~flag() { f.store(false); }
  } refreshing(ix->refreshing);
  std::optional<collector> entries;
  try {
    entries.emplace(volume.records());
  } catch (const std::exception&) {  // bad_alloc, or length_error past what a vector holds
    logprintf("index: the index of %s is not refreshed: no memory\n", narrow(drive).c_str());
    return built::failed;
  }
  ix->collecting.store(&*entries);
  const status enumerated = enumerate();
  ix->collecting.store(nullptr);
  if (!enumerated.ok() || entries->lost()) {
    if (enumerated.code() == statuscode::cancelled) {
      logprintf("index: the refresh of %s was cancelled; its rows are as they were\n",
                narrow(drive).c_str());
      return built::failed;
    }
    // Rows kept now would stand for a volume that could not be read: the index goes, as a
    // failed build's does, and the next build starts whole.
    logprintf("index: the refresh of %s did not read the whole volume (%s); its index is removed\n",
              narrow(drive).c_str(),
              entries->lost() ? "out of memory" : enumerated.message().c_str());
    l.unlock();
    discard(ix);
    return built::failed;
  }
  const int64_t before = ix->store.changes();
  difference d;
  status applied = ix->store.begintran();
  try {
    std::map<uint64_t, std::vector<std::u16string>> aliases = entries->aliases();
    if (applied.ok()) applied = apply(*ix, entries->rows(), aliases, d);
  } catch (const std::bad_alloc&) {
    applied = status(statuscode::nomemory, "no memory");
  }
  const int64_t written = ix->store.changes() - before;
  // The fingerprint and the folders' mark only with every difference written.
  if (applied.ok()) applied = ix->store.setfingerprint({marks.text, at});
  if (applied.ok()) applied = ix->store.markfolders();
  if (status ended = ix->store.endtran(); applied.ok()) applied = std::move(ended);
  if (!applied.ok()) {
    // What was written is kept (each part repeats harmlessly), the fingerprint is not: the next
    // comparison refreshes again. Memory may hold changes the file does not: the rows stand
    // until then, as they would after a crash.
    logprintf("index: the refresh of %s failed: %s\n", narrow(drive).c_str(),
              applied.message().c_str());
    return {built::failed, applied};
  }
  logprintf(
      "index: refreshed the index of %s: %zu files read, %zu added, %zu changed, %zu "
      "removed, %zu with other names; %lld rows written\n",
      narrow(drive).c_str(), d.read, d.added, d.changed, d.removed, d.aliased,
      static_cast<long long>(written));
  return built::built;
}

}  // namespace

void recheck() {
  if (location.empty()) return;
  std::vector<std::shared_ptr<openindex>> open;
  {
    platform::lockguard l(tablemu);
    for (auto& [serial, ix] : indextable) open.push_back(ix);
  }
  size_t compared = 0, changed = 0;
  for (const std::shared_ptr<openindex>& ix : open) {
    if (indexclosing.load() != 0) return;
    if (!ix->ready() || ix->stale.load() || ix->refreshing.load()) continue;
    ++compared;
    std::string why;
    if (!outdated(*ix, why)) continue;
    ++changed;
    logprintf("index: the index of %s is refreshed: %s\n", narrow(ix->drive).c_str(), why.c_str());
    if (refresher) refresher(ix->drive);
  }
  if (compared)
    logprintf("index::recheck: %zu compared with their volumes, %zu to refresh\n", compared,
              changed);
}

}  // namespace indexes
