// Many enumerations at once through the real memory pool, thread pool and overlapped reads of an
// image file: however small the pool and however many searches, they all finish.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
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

// A slow parse: a millisecond a file.
void countslowly(platform::completionport* port, uint64_t serial, int64_t entry, int64_t parent,
                 int64_t time, int32_t at, std::u16string_view path, int64_t size) {
  std::this_thread::sleep_for(1ms);
  count(port, serial, entry, parent, time, at, path, size);
}

// An image whose $MFT takes several pool chunks (and so several reads per search), with files
// spread over all of it.
memvol::shape imageshape() {
  memvol::shape s;
  s.totalclusters = 2048;          // 8 MiB
  s.mft = {{800, 4}, {600, 900}};  // 5.5 MiB of records in two runs
  return s;
}

// A larger one: 16 MiB of records in one run, files spread over all of it.
memvol::shape longshape() {
  memvol::shape s;
  s.totalclusters = 8192;
  s.mft = {{4096, 4}};
  return s;
}

std::string makeimage(int files, const memvol::shape& shape = imageshape(), int apart = 13) {
  memvol::memvolume m(shape);
  for (int i = 0; i < files; ++i)
    m.put(uint64_t(24 + i * apart),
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

// In a process of its own: one slow search holds every chunk the pool allows, and another
// caller asks for one. Exit code 0 when that caller got its chunk while the search was still
// reading (its chunks go back to the pool as their parses end, rather than carrying the search's
// next reads while anyone waits) and the search still reported every file.
int waitingcaller(const std::string& image, int64_t expected) {
  runtime::pool::init(0, 3);  // 4 chunks out at most: the search's 4 reads ahead
  if (!runtime::threadpool::init(4).ok()) return 3;
  int rc = 0;
  {
    volumeptr r = opensource(image).reader;
    if (!r) return 4;
    const ntfsgeometry g = memvol::memvolume(longshape()).geometry;
    std::thread search([&] {
      ntfsvolume v(g, r.get(), u"C:");
      v.load();
      findrequest q;
      q.entrycallback = countslowly;
      ntfs::findfiles(v, nullptr, q);
    });
    while (runtime::pool::inuse() < 4) std::this_thread::sleep_for(1ms);
    void* mine = runtime::pool::alloc();
    const int64_t seen = reported.load();
    runtime::pool::free(mine);
    search.join();
    if (!mine)
      rc = 5;
    else if (seen >= expected / 2)
      rc = 6;  // the caller waited for the search to run out of reads
    else if (reported.load() != expected)
      rc = 7;
  }
  runtime::threadpool::deinit();
  runtime::pool::deinit();
  return rc;
}

// Runs body in a child process, failing the test when it stalls past a minute.
int inchild(const std::function<int()>& body, const std::string& what) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << what << " stalled";
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(concurrency, ACallerWaitingForAChunkGetsOneBeforeASlowSearchEnds) {
  constexpr int placed = 400;
  std::string image = makeimage(placed, longshape(), 40);
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(inchild([&] { return waitingcaller(image, placed); }, "the waiting caller"), 0);
  unlink(image.c_str());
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
    const std::string what =
        std::to_string(r.searches) + " searches with max " + std::to_string(r.max);
    EXPECT_EQ(inchild([&] { return scenario(image, r.searches, r.max, placed); }, what), 0) << what;
  }
  unlink(image.c_str());
}

}  // namespace

}  // namespace ntfs
