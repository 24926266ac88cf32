// The message stream of a search: worker threads post messages to the search's own port, and
// the thread that serves the call forwards each to the client.
//
// Keys: 1 a found file, 2 a progress step, 3 a progress total, all ones the end of the
// worker's stream (no message). A message belongs to whoever takes it off the port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/runtime/cancel.h"
#include "engine/runtime/threadpool.h"
#include "platform/iocp.h"
#include "platform/status.h"
#include "rpc/searchservice.h"

namespace search {

// One call's stop request (engine/runtime): each search, index build or recovery has its own.
using runtime::cancelflag;

// searchflags, as the interface defines them
using searchservice::flagdeleted;
using searchservice::flagindex;
using searchservice::flagnofoldersize;
using searchservice::flagregex;
using searchservice::flagreuse;
using searchservice::flagwildcard;

enum : uintptr_t {
  keyresult = 1,
  keystep = 2,
  keytotal = 3,
  keyend = runtime::iocp::keyend,
};

// How much a producer lets wait on a search port before it holds back (engine/runtime).
using runtime::iocp::backlog;
using runtime::iocp::backlogbytes;

struct messageslab;

// One message: the fixed fields and the path in one allocation. Messages are carved out of
// blocks of the making thread (a result costs no call to malloc) and may be freed on any thread.
struct message {
  int64_t entry = 0;
  int64_t time = 0;
  int64_t size = 0;
  int64_t step = 0;
  int64_t total = 0;
  int32_t nameoffset = 0;
  uint32_t length = 0;  // of path, in UTF-16 units
  int32_t reused = -1;  // a deleted file's clusters now in use, in thousandths; -1: not known
  std::u16string_view path() const { return {text(), length}; }

  // Null when memory is short.
  static message* make(std::u16string_view path);
  static void free(message* m);

 private:
  const char16_t* text() const { return reinterpret_cast<const char16_t*>(this + 1); }
  messageslab* slab_ = nullptr;  // the block holding this message; null: malloc'd alone
};

// Collects what the emitters below post to port from this thread while it lives, and queues it
// on the port in one go when it ends: a chunk's results then cost the port's lock once. When
// the port is closed by then, the messages are freed. A batch opened while another is open on
// the same thread adds nothing of its own.
class batch {
 public:
  explicit batch(platform::completionport* port);
  ~batch();
  batch(const batch&) = delete;
  batch& operator=(const batch&) = delete;

 private:
  platform::completionport* port_;
  bool active_ = false;
};

// The emitters a worker calls, each with the search port first. The serial number and the
// parent record number of a result are for the index build's callback of the same shape.
using resultfn = void (*)(platform::completionport* port, uint64_t serial, int64_t entry,
                          int64_t parent, int64_t time, int32_t nameoffset,
                          std::u16string_view path, int64_t size);
void postresult(platform::completionport* port, uint64_t serial, int64_t entry, int64_t parent,
                int64_t time, int32_t nameoffset, std::u16string_view path, int64_t size);
// A result with the share of its clusters now in use (findrequest::reusedcallback).
void postreused(platform::completionport* port, uint64_t serial, int64_t entry, int64_t parent,
                int64_t time, int32_t nameoffset, std::u16string_view path, int64_t size,
                int32_t reused);
// A total or step of 0 (or less) posts nothing: a client would take that message for a found
// file.
void posttotal(platform::completionport* port, int64_t unused, int64_t total);
void poststep(platform::completionport* port, int64_t step);
// Runs work(context) in a batch on port (see batch): the shape of an enumeration's chunk hook.
void batched(platform::completionport* port, void (*work)(void*), void* context);

// How a search path ended: its status, and whether it ran (went through the forwarding loop:
// what it found went out, and the end marker is due, also when it then failed part-way).
struct outcome {
  status result;
  bool ran = false;
};

// Where the forwarding loop delivers: the client's callbacks of the running call. It carries
// the call's cancel flag, which the search paths hand to their workers.
class forwarder {
 public:
  virtual ~forwarder() = default;
  cancelflag cancel;
  // False when the callback could not be delivered (the client has gone).
  virtual bool onresult(const message& m) = 0;
  virtual bool onprogress(int64_t step, int64_t total) = 0;
  // The loop is about to wait for more messages: send what is queued.
  virtual void idle() {}
  // Whether the client is still there; asked while no message comes, so that a call whose
  // client died stops though it has nothing to send (the loop then sets cancel).
  virtual bool alive() { return true; }
};

// How often the forwarding loop asks alive() while no message comes.
inline constexpr std::chrono::milliseconds aliveevery{200};

// How the forwarding loop hands each message on (its mode).
enum forwardmode : uint32_t {
  forwardresults = 0,   // onresult with every field
  forwardprogress = 1,  // onprogress with the step and 0 (the index build)
};

// The forwarding loop shared by the search paths: creates the port, runs work(port) on a
// worker thread of its own, and forwards each message by mode (a forwardmode) until the worker
// posts the end key; then waits for the worker. A failed callback sets the call's cancel flag and
// logs "Exception: %d"; later messages are dropped while it is set. So does a client that alive()
// finds gone while the loop waits. opname names the path in the log lines. An exception that leaves
// work ends the worker's stream (the end key is posted for it) and this call only: its status is
// returned, with one log line. Otherwise fine, or why no port or no worker could be had (work did
// not run).
status forward(forwarder& to, uint32_t mode, const char* opname,
               const std::function<void(platform::completionport& port)>& work);

}  // namespace search
