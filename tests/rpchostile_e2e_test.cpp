// What a hostile or careless local caller can do to the real service over its socket: neither
// disturb another caller's call nor exhaust the service. Each case is one that was seen to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "rpc/channel.h"
#include "rpc/client.h"
#include "rpc/searchservice.h"
#include "tests/support/command.h"
#include "tests/support/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

extern char** environ;

// gcc says it has AddressSanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define NV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_ASAN 1
#endif
#endif
#ifndef NV_ASAN
#define NV_ASAN 0
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 6000;        // more results than the service sends ahead of its acks
constexpr int kPerUser = 40;        // "MaxCallsPerUser" of the test's service
constexpr int kEngineFiles = 1024;  // the service's open-file limit, as a console default

// VmRSS of a process, in KiB; -1 when it cannot be read.
long rsskib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// CPU time a process has used, in clock ticks.
long cputicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// RSS once it has stopped moving (three readings 200 ms apart within 1 MiB), at most ~10 s.
long settledrss(pid_t pid) {
  long last = rsskib(pid);
  int still = 0;
  for (int i = 0; i < 50 && still < 3; ++i) {
    std::this_thread::sleep_for(200ms);
    long now = rsskib(pid);
    still = std::labs(now - last) < 1024 ? still + 1 : 0;
    last = now;
  }
  return last;
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A frame header as it travels: body length, type, number, sequence.
std::vector<uint8_t> header(uint32_t length, uint8_t type, uint32_t number = 0) {
  std::vector<uint8_t> h;
  put32(h, length);
  h.push_back(type);
  h.insert(h.end(), 3, 0);
  put32(h, number);
  put32(h, 0);
  return h;
}

std::vector<uint8_t> bindframe() {
  std::vector<uint8_t> f = header(20, rpc::framebind);
  f.insert(f.end(), searchservice::id.uuid.begin(), searchservice::id.uuid.end());
  for (uint16_t v : {searchservice::id.major, searchservice::id.minor}) {
    f.push_back(uint8_t(v));
    f.push_back(uint8_t(v >> 8));
  }
  return f;
}

std::vector<uint8_t> searchframe(std::u16string_view path, int32_t flags = 0) {
  ndr::writer w;
  w.string(path);
  w.string(u"");
  w.string(u"");
  w.long32(flags);
  std::vector<uint8_t> f =
      header(uint32_t(w.buffer().size()), rpc::framerequest, searchservice::procsearch);
  f.insert(f.end(), w.buffer().begin(), w.buffer().end());
  return f;
}

// A connection, waiting at most `patience` for room in the service's queue; invalid when none
// came up.
platform::fd rawconnect(const std::string& path, std::chrono::milliseconds patience = 2s) {
  platform::fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  auto until = std::chrono::steady_clock::now() + patience;
  while (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= until) return platform::fd();
    std::this_thread::sleep_for(1ms);
  }
  fcntl(s.get(), F_SETFL, 0);
  return s;
}

