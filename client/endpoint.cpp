/*
 * Builds the socket path under the runtime directory and, when NUVREL_RUNDIR is unset or empty,
 * tells a caller who asks about the first settings problem.
 */
#include "client/endpoint.h"

#include <cstdlib>
#include <vector>

#include "platform/config.h"
#include "platform/registry.h"

namespace client::endpoint {

std::string locate(std::optional<settingsproblem>* problem) {
  std::string socket = config::runtimedir() + "/NVS";
  // Cleared before the early return, so a reused optional cannot keep an old problem.
  if (problem) problem->reset();
  const char* rundir = getenv("NUVREL_RUNDIR");
  if (rundir && *rundir) return socket;  // the settings file was not read
  const auto h = registry::hive::localmachine;
  std::vector<registry::problem> problems = registry::problems(h);
  // A problem does not change the returned path.
  if (problem && !problems.empty())
    *problem = settingsproblem{registry::path(h), problems.front().line, problems.front().what};
  return socket;
}

}  // namespace client::endpoint
