// The service side of the RPC channel: the endpoint, the listen loop, and the call object a
// procedure routine gets in place of a binding handle.
//
// Every connection carries one call and runs on a thread of its own. Callbacks travel on the
// call's connection; they are sent ahead of their acknowledgements within a window, and the
// client runs them one at a time in order. A malformed frame ends its connection, never the
// service; so does a failed allocation. What callers may hold is bounded (see limits): a
// connection must bind and send its request within a deadline, receives only frames of the
// size its stage expects, and buffers only what arrived.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rpc/ndr.h"

namespace rpc {

class channel;

struct interfaceid {
  std::array<uint8_t, 16> uuid;  // in the byte order it travels in
  uint16_t major;
  uint16_t minor;
};

// Credentials of the process at the other end, as the kernel gives them at connect.
struct peer {
  pid_t pid = 0;
  uid_t uid = ~uid_t(0);
  gid_t gid = ~gid_t(0);
  std::vector<gid_t> groups;  // supplementary groups, as the process had them at connect
  bool known = false;
};

// One call in progress. Lives on the call's thread; not to be shared with other threads.
class call {
 public:
  call(channel& ch, const struct peer& p) : ch_(ch), peer_(p) {}
  const struct peer& peer() const { return peer_; }

  // Makes callback `number` with the marshalled body. True when it was sent and nothing has
  // failed so far; false once the client has gone or one of its routines failed (then every
  // later callback of this call fails too).
  bool callback(uint32_t number, const ndr::writer& body);
  // The same with the marshalled body in parts (a large one is sent without being copied).
  bool callback(uint32_t number, std::span<const std::span<const uint8_t>> parts);
  // Sends the callbacks queued so far; a caller that is about to wait for work calls it so
  // that the client is not kept waiting on a partly filled buffer.
  void flush();
  // Waits until every callback made so far is acknowledged. False if any failed.
  bool settle();
  bool failed() const { return failed_; }
  // Looks at the client's side without waiting: false once it has gone (closed its socket,
  // died) or one of its routines failed. For a call that may run long without a callback.
  bool alive();

 private:
  bool readack();
  bool checkpeer();
  channel& ch_;
  struct peer peer_;
  uint32_t sent_ = 0;          // callbacks sent
  uint32_t acked_ = 0;         // callbacks the client has run
  uint32_t unchecked_ = 0;     // callbacks sent since the client's side was last looked at
  size_t uncheckedbytes_ = 0;  // and their bytes
  bool failed_ = false;
};

// What callers may hold of the service.
struct limits {
  unsigned maxcalls = 1234;  // connections at once; lowered to fit the open-file limit
  unsigned maxperuser = 64;  // connections of one user id at once (root's count too)
  std::chrono::milliseconds requesttimeout{5000};  // from accept to a whole request
  size_t buffers = size_t(64) << 20;               // receive buffers of all connections together
};

// Decodes the procedure's parameters from in, runs it, marshals its out parameters and result
// into out. Returns 0, or the fault to answer with (errors.h): errbadstubdata for malformed
// parameters, errprocnum for an unknown procedure.
using dispatcher =
    std::function<uint32_t(call& c, uint32_t procedure, ndr::reader& in, ndr::writer& out)>;

namespace server {

// Binds the socket at path with the given backlog (a stale socket file is replaced; one
// that a live process answers on is left alone, EADDRINUSE). Returns 0 or errno.
int useendpoint(const std::string& path, int maxpending);
// The one interface served.
void registerinterface(const interfaceid& id, dispatcher d);
// Serves calls within the limits until stoplistening(), then waits for the calls in progress
// and returns. Runs on the service-main thread. A connection over a limit is closed at once.
void listen(const limits& l = {});
// Makes listen() return once the calls in progress are done. Any thread, at any time: a stop
// requested before listen() starts makes it return at once.
void stoplistening();
// Closes the endpoint and clears a stop request; for tests that serve more than once.
void reset();

}  // namespace server
}  // namespace rpc
