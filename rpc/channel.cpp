#include "rpc/channel.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

namespace rpc {
namespace {

constexpr size_t sendat = 256 << 10;    // queued bytes that trigger a send
constexpr size_t minbuffer = 64 << 10;  // receive buffer of a channel taking large frames

void putu32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

uint32_t getu32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

bool budget::take(size_t n) {
  size_t cap = cap_.load(std::memory_order_relaxed);
  size_t now = used_.load(std::memory_order_relaxed);
  do {
    if (n > cap || now > cap - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

channel::~channel() {
  if (budget_) budget_->give(in_.size());
}

bool channel::send(uint8_t type, uint32_t number, uint32_t sequence,
                   std::span<const uint8_t> body) {
  return sendparts(type, number, sequence, std::span<const std::span<const uint8_t>>(&body, 1));
}

bool channel::sendparts(uint8_t type, uint32_t number, uint32_t sequence,
                        std::span<const std::span<const uint8_t>> parts) {
  if (!sock_.valid() || sendbroken_) return false;
  size_t length = 0;
  for (const auto& part : parts) length += part.size();
  uint8_t h[headersize] = {};
  putu32(h, uint32_t(length));
  h[4] = type;
  putu32(h + 8, number);
  putu32(h + 12, sequence);
  constexpr size_t maxparts = 8;
  if (length < sendat || parts.size() >= maxparts) {
    out_.insert(out_.end(), h, h + headersize);
    for (const auto& part : parts) out_.insert(out_.end(), part.begin(), part.end());
    return out_.size() < sendat || flush();
  }
  if (!out_.empty() && !flush()) return false;
  iovec v[maxparts];
  size_t n = 0;
  v[n++] = {h, headersize};
  for (const auto& part : parts)
    if (!part.empty()) v[n++] = {const_cast<uint8_t*>(part.data()), part.size()};
  return sendall(v, n);
}

// Sends every byte the vectors hold, however the kernel splits it.
bool channel::sendall(iovec* v, size_t count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = count;
    ssize_t n = ::sendmsg(sock_.get(), &m, MSG_NOSIGNAL | (patience_.count() ? MSG_DONTWAIT : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!writable()) return false;
      continue;
    }
    if (n <= 0) return sendfailed(n < 0 ? errno : EPIPE);
    auto sent = size_t(n);
    while (count > 0 && sent >= v->iov_len) {
      sent -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<uint8_t*>(v->iov_base) + sent;
      v->iov_len -= sent;
    }
  }
  return true;
}

bool channel::flush() {
  if (sendbroken_) return false;
  size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = ::send(sock_.get(), out_.data() + done, out_.size() - done,
                       MSG_NOSIGNAL | (patience_.count() ? MSG_DONTWAIT : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!writable()) return false;
      continue;
    }
    if (n <= 0) return sendfailed(n < 0 ? errno : EPIPE);
    done += size_t(n);
  }
  out_.clear();
  return true;
}

// The socket stays open after a failed send (it is closed with the channel), so that another
// thread's shutdown never meets a number the process has since given to another file.
bool channel::sendfailed(int error) {
  if (error_.empty() || !timedout_) error_ = std::string("send: ") + strerror(error);
  out_.clear();
  out_.shrink_to_fit();
  sendbroken_ = true;
  return false;
}

// Waits until the socket takes bytes again. A peer that reads slowly is still reading: the wait
// fails only once it has taken no byte for the whole send time-out (the socket shows room
// again only after much of it has been read).
bool channel::writable() {
  notequeue();
  auto until = clock::now() + patience_;
  while (true) {
    pollfd p{sock_.get(), POLLOUT, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    int n = left > 0 ? ::poll(&p, 1, int(std::min<decltype(left)>(left, 1000))) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return true;  // room, or an error the next send reports
    if (n < 0) return sendfailed(errno);
    if (peertook()) until = clock::now() + patience_;
    if (clock::now() < until) continue;
    timedout_ = true;
    error_ = "timed out: the peer read nothing for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience_).count()) +
             " s";
    return sendfailed(ETIMEDOUT);
  }
}

// Bytes sent that the peer has not read yet; -1 when the socket does not say.
long channel::unread() const {
  int n = 0;
  return ::ioctl(sock_.get(), SIOCOUTQ, &n) == 0 ? long(n) : -1;
}

void channel::notequeue() {
  if (patience_.count() > 0) unread_ = unread();
}

// Whether the peer has read some of what was sent since the last look.
bool channel::peertook() {
  const long now = unread();
  const bool took = now >= 0 && unread_ >= 0 && now < unread_;
  unread_ = now;
  return took;
}

// Makes room for at least one more byte and at most want bytes in all: doubles what is held,
// so memory follows the bytes that came, never what a header announced.
bool channel::grow(size_t want) {
  size_t floor = std::min(minbuffer, headersize + size_t(limit_));
  size_t to = std::min(std::max(floor, in_.size() * 2), std::max(want, floor));
  if (to <= in_.size()) return true;
  if (budget_ && !budget_->take(to - in_.size())) {
    error_ = "receive buffers full";
    return false;
  }
  try {
    in_.resize(to);
  } catch (const std::bad_alloc&) {
    if (budget_) budget_->give(to - in_.size());
    error_ = "out of memory";
    return false;
  }
  return true;
}

// Waits for bytes until the deadline, if there is one.
bool channel::wait() {
  if (deadline_ == clock::time_point::max()) return true;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock::now()).count();
    if (left <= 0) {
      // A peer that has not answered yet but is reading what it was sent is not stalled.
      if (patience_.count() > 0 && peertook()) {
        deadline_ = clock::now() + patience_;
        continue;
      }
      break;
    }
    pollfd p{sock_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, int(std::min<decltype(left)>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      error_ = std::string("poll: ") + strerror(errno);
      return false;
    }
  }
  error_ = "timed out";
  timedout_ = true;
  return false;
}

bool channel::fill(size_t want) {
  if (inend_ - inpos_ >= want) return true;
  if (inpos_ > 0) {  // move the unread tail to the front
    memmove(in_.data(), in_.data() + inpos_, inend_ - inpos_);
    inend_ -= inpos_;
    inpos_ = 0;
  }
  while (inend_ < want) {
    if (inend_ == in_.size() && !grow(want)) return false;
    if (!wait()) return false;
    ssize_t n = ::recv(sock_.get(), in_.data() + inend_, in_.size() - inend_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n == 0 ? "end of stream" : std::string("recv: ") + strerror(errno);
      return false;
    }
    inend_ += size_t(n);
  }
  return true;
}

bool channel::poll() {
  if (!sock_.valid()) return false;
  if (inpos_ > 0 && inpos_ == inend_) inpos_ = inend_ = 0;
  if (in_.empty() && !grow(1)) return false;
  if (inend_ == in_.size()) {
    if (inpos_ == 0) return true;  // full of frames not yet taken: nothing to read now
    memmove(in_.data(), in_.data() + inpos_, inend_ - inpos_);
    inend_ -= inpos_;
    inpos_ = 0;
  }
  while (true) {
    ssize_t n = ::recv(sock_.get(), in_.data() + inend_, in_.size() - inend_, MSG_DONTWAIT);
    if (n > 0) {
      inend_ += size_t(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    error_ = n == 0 ? "end of stream" : std::string("recv: ") + strerror(errno);
    return false;
  }
}

bool channel::receive(frame& out) {
  if (!sock_.valid()) {
    if (error_.empty()) error_ = "closed";
    return false;
  }
  if (!fill(headersize)) return false;
  const uint8_t* h = in_.data() + inpos_;
  uint32_t length = getu32(h);
  if (length > maxbody || h[5] || h[6] || h[7]) {
    error_ = "malformed frame header";
    return false;
  }
  if (length > limit_) {
    error_ = "frame too large";
    return false;
  }
  if (!fill(headersize + size_t(length))) return false;
  h = in_.data() + inpos_;
  out.type = h[4];
  out.number = getu32(h + 8);
  out.sequence = getu32(h + 12);
  out.body = std::span<const uint8_t>(h + headersize, length);
  inpos_ += headersize + length;
  return true;
}

bool channel::buffered() const {
  size_t have = inend_ - inpos_;
  if (have < headersize) return false;
  return have >= size_t(headersize) + getu32(in_.data() + inpos_);  // no 32-bit wrap
}

void channel::shutdown() {
  if (sock_.valid()) ::shutdown(sock_.get(), SHUT_RDWR);
}

int connectto(const std::string& path, platform::fd& out,
              std::chrono::steady_clock::time_point deadline, const std::function<bool()>& giveup) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  platform::fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return errno;
  // A Unix socket connects at once or not at all (EAGAIN: the listener's queue is full, and
  // there is nothing to poll for), so a full queue is tried again a little later.
  auto pause = std::chrono::milliseconds(1);
  while (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    if (giveup && giveup()) return ECANCELED;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  int flags = fcntl(s.get(), F_GETFL);
  if (flags < 0 || fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  out = std::move(s);
  return 0;
}

}  // namespace rpc
