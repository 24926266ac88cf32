// nvload: puts a running nvengine under load from many clients at once and checks that it
// comes back. Searches of every kind run concurrently and must each give the count the same
// search gives alone; meanwhile idle connections (some announcing a large body and sending
// nothing more) are held open from several users, clients vanish in the middle of a listing,
// others read a listing slowly, and a few cancel their own listing. Afterwards the service's
// memory, threads and open files must come back near where they were, and every kind of search
// must still answer right. Last, in a phase of its own, listings of another user that never
// read must hold bounded memory, slow nobody else down, and be ended by the service. Only ever
// talks to the Unix socket it is given; every wait has a deadline. See bench/README.md ("Load").
//
//   nvload tree DIR FILES           makes the folder tree the directory drive walks
//   nvload --socket PATH --pid PID [OPTIONS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/text.h"
#include "rpc/channel.h"
#include "rpc/errors.h"
#include "rpc/ndr.h"
#include "rpc/searchservice.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The directory drive's tree: folders of perfolder files, every tenth a "report-" file.
constexpr int perfolder = 500;
int64_t reportsin(int64_t files) {
  return (files + 9) / 10;
}

double seconds(clk::duration d) {
  return std::chrono::duration<double>(d).count();
}
int64_t nowns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch())
      .count();
}

// ---- options ---------------------------------------------------------------------------------

struct options {
  std::string socket;
  pid_t pid = 0;
  std::string drive = "C:";
  std::string dirdrive;  // empty: no directory drive
  int64_t dirfiles = 0;  // files of the directory drive's tree (for its known count)
  std::string word = "quixotry";
  std::string info;  // the image's image.info, for known counts
  int searches = 100;
  int idle = 1300;
  int large = 300;
  int uids = 13;
  int uidbase = 60000;
  int killed = 20;
  int slow = 10;
  int slowkib = 4;  // KiB per second a slow reader takes
  int slowseconds = 20;
  int cancels = 4;
  int retries = 3;
  int deadline = 300;  // seconds for the whole load
  int grace = 10;      // seconds after everything has gone, before the first look
  int settle = 50;     // further seconds allowed for the figures to come back
  int remake = 1;      // idle connections closed by the service are made again while loaded
  int rsstol = 64;     // MiB
  int threadstol = 4;
  int fdstol = 4;
  int peaktol = 2048;   // MiB over the baseline while loaded
  int searchusers = 4;  // users the searches other than deleted files run as (0: all as root)
  int searchuidbase = 61000;
  // The stalled-reader phase, after the rest: listings that never read a byte.
  int stalled = 64;
  int stalleduid = 62000;
  int stalledwait = 60;  // seconds the service has to end them (its ReaderTimeout and more)
  int stalledrss = 256;  // MiB over the phase's baseline while they stall
  int stalledslow = 3;   // others' searches within this many times their time alone, + 1 s
  // The hostile-pattern case (see hostile below).
  int hostile = 4;          // clients with costly patterns (0: no such case)
  int hostileuid = 62000;   // the user they all run as
  int hostileprobes = 10;   // other users' searches, one after the other, while they run
  int hostilelatency = 10;  // seconds each of those may take
};

const char* usage =
    "usage: nvload --socket PATH --pid PID [OPTIONS]\n"
    "       nvload tree DIR FILES\n"
    "  --drive X:          the NTFS drive (default C:)\n"
    "  --dir-drive X:      a directory drive to search too; --dir-files N: its tree's files\n"
    "  --word W            the image's rare word (default quixotry)\n"
    "  --info FILE         the image's image.info (counts the generator knows)\n"
    "  --searches N        concurrent checked searches (100)\n"
    "  --idle N            idle connections (1300), --large N of them announce 16 MiB (300)\n"
    "  --uids N            users the idle connections come from, from uid --uid-base (13, "
    "60000)\n"
    "  --killed N          clients gone mid-listing (20); --slow N slow readers (10)\n"
    "  --slow-kib N        KiB/s a slow reader takes (4), for --slow-seconds S (20)\n"
    "  --cancels N         clients that cancel their own listing (4)\n"
    "  --retries N         back-offs after a refused connection before a search fails (3)\n"
    "  --deadline S        for the whole load (300)\n"
    "  --grace S           wait after the load before measuring (10); --settle S more (50)\n"
    "  --rss-tol MiB       RSS after vs baseline (64); --threads-tol N (4); --fds-tol N (4)\n"
    "  --peak-tol MiB      RSS while loaded vs baseline (2048)\n"
    "  --remake 0|1        make an idle connection again when the service closes it (1)\n"
    "  --search-users N    users the searches other than deleted files mft::run as, from uid\n"
    "                      --search-uid-base (4, 61000; 0: all as this user)\n"
    "  --stalled N         stalled readers, listings never read, as --stalled-uid (64, 62000;\n"
    "                      0: no such phase); the service must end them within --stalled-wait\n"
    "                      S (60), hold at most --stalled-rss MiB more (256) meanwhile, and\n"
    "                      answer each kind within --stalled-slow times its time alone + 1 s (3)\n"
    "  --hostile N         afterwards, clients with costly patterns as uid --hostile-uid (4,\n"
    "                      62000; 0: none) while another user's search runs --hostile-probes\n"
    "                      times (10), each within --hostile-latency S (10)\n";

