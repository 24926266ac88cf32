#include "engine/search/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/runtime/cancel.h"
#include "engine/runtime/threadpool.h"
#include "engine/search/matcher.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace search {

namespace {

// Content is read in pieces of this size and fed to the matcher as one subject.
constexpr size_t piecebytes = size_t(1) << 20;

// Seconds from 1601-01-01 to 1970-01-01, and FILETIME ticks per second.
constexpr int64_t epochdelta = 11644473600;
constexpr int64_t ticks = 10000000;

int64_t filetime(const struct timespec& t) {
  if (t.tv_sec < -epochdelta) return 0;
  if (t.tv_sec > INT64_MAX / ticks - epochdelta - 1) return INT64_MAX;
  return (int64_t(t.tv_sec) + epochdelta) * ticks + t.tv_nsec / 100;
}

bool sameinode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One folder being walked: its listing, read whole so that only the innermost folder holds a
// descriptor however deep the tree is.
struct frame {
  std::vector<std::string> names;
  size_t next = 0;
  size_t pathlength = 0;  // of the folder's volume path
  struct stat self {};
};

class walker {
 public:
  walker(platform::completionport& port, const walkemitters& emit, const cancelflag* cancel,
         const widesearch* name, const narrowsearch* content, int64_t foldersize)
      : port_(port),
        emit_(emit),
        cancel_(cancel),
        name_(name),
        content_(content),
        foldersize_(foldersize) {}

  void run(const std::string& sourceroot, std::u16string volume, const std::string& relative);
  // Fine; unreadable when the walk ended before its end (a folder moved meanwhile), after the
  // results it found; else unmatched when a name or a file's content could not be tested to
  // the end.
  status matched() const {
    if (!ended_.ok()) return ended_;
    return failures_.result();
  }

 private:
  bool openscope(const std::string& sourceroot, const std::string& relative);
  bool list(int dir, frame& f);
  void visit(const std::string& name);
  void descend(const std::string& name, const struct stat& st);
  bool ascend();
  bool namepasses(std::u16string_view name) const;
  bool cancelled() const {
    return (cancel_ && cancel_->isset()) || (emit_.cancelled && emit_.cancelled());
  }
  bool contentpasses(const std::string& name);

  platform::completionport& port_;
  const walkemitters& emit_;
  const cancelflag* cancel_;     // null: never cancelled
  const widesearch* name_;       // null: every name passes
  const narrowsearch* content_;  // null: no content test
  int64_t foldersize_;           // the size a folder is reported with: 0, or -1 when asked
  std::unique_ptr<uint8_t[]> piece_;

