#include "engine/service/operations.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <list>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "engine/index/index.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/source.h"
#include "engine/ntfs/volume.h"
#include "engine/recovery/recover.h"
#include "engine/search/coordinator.h"
#include "engine/search/mftsearch.h"
#include "engine/service/statfile.h"
#include "platform/config.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace service {

namespace {

// The index builds no client asked for (an index that no longer matches its volume, a drive
// that has none): run after start-up, one at a time on a thread of their own, their reads going
// through the pool beside the calls'. Start-up never waits for one, so clients are served while
// an index is built, and a search of its drive is answered from the MFT meanwhile.
//
// A refresh goes the same way: its index stays whole meanwhile, so it is not pending (its
// searches are answered from the index), and a drive queued for a build needs no refresh.
class backgroundbuilds {
 public:
  void add(std::u16string_view drive, bool refresh = false) {
    const std::u16string key = keyof(drive);
    if (key.empty()) return;
    platform::lockguard l(mu_);
    if (stopping_) return;
    // A build that runs gives what anything asks; a refresh that runs may have read the volume
    // before the change that asks again.
    if (running_ == key && !refreshing_) return;
    for (queued& q : queue_)
      if (q.drive == key) {
        q.refresh = q.refresh && refresh;
        return;
      }
    if (!thread_.joinable()) {
      try {
        thread_ = platform::startthread("index::background", [this] { run(); });
      } catch (const std::system_error& e) {
        logprintf("index: the index of %s is not built in the background: no thread (%s)\n",
                  logescape(text::toutf8(key)).c_str(), e.what());
        return;
      }
    }
    queue_.push_back({key, refresh});
    logprintf("index: the index of %s is %s in the background\n",
              logescape(text::toutf8(key)).c_str(), refresh ? "refreshed" : "built");
    ready_.notifyone();
  }

  // Whether the drive's index waits for its build here or is being built.
  bool pending(std::u16string_view drive) {
    const std::u16string key = keyof(drive);
    platform::lockguard l(mu_);
    if (running_ == key) return !key.empty() && !refreshing_;
    for (const queued& q : queue_)
      if (q.drive == key) return !q.refresh;
    return false;
  }

  // Drops the builds not started, stops the one running (its unfinished index is removed, and
  // built again at the next start) and waits for it: before the indexes close.
  void stop() {
    std::thread t;
    {
      platform::lockguard l(mu_);
      stopping_ = true;
      queue_.clear();
      t.swap(thread_);
    }
    stop_.store(true);
    ready_.notifyall();
    if (t.joinable()) t.join();
  }

 private:
  // "C:" for any text that begins with a drive; empty otherwise.
  static std::u16string keyof(std::u16string_view drive) {
    std::optional<char16_t> letter = ntfs::drives::parseletter(drive.substr(0, 2));
    return letter ? std::u16string{*letter, u':'} : std::u16string();
  }

  struct queued {
    std::u16string drive;
    bool refresh = false;
  };

