// Searches through the real service and the real client, over the real socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "rpc/channel.h"
#include "rpc/errors.h"
#include "rpc/searchservice.h"
#include "tests/support/command.h"
#include "tests/support/disks.h"
#include "tests/support/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits nvfind -l output into (entry, path) pairs.
std::multimap<int64_t, std::string> parselong(const std::string& out) {
  std::multimap<int64_t, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (c == std::string::npos) continue;
    m.emplace(std::stoll(line.substr(0, a)), line.substr(c + 1));
  }
  return m;
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  std::sort(v.begin(), v.end());
  return v;
}

std::string text(std::u16string_view s) {
  return std::string(s.begin(), s.end());  // ASCII in these tests
}

bool systemname(const std::string& path) {
  return path.rfind("$", 0) == 0 || path.find("/$") != std::string::npos ||
         path.find("\\$") != std::string::npos;
}

// fls path "a/b" as the service reports it: "C:\a\b".
std::string volumepath(const std::string& fls) {
  std::string p = "C:\\" + fls;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

class searche2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    fixture_ = fixtures::image("fixture", &why);
    sample_ = fixtures::image("sample", &why);
    if (fixture_.empty() || sample_.empty()) {
      skip_ = "fixture images unavailable: " + why;
      return;
    }
    walkdir_ = fs::temp_directory_path() / ("nve2e-walk." + std::to_string(getpid()));
    fs::create_directories(walkdir_ / "photos");
    std::ofstream(walkdir_ / "photos" / "beach.jpg") << "jpeg bytes";
    std::ofstream(walkdir_ / "notes.txt") << "the nebula is bright";
    // More results than the service sends ahead of the client's acknowledgements, so that a
    // cancel can overtake the stream.
    fs::create_directories(walkdir_ / "many");
    for (int i = 0; i < 5000; ++i) std::ofstream(walkdir_ / "many" / ("f" + std::to_string(i)));
    engine_ = new running::engine;
    if (!engine_->start({{"C:", fixture_}, {"D:", sample_}, {"E:", walkdir_.string()}}, "", &why))
      skip_ = "nvengine did not start: " + why;
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    if (!walkdir_.empty()) fs::remove_all(walkdir_);
  }
  void SetUp() override {
    if (!skip_.empty()) NV_MISSING() << skip_;
  }

  static bool canchangeuser() { return geteuid() == 0 && command::exists("setpriv"); }
  static std::vector<std::string> nobody() {
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }

  static inline std::string fixture_, sample_, skip_;
  static inline fs::path walkdir_;
  static inline running::engine* engine_ = nullptr;
};

TEST_F(searche2e, ListingEqualsTheOracle) {
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit is not installed";
  std::string out, err;
  ASSERT_EQ(engine_->nvfind({"-l", "-q", "C:"}, &out, &err), 0) << err;
  auto mine = parselong(out);
  std::vector<oracle::entry> theirs;
  ASSERT_TRUE(oracle::fls(fixture_, false, theirs));
  std::map<int64_t, std::set<std::string>> expected;  // record -> every name fls lists
  for (const auto& e : theirs) {
    if (e.record < 24 || e.deleted || e.stream || systemname(e.path)) continue;
    expected[int64_t(e.record)].insert(volumepath(e.path));
  }
  std::set<int64_t> records;
  for (const auto& [entry, path] : mine) {
    if (systemname(path)) continue;
    EXPECT_TRUE(records.insert(entry).second) << "record " << entry << " reported twice";
    auto it = expected.find(entry);
    ASSERT_NE(it, expected.end()) << "unexpected " << entry << " " << path;
    EXPECT_TRUE(it->second.count(path)) << entry << ": " << path << " is none of its names";
  }
  for (const auto& [record, names] : expected)
    EXPECT_TRUE(records.count(record)) << "missing " << record << " " << *names.begin();
}

