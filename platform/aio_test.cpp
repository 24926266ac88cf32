/*
 * Runs the aio engines against a temporary file in which each 32-bit word holds its own index, so
 * the data in a buffer shows which offset it was read from. Reads are submitted on an attached
 * handle and their packets collected from the port, matched to the reads by context pointer
 * because completion order is not fixed. Each test declares port, engine and handle in that order:
 * destruction then closes the handle before the engine goes, and the port outlives both.
 */
#include "platform/aio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace {

class aiotest : public ::testing::TestWithParam<aio::engine::kind> {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("nvaio." + std::to_string(getpid()));
    std::ofstream f(path_, std::ios::binary);
    // Word i lies at byte 4 * i, so the word at offset 1 MiB is 262144.
    for (uint32_t i = 0; i < kSize / 4; ++i) f.write(reinterpret_cast<const char*>(&i), 4);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  aio::handle open(bool direct) {
    platform::fd f;
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(platform::openread(path_, direct, f), 0);
    return aio::handle(std::move(f));
  }

  static constexpr uint32_t kSize = 8 << 20;  // 8 MiB
  std::filesystem::path path_;
};

// mmap returns page-aligned memory, which direct reads need and a plain heap allocation would not
// promise.
struct buffer {
  explicit buffer(size_t n) : size(n) {
    p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~buffer() { munmap(p, size); }
  void* p;
  size_t size;
};

TEST_P(aiotest, EveryReadCompletesOnceWithItsData) {
  platform::completionport port;
  auto engine = aio::engine::create(port, GetParam());
  // create falls back to preads silently, so without this check the uring run could pass without
  // testing a ring.
  ASSERT_EQ(engine->type(), GetParam());
  aio::handle h = open(/*direct=*/true);
  ASSERT_TRUE(engine->attach(h, 500));
  EXPECT_FALSE(engine->attach(h, 501));

  constexpr int kReads = 8;
  constexpr uint32_t kChunk = 1 << 20;
  std::vector<std::unique_ptr<buffer>> bufs;
  // Sized once up front: the engine keeps pointers to these elements while reads are in flight, so
  // the vector must not reallocate.
  std::vector<aio::overlapped> ovs(kReads + 1);
  for (int i = 0; i < kReads; ++i) {
    bufs.push_back(std::make_unique<buffer>(kChunk));
    ovs[i].offset = uint64_t(kReads - 1 - i) * kChunk;  // issue out of order
    ASSERT_EQ(aio::read(h, bufs[i]->p, kChunk, &ovs[i]), 0);
  }
  // a read wholly past the end fails, one that runs over the end is short
  bufs.push_back(std::make_unique<buffer>(kChunk));
  // Exactly at the end of the file, so no byte is read and the packet carries ENODATA instead of a
  // count.
  ovs[kReads].offset = kSize;
  ASSERT_EQ(aio::read(h, bufs[kReads]->p, kChunk, &ovs[kReads]), 0);

  std::map<void*, platform::packet> seen;
  for (int i = 0; i <= kReads; ++i) {
    platform::packet p;
    ASSERT_TRUE(port.get(p));
    EXPECT_EQ(p.key, 500u);
    EXPECT_TRUE(seen.emplace(p.context, p).second) << "delivered twice";
  }
  for (int i = 0; i < kReads; ++i) {
    const platform::packet& p = seen.at(&ovs[i]);
    EXPECT_EQ(p.error, 0);
    EXPECT_EQ(p.bytes, kChunk);
    auto* words = static_cast<uint32_t*>(bufs[i]->p);
    EXPECT_EQ(words[0], ovs[i].offset / 4);
    // The chunk's last word shows that it was filled to the end: for offset 1 MiB it is 2 MiB / 4
    // - 1 = 524287.
    EXPECT_EQ(words[kChunk / 4 - 1], (ovs[i].offset + kChunk) / 4 - 1);
  }
  EXPECT_EQ(seen.at(&ovs[kReads]).error, ENODATA);
  EXPECT_EQ(seen.at(&ovs[kReads]).bytes, 0u);
  engine->stop();
  // The handle is still open, so the call gets as far as the engine's submit, which refuses it.
  EXPECT_EQ(aio::read(h, bufs[0]->p, kChunk, &ovs[0]), ESHUTDOWN);
}

TEST_P(aiotest, ClosingTheHandleAbortsReadsInFlight) {
  platform::completionport port;
  auto engine = aio::engine::create(port, GetParam());
  aio::handle h = open(/*direct=*/false);
  ASSERT_TRUE(engine->attach(h, 500));
  constexpr int kReads = 64;
  constexpr uint32_t kChunk = 128 << 10;
  // 64 chunks of 128 KiB cover the 8 MiB file exactly, so a read that isn't aborted is always full
  // length.
  buffer buf(size_t(kReads) * kChunk);
  std::vector<aio::overlapped> ovs(kReads);
  for (int i = 0; i < kReads; ++i) {
    ovs[i].offset = uint64_t(i) * kChunk;
    ASSERT_EQ(aio::read(h, static_cast<char*>(buf.p) + size_t(i) * kChunk, kChunk, &ovs[i]), 0);
  }
  h.close();
  // Refused on the closed flag before it reaches the engine, so ovs[0] gets no second packet.
  EXPECT_EQ(aio::read(h, buf.p, kChunk, &ovs[0]), EBADF);
  engine->stop();  // every read submitted has delivered once stop returns

  std::map<void*, int> count;
  int aborted = 0;
  platform::packet p;
  // pending is checked first because get would block on an empty port.
  while (port.pending() > 0 && port.get(p)) {
    ++count[p.context];
    if (p.error == ECANCELED) {
      ++aborted;
      EXPECT_EQ(p.bytes, 0u);
    } else {
      EXPECT_EQ(p.error, 0);  // completed before the close
      EXPECT_EQ(p.bytes, kChunk);
    }
  }
  EXPECT_EQ(count.size(), size_t(kReads));
  for (auto& [ctx, n] : count) EXPECT_EQ(n, 1) << ctx;
  // Recorded, not asserted: how many reads the close catches depends on timing.
  RecordProperty("aborted", aborted);
}

TEST_P(aiotest, UnattachedHandleIsRefused) {
  platform::completionport port;
  auto engine = aio::engine::create(port, GetParam());
  aio::handle h = open(false);
  char b[16];
  aio::overlapped ov;
  EXPECT_EQ(aio::read(h, b, sizeof b, &ov), EBADF);
}

// A ring whose submission fails is given up: the read refused with it completes with EIO (once),
// reads the kernel took before still complete with their data, later reads go through preads,
// and stop returns.
TEST_F(aiotest, ARingThatFailsCompletesItsReadsAndGoesOnWithPreads) {
  platform::completionport port;
  auto engine = aio::engine::create(port, aio::engine::kind::uring);
  if (engine->type() != aio::engine::kind::uring) GTEST_SKIP() << "no io_uring here";
  aio::handle h = open(/*direct=*/false);
  ASSERT_TRUE(engine->attach(h, 7));
  constexpr int kReads = 16;
  constexpr uint32_t kChunk = 64 << 10;
  buffer buf(size_t(kReads) * kChunk);
  std::vector<aio::overlapped> ovs(kReads);
  for (int i = 0; i < kReads; ++i) {
    ovs[i].offset = uint64_t(i) * kChunk;
    // The injected error is used up by read 8's submission; read still returns 0, as the failure
    // arrives as a packet.
    if (i == kReads / 2) aio::failnextsubmit(*engine, EBADF);
    ASSERT_EQ(aio::read(h, static_cast<char*>(buf.p) + size_t(i) * kChunk, kChunk, &ovs[i]), 0);
  }
  std::map<void*, platform::packet> seen;
  platform::packet p;
  while (seen.size() < size_t(kReads) && port.get(p)) {
    EXPECT_TRUE(seen.emplace(p.context, p).second) << "a second packet for one read";
  }
  engine->stop();
  // A packet left over here would be a second delivery for some read.
  EXPECT_EQ(port.pending(), 0u);
  for (int i = 0; i < kReads; ++i) {
    const platform::packet& got = seen.at(&ovs[i]);
    if (i == kReads / 2) {
      EXPECT_EQ(got.error, EIO);
      EXPECT_EQ(got.bytes, 0u);
      continue;
    }
    EXPECT_EQ(got.error, 0) << i;
    ASSERT_EQ(got.bytes, kChunk) << i;
    const auto* words =
        reinterpret_cast<const uint32_t*>(static_cast<char*>(buf.p) + size_t(i) * kChunk);
    EXPECT_EQ(words[0], uint32_t(i) * kChunk / 4) << i;
  }
  EXPECT_EQ(aio::read(h, buf.p, kChunk, &ovs[0]), ESHUTDOWN);
}

INSTANTIATE_TEST_SUITE_P(engines, aiotest,
                         ::testing::Values(aio::engine::kind::uring, aio::engine::kind::pread),
                         [](const auto& info) {
                           return info.param == aio::engine::kind::uring ? "uring" : "pread";
                         });

TEST(completionport, CloseWakesWaitersAndFailsLaterCalls) {
  platform::completionport port;
  std::thread waiter([&] {
    platform::packet p;
    EXPECT_FALSE(port.get(p));
  });
  // Waits up to about ten seconds for the thread to block in get.
  for (int i = 0; i < 10000 && port.getwaiting() == 0; ++i) usleep(1000);
  ASSERT_EQ(port.getwaiting(), 1u);  // closing wakes a get that waits
  port.close();
  waiter.join();
  EXPECT_FALSE(port.post({}));
}

}  // namespace