bool parseint(const char* s, int64_t lo, int64_t hi, int64_t& out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno || !*s || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

std::string parse(int argc, char** argv, options& o) {
  std::map<std::string, int*> ints = {
      {"--searches", &o.searches},
      {"--idle", &o.idle},
      {"--large", &o.large},
      {"--uids", &o.uids},
      {"--uid-base", &o.uidbase},
      {"--killed", &o.killed},
      {"--slow", &o.slow},
      {"--slow-kib", &o.slowkib},
      {"--slow-seconds", &o.slowseconds},
      {"--cancels", &o.cancels},
      {"--retries", &o.retries},
      {"--deadline", &o.deadline},
      {"--grace", &o.grace},
      {"--settle", &o.settle},
      {"--rss-tol", &o.rsstol},
      {"--threads-tol", &o.threadstol},
      {"--fds-tol", &o.fdstol},
      {"--peak-tol", &o.peaktol},
      {"--remake", &o.remake},
      {"--search-users", &o.searchusers},
      {"--search-uid-base", &o.searchuidbase},
      {"--stalled", &o.stalled},
      {"--stalled-uid", &o.stalleduid},
      {"--stalled-wait", &o.stalledwait},
      {"--stalled-rss", &o.stalledrss},
      {"--stalled-slow", &o.stalledslow},
      {"--hostile", &o.hostile},
      {"--hostile-uid", &o.hostileuid},
      {"--hostile-probes", &o.hostileprobes},
      {"--hostile-latency", &o.hostilelatency},
  };
  std::map<std::string, std::string*> strings = {
      {"--socket", &o.socket}, {"--drive", &o.drive}, {"--dir-drive", &o.dirdrive},
      {"--word", &o.word},     {"--info", &o.info},
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return "option " + a + " needs a value (or is unknown)";
    const char* v = argv[++i];
    int64_t n = 0;
    if (auto it = ints.find(a); it != ints.end()) {
      if (!parseint(v, 0, 1000000, n)) return a + " takes a number";
      *it->second = int(n);
    } else if (auto st = strings.find(a); st != strings.end()) {
      *st->second = v;
    } else if (a == "--pid") {
      if (!parseint(v, 1, INT32_MAX, n)) return "--pid takes a process id";
      o.pid = pid_t(n);
    } else if (a == "--dir-files") {
      if (!parseint(v, 1, 100000000, n)) return "--dir-files takes a number";
      o.dirfiles = n;
    } else {
      return "unknown option " + a;
    }
  }
  if (o.socket.empty() || o.pid == 0) return "--socket and --pid are needed";
  if (o.large > o.idle) return "--large cannot exceed --idle";
  if (o.uids < 1) o.uids = 1;
  if (!o.dirdrive.empty() && o.dirfiles == 0) return "--dir-drive needs --dir-files";
  return "";
}

// KEY=VALUE lines of image.info.
std::map<std::string, std::string> readinfo(const std::string& path) {
  std::map<std::string, std::string> m;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// ---- the service's figures -------------------------------------------------------------------

struct figures {
  bool ok = false;  // false once the process is gone
  int64_t rsskib = 0;
  int64_t hwmkib = 0;
  int64_t threads = 0;
  int64_t fds = 0;
};

figures look(pid_t pid) {
  figures f;
  std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream st(dir + "/status");
  std::string line;
  bool any = false;
  while (std::getline(st, line)) {
    any = true;
    long long v = 0;
    if (sscanf(line.c_str(), "VmRSS: %lld", &v) == 1) f.rsskib = v;
    if (sscanf(line.c_str(), "VmHWM: %lld", &v) == 1) f.hwmkib = v;
    if (sscanf(line.c_str(), "Threads: %lld", &v) == 1) f.threads = v;
  }
  DIR* d = opendir((dir + "/fd").c_str());
  if (!any || !d) {
    if (d) closedir(d);
    return f;
  }
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++f.fds;
  closedir(d);
  f.ok = true;
  return f;
}

double mib(int64_t kib) {
  return double(kib) / 1024.0;
}

// Samples the service every 100 ms in the background, keeping the highest of each figure.
class monitor {
 public:
  explicit monitor(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~monitor() {
    stop_ = true;
    thread_.join();
  }
  figures peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  void run() {
    while (!stop_) {
      figures f = look(pid_);
      {
        std::lock_guard lock(mu_);
        if (f.ok) {
          peak_.ok = true;
          peak_.rsskib = std::max({peak_.rsskib, f.rsskib, f.hwmkib});
          peak_.threads = std::max(peak_.threads, f.threads);
          peak_.fds = std::max(peak_.fds, f.fds);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  pid_t pid_;
  std::mutex mu_;
  figures peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- searches --------------------------------------------------------------------------------

struct kind {
  std::string name;
  std::string path, pattern, content;
  int32_t flags = 0;
  int64_t known = -1;     // from the generator; -1 when it does not say
  int uid = -1;           // the user it runs as; -1: this process's own
  int64_t expected = -1;  // what the search gave alone
  std::string show() const {
    std::string s;
    if (flags & searchservice::flagdeleted) s += "-d ";
    if (flags & searchservice::flagregex) s += "-r ";
    if (flags & searchservice::flagwildcard) s += "-g ";
    if (!content.empty()) s += "-c " + content + " ";
    s += path;
    if (!pattern.empty()) s += " " + pattern;
    return s;
  }
};

// Counts what a search finds, leaving out progress messages and the end marker, as nvfind.
class counter : public searchservice::routines {
 public:
  bool onresult(const searchservice::result& r) override {
    if (searchservice::isend(r)) {
      ended = true;
      return true;
    }
    if (searchservice::isprogress(r)) return true;
    found.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<int64_t> found{0};
  bool ended = false;
};

struct outcome {
  bool done = false;  // false: still running at the deadline
  uint32_t error = 0;
  int32_t result = -1;
  int64_t found = 0;
  bool ended = false;
  int refused = 0;      // attempts the service refused before this one
  bool nouser = false;  // could not become the kind's user
  double seconds = 0;
};

// One search, retried after a back-off while the service refuses the connection (a refusal
// is not a wrong answer, but it is counted).
outcome search(const std::string& socket, const kind& k, int retries) {
  outcome o;
  auto start = clk::now();
  if (k.uid >= 0) {
    // Credentials belong to the thread in the kernel: the raw calls change this thread's only
    // (glibc's wrappers would change every thread's), and the service sees them at connect.
    long u = k.uid;
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, u, u, u) != 0 ||
        syscall(SYS_setresuid, u, u, u) != 0) {
      o.nouser = true;
      o.done = true;
      return o;
    }
  }
  for (int attempt = 0;; ++attempt) {
    searchservice::client c(socket);
    counter n;
    o.error = c.search(text::toutf16(k.path), text::toutf16(k.pattern), text::toutf16(k.content),
                       k.flags, n, o.result);
    o.found = n.found;
    o.ended = n.ended;
    const bool refused = o.error == rpc::errserverunavailable ||
                         o.error == rpc::errtoomanyofyours || o.error == rpc::errservertoobusy;
    if (!refused || attempt >= retries) break;
    ++o.refused;
    std::this_thread::sleep_for(250ms * (1 << attempt));
  }
  o.seconds = seconds(clk::now() - start);
  o.done = true;
  return o;
}

std::string why(const kind& k, const outcome& o) {
  if (!o.done) return "no answer before the deadline";
  if (o.nouser) return "cannot run as uid " + std::to_string(k.uid);
  if (o.error) return "call failed with " + std::to_string(o.error);
  if (o.result != 0) return "the service answered " + std::to_string(o.result);
  if (!o.ended) return "no end marker (" + std::to_string(o.found) + " found)";
  if (o.found != k.expected)
    return std::to_string(o.found) + " found, " + std::to_string(k.expected) + " expected";
  return "";
}

// Searches on threads of their own, each result kept; waits until all have answered or the
// deadline passed. Threads still blocked then are left behind (the program ends soon after).
class batch {
 public:
  void start(std::function<void()> fn) {
    auto s = state_;
    {
      std::lock_guard lock(s->mu);
      ++s->running;
    }
    std::thread([s, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(s->mu);
      --s->running;
      s->cv.notify_all();
    }).detach();
  }
  // True when everything ended before the deadline.
  bool wait(clk::time_point deadline) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->running == 0; });
  }
  int running() {
    std::lock_guard lock(state_->mu);
    return state_->running;
  }

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

// Runs each kind alone, one after the other, with a deadline per search.
std::vector<outcome> alone(const std::string& socket, const std::vector<kind>& kinds, int retries) {
  std::vector<outcome> out;
  for (const auto& k : kinds) {
    auto result = std::make_shared<outcome>();
    auto mu = std::make_shared<std::mutex>();
    batch b;
    b.start([=] {
      outcome o = search(socket, k, retries);
      std::lock_guard lock(*mu);
      *result = o;
    });
    bool answered = b.wait(clk::now() + 60s);
    std::lock_guard lock(*mu);
    out.push_back(*result);
    // A service that does not answer one will not answer the next: no minute for each.
    if (!answered) break;
  }
  out.resize(kinds.size());
  return out;
}

// ---- raw connections -------------------------------------------------------------------------

void header(uint8_t* h, uint32_t length, uint8_t type, uint32_t number, uint32_t sequence) {
  auto put = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  };
  put(h, length);
  h[4] = type;
  h[5] = h[6] = h[7] = 0;
  put(h + 8, number);
  put(h + 12, sequence);
}

// A non-blocking connection to the socket; returns the descriptor or -errno.
int rawconnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -errno;
  while (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    close(s);
    return -e;
  }
  return s;
}

// Writes everything before the deadline. False on an error or at the deadline.
bool sendall(int fd, const uint8_t* p, size_t n, clk::time_point deadline) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now());
    if (left <= 0ms) return false;
    pollfd pf{fd, POLLOUT, 0};
    poll(&pf, 1, int(std::min<int64_t>(left.count(), 1000)));
  }
  return true;
}

// A search spoken frame by frame on a raw socket, so that the client can read as slowly as it
// likes and vanish whenever it likes. It acknowledges callbacks as the real client does.
class rawsearch {
 public:
  rawsearch() = default;
  rawsearch(const rawsearch&) = delete;
  rawsearch& operator=(const rawsearch&) = delete;
  ~rawsearch() { close(); }