  void run() {
    for (;;) {
      queued next;
      {
        platform::uniquelock l(mu_);
        while (queue_.empty() && !stopping_) ready_.wait(l);
        if (stopping_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        running_ = next.drive;
        refreshing_ = next.refresh;
      }
      build(next.drive, next.refresh);
      platform::lockguard l(mu_);
      running_.clear();
    }
  }

  void build(const std::u16string& drive, bool refresh) {
    // Nobody reads the results; the service's stop ends the build.
    class nobody final : public search::forwarder {
     public:
      explicit nobody(const std::atomic<bool>& stop) : stop_(stop) {}
      bool onresult(const search::message&) override { return !stop_.load(); }
      bool onprogress(int64_t, int64_t) override { return !stop_.load(); }
      bool alive() override { return !stop_.load(); }

     private:
      const std::atomic<bool>& stop_;
    } to(stop_);
    const char* how = "failed";
    try {
      const int32_t result = service::buildvolume(to, drive, refresh);
      how = result == searchservice::resultdone ? "complete" : "failed";
    } catch (const std::bad_alloc&) {
      how = "failed: out of memory";
    }
    logprintf("index: the background %s of %s ended: %s\n", refresh ? "refresh" : "build",
              logescape(text::toutf8(drive)).c_str(), how);
  }

  platform::mutex mu_;
  platform::condvar ready_;
  std::deque<queued> queue_ NV_GUARDED_BY(mu_);
  std::u16string running_ NV_GUARDED_BY(mu_);
  bool refreshing_ NV_GUARDED_BY(mu_) = false;  // what runs is a refresh
  bool stopping_ NV_GUARDED_BY(mu_) = false;
  std::thread thread_ NV_GUARDED_BY(mu_);
  std::atomic<bool> stop_{false};
};

backgroundbuilds& background() {
  static backgroundbuilds b;
  return b;
}

// Whether an index search of the drive must be answered from the MFT: its index is waiting
// for its build or being built (by a client or in the background), and holds no rows or only
// part of them.
bool indexbeingbuilt(std::u16string_view drive) {
  if (!indexes::configured()) return false;
  if (background().pending(drive)) return true;
  std::shared_ptr<indexes::openindex> ix =
      indexes::lookup(ntfs::drives::snapshot()->serial(drive.substr(0, 2)));
  return ix && !ix->ready();
}

// Forwards a search's messages as onresult callbacks of the running call.
class resultforwarder final : public search::forwarder {
 public:
  explicit resultforwarder(rpc::call& c) : c_(c) {}
  bool onresult(const search::message& m) override {
    searchservice::result r;
    r.entry = m.entry;
    r.nameoffset = m.nameoffset;
    r.path = m.path();
    r.time = m.time;
    r.size = m.size;
    r.step = m.step;
    r.total = m.total;
    r.reused = m.reused;
    return searchservice::onresult(c_, r);
  }
  bool onprogress(int64_t step, int64_t total) override {
    return searchservice::onprogress(c_, step, total);
  }
  void idle() override { c_.flush(); }
  bool alive() override { return c_.alive(); }

 private:
  rpc::call& c_;
};

// The calls in progress that a cancel can reach. cancel names no call: it stops the calls of
// the process that sends it (the same pid and uid at the other end of the socket), never
// another process's.
class runningcalls {
  struct running {
    pid_t pid;
    uid_t uid;
    bool known;
    search::cancelflag* flag;
  };

 public:
  // Registers a call's flag for the life of the object.
  class entry {
   public:
    entry(runningcalls& r, const rpc::peer& p, search::cancelflag& flag) : r_(r) {
      platform::lockguard lock(r_.mu_);
      it_ = r_.calls_.insert(r_.calls_.end(), {p.pid, p.uid, p.known, &flag});
    }
    ~entry() {
      platform::lockguard lock(r_.mu_);
      r_.calls_.erase(it_);
    }
    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;

   private:
    runningcalls& r_;
    std::list<running>::iterator it_;
  };

  // Sets the flag of every call of the process p; returns how many.
  int cancel(const rpc::peer& p) {
    if (!p.known) return 0;
    int n = 0;
    platform::lockguard lock(mu_);
    for (const running& c : calls_)
      if (c.known && c.pid == p.pid && c.uid == p.uid) {
        c.flag->set();
        ++n;
      }
    return n;
  }

  // Sets the flag of every call (the service stops).
  void cancelall() {
    platform::lockguard lock(mu_);
    for (const running& c : calls_) c.flag->set();
  }

