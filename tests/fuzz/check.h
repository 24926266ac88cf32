// What the fuzz targets share: a check that fails loudly (libFuzzer keeps the input of any
// abort) and the span containment every decoder promises.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

// An invariant of the code under test; a failure is a finding, not a refused input.
#define FUZZCHECK(cond)                                                             \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz {

inline bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace fuzz