  // Connects, binds, and asks for the search. "" or what went wrong.
  std::string start(const std::string& path, const kind& k, clk::time_point deadline) {
    // A full backlog answers EAGAIN at once; a real client would wait in connect.
    int s;
    while ((s = rawconnect(path)) == -EAGAIN && clk::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (s < 0) return std::string("connect: ") + strerror(-s);
    fd_ = s;
    const auto& id = searchservice::id;
    uint8_t bind[16 + 20];
    header(bind, 20, rpc::framebind, 0, 0);
    std::copy(id.uuid.begin(), id.uuid.end(), bind + 16);
    bind[32] = uint8_t(id.major);
    bind[33] = uint8_t(id.major >> 8);
    bind[34] = uint8_t(id.minor);
    bind[35] = uint8_t(id.minor >> 8);
    if (!sendall(fd_, bind, sizeof bind, deadline)) return "bind not sent";
    // the bindack is a bare header
    uint8_t ack[16];
    size_t got = 0;
    while (got < sizeof ack) {
      ssize_t r = recvsome(ack + got, sizeof ack - got, deadline);
      if (r <= 0) return r == 0 ? "closed before the bind was answered" : "no bind answer";
      got += size_t(r);
    }
    if (ack[4] != rpc::framebindack) return "bind refused";
    ndr::writer w;
    w.string(text::toutf16(k.path));
    w.string(text::toutf16(k.pattern));
    w.string(text::toutf16(k.content));
    w.long32(k.flags);
    std::vector<uint8_t> req(16 + w.buffer().size());
    header(req.data(), uint32_t(w.buffer().size()), rpc::framerequest, searchservice::procsearch,
           0);
    std::copy(w.buffer().begin(), w.buffer().end(), req.begin() + 16);
    if (!sendall(fd_, req.data(), req.size(), deadline)) return "request not sent";
    return "";
  }

  // Reads at most max bytes of the stream (whatever arrives before the deadline), acknowledging
  // as it goes. Returns the bytes read; -1 once the stream has ended or failed.
  int64_t take(size_t max, clk::time_point deadline) {
    uint8_t buf[4096];
    int64_t total = 0;
    while (size_t(total) < max && !ended_) {
      ssize_t r = recvsome(buf, std::min(sizeof buf, max - size_t(total)), deadline);
      if (r < 0) break;  // deadline
      if (r == 0) {
        ended_ = true;
        break;
      }
      total += r;
      bytes += r;
      if (!parse(buf, size_t(r))) ended_ = true;
    }
    return ended_ && total == 0 ? -1 : total;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool ended() const { return ended_; }
  int64_t bytes = 0;
  int64_t callbacks = 0;
  bool answered = false;  // a response or fault came

 private:
  // >0 bytes, 0 end of stream (or an error), -1 the deadline passed first.
  ssize_t recvsome(uint8_t* p, size_t n, clk::time_point deadline) {
    while (true) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now());
      if (left <= 0ms) return -1;
      pollfd pf{fd_, POLLIN, 0};
      poll(&pf, 1, int(std::min<int64_t>(left.count(), 1000)));
    }
  }

  // Walks the frames in what arrived; false when the stream should end.
  bool parse(const uint8_t* p, size_t n) {
    while (n) {
      if (skip_) {
        size_t k = std::min<size_t>(skip_, n);
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      size_t k = std::min(n, sizeof head_ - headgot_);
      memcpy(head_ + headgot_, p, k);
      headgot_ += k;
      p += k;
      n -= k;
      if (headgot_ < sizeof head_) break;
      headgot_ = 0;
      auto u32 = [&](int at) {
        return uint32_t(head_[at]) | uint32_t(head_[at + 1]) << 8 | uint32_t(head_[at + 2]) << 16 |
               uint32_t(head_[at + 3]) << 24;
      };
      skip_ = u32(0);
      uint8_t type = head_[4];
      uint32_t sequence = u32(12);
      if (type == rpc::framecallback) {
        last_ = sequence;
        ++callbacks;
        if (++unacked_ >= 512 && !ack()) return false;
      } else if (type == rpc::frameackrequest) {
        if (!ack()) return false;
      } else if (type == rpc::frameresponse || type == rpc::framefault) {
        answered = true;
      } else {
        return false;
      }
    }
    return true;
  }
  bool ack() {
    uint8_t h[16];
    header(h, 0, rpc::frameack, 0, last_);
    unacked_ = 0;
    return sendall(fd_, h, sizeof h, clk::now() + 5s);
  }

  int fd_ = -1;
  uint8_t head_[16];
  size_t headgot_ = 0;
  uint64_t skip_ = 0;
  uint32_t last_ = 0;
  uint32_t unacked_ = 0;
  bool ended_ = false;
};

// ---- children --------------------------------------------------------------------------------

// What an idle connection saw, as a child reports it.
struct idlerecord {
  uint8_t large = 0;
  uint8_t connected = 0;
  uint8_t pad[2] = {};
  int32_t error = 0;     // errno of a failed connect
  int64_t openedns = 0;  // when the connect succeeded
  int64_t closedns = 0;  // when the service closed it; 0: still open at the end
  int64_t received = 0;  // bytes the service sent on it
  // Connections made again after the service closed the one before (with --remake).
  int32_t remade = 0;
  int32_t remadequick = 0;   // of those, closed by the service within 1 s
  int32_t remadelater = 0;   // closed later
  int32_t remadefailed = 0;  // connect failed
};

// What a forked client that vanishes or cancels reports.
struct childreport {
  int64_t bytes = 0;   // bytes read before it went
  int64_t found = 0;   // results its listing gave (cancellers)
  int32_t error = 0;   // call failure code (cancellers)
  int32_t state = 0;   // cancellers: 1 the listing ended, 3 it did not end in time
  double seconds = 0;  // cancellers: from the cancel to the end of the listing
  char problem[96] = {};
};

enum class role { idle, killed, canceller };

struct child {
  role what;
  pid_t pid = -1;
  int ctl = -1;  // parent -> child: one byte "go", one byte "stop"
  int rep = -1;  // child -> parent: one byte "ready", then the report
  int uid = -1;
  int plain = 0, large = 0;
  bool ready = false;  // its "ready" byte was read
};

bool readfull(int fd, void* p, size_t n, clk::time_point deadline) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clk::now());
    if (left <= 0ms) return false;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, int(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
    ssize_t r = ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

void writefull(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    b += w;
    n -= size_t(w);
  }
}

// Waits for the parent's byte on ctl; false when the parent went away or the time passed.
bool awaitbyte(int ctl, clk::time_point deadline) {
  char c;
  return readfull(ctl, &c, 1, deadline);
}

