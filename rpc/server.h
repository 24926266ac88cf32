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
  // patience: how long the call waits for the client to acknowledge callbacks (zero: for
  // ever); a client that reads nothing must not hold the call.
  call(channel& ch, const struct peer& p,
       std::chrono::milliseconds patience = std::chrono::milliseconds(0))
      : ch_(ch), peer_(p), patience_(patience) {}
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
  std::chrono::milliseconds patience_;
  uint32_t sent_ = 0;          // callbacks sent
  uint32_t acked_ = 0;         // callbacks the client has run
  uint32_t unchecked_ = 0;     // callbacks sent since the client's side was last looked at
  size_t uncheckedbytes_ = 0;  // and their bytes
  bool failed_ = false;
};

// What callers may hold of the service.
//
// A user's calls past maxperuser wait their turn, in the order they came, at most maxqueued of
// them and each at most queuewait; one refused is answered with a fault that says why
// (errtoomanyofyours), never just closed. A cancel (the interface's cancel procedure) needs no
// turn, and each user has one connection beyond calls and queue kept for it, so that a user
// at the limit can still stop their own calls.
struct limits {
  unsigned maxcalls = 1234;  // connections at once; lowered to fit the open-file limit
  unsigned maxperuser = 64;  // calls of one user id running at once (root's count too)
  unsigned maxqueued = 64;   // calls of one user id waiting for their turn
  std::chrono::milliseconds queuewait{30000};      // the longest a call waits for its turn
  std::chrono::milliseconds requesttimeout{5000};  // from accept to a whole request
  // A call whose client takes no byte of it, nor acknowledges, for this long ends (zero:
  // never): a reader that never reads holds neither a turn nor memory for good.
  std::chrono::milliseconds readertimeout{120000};
  size_t buffers = size_t(64) << 20;  // receive buffers of all connections together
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
// The one interface served; cancelprocedure is its procedure that cancels a caller's calls
// (it runs past the per-user limit, and also ends the caller's calls still waiting their turn).
inline constexpr uint32_t nocancel = ~uint32_t(0);
void registerinterface(const interfaceid& id, dispatcher d, uint32_t cancelprocedure = nocancel);
// Runs at stoplistening, once, on the stopping thread: the interface's routines cancel their
// calls in progress there, so that work that sends nothing for a while ends too.
void onstop(std::function<void()> hook);
// Serves calls within the limits until stoplistening(), then waits for the calls in progress
// and returns. Runs on the service-main thread. A connection over a limit is refused with a
// bindnak that says which (errtoomanyofyours or errservertoobusy).
void listen(const limits& l = {});
// Makes listen() return once the calls in progress are done: every connection is shut down
// (a call blocked on its client ends at once) and the stop hook runs. Any thread, at any
// time: a stop requested before listen() starts makes it return at once.
void stoplistening();
// Calls waiting for their turn now, of all users.
unsigned queued();
// Closes the endpoint and clears a stop request; for tests that serve more than once.
void reset();

}  // namespace server
}  // namespace rpc
