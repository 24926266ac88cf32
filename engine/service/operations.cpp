#include "engine/service/operations.h"

#include <list>
#include <mutex>
#include <set>
#include <string>

#include "platform/log.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/volume.h"
#include "engine/recovery/recover.h"
#include "engine/search/coordinator.h"
#include "platform/text.h"

namespace {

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
    return searchservice::onresult(c_, r);
  }
  bool onprogress(int64_t step, int64_t total) override {
    return searchservice::onprogress(c_, step, total);
  }
  void idle() override { c_.flush(); }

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
      std::lock_guard lock(r_.mu_);
      it_ = r_.calls_.insert(r_.calls_.end(), {p.pid, p.uid, p.known, &flag});
    }
    ~entry() {
      std::lock_guard lock(r_.mu_);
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
    std::lock_guard lock(mu_);
    for (const running& c : calls_)
      if (c.known && c.pid == p.pid && c.uid == p.uid) {
        c.flag->set();
        ++n;
      }
    return n;
  }

 private:
  std::mutex mu_;
  std::list<running> calls_;  // guarded by mu_
};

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
  auto d = drives::find(volume);
  if (!d || (d->kind != drives::sourcekind::image && d->kind != drives::sourcekind::device))
    return true;
  if (!drives::holdsntfs(d->source)) return true;
  if (p.known && platform::canread(identityof(p), d->source)) return true;
  return allowed(c) != 0;
}

class service final : public searchservice::service {
 public:
  int32_t drives(rpc::call& c, int32_t kind, std::u16string& letters) override {
    int32_t result = 0;
    letters.clear();
    std::set<std::u16string> list;
    if (kind == 1) {
      if (allowed(c))
        list = ntfs::copyntfsdrives();
      else
        result = 1;
    } else if (kind == 8) {
      list = ntfs::copyntfsdrives();
    } else {
      list = volumes::copyalldrives();
    }
    for (const auto& name : list) letters += name[0];
    logprintf("nuvrel::rpc::drives: %s\n", text::toutf8(letters).c_str());
    return result;
  }

  void syncdrives(rpc::call&) override {
    volumes::init();
    ntfs::init();
    logprintf("nuvrel::rpc::syncdrives: complete\n");
  }

  int32_t buildindex(rpc::call& c, std::u16string_view drive, int32_t flags) override {
    logprintf("nuvrel::rpc::buildindex: %s\n", text::toutf8(drive).c_str());
    if ((flags & 1) && !allowed(c)) return 1;
    searchservice::onprogress(c, 0, 0);
    return 0;
  }

  int8_t checkdrive(rpc::call&, std::u16string_view drive) override {
    std::u16string name;
    name += drive.empty() ? u'\0' : drive[0];
    name += u':';
    return ntfs::driveserial(name) != 0 ? 1 : 0;
  }

  int32_t search(rpc::call& c, std::u16string_view path, std::u16string_view file,
                 std::u16string_view content, int32_t flags) override {
    int32_t ok = (flags & 1) ? allowed(c) : 1;
    if (ok && !c.peer().known) ok = 0;  // nobody to act for
    // An administrator (checked above for deleted files) may have any drive read raw.
    if (ok && !(flags & 1) && !mayreadraw(c, search::volumename(path))) ok = 0;
    logprintf(
        "nuvrel::rpc::search:\n  path:\"%s\"\n  file:\"%s\"\n  content:\"%s\"\n  flags: %d\n"
        "  allowed=%d\n",
        text::toutf8(path).c_str(), text::toutf8(file).c_str(), text::toutf8(content).c_str(),
        int(flags), int(ok));
    if (!ok) return 1;
    resultforwarder to(c);
    runningcalls::entry running(calls_, c.peer(), to.cancel);
    const platform::identity who = identityof(c.peer());
    search::runsearch(to, file, content, path, flags, &who);
    searchservice::result end;
    end.entry = -1;
    searchservice::onresult(c, end);
    return 0;
  }

  void cancel(rpc::call& c) override {
    calls_.cancel(c.peer());
    logprintf("nuvrel: cancel request received\n");
  }

  int32_t recover(rpc::call& c, std::u16string_view drive, int64_t entry,
                  uint64_t context) override {
    search::cancelflag cancel;
    runningcalls::entry running(calls_, c.peer(), cancel);
    return recovery::recover(c, drive, entry, context, &cancel);
  }

 private:
  runningcalls calls_;
};

}  // namespace

searchservice::service& operations() {
  static service s;
  return s;
}