bool sendbytes(int s, const std::vector<uint8_t>& b) {
  return send(s, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

// True when the service has closed the connection (what it sent before is skipped).
bool closedbypeer(int s) {
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char b[4096];
  ssize_t n;
  while ((n = recv(s, b, sizeof b, MSG_DONTWAIT)) > 0) {
  }
  return n == 0 || (n < 0 && errno != EAGAIN);
}

class hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    std::string sample = fixtures::image("sample", &why);
    if (sample.empty()) {
      skip_ = "fixture images unavailable: " + why;
      return;
    }
    // Long names make each result weigh, so that what a stalled search holds shows.
    walkdir_ = fs::temp_directory_path() / ("nvhostile." + std::to_string(getpid()));
    fs::path many = walkdir_ / std::string(200, 'd');
    fs::create_directories(many);
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(many / ("f" + std::to_string(i) + std::string(180, 'x')));
    // The service gets the open-file limit a console start commonly has.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, kEngineFiles);
    setrlimit(RLIMIT_NOFILE, &low);
    engine_ = new running::engine;
    bool ok = engine_->start(
        {{"C:", sample}, {"E:", walkdir_.string()}},
        "\"RequestTimeout\"=dword:00000001\n\"MaxCallsPerUser\"=dword:" + hex(kPerUser) + "\n",
        &why);
    setrlimit(RLIMIT_NOFILE, &saved);
    if (!ok) skip_ = "nvengine did not start: " + why;
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    if (!walkdir_.empty()) fs::remove_all(walkdir_);
  }
  void SetUp() override {
    if (!skip_.empty()) NV_MISSING() << skip_;
  }
  static std::string hex(unsigned v) {
    char b[9];
    snprintf(b, sizeof b, "%08x", v);
    return b;
  }
  static bool canchangeuser() { return geteuid() == 0 && command::exists("setpriv"); }
  // Runs nvfind as nobody, bounded so that a hang fails instead of blocking the suite.
  static int nvfindasnobody(const std::vector<std::string>& args, std::string* out) {
    return engine_->nvfind(args, out, nullptr,
                           {"timeout", "-s", "KILL", "20", "setpriv", "--reuid=65534",
                            "--regid=65534", "--clear-groups"});
  }
  // Every result of a search of E:, through the real client.
  static int searchall(searchservice::routines& r) {
    searchservice::client client(engine_->endpoint());
    int32_t result = -1;
    uint32_t e = client.search(u"E:", u"", u"", 0, r, result);
    return e ? -int(e) : result;
  }

  static inline std::string skip_;
  static inline fs::path walkdir_;
  static inline running::engine* engine_ = nullptr;
};

// A client process that cancels sees no result afterwards, although the service had sent a
// window of them ahead; and its next search is whole.
TEST_F(hostile, NoResultReachesTheCallerAfterItsCancel) {
  struct canceller : searchservice::routines {
    explicit canceller(const std::string& endpoint) : endpoint(endpoint) {}
    bool onresult(const searchservice::result& r) override {
      if (r.entry == -1) return ++ends, true;
      if (searchservice::isprogress(r)) return true;
      if (cancelled) return ++after, true;
      // The user takes a moment while results keep coming. Not a wait for anything: no result
      // may follow the cancel however long the pause, which only lets the service run ahead.
      std::this_thread::sleep_for(300ms);
      // Another thread of the process cancels, as a signal watch or a Stop button does.
      std::thread([&] { code = searchservice::client(endpoint).cancel(); }).join();
      cancelled = true;
      return true;
    }
    std::string endpoint;
    bool cancelled = false;
    int ends = 0, after = 0;
    uint32_t code = 99;
  } c(engine_->endpoint());
  EXPECT_EQ(searchall(c), 0);  // the call still ends cleanly, with its end marker
  EXPECT_TRUE(c.cancelled);
  EXPECT_EQ(c.code, 0u);
  EXPECT_EQ(c.after, 0);
  EXPECT_EQ(c.ends, 1);

  struct counter : searchservice::routines {
    bool onresult(const searchservice::result& r) override {
      if (!searchservice::isend(r) && !searchservice::isprogress(r)) ++count;
      return true;
    }
    int count = 0;
  } again;
  EXPECT_EQ(searchall(again), 0);
  EXPECT_GE(again.count, kFiles);
}

// Frames announcing large bodies cost the service only the bytes that actually came, before
// and after the bind; it keeps serving.
TEST_F(hostile, AnnouncedBodiesCostOnlyWhatArrives) {
  const uint32_t big = 16u << 20;
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"a bind of 16 MiB", header(big, rpc::framebind)},
      {"a request of 16 MiB",
       [&] {
         auto b = bindframe();
         auto h = header(big, rpc::framerequest, searchservice::procsearch);
         b.insert(b.end(), h.begin(), h.end());
         return b;
       }()},
      {"a request of 1,000,000 bytes, 1,000 of them sent",
       [&] {
         auto b = bindframe();
         auto h = header(1000000, rpc::framerequest, searchservice::procsearch);
         b.insert(b.end(), h.begin(), h.end());
         b.insert(b.end(), 1000, 0);
         return b;
       }()},
  };
  const pid_t pid = engine_->pid();
  for (const auto& c : cases) {
    long before = settledrss(pid);
    std::vector<platform::fd> held;
    for (int i = 0; i < 32; ++i) {
      platform::fd s = rawconnect(engine_->endpoint());
      ASSERT_TRUE(s.valid()) << c.what;
      sendbytes(s.get(), c.bytes);
      held.push_back(std::move(s));
    }
    long grown = settledrss(pid) - before;
    printf("[ figures  ] %s, 32 connections: service RSS %+ld KiB\n", c.what, grown);
    EXPECT_LT(grown, 12 << 10) << c.what;
    held.clear();
    std::string out;
    EXPECT_EQ(engine_->nvfind({"--drives"}, &out), 0) << c.what;
  }
}