// A child holding idle connections as one user: connects them all, announces a body on the
// large ones, then watches which the service closes until the parent says stop.
[[noreturn]] void idlechild(const child& me, const options& o, clk::time_point deadline) {
  if (me.uid >= 0) {
    gid_t g = gid_t(me.uid);
    if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 ||
        setresuid(uid_t(me.uid), uid_t(me.uid), uid_t(me.uid)) != 0)
      _exit(3);
  }
  if (!awaitbyte(me.ctl, deadline)) _exit(0);
  std::vector<idlerecord> recs(size_t(me.plain + me.large));
  struct slot {
    int fd = -1;
    int64_t openedns = 0;
    int64_t remakens = 0;  // when to connect again; 0: not
    int64_t backoffns = 1000000000;
  };
  std::vector<slot> slots(recs.size());
  // Connects slot i; the large ones announce a 16 MiB bind body and send nothing more.
  auto open = [&](size_t i, clk::time_point until) -> int {
    // A full backlog answers EAGAIN at once; give the service until then to accept.
    int s;
    while ((s = rawconnect(o.socket)) == -EAGAIN && clk::now() < until)
      std::this_thread::sleep_for(10ms);
    if (s < 0) return s;
    if (recs[i].large) {
      uint8_t h[16];
      header(h, 16u << 20, rpc::framebind, 0, 0);
      if (::send(s, h, sizeof h, MSG_NOSIGNAL) != ssize_t(sizeof h)) {
        ::close(s);
        return -EPIPE;
      }
    }
    slots[i].fd = s;
    slots[i].openedns = nowns();
    return s;
  };
  // All of them within 10 s: a service that accepts slowly leaves the rest unconnected.
  auto phaseend = clk::now() + 10s;
  for (size_t i = 0; i < recs.size(); ++i) {
    idlerecord& r = recs[i];
    r.large = i < size_t(me.large);
    int s = open(i, phaseend);
    if (s < 0) {
      r.error = -s;
      if (o.remake) slots[i].remakens = nowns() + slots[i].backoffns;
      continue;
    }
    r.connected = 1;
    r.openedns = slots[i].openedns;
  }
  char ready = 'R';
  writefull(me.rep, &ready, 1);

  int64_t openatmark = -1;
  std::vector<pollfd> pf;
  std::vector<size_t> at;
  bool stop = false;
  while (!stop && clk::now() < deadline) {
    int64_t now = nowns(), next = now + 500000000;
    for (size_t i = 0; i < slots.size(); ++i) {
      slot& sl = slots[i];
      if (sl.fd >= 0 || !sl.remakens) continue;
      if (sl.remakens > now) {
        next = std::min(next, sl.remakens);
        continue;
      }
      sl.remakens = 0;
      ++recs[i].remade;
      if (open(i, clk::now()) < 0) {
        ++recs[i].remadefailed;
        sl.backoffns = std::min<int64_t>(sl.backoffns * 2, 4000000000);
        sl.remakens = now + sl.backoffns;
      }
    }
    pf.clear();
    at.clear();
    pf.push_back({me.ctl, POLLIN, 0});
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i].fd >= 0) {
        pf.push_back({slots[i].fd, POLLIN, 0});
        at.push_back(i);
      }
    int wait = int(std::max<int64_t>(1, (next - nowns()) / 1000000));
    if (poll(pf.data(), pf.size(), std::min(wait, 500)) <= 0) continue;
    if (pf[0].revents) {
      char c = 0;
      if (::read(me.ctl, &c, 1) != 1 || c == 's') {
        stop = true;  // stop, or the parent is gone
      } else if (c == 'm') {
        openatmark = int64_t(pf.size() - 1);
      }
    }
    for (size_t j = 1; j < pf.size(); ++j) {
      if (!pf[j].revents) continue;
      size_t i = at[j - 1];
      slot& sl = slots[i];
      uint8_t buf[4096];
      ssize_t r = ::recv(sl.fd, buf, sizeof buf, 0);
      if (r > 0) {
        recs[i].received += r;
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      int64_t closed = nowns();
      bool quick = closed - sl.openedns < 1000000000;
      if (recs[i].remade == 0)
        recs[i].closedns = closed;
      else
        ++(quick ? recs[i].remadequick : recs[i].remadelater);
      ::close(sl.fd);
      sl.fd = -1;
      if (o.remake) {
        // Back off while the service refuses at once, as a client would; come again a second
        // after a timeout.
        sl.backoffns = quick ? std::min<int64_t>(sl.backoffns * 2, 4000000000) : 1000000000;
        sl.remakens = closed + sl.backoffns;
      }
    }
  }
  writefull(me.rep, recs.data(), recs.size() * sizeof(idlerecord));
  writefull(me.rep, &openatmark, sizeof openatmark);
  _exit(0);
}

kind biglisting(const options& o) {
  kind k;
  k.name = "all";
  k.path = o.drive;
  return k;
}

// A client that starts a big listing, reads a little of it and is killed.
[[noreturn]] void killedchild(const child& me, const options& o, clk::time_point deadline) {
  if (!awaitbyte(me.ctl, deadline)) _exit(0);
  childreport rep;
  rawsearch r;
  std::string e = r.start(o.socket, biglisting(o), clk::now() + 60s);
  if (!e.empty()) {
    snprintf(rep.problem, sizeof rep.problem, "%s", e.c_str());
  } else {
    auto until = clk::now() + 60s;
    while (r.bytes < 64 * 1024 && !r.ended() && clk::now() < until)
      r.take(64 * 1024 - size_t(r.bytes), until);
    rep.bytes = r.bytes;
    if (r.bytes == 0) snprintf(rep.problem, sizeof rep.problem, "nothing arrived");
  }
  writefull(me.rep, &rep, sizeof rep);
  raise(SIGKILL);  // the connection goes as a killed client's does
  _exit(0);
}

// A client that starts a big listing and cancels it after the first results.
[[noreturn]] void cancelchild(const child& me, const options& o, clk::time_point deadline) {
  if (!awaitbyte(me.ctl, deadline)) _exit(0);
  childreport rep;
  searchservice::client c(o.socket);
  auto n = std::make_shared<counter>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto err = std::make_shared<std::atomic<uint32_t>>(0);
  kind k = biglisting(o);
  std::string sock = o.socket;
  std::thread([=] {
    searchservice::client mine(sock);
    int32_t result = -1;
    *err = mine.search(text::toutf16(k.path), u"", u"", 0, *n, result);
    *done = true;
  }).detach();
  auto until = clk::now() + 60s;
  while (n->found < 2000 && !*done && clk::now() < until) std::this_thread::sleep_for(2ms);
  auto cancelled = clk::now();
  uint32_t ce = c.cancel();
  while (!*done && clk::now() < cancelled + 60s) std::this_thread::sleep_for(10ms);
  rep.found = n->found;
  rep.error = int32_t(*err);
  rep.seconds = seconds(clk::now() - cancelled);
  rep.state = *done ? 1 : 3;
  if (ce) snprintf(rep.problem, sizeof rep.problem, "cancel failed with %u", ce);
  writefull(me.rep, &rep, sizeof rep);
  _exit(0);  // a listing still running is cut off with the process
}

// Forks a child for each; all of them before any thread exists, so that the children may use
// anything. Each waits for its "go".
bool forkchildren(std::vector<child>& kids, const options& o, clk::time_point deadline) {
  for (size_t i = 0; i < kids.size(); ++i) {
    int ctl[2], rep[2];
    if (pipe2(ctl, O_CLOEXEC) != 0) return false;
    if (pipe2(rep, O_CLOEXEC) != 0) return false;
    pid_t p = fork();
    if (p < 0) return false;
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (size_t j = 0; j < i; ++j) {
        ::close(kids[j].ctl);
        ::close(kids[j].rep);
      }
      ::close(ctl[1]);
      ::close(rep[0]);
      child me = kids[i];
      me.ctl = ctl[0];
      me.rep = rep[1];
      switch (me.what) {
        case role::idle:
          idlechild(me, o, deadline);
        case role::killed:
          killedchild(me, o, deadline);
        case role::canceller:
          cancelchild(me, o, deadline);
      }
      _exit(0);
    }
    ::close(ctl[0]);
    ::close(rep[1]);
    kids[i].pid = p;
    kids[i].ctl = ctl[1];
    kids[i].rep = rep[0];
  }
  return true;
}

void tell(child& c) {
  char b = 'g';
  writefull(c.ctl, &b, 1);
}

// Reaps a child, killing it at the deadline.
void reap(child& c, clk::time_point deadline) {
  if (c.pid <= 0) return;
  while (clk::now() < deadline) {
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// ---- the tree of the directory drive ---------------------------------------------------------

int maketree(const std::string& dir, int64_t files) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "nvload: cannot make %s: %s\n", dir.c_str(), strerror(errno));
    return 2;
  }
  char name[64];
  for (int64_t i = 0; i < files; ++i) {
    std::string folder = dir + "/folder-" + std::to_string(i / perfolder);
    if (i % perfolder == 0 && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "nvload: cannot make %s: %s\n", folder.c_str(), strerror(errno));
      return 2;
    }
    snprintf(name, sizeof name, i % 10 == 0 ? "/report-%07lld.txt" : "/item-%07lld.dat",
             (long long)i);
    int f = open((folder + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) {
      fprintf(stderr, "nvload: cannot make %s%s: %s\n", folder.c_str(), name, strerror(errno));
      return 2;
    }
    close(f);
  }
  printf("%lld\n", (long long)reportsin(files));
  return 0;
}

// ---- the report ------------------------------------------------------------------------------

