// nvengine: the search service, run by systemd (service mode) or from a terminal (console
// mode). It reads no arguments; everything comes from the settings file.
#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/host/service.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

// The service's settings must be read whole: a file read only up to a bad line loses what
// follows, and a lost Drives key means discovery of every mounted file system. The log does
// not exist yet (its settings are in that file), so the reason goes to standard error.
bool settingsreadable() {
  const auto h = registry::hive::localmachine;
  std::vector<registry::problem> problems = registry::problems(h);
  if (problems.empty()) return true;
  const registry::problem& p = problems.front();
  std::string where = logescape(registry::path(h));
  if (p.line > 0) where += ", line " + std::to_string(p.line);
  fprintf(stderr, "nvengine: settings file %s: %s; not started\n", where.c_str(), p.what.c_str());
  if (platform::managedservice())
    platform::notify("STATUS=settings file " + where + ": " + p.what +
                     "\nERRNO=" + std::to_string(EINVAL));
  return false;
}

uint32_t consoleevent(int signal) {
  switch (signal) {
    case SIGINT:
      return host::console::ctrlc;
    case SIGTERM:
      return host::console::ctrlshutdown;
    case SIGHUP:
      return host::console::ctrlclose;
  }
  return host::console::ctrllogoff;
}

}  // namespace

int main() {
  // glibc gives every thread that allocates an arena of its own, up to eight per core, and each
  // arena keeps about a MiB that malloc_trim cannot hand back: on a many-core machine a burst of
  // calls (a thread each) left tens of MiB behind for good. Eight arenas bound that and still
  // spare the workers most contention. MALLOC_ARENA_MAX, when set, has the last word.
  if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 8);
  // Before any thread starts, so that only the watcher thread takes these signals.
  platform::signalwatch::block({SIGINT, SIGTERM, SIGHUP});
  // A configuration error (sysexits' EX_CONFIG), which the unit does not restart on.
  if (!settingsreadable()) return 78;
  loginit();

  if (platform::managedservice()) return host::main();

  logprintf("Nuvrel search service %s\n", NV_VERSION);
  logprintf("Console mode: press Ctrl+C to stop.\n");
  logprintf("\n");
  platform::signalwatch watch;
  if (!watch.start({SIGINT, SIGTERM, SIGHUP},
                   [](int s) { host::console::control(consoleevent(s)); })) {
    perror("nvengine: cannot watch for Ctrl+C; not started");
    return host::exitfailure;
  }
  int code = host::run();
  watch.stop();
  return code;
}