// Connections that never bind neither lock other users out nor make the accept loop spin,
// and the service drops them after its request timeout.
TEST_F(hostile, IdleConnectionsLockNobodyOutAndGoAway) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < 1300) {
    r.rlim_cur = std::min<rlim_t>(1300, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
  }
  if (r.rlim_cur < 1300) GTEST_SKIP() << "cannot open enough descriptors";
  // More connections than the service's open-file limit allows.
  std::vector<platform::fd> idle;
  for (int i = 0; i < kEngineFiles + 100; ++i) {
    platform::fd s = rawconnect(engine_->endpoint(), 20ms);
    if (s.valid()) idle.push_back(std::move(s));
  }
  const pid_t pid = engine_->pid();
  long ticks = cputicks(pid);
  std::this_thread::sleep_for(1s);
  long used = cputicks(pid) - ticks;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "the service spun while connections idled";

  if (canchangeuser()) {
    std::string out;
    EXPECT_EQ(nvfindasnobody({"--drives"}, &out), 0) << "another user was locked out";
  }
  size_t open = idle.size();
  for (int i = 0; i < 100 && open > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    open = 0;
    for (auto& s : idle)
      if (s.valid() && !closedbypeer(s.get()))
        ++open;
      else
        s.reset();
  }
  EXPECT_EQ(open, 0u) << "idle connections were kept";
  EXPECT_EQ(kill(pid, 0), 0) << "the service ended:\n" << engine_->log();
}

// Clients that start a large search and never read: what the service held for them comes back
// once they are gone.
TEST_F(hostile, StalledReadersGiveTheirMemoryBack) {
#if NV_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  struct drain : searchservice::routines {
  } d;
  ASSERT_EQ(searchall(d), 0);  // warm: the drive's first walk sets up what stays
  ASSERT_EQ(searchall(d), 0);
  const pid_t pid = engine_->pid();
  const long baseline = settledrss(pid);
  {
    std::vector<platform::fd> stalled;
    auto request = bindframe();
    auto search = searchframe(u"E:");
    request.insert(request.end(), search.begin(), search.end());
    for (int i = 0; i < 20; ++i) {
      platform::fd s = rawconnect(engine_->endpoint());
      ASSERT_TRUE(s.valid());
      ASSERT_TRUE(sendbytes(s.get(), request));
      stalled.push_back(std::move(s));
    }
    long peak = settledrss(pid);
    printf("[ figures  ] 20 stalled searches: service RSS %ld KiB, %+ld KiB over its baseline\n",
           peak, peak - baseline);
  }
  long after = settledrss(pid);
  printf("[ figures  ] after they went away: %+ld KiB over the baseline of %ld KiB\n",
         after - baseline, baseline);
  EXPECT_LT(after - baseline, 16 << 10);
  // The service still answers everyone.
  EXPECT_EQ(searchall(d), 0);
}

// Waits (bounded) until the service has sent something on s: its call is under way.
bool answering(int s) {
  pollfd p{s, POLLIN, 0};
  return poll(&p, 1, 10000) > 0;
}

// Connections that start a search with flags of path and never read a byte.
std::vector<platform::fd> stallsearches(const std::string& endpoint, std::u16string_view path,
                                        int32_t flags, int count) {
  std::vector<platform::fd> stalled;
  auto request = bindframe();
  auto search = searchframe(path, flags);
  request.insert(request.end(), search.begin(), search.end());
  for (int i = 0; i < count; ++i) {
    platform::fd s = rawconnect(endpoint);
    if (!s.valid() || !sendbytes(s.get(), request)) break;
    stalled.push_back(std::move(s));
  }
  for (auto& s : stalled) EXPECT_TRUE(answering(s.get()));
  return stalled;
}

