#include "engine/search/stream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "engine/runtime/threadpool.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "rpc/errors.h"

namespace search {

// A block that messages of one thread are carved from, front to back. It counts the messages
// in it not yet freed, plus one while it is its thread's current block; whoever takes the count
// to 0 frees it. Blocks are freed in about the order they were filled, since ports are FIFO.
struct messageslab {
  static constexpr size_t bytes = 64 * 1024;
  std::atomic<uint32_t> refs{1};
  size_t used = 0;  // offset of the next message, from the block's start; the making thread's

  // A block counts against the results budget whole, from its making to its freeing: one
  // count a block rather than one a message keeps the shared counter off the hot path.
  static messageslab* make() {
    void* p = malloc(bytes);
    if (!p) return nullptr;
    runtime::iocp::hold(bytes);
    return new (p) messageslab;
  }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~messageslab();
      ::free(this);
      runtime::iocp::release(bytes);
    }
  }
};

namespace {

constexpr size_t slabstart =
    (sizeof(messageslab) + alignof(message) - 1) / alignof(message) * alignof(message);

// The making thread's current block; let go of when the thread ends.
struct currentslab {
  messageslab* slab = nullptr;
  ~currentslab() {
    if (slab) slab->release();
  }
};

}  // namespace

namespace {

// The bytes a message of a path this long takes.
size_t footprint(size_t units) {
  return (sizeof(message) + units * sizeof(char16_t) + alignof(message) - 1) / alignof(message) *
         alignof(message);
}

}  // namespace

message* message::make(std::u16string_view path) {
  const size_t need = footprint(path.size());
  void* p = nullptr;
  messageslab* owner = nullptr;
  if (need <= (messageslab::bytes - slabstart) / 8) {
    thread_local currentslab current;
    if (!current.slab || current.slab->used + need > messageslab::bytes) {
      messageslab* fresh = messageslab::make();
      if (fresh) {
        fresh->used = slabstart;
        if (current.slab) current.slab->release();
        current.slab = fresh;
      }
    }
    if (current.slab && current.slab->used + need <= messageslab::bytes) {
      owner = current.slab;
      owner->refs.fetch_add(1, std::memory_order_relaxed);
      p = reinterpret_cast<uint8_t*>(owner) + owner->used;
      owner->used += need;
    }
  }
  if (!p) {  // long paths, or no block could be made
    p = malloc(need);
    if (!p) return nullptr;
    runtime::iocp::hold(need);
  }
  auto* m = new (p) message;
  m->slab_ = owner;
  m->length = uint32_t(path.size());
  if (!path.empty())
    memcpy(const_cast<char16_t*>(m->text()), path.data(), path.size() * sizeof(char16_t));
  return m;
}

void message::free(message* m) {
  if (!m) return;
  messageslab* owner = m->slab_;
  const size_t alone = owner ? 0 : footprint(m->length);
  m->~message();
  if (owner) {
    owner->release();
  } else {
    ::free(m);
    runtime::iocp::release(alone);
  }
}

namespace {

// The batch open on this thread: its port and what it has collected.
struct openbatch {
  platform::completionport* port = nullptr;
  std::vector<platform::packet> packets;  // kept between batches for its storage
};
thread_local openbatch current;

// Posts p, or adds it to this thread's batch for the port. False when the port refused it.
bool emit(platform::completionport* port, const platform::packet& p) {
  if (port && port == current.port) {
    current.packets.push_back(p);
    return true;
  }
  return port && port->post(p);
}

}  // namespace

batch::batch(platform::completionport* port) : port_(port) {
  if (port_ && !current.port) {
    current.port = port_;
    current.packets.clear();
    active_ = true;
  }
}

batch::~batch() {
  if (!active_) return;
  current.port = nullptr;
  if (!port_->postmany(current.packets))
    for (const platform::packet& p : current.packets)
      if (p.key != keyend) message::free(static_cast<message*>(p.context));
  current.packets.clear();
}

void postresult(platform::completionport* port, uint64_t serial, int64_t entry, int64_t parent,
                int64_t time, int32_t nameoffset, std::u16string_view path, int64_t size) {
  postreused(port, serial, entry, parent, time, nameoffset, path, size, -1);
}