TEST_F(searche2e, PatternKindsContentAndScope) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"C:", "Long File"}, {"C:\\names\\Long File Name Document.txt"}},
      {{"C:", "longfi~1"}, {"C:\\names\\Long File Name Document.txt"}},  // short names too
      {{"-g", "C:", "*.TXT"}, {}},  // filled below: every .txt, any case
      {{"-r", "C:\\docs", "^summary\\.txt$"},
       {"C:\\docs\\reports\\2023\\q1\\summary.txt", "C:\\docs\\reports\\2023\\q2\\summary.txt",
        "C:\\docs\\reports\\2024\\q1\\summary.txt"}},
      {{"C:\\DATA", "resident"}, {"C:\\data\\nonresident.bin", "C:\\data\\resident.txt"}},
      {{"E:", "beach"}, {"E:\\photos\\beach.jpg"}},
      {{"-c", "nebula", "E:"}, {"E:\\notes.txt"}},
  };
  for (auto& c : cases) {
    std::string out, err;
    int code = engine_->nvfind(c.args, &out, &err);
    auto got = lines(out);
    if (c.args[0] == "-g") {
      EXPECT_EQ(code, 0);
      EXPECT_GT(got.size(), 20u);
      for (auto& p : got) {
        std::string tail = p.substr(p.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(), ::tolower);
        EXPECT_EQ(tail, ".txt") << p;
      }
      continue;
    }
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.args) << err;
    EXPECT_EQ(code, c.want.empty() ? 1 : 0);
  }
  // the sample volume: a content text found in six files
  std::string out;
  EXPECT_EQ(engine_->nvfind({"-c", "nebula", "D:"}, &out), 0);
  EXPECT_EQ(lines(out).size(), 6u) << out;
}

TEST_F(searche2e, DeletedFilesNeedAnAdministrator) {
  std::string out, err;
  ASSERT_EQ(engine_->nvfind({"-d", "-l", "C:\\deleted"}, &out, &err), 0) << err;
  auto found = parselong(out);
  std::set<int64_t> records;
  for (auto& [e, p] : found) records.insert(e);
  EXPECT_EQ(records, (std::set<int64_t>{154, 155, 156, 157, 158, 159, 160}));
  // nothing deleted without -d
  ASSERT_EQ(engine_->nvfind({"-l", "C:\\deleted"}, &out, &err), 0);
  for (auto& [e, p] : parselong(out)) EXPECT_TRUE(e == 152 || e == 153) << e << " " << p;

  if (!canchangeuser()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  EXPECT_EQ(engine_->nvfind({"-d", "C:"}, &out, &err, nobody()), 2);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("access denied"), std::string::npos) << err;
  EXPECT_EQ(engine_->nvfind({"--drives", "1"}, &out, &err, nobody()), 2);
  EXPECT_NE(engine_->log().find("nuvrel::rpc::allowed: 0"), std::string::npos);
}