// A stop (SIGTERM, as the service manager sends it) ends the service within seconds, however
// many of its clients have stopped reading their results.
TEST_F(hostile, StopEndsCallsWhoseClientsNeverRead) {
  running::engine own;
  std::string why;
  ASSERT_TRUE(own.start({{"E:", walkdir_.string()}}, "", &why)) << why;
  std::vector<platform::fd> stalled = stallsearches(own.endpoint(), u"E:", 0, 8);
  ASSERT_EQ(stalled.size(), 8u);
  const auto asked = std::chrono::steady_clock::now();
  // Waited for with a deadline: a service that waits for its clients is killed at its end.
  const int code = own.stop(SIGTERM, 5s);
  const auto took = std::chrono::steady_clock::now() - asked;
  printf("[ figures  ] stop with 8 stalled clients: %lld ms\n",
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_EQ(code, 0) << "the service did not end within 5 s of SIGTERM";
}

// Index searches whose clients never read: what they hold together stays within the budget of
// results ("ResultBuffersMiB") however many results each has, and each call ends once its
// client has read nothing for "ReaderTimeout", logged.
TEST_F(hostile, StalledIndexReadersHoldBoundedMemoryAndAreTimedOut) {
#if NV_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  const std::string mkmft = running::bindir() + "/mkmft";
  if (access(mkmft.c_str(), X_OK) != 0) NV_MISSING() << "no mkmft in NV_BIN";
  const fs::path dir = walkdir_.string() + ".index";
  fs::create_directories(dir / "index");
  const std::string image = (dir / "big.ntfs").string();
  // 200,000 names of paths four folders deep: tens of MiB of results per search.
  ASSERT_EQ(command::run({mkmft, image, "200000", "--per", "200", "--fanout", "8"}, nullptr), 0);
  running::engine own;
  std::string why;
  ASSERT_TRUE(own.start({{"C:", image}},
                        "\"IndexLocation\"=\"" + (dir / "index").string() +
                            "\"\n\"ReaderTimeout\"=dword:00000003\n"
                            "\"ResultBuffersMiB\"=dword:00000008\n",
                        &why))
      << why;
  std::string out, err;
  ASSERT_EQ(own.nvfind({"-q", "--build-index", "C:"}, &out, &err), 0) << err;
  const pid_t pid = own.pid();
  const long baseline = settledrss(pid);
  constexpr int kStalled = 16;
  std::vector<platform::fd> stalled = stallsearches(
      own.endpoint(), u"C:", searchservice::flagindex | searchservice::flagallrows, kStalled);
  ASSERT_EQ(stalled.size(), size_t(kStalled));
  const long held = settledrss(pid) - baseline;
  printf("[ figures  ] %d stalled index searches of 200,000 names: service RSS %+ld KiB\n",
         kStalled, held);
  EXPECT_LT(held, 48 << 10);

  // Each call ends after the reader time-out: the service closes its connection.
  size_t open = stalled.size();
  for (int i = 0; i < 200 && open > 0; ++i) {  // bounded, about 20 s
    std::this_thread::sleep_for(100ms);
    open = 0;
    for (auto& s : stalled)
      if (s.valid() && !closedbypeer(s.get()))
        ++open;
      else
        s.reset();
  }
  EXPECT_EQ(open, 0u) << "stalled calls were kept";
  EXPECT_NE(own.log().find("read nothing for 3 s; its call ended"), std::string::npos) << own.log();
  // The service answers, and stops cleanly.
  EXPECT_LT(own.nvfind({"-q", "-i", "C:", "file1"}, &out, &err), 2) << err;
  EXPECT_EQ(own.stop(SIGTERM, 5s), 0);
  fs::remove_all(dir);
}

// Open files of a process; -1 when they cannot be listed.
long openfiles(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// More calls of one user at once than "MaxCallsPerUser": the ones past it wait their turn and
// all are answered, none refused.
TEST_F(hostile, CallsPastTheUserLimitWaitTheirTurn) {
  constexpr int kCalls = 100;  // past the limit of 40, within its queue of 64
  const pid_t pid = engine_->pid();
  const long before = openfiles(pid);
  std::atomic<bool> go{false};
  struct gated : searchservice::routines {
    explicit gated(std::atomic<bool>& g) : go(g) {}
    bool onresult(const searchservice::result&) override {
      while (!go) std::this_thread::sleep_for(1ms);  // every call holds its turn until all came
      return true;
    }
    std::atomic<bool>& go;
  };
  std::vector<uint32_t> codes(kCalls, 99);
  std::vector<int32_t> results(kCalls, -1);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      gated g(go);
      codes[size_t(i)] = searchservice::client(engine_->endpoint())
                             .search(u"C:", u"", u"", 0, g, results[size_t(i)]);
    });
  // Bounded: a service that refuses some never holds them all.
  long held = 0;
  for (int i = 0; i < 500 && held < kCalls; ++i) {
    held = openfiles(pid) - before;
    if (held < kCalls) std::this_thread::sleep_for(20ms);
  }
  go = true;
  for (auto& t : calls) t.join();
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) answered += codes[size_t(i)] == 0 && results[size_t(i)] == 0;
  EXPECT_GE(held, kCalls);
  EXPECT_EQ(answered, kCalls);
}