 private:
  platform::mutex mu_;
  std::list<running> calls_ NV_GUARDED_BY(mu_);
};

// The procedure result that tells a client how a search or a recovery ended. A call that was
// cancelled or whose client went away ends as done, as it always has.
int32_t resultof(const status& s) {
  switch (s.code()) {
    case statuscode::ok:
    case statuscode::cancelled:
    case statuscode::clientgone:
      return searchservice::resultdone;
    case statuscode::denied:
      return searchservice::resultdenied;
    case statuscode::badargument:
    case statuscode::badpattern:
      return searchservice::resultbadargument;
    case statuscode::nodrive:
      return searchservice::resultnodrive;
    case statuscode::unreadable:
      return searchservice::resultunreadable;
    case statuscode::norecord:
      return searchservice::resultnorecord;
    case statuscode::notfile:
      return searchservice::resultnotfile;
    case statuscode::incomplete:
      return searchservice::resultincomplete;
    case statuscode::encrypted:
      return searchservice::resultencrypted;
    case statuscode::toolarge:
      return searchservice::resulttoolarge;
    case statuscode::unmatched:
      return searchservice::resultunmatched;
    case statuscode::overbudget:
      return searchservice::resultoverbudget;
    case statuscode::nomemory:
    case statuscode::failed:
      break;
  }
  return searchservice::resultfailed;
}

// The one line that says why a call failed (nothing when it did not).
int32_t answer(const char* procedure, const status& s) {
  const int32_t result = resultof(s);
  if (!s.ok())
    logprintf("nuvrel::rpc::%s: result %d: %s\n", procedure, int(result),
              logescape(s.message()).c_str());
  return result;
}

// Runs one procedure's body: an exception (memory above all) fails that call only, with one
// log line, and crosses into no other module. failure is what the call then answers.
template <class result, class body>
result guarded(const char* procedure, result failure, body&& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    logprintf("nuvrel::rpc::%s: bad alloc; the call fails\n", procedure);
  } catch (const std::exception& e) {
    logprintf("nuvrel::rpc::%s: %s; the call fails\n", procedure, e.what());
  }
  return failure;
}

platform::identity identityof(const rpc::peer& p) {
  return {p.uid, p.gid, p.groups};
}

// Whether the caller may have the volume of a search read raw on its behalf: an administrator
// may; anyone else only when it could read the drive's source itself. A drive that is walked
// (a directory, or a device that is not NTFS, walked where it is mounted) needs no check here:
// the walk opens everything as the caller.
bool mayreadraw(const rpc::call& c, std::u16string_view volume) {
  const rpc::peer& p = c.peer();
  if (p.known && p.uid == 0) return true;  // before any look at the drive: most calls are root's
  auto d = ntfs::drives::find(volume);
  if (!d ||
      (d->kind != ntfs::drives::sourcekind::image && d->kind != ntfs::drives::sourcekind::device))
    return true;
  if (!ntfs::drives::holdsntfs(d->source)) return true;
  if (p.known && platform::canread(identityof(p), ntfs::source::parse(d->source).path)) return true;
  return service::rights::allowed(c).ok();
}

class engineprocedures final : public searchservice::procedures {
 public:
  int32_t drives(rpc::call& c, int32_t kind, std::u16string& letters) override {
    letters.clear();
    return guarded("drives", int32_t(searchservice::resultfailed), [&] {
      int32_t result = searchservice::resultdone;
      std::vector<std::u16string> list;
      if (kind == searchservice::drivesntfsadmin) {
        if (service::rights::allowed(c).ok())
          list = ntfs::drives::snapshot()->ntfsdrives();
        else
          result = searchservice::resultdenied;
      } else if (kind == searchservice::drivesntfs) {
        list = ntfs::drives::snapshot()->ntfsdrives();
      } else {
        list = ntfs::drives::snapshot()->opening();
      }
      for (const auto& name : list) letters += name[0];
      logprintf("nuvrel::rpc::drives: %s\n", text::toutf8(letters).c_str());
      return result;
    });
  }

  void syncdrives(rpc::call&) override {
    guarded("syncdrives", 0, [&] {
      // A table that could not be built leaves the one before, and the indexes with it.
      if (status synced = ntfs::drives::sync(); !synced.ok()) {
        logprintf("nuvrel: synchronizing drives... failed: %s\n", synced.message().c_str());
        return 0;
      }
      indexes::resync();
      logprintf("nuvrel: synchronizing drives... complete\n");
      return 0;
    });
  }

