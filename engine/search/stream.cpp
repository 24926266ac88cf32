#include "engine/search/stream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "engine/host/log.h"
#include "engine/runtime/threadpool.h"
#include "rpc/errors.h"

std::atomic<int32_t> cancelflag{0};

namespace search {

message* message::make(std::u16string_view path) {
  void* p = malloc(sizeof(message) + path.size() * sizeof(char16_t));
  if (!p) return nullptr;
  auto* m = new (p) message;
  m->length = uint32_t(path.size());
  if (!path.empty())
    memcpy(const_cast<char16_t*>(m->text()), path.data(), path.size() * sizeof(char16_t));
  return m;
}

void message::free(message* m) {
  if (!m) return;
  m->~message();
  ::free(m);
}

void postresult(platform::completionport* port, uint64_t, int64_t entry, int64_t, int64_t time,
                int32_t nameoffset, std::u16string_view path, int64_t size) {
  message* m = message::make(path);
  if (!m) return;
  m->entry = entry;
  m->time = time;
  m->size = size;
  m->nameoffset = nameoffset;
  if (!port->post({uint32_t(sizeof(message)), keyresult, m, 0})) {
    logprintf("iocp::post: le %d; key = %d; t = %d\n", ESHUTDOWN, 1, int(sizeof(message)));
    message::free(m);
  }
}

void posttotal(platform::completionport* port, int64_t, int64_t total) {
  message* m = message::make({});
  if (!m) return;
  m->total = total;
  if (!port->post({uint32_t(sizeof(message)), keytotal, m, 0})) message::free(m);
}

void poststep(platform::completionport* port, int64_t step) {
  message* m = message::make({});
  if (!m) return;
  m->step = step;
  if (!port->post({uint32_t(sizeof(message)), keystep, m, 0})) message::free(m);
}

bool iscancelled() {
  return cancelflag.load(std::memory_order_relaxed) != 0;
}

void forward(forwarder& to, uint32_t mode, const char* opname,
             const std::function<void(platform::completionport& port)>& work) {
  auto port = iocp::create();
  if (!port) return;
  std::thread worker;
  try {
    worker = std::thread([&] { work(*port); });
  } catch (const std::system_error& e) {
    logprintf("%s: CreateThread failed, le=%d\n", opname, e.code().value());
    return;
  }
  // Messages are taken in batches: one lock per batch instead of one per message.
  constexpr size_t batch = 256;
  platform::packet taken[batch];
  bool ended = false;
  while (!ended) {
    if (port->pending() == 0) to.idle();
    size_t n = port->getmany(taken, batch);
    if (n == 0) break;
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
      if (cancelflag.load(std::memory_order_relaxed)) {
        message::free(m);
        continue;
      }
      bool delivered = true;
      if (mode == 0) {
        delivered = to.onresult(*m);
      } else if (mode == 1) {
        delivered = to.onprogress(m->step, 0);
      } else {
        logprintf("%s: invalid mode %d\n", opname, int(mode));
      }
      if (!delivered) {
        cancelflag.exchange(1);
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
}

}  // namespace search
