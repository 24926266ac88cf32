/*
 * Tables of stored values and expected results drive the pure bound functions, so the tests need
 * no registry. An empty optional stands for a setting that is absent or of the wrong type.
 */
#include "platform/config.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using std::nullopt;

// The row {20, 10} shows max raised to min, while {0, 0} shows that only a final max of zero falls
// back to 40.
TEST(config, PoolBounds) {
  struct {
    std::optional<uint32_t> min, max;
    uint32_t wantmin, wantmax;
  } cases[] = {
      {nullopt, nullopt, 20, 40},
      {150, nullopt, 100, 40},
      {20, 10, 20, 20},
      {nullopt, 10, 20, 20},
      {nullopt, 1000, 20, 400},
      {0, 0, 0, 40},
      {0, nullopt, 0, 40},
      {100, 1000, 100, 400},
      {0xFFFFFFFF, 0xFFFFFFFF, 100, 400},
      {5, 6, 5, 6},
  };
  for (const auto& c : cases) {
    auto p = config::boundpool(c.min, c.max);
    // An absent value prints as 4294967295, the same as a stored 0xFFFFFFFF.
    EXPECT_EQ(p.min, c.wantmin) << c.min.value_or(-1) << "," << c.max.value_or(-1);
    EXPECT_EQ(p.max, c.wantmax) << c.min.value_or(-1) << "," << c.max.value_or(-1);
  }
}

// A stored count replaces the processor rule: 1 on 64 processors stays 1.
TEST(config, WorkerBounds) {
  struct {
    std::optional<uint32_t> workers;
    uint32_t processors, want;
  } cases[] = {
      {0, 8, 1},   {100, 8, 64}, {nullopt, 8, 16}, {nullopt, 48, 64},   {nullopt, 0, 2},
      {64, 1, 64}, {65, 1, 64},  {1, 64, 1},       {0xFFFFFFFF, 2, 64}, {nullopt, 0x80000000, 64},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::boundworkers(c.workers, c.processors), c.want)
        << c.workers.value_or(-1) << " on " << c.processors;
}

// The CPU time a search may spend: a minute when unset, 0 for no bound, at most a day.
TEST(config, CpuSecondsBounds) {
  // Hides std::nullopt in this test; the first row copies this empty optional.
  const std::optional<uint32_t> nullopt;
  struct {
    std::optional<uint32_t> seconds;
    uint32_t want;
  } cases[] = {{nullopt, 60}, {0, 0}, {1, 1}, {86400, 86400}, {86401, 86400}, {0xFFFFFFFF, 86400}};
  for (const auto& c : cases)
    EXPECT_EQ(config::boundcpuseconds(c.seconds), c.want) << c.seconds.value_or(-1);
}

}  // namespace
