// nvfind: searches drives through the nvengine service from a terminal or a script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/endpoint.h"
#include "client/recovered.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "rpc/errors.h"
#include "rpc/searchservice.h"
#include "tools/nvfind/format.h"
#include "tools/nvfind/options.h"
#include "tools/nvfind/results.h"
#include "tools/nvfind/stat.h"

namespace {

using namespace nvfind;

constexpr int exitfound = 0, exitnothing = 1, exiterror = 2, exitinterrupted = 130;

std::atomic<bool> interrupted{false};

// The file a recovery is writing, so that a second Ctrl+C, which leaves at once, takes it away
// too: a failed or abandoned recovery leaves no file behind.
class unfinishedfile {
 public:
  // Runs make (which creates a file and names it, returning 0 or errno) and notes the file,
  // under the lock, so that a signal in between cannot miss it.
  template <class fn>
  int create(int dirfd, fn&& make) {
    platform::lockguard hold(m_);
    std::string name;
    int err = make(name);
    if (err == 0) {
      dirfd_ = dirfd;
      name_ = std::move(name);
    }
    return err;
  }
  // The file is complete (keep), or failed (remove).
  void done(bool keep) {
    platform::lockguard hold(m_);
    if (!keep && !name_.empty()) unlinkat(dirfd_, name_.c_str(), 0);
    name_.clear();
  }

