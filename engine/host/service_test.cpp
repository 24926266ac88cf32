// The service run in this process as nvengine runs it (host::run: runtime folder, lock,
// start-up, socket, listen, teardown) on the fixture images, reached through a real socket
// with the client stub: the results the procedures answer, drive resynchronisation while
// searches run, and a listen that ends on its own.
#include "engine/host/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "rpc/searchservice.h"
#include "rpc/server.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t mib = 1024 * 1024;
// fixture-1k's data/large.bin (record 142): 2 MiB from cluster 2550.
constexpr uint64_t largeat = 2550 * 1024;

// A settings file and runtime folder of the test's own; gone with the object.
class settings {
 public:
  explicit settings(const std::map<std::string, std::string>& drives, const std::string& extra = "")
      : dir_(fs::temp_directory_path() /
             ("nvhost." + std::to_string(getpid()) + "." + std::to_string(count_++))) {
    fs::create_directories(dir_);
    std::ofstream reg(dir_ / "hklm.reg");
    reg << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
        << extra << "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n";
    for (const auto& [letter, source] : drives) reg << '"' << letter << "\"=\"" << source << "\"\n";
    reg.close();
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    setenv("NUVREL_RUNDIR", (dir_ / "run").c_str(), 1);
    registry::reload();
  }
  ~settings() {
    unsetenv("NUVREL_HKLM");
    unsetenv("NUVREL_RUNDIR");
    registry::reload();
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }
  std::string endpoint() const { return (dir_ / "run" / "NVS").string(); }

 private:
  static inline int count_ = 0;
  fs::path dir_;
};

// host::run on a thread of its own, serving once it has bound its socket; stopped as the
// console's interrupt stops it.
class runningservice {
 public:
  runningservice() {
    rpc::server::reset();  // a stop of an earlier run in this process must not end this one
    loginit();             // as the program's entry does, from the settings
    std::promise<void> serving;
    std::future<void> served = serving.get_future();
    thread_ = std::thread([this, &serving] { code_ = host::run([&] { serving.set_value(); }); });
    ok_ = served.wait_for(60s) == std::future_status::ready;
  }
  ~runningservice() { stop(); }
  bool ok() const { return ok_; }
  // Stops the listen; run()'s exit status.
  int stop() {
    if (thread_.joinable()) {
      host::console::control(host::console::ctrlc);
      thread_.join();
    }
    return code_;
  }

 private:
  std::thread thread_;
  int code_ = -1;
  bool ok_ = false;
};

// Counts what a call sent back; for searches, the size of each file found by name.
struct tally : searchservice::routines {
  bool onresult(const searchservice::result& r) override {
    if (searchservice::isend(r)) {
      ++ends;
    } else if (!searchservice::isprogress(r)) {
      std::u16string_view name = r.path.substr(size_t(r.nameoffset));
      sizes[std::u16string(name)] = r.size;
      ++found;
    }
    return true;
  }
  bool onprogress(int64_t, int64_t) override {
    ++progress;
    return true;
  }
  bool onrecovered(std::span<const uint8_t> data, int32_t more, uint64_t) override {
    bytes += data.size();
    if (!more) ++ends;
    return true;
  }
  bool onrecoveredhole(uint64_t n, uint64_t) override {
    bytes += n;
    return true;
  }
  std::map<std::u16string, int64_t> sizes;
  int ends = 0, found = 0, progress = 0;
  uint64_t bytes = 0;
};

// A listen that ends though no stop was asked for is a failed run, not a clean one, and its
// teardown still runs: the lock is free again. (This test stops no listen the ordinary way,
// which the others do, and a stop once asked in a process stays asked: it comes first.)
TEST(host, AListenThatEndsWithoutAStopFailsTheRun) {
  settings s({});
  rpc::server::reset();
  int code = host::run([] { rpc::server::stoplistening(); });
  EXPECT_EQ(code, host::exitfailure);
  platform::namedlock lock;
  EXPECT_EQ(lock.acquire("Global\\nvenginemx", (s.dir() / "run").string()),
            platform::namedlock::acquired);
}