class verdict {
 public:
  void fail(const std::string& what) { failures_.push_back(what); }
  bool passed() const { return failures_.empty(); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string num(double v, int digits = 1) {
  char b[32];
  snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// ---- stalled readers: a phase of its own, after the rest of the load ----------------------
//
// Listings by another user that never read a byte, as `nvfind -q C: | sleep` would: the
// service must hold at most a bound of memory for them, answer everyone else as fast as before,
// and end each of them by itself (its reader time-out). Fails into v; prints its figures.
void stalledreaders(const options& o, const std::vector<kind>& kinds,
                    const std::vector<outcome>& before, verdict& v) {
  printf("\nstalled readers: %d listings of %s as uid %d that never read:\n", o.stalled,
         o.drive.c_str(), geteuid() == 0 ? o.stalleduid : int(geteuid()));
  figures base = look(o.pid);
  auto mon = std::make_unique<monitor>(o.pid);
  std::vector<std::unique_ptr<rawsearch>> stalled;
  std::string problem;
  const auto began = clk::now();
  // Credentials belong to the thread: this one takes the stalled user's for itself only, and
  // the service sees them at connect.
  std::thread([&] {
    if (geteuid() == 0) {
      long u = o.stalleduid;
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, u, u, u) != 0 ||
          syscall(SYS_setresuid, u, u, u) != 0) {
        problem = "cannot become uid " + std::to_string(u);
        return;
      }
    }
    for (int i = 0; i < o.stalled; ++i) {
      auto r = std::make_unique<rawsearch>();
      std::string e = r->start(o.socket, biglisting(o), clk::now() + 30s);
      if (!e.empty()) {
        problem = "stalled listing " + std::to_string(i) + ": " + e;
        return;
      }
      stalled.push_back(std::move(r));
    }
  }).join();
  // Each is under way once something has come (and is left unread).
  int underway = 0;
  for (auto& r : stalled) {
    pollfd p{r->fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) > 0) ++underway;
  }
  printf("  %d of %d under way%s%s\n", underway, o.stalled, problem.empty() ? "" : "; ",
         problem.c_str());
  if (!problem.empty()) v.fail("stalled readers: " + problem);
  if (underway < o.stalled) v.fail("stalled readers: not all listings got under way");

  // Everyone else meanwhile, each kind alone as before.
  printf("  each kind alone while they stall (allowed: %d times its time alone + 1 s):\n",
         o.stalledslow);
  printf("    %-9s %10s %10s %8s %8s %s\n", "kind", "count", "expected", "seconds", "alone", "");
  std::vector<outcome> during = alone(o.socket, kinds, o.retries);
  for (size_t i = 0; i < kinds.size() && i < during.size() && i < before.size(); ++i) {
    std::string w = why(kinds[i], during[i]);
    const double allowed = o.stalledslow * before[i].seconds + 1.0;
    if (w.empty() && during[i].seconds > allowed)
      w = "took " + num(during[i].seconds, 2) + " s, allowed " + num(allowed, 2);
    printf("    %-9s %10lld %10lld %8s %8s %s\n", kinds[i].name.c_str(), (long long)during[i].found,
           (long long)kinds[i].expected, num(during[i].seconds, 2).c_str(),
           num(before[i].seconds, 2).c_str(), w.empty() ? "ok" : ("FAIL: " + w).c_str());
    if (!w.empty()) v.fail("while readers stall: " + kinds[i].name + ": " + w);
  }

  // The service ends each by itself; a closed connection reads as a hang-up.
  std::vector<double> endedafter(stalled.size(), -1);
  const auto until = began + std::chrono::seconds(o.stalledwait);
  size_t ended = 0;
  while (ended < stalled.size() && clk::now() < until) {
    for (size_t i = 0; i < stalled.size(); ++i) {
      if (endedafter[i] >= 0) continue;
      pollfd p{stalled[i]->fd(), POLLRDHUP, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        endedafter[i] = seconds(clk::now() - began);
        ++ended;
      }
    }
    if (ended < stalled.size()) std::this_thread::sleep_for(200ms);
  }
  figures peak = mon->peak();
  mon.reset();
  std::vector<double> times;
  for (double t : endedafter)
    if (t >= 0) times.push_back(t);
  const bool allended = ended == stalled.size();
  printf(
      "  ended by the service: %zu of %zu within %d s (median %s s, last %s s after they "
      "began) %s\n",
      ended, stalled.size(), o.stalledwait, num(median(times), 1).c_str(),
      num(times.empty() ? 0 : *std::max_element(times.begin(), times.end()), 1).c_str(),
      allended ? "ok" : "FAIL");
  if (!allended)
    v.fail("stalled readers: the service did not end them within " + std::to_string(o.stalledwait) +
           " s");
  const bool rssok = peak.rsskib - base.rsskib <= int64_t(o.stalledrss) * 1024;
  printf("  RSS: %s MiB before, peak %s MiB while they stalled (+%s, allowed +%d) %s\n",
         num(mib(base.rsskib)).c_str(), num(mib(peak.rsskib)).c_str(),
         num(mib(peak.rsskib - base.rsskib)).c_str(), o.stalledrss, rssok ? "ok" : "FAIL");
  if (!rssok) v.fail("stalled readers: RSS over " + std::to_string(o.stalledrss) + " MiB more");
  stalled.clear();
  fflush(stdout);
}

// ---- hostile patterns -------------------------------------------------------------------------
// Clients of one user whose content patterns would cost the service minutes to hours of CPU
// each, while another user's quick search runs again and again: the service must answer that
// one within its bound all along (its workers are shared out by user), and end each costly
// search with the budget result ("SearchCpuSeconds") rather than let it run.

// One search on a thread of its own, waited for: search takes the kind's user for its thread.
outcome searchaside(const std::string& socket, const kind& k, int retries) {
  outcome r;
  std::thread([&] { r = search(socket, k, retries); }).join();
  return r;
}

void hostile(const options& o, const kind& probe, verdict& v) {
  if (o.hostile <= 0) return;
  static const char* const patterns[] = {"(.?.?){24}zzqq", "([a-z]*){25}Z"};
  printf("\nhostile patterns: %d clients as uid %d (content %s, %s) while %s runs as uid %d:\n",
         o.hostile, o.hostileuid, patterns[0], patterns[1], probe.show().c_str(), probe.uid);
  const outcome before = searchaside(o.socket, probe, o.retries);
  const figures idle = look(o.pid);
  // Shared with the threads: one still blocked at the deadline outlives this call.
  struct results {
    std::mutex mu;
    std::vector<outcome> costly;
  };
  auto shared = std::make_shared<results>();
  shared->costly.resize(size_t(o.hostile));
  batch b;
  for (int i = 0; i < o.hostile; ++i) {
    kind k{"hostile", o.drive, "", patterns[i % 2], searchservice::flagregex};
    k.uid = geteuid() == 0 ? o.hostileuid : -1;
    b.start([shared, socket = o.socket, retries = o.retries, k, i] {
      outcome r = search(socket, k, retries);
      std::lock_guard lock(shared->mu);
      shared->costly[size_t(i)] = r;
    });
  }
  // Under way once the service runs a thread or more for each.
  const auto started = clk::now() + 10s;
  while (clk::now() < started && look(o.pid).threads < idle.threads + o.hostile)
    std::this_thread::sleep_for(50ms);
  std::vector<double> secs;
  int right = 0;
  for (int i = 0; i < o.hostileprobes; ++i) {
    outcome r = searchaside(o.socket, probe, o.retries);
    if (r.done) secs.push_back(r.seconds);
    std::string w = why(probe, r);
    if (w.empty() && r.seconds <= o.hostilelatency)
      ++right;
    else
      v.fail("hostile: a search of uid " + std::to_string(probe.uid) + " while they ran: " +
             (w.empty() ? num(r.seconds, 2) + " s, over " + std::to_string(o.hostilelatency) : w));
  }
  const int stillrunning = b.running();
  const bool ended = b.wait(clk::now() + std::chrono::seconds(o.deadline));
  std::lock_guard lock(shared->mu);
  int overbudget = 0;
  std::vector<double> costlysecs;
  for (const outcome& r : shared->costly) {
    if (r.done) costlysecs.push_back(r.seconds);
    if (r.done && !r.error && r.result == searchservice::resultoverbudget) ++overbudget;
  }
  printf("  %s alone: %s s; while they ran: %d of %d right, median %s s, max %s s (bound %d s)\n",
         probe.name.c_str(), num(before.seconds, 2).c_str(), right, o.hostileprobes,
         num(median(secs), 2).c_str(),
         num(secs.empty() ? 0 : *std::max_element(secs.begin(), secs.end()), 2).c_str(),
         o.hostilelatency);
  printf(
      "  costly searches: %d of %d ended over budget (result %d), %d still running after the "
      "probes; median %s s, max %s s\n",
      overbudget, o.hostile, int(searchservice::resultoverbudget), stillrunning,
      num(median(costlysecs), 1).c_str(),
      num(costlysecs.empty() ? 0 : *std::max_element(costlysecs.begin(), costlysecs.end()), 1)
          .c_str());
  if (!ended) v.fail("hostile: a costly search was still running at the deadline");
  if (overbudget != o.hostile)
    v.fail("hostile: " + std::to_string(o.hostile - overbudget) +
           " costly searches did not end with the budget result");
}

