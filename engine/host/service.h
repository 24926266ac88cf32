// nvengine's lifecycle: service or console mode, single instance, the start-up and teardown
// sequences around the RPC listen.
#pragma once

#include <cstdint>

namespace service {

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

// Service mode: reports start pending then running, runs run(), waits for the stop control,
// reports stopped.
void main();
// The stop control (SIGTERM under the service manager); other controls are ignored.
void control(uint32_t code);
inline constexpr uint32_t controlstop = 1;

// The body shared by both modes: takes the single-instance lock (returns at once if another
// instance holds it), runs init(), serves until the listen is stopped, tears down in order.
void run();
// The start-up sequence; always returns 0.
int init();

}  // namespace service

namespace console {
// Console events: interrupt, break, close, shutdown stop the listening (true); others false.
enum event : uint32_t { ctrlc = 0, ctrlbreak = 1, ctrlclose = 2, ctrllogoff = 5, ctrlshutdown = 6 };
bool control(uint32_t event);
}  // namespace console