// A call past the user's limit and queue is refused with the reason, which nvfind says, and
// the user's cancel still gets through.
TEST_F(hostile, ARefusedCallIsToldWhy) {
  running::engine own;
  std::string why;
  ASSERT_TRUE(own.start({{"E:", walkdir_.string()}},
                        "\"MaxCallsPerUser\"=dword:00000001\n\"MaxQueuedPerUser\"=dword:00000000\n",
                        &why))
      << why;
  std::vector<platform::fd> stalled = stallsearches(own.endpoint(), u"E:", 0, 1);
  ASSERT_EQ(stalled.size(), 1u);
  std::string out, err;
  EXPECT_EQ(own.nvfind({"-q", "E:"}, &out, &err), 2);
  EXPECT_NE(err.find("too many calls of yours at once"), std::string::npos) << err;
  std::vector<uint8_t> response;
  EXPECT_EQ(rpc::invoke(own.endpoint(), searchservice::id, searchservice::proccancel, ndr::writer(),
                        response, [](uint32_t, ndr::reader&) { return 0u; }),
            0u)
      << "the cancel did not get through at the limit";
}

// Whether the process holds a socket: nvfind opens its first only to connect, after its
// signal watch has started.
bool holdssocket(pid_t pid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:", 0) == 0) return true;
  }
  return false;
}

// A Ctrl+C (or SIGTERM) while nvfind is still waiting to connect ends it at once with 130.
TEST(nvfindconnect, InterruptWhileConnectingEndsIt) {
  if (running::bindir().empty()) NV_MISSING() << "NV_BIN is not set";
  fs::path dir = fs::temp_directory_path() / ("nvconnect." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string endpoint = (dir / "NVS").string();
  // A listener that never accepts, its queue full: connect waits.
  platform::fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, endpoint.c_str(), endpoint.size() + 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener.get(), 0), 0);
  std::vector<platform::fd> queued;
  for (int i = 0; i < 16; ++i) {
    platform::fd s = rawconnect(endpoint, 0ms);
    if (!s.valid()) break;
    queued.push_back(std::move(s));
  }
  ASSERT_FALSE(rawconnect(endpoint, 0ms).valid()) << "the queue did not fill";

  for (int sig : {SIGINT, SIGTERM}) {
    std::string env = "NUVREL_RUNDIR=" + dir.string();
    std::string prog = running::bindir() + "/nvfind";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "NUVREL_", 7) != 0) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    std::string path = "C:";
    char* argv[] = {prog.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    bool connecting = false;
    for (int i = 0; i < 1000 && !(connecting = holdssocket(pid)); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(connecting) << "nvfind never began to connect";
    kill(pid, sig);
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {  // a hang is bounded, not timed
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "nvfind ignored signal " << sig << " while connecting";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "signal " << sig;
  }
  fs::remove_all(dir);
}

}  // namespace
