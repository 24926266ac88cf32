#include "rpc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "platform/lock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "rpc/channel.h"
#include "rpc/errors.h"

namespace rpc {
namespace {

using clock = std::chrono::steady_clock;

// Callbacks sent ahead of their acknowledgements; at the limit the server asks for an ack.
constexpr uint32_t ackwindow = 2048;
// The client's side is looked at (without waiting) this often, so that a failed routine or a
// client that went away ends the call within a few callbacks instead of a window: every so
// many callbacks or bytes, and around every large one (a recovery piece).
constexpr uint32_t checkevery = 512;
constexpr size_t checkbytes = 1 << 20;
constexpr size_t largebody = 256 << 10;
// A request holds a few strings of at most 64 Ki units each; anything larger is refused
// before it is read.
constexpr uint32_t maxrequest = 1 << 20;
constexpr uint32_t bindbody = 20;  // interface id, major, minor
// Descriptors kept for the service's own use, beyond the connections; a running call may hold
// one or two more besides its socket.
constexpr rlim_t reservedfiles = 64;
// After running out of descriptors or memory, accepting waits this long before trying again.
constexpr int backoffms = 100;

// A call waiting for its user's turn.
struct waiter {
  pid_t pid;
  bool known;
  bool cancelled = false;  // its process sent a cancel meanwhile
};

// One user's connections, calls running, and calls waiting for their turn (first come first).
struct user {
  unsigned connections = 0;
  unsigned running = 0;
  std::list<waiter*> queue;
};

struct state {
  platform::mutex stopmu;  // taken before mu: one cut-off at a time (see cutoff)
  platform::mutex mu;
  platform::condvar idle;  // signalled when a connection ends
  platform::condvar turn;  // signalled when a call ends, a cancel comes, or the service stops
  platform::fd listener NV_GUARDED_BY(mu);
  std::string path NV_GUARDED_BY(mu);
  interfaceid id NV_GUARDED_BY(mu){};
  dispatcher dispatch NV_GUARDED_BY(mu);
  uint32_t cancelprocedure NV_GUARDED_BY(mu) = server::nocancel;
  std::function<void()> onstop NV_GUARDED_BY(mu);
  bool stophooked NV_GUARDED_BY(mu) = false;  // the stop hook has run for this stop
  platform::fd wake NV_GUARDED_BY(mu);        // eventfd that ends the accept loop
  bool stop NV_GUARDED_BY(mu) = false;
  unsigned active NV_GUARDED_BY(mu) = 0;             // connections being served
  std::set<channel*> connections NV_GUARDED_BY(mu);  // their channels, shut down at the stop
  std::map<uid_t, user> users NV_GUARDED_BY(mu);
  bool trim NV_GUARDED_BY(mu) = false;  // a call ended since memory was last given back
  budget buffers{size_t(64) << 20};     // counts for itself
};

state& srv() {
  static state s;
  return s;
}

// Logs a refusal at most once every ten seconds per kind, with how many went unlogged: a
// flood of connections must not become a flood of log lines.
// The same holds for the lines a connection's own failure gives (kinds 4 and 5): any user can
// open connections that fail on purpose.
// Kind 6: a call ended for a client that read nothing within the reader time-out; kind 7: a
// call refused after waiting its turn, or past its user's queue.
struct refusals {
  platform::mutex mu;
  clock::time_point last[8] NV_GUARDED_BY(mu);
  unsigned skipped[8] NV_GUARDED_BY(mu) = {};
};

// Whether a line of this kind is logged now; before is how many went unlogged since the last.
bool ratepasses(int kind, unsigned& before) {
  static refusals r;
  platform::lockguard lock(r.mu);
  auto now = clock::now();
  if (r.last[kind] != clock::time_point() && now - r.last[kind] < std::chrono::seconds(10)) {
    ++r.skipped[kind];
    return false;
  }
  r.last[kind] = now;
  before = r.skipped[kind];
  r.skipped[kind] = 0;
  return true;
}

void lograte(int kind, const char* what, long value) {
  unsigned before;
  if (ratepasses(kind, before))
    logprintf("rpc::listen: %s %ld (%u more not logged)\n", what, value, before);
}

// A connection closed for what its client sent (kind 4) or for a failure while serving it
// (kind 5: memory above all).
void logclosed(int kind, const char* what, const char* tie, int pid) {
  unsigned before;
  if (ratepasses(kind, before))
    logprintf("rpc::serve: %s %s pid %d; connection closed (%u more not logged)\n", what, tie, pid,
              before);
}

// Keeps a connection's channel where the stop finds it, for the life of its session.
struct trackedguard {
  state& s;
  channel& ch;
  trackedguard(state& st, channel& c) : s(st), ch(c) {
    platform::lockguard lock(s.mu);
    if (s.stop) ch.shutdown();
    s.connections.insert(&ch);
  }
  ~trackedguard() {
    platform::lockguard lock(s.mu);
    s.connections.erase(&ch);
  }
  trackedguard(const trackedguard&) = delete;
  trackedguard& operator=(const trackedguard&) = delete;
};

// Whether the client of a call waiting for its turn has gone: it sends nothing while it waits
// for the answer, so anything readable is its end (or junk, which ends it as well).
bool clientleft(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A running call's turn, given back when the call ends.
struct turnguard {
  state& s;
  uid_t uid;
  bool held = false;
  ~turnguard() {
    if (!held) return;
    {
      platform::lockguard lock(s.mu);
      auto it = s.users.find(uid);
      if (it != s.users.end() && it->second.running > 0) --it->second.running;
    }
    s.turn.notifyall();
  }
};

// Waits for the caller's turn among its user's calls. 0 with the turn taken, or the fault to
// refuse the call with.
uint32_t taketurn(state& s, channel& ch, const struct peer& p, const limits& l, turnguard& t) {
  platform::uniquelock lock(s.mu);
  user& u = s.users[p.uid];  // held by this connection's count: stays while it waits
  if (s.stop) return errcallfailed;
  if (u.running < l.maxperuser && u.queue.empty()) {
    ++u.running;
    t.held = true;
    return 0;
  }
  if (u.queue.size() >= l.maxqueued) return errtoomanyofyours;
  waiter me{p.pid, p.known};
  auto at = u.queue.insert(u.queue.end(), &me);
  const auto until = clock::now() + l.queuewait;
  uint32_t answer = 0;
  while (true) {
    if (s.stop) {
      answer = errcallfailed;
      break;
    }
    if (me.cancelled) {
      answer = errcallcancelled;
      break;
    }
    if (u.queue.front() == &me && u.running < l.maxperuser) {
      ++u.running;
      t.held = true;
      break;
    }
    const auto now = clock::now();
    if (now >= until) {
      answer = errtoomanyofyours;
      break;
    }
    // The wait wakes now and then to see whether the client is still there.
    s.turn.waitfor(lock, std::min<clock::duration>(until - now, std::chrono::milliseconds(250)));
    if (clientleft(ch.fd())) {
      answer = errcallfailed;
      break;
    }
  }
  u.queue.erase(at);
  lock.unlock();
  s.turn.notifyall();  // the next in line may go now
  return answer;
}

// A cancel also ends the caller's calls still waiting for their turn.
void cancelwaiting(state& s, const struct peer& p) {
  if (!p.known) return;
  {
    platform::lockguard lock(s.mu);
    auto it = s.users.find(p.uid);
    if (it == s.users.end()) return;
    for (waiter* w : it->second.queue)
      if (w->known && w->pid == p.pid) w->cancelled = true;
  }
  s.turn.notifyall();
}

// Reads the caller's supplementary groups. Without them the caller's rights cannot be known,
// so the credentials then count as unknown.
void readgroups(int sock, struct peer& p) {
  // A process has at most NGROUPS_MAX (65536) supplementary groups.
  bool gotgroups = false;
  socklen_t bytes = 64 * sizeof(gid_t);
  for (int tries = 0; tries < 3 && !gotgroups && bytes <= 65536 * sizeof(gid_t); ++tries) {
    p.groups.resize(bytes / sizeof(gid_t));
    if (getsockopt(sock, SOL_SOCKET, SO_PEERGROUPS, p.groups.data(), &bytes) == 0) {
      p.groups.resize(bytes / sizeof(gid_t));
      gotgroups = true;
    } else if (errno != ERANGE) {
      break;
    }
  }
  if (!gotgroups) {
    p.groups.clear();
    p.known = false;
  }
}

// One connection: bind, request, the call. Returns whether a call ran.
bool session(state& s, platform::fd sock, struct peer& p, clock::time_point deadline,
             const limits& l) {
  if (p.known) readgroups(sock.get(), p);
  channel ch(std::move(sock), &s.buffers);
  // Until the request is in, only the frame of the stage is taken, and only until the deadline.
  ch.limit(bindbody);
  ch.deadline(deadline);
  trackedguard tracked(s, ch);
  auto bad = [&](const char* what) { logclosed(4, what, "from", int(p.pid)); };
  frame f;
  if (!ch.receive(f)) {  // a client that leaves before its call is no news; junk is
    if (ch.error() != "end of stream") bad(ch.error().c_str());
    return false;
  }
  if (f.type != framebind || f.body.size() != bindbody) {
    bad("bad bind");
    return false;
  }
  interfaceid id;
  dispatcher dispatch;
  uint32_t cancelprocedure;
  {
    platform::lockguard lock(s.mu);
    id = s.id;
    dispatch = s.dispatch;
    cancelprocedure = s.cancelprocedure;
  }
  bool match = memcmp(f.body.data(), id.uuid.data(), 16) == 0 &&
               (f.body[16] | (f.body[17] << 8)) == id.major &&
               (f.body[18] | (f.body[19] << 8)) <= id.minor;
  if (!match) {
    ch.send(framebindnak, errunknowninterface, 0, {});
    ch.flush();
    return false;
  }
  if (!ch.send(framebindack, 0, 0, {}) || !ch.flush()) return false;
  ch.limit(maxrequest);
  if (!ch.receive(f)) {
    if (ch.error() != "end of stream") bad(ch.error().c_str());
    return false;
  }
  if (f.type != framerequest) {
    bad("bad request");
    return false;
  }
  // The call may run as long as it needs, with a reader as slow as it likes; from here on the
  // client sends only acks, which have no body.
  ch.limit(0);
  ch.deadline(clock::time_point::max());
  ch.sendtimeout(l.readertimeout);
  turnguard turn{s, p.uid};
  if (f.number == cancelprocedure) {
    cancelwaiting(s, p);
  } else if (uint32_t refused = taketurn(s, ch, p, l, turn)) {
    if (refused == errtoomanyofyours) {
      unsigned before;
      if (ratepasses(7, before))
        logprintf(
            "rpc::serve: refused a call of user %ld pid %d: %u calls of the user at once "
            "and %u waiting (%u more not logged)\n",
            long(p.uid), int(p.pid), l.maxperuser, l.maxqueued, before);
    }
    ch.send(framefault, refused, 0, {});
    ch.flush();
    return false;
  }
  call c(ch, p, l.readertimeout);
  ndr::reader in(f.body);
  ndr::writer out;
  uint32_t fault = dispatch(c, f.number, in, out);
  const bool settled = c.settle();  // false: the client is gone or failed, nobody to answer
  if (ch.timedout()) {
    unsigned before;
    if (ratepasses(6, before))
      logprintf(
          "rpc::serve: the client pid %d read nothing for %lld s; its call ended (%u more "
          "not logged)\n",
          int(p.pid),
          (long long)std::chrono::duration_cast<std::chrono::seconds>(l.readertimeout).count(),
          before);
  }
  if (fault) {
    if (fault == errbadstubdata) bad("malformed call");
    if (settled) {
      ch.send(framefault, fault, 0, {});
      ch.flush();
    }
    return true;
  }
  if (!settled) return true;
  ch.send(frameresponse, 0, 0, out.buffer());
  ch.flush();
  return true;
}

void serve(platform::fd sock, struct peer p, clock::time_point deadline, limits l) {
  state& s = srv();
  bool called = true;
  try {
    called = session(s, std::move(sock), p, deadline, l);
  } catch (const std::exception& e) {  // bad_alloc above all: this connection only ends
    logclosed(5, e.what(), "for", int(p.pid));
  } catch (...) {
    logclosed(5, "exception", "for", int(p.pid));
  }
  {
    platform::lockguard lock(s.mu);
    --s.active;
    auto it = s.users.find(p.uid);
    if (it != s.users.end() && --it->second.connections == 0) s.users.erase(it);
    if (called) s.trim = true;
    // Under the lock: once active reads 0 the listen may return and the process end, and this
    // detached thread must not touch the state after that.
    s.idle.notifyall();
  }
}

// The calls that fit the open-file limit, each connection one descriptor or a few.
unsigned fitcalls(unsigned wanted) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  rlim_t fit = r.rlim_cur > 2 * reservedfiles ? (r.rlim_cur - reservedfiles) / 2 : 1;
  if (fit >= wanted) return wanted;
  logprintf("rpc::listen: at most %u calls at once for the open-file limit of %llu\n",
            unsigned(fit), (unsigned long long)r.rlim_cur);
  return unsigned(fit);
}

// Accepts one pending connection and starts serving it, or refuses it. False when accepting
// failed for want of descriptors or memory.
bool acceptone(state& s, int lfd, unsigned maxcalls, const limits& l) {
  platform::fd conn(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) {
    int e = errno;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      lograte(0, "accept failed, le=", e);
      return false;
    }
    return true;  // gone before it was taken (or nothing pending): nothing to do
  }
  struct peer p;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    p.pid = cred.pid;
    p.uid = cred.uid;
    p.gid = cred.gid;
    p.known = true;
  }
  auto deadline = clock::now() + l.requesttimeout;
  // Refused: the client is told why before the connection closes. Its bind may still be on
  // its way; the answer waits in its socket all the same. A fresh socket has room for it.
  auto refuse = [&](uint32_t why) {
    uint8_t h[headersize] = {0, 0, 0, 0, framebindnak, 0, 0, 0};
    for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(why >> (8 * i));
    if (::send(conn.get(), h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      // nobody to tell
    }
  };
  platform::lockguard lock(s.mu);
  if (s.stop) return true;
  if (s.active >= maxcalls) {
    lograte(1, "refused a connection: calls at once", long(maxcalls));
    refuse(errservertoobusy);
    return true;
  }
  // Calls running and waiting, and one connection more for a cancel.
  const unsigned most = l.maxperuser + l.maxqueued + 1;
  user& mine = s.users[p.uid];
  if (mine.connections >= most) {
    lograte(2, "refused a connection: too many of user", long(p.uid));
    refuse(errtoomanyofyours);
    return true;
  }
  ++s.active;
  ++mine.connections;
  const uid_t uid = p.uid;
  try {
    platform::startthread("rpc::serve", [conn = std::move(conn), p = std::move(p), deadline,
                                         l]() mutable {
      serve(std::move(conn), std::move(p), deadline, l);
    }).detach();
  } catch (const std::exception&) {
    --s.active;
    if (--mine.connections == 0) s.users.erase(uid);
    lograte(3, "no thread for a connection, le=", errno);
  }
  return true;
}

// Ends every call at the stop: the stop hook cancels their work (once a stop), then every
// connection is shut down, so that a client that reads nothing, or never acknowledges, keeps
// no call from ending. The work goes first, so that a client cut off finds its call's work
// cancelled already; whoever comes second waits for the first.
void cutoff(state& s) {
  platform::lockguard order(s.stopmu);
  std::function<void()> hook;
  {
    platform::lockguard lock(s.mu);
    if (!s.stophooked) hook = s.onstop;
    s.stophooked = true;
  }
  if (hook) hook();
  {
    platform::lockguard lock(s.mu);
    for (channel* ch : s.connections) ch->shutdown();
  }
  s.turn.notifyall();
}

}  // namespace

