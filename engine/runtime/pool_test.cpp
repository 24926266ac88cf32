#include "engine/runtime/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/eventually_test.h"

namespace {

using namespace std::chrono_literals;

using platform::eventually;

TEST(pool, StartsWithMinIdleChunksAndReusesLastReturned) {
  memory::pool::init(/*min=*/20, /*max=*/40);
  EXPECT_EQ(memory::pool::idle(), 20u);
  EXPECT_EQ(memory::pool::inuse(), 0);
  void* a = memory::pool::alloc();
  void* b = memory::pool::alloc();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
  EXPECT_EQ(memory::pool::inuse(), 2);
  memory::pool::free(a);
  EXPECT_EQ(memory::pool::alloc(), a);                     // last in, first out
  static_cast<char*>(a)[memory::pool::chunksize - 1] = 1;  // the whole chunk is ours
  memory::pool::free(a);
  memory::pool::free(b);
  memory::pool::deinit();
  EXPECT_EQ(memory::pool::idle(), 0u);
}

TEST(pool, MinZeroMakesChunksOnDemandAndKeepsThem) {
  memory::pool::init(0, 40);
  EXPECT_EQ(memory::pool::idle(), 0u);
  void* a = memory::pool::alloc();
  EXPECT_NE(a, nullptr);
  memory::pool::free(a);
  EXPECT_EQ(memory::pool::idle(), 1u);
  memory::pool::deinit();
}

// Idle chunks go back to the system once none has been out for the idle time, never while one
// is out; a scan after that makes its chunks again.
TEST(pool, IdleChunksAreReleasedOnlyOnceNoneHasBeenOutForTheIdleTime) {
  memory::pool::init(/*min=*/3, /*max=*/40, /*idle=*/50ms);
  ASSERT_TRUE(eventually([] { return memory::pool::idle() == 0; }))
      << "the chunks made at start go too when no scan comes";
  void* a = memory::pool::alloc();
  void* b = memory::pool::alloc();
  memory::pool::free(a);
  std::this_thread::sleep_for(300ms);  // six times the idle time, with b out
  EXPECT_EQ(memory::pool::idle(), 1u) << "a chunk is out: the scan is still running";
  memory::pool::free(b);
  ASSERT_TRUE(eventually([] { return memory::pool::idle() == 0; }));
  void* c = memory::pool::alloc();
  ASSERT_NE(c, nullptr);
  static_cast<char*>(c)[memory::pool::chunksize - 1] = 1;
  memory::pool::free(c);
  memory::pool::deinit();
  EXPECT_EQ(memory::pool::idle(), 0u);
}

TEST(pool, ThrottleWaitsWhileMoreThanMaxAreOut) {
  memory::pool::init(0, /*max=*/1);
  void* a = memory::pool::alloc();
  void* b = memory::pool::alloc();  // one out is not more than the limit
  std::atomic<bool> got{false};
  std::thread third([&] {
    void* c = memory::pool::alloc();
    got = true;
    memory::pool::free(c);
  });
  ASSERT_TRUE(eventually([] { return memory::pool::waiting() == 1; }));
  EXPECT_FALSE(got.load());
  memory::pool::free(a);
  third.join();
  EXPECT_TRUE(got.load());
  memory::pool::free(b);
  memory::pool::deinit();
}

TEST(pool, DeinitWaitsForAnOutstandingChunk) {
  memory::pool::init(2, 40);
  void* a = memory::pool::alloc();
  std::atomic<bool> done{false};
  std::thread teardown([&] {
    memory::pool::deinit();
    done = true;
  });
  ASSERT_TRUE(eventually([] { return memory::pool::waiting() == 1; }));
  EXPECT_FALSE(done.load());
  memory::pool::free(a);
  teardown.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(memory::pool::idle(), 0u);
}

}  // namespace