  int32_t buildindex(rpc::call& c, std::u16string_view drive, int32_t flags) override {
    return guarded("buildindex", int32_t(searchservice::resultfailed), [&] {
      int32_t ok = (flags & searchservice::flagdeleted) ? service::rights::allowed(c).ok() : 1;
      if (ok && !c.peer().known) ok = 0;
      // The index lists every name of the volume: only a caller who may read the volume
      // itself (or an administrator) has it built, as for a search.
      if (ok && !(flags & searchservice::flagdeleted) && !mayreadraw(c, search::volumename(drive)))
        ok = 0;
      logprintf("nuvrel::rpc::buildindex: %s\n", logescape(text::toutf8(drive)).c_str());
      if (!ok) return int32_t(searchservice::resultdenied);
      resultforwarder to(c);
      to.cancel.setcaller(c.peer().uid);
      runningcalls::entry running(calls_, c.peer(), to.cancel);
      const int32_t result =
          service::buildvolume(to, drive, (flags & searchservice::flagrefresh) != 0);
      searchservice::onprogress(c, 0, 0);
      return result;
    });
  }

  int8_t checkdrive(rpc::call&, std::u16string_view drive) override {
    return guarded("checkdrive", int8_t(0), [&] {
      // "c:" is C:; a text that is no drive ("CC:", "C") is none.
      std::optional<char16_t> letter = ntfs::drives::parseletter(drive);
      if (!letter) return int8_t(0);
      return int8_t(ntfs::drives::snapshot()->serial(std::u16string{*letter, u':'}) != 0 ? 1 : 0);
    });
  }

  int32_t describedrive(rpc::call& c, std::u16string_view drive, std::u16string& text) override {
    text.clear();
    return guarded("describedrive", int32_t(searchservice::resultfailed), [&] {
      std::optional<char16_t> letter = ntfs::drives::parseletter(drive);
      // One snapshot for the whole description, so that its lines tell of one table.
      const std::shared_ptr<const ntfs::drives::drivetable> table = ntfs::drives::snapshot();
      const ntfs::drives::driveentry* found =
          letter && drive.size() == 2 ? table->find(std::u16string{*letter, u':'}) : nullptr;
      if (!found) return int32_t(searchservice::resultnodrive);
      const ntfs::drives::drive* d = &found->d;
      std::string lines = "source=" + d->source + "\n";
      // What lies inside a source is for those who may read it: its tables and file system
      // are read as root here.
      if (!mayreadraw(c, std::u16string{*letter, u':'})) {
        lines += "problem=access denied\n";
      } else if (d->kind == ntfs::drives::sourcekind::directory) {
        lines += "format=folder\n";
      } else if (d->kind == ntfs::drives::sourcekind::missing) {
        lines += "problem=its source does not exist or cannot be opened\n";
      } else {
        ntfs::source::layout where;
        status st = ntfs::source::locate(d->source, where);
        lines += "format=" + where.formatname + "\n";
        if (where.partition)
          lines += "partition=" + std::to_string(where.partition) + " of the " +
                   (where.tablekind == "gpt" ? "GPT" : "MBR") + " table, at byte " +
                   std::to_string(where.offset) + "\n";
        else if (where.offset)
          lines += "partition=at byte " + std::to_string(where.offset) + "\n";
        else if (st.ok())
          lines += "partition=none (the whole source)\n";
        if (!where.filesystem.empty()) lines += "filesystem=" + where.filesystem + "\n";
        if (!st.ok()) {
          lines += "problem=" + st.message() + "\n";
          // A drive that is mounted is still searched, where it is mounted.
          if (!d->mountroot.empty()) lines += "mounted=" + d->mountroot + "\n";
        } else if (table->serial(std::u16string{*letter, u':'}) != 0) {
          // Whether an index search of the drive answers as the volume does.
          const std::u16string name{*letter, u':'};
          std::string index = indexes::state(name);
          if (index == "none" && background().pending(name)) index = "being built";
          if (!index.empty()) lines += "index=" + index + "\n";
          if (std::string why = indexes::failure(name); !why.empty())
            lines += "indexfailure=" + why + "\n";
        }
      }
      text = text::toutf16(lines);
      return int32_t(searchservice::resultdone);
    });
  }

  int32_t search(rpc::call& c, std::u16string_view path, std::u16string_view file,
                 std::u16string_view content, int32_t flags) override {
    return guarded("search", int32_t(searchservice::resultfailed),
                   [&] { return runsearch(c, path, file, content, flags); });
  }

