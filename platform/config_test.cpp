#include "platform/config.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using std::nullopt;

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
    EXPECT_EQ(p.min, c.wantmin) << c.min.value_or(-1) << "," << c.max.value_or(-1);
    EXPECT_EQ(p.max, c.wantmax) << c.min.value_or(-1) << "," << c.max.value_or(-1);
  }
}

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

}  // namespace
