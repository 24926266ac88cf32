#include "rpc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "engine/host/log.h"
#include "rpc/channel.h"
#include "rpc/errors.h"

namespace rpc {
namespace {

// Callbacks sent ahead of their acknowledgements; at the limit the server asks for an ack.
constexpr uint32_t kWindow = 2048;

struct state {
  std::mutex mu;
  std::condition_variable idle;  // signalled when a call ends
  platform::fd listener;         // guarded by mu
  std::string path;
  interfaceid id{};
  dispatcher dispatch;
  platform::fd wake;           // eventfd that ends the accept loop
  bool stop = false;           // guarded by mu
  unsigned active = 0;         // connections being served; guarded by mu
  std::set<channel*> waiting;  // connections not yet in a call; guarded by mu
};

state& srv() {
  static state s;
  return s;
}

void serve(platform::fd sock) {
  state& s = srv();
  struct peer p;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    p.pid = cred.pid;
    p.uid = cred.uid;
    p.gid = cred.gid;
    p.known = true;
    // A process has at most NGROUPS_MAX (65536) supplementary groups. Without them the
    // caller's rights cannot be known, so the credentials count as unknown.
    bool gotgroups = false;
    socklen_t bytes = 64 * sizeof(gid_t);
    for (int tries = 0; tries < 3 && !gotgroups && bytes <= 65536 * sizeof(gid_t); ++tries) {
      p.groups.resize(bytes / sizeof(gid_t));
      if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERGROUPS, p.groups.data(), &bytes) == 0) {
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
  channel ch(std::move(sock));
  {
    std::lock_guard lock(s.mu);
    if (s.stop) ch.shutdown();
    s.waiting.insert(&ch);
  }
  auto bad = [&](const char* what) {
    logprintf("rpc::serve: %s from pid %d; connection closed\n", what, int(p.pid));
  };
  frame f;
  bool incall = false;
  do {
    if (!ch.receive(f)) {  // a client that leaves before its call is no news; junk is
      if (ch.error() != "end of stream") bad(ch.error().c_str());
      break;
    }
    if (f.type != framebind || f.body.size() != 20) {
      bad("bad bind");
      break;
    }
    bool match = memcmp(f.body.data(), s.id.uuid.data(), 16) == 0 &&
                 (f.body[16] | (f.body[17] << 8)) == s.id.major &&
                 (f.body[18] | (f.body[19] << 8)) <= s.id.minor;
    if (!match) {
      ch.send(framebindnak, errunknowninterface, 0, {});
      ch.flush();
      break;
    }
    if (!ch.send(framebindack, 0, 0, {}) || !ch.flush()) break;
    if (!ch.receive(f)) {
      if (ch.error() != "end of stream") bad(ch.error().c_str());
      break;
    }
    if (f.type != framerequest) {
      bad("bad request");
      break;
    }
    {
      std::lock_guard lock(s.mu);
      s.waiting.erase(&ch);
      incall = true;
    }
    call c(ch, p);
    ndr::reader in(f.body);
    ndr::writer out;
    uint32_t fault = s.dispatch(c, f.number, in, out);
    if (fault) {
      if (fault == errbadstubdata) bad("malformed call");
      if (c.settle()) {
        ch.send(framefault, fault, 0, {});
        ch.flush();
      }
      break;
    }
    if (!c.settle()) break;  // the client is gone or failed: nobody to answer
    ch.send(frameresponse, 0, 0, out.buffer());
    ch.flush();
  } while (false);
  {
    std::lock_guard lock(s.mu);
    if (!incall) s.waiting.erase(&ch);
    --s.active;
  }
  s.idle.notify_all();
}

}  // namespace

bool call::callback(uint32_t number, const ndr::writer& body) {
  std::span<const uint8_t> whole = body.buffer();
  return callback(number, std::span<const std::span<const uint8_t>>(&whole, 1));
}

bool call::callback(uint32_t number, std::span<const std::span<const uint8_t>> parts) {
  if (failed_) return false;
  if (!ch_.sendparts(framecallback, number, ++sent_, parts)) return failed_ = true, false;
  if (sent_ - acked_ >= kWindow) {
    if (!ch_.send(frameackrequest, 0, sent_, {}) || !ch_.flush()) return failed_ = true, false;
    while (!failed_ && sent_ - acked_ >= kWindow)
      if (!readack()) failed_ = true;
  }
  return !failed_;
}

void call::flush() {
  if (!failed_ && !ch_.flush()) failed_ = true;
}

bool call::readack() {
  frame f;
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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  platform::fd probe;
  if (connectto(path, probe) == 0) return EADDRINUSE;  // another instance answers there
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;  // never remove what is not a stale socket
    unlink(path.c_str());
  }
  platform::fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return errno;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
  // Anyone may connect; the guarded operations check the caller themselves.
  chmod(path.c_str(), 0666);
  if (::listen(s.get(), maxpending) != 0) return errno;
  std::lock_guard lock(srv().mu);
  srv().listener = std::move(s);
  srv().path = path;
  return 0;
}

void registerinterface(const interfaceid& id, dispatcher d) {
  std::lock_guard lock(srv().mu);
  srv().id = id;
  srv().dispatch = std::move(d);
}

void listen(unsigned maxcalls) {
  state& s = srv();
  int lfd, wfd;
  {
    std::lock_guard lock(s.mu);
    if (!s.wake.valid()) s.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (s.stop || !s.listener.valid() || !s.dispatch) return;
    lfd = s.listener.get();
    wfd = s.wake.get();
  }
  while (true) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logprintf("rpc::listen: poll failed, le=%d\n", errno);
      break;
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    platform::fd conn(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::lock_guard lock(s.mu);
    if (s.stop) break;
    if (s.active >= maxcalls) continue;  // refused: the client sees the connection close
    ++s.active;
    try {
      std::thread(serve, std::move(conn)).detach();
    } catch (const std::system_error& e) {
      --s.active;
      logprintf("rpc::listen: thread failed, le=%d\n", e.code().value());
    }
  }
  // No new connection from here on; let the calls in progress finish.
  {
    std::unique_lock lock(s.mu);
    s.listener.reset();
    unlink(s.path.c_str());
    for (channel* ch : s.waiting) ch->shutdown();
    s.idle.wait(lock, [&] { return s.active == 0; });
  }
}

void stoplistening() {
  state& s = srv();
  std::lock_guard lock(s.mu);
  s.stop = true;
  if (!s.wake.valid()) s.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  uint64_t one = 1;
  if (::write(s.wake.get(), &one, sizeof one) < 0) {
    // the counter cannot overflow with one write per stop; nothing to do
  }
  for (channel* ch : s.waiting) ch->shutdown();
}

void reset() {
  state& s = srv();
  std::lock_guard lock(s.mu);
  s.stop = false;
  s.listener.reset();
  s.wake.reset();
}

}  // namespace server
}  // namespace rpc
