#include "rpc/server.h"

#include <condition_variable>
#include <mutex>

namespace rpc::server {
namespace {

struct state {
  std::mutex mu;
  std::condition_variable stopped;
  bool stop = false;  // guarded by mu
};

state& server() {
  static state s;
  return s;
}

}  // namespace

void listen() {
  state& s = server();
  std::unique_lock lock(s.mu);
  s.stopped.wait(lock, [&] { return s.stop; });
}

void stoplistening() {
  state& s = server();
  {
    std::lock_guard lock(s.mu);
    s.stop = true;
  }
  s.stopped.notify_all();
}

void reset() {
  std::lock_guard lock(server().mu);
  server().stop = false;
}

}  // namespace rpc::server
