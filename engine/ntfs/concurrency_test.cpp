// Many enumerations at once through the real memory pool, thread pool and overlapped reads of an
// image file: however small the pool and however many searches, they all finish.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/ntfs/memvolume_test.h"
#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"

namespace ntfs {

namespace {

using namespace std::chrono_literals;

std::atomic<int64_t> reported{0};

void count(platform::completionport*, uint64_t, int64_t, int64_t, int64_t, int32_t,
           std::u16string_view, int64_t) {
  reported.fetch_add(1);
}

// An image whose $MFT takes several pool chunks (and so several reads per search), with files
// spread over all of it.
memvol::shape imageshape() {
  memvol::shape s;
  s.totalclusters = 2048;          // 8 MiB
  s.mft = {{800, 4}, {600, 900}};  // 5.5 MiB of records in two runs
  return s;
}

std::string makeimage(int files) {
  memvol::memvolume m(imageshape());
  for (int i = 0; i < files; ++i)
    m.put(uint64_t(24 + i * 13),
          memvol::named(5, u"f" + std::u16string(1, char16_t(u'a' + i % 26))).finish());
  char name[] = "/tmp/nvconcurrent.XXXXXX";
  int f = mkstemp(name);
  if (f < 0) return "";
  const auto& image = m.reader.image;
  bool ok = write(f, image.data(), image.size()) == ssize_t(image.size());
  close(f);
  return ok ? name : "";
}

// The scenario, in a process of its own so that a stall can be ended from outside: searches
// concurrent enumerations of the image with a pool of max chunks. Exit code 0 when every one
// reported every file.
int scenario(const std::string& image, int searches, uint32_t max, int64_t expected) {
  runtime::pool::init(0, max);
  if (!runtime::threadpool::init(4).ok()) return 3;
  std::atomic<int> right{0};
  {
    volumeptr r = opensource(image).reader;
    if (!r) return 4;
    const ntfsgeometry g = memvol::memvolume(imageshape()).geometry;
    std::vector<std::thread> threads;
    for (int i = 0; i < searches; ++i)
      threads.emplace_back([&] {
        ntfsvolume v(g, r.get(), u"C:");
        v.load();
        findrequest q;
        q.entrycallback = count;
        ntfs::findfiles(v, nullptr, q);
        right.fetch_add(1);
      });
    for (auto& t : threads) t.join();
  }
  runtime::threadpool::deinit();
  runtime::pool::deinit();
  if (right.load() != searches) return 5;
  return reported.load() == expected * searches ? 0 : 6;
}

TEST(concurrency, ManySearchesOnASmallPoolAllFinish) {
  constexpr int placed = 400;
  std::string image = makeimage(placed);
  ASSERT_FALSE(image.empty());
  struct {
    int searches;
    uint32_t max;
  } rows[] = {{12, 1}, {24, 4}, {60, 40}};
  for (const auto& r : rows) {
    pid_t pid = fork();
    if (pid == 0) _exit(scenario(image, r.searches, r.max, placed));
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << r.searches << " searches with max " << r.max << " stalled";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << r.searches << "/" << r.max;
    }
  }
  unlink(image.c_str());
}

}  // namespace

}  // namespace ntfs
