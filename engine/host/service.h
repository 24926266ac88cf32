// nvengine's lifecycle: service or console mode, single instance, the start-up and teardown
// sequences around the RPC listen.
#pragma once

#include <cstdint>
#include <functional>

namespace host {

// Service states, numbered as service managers number them.
enum state : uint32_t {
  stopped = 1,
  startpending = 2,
  stoppending = 3,
  running = 4,
};

// The status last reported, for logs and tests.
struct status {
  uint32_t state = 0;
  uint32_t exitcode = 0;
  uint32_t waithint = 0;
  uint32_t checkpoint = 0;
  uint32_t controlsaccepted = 0;
};

// Records the state (check point rule: 0 for running and stopped, otherwise the next count)
// and tells the service manager. Service mode only.
void report(uint32_t state, uint32_t exitcode, uint32_t waithint);
status current();

// Exit status of a start that failed (the reason is logged and on standard error).
inline constexpr int exitfailure = 1;

// Service mode: reports start pending, runs run() and reports running once the socket is
// bound, waits for the stop control, reports stopped. A start that fails reports its reason
// and errno instead of running. Returns the exit status.
int main();
// The stop control (SIGTERM under the service manager); other controls are ignored.
void control(uint32_t code);
inline constexpr uint32_t controlstop = 1;

// The body shared by both modes: makes sure of the runtime folder, takes the single-instance
// lock (returns 0 at once if another instance holds it), runs init(), binds the socket, calls
// serving, serves until the listen is stopped, tears down in order. Returns 0, or exitfailure
// when the runtime folder, the lock or the socket could not be had or the listen ended
// without a stop control; the reason is logged, written to standard error and, under the
// service manager, sent as its status with the errno.
int run(const std::function<void()>& serving = {});
// The start-up sequence: a step that fails leaves the service up without what it makes, and
// says so in the log.
void init();

namespace console {
// Console events: interrupt, break, close, shutdown stop the listening (true); others false.
enum event : uint32_t { ctrlc = 0, ctrlbreak = 1, ctrlclose = 2, ctrllogoff = 5, ctrlshutdown = 6 };
bool control(uint32_t event);
}  // namespace console

}  // namespace host
