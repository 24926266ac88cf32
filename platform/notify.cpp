// The service manager's side of the process, apart from the rest so that a client that only
// watches signals does not load libsystemd.
#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "platform/process.h"

namespace platform {

bool managedservice() {
  const char* s = getenv("NOTIFY_SOCKET");
  return s && *s;
}

bool notify(const std::string& state) {
  return sd_notify(0, state.c_str()) > 0;
}

}  // namespace platform
