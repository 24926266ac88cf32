// The service's pool of worker threads for overlapped reads.
//
// The pool owns one completion port and the I/O engine that feeds it (io_uring, or pread
// threads where a ring cannot be set up). Handles attached to the pool deliver every read
// they start, exactly once, to a worker, which calls the routine stored in the read's
// context. Reads that failed or were aborted (their handle closed) arrive with 0 bytes and
// aborted = 1.
//
// The workers share themselves out by caller (completioncontext::caller, the user a call runs
// for): the reads waiting are taken one caller at a time in turn, a caller's own in the order
// they came, and a spare thread beside the workers runs only the reads of callers that have
// none running. So one user's costly calls, however many, cannot keep another's search from
// going on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/aio.h"
#include "platform/iocp.h"
#include "platform/status.h"

namespace runtime {

namespace threadpool {

struct completioncontext;

// Called on a worker for each finished read; from the call on it owns the context.
using routine = void (*)(uint32_t bytes, uintptr_t key, completioncontext* context,
                         uint32_t aborted);

// What a read issued on an attached handle must carry. A routine that throws ends neither its
// worker nor the process: the worker logs one line and goes on (the routine owned the context,
// which is then lost). Issuers derive their own context
// (buffer, owner, position) from it.
struct completioncontext {
  aio::overlapped ov;  // first: the read's byte offset
  routine fn = nullptr;
  uint32_t threadid = 0;  // set by the worker before it calls fn
  int32_t error = 0;      // set by the worker: 0, or the errno of a failed or aborted read
  // Whose work the routine does (runtime::cancelflag::caller): the workers take the reads of
  // the callers waiting in turn. 0: the service's own.
  uint64_t caller = 0;
};

// The key under which volume handles are attached, and the one that stops a worker.
inline constexpr uintptr_t volumekey = 500;
inline constexpr uintptr_t stopkey = ~uintptr_t(0);

// Starts workers (1...64) on a new port. badargument, with nothing started, above 64; nomemory
// when the port cannot be made; failed, with the workers already started kept, when a thread
// cannot be started (the message has the system's reason).
status init(uint32_t workers);
// Stops the workers: lets the reads in flight complete, posts one stop packet per worker,
// waits for them at most `wait`, then closes the port whatever the wait gave. failed when a
// worker had not ended by then (with the log line "threadpool::deinit: WFMO timedout").
status deinit(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

// Starts an overlapped read of len bytes at context->ov.offset on an attached handle.
// Fine: the routine will be called once; else it will not, and the status says why (the
// system's reason).
status read(aio::handle& h, void* buf, uint32_t len, completioncontext* context);

// Hands context to a worker as if a read had completed with 0 bytes: context->fn runs once on
// a worker. For sources whose reads are synchronous library calls (image formats): the routine
// does the read there, so such reads still run side by side. failed when no pool runs (the
// routine will not be called).
status post(completioncontext* context);

// Workers running now; for tests.
uint32_t workers();

}  // namespace threadpool

namespace threadpool {
// Attaches a handle opened for overlapped reads to the pool under volumekey. frommemory: its
// reads are served from memory (buffered reads, a file on tmpfs), and go to I/O threads that
// copy side by side rather than to the ring. On failure it logs and says why; the handle stays
// usable for positioned reads.
status atach(aio::handle& h, bool frommemory = false);
}  // namespace threadpool

namespace iocp {
// Ports used by the search paths as message queues from their workers to the thread that
// serves the call. They never carry file completions.

// The key that ends a worker's stream of messages on such a port; it carries no message.
inline constexpr uintptr_t keyend = ~uintptr_t(0);
// Messages a producer lets wait on such a port, or have on their way to it, before it holds
// back (about 6 MiB of results): a slow client then slows the search instead of growing the
// service's memory.
inline constexpr size_t backlog = size_t(1) << 15;
// The same in bytes, for long paths: a folder tree of deep paths a user made must not let one
// stalled client hold gigabytes of the service's memory. A message's packet counts its size.
inline constexpr size_t backlogbytes = size_t(8) << 20;

// The messages of all searches together (made and not yet freed) are held to a budget, the
// setting "ResultBuffersMiB": many stalled clients, each within its backlog, must not add up
// to gigabytes. Past the budget each producer lets only roomfloor bytes wait on its port, so a
// search whose client reads still moves while the stalled ones hold what they have.
inline constexpr size_t roomfloor = size_t(256) << 10;
inline constexpr size_t defaultbudget = size_t(64) << 20;
void setbudget(size_t bytes);
void hold(size_t bytes);
void release(size_t bytes);
size_t held();
// The bytes a producer lets wait on its port now: backlogbytes, or roomfloor past the budget.
size_t roombytes();

std::unique_ptr<platform::completionport> create();
bool post(platform::completionport& port, uintptr_t key, uint32_t bytes, void* context);
// Waits for the next message; false once the port is closed.
bool get(platform::completionport& port, uint32_t* bytes, uintptr_t* key, void** context);
}  // namespace iocp

}  // namespace runtime
