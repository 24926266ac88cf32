#include "engine/runtime/threadpool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace runtime {

namespace {

using namespace std::chrono_literals;

TEST(threadpool, StartsUpToSixtyFourWorkers) {
  {
    const status refused = runtime::threadpool::init(65);
    EXPECT_EQ(refused.code(), statuscode::badargument);
    EXPECT_EQ(refused.message(), "at most 64 pool workers, not 65");
  }
  EXPECT_EQ(runtime::threadpool::workers(), 0u);
  ASSERT_TRUE(runtime::threadpool::init(64).ok());
  EXPECT_EQ(runtime::threadpool::workers(), 64u);
  auto start = std::chrono::steady_clock::now();
  runtime::threadpool::deinit();
  EXPECT_EQ(runtime::threadpool::workers(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // idle workers stop at once
}

// A read's context as an issuer would make it: records what its routine saw.
struct testread : runtime::threadpool::completioncontext {
  void* buf = nullptr;
  uint32_t bytes = 0;
  uint32_t aborted = 0;
  std::atomic<int>* calls = nullptr;
  std::atomic<int>* remaining = nullptr;
};

void onread(uint32_t bytes, uintptr_t key, runtime::threadpool::completioncontext* ctx,
            uint32_t aborted) {
  auto* r = static_cast<testread*>(ctx);
  EXPECT_EQ(key, runtime::threadpool::volumekey);
  EXPECT_NE(r->threadid, 0u);
  r->bytes = bytes;
  r->aborted = aborted;
  r->calls->fetch_add(1);
  r->remaining->fetch_sub(1);
}

// The engines: the ring, the pread threads alone (no ring), and the ring's pool with the handle
// attached as served from memory (its reads go to the pool's copying threads).
enum class engines { uring, pread, copies };

class threadpoolreads : public ::testing::TestWithParam<engines> {
 protected:
  bool frommemory() const { return GetParam() == engines::copies; }
  void SetUp() override {
    if (GetParam() == engines::pread) setenv("NUVREL_NOURING", "1", 1);
    path_ = std::filesystem::temp_directory_path() / ("nvtp." + std::to_string(getpid()));
    std::ofstream f(path_, std::ios::binary);
    for (uint32_t i = 0; i < kSize / 4; ++i) f.write(reinterpret_cast<const char*>(&i), 4);
    f.close();
    ASSERT_TRUE(runtime::threadpool::init(4).ok());
    mem_ = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  void TearDown() override {
    runtime::threadpool::deinit();
    unsetenv("NUVREL_NOURING");
    munmap(mem_, kSize);
    std::filesystem::remove(path_);
  }
  static constexpr uint32_t kSize = 16 << 20;
  static constexpr uint32_t kChunk = 1 << 20;
  std::filesystem::path path_;
  void* mem_ = nullptr;
};

TEST_P(threadpoolreads, ReadsReachTheirRoutineOnceWithData) {
  platform::fd f;
  ASSERT_EQ(platform::openread(path_, true, f), 0);
  aio::handle h(std::move(f));
  ASSERT_TRUE(runtime::threadpool::atach(h, frommemory()).ok());
  constexpr int kReads = kSize / kChunk;
  std::vector<testread> reads(kReads);
  std::atomic<int> calls{0}, remaining{kReads};
  for (int i = 0; i < kReads; ++i) {
    reads[i].ov.offset = uint64_t(i) * kChunk;
    reads[i].fn = onread;
    reads[i].buf = static_cast<char*>(mem_) + size_t(i) * kChunk;
    reads[i].calls = &calls;
    reads[i].remaining = &remaining;
    ASSERT_TRUE(runtime::threadpool::read(h, reads[i].buf, kChunk, &reads[i]).ok());
  }
  while (remaining.load() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls.load(), kReads);
  for (int i = 0; i < kReads; ++i) {
    EXPECT_EQ(reads[i].aborted, 0u);
    EXPECT_EQ(reads[i].bytes, kChunk);
    EXPECT_EQ(static_cast<uint32_t*>(reads[i].buf)[0], reads[i].ov.offset / 4);
  }
}

TEST_P(threadpoolreads, ClosingTheHandleDeliversEachReadOnce) {
  platform::fd f;
  ASSERT_EQ(platform::openread(path_, false, f), 0);
  std::atomic<int> calls{0};
  constexpr int kReads = 256;
  constexpr uint32_t kPiece = kSize / kReads;
  std::vector<testread> reads(kReads);
  std::atomic<int> remaining{kReads};
  {
    aio::handle h(std::move(f));
    ASSERT_TRUE(runtime::threadpool::atach(h, frommemory()).ok());
    for (int i = 0; i < kReads; ++i) {
      reads[i].ov.offset = uint64_t(i) * kPiece;
      reads[i].fn = onread;
      reads[i].calls = &calls;
      reads[i].remaining = &remaining;
      ASSERT_TRUE(runtime::threadpool::read(h, static_cast<char*>(mem_) + size_t(i) * kPiece,
                                            kPiece, &reads[i])
                      .ok());
    }
  }                               // closed here with reads in flight
  runtime::threadpool::deinit();  // runs every routine still queued before the workers stop
  EXPECT_EQ(calls.load(), kReads);
  for (const auto& r : reads) {
    if (r.aborted)
      EXPECT_EQ(r.bytes, 0u);
    else
      EXPECT_EQ(r.bytes, kPiece);
  }
  ASSERT_TRUE(runtime::threadpool::init(4).ok());  // for TearDown
}

INSTANTIATE_TEST_SUITE_P(engines, threadpoolreads,
                         ::testing::Values(engines::uring, engines::pread, engines::copies),
                         [](const auto& info) {
                           return info.param == engines::uring   ? "uring"
                                  : info.param == engines::pread ? "pread"
                                                                 : "copies";
                         });

// A routine that holds its worker until the test lets it go, saying when it started and ended.
struct stuckstate {
  std::atomic<bool> started{false}, release{false}, ended{false};
};
stuckstate stuck;

void stuckroutine(uint32_t, uintptr_t, runtime::threadpool::completioncontext*, uint32_t) {
  stuck.started = true;
  stuck.started.notify_all();
  stuck.release.wait(false);
  stuck.ended = true;
  stuck.ended.notify_all();
}

// Threads of this process now.
size_t threadcount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(threadpool, DeinitGivesUpOnAStuckWorkerAndStillCloses) {
  auto path = std::filesystem::temp_directory_path() / ("nvstuck." + std::to_string(getpid()));
  std::ofstream(path) << "some bytes to read";
  platform::fd f;
  ASSERT_EQ(platform::openread(path, false, f), 0);
  std::filesystem::remove(path);
  stuck.started = stuck.release = stuck.ended = false;
  // A sanitizer's own thread is none of the pool's: ThreadSanitizer starts one with the first
  // thread a process makes, so that one is made (and ended) before the count.
  // A joined thread can still be listed in /proc for a moment while the kernel ends it: the
  // count waits until it is gone.
  pid_t made = 0;
  std::thread([&made] { made = gettid(); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(made);
  for (int i = 0; i < 10000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(1ms);
  const size_t before = threadcount();
  ASSERT_TRUE(runtime::threadpool::init(2).ok());
  aio::handle h(std::move(f));
  ASSERT_TRUE(runtime::threadpool::atach(h).ok());
  static runtime::threadpool::completioncontext ctx;
  ctx.fn = stuckroutine;
  static char buf[512];
  ASSERT_TRUE(runtime::threadpool::read(h, buf, sizeof buf, &ctx).ok());
  stuck.started.wait(false);  // a worker took it
  h.close();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime::threadpool::deinit(/*wait=*/100ms).code(), statuscode::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(stuck.ended.load());  // it gave up on the worker, not waited for it
  stuck.release = true;
  stuck.release.notify_all();
  stuck.ended.wait(false);
  // The stuck worker ends at its next dequeue, on the closed port: no thread of the pool is
  // left running into the next test.
  for (int i = 0; i < 10000 && threadcount() != before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threadcount(), before);
}

// A completion routine that throws (memory above all) fails its own read only: the one worker
// goes on to the next read, and the process lives.
TEST(threadpool, AThrowingRoutineFailsOnlyItsRead) {
  auto path = std::filesystem::temp_directory_path() / ("nvthrow." + std::to_string(getpid()));
  std::ofstream(path) << "some bytes to read";
  platform::fd f;
  ASSERT_EQ(platform::openread(path, false, f), 0);
  std::filesystem::remove(path);
  ASSERT_TRUE(runtime::threadpool::init(1).ok());
  aio::handle h(std::move(f));
  ASSERT_TRUE(runtime::threadpool::atach(h).ok());
  static std::promise<void> last;
  last = std::promise<void>();  // a fresh one each run (--gtest_repeat)
  static runtime::threadpool::completioncontext reads[3];
  reads[0].fn = [](uint32_t, uintptr_t, runtime::threadpool::completioncontext*, uint32_t) {
    throw std::bad_alloc();
  };
  reads[1].fn = [](uint32_t, uintptr_t, runtime::threadpool::completioncontext*, uint32_t) {
    throw std::runtime_error("broken");
  };
  reads[2].fn = [](uint32_t, uintptr_t, runtime::threadpool::completioncontext*, uint32_t) {
    last.set_value();
  };
  static char buf[3][512];
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(runtime::threadpool::read(h, buf[i], sizeof buf[i], &reads[i]).ok());
  // Generous: only a worker that died would miss it.
  EXPECT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(runtime::threadpool::workers(), 1u);
  h.close();
  runtime::threadpool::deinit();
}

// One caller's reads hold every worker, with more of them waiting: another caller's read
// still runs (on the spare), and the held caller's own reads then all run.
TEST(threadpool, AnotherCallersReadRunsWhileOneCallerHoldsEveryWorker) {
  ASSERT_TRUE(runtime::threadpool::init(2).ok());
  struct held : runtime::threadpool::completioncontext {
    std::shared_future<void> release;
    std::atomic<int>* started = nullptr;
    std::atomic<int>* done = nullptr;
  };
  std::promise<void> open;
  std::shared_future<void> release = open.get_future().share();
  std::atomic<int> started{0}, done{0};
  std::vector<held> heavy(6);
  for (held& h : heavy) {
    h.caller = 1;
    h.release = release;
    h.started = &started;
    h.done = &done;
    h.fn = [](uint32_t, uintptr_t, runtime::threadpool::completioncontext* c, uint32_t) {
      auto* h = static_cast<held*>(c);
      ++*h->started;
      h->release.wait();
      ++*h->done;
    };
    ASSERT_TRUE(runtime::threadpool::post(&h).ok());
  }
  // both workers hold one of caller 1's reads; the spare takes none of a caller already running
  const auto give = std::chrono::steady_clock::now() + 30s;
  while (started.load() < 2 && std::chrono::steady_clock::now() < give) std::this_thread::yield();
  ASSERT_EQ(started.load(), 2);
  static std::promise<void> ran;
  ran = std::promise<void>();  // a fresh one each run (--gtest_repeat)
  static runtime::threadpool::completioncontext light;
  light.caller = 2;
  light.fn = [](uint32_t, uintptr_t, runtime::threadpool::completioncontext*, uint32_t) {
    ran.set_value();
  };
  ASSERT_TRUE(runtime::threadpool::post(&light).ok());
  // Generous: only a pool that made caller 2 wait for caller 1 would miss it.
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(done.load(), 0);
  open.set_value();
  runtime::threadpool::deinit();
  EXPECT_EQ(done.load(), 6);
}

TEST(iocp, MessagesComeBackInOrderAndCloseEndsGet) {
  auto port = runtime::iocp::create();
  ASSERT_TRUE(port);
  int a, b;
  ASSERT_TRUE(runtime::iocp::post(*port, 1, 10, &a));
  ASSERT_TRUE(runtime::iocp::post(*port, 2, 20, &b));
  uint32_t bytes;
  uintptr_t key;
  void* ctx;
  ASSERT_TRUE(runtime::iocp::get(*port, &bytes, &key, &ctx));
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(ctx, &a);
  ASSERT_TRUE(runtime::iocp::get(*port, &bytes, &key, &ctx));
  EXPECT_EQ(ctx, &b);
  port->close();
  EXPECT_FALSE(runtime::iocp::get(*port, &bytes, &key, &ctx));
  EXPECT_FALSE(runtime::iocp::post(*port, 1, 1, nullptr));
}

}  // namespace

}  // namespace runtime