class served : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    image_ = fixtures::image("fixture-1k", &why);
    cut_ = fixtures::truncated("fixture-1k", largeat + mib, &why);
    zeros_ = fixtures::zeros(mib, &why);
    if (image_.empty() || cut_.empty() || zeros_.empty()) NV_MISSING() << "images: " << why;
  }
  std::string image_, cut_, zeros_;
};

// How a build of an index ends, with no index folder and with one: a volume whose $MFT
// cannot be read whole gets no index and says so; a drive with nothing to index reads nothing
// and answers done (the client asks which it is).
TEST_F(served, BuildsThatCannotBeDoneSayHow) {
  std::string why;
  // Another volume than C: (an index is kept per serial), cut inside its $MFT at record 179.
  const std::string mftcut = fixtures::truncated("fixture", 200000, &why);
  if (mftcut.empty()) NV_MISSING() << "images: " << why;
  const fs::path folder = fs::temp_directory_path() / ("nvhostindex." + std::to_string(getpid()));
  fs::create_directories(folder);
  struct build {
    const char* what;
    bool folder;  // an index folder is configured
    std::u16string drive;
    int32_t result;
    bool read;  // MFT records were read (progress came)
  } builds[] = {
      {"no index folder", false, u"C:", searchservice::resultnoindex, false},
      {"built", true, u"C:", searchservice::resultdone, true},
      {"the $MFT cut short", true, u"M:", searchservice::resultunreadable, true},
      {"not NTFS", true, u"Z:", searchservice::resultdone, false},
      {"no such drive", true, u"Q:", searchservice::resultdone, false},
  };
  for (bool withfolder : {false, true}) {
    settings s({{"C:", image_}, {"M:", mftcut}, {"Z:", zeros_}},
               withfolder ? "\"IndexLocation\"=\"" + folder.string() + "\"\n" : "");
    runningservice svc;
    ASSERT_TRUE(svc.ok());
    searchservice::client client(s.endpoint());
    for (const build& b : builds) {
      if (b.folder != withfolder) continue;
      SCOPED_TRACE(b.what);
      tally t;
      int32_t result = -1;
      ASSERT_EQ(client.buildindex(b.drive, 0, t, result), 0u);
      EXPECT_EQ(result, b.result);
      // Each step, then the final (0, 0).
      EXPECT_EQ(t.progress > 1, b.read) << t.progress;
    }
    EXPECT_EQ(svc.stop(), 0);
  }
  fs::remove_all(folder);
}

// What a client is answered when a recovery is done, cannot be done, or is done only in part
// (with the report of what was lost): only the first is success, and only the ones that
// streamed sent anything.
TEST_F(served, RecoveriesThatFailSayHow) {
  settings s({{"C:", image_}, {"T:", cut_}, {"Z:", zeros_}});
  runningservice svc;
  ASSERT_TRUE(svc.ok());
  searchservice::client client(s.endpoint());
  struct recovery {
    const char* what;
    std::u16string drive;
    int64_t entry;
    int32_t result;
    uint64_t lost;
  } recoveries[] = {
      {"whole", u"C:", 142, searchservice::resultdone, 0},
      {"cut", u"T:", 142, searchservice::resultincomplete, mib},
      {"no record", u"C:", 1 << 20, searchservice::resultnorecord, 0},
      {"a folder", u"C:", 137, searchservice::resultnotfile, 0},
      {"no drive", u"Q:", 142, searchservice::resultnodrive, 0},
      {"not a drive", u"C", 142, searchservice::resultbadargument, 0},
      {"not NTFS", u"Z:", 142, searchservice::resultunreadable, 0},
  };
  for (const recovery& r : recoveries) {
    SCOPED_TRACE(r.what);
    tally t;
    int32_t result = -1;
    searchservice::procedures::recoverreport report;
    ASSERT_EQ(client.recoverfile(r.drive, r.entry, 7, 0, t, result, report), 0u);
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(report.lost, r.lost);
    const bool sent =
        r.result == searchservice::resultdone || r.result == searchservice::resultincomplete;
    EXPECT_EQ(t.ends, sent ? 1 : 0);
    EXPECT_EQ(t.bytes, sent ? 2 * mib : 0);
    EXPECT_EQ(report.reason.empty(), r.result != searchservice::resultincomplete);
  }
  EXPECT_EQ(svc.stop(), 0);
}