// How much of each deleted file is lost to reuse, from the volume's $Bitmap: the odd spacers'
// clusters went to fragmented.bin, gone-big.bin's are free, resident data lives in its record.
TEST_F(searche2e, DeletedListingShowsReusedClusters) {
  std::string out, err;
  ASSERT_EQ(engine_->nvfind({"-d", "-l", "-q", "C:"}, &out, &err), 0) << err;
  std::map<int64_t, std::string> reused;
  for (const std::string& line : lines(out)) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 5u) << line;
    reused[std::stoll(fields[0])] = fields[3];
  }
  for (int64_t spacer = 164; spacer <= 194; spacer += 2)
    EXPECT_EQ(reused[spacer], "100%") << spacer;
  EXPECT_EQ(reused[155], "0%");  // gone-big.bin: intact
  EXPECT_EQ(reused[154], "0%");  // gone.txt: resident

  ASSERT_EQ(engine_->nvfind({"-d", "--json", "-q", "C:\\fragmented"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("\"reused\":1,\"path\":\"C:\\\\fragmented\\\\spacer-001.bin\""),
            std::string::npos)
      << out;
  // In use, or not a deleted listing: no column.
  ASSERT_EQ(engine_->nvfind({"-l", "-q", "C:\\fragmented"}, &out, &err), 0) << err;
  for (const std::string& line : lines(out))
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;

  // A recovery that reads reused clusters warns, and succeeds; one of free clusters does not.
  fs::path file = fs::temp_directory_path() / ("nvreused." + std::to_string(getpid()));
  EXPECT_EQ(engine_->nvfind({"--recover", "C:", "164", file.string()}, &out, &err), 0) << err;
  EXPECT_EQ(err,
            "nvfind: warning: 8192 of 8192 bytes of record 164 of C: came from clusters now in "
            "use by other files, so they may hold another file's data\n");
  fs::remove(file);
  EXPECT_EQ(engine_->nvfind({"--recover", "C:", "155", file.string()}, &out, &err), 0) << err;
  EXPECT_EQ(err, "");
  fs::remove(file);
}

// The service reads as root; a caller who is not an administrator gets only what it could read
// itself: a raw drive only when it could read the drive's source, a walked drive as far as its
// own rights go.
TEST_F(searche2e, CallersSeeOnlyWhatTheyCouldReadThemselves) {
  if (!canchangeuser()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  std::ofstream(walkdir_ / "open.txt") << "password=hunter2";
  std::ofstream(walkdir_ / "private.txt") << "password=hunter2";
  fs::permissions(walkdir_ / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(walkdir_ / "vault");
  std::ofstream(walkdir_ / "vault" / "key.txt") << "password=hunter2";
  fs::permissions(walkdir_ / "vault", fs::perms::owner_all);
  const fs::path image = fixture_, folder = fs::path(fixture_).parent_path();
  const fs::perms imagewas = fs::status(image).permissions(),
                  folderwas = fs::status(folder).permissions();
  auto rawreadable = [&](bool yes) {
    fs::permissions(
        folder,
        yes ? fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec : folderwas);
    fs::permissions(
        image,
        yes ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read : imagewas);
  };
  struct {
    bool asnobody, imagereadable;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> want;
  } rows[] = {
      {true, false, {"C:", "readme"}, 2, {}},
      {true, true, {"C:", "readme"}, 0, {"C:\\readme.txt"}},
      {false, false, {"C:", "readme"}, 0, {"C:\\readme.txt"}},
      {true, false, {"-c", "hunter2", "E:"}, 0, {"E:\\open.txt"}},
      {true, false, {"E:\\vault"}, 1, {}},
      {false,
       false,
       {"-c", "hunter2", "E:"},
       0,
       {"E:\\open.txt", "E:\\private.txt", "E:\\vault\\key.txt"}},
  };
  for (const auto& r : rows) {
    rawreadable(r.imagereadable);
    std::string out, err;
    int code =
        engine_->nvfind(r.args, &out, &err, r.asnobody ? nobody() : std::vector<std::string>{});
    EXPECT_EQ(code, r.code) << testing::PrintToString(r.args) << " " << err;
    EXPECT_EQ(lines(out), r.want) << testing::PrintToString(r.args);
    if (r.code == 2) {
      EXPECT_NE(err.find("access denied"), std::string::npos) << err;
    }
  }
  rawreadable(false);
  fs::remove(walkdir_ / "open.txt");
  fs::remove(walkdir_ / "private.txt");
  fs::remove_all(walkdir_ / "vault");
}

TEST_F(searche2e, DrivesChecksAndNoops) {
  std::string out, err;
  EXPECT_EQ(engine_->nvfind({"--drives", "0"}, &out), 0);
  EXPECT_EQ(out, "C:\nD:\nE:\n");
  EXPECT_EQ(engine_->nvfind({"--drives", "8"}, &out), 0);
  EXPECT_EQ(out, "C:\nD:\n");
  EXPECT_EQ(engine_->nvfind({"--drives", "1"}, &out), 0);  // root is an administrator
  EXPECT_EQ(out, "C:\nD:\n");
  struct {
    std::string drive;
    int code;
  } checks[] = {{"C:", 0}, {"c:", 0}, {"c:\\anything", 2}, {"D:\\", 0},
                {"E:", 1}, {"Z:", 2}, {"CC:", 2},          {"", 2}};
  for (const auto& c : checks)
    EXPECT_EQ(engine_->nvfind({"--check", c.drive}, &out), c.code) << c.drive;
  EXPECT_EQ(engine_->nvfind({"--sync-drives"}, &out, &err), 0) << err;

  searchservice::client client(engine_->endpoint());
  // The service itself reads a drive text as nvfind does: the letter in either case, and
  // nothing for a text that is no drive.
  struct {
    std::u16string drive;
    int8_t ntfs;
  } raw[] = {{u"C:", 1},  {u"c:", 1}, {u"c:\\docs", 1}, {u"E:", 0},
             {u"CC:", 0}, {u"C", 0},  {u"", 0},         {u"Cx", 0}};
  for (const auto& r : raw) {
    int8_t ntfs = -1;
    ASSERT_EQ(client.checkdrive(r.drive, ntfs), 0u);
    EXPECT_EQ(ntfs, r.ntfs) << std::string(r.drive.begin(), r.drive.end());
  }
  int32_t result = -1;
  std::optional<std::u16string> s = u"x";
  ASSERT_EQ(client.noop5(u"a", u"b", s, result), 0u);
  EXPECT_FALSE(s);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(client.noop4(u"a", u"b", u"c", result), 0u);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(client.noop9(u"a", 1), 0u);
}

// Counts what a search delivers, and can cancel it or fail part-way.
struct counter : searchservice::routines {
  bool onresult(const searchservice::result& r) override {
    if (r.entry == -1 && r.path.empty()) {
      ++ends;
      return true;
    }
    if (r.path.empty()) return true;  // progress
    ++results;
    if (ends) ++afterend;
    if (cancelat && results == cancelat) client->cancel();
    return true;
  }
  searchservice::client* client = nullptr;
  int results = 0, ends = 0, afterend = 0, cancelat = 0;
};

TEST_F(searche2e, OneEndMarkerAlwaysAndCancelStillEnds) {
  searchservice::client client(engine_->endpoint());
  {
    counter c;
    int32_t result = -1;
    ASSERT_EQ(client.search(u"C:", u"no such name anywhere", u"", 0, c, result), 0u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.results, 0);
    EXPECT_EQ(c.ends, 1);
  }
  counter all;
  int32_t result = -1;
  ASSERT_EQ(client.search(u"E:", u"", u"", 0, all, result), 0u);
  EXPECT_GT(all.results, 5000);
  counter cancelled;
  cancelled.client = &client;
  cancelled.cancelat = 1;
  ASSERT_EQ(client.search(u"E:", u"", u"", 0, cancelled, result), 0u);
  EXPECT_EQ(cancelled.ends, 1);
  EXPECT_EQ(cancelled.afterend, 0);
  EXPECT_LT(cancelled.results, all.results);
  EXPECT_NE(engine_->log().find("nuvrel: cancel request received"), std::string::npos);
}

// Starts nvfind listing drive against the service of rundir and kills it after a while, as a
// client that vanishes while results stream to it.
void killedmidstream(const std::string& rundir, const char* drive,
                     std::chrono::milliseconds after) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string prog = running::bindir() + "/nvfind";
    setenv("NUVREL_RUNDIR", rundir.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    execl(prog.c_str(), prog.c_str(), "-q", drive, nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(after);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs fn in a child process and waits for it: another client process, with a pid of its own.
void inanotherprocess(const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

// A search of another process is left whole by whatever a third does meanwhile: a cancel (it
// names no call, so it stops the calls of its sender only), or vanishing mid-stream.
TEST_F(searche2e, OtherProcessesCannotCutASearchShort) {
  searchservice::client client(engine_->endpoint());
  counter whole;
  int32_t result = -1;
  ASSERT_EQ(client.search(u"E:", u"", u"", 0, whole, result), 0u);
  const std::string endpoint = engine_->endpoint(), rundir = engine_->rundir();
  struct {
    const char* what;
    std::function<void()> meanwhile;
  } rows[] = {
      {"a cancel from another process",
       [&] {
         searchservice::client other(endpoint);
         other.cancel();
       }},
      {"another client killed mid-stream", [&] { killedmidstream(rundir, "E:", 50ms); }},
  };
  for (const auto& r : rows) {
    struct meddled : counter {
      std::function<void()> fn;
      bool onresult(const searchservice::result& m) override {
        if (results == 1 && fn) {
          inanotherprocess(fn);  // while this search is surely running
          fn = nullptr;
        }
        return counter::onresult(m);
      }
    } victim;
    victim.fn = r.meanwhile;
    ASSERT_EQ(client.search(u"E:", u"", u"", 0, victim, result), 0u) << r.what;
    EXPECT_EQ(result, 0) << r.what;
    EXPECT_EQ(victim.results, whole.results) << r.what;
    EXPECT_EQ(victim.ends, 1) << r.what;
  }
}

TEST_F(searche2e, ServiceOutlivesBadAndVanishingClients) {
  // Any user may send junk on many connections: that is not one log line each (one at most
  // here, none when an earlier test logged one in the last ten seconds).
  const size_t from = engine_->log().size();
  for (int i = 0; i < 20; ++i) {
    platform::fd s;
    ASSERT_EQ(rpc::connectto(engine_->endpoint(), s), 0);
    const char junk[] = "\xff\xff\xff\x7f garbage that is no frame";
    ASSERT_GT(write(s.get(), junk, sizeof junk), 0);
    shutdown(s.get(), SHUT_WR);
    char b[16];
    while (read(s.get(), b, sizeof b) > 0) {
    }
  }
  {
    const std::string log = engine_->log().substr(from);
    size_t lines = 0;
    for (size_t at = log.find("rpc::serve:"); at != std::string::npos;
         at = log.find("rpc::serve:", at + 1))
      ++lines;
    EXPECT_LE(lines, 1u) << log;
  }
  killedmidstream(engine_->rundir(), "C:", 20ms);

  std::string out, err;
  EXPECT_EQ(engine_->nvfind({"C:", "readme"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "C:\\readme.txt\n");
  EXPECT_NE(engine_->log().find("connection closed"), std::string::npos);
}

// Tells apart what a search delivers by the interface's own tests: a message that is neither
// the end marker, nor progress, nor a found file with a path is bogus (a progress step of 0
// once reached clients as an empty found file).
struct tally : searchservice::routines {
  bool onresult(const searchservice::result& r) override {
    if (searchservice::isend(r))
      ++ends;
    else if (searchservice::isprogress(r))
      ++progress;
    else if (!r.path.empty() && r.entry >= 0)
      ++found;
    else
      ++bogus;
    if (ends && !searchservice::isend(r)) ++afterend;
    return true;
  }
  int ends = 0, progress = 0, found = 0, bogus = 0, afterend = 0;
};

// Each way a search can fail has its own result and one log line with the reason. A failure
// found before searching sends nothing, not even the end marker; a volume that could be read
// only in part sends what was found, the end marker, then says unreadable.
TEST(searchfailures, EachHasItsResult) {
  std::string why;
  const std::string fixture = fixtures::image("fixture", &why);
  const std::string noboot = fixtures::zeros(1 << 20, &why);
  // The $MFT starts at 16 KiB and holds 1 KiB records: cut inside it, then before it.
  const std::string cutinside = fixtures::truncated("fixture", 200000, &why);
  const std::string cutbefore = fixtures::truncated("fixture", 16000, &why);
  if (fixture.empty() || noboot.empty() || cutinside.empty() || cutbefore.empty())
    NV_MISSING() << "images unavailable: " << why;
  running::engine engine;
  ASSERT_TRUE(engine.start({{"C:", fixture}, {"F:", noboot}, {"G:", cutinside}, {"T:", cutbefore}},
                           "", &why))
      << why;
  const int32_t regex = searchservice::flagregex, wildcard = searchservice::flagwildcard;
  struct {
    std::u16string path, file;
    std::u16string content;
    int32_t flags;
    int32_t result;
    bool ran;  // results and the end marker went out
    const char* logged;
  } cases[] = {
      {u"C:", u"(", u"", regex, 2, false, "result 2: name pattern: missing closing parenthesis"},
      {u"C:", u"[z-a]", u"", regex, 2, false, "range out of order in character class at offset 3"},
      {u"C:", u"x(a)\\1", u"", regex, 2, false, "back-reference"},
      {u"C:", std::u16string(60000, u'('), u"", regex, 2, false, "too deeply nested"},
      {u"C:", u"", u"a(*COMMIT)b", regex, 2, false, "content text: a backtracking verb"},
      {u"C:", u"[z-a]", u"", wildcard, 0, true, nullptr},  // a wildcard escapes the brackets
      {u"", u"x", u"", 0, 2, false, "does not begin with a drive"},
      {u"C", u"x", u"", 0, 2, false, "does not begin with a drive"},
      {u"CC:", u"x", u"", 0, 2, false, "does not begin with a drive"},
      {u"\\\\server\\share", u"", u"", 0, 2, false, "does not begin with a drive"},
      {u"Q:", u"x", u"", 0, 3, false, "result 3: no such drive"},
      {u"q:\\docs", u"x", u"", 0, 3, false, "result 3: no such drive"},
      {u"F:", u"x", u"", 0, 4, false, "result 4: not an NTFS volume"},
      {u"T:", u"x", u"", 0, 4, false, "result 4: the $MFT lies past the end of the source"},
      {u"G:", u"no such name anywhere", u"", 0, 4, true, "records lie past the end"},
      {u"G:", u"", u"", 0, 4, true, "records lie past the end"},
      {u"c:", u"readme", u"", 0, 0, true, nullptr},
  };
  searchservice::client client(engine.endpoint());
  for (const auto& c : cases) {
    const std::string what =
        text(c.path) + " " + text(c.file.substr(0, 20)) + " " + text(c.content);
    tally t;
    int32_t result = -1;
    ASSERT_EQ(client.search(c.path, c.file, c.content, c.flags, t, result), 0u) << what;
    EXPECT_EQ(result, c.result) << what;
    EXPECT_EQ(t.bogus, 0) << what;
    EXPECT_EQ(t.afterend, 0) << what;
    EXPECT_EQ(t.ends, c.ran ? 1 : 0) << what;
    if (!c.ran) {
      EXPECT_EQ(t.found + t.progress, 0) << what;
    }
    if (c.logged) {
      EXPECT_NE(engine.log().find(c.logged), std::string::npos) << what;
    }
  }
  // What could be read of the cut volume still came back: its first records are inside.
  tally part;
  int32_t result = -1;
  ASSERT_EQ(client.search(u"G:", u"", u"", 0, part, result), 0u);
  EXPECT_EQ(result, 4);
  EXPECT_GT(part.found, 0);
  EXPECT_EQ(part.ends, 1);
}

// Outside text reaches the log escaped: a pattern or path cannot end its line and forge another.
TEST(searchfailures, OutsideTextCannotForgeLogLines) {
  std::string why;
  const std::string fixture = fixtures::image("fixture", &why);
  if (fixture.empty()) NV_MISSING() << why;
  running::engine engine;
  ASSERT_TRUE(engine.start({{"C:", fixture}}, "", &why)) << why;
  searchservice::client client(engine.endpoint());
  const std::u16string forged = u"x\nnuvrel::rpc::search: forged\r\x1b[2J";
  for (int field = 0; field < 3; ++field) {
    tally t;
    int32_t result = -1;
    ASSERT_EQ(client.search(field == 0 ? u"C:\\" + forged : u"C:", field == 1 ? forged : u"",
                            field == 2 ? forged : u"", 0, t, result),
              0u);
  }
  const std::string log = engine.log();
  EXPECT_EQ(log.find("\nnuvrel::rpc::search: forged"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(log.find("x\\nnuvrel::rpc::search: forged\\r\\x1b[2J"), std::string::npos) << log;
}

// A partition whose $MFT fits in memory is read through the page cache, as an image file is:
// a repeat search reads nothing from the device again. Needs root and a free loop device.
TEST(searchcache, RepeatSearchOfADeviceComesFromMemory) {
  std::string why;
  const std::string fixture = fixtures::image("fixture", &why);
  if (fixture.empty()) GTEST_SKIP() << why;
  disks::loop device;
  if (!device.attach(fixture, &why)) GTEST_SKIP() << why;
  running::engine engine;
  ASSERT_TRUE(engine.start({{"C:", device.device()}}, "", &why)) << why;
  uint64_t reads[3] = {};
  std::string first;
  for (uint64_t& r : reads) {
    const uint64_t before = engine.readbytes();
    std::string out, err;
    ASSERT_EQ(engine.nvfind({"-l", "-q", "C:"}, &out, &err), 0) << err;
    r = engine.readbytes() - before;
    if (first.empty()) first = out;
    EXPECT_EQ(out, first);
  }
  // The kernel's read-ahead may still fetch a page or two past what the first search read.
  EXPECT_GT(reads[0], 0u);
  EXPECT_LT(reads[1], reads[0] / 8) << reads[0];
  EXPECT_LT(reads[2], reads[0] / 8) << reads[0];
}

TEST(nvfindalone, ServiceDownIsAnError) {
  std::string out, err;
  std::vector<std::string> argv = {"env", "NUVREL_RUNDIR=/nonexistent/run",
                                   running::bindir() + "/nvfind", "C:"};
  EXPECT_EQ(command::run(argv, &out, "", &err), 2);
  EXPECT_NE(err.find("cannot reach the nvengine service"), std::string::npos) << err;
  EXPECT_EQ(command::run({"env", running::bindir() + "/nvfind", "--bogus"}, &out, "", &err), 2);
}

}  // namespace
