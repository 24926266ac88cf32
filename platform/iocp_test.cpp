#include "platform/iocp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/eventually_test.h"

using namespace std::chrono_literals;
using platform::completionport;
using platform::packet;

namespace {

using platform::eventually;

packet numbered(uintptr_t key) {
  return packet{0, key, nullptr, 0};
}

}  // namespace

// Batches taken by getmany and packets queued by postmany keep the order they were posted in,
// whichever way they arrived.
TEST(iocp, GetManyAndPostManyKeepOrder) {
  completionport port;
  ASSERT_TRUE(port.post(numbered(1)));
  const packet more[] = {numbered(2), numbered(3), numbered(4), numbered(5)};
  ASSERT_TRUE(port.postmany(more));
  ASSERT_TRUE(port.postmany({}));  // nothing to queue is fine
  ASSERT_TRUE(port.post(numbered(6)));

  packet got[4];
  std::vector<uintptr_t> keys;
  for (size_t n; keys.size() < 6 && (n = port.getmany(got, 4)) > 0;)
    for (size_t i = 0; i < n; ++i) keys.push_back(got[i].key);
  EXPECT_EQ(keys, (std::vector<uintptr_t>{1, 2, 3, 4, 5, 6}));

  // A closed port takes none of them.
  port.close();
  EXPECT_FALSE(port.postmany(more));
  EXPECT_EQ(port.getmany(got, 4), 0u);
}

// A producer over the limit waits until the consumer has taken the queue down to half of it;
// closing the port releases a waiting producer with failure.
TEST(iocp, WaitRoomHoldsTheProducerUntilDrained) {
  completionport port;
  for (uintptr_t k = 0; k < 8; ++k) port.post(numbered(k));
  EXPECT_TRUE(port.waitroom(9));  // below the limit: at once

  std::atomic<bool> through{false};
  std::thread producer([&] {
    EXPECT_TRUE(port.waitroom(8));
    through = true;
  });
  ASSERT_TRUE(eventually([&] { return port.roomwaiting() == 1; }));
  EXPECT_FALSE(through.load());
  packet p;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(port.get(p));  // 5 left: still above 4
  // Nothing may happen now, so there is no signal to wait for: a short pause gives a producer
  // woken too early the time to come through.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(through.load());
  ASSERT_TRUE(port.get(p));  // 4 left
  producer.join();
  EXPECT_TRUE(through.load());

  std::thread blocked([&] { EXPECT_FALSE(port.waitroom(2)); });
  ASSERT_TRUE(eventually([&] { return port.roomwaiting() == 1; }));  // closing wakes a waiter
  port.close();
  blocked.join();
}

// The same by bytes: a few large packets hold a producer back however few they are.
TEST(iocp, WaitRoomCountsBytesToo) {
  completionport port;
  for (uintptr_t k = 0; k < 3; ++k) port.post({1000, k, nullptr, 0});
  EXPECT_EQ(port.pendingbytes(), 3000u);
  EXPECT_TRUE(port.waitroom(100, 3001));  // below both limits: at once

  std::atomic<bool> through{false};
  std::thread producer([&] {
    EXPECT_TRUE(port.waitroom(100, 2500));
    through = true;
  });
  ASSERT_TRUE(eventually([&] { return port.roomwaiting() == 1; }));
  EXPECT_FALSE(through.load());
  packet got[2];
  ASSERT_EQ(port.getmany(got, 1), 1u);  // 2000 left: above half of 2500
  std::this_thread::sleep_for(20ms);    // as above: a pause for a wrong wake-up to show
  EXPECT_FALSE(through.load());
  ASSERT_EQ(port.getmany(got, 1), 1u);  // 1000 left
  producer.join();
  EXPECT_TRUE(through.load());
  EXPECT_EQ(port.pendingbytes(), 1000u);
}
