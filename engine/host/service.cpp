#include "engine/host/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "engine/index/index.h"
#include "engine/journal/journal.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/reader.h"
#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"
#include "engine/service/operations.h"
#include "platform/config.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "rpc/searchservice.h"
#include "rpc/server.h"

namespace host {

namespace {

// The status record and check point are written by the service-main thread and by the stop
// control; a lock keeps each report whole.
platform::mutex statusmu;
status record NV_GUARDED_BY(statusmu);
uint32_t checkpoint NV_GUARDED_BY(statusmu) = 1;

// Set by the stop control; host::main waits for it after run() returns.
struct event {
  platform::mutex mu;
  platform::condvar cv;
  bool set NV_GUARDED_BY(mu) = false;
} stopevent;

// Set by either mode's stop before the listen is told to end, so that a listen that ends
// without it is known to have failed.
std::atomic<bool> stopasked{false};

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
  l.maxqueued = setting("MaxQueuedPerUser", 64, 0, 65536);
  l.queuewait = std::chrono::seconds(setting("QueueWait", 30, 1, 3600));
  l.requesttimeout = std::chrono::seconds(setting("RequestTimeout", 5, 1, 600));
  l.readertimeout = std::chrono::seconds(setting("ReaderTimeout", 120, 1, 86400));
  l.buffers = size_t(setting("ReceiveBuffersMiB", 64, 1, 4096)) << 20;
  return l;
}

// A start-up step that failed: the reason goes to the log, to standard error (the log may have
// no sink, and a service manager keeps standard error) and to the service manager.
int startfailed(int error, const std::string& why) {
  std::string line = why + ": " + strerror(error);
  logprintf("%s\n", line.c_str());
  fprintf(stderr, "nvengine: %s; not started\n", line.c_str());
  if (platform::managedservice())
    platform::notify("STATUS=" + line + "\nERRNO=" + std::to_string(error));
  return exitfailure;
}

// A start-up step's line: "complete" only when it succeeded, its reason otherwise.
void stepdone(const char* step, const ::status& s) {
  if (s.ok())
    logprintf("%s: complete\n", step);
  else
    logprintf("%s: failed: %s\n", step, s.message().c_str());
}

// For tests: NUVREL_FAILSTEP names a start-up step that then fails as memory running out
// would make it fail, so that the failure's path can be seen; anything else runs the step.
::status teststep(const char* step, const std::function<::status()>& run) {
  const char* fail = getenv("NUVREL_FAILSTEP");
  if (fail && strcmp(fail, step) == 0) return {statuscode::nomemory, "out of memory"};
  return run();
}

// The runtime folder is made if needed and must be a folder the service can write in.
int userundir(const std::string& dir) {
  if (int e = platform::makedirs(dir)) return e;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (access(dir.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

}  // namespace

void report(uint32_t state, uint32_t exitcode, uint32_t waithint) {
  status s;
  {
    platform::lockguard lock(statusmu);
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
  platform::lockguard lock(statusmu);
  return record;
}

void control(uint32_t code) {
  if (code != controlstop) return;
  stopasked = true;
  report(stoppending, 0, 0);
  rpc::server::stoplistening();
  {
    platform::lockguard lock(stopevent.mu);
    stopevent.set = true;
  }
  stopevent.cv.notifyall();
  report(current().state, 0, 0);
}

int main() {
  platform::signalwatch watch;
  if (!watch.start({SIGTERM}, [](int) { control(controlstop); }))
    return startfailed(errno, "cannot watch for the stop signal");
  report(startpending, 0, 3000);
  // Running only once the socket is bound: a client told the service is up finds it there.
  bool served = false;
  int code = run([&] {
    served = true;
    report(running, 0, 0);
  });
  if (served && code == 0) {
    platform::uniquelock lock(stopevent.mu);
    while (!stopevent.set) stopevent.cv.wait(lock);
  }
  if (code == 0) report(stopped, 0, 0);
  return code;
}

void init() {
  config::poolsize pool = config::readpool();
  runtime::pool::init(pool.min, pool.max, std::chrono::seconds(config::readpoolidle()));
  if (::status s = runtime::threadpool::init(config::readworkers()); !s.ok())
    stepdone("threadpool::init", s);
  runtime::iocp::setbudget(
      size_t(std::clamp<uint32_t>(config::dword("ResultBuffersMiB").value_or(64), 1, 65536)) << 20);
  // Once, before any search: content text is converted with it from any thread.
  logprintf("text::init: content encoding %s\n", text::localeencoding().c_str());
  // A drive table that could not be built leaves the service up with the drives it has (none
  // at start), which a later resynchronisation (syncdrives) builds again; the log says so. One
  // walk builds the table; its two lines say what it holds: the drives, and the NTFS drives
  // with their serials.
  const ::status synced = ntfs::drives::sync();
  stepdone("volumes::init", teststep("volumes::init", [&] { return synced; }));
  stepdone("ntfs::init", teststep("ntfs::init", [&] { return synced; }));
  // The journal needs no start-up of its own: the index manager starts a monitor per volume.
  logprintf("ntfs::journal::init... complete\n");
  indexes::init(service::rebuild, service::refresh);
}

int run(const std::function<void()>& serving) {
  const std::string dir = config::runtimedir();
  if (int e = userundir(dir))
    return startfailed(e, "runtime folder " + logescape(dir) + " cannot be used");
  platform::namedlock instance;
  errno = 0;
  auto got = instance.acquire("Global\\nvenginemx", dir);
  if (got == platform::namedlock::taken) return 0;  // another instance serves
  if (got == platform::namedlock::failed)
    return startfailed(errno ? errno : EIO,
                       "cannot take the lock file " + logescape(dir + "/nvenginemx"));

  init();
  const std::string endpoint = dir + "/NVS";
  int code = 0;
  if (int e = rpc::server::useendpoint(endpoint, /*maxpending=*/64)) {
    // EEXIST: something that is not a socket is there, and is never removed
    code = startfailed(e, "cannot serve at " + logescape(endpoint));
  } else {
    rpc::server::registerinterface(searchservice::id,
                                   searchservice::serverstub(service::procedures()),
                                   searchservice::proccancel);
    rpc::server::onstop(service::cancelall);
    if (serving) serving();
    rpc::server::listen(listenlimits());
    if (!stopasked) {
      logprintf("rpc::listen: ended without a stop\n");
      fprintf(stderr, "nvengine: the listen ended without a stop\n");
      if (platform::managedservice())
        platform::notify("STATUS=the listen ended without a stop\nERRNO=" + std::to_string(EIO));
      code = exitfailure;
    }
  }

  // The indexes store their positions before the monitors stop: a buffer a monitor reads now
  // is no longer applied, and the stored position is that of the last one applied. Both go
  // before the thread pool, whose reader engine the journals' volume readers are attached to;
  // no call is in progress any more, and the background build is stopped first, so no build is
  // adding entries from the pool.
  service::stopbuilds();
  indexes::deinit();
  journal::deinit();
  // The volumes' readers are attached to the pool's reader engine: while a worker has not
  // ended, a read on a volume may still be running.
  if (runtime::threadpool::deinit().ok()) {
    logprintf("volumes::deinit: complete\n");
    logprintf("ntfs::deinit: complete\n");
  } else {
    logprintf("volumes::deinit: failed: the thread pool did not stop, reads may be running\n");
    logprintf("ntfs::deinit: failed: the thread pool did not stop, reads may be running\n");
  }
  runtime::pool::deinit();
  logclose();
  instance.release();
  return code;
}

namespace console {

bool control(uint32_t event) {
  switch (event) {
    case ctrlc:
    case ctrlbreak:
    case ctrlclose:
    case ctrlshutdown:
      host::stopasked = true;
      rpc::server::stoplistening();
      return true;
  }
  return false;
}

}  // namespace console

}  // namespace host
