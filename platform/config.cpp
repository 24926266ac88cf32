/*
 * Turns optional stored numbers into usable settings in two steps: the read functions fetch a
 * value through dword, and the bound functions, which touch no registry, clamp it. A missing or
 * wrongly typed value arrives there as nullopt and takes the default. Nothing is kept between
 * calls.
 */
#include "platform/config.h"

#include <cstdlib>

#include "platform/registry.h"
#include "platform/thread.h"

namespace config {

poolsize boundpool(std::optional<uint32_t> min, std::optional<uint32_t> max) {
  poolsize p{20, 40};
  if (min) p.min = *min > 100 ? 100 : *min;
  if (max) {
    // Compared with the min already bounded above: stored 500 and 50 give 100 and 100. m is 0 only
    // when both are stored as 0.
    uint32_t m = *max < p.min ? p.min : *max;
    if (m > 400) m = 400;
    if (m != 0) p.max = m;
  }
  return p;
}

uint32_t boundworkers(std::optional<uint32_t> workers, uint32_t processors) {
  if (processors == 0) processors = 1;
  // Doubled in 64 bits so that a huge count cannot wrap below the cap: 8 processors give 16, 40
  // give 64.
  uint64_t n = uint64_t(processors) * 2;
  if (workers) n = *workers;
  if (n == 0) n = 1;
  if (n > 64) n = 64;
  return uint32_t(n);
}

uint32_t boundcpuseconds(std::optional<uint32_t> seconds) {
  if (!seconds) return 60;
  return *seconds > 86400 ? 86400 : *seconds;
}

uint32_t boundpoolidle(std::optional<uint32_t> seconds) {
  if (!seconds) return 2;
  return *seconds > 86400 ? 86400 : *seconds;
}

std::optional<uint32_t> dword(const char* name) {
  auto r = registry::getdword(registry::hive::localmachine, parameterskey, name);
  if (!r.exists || !r.isdword) return std::nullopt;
  return r.number;
}

poolsize readpool() {
  return boundpool(dword("min"), dword("max"));
}

uint32_t readpoolidle() {
  return boundpoolidle(dword("PoolIdleSeconds"));
}

uint32_t readworkers() {
  return boundworkers(dword("workers"), platform::processors());
}

uint32_t readcpuseconds() {
  return boundcpuseconds(dword("SearchCpuSeconds"));
}

std::string runtimedir() {
  const char* env = getenv("NUVREL_RUNDIR");
  if (env && *env) return env;
  auto v = registry::getstring(registry::hive::localmachine, parameterskey, "RuntimeDirectory");
  if (v && !v->empty()) return *v;
  return "/run/nuvrel";
}

}  // namespace config