bool call::callback(uint32_t number, const ndr::writer& body) {
  std::span<const uint8_t> whole = body.buffer();
  return callback(number, std::span<const std::span<const uint8_t>>(&whole, 1));
}

bool call::callback(uint32_t number, std::span<const std::span<const uint8_t>> parts) {
  if (failed_) return false;
  size_t bytes = 0;
  for (const auto& part : parts) bytes += part.size();
  const bool large = bytes >= largebody;
  uncheckedbytes_ += bytes;
  if ((large || ++unchecked_ >= checkevery || uncheckedbytes_ >= checkbytes) && !checkpeer())
    return failed_ = true, false;
  if (!ch_.sendparts(framecallback, number, ++sent_, parts)) return failed_ = true, false;
  if (large && !checkpeer()) return failed_ = true, false;
  if (sent_ - acked_ >= ackwindow) {
    if (!ch_.send(frameackrequest, 0, sent_, {}) || !ch_.flush()) return failed_ = true, false;
    while (!failed_ && sent_ - acked_ >= ackwindow)
      if (!readack()) failed_ = true;
  }
  return !failed_;
}

// Takes the acks that have arrived, without waiting. False when one reports a failed routine,
// or the client has closed its side (it can acknowledge nothing more).
bool call::checkpeer() {
  unchecked_ = 0;
  uncheckedbytes_ = 0;
  if (!ch_.poll()) return false;
  while (ch_.buffered())
    if (!readack()) return false;
  return true;
}