  int32_t statfile(rpc::call& c, std::u16string_view drive, int64_t entry,
                   searchservice::fileproperties& props) override {
    props = {};
    return guarded("statfile", int32_t(searchservice::resultfailed), [&] {
      logprintf("nuvrel::rpc::statfile: %s record %lld\n", logescape(text::toutf8(drive)).c_str(),
                static_cast<long long>(entry));
      // What a search of the drive would list, and a record not in use as the deleted listing
      // shows it: for an administrator only.
      if (!c.peer().known || !mayreadraw(c, search::volumename(drive))) {
        props.problem = u"access denied: the drive's source cannot be read by the caller";
        return int32_t(searchservice::resultdenied);
      }
      status s = service::statfile::read(
          drive, entry, [&] { return service::rights::allowed(c).ok(); }, props);
      return answer("statfile", s);
    });
  }

  void cancel(rpc::call& c) override {
    calls_.cancel(c.peer());
    logprintf("nuvrel: cancel request received\n");
  }

  void cancelall() { calls_.cancelall(); }

  // A 1.1 client's recovery is one with no flags: an encrypted file is refused and a partial
  // one fails, results such a client reports as failures.
  int32_t recover(rpc::call& c, std::u16string_view drive, int64_t entry,
                  uint64_t context) override {
    recoverreport report;
    return recoverfile(c, drive, entry, context, 0, report);
  }

  int32_t recoverfile(rpc::call& c, std::u16string_view drive, int64_t entry, uint64_t context,
                      int32_t flags, recoverreport& report) override {
    report = {};
    return guarded("recover", int32_t(searchservice::resultfailed), [&] {
      const bool administrator = service::rights::allowed(c).ok();
      search::cancelflag cancel;
      cancel.setcaller(c.peer().uid);
      runningcalls::entry running(calls_, c.peer(), cancel);
      recovery::request r{drive, entry, (flags & searchservice::recoverraw) != 0};
      service::recoveryforwarder to(c, context);
      recovery::outcome o = recovery::recover(to, administrator, r, &cancel);
      report.lost = o.lost;
      report.reused = o.reused;
      if (o.result.code() == statuscode::incomplete)
        report.reason = text::toutf16(o.reason);
      else if (o.result.code() == statuscode::encrypted)
        report.reason = text::toutf16(o.result.message());
      return answer("recover", o.result);
    });
  }

 private:
  int32_t runsearch(rpc::call& c, std::u16string_view path, std::u16string_view file,
                    std::u16string_view content, int32_t flags) {
    int32_t ok = (flags & searchservice::flagdeleted) ? service::rights::allowed(c).ok() : 1;
    if (ok && !c.peer().known) ok = 0;  // nobody to act for
    // An administrator (checked above for deleted files) may have any drive read raw.
    if (ok && !(flags & searchservice::flagdeleted) && !mayreadraw(c, search::volumename(path)))
      ok = 0;
    logprintf(
        "nuvrel::rpc::search:\n  path:\"%s\"\n  file:\"%s\"\n  content:\"%s\"\n  flags: %d\n"
        "  allowed=%d\n",
        logescape(text::toutf8(path)).c_str(), logescape(text::toutf8(file)).c_str(),
        logescape(text::toutf8(content)).c_str(), int(flags), int(ok));
    if (!ok) return searchservice::resultdenied;
    if ((flags & searchservice::flagindex) && ntfs::drives::parseletter(path.substr(0, 2)) &&
        indexbeingbuilt(path.substr(0, 2))) {
      logprintf("nuvrel::rpc::search: the index of %s is being built: answered from the MFT\n",
                logescape(text::toutf8(path.substr(0, 2))).c_str());
      flags &= ~(searchservice::flagindex | searchservice::flagallrows);
    }
    resultforwarder to(c);
    to.cancel.setcaller(c.peer().uid);
    to.cancel.setbudget(uint64_t(config::readcpuseconds()) * 1000000000u);
    runningcalls::entry running(calls_, c.peer(), to.cancel);
    const platform::identity who = identityof(c.peer());
    search::outcome out = search::runsearch(to, file, content, path, flags, &who);
    // A search stopped for its cost ends as such, whatever its paths made of the stop: its
    // results so far went out, and they may not be all.
    if (to.cancel.spent())
      out.result = {statuscode::overbudget, "the search spent the " +
                                                std::to_string(config::readcpuseconds()) +
                                                " s of CPU time a call may use"};
    // What a search that ran found went out: the end marker closes it, also when part of the
    // volume could not be read (the result then says so). One that failed first sends nothing.
    if (out.ran) {
      searchservice::result end;
      end.entry = -1;
      searchservice::onresult(c, end);
    }
    return answer("search", out.result);
  }

