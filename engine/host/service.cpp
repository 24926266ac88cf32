#include "engine/host/service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/config.h"
#include "platform/log.h"
#include "engine/ntfs/volume.h"
#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"
#include "engine/service/operations.h"
#include "platform/process.h"
#include "rpc/searchservice.h"
#include "rpc/server.h"

namespace service {
namespace {

// The status record and check point are written by the service-main thread and by the stop
// control; a lock keeps each report whole.
std::mutex statusmu;
status record;
uint32_t checkpoint = 1;

// Set by the stop control; service::main waits for it after run() returns.
struct event {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
} stopevent;

const char* statename(uint32_t s) {
  switch (s) {
    case stopped:
      return "stopped";
    case startpending:
      return "start pending";
    case stoppending:
      return "stop pending";
    case running:
      return "running";
  }
  return "unknown";
}

// What callers may hold of the service, from the settings.
rpc::limits listenlimits() {
  auto setting = [](const char* name, uint32_t fallback, uint32_t lo, uint32_t hi) {
    return std::clamp(config::dword(name).value_or(fallback), lo, hi);
  };
  rpc::limits l;
  l.maxcalls = setting("MaxCalls", 1234, 1, 65536);
  l.maxperuser = setting("MaxCallsPerUser", 64, 1, 65536);
  l.requesttimeout = std::chrono::seconds(setting("RequestTimeout", 5, 1, 600));
  l.buffers = size_t(setting("ReceiveBuffersMiB", 64, 1, 4096)) << 20;
  return l;
}

}  // namespace

void report(uint32_t state, uint32_t exitcode, uint32_t waithint) {
  status s;
  {
    std::lock_guard lock(statusmu);
    record.state = state;
    record.exitcode = exitcode;
    record.waithint = waithint;
    record.controlsaccepted = state == startpending ? 0 : 1;
    record.checkpoint = (state == running || state == stopped) ? 0 : checkpoint++;
    s = record;
  }
  std::string msg = "STATUS=" + std::string(statename(s.state));
  if (s.state == running) msg = "READY=1\n" + msg;
  if (s.state == stoppending) msg = "STOPPING=1\n" + msg;
  if (s.waithint) msg += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(s.waithint) * 1000);
  if (s.state == stopped && s.exitcode) msg += "\nERRNO=" + std::to_string(s.exitcode);
  platform::notify(msg);
}

status current() {
  std::lock_guard lock(statusmu);
  return record;
}

void control(uint32_t code) {
  if (code != controlstop) return;
  report(stoppending, 0, 0);
  rpc::server::stoplistening();
  {
    std::lock_guard lock(stopevent.mu);
    stopevent.set = true;
  }
  stopevent.cv.notify_all();
  report(current().state, 0, 0);
}

void main() {
  platform::signalwatch watch;
  if (!watch.start({SIGTERM}, [](int) { control(controlstop); })) return;
  report(startpending, 0, 3000);
  // Running is reported before start-up, so a long start does not hold the pending state.
  report(running, 0, 0);
  run();
  {
    std::unique_lock lock(stopevent.mu);
    stopevent.cv.wait(lock, [] { return stopevent.set; });
  }
  report(stopped, 0, 0);
}

int init() {
  config::poolsize pool = config::readpool();
  memory::pool::init(pool.min, pool.max);
  threadpool::init(config::readworkers());
  volumes::init();
  logprintf("volumes::init: complete\n");
  ntfs::init();
  logprintf("ntfs::init: complete\n");
  logprintf("ntfs::journal::init... complete\n");
  return 0;
}

void run() {
  platform::namedlock instance;
  auto got = instance.acquire("Global\\nvenginemx", config::runtimedir());
  if (got == platform::namedlock::taken) return;  // another instance serves
  // failed: go on without the guard

  init();
  // A failure to take the endpoint skips serving; teardown follows at once.
  if (rpc::server::useendpoint(config::runtimedir() + "/NVS", /*maxpending=*/64) == 0) {
    rpc::server::registerinterface(searchservice::id, searchservice::serverstub(operations()));
    rpc::server::listen(listenlimits());
  }

  threadpool::deinit();
  logprintf("volumes::deinit: complete\n");
  logprintf("ntfs::deinit: complete\n");
  memory::pool::deinit();
  logclose();
  instance.release();
}

}  // namespace service

namespace console {

bool control(uint32_t event) {
  switch (event) {
    case ctrlc:
    case ctrlbreak:
    case ctrlclose:
    case ctrlshutdown:
      rpc::server::stoplistening();
      return true;
  }
  return false;
}

}  // namespace console
