#include "platform/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>

#include "platform/config.h"
#include "platform/log.h"
#include "platform/registry.h"

namespace {

// The log's console sink, captured: what a thread's failure says.
class threadtest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("nvthread." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "hklm.reg")
        << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
           "\"log to console\"=\"yes\"\n";
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    loginit();
  }
  void TearDown() override {
    logclose();
    unsetenv("NUVREL_HKLM");
    // Reloaded once the variable is gone, so the fixture's setting does not linger into later
    // tests.
    registry::reload();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(threadtest, AnEscapeIsLoggedWithTheThreadsNameAndBecomesItsFailure) {
  // One case per kind of escape: bad_alloc has its own wording, runtime_error gives its what()
  // text, and an int carries no text.
  struct {
    const char* name;
    std::function<void()> body;
    const char* said;
  } cases[] = {
      {"aio reaper", [] { throw std::bad_alloc(); },
       "aio reaper: out of memory; the thread ends\n"},
      {"journal monitor", [] { throw std::runtime_error("boom"); },
       "journal monitor: boom; the thread ends\n"},
      {"index loader", [] { throw 42; }, "index loader: an unknown exception; the thread ends\n"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> failed{false};
    testing::internal::CaptureStdout();
    std::thread t = platform::startthread(c.name, c.body, [&] { failed = true; });
    // Joined before the output and the flag are read; the callback also refers to this iteration's
    // local.
    t.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
    EXPECT_TRUE(failed) << c.name;
  }
}

TEST_F(threadtest, AThreadThatReturnsIsNoFailure) {
  bool ran = false;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(platform::threadentry("worker", [&] { ran = true; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(ran);
  std::atomic<bool> failed{false};
  platform::startthread(
      "worker", [] {}, [&] { failed = true; })
      .join();
  EXPECT_FALSE(failed);
}

// A service confined to a few processors (taskset, a cpuset) sizes its pool by them, not by the
// machine's: thirty workers on two processors only take turns waking each other.
TEST_F(threadtest, TheWorkerCountFollowsTheProcessorsThisProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(platform::processors(), unsigned(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned narrowed = 0;
  uint32_t workers = 0;
  // The mask is the calling thread's: narrowed on a thread of its own, the test's stays whole.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    narrowed = platform::processors();
    workers = config::readworkers();
  }).join();
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(workers, 2u);  // two per processor when "workers" is not set
}

}  // namespace