 private:
  platform::mutex m_;
  int dirfd_ NV_GUARDED_BY(m_) = AT_FDCWD;
  std::string name_ NV_GUARDED_BY(m_);
};
unfinishedfile unfinished;

int fail(const std::string& message) {
  fprintf(stderr, "nvfind: %s\n", message.c_str());
  return exiterror;
}

// The message for a call that did not complete.
std::string callerror(uint32_t code, const std::string& endpoint) {
  switch (code) {
    case rpc::errserverunavailable:
      return "cannot reach the nvengine service at " + endpoint + " (is it running?)";
    case rpc::errcallfailed:
      return "the connection to the service broke during the call";
    case rpc::errunknowninterface:
      return "the service at " + endpoint + " speaks another version of the interface";
    case rpc::errcallcancelled:
      return "interrupted";
    case rpc::errtoomanyofyours:
      return "too many calls of yours at once: the service runs and queues only so many of one "
             "user's calls; try again when some have ended";
    case rpc::errservertoobusy:
      return "the service is too busy: it has as many calls as it takes; try again later";
    case rpc::errbadstubdata:
      return "the service refused the call as malformed (error " + std::to_string(code) + ")";
    default:
      return "the call failed with error " + std::to_string(code);
  }
}

// A call that did not complete: interrupted when a signal cancelled it, else an error.
int callfailed(uint32_t code, const std::string& endpoint) {
  return interrupted ? exitinterrupted : fail(callerror(code, endpoint));
}

// A progress bar on standard error, redrawn at most ten times a second.
class progressbar {
 public:
  explicit progressbar(bool on) : on_(on) {}
  void total(int64_t t) {
    total_ = t;
    done_ = 0;
    draw(true);
  }
  void step(int64_t s) {
    done_ += s;
    draw(false);
  }
  void clear() {
    if (on_ && drawn_) fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  void draw(bool force) {
    if (!on_ || total_ <= 0) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    int pct = int(std::min<int64_t>(100, done_ * 100 / total_));
    char bar[41];
    int fill = pct * 40 / 100;
    for (int i = 0; i < 40; ++i) bar[i] = i < fill ? '#' : '.';
    bar[40] = 0;
    fprintf(stderr, "\r[%s] %3d%%  %lld found", bar, pct, (long long)found_);
    drawn_ = true;
  }

 public:
  int64_t found_ = 0;

 private:
  bool on_;
  bool drawn_ = false;
  int64_t total_ = 0, done_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// The progress of an index build on standard error: each step is the records of one MFT chunk
// read. The service forwards the enumeration's total as (0, 0), so a count is usually all there
// is to show; a total that does arrive gives a percentage.
class buildprogress : public searchservice::routines {
 public:
  explicit buildprogress(bool on) : on_(on) {}
  bool onprogress(int64_t step, int64_t total) override {
    if (step > 0 && total == 0) {
      records += step;
    } else if (step == 0 && total > 0) {
      total_ = total;
    } else {
      return true;  // the end (or the total, forwarded as 0 and 0): nothing to draw
    }
    draw();
    return true;
  }
  void clear() {
    if (drawn_) fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  int64_t records = 0;  // MFT records read so far

 private:
  void draw() {
    if (!on_) return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    fprintf(stderr, "\r%s\033[K", progressline(records, total_, frame_++).c_str());
    drawn_ = true;
  }
  bool on_;
  bool drawn_ = false;
  unsigned frame_ = 0;
  int64_t total_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// What a search delivers, printed as it comes.
class printer : public searchservice::routines {
 public:
  printer(const options& o, progressbar& bar, bool keep, bool terminal)
      : o_(o), bar_(bar), keep_(keep), terminal_(terminal) {}

  bool onresult(const searchservice::result& r) override {
    if (searchservice::isend(r)) {
      ended = true;
      return true;
    }
    if (searchservice::isprogress(r)) {
      if (r.total) bar_.total(r.total);
      if (r.step) bar_.step(r.step);
      return true;
    }
    // Results already on their way when Ctrl+C asked for the cancel are not shown.
    if (interrupted) return true;
    found& f = found_;  // reused: a result costs no allocation
    f.entry = r.entry;
    f.size = r.size;
    f.time = r.time;
    f.deleted = (o_.flags & searchservice::flagdeleted) != 0;
    f.reused = r.reused;
    f.path.clear();
    text::appendutf8(r.path, f.path);
    ++bar_.found_;
    if (keep_) {
      size_t at = size_t(std::max<int32_t>(0, r.nameoffset));
      kept.push_back({r.entry, text::toutf8(r.path.substr(std::min(at, r.path.size()))), f.path});
      return true;
    }
    bar_.clear();
    if (o_.output != format::json && carriesnul(f.path)) {
      // The volume chose a name that plain lines and -0 records cannot carry as it is.
      if (o_.output == format::nul) {
        ++leftout;
        fprintf(stderr,
                "nvfind: %s: the name holds a NUL character, which -0 cannot carry: left "
                "out (--json shows it)\n",
                shellescape(f.path).c_str());
        return true;
      }
      fprintf(stderr, "nvfind: warning: %s: the name holds a NUL character: shown escaped\n",
              shellescape(f.path).c_str());
    }
    std::string& line = line_;
    line.clear();
    appendline(o_.output, f, line, terminal_);
    // This thread alone writes results: no lock taken per line.
    if (fwrite_unlocked(line.data(), 1, line.size(), stdout) != line.size()) {
      writefailed = true;
      return false;  // ends the call: nobody reads what we print
    }
    return true;
  }

  struct deleted {
    int64_t entry;
    std::string name;
    std::string path;
  };
  std::vector<deleted> kept;
  bool ended = false;
  bool writefailed = false;
  uint64_t leftout = 0;  // found files not printed: a NUL in the name with -0

 private:
  const options& o_;
  progressbar& bar_;
  bool keep_;
  bool terminal_;  // standard output is a terminal: names are shown escaped
  found found_;
  std::string line_;
};

// How one recovery went: why it failed ("" when it did not), whether the file was kept in
// part (--keep-partial), the bytes placed, and the bytes read from clusters now in use.
struct recovery {
  std::string why;
  bool partial = false;
  uint64_t bytes = 0;
  uint64_t reused = 0;
  int32_t result = -1;
};

// What the service says of a drive's source: its "key=value" lines. Empty when it cannot
// say (an older service, no such drive).
std::map<std::string, std::string> describe(searchservice::client& client,
                                            const std::string& drive) {
  std::map<std::string, std::string> out;
  std::optional<std::u16string> text;
  int32_t result = -1;
  if (client.describedrive(text::toutf16(drive.substr(0, 2)), text, result) != 0 ||
      result != searchservice::resultdone || !text)
    return out;
  std::string lines = text::toutf8(*text);
  for (size_t at = 0; at < lines.size();) {
    size_t nl = lines.find('\n', at);
    if (nl == std::string::npos) nl = lines.size();
    std::string line = lines.substr(at, nl - at);
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    at = nl + 1;
  }
  return out;
}

// A drive that cannot be read raw is most often not what it was taken for (an exFAT volume,
// BitLocker, a disk with no NTFS partition): the service says which, in place of the general
// message.
std::string unreadable(searchservice::client& client, const std::string& drive,
                       std::string general) {
  std::map<std::string, std::string> d = describe(client, drive);
  auto problem = d.find("problem");
  if (problem == d.end() || d.count("mounted")) return general;
  return shellescape(drive.substr(0, 2)) + " " + problem->second;
}

// Recovers one record into the file that unfinished.create just made; on any failure the file
// is removed again (it is ours: it was created new), unless it is a partial one that
// --keep-partial keeps, with what could not be read left as holes.
recovery recoverinto(searchservice::client& client, const options& o, const std::string& drive,
                     int64_t entry, platform::fd file) {
  // A file over the size limit must fail its write with EFBIG, not end the program.
  signal(SIGXFSZ, SIG_IGN);
  client::recovered::filewriter w(file.get());
  recovery out;
  searchservice::procedures::recoverreport report;
  const int32_t flags = o.raw ? searchservice::recoverraw : 0;
  uint32_t e = client.recoverfile(text::toutf16(drive), entry, 1, flags, w, out.result, report);
  std::string& why = out.why;
  const bool incomplete = !e && out.result == searchservice::resultincomplete;
  if (e == rpc::errcallbackfailed && w.error)
    why = std::string("cannot write: ") + strerror(w.error);
  else if (e)
    why = callerror(e, client.endpoint());
  else if (out.result == searchservice::resultencrypted)
    why = "record " + std::to_string(entry) + " of " + shellescape(drive) +
          " is encrypted: its clusters hold ciphertext (--raw recovers them as stored)";
  else if (out.result == searchservice::resultunreadable)
    why = unreadable(client, drive, recoverfailure(out.result, drive, entry));
  else if (out.result != searchservice::resultdone && !incomplete)
    why = recoverfailure(out.result, drive, entry);
  else if (!w.complete)
    why = "the service ended the recovery early";
  else if (!w.finish())
    why = "cannot make the file " + std::to_string(w.size()) + " bytes long: " + strerror(w.error);
  if (why.empty() && fsync(file.get()) != 0) why = std::string("cannot write: ") + strerror(errno);
  if (why.empty() && incomplete) {
    std::string reason = shellescape(text::toutf8(report.reason));
    why = std::to_string(report.lost) + " of " + std::to_string(w.size()) + " bytes of record " +
          std::to_string(entry) + " of " + shellescape(drive) + " could not be read (" +
          (reason.empty() ? "no reason given" : reason) + ")";
    out.partial = o.keeppartial;
  }
  file.reset();
  unfinished.done(why.empty() || out.partial);
  out.bytes = w.size();
  out.reused = report.reused;
  return out;
}

// The warning for a recovery that read clusters now allocated to other files.
void warnreused(const std::string& shown, const recovery& r) {
  if (r.reused == 0 || !r.why.empty()) return;
  fprintf(stderr,
          "nvfind: warning: %llu of %llu bytes of %s came from clusters now in use by other "
          "files, so they may hold another file's data\n",
          (unsigned long long)r.reused, (unsigned long long)r.bytes, shown.c_str());
}

std::string counted(uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

int runsearch(searchservice::client& client, const options& o) {
  bool keep = !o.recoverto.empty();
  platform::fd dir;
  if (keep) {
    int f = open(o.recoverto.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f < 0)
      return fail("cannot open folder " + shellescape(o.recoverto) + ": " + strerror(errno));
    dir.reset(f);
  }
  progressbar bar(!o.quiet && isatty(2));
  printer p(o, bar, keep, isatty(STDOUT_FILENO));
  int32_t result = -1;
  // The share of reused clusters costs the service a read of the $Bitmap: asked for only when
  // a deleted listing shows it.
  int32_t flags = o.flags;
  if ((flags & searchservice::flagdeleted) && !keep &&
      (o.output == format::longform || o.output == format::json))
    flags |= searchservice::flagreuse;
  uint32_t e = client.search(text::toutf16(o.path), text::toutf16(o.pattern),
                             text::toutf16(o.content), flags, p, result);
  bar.clear();
  if (fflush(stdout) != 0 || p.writefailed) return exiterror;  // a closed pipe: stop quietly
  if (e) return callfailed(e, client.endpoint());
  if (interrupted) return exitinterrupted;
  // Part of the volume unread, after every result that could be found: the results stand, and
  // the status says they may not be all.
  bool partial =
      (result == searchservice::resultunreadable || result == searchservice::resultunmatched ||
       result == searchservice::resultoverbudget) &&
      p.ended;
  if (partial)
    fprintf(stderr, "nvfind: %s\n",
            (result == searchservice::resultunreadable ? incomplete(o.path)
                                                       : searchfailure(result, o.path, o.flags))
                .c_str());
  else if (result == searchservice::resultunreadable)
    return fail(unreadable(client, o.path, searchfailure(result, o.path, o.flags)));
  else if (result != searchservice::resultdone)
    return fail(searchfailure(result, o.path, o.flags));
  if (!keep) return partial || p.leftout ? exiterror : bar.found_ > 0 ? exitfound : exitnothing;

  // Recover each deleted file found into the folder, one new file each. A search result does
  // not tell a folder from an empty file; the recovery does, and folders are skipped.
  uint64_t files = 0, bytes = 0, folders = 0, failures = 0;
  for (size_t i = 0; i < p.kept.size() && !interrupted; ++i) {
    const auto& d = p.kept[i];
    std::string shown = shellescape(d.path);
    platform::fd out;
    std::string created;
    if (int err = unfinished.create(dir.get(), [&](std::string& name) {
          int r = client::recovered::createunique(dir.get(), d.name, out, created);
          name = created;
          return r;
        })) {
      fprintf(stderr, "nvfind: %s: cannot create a file for it: %s\n", shown.c_str(),
              strerror(err));
      ++failures;
      continue;
    }
    recovery r = recoverinto(client, o, o.path.substr(0, 2), d.entry, std::move(out));
    if (r.result == searchservice::resultnotfile) {
      ++folders;
      if (!o.quiet) fprintf(stderr, "skipped %s: not a file\n", shown.c_str());
      continue;
    }
    if (!r.why.empty()) {
      fprintf(stderr, "nvfind: %s: %s%s\n", shown.c_str(), r.why.c_str(),
              r.partial ? ("; kept in part as " + shellescape(created)).c_str()
              : r.result == searchservice::resultincomplete
                  ? "; removed (--keep-partial keeps what could be read)"
                  : "");
      ++failures;
      continue;
    }
    warnreused(shown, r);
    ++files;
    bytes += r.bytes;
    if (!o.quiet)
      fprintf(stderr, "recovered %s -> %s\n", shown.c_str(), shellescape(created).c_str());
  }
  fprintf(stderr, "nvfind: %s recovered, %s, %s skipped, %llu failed\n",
          counted(files, "file").c_str(), counted(bytes, "byte").c_str(),
          counted(folders, "folder").c_str(), (unsigned long long)failures);
  if (interrupted) return exitinterrupted;
  if (failures || partial) return exiterror;
  return files ? exitfound : exitnothing;
}

int buildindex(searchservice::client& client, const options& o) {
  buildprogress p(!o.quiet && isatty(STDERR_FILENO));
  int32_t result = -1;
  const int32_t flags = o.refresh ? searchservice::flagrefresh : 0;
  // A refresh of a drive without an index builds one: said as a build.
  const bool fresh = o.refresh && describe(client, o.drive)["index"] == "none";
  uint32_t e = client.buildindex(text::toutf16(o.drive), flags, p, result);
  p.clear();
  if (e == rpc::errunknowninterface && o.refresh)
    return fail("the service at " + client.endpoint() +
                " is older and cannot refresh an index (restart it after its upgrade)");
  if (e) return callfailed(e, client.endpoint());
  if (interrupted) return exitinterrupted;
  if (result == searchservice::resultunreadable)
    return fail(unreadable(client, o.drive, buildfailure(result, o.drive, o.refresh)));
  if (result == searchservice::resultfailed || result == searchservice::resultnoindex) {
    // The index file's own reason, when the build failed on it (a full disk, say).
    const std::string why = describe(client, o.drive)["indexfailure"];
    if (!why.empty())
      return fail(std::string("the service could not ") +
                  (o.refresh && !fresh ? "refresh" : "build") + " the index of " +
                  shellescape(o.drive) + ": " + why);
  }
  if (result != searchservice::resultdone) return fail(buildfailure(result, o.drive, o.refresh));
  if (p.records == 0) {
    // Nothing was read, and the service answers so for a drive it cannot index too: ask.
    int8_t ntfs = 0;
    if (client.checkdrive(text::toutf16(o.drive), ntfs) == 0 && !ntfs)
      return fail(o.drive + " is not an NTFS drive the service knows, so it has no index");
    if (!o.quiet && o.refresh)
      printf("nothing to refresh: the index of %s has just been built\n", o.drive.c_str());
    else if (!o.quiet)
      printf("nothing to build: the service has an index of %s already (it keeps it current)\n",
             o.drive.c_str());
    return exitfound;
  }
  if (!o.quiet)
    printf("index of %s %s: %s read\n", o.drive.c_str(),
           o.refresh && !fresh ? "refreshed" : "built",
           counted(uint64_t(p.records), "MFT record").c_str());
  return exitfound;
}

int recoverone(searchservice::client& client, const options& o) {
  // The output is created new: whatever exists at that name stays untouched.
  platform::fd out;
  int err = unfinished.create(AT_FDCWD, [&](std::string& name) {
    // 0600, as --recover-to's: what a deleted file held is for its recoverer alone.
    out.reset(open(o.outfile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    name = o.outfile;
    return out.valid() ? 0 : errno;
  });
  if (err) return fail("cannot create " + shellescape(o.outfile) + ": " + strerror(err));
  recovery r = recoverinto(client, o, o.drive, o.entry, std::move(out));
  if (interrupted && !r.why.empty()) return exitinterrupted;
  if (r.partial) return fail(r.why + "; " + shellescape(o.outfile) + " keeps what could be read");
  if (r.result == searchservice::resultincomplete && !r.why.empty())
    return fail(r.why + "; " + shellescape(o.outfile) +
                " removed (--keep-partial keeps what could be read)");
  if (!r.why.empty()) return fail(r.why);
  warnreused("record " + std::to_string(o.entry) + " of " + o.drive, r);
  return exitfound;
}

int stat(searchservice::client& client, const options& o) {
  searchservice::fileproperties p;
  int32_t result = -1;
  uint32_t e = client.statfile(text::toutf16(o.drive), o.entry, p, result);
  if (e == rpc::errprocnum)
    return fail("the service does not tell a record's properties (it is older than this nvfind)");
  if (e) return callfailed(e, client.endpoint());
  if (result != searchservice::resultdone)
    return fail(statfailure(result, o.drive, o.entry, p.problem));
  std::string text = o.output == format::json ? statjson(p) : statlines(p);
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
    return exiterror;
  return exitfound;
}

}  // namespace

int main(int argc, char** argv) {
  platform::signalwatch::block({SIGINT, SIGTERM});
  signal(SIGPIPE, SIG_IGN);
  options o;
  std::string err = parse(std::vector<std::string>(argv + 1, argv + argc), o);
  if (!err.empty()) {
    fprintf(stderr, "nvfind: %s\n%s", shellescape(err).c_str(), usage);
    return exiterror;
  }
  if (o.what == action::help) {
    fputs(usage, stdout);
    return 0;
  }
  if (o.what == action::version) {
    printf("nvfind %s\n", NV_VERSION);
    return 0;
  }
  err = check(o);
  if (!err.empty()) return fail(err);

  // A listing can run to millions of lines: write them in large blocks unless a terminal
  // shows them as they come.
  static char outbuffer[256 << 10];
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, outbuffer, _IOFBF, sizeof outbuffer);

  std::optional<client::endpoint::settingsproblem> problem;
  searchservice::client client(client::endpoint::locate(&problem));
  if (problem) {
    // The service is looked for all the same: one started before the file broke still answers.
    std::string where = shellescape(problem->file);
    if (problem->line > 0) where += ", line " + std::to_string(problem->line);
    fprintf(stderr, "nvfind: settings file %s: %s; looking for the service at %s\n", where.c_str(),
            shellescape(problem->what).c_str(), shellescape(client.endpoint()).c_str());
  }
  // First Ctrl+C cancels: a call still connecting gives up, one under way is asked to stop
  // (the search still ends with its end marker); a second one leaves at once. The cancel
  // connects too, and a busy service may keep it waiting: it runs on a thread of its own, so
  // that the watch stays free for the second signal.
  platform::signalwatch watch;
  watch.start({SIGINT, SIGTERM}, [endpoint = client.endpoint()](int) {
    if (interrupted.exchange(true)) {
      unfinished.done(/*keep=*/false);
      _exit(exitinterrupted);
    }
    try {
      std::thread([endpoint] { searchservice::client(endpoint).cancel(); }).detach();
    } catch (const std::exception&) {
      searchservice::client(endpoint).cancel();
    }
  });

  int32_t result = -1;
  switch (o.what) {
    case action::drives: {
      std::optional<std::u16string> letters;
      uint32_t e = client.drives(o.driveskind, letters, result);
      if (e) return callfailed(e, client.endpoint());
      if (result == searchservice::resultdenied)
        return fail("access denied: this list needs administrator rights");
      std::string s = letters ? text::toutf8(*letters) : "";
      for (char c : s) {
        if (o.output != format::longform) {
          printf("%c:\n", c);
          continue;
        }
        // DRIVE, SOURCE, FORMAT, PARTITION, FILE SYSTEM and what keeps it from being read raw,
        // separated by tabs; "-" for what does not apply.
        const char name[3] = {c, ':', 0};
        std::map<std::string, std::string> d = describe(client, name);
        auto field = [&d](const char* key) {
          auto it = d.find(key);
          return it == d.end() || it->second.empty() ? std::string("-") : it->second;
        };
        // An index that no longer follows its volume is a problem of the drive too: its index
        // searches may miss what changed. One being built is said as well: its index searches
        // are answered from the MFT until the build ends, at the MFT search's speed.
        std::string problem = field("problem");
        if (problem == "-" && d.count("index") &&
            (d["index"].rfind("stale", 0) == 0 || d["index"] == "being built"))
          problem = "its index is " + d["index"];
        printf("%s\t%s\t%s\t%s\t%s\t%s\n", name, shellescape(field("source")).c_str(),
               field("format").c_str(), field("partition").c_str(), field("filesystem").c_str(),
               problem.c_str());
      }
      return s.empty() ? exitnothing : exitfound;
    }
    case action::syncdrives: {
      uint32_t e = client.syncdrives();
      return e ? callfailed(e, client.endpoint()) : 0;
    }
    case action::check: {
      int8_t ntfs = 0;
      uint32_t e = client.checkdrive(text::toutf16(o.drive), ntfs);
      if (e) return callfailed(e, client.endpoint());
      if (!ntfs) {
        // The answer is the same for a drive the service does not have: ask which it has.
        std::optional<std::u16string> letters;
        if (client.drives(searchservice::drivesall, letters, result) == 0 &&
            result == searchservice::resultdone &&
            (!letters || letters->find(char16_t(o.drive[0])) == std::u16string::npos))
          return fail("no drive " + o.drive);
      }
      printf("%s\n", ntfs ? "ntfs" : "not ntfs");
      if (o.output == format::longform) {
        for (const auto& [key, value] : describe(client, o.drive))
          printf("%s: %s\n", key.c_str(), (key == "source" ? shellescape(value) : value).c_str());
      }
      return ntfs ? exitfound : exitnothing;
    }
    case action::buildindex:
      return buildindex(client, o);
    case action::recover:
      return recoverone(client, o);
    case action::stat:
      return stat(client, o);
    default:
      return runsearch(client, o);
  }
}