// The drive tables are rebuilt while searches run, and the file C: names is replaced by the
// other image again and again meanwhile (as a device node is when one disk is swapped for
// another): every search ends as done with one end marker, and what one search found all comes
// from one image (the two differ in their cluster size, and so in the sizes of the files
// below). After a resynchronisation the drive reads what its source holds now.
TEST_F(served, SyncDrivesWhileSearchesRun) {
  std::string why;
  const std::string other = fixtures::image("fixture-64k", &why);
  if (other.empty()) NV_MISSING() << "images: " << why;
  const fs::path images = fs::temp_directory_path() / ("nvhostimages." + std::to_string(getpid()));
  fs::create_directories(images);
  const fs::path drive = images / "c.ntfs";
  auto use = [&](const std::string& image) {
    const fs::path next = images / "next";
    fs::remove(next);
    fs::create_hard_link(image, next);
    fs::rename(next, drive);
  };
  use(image_);
  settings s({{"C:", drive.string()}});
  runningservice svc;
  ASSERT_TRUE(svc.ok());
  // many runs.bin spans 399 clusters, spacer-002.bin two: the cluster size's sizes.
  const std::map<int64_t, int64_t> spacerfor = {{399 * 1024, 2 * 1024}, {399 * 65536, 2 * 65536}};
  // The size of many runs.bin in one search, or -1 when the search was not whole and right.
  auto search = [&](searchservice::client& client) -> int64_t {
    tally t;
    int32_t result = -1;
    const uint32_t code =
        client.search(u"C:\\", u"*.bin", u"", searchservice::flagwildcard, t, result);
    const int64_t many = t.sizes.count(u"many runs.bin") ? t.sizes[u"many runs.bin"] : -1;
    const int64_t spacer = t.sizes.count(u"spacer-002.bin") ? t.sizes[u"spacer-002.bin"] : -1;
    auto it = spacerfor.find(many);
    if (code == 0 && result == searchservice::resultdone && t.ends == 1 && it != spacerfor.end() &&
        it->second == spacer)
      return many;
    ADD_FAILURE() << "code " << code << " result " << result << " ends " << t.ends
                  << ", many runs.bin " << many << ", spacer-002.bin " << spacer;
    return -1;
  };
  std::atomic<bool> done{false};
  std::atomic<int> syncs{0};
  std::thread swapper([&] {
    searchservice::client client(s.endpoint());
    for (int i = 0; !done; ++i) {
      use(i % 2 ? image_ : other);
      if (i % 4 == 0) {
        EXPECT_EQ(client.syncdrives(), 0u);
        std::optional<std::u16string> letters;
        int32_t result = -1;
        EXPECT_EQ(client.drives(8, letters, result), 0u);
        EXPECT_EQ(letters.value_or(u""), u"C");
        ++syncs;
      }
    }
  });
  std::vector<std::thread> searchers;
  for (int i = 0; i < 4; ++i)
    searchers.emplace_back([&] {
      searchservice::client client(s.endpoint());
      for (int n = 0; n < 50; ++n) search(client);
    });
  for (std::thread& t : searchers) t.join();
  done = true;
  swapper.join();
  EXPECT_GT(syncs.load(), 0);
  searchservice::client client(s.endpoint());
  for (const std::string& image : {other, image_}) {
    use(image);
    ASSERT_EQ(client.syncdrives(), 0u);
    EXPECT_EQ(search(client), image == other ? 399 * 65536 : 399 * 1024);
  }
  EXPECT_EQ(svc.stop(), 0);
  fs::remove_all(images);
}

}  // namespace

}  // namespace host