  runningcalls calls_;
};

engineprocedures& theprocedures() {
  static engineprocedures s;
  return s;
}

}  // namespace

bool recoveryforwarder::piece(uint64_t, std::span<const uint8_t> bytes) {
  return searchservice::onrecovered(c_, bytes, /*more=*/1, context_);
}

// The client seeks over a hole: it costs the wire its length, never its zeros.
bool recoveryforwarder::hole(uint64_t, uint64_t count) {
  while (count > 0) {
    const uint64_t n = std::min(count, searchservice::maxhole);
    if (!searchservice::onrecoveredhole(c_, n, context_)) return false;
    count -= n;
  }
  return true;
}

bool recoveryforwarder::end(uint64_t, std::string_view) {
  return searchservice::onrecovered(c_, {}, /*more=*/0, context_);
}

int32_t buildvolume(search::forwarder& to, std::u16string_view drive, bool refresh) {
  // A drive that does not open as NTFS has no index to build: nothing is read, and the client
  // asks which it is.
  // The whole text is the scope: a folder after the drive limits the build to its subtree.
  ntfs::opened o = ntfs::openntfs(search::volumename(drive), std::u16string(drive));
  if (o.why != ntfs::refusal::none && o.why != ntfs::refusal::noload)
    return searchservice::resultdone;
  if (!o.result.ok()) {
    logprintf("nuvrel::buildvolume: %s: no index is built: %s\n",
              logescape(text::toutf8(drive)).c_str(), o.result.message().c_str());
    return searchservice::resultunreadable;
  }
  ntfs::ntfsvolume& v = o.drive->volume();
  search::patterntest everything;
  everything.compile(0, u"", "");
  status enumerated = status::fine();
  const auto enumerate = [&] {
    enumerated =
        search::ntfssearch(to, v, search::forwardprogress, everything,
                           searchservice::flagnofoldersize, indexes::addentry, indexes::addalias);
    // An index stands for the whole volume: a $MFT read only in part would pass its missing
    // files off as absent, for as long as the index is kept.
    if (to.cancel.isset()) return status(statuscode::cancelled, "cancelled");
    return enumerated;
  };
  const indexes::buildresult result = refresh ? indexes::refresh(v, enumerate)
                                              : indexes::build(v, [&] { return enumerate().ok(); });
  switch (result.how) {
    case indexes::built::built:
    case indexes::built::present:
      return searchservice::resultdone;
    case indexes::built::unusable:
      if (!result.result.ok())
        logprintf("nuvrel::buildvolume: %s: no index is kept: %s\n",
                  logescape(text::toutf8(drive)).c_str(), result.result.message().c_str());
      return searchservice::resultnoindex;
    case indexes::built::failed:
      break;
  }
  // The index's own reason (its file could not be written, say) when it has one: the
  // enumeration may have gone through.
  const std::string why = !result.result.ok() ? result.result.message()
                          : to.cancel.isset() ? std::string("cancelled")
                                              : enumerated.message();
  logprintf("nuvrel::buildvolume: %s: no index is built: %s\n",
            logescape(text::toutf8(drive)).c_str(), why.c_str());
  if (!result.result.ok()) return searchservice::resultfailed;
  if (!to.cancel.isset() && enumerated.code() == statuscode::unreadable)
    return searchservice::resultunreadable;
  return searchservice::resultfailed;
}

void rebuild(std::u16string_view drive) {
  background().add(drive);
}

void refresh(std::u16string_view drive) {
  background().add(drive, /*refresh=*/true);
}

void stopbuilds() {
  background().stop();
}

searchservice::procedures& procedures() {
  return theprocedures();
}

void cancelall() {
  theprocedures().cancelall();
}

}  // namespace service
