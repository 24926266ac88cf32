// Frames over a connected Unix stream socket.
//
// Wire format (little-endian, never to change without a new interface version):
//   header, 16 bytes: u32 body length, u8 type, 3 bytes zero, u32 number, u32 sequence
//   body: NDR (see ndr.h), at most maxbody bytes
// A call: the client sends bind (body: 16-byte interface id, u16 major, u16 minor) and gets
// bindack or bindnak (number: reason); then request (number: procedure). The server answers
// with callbacks (number: callback, sequence: 1, 2, ...) and ends with response (body: out
// parameters and result) or fault (number: code). The client acknowledges the callbacks it
// has run with ack frames (number: 0 or the failure code of its routine, sequence: the last
// callback run): every so many callbacks, at once after a failed routine, and whenever the
// server asks with ackrequest. Acks stay few, so the two directions can never both fill up
// while each side waits to send.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/file.h"

namespace rpc {

enum frametype : uint8_t {
  framebind = 1,
  framebindack = 2,
  framebindnak = 3,
  framerequest = 4,
  frameresponse = 5,
  framecallback = 6,
  frameack = 7,
  framefault = 8,
  frameackrequest = 9,
};

inline constexpr uint32_t headersize = 16;
// Large enough for a 16 MiB recovery piece and its parameters.
inline constexpr uint32_t maxbody = (16u << 20) + 4096;

struct frame {
  uint8_t type = 0;
  uint32_t number = 0;
  uint32_t sequence = 0;
  std::span<const uint8_t> body;  // valid until the next receive
};

// Bytes that the receive buffers of many channels may hold together. Thread-safe.
class budget {
 public:
  explicit budget(size_t bytes) : cap_(bytes) {}
  void setcap(size_t bytes) { cap_.store(bytes, std::memory_order_relaxed); }
  // False, taking nothing, when n more bytes would pass the cap.
  bool take(size_t n);
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> cap_;
  std::atomic<size_t> used_{0};
};

// One connected socket with buffered reading and writing. Not thread-safe.
//
// The receive buffer grows only as bytes arrive (at most twice what is held, and never past the
// frame being read), so a header announcing a large body costs nothing until the body comes.
class channel {
 public:
  using clock = std::chrono::steady_clock;
  explicit channel(platform::fd socket, budget* account = nullptr)
      : sock_(std::move(socket)), budget_(account) {}
  ~channel();
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // The largest frame body receive accepts from here on (at most maxbody); a header announcing
  // more fails the receive ("frame too large").
  void limit(uint32_t body) { limit_ = body < maxbody ? body : maxbody; }
  // Receive fails ("timed out") once the deadline has passed; clock::time_point::max(): never.
  // With a send time-out, a deadline passes only while the peer reads nothing of what was
  // sent: each time it has read some, the deadline moves on by the send time-out.
  void deadline(clock::time_point until) {
    deadline_ = until;
    notequeue();
  }
  // A send fails ("timed out") when the peer takes no byte for this long; zero: it waits for
  // ever. A peer that stops reading must not hold the sender, and what it buffered, for good.
  void sendtimeout(std::chrono::milliseconds patience) { patience_ = patience; }
  // Whether a send failed for the peer taking nothing within the send time-out, or a receive
  // for the deadline passing.
  bool timedout() const { return timedout_; }

  // Queues a frame; sends when enough is queued. False once the peer is gone. A failed send
  // leaves receiving alone: the peer may have said why before it closed (a refusal).
  bool send(uint8_t type, uint32_t number, uint32_t sequence, std::span<const uint8_t> body);
  // The same with the body in parts, one after the other. A large body is not copied: what is
  // queued goes first, then the frame straight from the parts.
  bool sendparts(uint8_t type, uint32_t number, uint32_t sequence,
                 std::span<const std::span<const uint8_t>> parts);
  // Sends everything queued.
  bool flush();
  // Waits for the next frame. False at end of stream, on an error, or on a malformed header
  // (error() tells which); the channel is then unusable.
  bool receive(frame& out);
  // True when a whole frame is already buffered, so receive will not wait.
  bool buffered() const;
  // Reads what has arrived without waiting. False at end of stream (the peer closed or
  // half-closed the connection) or on an error.
  bool poll();
  const std::string& error() const { return error_; }
  int fd() const { return sock_.get(); }
  // Ends both directions, waking a thread blocked in receive or send. Any thread: the socket
  // stays open (its number taken) until the channel is destroyed.
  void shutdown();

 private:
  bool fill(size_t want);
  bool grow(size_t want);
  bool wait();
  bool sendall(iovec* v, size_t count);
  bool sendfailed(int error);
  bool writable();
  long unread() const;
  void notequeue();
  bool peertook();
  platform::fd sock_;
  bool sendbroken_ = false;
  bool timedout_ = false;
  std::chrono::milliseconds patience_{0};
  long unread_ = -1;  // the peer's unread bytes at the last look
  budget* budget_;
  uint32_t limit_ = maxbody;
  clock::time_point deadline_ = clock::time_point::max();
  std::vector<uint8_t> in_;
  size_t inpos_ = 0;  // start of unread data in in_
  size_t inend_ = 0;  // end of the data received into in_
  std::vector<uint8_t> out_;
  std::string error_;
};

// Connects to the socket at path; returns 0 or errno. While the listener's queue is full it
// tries again until the deadline (ETIMEDOUT) or until giveup returns true (ECANCELED); a
// blocking connect would wait for the listener with no way out.
int connectto(const std::string& path, platform::fd& out,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                               std::chrono::seconds(30),
              const std::function<bool()>& giveup = {});

}  // namespace rpc