  platform::fd dir_;  // the innermost folder, the one frames_.back() lists
  dev_t device_ = 0;  // the walk stays on this file system
  std::vector<frame> frames_;
  std::set<std::pair<dev_t, ino_t>> ancestors_;  // folders on frames_, against bind-mount loops
  std::u16string path_;                          // volume path of the entry at hand
  size_t toolong_ = 0;
  mutable matchfailures failures_;
  status ended_;  // why the walk stopped short
};

void walker::run(const std::string& sourceroot, std::u16string volume,
                 const std::string& relative) {
  if (content_) {
    piece_.reset(new (std::nothrow) uint8_t[piecebytes]);
    // Without the buffer no file can be read, so none matches; the walk still runs.
  }
  if (!openscope(sourceroot, relative)) return;
  frame top;
  if (fstat(dir_.get(), &top.self) != 0 || !list(dir_.get(), top)) return;
  path_ = std::move(volume);
  top.pathlength = path_.size();
  ancestors_.insert({top.self.st_dev, top.self.st_ino});
  frames_.push_back(std::move(top));

  while (!frames_.empty()) {
    frame& f = frames_.back();
    if (f.next == f.names.size()) {
      ancestors_.erase({f.self.st_dev, f.self.st_ino});
      frames_.pop_back();
      if (frames_.empty()) break;
      if (!ascend()) return;
      continue;
    }
    if (cancelled()) return;
    std::string name = std::move(f.names[f.next++]);
    visit(name);  // may push a frame: f is not used after this
  }
  if (toolong_) logprintf("genericsearch: %zu entries past the path limit skipped\n", toolong_);
}

// Opens sourceroot (a link there is the configuration's own choice and is followed), then each
// folder of relative without following links, so the scope cannot leave sourceroot.
bool walker::openscope(const std::string& sourceroot, const std::string& relative) {
  if (sourceroot.empty()) return false;
  dir_.reset(open(sourceroot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir_.valid() || fstat(dir_.get(), &st) != 0) return false;
  device_ = st.st_dev;
  size_t at = 0;
  while (at < relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(at, end - at);
    at = end + 1;
    platform::fd next(
        openat(dir_.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || fstat(next.get(), &st) != 0 || st.st_dev != device_) return false;
    dir_ = std::move(next);
  }
  return true;
}

// Reads the whole listing of dir except "." and "..". False when it cannot be listed at all; a
// listing that fails part way keeps what it read.
bool walker::list(int dir, frame& f) {
  // The folder's results go out before the next folder is read when the client lags.
  port_.waitroom(backlog, runtime::iocp::roombytes());
  int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* d = fdopendir(copy);
  if (!d) {
    close(copy);
    return false;
  }
  struct closer {
    DIR* d;
    ~closer() { closedir(d); }
  } guard{d};
  while (const struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    f.names.emplace_back(e->d_name);
  }
  return true;
}

void walker::visit(const std::string& name) {
  struct stat st;
  // Gone since the listing was read: nothing to report.
  if (fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  std::u16string wide = text::toutf16(name);
  path_.resize(frames_.back().pathlength);
  path_ += u'\\';
  path_ += wide;
  if (path_.size() > walkmaxpath) {
    ++toolong_;
    return;
  }
  bool folder = S_ISDIR(st.st_mode);
  if (namepasses(wide) && (!content_ || (S_ISREG(st.st_mode) && contentpasses(name)))) {
    emit_.result(&port_, /*serial=*/0, /*entry=*/0, /*parent=*/0, filetime(st.st_mtim),
                 int32_t(path_.size() - wide.size()), path_,
                 folder ? foldersize_ : int64_t(st.st_size));
  }
  if (folder && st.st_dev == device_) descend(name, st);
}

void walker::descend(const std::string& name, const struct stat& st) {
  if (ancestors_.count({st.st_dev, st.st_ino})) return;
  platform::fd child(
      openat(dir_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  frame f;
  // A folder swapped for another (or for a link) since it was examined is not entered.
  if (!child.valid() || fstat(child.get(), &f.self) != 0 || !sameinode(f.self, st)) return;
  if (!list(child.get(), f)) return;
  f.pathlength = path_.size();
  ancestors_.insert({st.st_dev, st.st_ino});
  frames_.push_back(std::move(f));
  dir_ = std::move(child);
}

// Back to the folder of frames_.back() through "..", checked to be the same folder: if a
// folder was moved during the walk its ".." is elsewhere, and the walk ends there rather than
// go on in a place it did not choose.
bool walker::ascend() {
  const frame& f = frames_.back();
  platform::fd up(openat(dir_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!up.valid() || fstat(up.get(), &st) != 0 || !sameinode(st, f.self)) {
    logprintf("genericsearch: a folder moved during the walk; walk ended\n");
    ended_ = {statuscode::unreadable,
              "a folder moved during the walk: the folders after it were not searched"};
    return false;
  }
  dir_ = std::move(up);
  return true;
}

bool walker::namepasses(std::u16string_view name) const {
  if (!name_) return true;
  // Counted so that the call's budget sees the time names take; a stop is seen by the walk.
  runtime::meter::worked(name.size());
  scanstate state;
  bool found = name_->find(name.data(), uint32_t(name.size()), state, /*continued=*/false) != -1;
  failures_.note(state);
  return found;
}

// The file's bytes, a piece at a time through one scan state, so that a match may straddle
// pieces and a file of any size can be tested. Unreadable files do not match; a cancel between
// pieces ends the test without a match.
bool walker::contentpasses(const std::string& name) {
  if (!piece_) return false;
  // O_NONBLOCK: a FIFO put in place of the file since it was examined must not hang the walk.
  platform::fd file(
      openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  scanstate state;
  bool continued = false;
  while (true) {
    if (continued && cancelled()) return false;
    ssize_t got = read(file.get(), piece_.get(), piecebytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bool stopped = false;
    if (findsliced(*content_, piece_.get(), uint32_t(got), state, continued, stopped)) return true;
    if (stopped) return false;
  }
  failures_.note(state);
  return false;
}

// Splits a request's path into the prefix of every result path (the drive as given, then each
// folder after a backslash: "E:\Photos\" and "E:/Photos" give "E:\Photos") and the folder
// below the source directory ("Photos", "" for the whole drive). Empty and "." components are
// dropped. False for a path that does not begin with a drive letter and a colon, holds a NUL,
// or has a ".." component: such a path must not reach outside the source directory.
bool walkscope(std::u16string_view path, std::u16string& volume, std::string& relative) {
  volume.clear();
  relative.clear();
  if (path.size() < 2 || path[1] != u':') return false;
  char16_t letter = path[0];
  if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) return false;
  if (path.find(u'\0') != std::u16string_view::npos) return false;
  volume.assign(path.substr(0, 2));
  size_t at = 2;
  while (at <= path.size()) {
    size_t end = path.find_first_of(u"\\/", at);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      volume.clear();
      relative.clear();
      return false;
    }
    // The result paths carry the name as the file system spells it after conversion.
    std::string utf8 = text::toutf8(part);
    if (!relative.empty()) relative += '/';
    relative += utf8;
    volume += u'\\';
    volume += text::toutf16(utf8);
  }
  return true;
}

// Ends the walker's stream, however the walk went.
void postend(platform::completionport& port) {
  if (!runtime::iocp::post(port, keyend, 0, nullptr))
    logprintf("iocp::post: le %d; key = %d; t = %d\n", ESHUTDOWN, -1, 0);
}

}  // namespace

status walk(platform::completionport& port, std::u16string_view path, const std::string& sourceroot,
            std::u16string_view name, std::string_view content, int32_t flags,
            const cancelflag* cancel, const walkemitters& emit) {
  status outcome;
  // Deleted files are not visible through a listing: the search reports nothing.
  if (!(flags & flagdeleted)) {
    try {
      chosen<widesearch> namematcher = choosename(flags, std::u16string(name));
      chosen<narrowsearch> contentmatcher;
      if (namematcher.result.ok()) contentmatcher = choosecontent(flags, std::string(content));
      const status& compiled = namematcher.result.ok() ? contentmatcher.result : namematcher.result;
      std::u16string volume;
      std::string relative;
      if (compiled.ok() && emit.total) emit.total(&port, 0, 100);
      if (!compiled.ok()) {
        outcome = compiled;
      } else if (walkscope(path, volume, relative)) {
        walker w(port, emit, cancel, namematcher.matcher.get(), contentmatcher.matcher.get(),
                 (flags & flagnofoldersize) ? -1 : 0);
        runtime::meter cost(cancel);  // the walk's time, on this thread, is the call's
        w.run(sourceroot, std::move(volume), relative);
        outcome = w.matched();
      } else {
        logprintf("genericsearch: path refused\n");
        outcome = {statuscode::badargument, "path refused"};
      }
    } catch (const std::bad_alloc&) {
      // A listing too large for memory ends this search, not the service.
      logprintf("genericsearch: bad alloc\n");
      outcome = {statuscode::nomemory, "out of memory"};
    }
  }
  postend(port);
  return outcome;
}

outcome genericsearch(forwarder& to, std::u16string_view path, const std::string& sourceroot,
                      std::u16string_view name, std::string_view content, int32_t flags,
                      const platform::identity* who) {
  outcome out;
  // A pattern that cannot be used, or a path that could reach outside the drive, fails before
  // anything is sent.
  if (!(flags & flagdeleted)) {
    std::u16string volume;
    std::string relative;
    if (!walkscope(path, volume, relative)) {
      out.result = {statuscode::badargument, "path refused"};
      return out;
    }
    if (status n = choosename(flags, std::u16string(name)).result; !n.ok()) {
      out.result = {n.code(), "name pattern: " + n.message()};
      return out;
    }
    if (status c = choosecontent(flags, std::string(content)).result; !c.ok()) {
      out.result = {c.code(), "content text: " + c.message()};
      return out;
    }
  }
  out.ran = true;
  status walked;
  status loop = forward(to, forwardresults, "genericsearch", [&](platform::completionport& port) {
    // The walker thread is this search's own: it takes on the caller's identity for its life.
    std::optional<platform::actas> as;
    if (who) {
      as.emplace(*who);
      if (!as->ok()) {
        logprintf("genericsearch: cannot act as uid %u, le=%d; nothing walked\n",
                  unsigned(who->uid), as->error());
        walked = {statuscode::failed, "cannot act as the caller"};
        postend(port);
        return;
      }
    }
    walked = walk(port, path, sourceroot, name, content, flags, &to.cancel);
  });
  out.result = loop.ok() ? walked : loop;
  return out;
}

}  // namespace search
