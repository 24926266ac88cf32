#include "rpc/client.h"

#include <atomic>
#include <cerrno>

#include "rpc/channel.h"
#include "rpc/errors.h"

namespace rpc {
namespace {

// Acknowledge this often unasked, well inside the server's window, so that it seldom has to
// ask; acks stay few enough never to fill the socket towards the server.
constexpr uint32_t ackevery = 512;
// How long a call waits for room in the service's queue of connections.
constexpr auto connectwait = std::chrono::seconds(30);

std::atomic<uint64_t> generation{0};  // cancels so far
std::atomic<int> underway{0};         // calls whose request may have reached the service

// Counts a call as under way while it lives.
struct underwayguard {
  underwayguard() { underway.fetch_add(1); }
  ~underwayguard() { underway.fetch_sub(1); }
  underwayguard(const underwayguard&) = delete;
  underwayguard& operator=(const underwayguard&) = delete;
};

}  // namespace

bool cancelcalls() {
  // Sequentially consistent on both sides (here and in invoke): either this sees the call
  // under way, or the call sees the cancel before it sends its request.
  generation.fetch_add(1);
  return underway.load() > 0;
}

uint64_t cancelgeneration() {
  return generation.load();
}

uint32_t invoke(const std::string& endpoint, const interfaceid& id, uint32_t procedure,
                const ndr::writer& request, std::vector<uint8_t>& response,
                const callbackfn& oncallback) {
  const uint64_t started = generation.load();
  auto cancelled = [started] { return generation.load() != started; };
  platform::fd sock;
  int e = connectto(endpoint, sock, std::chrono::steady_clock::now() + connectwait, cancelled);
  if (e == ECANCELED) return errcallcancelled;
  if (e != 0) return errserverunavailable;
  underwayguard counted;
  if (cancelled()) return errcallcancelled;
  channel ch(std::move(sock));

  uint8_t bind[20];
  std::copy(id.uuid.begin(), id.uuid.end(), bind);
  bind[16] = uint8_t(id.major);
  bind[17] = uint8_t(id.major >> 8);
  bind[18] = uint8_t(id.minor);
  bind[19] = uint8_t(id.minor >> 8);
  frame f;
  // A service that refuses the connection says why, perhaps before the bind is in: its answer
  // is read even when the bind could not go.
  const bool bound = ch.send(framebind, 0, 0, bind) && ch.flush();
  if (!ch.receive(f)) return errserverunavailable;
  if (f.type == framebindnak) return f.number ? f.number : errunknowninterface;
  if (!bound) return errserverunavailable;
  if (f.type != framebindack) return errbadstubdata;
  if (!ch.send(framerequest, procedure, 0, request.buffer()) || !ch.flush()) return errcallfailed;

  uint32_t last = 0;     // sequence of the last callback run
  uint32_t unacked = 0;  // callbacks run since the last acknowledgement
  uint32_t failure = 0;  // the first routine failure; later callbacks are not run
  while (true) {
    if (!ch.receive(f)) return failure ? failure : errcallfailed;
    switch (f.type) {
      case framecallback: {
        if (f.sequence != last + 1) return errbadstubdata;
        last = f.sequence;
        if (!failure) {
          ndr::reader body(f.body);
          failure = oncallback(f.number, body);
          if (failure) {
            ch.send(frameack, failure, last, {});
            ch.flush();
            continue;
          }
        }
        if (failure) continue;
        if (++unacked >= ackevery) {
          if (!ch.send(frameack, 0, last, {}) || !ch.flush()) return errcallfailed;
          unacked = 0;
        }
        break;
      }
      case frameackrequest:
        if (failure) continue;  // the failure ack already went
        if (!ch.send(frameack, 0, last, {}) || !ch.flush()) return errcallfailed;
        unacked = 0;
        break;
      case frameresponse:
        if (failure) return failure;
        response.assign(f.body.begin(), f.body.end());
        return 0;
      case framefault:
        return f.number ? f.number : errcallfailed;
      default:
        return errbadstubdata;
    }
  }
}

}  // namespace rpc
