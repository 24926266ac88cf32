/*
 * Asks the kernel how many processors are usable, and turns whatever a thread's function throws
 * into a log line and a false result.
 */
#include "platform/thread.h"

#include <sched.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "platform/log.h"

namespace platform {

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so the count follows that thread's own mask; the call fails
  // where the kernel's mask outgrows cpu_set_t.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which cast to unsigned would be a huge count.
  return online > 0 ? unsigned(online) : 1;
}

bool threadentry(const char* name, const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base, which would otherwise take it.
    logprintf("%s: out of memory; the thread ends\n", name);
  } catch (const std::exception& e) {
    logprintf("%s: %s; the thread ends\n", name, e.what());
  } catch (...) {
    logprintf("%s: an unknown exception; the thread ends\n", name);
  }
  return false;
}

}  // namespace platform