void postreused(platform::completionport* port, uint64_t, int64_t entry, int64_t, int64_t time,
                int32_t nameoffset, std::u16string_view path, int64_t size, int32_t reused) {
  message* m = message::make(path);
  if (!m) return;
  m->reused = reused;
  m->entry = entry;
  m->time = time;
  m->size = size;
  m->nameoffset = nameoffset;
  const uint32_t bytes = uint32_t(sizeof(message) + path.size() * sizeof(char16_t));
  if (!emit(port, {bytes, keyresult, m, 0})) {
    logprintf("iocp::post: le %d; key = %d; t = %d\n", ESHUTDOWN, 1, int(sizeof(message)));
    message::free(m);
  }
}

void posttotal(platform::completionport* port, int64_t, int64_t total) {
  if (total <= 0) return;
  message* m = message::make({});
  if (!m) return;
  m->total = total;
  if (!emit(port, {uint32_t(sizeof(message)), keytotal, m, 0})) message::free(m);
}

void poststep(platform::completionport* port, int64_t step) {
  if (step <= 0) return;
  message* m = message::make({});
  if (!m) return;
  m->step = step;
  if (!emit(port, {uint32_t(sizeof(message)), keystep, m, 0})) message::free(m);
}

void batched(platform::completionport* port, void (*work)(void*), void* context) {
  batch together(port);
  work(context);
}

status forward(forwarder& to, uint32_t mode, const char* opname,
               const std::function<void(platform::completionport& port)>& work) {
  auto port = runtime::iocp::create();
  if (!port) return {statuscode::nomemory, "out of memory"};
  status failure;  // the worker's, read after the join
  std::thread worker;
  try {
    // A failure of the work ends this call with its reason; anything else that leaves the
    // thread (the end marker's post itself) is logged by the thread's entry, and the end is
    // posted from there.
    worker = platform::startthread(
        opname,
        [&] {
          try {
            work(*port);
            return;
          } catch (const std::bad_alloc&) {
            logprintf("%s: bad alloc; this call ends\n", opname);
            failure = {statuscode::nomemory, "out of memory"};
          } catch (const std::exception& e) {
            logprintf("%s: %s; this call ends\n", opname, e.what());
            failure = {statuscode::failed, "internal error"};
          }
          port->post({0, keyend, nullptr, 0});
        },
        [&] {
          if (failure.ok()) failure = {statuscode::failed, "internal error"};
          port->post({0, keyend, nullptr, 0});
        });
  } catch (const std::system_error& e) {
    logprintf("%s: CreateThread failed, le=%d\n", opname, e.code().value());
    return {statuscode::failed, "no thread for the search"};
  }
  // Messages are taken in batches: one lock per batch instead of one per message.
  constexpr size_t batch = 256;
  platform::packet taken[batch];
  bool ended = false;
  while (!ended) {
    if (port->pending() == 0) to.idle();
    size_t n = port->getmanyfor(taken, batch, aliveevery);
    if (n == 0) {
      if (port->closed()) break;
      // Nothing to send for a while (a long content match, a slow volume): a client that
      // died meanwhile stops the work now, not at the next result.
      if (!to.cancel.isset() && !to.alive()) {
        to.cancel.set();
        logprintf("%s: the client has gone; the call stops\n", opname);
      }
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      const platform::packet& p = taken[i];
      if (ended) {
        // After the end key: freed below with whatever else is left.
        if (p.key != keyend) message::free(static_cast<message*>(p.context));
        continue;
      }
      if (p.key == keyend) {
        ended = true;
        continue;
      }
      auto* m = static_cast<message*>(p.context);
      if ((p.key != keyresult && p.key != keystep && p.key != keytotal) || !m) continue;
      if (to.cancel.isset()) {
        message::free(m);
        continue;
      }
      bool delivered = true;
      if (mode == forwardresults) {
        delivered = to.onresult(*m);
      } else if (mode == forwardprogress) {
        delivered = to.onprogress(m->step, 0);
      } else {
        logprintf("%s: invalid mode %d\n", opname, int(mode));
      }
      if (!delivered) {
        to.cancel.set();
        logprintf("Exception: %d\n", int(rpc::errcallfailed));
      }
      message::free(m);
    }
  }
  worker.join();
  // Whatever is still queued (the wait failed, or a worker posted after its end) is freed here.
  platform::packet p;
  while (port->pending() > 0 && port->get(p))
    if (p.key != keyend) message::free(static_cast<message*>(p.context));
  return failure;
}

}  // namespace search
