// The memory pool and the thread pool, started once for a test program whose tests read
// volumes through them (include it in one file of the program only).
#pragma once

#include <gtest/gtest.h>

#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"

namespace ntfs {

namespace {

class poolenv : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime::pool::init(4, 40);
    runtime::threadpool::init(4);
  }
  void TearDown() override { runtime::threadpool::deinit(); }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new poolenv);

}  // namespace

}  // namespace ntfs
