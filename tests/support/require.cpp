/*
 * Reads NV_REQUIRE_ALL anew on each call, so tests can switch it.
 */
#include "tests/support/require.h"

#include <cstdlib>
#include <cstring>

namespace require {

bool all() {
  const char* v = std::getenv("NV_REQUIRE_ALL");
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace require