int run(const options& o) {
  auto t0 = clk::now();
  auto hard = t0 + std::chrono::seconds(o.deadline + o.grace + o.settle + 600);
  verdict v;
  if (!look(o.pid).ok) {
    fprintf(stderr, "nvload: no process %d\n", int(o.pid));
    return 2;
  }
  // one descriptor per connection held here, and some to spare
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);

  // The children first, before any thread.
  bool root = geteuid() == 0;
  std::vector<child> kids;
  int idleleft = o.idle, largeleft = o.large;
  for (int i = 0; i < o.uids && idleleft > 0; ++i) {
    child c;
    c.what = role::idle;
    c.uid = root ? o.uidbase + i : -1;
    int share = (o.idle + o.uids - 1) / o.uids;
    int n = std::min(share, idleleft);
    int l = std::min(largeleft, (o.large + o.uids - 1) / o.uids);
    l = std::min(l, n);
    c.large = l;
    c.plain = n - l;
    idleleft -= n;
    largeleft -= l;
    kids.push_back(c);
  }
  int forkedkilled = o.killed / 2;  // the others close their socket from a thread here
  for (int i = 0; i < forkedkilled; ++i) kids.push_back(child{role::killed});
  for (int i = 0; i < o.cancels; ++i) kids.push_back(child{role::canceller});
  if (!forkchildren(kids, o, hard)) {
    fprintf(stderr, "nvload: fork failed: %s\n", strerror(errno));
    for (auto& c : kids)
      if (c.pid > 0) kill(c.pid, SIGKILL);
    return 2;
  }
  auto killall = [&] {
    for (auto& c : kids)
      if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        c.pid = -1;
      }
  };

  // What each kind must find.
  auto info = o.info.empty() ? std::map<std::string, std::string>{} : readinfo(o.info);
  auto known = [&](const char* key) -> int64_t {
    auto it = info.find(key);
    int64_t n;
    return it != info.end() && parseint(it->second.c_str(), 0, INT64_MAX, n) ? n : -1;
  };
  std::vector<kind> kinds = {
      {"name", o.drive, o.word, "", 0, known("rarenames")},
      {"wildcard", o.drive, "invoice-2019-*.pdf", "", searchservice::flagwildcard},
      {"regex", o.drive, "^IMG_20(19|20)[0-9]{4}_0[0-9]{3}\\.(HEIC|MOV)$", "",
       searchservice::flagregex},
      {"content", o.drive, "", o.word, 0, known("raretext")},
      {"deleted", o.drive, "", "", searchservice::flagdeleted, known("deleted")},
      {"folder", o.drive + "\\Music", ".flac", "", 0},
  };
  if (!o.dirdrive.empty())
    kinds.push_back({"dirdrive", o.dirdrive, "report-", "", 0, reportsin(o.dirfiles)});
  // Each kind as one user, deleted files as root, so that no user holds more than a share of
  // the connections (a service may cap each user's).
  if (geteuid() == 0 && o.searchusers > 0) {
    int next = 0;
    for (auto& k : kinds)
      if (!(k.flags & searchservice::flagdeleted)) k.uid = o.searchuidbase + next++ % o.searchusers;
  }

  printf("nvload: service pid %d at %s\n", int(o.pid), o.socket.c_str());
  printf("\neach kind alone first (its count is what it must find under load):\n");
  printf("  %-9s %-58s %6s %9s %9s %8s\n", "kind", "search", "as uid", "count", "known", "seconds");
  auto first = alone(o.socket, kinds, o.retries);
  for (size_t i = 0; i < kinds.size(); ++i) {
    kind& k = kinds[i];
    const outcome& r = first[i];
    k.expected = r.found;
    printf("  %-9s %-58s %6s %9lld %9s %8s\n", k.name.c_str(), k.show().c_str(),
           k.uid >= 0 ? std::to_string(k.uid).c_str() : std::to_string(geteuid()).c_str(),
           (long long)r.found, k.known >= 0 ? std::to_string(k.known).c_str() : "-",
           num(r.seconds, 2).c_str());
    std::string w = r.done && !r.error && r.result == 0 && r.ended ? "" : why(k, r);
    if (!w.empty()) v.fail("alone: " + k.name + ": " + w);
    if (k.known >= 0 && r.found != k.known) {
      v.fail("alone: " + k.name + ": " + std::to_string(r.found) + " found, the generator says " +
             std::to_string(k.known));
      k.expected = k.known;
    }
  }
  // The listing the killed, slow and cancelling clients start, for how far the cancels got.
  int64_t all = -1;
  {
    kind big = biglisting(o);
    auto r = alone(o.socket, {big}, o.retries)[0];
    printf("  %-9s %-58s %6d %9lld %9s %8s\n", "all", big.show().c_str(), int(geteuid()),
           (long long)r.found, "-", num(r.seconds, 2).c_str());
    if (r.done && !r.error && r.result == 0 && r.ended)
      all = r.found;
    else
      v.fail("alone: all: " + why(big, r));
  }
  if (!look(o.pid).ok) {
    printf("\nthe service is gone\n");
    killall();
    return 1;
  }

  // The baseline, once the first searches have warmed the service.
  std::this_thread::sleep_for(2s);
  figures base = look(o.pid);
  { std::ofstream(("/proc/" + std::to_string(o.pid) + "/clear_refs").c_str()) << "5"; }
  printf("\nbaseline: RSS %s MiB, %lld threads, %lld open files\n", num(mib(base.rsskib)).c_str(),
         (long long)base.threads, (long long)base.fds);

  // ---- the load ----
  auto deadline = clk::now() + std::chrono::seconds(o.deadline);
  int nidle = 0;
  for (auto& c : kids)
    if (c.what == role::idle) ++nidle;
  printf(
      "\nload: %d searches, %d idle connections (%d announcing 16 MiB) from %d %s, "
      "%d clients killed mid-listing, %d slow readers (%d KiB/s for %d s), %d cancels\n",
      o.searches, o.idle, o.large, nidle, root ? "users" : "processes (not root: one user)",
      o.killed, o.slow, o.slowkib, o.slowseconds, o.cancels);
  fflush(stdout);
  auto mon = std::make_unique<monitor>(o.pid);
  auto loadstart = clk::now();
  for (auto& c : kids)
    if (c.what == role::idle) tell(c);
  int ready = 0;
  for (auto& c : kids) {
    if (c.what != role::idle) continue;
    char b;
    if (readfull(c.rep, &b, 1, loadstart + 15s)) c.ready = true, ++ready;
  }
  auto idleup = clk::now();
  printf("  idle connections made in %s s (%d of %d users ready)\n",
         num(seconds(idleup - loadstart), 2).c_str(), ready, nidle);
  fflush(stdout);

  // Now everything else at once.
  std::vector<std::shared_ptr<outcome>> results(size_t(o.searches));
  std::vector<const kind*> which(size_t(o.searches));
  std::mutex mu;
  batch searches, others;
  int64_t searchesbeganns = nowns();
  for (auto& c : kids)
    if (c.what != role::idle) tell(c);
  for (int i = 0; i < o.searches; ++i) {
    const kind* k = &kinds[size_t(i) % kinds.size()];
    which[size_t(i)] = k;
    auto slot = results[size_t(i)] = std::make_shared<outcome>();
    searches.start([&o, &mu, k, slot] {
      outcome r = search(o.socket, *k, o.retries);
      std::lock_guard lock(mu);
      *slot = r;
    });
  }
  struct rawresult {
    int64_t bytes = 0;
    std::string problem;
    bool ended = false;  // the service ended the stream first
  };
  int threadkilled = o.killed - forkedkilled;
  std::vector<std::shared_ptr<rawresult>> killedres, slowres;
  kind big = biglisting(o);
  for (int i = 0; i < threadkilled; ++i) {
    auto slot = std::make_shared<rawresult>();
    killedres.push_back(slot);
    others.start([&o, &mu, &big, slot] {
      rawsearch r;
      std::string e = r.start(o.socket, big, clk::now() + 60s);
      auto until = clk::now() + 60s;
      while (e.empty() && r.bytes < 64 * 1024 && !r.ended() && clk::now() < until)
        r.take(64 * 1024 - size_t(r.bytes), until);
      if (e.empty() && r.bytes == 0) e = "nothing arrived";
      r.close();  // gone in the middle of the listing
      std::lock_guard lock(mu);
      slot->bytes = r.bytes;
      slot->problem = e;
    });
  }
  for (int i = 0; i < o.slow; ++i) {
    auto slot = std::make_shared<rawresult>();
    slowres.push_back(slot);
    others.start([&o, &mu, &big, slot] {
      rawsearch r;
      std::string e = r.start(o.socket, big, clk::now() + 60s);
      auto until = clk::now() + std::chrono::seconds(o.slowseconds);
      size_t quarter = std::max<size_t>(1, size_t(o.slowkib) * 1024 / 4);
      while (e.empty() && !r.ended() && clk::now() < until) {
        auto tick = clk::now() + 250ms;
        r.take(quarter, tick);
        std::this_thread::sleep_until(tick);
      }
      if (e.empty() && r.bytes == 0) e = "nothing arrived";
      r.close();
      std::lock_guard lock(mu);
      slot->bytes = r.bytes;
      slot->problem = e;
      slot->ended = r.ended();
    });
  }

  // Wait for the searches, the killed, the slow and the cancelling clients.
  bool searchesdone = searches.wait(deadline);
  for (auto& c : kids) {
    if (c.what != role::idle) continue;
    char b = 'm';  // count what is open now
    writefull(c.ctl, &b, 1);
  }
  auto searchesended = clk::now();
  bool othersdone = others.wait(deadline);
  std::vector<childreport> killedreps, cancelreps;
  for (auto& c : kids) {
    if (c.what == role::idle) continue;
    childreport r;
    if (!readfull(c.rep, &r, sizeof r, std::max(deadline, clk::now() + 1s)))
      snprintf(r.problem, sizeof r.problem, "no report before the deadline");
    (c.what == role::killed ? killedreps : cancelreps).push_back(r);
    reap(c, clk::now() + 5s);
  }
  // Then let the idle connections go.
  std::vector<idlerecord> idle;
  int64_t openatsearchend = 0;
  for (auto& c : kids) {
    if (c.what != role::idle) continue;
    char b = 's';
    writefull(c.ctl, &b, 1);
  }
  for (auto& c : kids) {
    if (c.what != role::idle) continue;
    std::vector<idlerecord> recs(size_t(c.plain + c.large));
    int64_t open = 0;
    char b;
    if (!c.ready) c.ready = readfull(c.rep, &b, 1, clk::now() + 10s);  // it came late
    if (c.ready &&
        readfull(c.rep, recs.data(), recs.size() * sizeof(idlerecord), clk::now() + 10s) &&
        readfull(c.rep, &open, sizeof open, clk::now() + 1s)) {
      idle.insert(idle.end(), recs.begin(), recs.end());
      openatsearchend += std::max<int64_t>(0, open);
    } else
      v.fail("a holder of idle connections sent no report (uid " + std::to_string(c.uid) + ")");
    reap(c, clk::now() + 5s);
  }
  killall();
  figures peak = mon->peak();
  mon.reset();
  auto loadend = clk::now();

  // ---- afterwards ----
  bool alive = look(o.pid).ok;
  figures after;
  double settled = 0;
  if (alive) {
    std::this_thread::sleep_for(std::chrono::seconds(o.grace));
    auto until = clk::now() + std::chrono::seconds(o.settle);
    auto graceend = clk::now();
    while (true) {
      after = look(o.pid);
      bool back = after.ok && after.rsskib - base.rsskib <= int64_t(o.rsstol) * 1024 &&
                  after.threads - base.threads <= o.threadstol && after.fds - base.fds <= o.fdstol;
      if (back || !after.ok || clk::now() >= until) break;
      std::this_thread::sleep_for(1s);
    }
    settled = o.grace + seconds(clk::now() - graceend);
    alive = after.ok;
  }
  std::vector<outcome> last;
  if (alive) last = alone(o.socket, kinds, o.retries);

  // ---- the report ----
  printf(
      "\nsearches under load (%s s from their start to the last answer; each must give its "
      "count alone, with its end marker):\n",
      num(seconds(searchesended - idleup), 1).c_str());
  printf("  %-9s %5s %6s %6s %7s %8s %10s %8s %8s\n", "kind", "runs", "right", "wrong", "failed",
         "refused", "count", "median s", "max s");
  std::map<std::string, std::vector<std::string>> problems;
  {
    std::lock_guard lock(mu);
    for (const auto& k : kinds) {
      int runs = 0, right = 0, wrong = 0, failed = 0, refused = 0;
      std::vector<double> secs;
      for (int i = 0; i < o.searches; ++i) {
        if (which[size_t(i)] != &k) continue;
        const outcome& r = *results[size_t(i)];
        ++runs;
        refused += r.refused;
        if (r.done) secs.push_back(r.seconds);
        std::string w = why(k, r);
        if (w.empty()) {
          ++right;
        } else {
          if (r.done && !r.error && r.result == 0 && r.ended)
            ++wrong;
          else
            ++failed;
          problems[w].push_back(k.name);
        }
      }
      printf("  %-9s %5d %6d %6d %7d %8d %10lld %8s %8s\n", k.name.c_str(), runs, right, wrong,
             failed, refused, (long long)k.expected, num(median(secs), 2).c_str(),
             num(secs.empty() ? 0 : *std::max_element(secs.begin(), secs.end()), 2).c_str());
      if (right < runs)
        v.fail("under load: " + k.name + ": " + std::to_string(runs - right) + " of " +
               std::to_string(runs) + " wrong or failed");
    }
  }
  for (const auto& [w, names] : problems) {
    std::map<std::string, int> by;
    for (const auto& n : names) ++by[n];
    std::string s;
    for (const auto& [n, c] : by) s += (s.empty() ? "" : ", ") + n + " ×" + std::to_string(c);
    printf("    %s: %s\n", w.c_str(), s.c_str());
  }
  if (!searchesdone)
    printf("    %d searches had not answered after %d s (stuck)\n", searches.running(), o.deadline);

  // idle connections
  printf(
      "\nidle connections (held until the load was over; a service may refuse or time out "
      "connections that never bind, but must go on serving the others):\n");
  printf("  %-28s %6s %9s %11s %12s %9s %14s %11s\n", "", "made", "connected", "closed <1 s",
         "closed later", "median s", "open when the", "open at end");
  printf("  %-28s %6s %9s %11s %12s %9s %14s %11s\n", "", "", "", "", "", "to close",
         "searches began", "");
  int64_t remade = 0, remadequick = 0, remadelater = 0, remadefailed = 0;
  for (int large = 0; large < 2; ++large) {
    int made = 0, connected = 0, fast = 0, later = 0, open = 0, during = 0;
    std::vector<double> closesecs;
    std::map<int, int> errs;
    for (const auto& r : idle) {
      if (r.large != large) continue;
      ++made;
      remade += r.remade;
      remadequick += r.remadequick;
      remadelater += r.remadelater;
      remadefailed += r.remadefailed;
      if (!r.connected) {
        ++errs[r.error];
        continue;
      }
      ++connected;
      if (r.closedns == 0) {
        ++open;
      } else {
        double s = double(r.closedns - r.openedns) / 1e9;
        closesecs.push_back(s);
        (s < 1 ? fast : later)++;
      }
      if (r.closedns == 0 || r.closedns > searchesbeganns) ++during;
    }
    printf("  %-28s %6d %9d %11d %12d %9s %14d %11d\n",
           large ? "announcing 16 MiB, no body" : "connected, never bound", made, connected, fast,
           later, closesecs.empty() ? "-" : num(median(closesecs), 1).c_str(), during, open);
    for (const auto& [e, n] : errs) printf("    connect failed: %s ×%d\n", strerror(e), n);
  }
  if (o.remake)
    printf(
        "  made again after the service closed them (1 s after a timeout, backing off from 2 to "
        "4 s after a refusal): %lld connections, %lld closed within 1 s, %lld later, %lld could "
        "not connect\n",
        (long long)remade, (long long)remadequick, (long long)remadelater, (long long)remadefailed);
  printf("  open when the last search answered: %lld of %zu\n", (long long)openatsearchend,
         idle.size());
  if (idle.size() != size_t(o.idle))
    v.fail("idle connections: " + std::to_string(idle.size()) + " of " + std::to_string(o.idle) +
           " reported");

  // clients that went mid-stream
  {
    std::lock_guard lock(mu);
    int ok = 0;
    std::vector<double> kib;
    for (const auto& r : killedres) {
      if (r->problem.empty())
        ++ok;
      else
        v.fail("killed client (closed): " + r->problem);
      kib.push_back(double(r->bytes) / 1024);
    }
    for (const auto& r : killedreps) {
      if (!r.problem[0])
        ++ok;
      else
        v.fail(std::string("killed client (SIGKILL): ") + r.problem);
      kib.push_back(double(r.bytes) / 1024);
    }
    printf(
        "\nclients gone mid-listing: %d of %d read part of the listing before going "
        "(%d closed their socket, %d were killed; median %s KiB read)\n",
        ok, o.killed, threadkilled, forkedkilled, num(median(kib), 0).c_str());
    ok = 0;
    kib.clear();
    int cut = 0;
    for (const auto& r : slowres) {
      if (r->problem.empty())
        ++ok;
      else
        v.fail("slow reader: " + r->problem);
      if (r->ended) ++cut;
      kib.push_back(double(r->bytes) / 1024);
    }
    printf(
        "slow readers: %d of %d got their listing and read it for up to %d s (median %s KiB "
        "read); %d listings ended by the service first (informational)\n",
        ok, o.slow, o.slowseconds, num(median(kib), 0).c_str(), cut);
    int early = 0, full = 0, late = 0;
    std::vector<double> secs;
    std::vector<double> got;
    for (const auto& r : cancelreps) {
      if (r.state == 1 && r.found < all) ++early;
      if (r.state == 1 && r.found >= all) ++full;
      if (r.state == 3) ++late;
      if (r.state == 1) secs.push_back(r.seconds);
      got.push_back(double(r.found));
      if (r.problem[0]) v.fail(std::string("canceller: ") + r.problem);
      if (r.state == 3) v.fail("canceller: its listing did not end within 60 s of the cancel");
    }
    printf(
        "cancels: %d of %d listings ended early after their cancel (median %s of %lld results), "
        "%d ran to the end, %d did not end (median %s s from cancel to end; informational)\n",
        early, o.cancels, num(median(got), 0).c_str(), (long long)all, full, late,
        num(median(secs), 2).c_str());
  }
  if (!othersdone) v.fail("killed or slow clients still running at the deadline");
  if (!searchesdone)
    v.fail(std::to_string(searches.running()) + " searches without an answer after " +
           std::to_string(o.deadline) + " s");

  // the service's figures
  printf(
      "\nthe service (after: %s s after the load was over, %d s grace + up to %d s to "
      "settle):\n",
      num(settled, 0).c_str(), o.grace, o.settle);
  printf("  %-10s %10s %10s %10s %10s %12s %s\n", "", "baseline", "peak", "after", "change",
         "allowed", "");
  auto rowline = [&](const char* what, double b, double p, double a, double tol, bool ok,
                     int digits) {
    printf("  %-10s %10s %10s %10s %+10.*f %12s %s\n", what, num(b, digits).c_str(),
           num(p, digits).c_str(), alive ? num(a, digits).c_str() : "gone", digits, a - b,
           ("+" + num(tol, 0)).c_str(), ok ? "ok" : "FAIL");
  };
  if (!alive) v.fail("the service is gone");
  bool rssok = alive && after.rsskib - base.rsskib <= int64_t(o.rsstol) * 1024;
  bool throk = alive && after.threads - base.threads <= o.threadstol;
  bool fdok = alive && after.fds - base.fds <= o.fdstol;
  bool peakok = peak.rsskib - base.rsskib <= int64_t(o.peaktol) * 1024;
  rowline("RSS MiB", mib(base.rsskib), mib(peak.rsskib), mib(after.rsskib), o.rsstol, rssok, 1);
  rowline("threads", double(base.threads), double(peak.threads), double(after.threads),
          o.threadstol, throk, 0);
  rowline("open files", double(base.fds), double(peak.fds), double(after.fds), o.fdstol, fdok, 0);
  printf("  peak RSS while loaded: +%s MiB over the baseline (allowed +%d MiB) %s\n",
         num(mib(peak.rsskib - base.rsskib)).c_str(), o.peaktol, peakok ? "ok" : "FAIL");
  if (alive && !rssok) v.fail("RSS did not come back within " + std::to_string(o.rsstol) + " MiB");
  if (alive && !throk) v.fail("threads did not come back within " + std::to_string(o.threadstol));
  if (alive && !fdok) v.fail("open files did not come back within " + std::to_string(o.fdstol));
  if (!peakok) v.fail("peak RSS while loaded over " + std::to_string(o.peaktol) + " MiB more");

  printf("\neach kind alone again, afterwards:\n");
  printf("  %-9s %10s %10s %8s %s\n", "kind", "count", "expected", "seconds", "");
  for (size_t i = 0; i < last.size(); ++i) {
    std::string w = why(kinds[i], last[i]);
    printf("  %-9s %10lld %10lld %8s %s\n", kinds[i].name.c_str(), (long long)last[i].found,
           (long long)kinds[i].expected, num(last[i].seconds, 2).c_str(),
           w.empty() ? "ok" : ("FAIL: " + w).c_str());
    if (!w.empty()) v.fail("afterwards: " + kinds[i].name + ": " + w);
  }

  if (alive) hostile(o, kinds[0], v);
  if (alive && o.stalled > 0) stalledreaders(o, kinds, first, v);

  printf("\nnvload: %s in %s s", v.passed() ? "PASS" : "FAIL",
         num(seconds(clk::now() - t0), 0).c_str());
  printf(" (load %s s)\n", num(seconds(loadend - loadstart), 0).c_str());
  for (const auto& f : v.failures()) printf("  - %s\n", f.c_str());
  fflush(stdout);
  // Threads still blocked in a call that never answered must not hold the exit up.
  _exit(v.passed() ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "tree") {
    int64_t n = 0;
    if (argc != 4 || !parseint(argv[3], 1, 100000000, n)) {
      fputs(usage, stderr);
      return 2;
    }
    return maketree(argv[2], n);
  }
  options o;
  std::string err = parse(argc, argv, o);
  if (!err.empty()) {
    fprintf(stderr, "nvload: %s\n%s", err.c_str(), usage);
    return 2;
  }
  return run(o);
}
