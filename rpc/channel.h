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

#include <cstdint>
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

// One connected socket with buffered reading and writing. Not thread-safe.
class channel {
 public:
  explicit channel(platform::fd socket) : sock_(std::move(socket)) {}

  // Queues a frame; sends when enough is queued. False once the peer is gone.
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
  const std::string& error() const { return error_; }
  int fd() const { return sock_.get(); }
  // Ends both directions, waking a thread blocked in receive.
  void shutdown();

 private:
  bool fill(size_t want);
  bool sendall(iovec* v, size_t count);
  platform::fd sock_;
  std::vector<uint8_t> in_;
  size_t inpos_ = 0;  // start of unread data in in_
  size_t inend_ = 0;  // end of the data received into in_
  std::vector<uint8_t> out_;
  std::string error_;
};

// Connects to the socket at path; returns 0 or errno.
int connectto(const std::string& path, platform::fd& out);

}  // namespace rpc
