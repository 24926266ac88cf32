// nvengine: the search service, run by systemd (service mode) or from a terminal (console
// mode). It reads no arguments; everything comes from the settings file.
#include <csignal>

#include "platform/log.h"
#include "engine/host/service.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

// The settings file is read before the log exists; report its problems now that it does.
void logsettingsproblems() {
  for (auto h : {registry::hive::localmachine}) {
    for (const auto& p : registry::problems(h))
      logprintf("settings::load: %s line %d: %s; read up to there\n", registry::path(h).c_str(),
                p.line, p.what.c_str());
  }
}

uint32_t consoleevent(int signal) {
  switch (signal) {
    case SIGINT:
      return console::ctrlc;
    case SIGTERM:
      return console::ctrlshutdown;
    case SIGHUP:
      return console::ctrlclose;
  }
  return console::ctrllogoff;
}

}  // namespace

int main() {
  // Before any thread starts, so that only the watcher thread takes these signals.
  platform::signalwatch::block({SIGINT, SIGTERM, SIGHUP});
  loginit();
  logsettingsproblems();

  if (platform::managedservice()) {
    service::main();
    return 0;
  }

  logprintf("Nuvrel search service %s\n", NV_VERSION);
  logprintf("Console mode: press Ctrl+C to stop.\n");
  logprintf("\n");
  platform::signalwatch watch;
  watch.start({SIGINT, SIGTERM, SIGHUP}, [](int s) { console::control(consoleevent(s)); });
  service::run();
  watch.stop();
  return 0;
}
