#include "engine/runtime/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/eventually_test.h"

namespace runtime {

namespace {

using namespace std::chrono_literals;

using platform::eventually;

TEST(pool, StartsWithMinIdleChunksAndReusesLastReturned) {
  runtime::pool::init(/*min=*/20, /*max=*/40);
  EXPECT_EQ(runtime::pool::idle(), 20u);
  EXPECT_EQ(runtime::pool::inuse(), 0);
  void* a = runtime::pool::alloc();
  void* b = runtime::pool::alloc();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
  EXPECT_EQ(runtime::pool::inuse(), 2);
  runtime::pool::free(a);
  EXPECT_EQ(runtime::pool::alloc(), a);                     // last in, first out
  static_cast<char*>(a)[runtime::pool::chunksize - 1] = 1;  // the whole chunk is ours
  runtime::pool::free(a);
  runtime::pool::free(b);
  runtime::pool::deinit();
  EXPECT_EQ(runtime::pool::idle(), 0u);
}

TEST(pool, MinZeroMakesChunksOnDemandAndKeepsThem) {
  runtime::pool::init(0, 40);
  EXPECT_EQ(runtime::pool::idle(), 0u);
  void* a = runtime::pool::alloc();
  EXPECT_NE(a, nullptr);
  runtime::pool::free(a);
  EXPECT_EQ(runtime::pool::idle(), 1u);
  runtime::pool::deinit();
}

// Idle chunks go back to the system once none has been out for the idle time, never while one
// is out; a scan after that makes its chunks again.
TEST(pool, IdleChunksAreReleasedOnlyOnceNoneHasBeenOutForTheIdleTime) {
  runtime::pool::init(/*min=*/3, /*max=*/40, /*idle=*/50ms);
  ASSERT_TRUE(eventually([] { return runtime::pool::idle() == 0; }))
      << "the chunks made at start go too when no scan comes";
  void* a = runtime::pool::alloc();
  void* b = runtime::pool::alloc();
  runtime::pool::free(a);
  std::this_thread::sleep_for(300ms);  // six times the idle time, with b out
  EXPECT_EQ(runtime::pool::idle(), 1u) << "a chunk is out: the scan is still running";
  runtime::pool::free(b);
  ASSERT_TRUE(eventually([] { return runtime::pool::idle() == 0; }));
  void* c = runtime::pool::alloc();
  ASSERT_NE(c, nullptr);
  static_cast<char*>(c)[runtime::pool::chunksize - 1] = 1;
  runtime::pool::free(c);
  runtime::pool::deinit();
  EXPECT_EQ(runtime::pool::idle(), 0u);
}

TEST(pool, ThrottleWaitsWhileMoreThanMaxAreOut) {
  runtime::pool::init(0, /*max=*/1);
  void* a = runtime::pool::alloc();
  void* b = runtime::pool::alloc();  // one out is not more than the limit
  std::atomic<bool> got{false};
  std::thread third([&] {
    void* c = runtime::pool::alloc();
    got = true;
    runtime::pool::free(c);
  });
  ASSERT_TRUE(eventually([] { return runtime::pool::waiting() == 1; }));
  EXPECT_FALSE(got.load());
  runtime::pool::free(a);
  third.join();
  EXPECT_TRUE(got.load());
  runtime::pool::free(b);
  runtime::pool::deinit();
}

TEST(pool, DeinitWaitsForAnOutstandingChunk) {
  runtime::pool::init(2, 40);
  void* a = runtime::pool::alloc();
  std::atomic<bool> done{false};
  std::thread teardown([&] {
    runtime::pool::deinit();
    done = true;
  });
  ASSERT_TRUE(eventually([] { return runtime::pool::waiting() == 1; }));
  EXPECT_FALSE(done.load());
  runtime::pool::free(a);
  teardown.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(runtime::pool::idle(), 0u);
}

}  // namespace

}  // namespace runtime