bool call::alive() {
  if (!failed_ && !checkpeer()) failed_ = true;
  return !failed_;
}

void call::flush() {
  if (!failed_ && !ch_.flush()) failed_ = true;
}

bool call::readack() {
  frame f;
  if (patience_.count() > 0 && !ch_.buffered()) ch_.deadline(clock::now() + patience_);
  if (!ch_.receive(f) || f.type != frameack || f.sequence > sent_ || f.sequence < acked_)
    return false;
  acked_ = f.sequence;
  return f.number == 0;  // the client's routine failed otherwise
}

bool call::settle() {
  if (failed_) return false;
  if (acked_ < sent_ && !ch_.send(frameackrequest, 0, sent_, {})) return failed_ = true, false;
  if (!ch_.flush()) return failed_ = true, false;
  while (acked_ < sent_) {
    if (!readack()) return failed_ = true, false;
  }
  return true;
}

namespace server {

int useendpoint(const std::string& path, int maxpending) {
  // Bound under a name of its own and renamed to path once it listens: a client that sees the
  // socket at path may connect at once (one that came between bind and listen was refused).
  const std::string bound = path + ".new";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (bound.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  memcpy(addr.sun_path, bound.c_str(), bound.size() + 1);
  platform::fd probe;
  int answered = connectto(path, probe, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // another instance answers there, or is too busy to
  if (answered == 0 || answered == ETIMEDOUT) return EADDRINUSE;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;  // never remove what is not a stale socket
    unlink(path.c_str());
  }
  // Non-blocking: a connection that goes between poll and accept must not stall the loop.
  platform::fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return errno;
  // A socket left at the bound name by an instance that ended before its rename.
  if (lstat(bound.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;
    unlink(bound.c_str());
  }
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
  // Anyone may connect; the guarded operations check the caller themselves.
  chmod(bound.c_str(), 0666);
  if (::listen(s.get(), maxpending) != 0 || rename(bound.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(bound.c_str());
    return e;
  }
  state& shared = srv();
  platform::lockguard lock(shared.mu);
  shared.listener = std::move(s);
  shared.path = path;
  return 0;
}

void registerinterface(const interfaceid& id, dispatcher d, uint32_t cancelprocedure) {
  state& s = srv();
  platform::lockguard lock(s.mu);
  s.id = id;
  s.dispatch = std::move(d);
  s.cancelprocedure = cancelprocedure;
}

void onstop(std::function<void()> hook) {
  state& s = srv();
  platform::lockguard lock(s.mu);
  s.onstop = std::move(hook);
}

void listen(const limits& l) {
  state& s = srv();
  int lfd, wfd;
  {
    platform::lockguard lock(s.mu);
    if (!s.wake.valid()) s.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (s.stop || !s.listener.valid() || !s.dispatch) return;
    lfd = s.listener.get();
    wfd = s.wake.get();
  }
  const unsigned maxcalls = fitcalls(std::max(1u, l.maxcalls));
  s.buffers.setcap(l.buffers);
  while (true) {
    bool trim;
    {
      platform::lockguard lock(s.mu);
      trim = s.trim || s.active > 0;
    }
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    int ready = poll(fds, 2, trim ? 1000 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logprintf("rpc::listen: poll failed, le=%d\n", errno);
      break;
    }
    if (ready == 0 || !(fds[0].revents & POLLIN)) {
      // Calls that ended leave their threads' memory free in the allocator's arenas, where it
      // would stay; a quiet second after, it goes back to the system.
      bool due;
      {
        platform::lockguard lock(s.mu);
        due = s.trim;
        s.trim = false;
      }
      if (due) malloc_trim(0);
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    bool accepted = false;
    try {
      accepted = acceptone(s, lfd, maxcalls, l);
    } catch (const std::exception& e) {  // a connection's bookkeeping failed: refuse it
      lograte(3, "connection refused for want of memory", 0);
    }
    if (!accepted) {
      // Out of descriptors or memory: the pending connection cannot be taken, and polling
      // again at once would only spin. Wait for calls to end, or for the stop.
      pollfd w{wfd, POLLIN, 0};
      poll(&w, 1, backoffms);
    }
  }
  // No new connection from here on; the calls in progress end, their work cancelled and their
  // sockets shut down (also when the loop ended without a stop).
  {
    platform::lockguard lock(s.mu);
    s.stop = true;
  }
  cutoff(s);
  {
    platform::uniquelock lock(s.mu);
    s.listener.reset();
    unlink(s.path.c_str());
    const auto said = clock::now() + std::chrono::seconds(2);
    bool told = false;
    while (s.active != 0) {
      if (!told && s.idle.waituntil(lock, said) == std::cv_status::timeout && s.active != 0) {
        logprintf("rpc::listen: waiting for %u calls to end\n", s.active);
        told = true;
      }
      if (told) s.idle.wait(lock);
    }
  }
}

void stoplistening() {
  state& s = srv();
  {
    platform::lockguard lock(s.mu);
    s.stop = true;
    if (!s.wake.valid()) s.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    uint64_t one = 1;
    if (::write(s.wake.get(), &one, sizeof one) < 0) {
      // the counter cannot overflow with one write per stop; nothing to do
    }
  }
  cutoff(s);
}

unsigned queued() {
  state& s = srv();
  platform::lockguard lock(s.mu);
  size_t n = 0;
  for (const auto& [uid, u] : s.users) n += u.queue.size();
  return unsigned(n);
}

void reset() {
  state& s = srv();
  platform::lockguard lock(s.mu);
  s.stop = false;
  s.stophooked = false;
  s.listener.reset();
  s.wake.reset();
}

}  // namespace server
}  // namespace rpc
