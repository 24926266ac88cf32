// nvfind as a user meets it: what it says and how it exits when something goes wrong, run as a
// program against the real service on the fixture images, and against a scripted service on a
// real socket for the answers the real one gives only when the machine fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/text.h"
#include "rpc/searchservice.h"
#include "tests/support/command.h"
#include "tests/support/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;

using fixtures::readfile;

// A temporary folder, removed with what it holds.
struct tempdir {
  explicit tempdir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "." + std::to_string(getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~tempdir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(path)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path path;
};

// Runs nvfind with changes to the environment as env(1) takes them ("NAME=value", "-u NAME");
// out gets standard output, err standard error.
int nvfindwith(const std::vector<std::string>& env, const std::vector<std::string>& args,
               std::string* out, std::string* err) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(running::bindir() + "/nvfind");
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, out, "", err);
}

// Runs nvfind against the service at rundir.
int nvfind(const std::string& rundir, const std::vector<std::string>& args, std::string* out,
           std::string* err) {
  return nvfindwith({"NUVREL_RUNDIR=" + rundir}, args, out, err);
}

// The same with standard output on a terminal (a pseudo-terminal in raw mode, so that what
// nvfind writes arrives unchanged); standard error is discarded. With errors, standard error is
// on the terminal instead, and standard output is discarded.
int nvfindonterminal(const std::string& rundir, const std::vector<std::string>& args,
                     std::string& out, bool errors = false) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  struct termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  std::vector<std::string> argv = {"env", "NUVREL_RUNDIR=" + rundir, running::bindir() + "/nvfind"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(errors ? null : slave, 1);
    dup2(errors ? slave : null, 2);
    close(master);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(slave);
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once nvfind has closed the terminal
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- the real service ------------------------------------------------------------------------

class nvfinde2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    std::string fixture = fixtures::image("fixture", &why);
    std::string hostile = fixtures::image("hostile", &why);
    if (fixture.empty() || hostile.empty()) {
      skip_ = "fixture images unavailable: " + why;
      return;
    }
    engine_ = new running::engine;
    if (!engine_->start({{"C:", fixture}, {"H:", hostile}}, "", &why))
      skip_ = "nvengine did not start: " + why;
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) NV_MISSING() << skip_;
  }
  static int run(const std::vector<std::string>& args, std::string* out, std::string* err) {
    return nvfind(engine_->rundir(), args, out, err);
  }

  static inline std::string skip_;
  static inline running::engine* engine_ = nullptr;
};

// Every way a search, a check or a recovery can be asked wrongly, or ask for what is not there:
// one line that says what is wrong, exit 2, nothing on standard output, no file written.
TEST_F(nvfinde2e, WrongRequestsAreExplained) {
  tempdir dir("nvfinde2e-wrong");
  const std::string out = (dir.path / "out").string();
  const std::string drive = " is not a drive: give a letter and a colon, such as C:\n";
  const std::string path =
      " does not begin with a drive: give a drive and an optional folder, such as C: or "
      "C:\\Users\n";
  const std::string pcre = "nvfind: invalid regular expression at offset ";
  const std::string unmatched =
      "nvfind: some names or content could not be matched to the end, so the results may be "
      "incomplete: the pattern keeps too many alternatives open at once (fewer optional or "
      "repeated parts help)\n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // regular expressions the service cannot compile or cannot run
      {{"-r", "C:", "("}, pcre + "1: missing closing parenthesis\n"},
      {{"-r", "C:", "[z-a]"}, pcre + "3: range out of order in character class\n"},
      {{"-r", "C:", "(a)\\1"},
       pcre + "3: a back-reference or a condition on a group is not supported\n"},
      {{"-r", "C:", "a(*COMMIT)b"}, pcre + "1: a backtracking verb is not supported\n"},
      {{"-r", "C:", std::string(60000, '(')}, pcre + "251: parentheses are too deeply nested\n"},
      {{"-r", "-c", "(", "C:"}, pcre + "1: missing closing parenthesis (in the content text)\n"},
      // a literal that compiles too large for the matcher, in names and in content
      {{"C:", std::string(40000, 'a')},
       "nvfind: pattern too large: the pattern or content text compiles to more than the "
       "service's matcher can hold\n"},
      {{"-c", std::string(40000, 'a'), "C:"},
       "nvfind: pattern too large: the pattern or content text compiles to more than the "
       "service's matcher can hold\n"},
      // a pattern that compiles but cannot be matched to the end against the names there are
      {{"-r", "C:", "(.?){45}report"}, unmatched},
      {{"-r", "-c", "(.?){45}report", "C:"}, unmatched},
      // longer than the interface carries
      {{"C:", std::string(65536, 'a')},
       "nvfind: the pattern is too long: 65536 UTF-16 units, and the service takes at most "
       "65535\n"},
      {{"-c", std::string(65536, 'a'), "C:"},
       "nvfind: the content text is too long: 65536 UTF-16 units, and the service takes at most "
       "65535\n"},
      // malformed drive texts, for each place a drive is given
      {{"--check", "CC:"}, "nvfind: DRIVE \"CC:\"" + drive},
      {{"--check", "C"}, "nvfind: DRIVE \"C\"" + drive},
      {{"--check", ""}, "nvfind: DRIVE \"\"" + drive},
      {{"--check", "1:"}, "nvfind: DRIVE \"1:\"" + drive},
      {{"--recover", "CC:", "64", out}, "nvfind: DRIVE \"CC:\"" + drive},
      {{"--recover", "1:", "64", out}, "nvfind: DRIVE \"1:\"" + drive},
      {{"--build-index", "CC:"}, "nvfind: DRIVE \"CC:\"" + drive},
      {{"--build-index", "C:\\data"}, "nvfind: DRIVE \"C:\\data\"" + drive},
      {{"CC:"}, "nvfind: PATH \"CC:\"" + path},
      {{"C"}, "nvfind: PATH \"C\"" + path},
      {{"1:", "readme"}, "nvfind: PATH \"1:\"" + path},
      {{""},
       "nvfind: PATH is empty: give a drive and an optional folder, such as C: or C:\\Users\n"},
      // drives and records the service does not have
      {{"Q:", "readme"}, "nvfind: no drive Q:\n"},
      {{"-i", "Q:", "readme"}, "nvfind: no drive Q:\n"},
      {{"--check", "q:"}, "nvfind: no drive Q:\n"},
      {{"--build-index", "q:"},
       "nvfind: Q: is not an NTFS drive the service knows, so it has no index\n"},
      {{"--recover", "Q:", "64", out}, "nvfind: no drive Q:\n"},
      {{"--recover", "C:", "5", out},
       "nvfind: record 5 of C: is not a file (a folder, say): only files can be recovered\n"},
      {{"--recover", "C:", "99999999", out}, "nvfind: C: has no record 99999999\n"},
      // the command line itself
      {{"-qx", "C:"}, "nvfind: unknown option -x\n"},
      {{"C:", "-c"}, "nvfind: option -c needs a TEXT\n"},
  };
  for (const auto& c : cases) {
    std::string o, e;
    std::string shown = testing::PrintToString(c.args).substr(0, 80);
    EXPECT_EQ(run(c.args, &o, &e), 2) << shown << e;
    // a usage error is followed by the usage text
    EXPECT_EQ(e.substr(0, c.err.size()), c.err) << shown;
    if (!has(c.err, "option")) {
      EXPECT_EQ(e, c.err) << shown;
    }
    EXPECT_EQ(o, "") << shown;
    EXPECT_FALSE(fs::exists(out)) << shown;
  }
}

// What the service takes is what nvfind lets through: texts of the longest length the
// interface carries (here a regular expression that is all comment, so that the service can
// compile it), and drive letters in either case.
TEST_F(nvfinde2e, WhatIsRightGoesThrough) {
  const std::string longest = "(?#" + std::string(65531, 'a') + ")";  // 65,535 units
  struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"-r", "C:\\data", longest}, 0, "C:\\data"},
      {{"-r", "-c", longest, "C:\\data", "^resident"}, 0, "C:\\data\\resident.txt\n"},
      {{"c:", "readme"}, 0, "C:\\readme.txt\n"},
      {{"c:\\DATA", "resident.txt"}, 0, "C:\\data\\resident.txt\n"},
      {{"-r", "c:\\", "^readme\\.TXT$"}, 0, "C:\\readme.txt\n"},
      {{"-r", "C:\\", "^readme(?#(*COMMIT)\\."}, 0, "C:\\readme.txt\n"},
      {{"-r", "C:\\", "(?x) ^readme # (*COMMIT)\n \\.", "-c", "(?x)fixture # \\K"},
       0,
       "C:\\readme.txt\n"},
      {{"--check", "c:"}, 0, "ntfs\n"},
      {{"--check", "C:\\"}, 0, "ntfs\n"},
      {{"-ql", "--", "C:", "readme"}, 0, "64\t28\t"},
  };
  for (const auto& c : cases) {
    std::string o, e;
    std::string shown = testing::PrintToString(c.args).substr(0, 60);
    EXPECT_EQ(run(c.args, &o, &e), c.code) << shown << e;
    EXPECT_EQ(o.substr(0, c.out.size()), c.out) << shown;
    EXPECT_EQ(e, "") << shown;
  }
  tempdir dir("nvfinde2e-right");
  std::string o, e;
  ASSERT_EQ(run({"--recover", "c:", "64", (dir.path / "readme").string()}, &o, &e), 0) << e;
  EXPECT_EQ(readfile(dir.path / "readme"), "Nuvrel NTFS reader fixture.\n");
}

// A name holding control characters cannot clear the screen or forge result lines on a
// terminal: it shows as ls shows it there. Anything a program reads stays exact.
TEST_F(nvfinde2e, ControlCharactersAreEscapedOnATerminalOnly) {
  const std::string raw = "H:\\hostile\\line\nbreak.txt",
                    shown = "'H:\\hostile\\line'$'\\n''break.txt'";
  const std::string ctlraw = std::string("H:\\hostile\\ctl\x01name\x1F.txt");
  const std::string ctlshown = "'H:\\hostile\\ctl'$'\\001''name'$'\\037''.txt'";
  std::string terminal;
  ASSERT_EQ(nvfindonterminal(engine_->rundir(), {"-d", "-q", "H:\\hostile"}, terminal), 0);
  std::string piped, err;
  ASSERT_EQ(run({"-d", "-q", "H:\\hostile"}, &piped, &err), 0) << err;

  std::set<std::string> lines;
  std::istringstream in(terminal);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_TRUE(lines.count(shown)) << terminal;
  EXPECT_TRUE(lines.count(ctlshown)) << terminal;
  EXPECT_TRUE(lines.count("H:\\hostile\\back\\slash.txt")) << terminal;  // others as they are
  for (const std::string& l : lines)
    for (unsigned char ch : l) EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << l;

  EXPECT_TRUE(has(piped, raw + "\n")) << piped;
  EXPECT_TRUE(has(piped, ctlraw + "\n")) << piped;
  for (const char* exact : {"-0", "--json"}) {
    std::string t, p;
    ASSERT_EQ(nvfindonterminal(engine_->rundir(), {"-d", "-q", exact, "H:\\hostile"}, t), 0);
    ASSERT_EQ(run({"-d", "-q", exact, "H:\\hostile"}, &p, &err), 0) << err;
    // the same records, in the order the search found them
    char end = std::string(exact) == "-0" ? '\0' : '\n';
    std::multiset<std::string> a, b;
    std::string record;
    for (std::istringstream s(t); std::getline(s, record, end);) a.insert(record);
    for (std::istringstream s(p); std::getline(s, record, end);) b.insert(record);
    EXPECT_EQ(a, b) << exact;
    EXPECT_GE(a.size(), 10u) << exact;
  }
}

// --recover-to brings back the files of a deleted folder tree and skips the folders, saying
// so; clashing names are numbered in front of their extension.
TEST_F(nvfinde2e, RecoverToSkipsFolders) {
  tempdir dir("nvfinde2e-into");
  std::ofstream(dir.path / "a.txt") << "the user's own";
  std::string out, err;
  ASSERT_EQ(run({"-d", "C:\\deleted", "--recover-to", dir.path.string()}, &out, &err), 0) << err;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a (1).txt", "a.txt", "b.bin", "c.txt",
                                                   "gone-big.bin", "gone.txt"}));
  EXPECT_EQ(readfile(dir.path / "a.txt"), "the user's own");
  EXPECT_EQ(readfile(dir.path / "gone.txt"), "deleted resident content\n");
  EXPECT_EQ(readfile(dir.path / "gone-big.bin"), fixtures::pattern("gone big", 65536));
  EXPECT_TRUE(has(err, "skipped C:\\deleted\\old folder: not a file\n")) << err;
  EXPECT_TRUE(has(err, "skipped C:\\deleted\\old folder\\sub: not a file\n")) << err;
  EXPECT_TRUE(has(err, "nvfind: 5 files recovered, ")) << err;
  EXPECT_TRUE(has(err, " bytes, 2 folders skipped, 0 failed\n")) << err;
}

// A volume cut short: what could be read is printed, then a warning that the results may be
// incomplete, and the exit status says so.
TEST(nvfindtruncated, ResultsThenAWarning) {
  std::string why;
  std::string image = fixtures::image("fixture", &why);
  if (image.empty()) NV_MISSING() << "fixture image unavailable: " << why;
  tempdir dir("nvfinde2e-cut");
  // The $MFT begins 16 KiB in: records from 100 on are past the end of the copy.
  fs::path cut = dir.path / "cut.ntfs";
  fs::copy_file(image, cut);
  fs::resize_file(cut, 16384 + 100 * 1024);
  running::engine engine;
  if (!engine.start({{"T:", cut.string()}}, "", &why)) NV_MISSING() << "nvengine: " << why;
  std::string out, err;
  EXPECT_EQ(nvfind(engine.rundir(), {"-q", "T:", "readme"}, &out, &err), 2);
  EXPECT_EQ(out, "T:\\readme.txt\n");
  EXPECT_EQ(err,
            "nvfind: part of T: could not be read, so the results may be incomplete (the "
            "service's log says more)\n");
  EXPECT_EQ(nvfind(engine.rundir(), {"-q", "T:", "gone.txt"}, &out, &err), 2);
  EXPECT_EQ(out, "");
}

// The line for a search the service stopped for its cost.
const char* const costly =
    "the search was stopped: its pattern cost more than the service lets one call spend, so the "
    "results may be incomplete (a simpler pattern helps; the service's \"SearchCpuSeconds\" "
    "setting sets the bound)\n";

// The threads of a process, from /proc.
int threadsof(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Waits until done() holds, for at most limit; whether it came to hold.
template <class predicate>
bool waitfor(predicate done, std::chrono::milliseconds limit) {
  const auto give = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Patterns whose matching would take the service minutes to hours over the fixture's content
// end at the call's CPU budget with their own result: a line and exit 2, in about the budget.
TEST(nvfindbudget, CostlyPatternsEndAtTheBudget) {
  std::string why;
  std::string image = fixtures::image("fixture", &why);
  if (image.empty()) NV_MISSING() << "fixture image unavailable: " << why;
  running::engine engine;
  if (!engine.start({{"C:", image}}, "\"SearchCpuSeconds\"=dword:00000001\n", &why))
    NV_MISSING() << "nvengine: " << why;
  for (const char* pattern : {"(.?.?){24}zzqq", "([a-z]*){25}Z"}) {
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nvfind(engine.rundir(), {"-q", "-r", "-c", pattern, "C:"}, &out, &err), 2);
    EXPECT_EQ(err, std::string("nvfind: ") + costly) << pattern;
    // Generous for a loaded machine: without the budget these take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << pattern;
  }
  // an ordinary search of the same service is untouched
  std::string out, err;
  EXPECT_EQ(nvfind(engine.rundir(), {"-q", "C:", "report"}, &out, &err), 0);
  EXPECT_EQ(err, "");
}

// A client killed while the service matches a costly pattern, with nothing found to send, ends
// its call within moments: the service notices while it waits and stops the work, and the
// call's threads go. With no budget, nothing else would stop it for an hour.
TEST(nvfindbudget, AKilledClientStopsItsCall) {
  std::string why;
  std::string image = fixtures::image("fixture", &why);
  if (image.empty()) NV_MISSING() << "fixture image unavailable: " << why;
  running::engine engine;
  if (!engine.start({{"C:", image}}, "\"SearchCpuSeconds\"=dword:00000000\n", &why))
    NV_MISSING() << "nvengine: " << why;
  const int idle = threadsof(engine.pid());
  ASSERT_GT(idle, 0);
  const std::string nvfindpath = running::bindir() + "/nvfind";
  const std::string rundir = "NUVREL_RUNDIR=" + engine.rundir();
  pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    putenv(const_cast<char*>(rundir.c_str()));
    execl(nvfindpath.c_str(), "nvfind", "-q", "-r", "-c", "(.?.?){24}zzqq", "C:", nullptr);
    _exit(127);
  }
  // the search is under way: the service logged it and runs it on threads of its own
  const bool running = waitfor(
      [&] {
        return engine.log().find("(.?.?){24}zzqq") != std::string::npos &&
               threadsof(engine.pid()) > idle;
      },
      std::chrono::seconds(30));
  kill(client, SIGKILL);
  int wstatus = 0;
  waitpid(client, &wstatus, 0);
  ASSERT_TRUE(running) << engine.log();
  EXPECT_TRUE(waitfor([&] { return threadsof(engine.pid()) <= idle; }, std::chrono::seconds(5)))
      << threadsof(engine.pid()) << " threads, " << idle << " idle\n"
      << engine.log();
  EXPECT_NE(engine.log().find("the client has gone; the call stops"), std::string::npos)
      << engine.log();
}

// Files compacted by Windows: found by their text (here in a chunk stored as it is) and
// recovered decompressed, byte for byte the plain copy beside them; listed with their
// uncompressed size. A format the service cannot decode gives none of its raw bytes.
TEST(nvfindwof, ContentSearchAndRecoveryDecompress) {
  std::string why;
  std::string image = fixtures::image("wof", &why);
  if (image.empty()) NV_MISSING() << "wof image unavailable: " << why;
  running::engine engine;
  if (!engine.start({{"W:", image}}, "", &why)) NV_MISSING() << "nvengine: " << why;
  std::string out, err;
  // The name keeps the search to the sound files; the broken ones would make it exit 2.
  EXPECT_EQ(
      nvfind(engine.rundir(), {"-q", "-c", "lzx stored chunk marker", "W:", "lzx"}, &out, &err), 0)
      << err;
  // in the order the pool threads report them
  EXPECT_TRUE(out == "W:\\plain\\lzx.txt\nW:\\wof\\lzx.txt\n" ||
              out == "W:\\wof\\lzx.txt\nW:\\plain\\lzx.txt\n")
      << out;
  EXPECT_EQ(nvfind(engine.rundir(), {"-q", "-l", "W:\\wof", "xpress16k"}, &out, &err), 0) << err;
  EXPECT_TRUE(has(out, "99538")) << out;

  tempdir dir("nvfinde2e-wof");
  for (const auto& [record, plain] : {std::pair{"66", "67"}, {"70", "71"}, {"72", "73"}}) {
    SCOPED_TRACE(record);
    const fs::path to = dir.path / (std::string(record) + ".out");
    EXPECT_EQ(nvfind(engine.rundir(), {"--recover", "W:", record, to.string()}, &out, &err), 0)
        << err;
    const fs::path original = dir.path / (std::string(plain) + ".plain");
    EXPECT_EQ(nvfind(engine.rundir(), {"--recover", "W:", plain, original.string()}, &out, &err),
              0);
    const std::string got = fixtures::readfile(to.string());
    EXPECT_GT(got.size(), 6u * 4096);
    EXPECT_TRUE(got == fixtures::readfile(original.string()));
  }
  const fs::path unsupported = dir.path / "74.out";
  nvfind(engine.rundir(), {"--recover", "W:", "74", unsupported.string()}, &out, &err);
  EXPECT_FALSE(has(fixtures::readfile(unsupported.string()), "unsupported raw bytes"));
}

// --- a scripted service ----------------------------------------------------------------------

// Answers each call as the test says, and notes what it was asked.
class scripted : public searchservice::procedures {
 public:
  struct found {
    int64_t entry;
    std::u16string path;
    int64_t size;
  };
  // What search sends: these files, the end marker or not, then the result.
  std::vector<found> results;
  bool endmarker = true;
  int32_t searchresult = 0;
  // What recover sends, by record: the data (none: no pieces at all), then the result.
  struct recovery {
    std::string data;
    bool pieces = true;
    int32_t result = 0;
  };
  std::map<int64_t, recovery> recoveries;
  std::u16string letters = u"CQ";
  // A recovery of this record sends its first piece, then waits until released.
  int64_t holdentry = -1;
  // What buildindex sends: each step as onprogress(step, 0), the final (0, 0), then the result.
  std::vector<int64_t> buildsteps;
  int32_t buildresult = 0;
  // A build that, after its steps, waits for a cancel (or the release) and then answers done.
  bool holdbuild = false;

  // What was asked.
  std::u16string lastpath, lastdrive;
  int32_t lastflags = -1;
  int cancels = 0;
  bool holding = false, released = false;
  std::mutex mu;
  std::condition_variable cv;

  int32_t drives(rpc::call&, int32_t, std::u16string& out) override {
    out = letters;
    return 0;
  }
  void syncdrives(rpc::call&) override {}
  int32_t buildindex(rpc::call& c, std::u16string_view drive, int32_t flags) override {
    {
      std::lock_guard hold(mu);
      lastdrive = drive;
      lastflags = flags;
    }
    for (int64_t step : buildsteps)
      if (!searchservice::onprogress(c, step, 0)) return 0;
    if (holdbuild) {
      c.settle();
      std::unique_lock hold(mu);
      holding = true;
      cv.notify_all();
      cv.wait(hold, [&] { return cancels > 0 || released; });
    }
    searchservice::onprogress(c, 0, 0);
    return buildresult;
  }
  int8_t checkdrive(rpc::call&, std::u16string_view d) override {
    std::lock_guard hold(mu);
    lastdrive = d;
    return d == u"C:";
  }
  int32_t search(rpc::call& c, std::u16string_view path, std::u16string_view, std::u16string_view,
                 int32_t flags) override {
    {
      std::lock_guard hold(mu);
      lastpath = path;
      lastflags = flags;
    }
    for (const found& f : results) {
      searchservice::result r;
      r.entry = f.entry;
      r.path = f.path;
      r.nameoffset = int32_t(f.path.rfind(u'\\') + 1);
      r.size = f.size;
      r.time = 130386567020000000LL;
      if (!searchservice::onresult(c, r)) return 0;
    }
    if (endmarker) {
      searchservice::result end;
      end.entry = -1;
      searchservice::onresult(c, end);
    }
    return searchresult;
  }
  void cancel(rpc::call&) override {
    std::lock_guard hold(mu);
    ++cancels;
    cv.notify_all();
  }
  int32_t recover(rpc::call& c, std::u16string_view drive, int64_t entry,
                  uint64_t context) override {
    {
      std::lock_guard hold(mu);
      lastdrive = drive;
    }
    auto it = recoveries.find(entry);
    if (it == recoveries.end()) return searchservice::resultnorecord;
    const recovery& r = it->second;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size());
    if (entry == holdentry) {
      searchservice::onrecovered(c, bytes, 1, context);
      c.settle();
      std::unique_lock hold(mu);
      holding = true;
      cv.notify_all();
      cv.wait(hold, [&] { return released; });
      return 0;
    }
    if (r.pieces) searchservice::onrecovered(c, bytes, r.result == 0 ? 0 : 1, context);
    return r.result;
  }
};

class nvfindscripted : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<tempdir>("nvfindscripted");
    rpc::server::reset();
    ASSERT_EQ(rpc::server::useendpoint((dir_->path / "NVS").string(), 10), 0);
    rpc::server::registerinterface(searchservice::id, searchservice::serverstub(service_));
    listener_ = std::thread([] { rpc::server::listen(); });
  }
  void TearDown() override {
    {
      std::lock_guard hold(service_.mu);
      service_.released = true;
      service_.cv.notify_all();
    }
    rpc::server::stoplistening();
    listener_.join();
  }
  int run(const std::vector<std::string>& args, std::string* out, std::string* err) {
    return nvfind(dir_->path.string(), args, out, err);
  }

  scripted service_;
  std::unique_ptr<tempdir> dir_;
  std::thread listener_;
};

// Each answer of search: its message and exit status; results delivered before a partial read
// is reported are printed, with a warning.
TEST_F(nvfindscripted, SearchResults) {
  const std::string overbudget = std::string("nvfind: ") + costly;
  struct {
    bool found, endmarker;
    int32_t result;
    int code;
    std::string out, err;
  } cases[] = {
      {true, true, 0, 0, "Q:\\dir\\a.txt\n", ""},
      {false, true, 0, 1, "", ""},
      {false, false, 1, 2, "",
       "nvfind: access denied: Q: is read raw, which needs administrator rights or read access "
       "to its source\n"},
      {false, false, 2, 2, "",
       "nvfind: the service refused the search: a malformed path, or a pattern or content text "
       "it cannot match\n"},
      {false, false, 3, 2, "", "nvfind: no drive Q:\n"},
      {false, false, 4, 2, "",
       "nvfind: cannot read Q: (a broken volume or a read error; the service's log says more)\n"},
      {true, true, 4, 2, "Q:\\dir\\a.txt\n",
       "nvfind: part of Q: could not be read, so the results may be incomplete (the service's "
       "log says more)\n"},
      {false, true, 4, 2, "",
       "nvfind: part of Q: could not be read, so the results may be incomplete (the service's "
       "log says more)\n"},
      {false, false, 7, 2, "",
       "nvfind: the service could not complete the search (its log says why)\n"},
      {false, false, 11, 2, "",
       "nvfind: pattern too large: the pattern or content text compiles to more than the "
       "service's matcher can hold\n"},
      // results stand, and the status says they may not be all
      {true, true, 12, 2, "Q:\\dir\\a.txt\n",
       "nvfind: some names or content could not be matched to the end, so the results may be "
       "incomplete: the pattern keeps too many alternatives open at once (fewer optional or "
       "repeated parts help)\n"},
      {true, true, 13, 2, "Q:\\dir\\a.txt\n", overbudget},
      {false, false, 99, 2, "", "nvfind: the service answered 99\n"},
  };
  for (const auto& c : cases) {
    service_.results.clear();
    if (c.found) service_.results.push_back({70, u"Q:\\dir\\a.txt", 5});
    service_.endmarker = c.endmarker;
    service_.searchresult = c.result;
    std::string out, err;
    EXPECT_EQ(run({"-q", "q:\\dir"}, &out, &err), c.code) << c.result;
    EXPECT_EQ(out, c.out) << c.result;
    EXPECT_EQ(err, c.err) << c.result;
    EXPECT_EQ(service_.lastpath, u"Q:\\dir");  // the letter goes in upper case
  }
}

// A name the volume gave a NUL never splits into two records that a pipe to xargs -0 would act
// on: -0 leaves it out and says so (exit 2), lines show it escaped, JSON exactly.
TEST_F(nvfindscripted, NulInANameNeverSplitsARecord) {
  const std::u16string hostile = std::u16string(u"Q:\\live\\a") + u'\0' + u"/etc/passwd_live";
  const std::string shown = "'Q:\\live\\a'$'\\000''/etc/passwd_live'";
  service_.results = {{70, hostile, 1}, {71, u"Q:\\live\\b", 1}};
  struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-0"},
       2,
       std::string("Q:\\live\\b") + '\0',
       "nvfind: " + shown +
           ": the name holds a NUL character, which -0 cannot carry: left out (--json shows "
           "it)\n"},
      {{},
       0,
       shown + "\nQ:\\live\\b\n",
       "nvfind: warning: " + shown + ": the name holds a NUL character: shown escaped\n"},
      {{"-l"},
       0,
       "70\t1\t2014-03-07T09:05:02Z\t" + shown + "\n71\t1\t2014-03-07T09:05:02Z\tQ:\\live\\b\n",
       "nvfind: warning: " + shown + ": the name holds a NUL character: shown escaped\n"},
      {{"--json"},
       0,
       "{\"entry\":70,\"size\":1,\"mtime\":\"2014-03-07T09:05:02Z\",\"path\":\"Q:"
       "\\\\live\\\\a\\u0000/"
       "etc/passwd_live\"}\n{\"entry\":71,\"size\":1,\"mtime\":\"2014-03-07T09:05:02Z\",\"path\":"
       "\"Q:\\\\live\\\\b\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-q", "Q:"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(run(args, &out, &err), c.code) << args.back();
    EXPECT_EQ(out, c.out) << args.back();
    EXPECT_EQ(err, c.err) << args.back();
  }
}

// An index search asks for every row, and prints as a search does.
TEST_F(nvfindscripted, IndexSearchAsksForEveryRow) {
  service_.results = {{70, u"Q:\\dir\\a.txt", 5}};
  for (const char* index : {"-i", "--index", "--ind"}) {
    std::string out, err;
    EXPECT_EQ(run({"-q", index, "-g", "q:\\dir", "*.txt"}, &out, &err), 0) << index << err;
    EXPECT_EQ(out, "Q:\\dir\\a.txt\n") << index;
    EXPECT_EQ(service_.lastflags,
              searchservice::flagindex | searchservice::flagallrows | searchservice::flagwildcard)
        << index;
  }
}

// Each answer of buildindex: what is said, and the exit status. The progress goes to a
// terminal only; the total, which the service forwards as (0, 0), ends nothing.
TEST_F(nvfindscripted, BuildIndexAnswers) {
  const std::string built = "index of C: built: 2348 MFT records read\n";
  const std::string log = " (a broken volume or a read error; the service's log says more)\n";
  struct {
    std::vector<std::string> args;
    std::vector<int64_t> steps;
    int32_t result;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--build-index", "c:"}, {0, 1024, 1024, 300}, 0, 0, built, ""},
      {{"--build-index", "C:\\"}, {1024, 0, 1024, 300}, 0, 0, built, ""},
      {{"--build-index", "C:"}, {1}, 0, 0, "index of C: built: 1 MFT record read\n", ""},
      {{"-q", "--build-index", "c:"}, {0, 1024, 1024, 300}, 0, 0, "", ""},
      // nothing read: nothing to do, or a drive that has no index to build
      {{"--build-index", "c:"},
       {},
       0,
       0,
       "nothing to build: the service has an index of C: already (it keeps it current)\n",
       ""},
      {{"-q", "--build-index", "c:"}, {}, 0, 0, "", ""},
      {{"--build-index", "q:"},
       {},
       0,
       2,
       "",
       "nvfind: Q: is not an NTFS drive the service knows, so it has no index\n"},
      {{"-q", "--build-index", "q:"},
       {},
       0,
       2,
       "",
       "nvfind: Q: is not an NTFS drive the service knows, so it has no index\n"},
      // failures, as a search's where they are the same
      {{"--build-index", "c:"},
       {1024},
       1,
       2,
       "",
       "nvfind: access denied: C: is read raw, which needs administrator rights or read access "
       "to its source\n"},
      {{"--build-index", "c:"},
       {},
       2,
       2,
       "",
       "nvfind: the service refused to build the index of C: as malformed\n"},
      {{"--build-index", "c:"}, {}, 3, 2, "", "nvfind: no drive C:\n"},
      {{"--build-index", "c:"},
       {1024},
       4,
       2,
       "",
       "nvfind: cannot read all of C:, so no index was built" + log},
      {{"--build-index", "c:"},
       {},
       7,
       2,
       "",
       "nvfind: the service could not build the index of C: (its log says why)\n"},
      {{"-q", "--build-index", "c:"},
       {},
       searchservice::resultnoindex,
       2,
       "",
       "nvfind: the service keeps no usable index of C: (its IndexLocation setting is missing or "
       "names an unusable folder, or another drive with the same serial number has the index; "
       "its log says which)\n"},
      {{"--build-index", "c:"}, {}, 99, 2, "", "nvfind: the service answered 99\n"},
  };
  for (const auto& c : cases) {
    std::string shown = testing::PrintToString(c.args) + " " + std::to_string(c.result);
    service_.buildsteps = c.steps;
    service_.buildresult = c.result;
    service_.lastflags = -1;
    std::string out, err;
    EXPECT_EQ(run(c.args, &out, &err), c.code) << shown << err;
    EXPECT_EQ(out, c.out) << shown;
    EXPECT_EQ(err, c.err) << shown;
    EXPECT_EQ(service_.lastflags, 0) << shown;
    // the drive goes as a letter in upper case and a colon
    std::string drive = c.args.back().substr(0, 2);
    drive[0] = char(toupper(drive[0]));
    EXPECT_EQ(service_.lastdrive, text::toutf16(drive)) << shown;
  }
}

// The build's progress shows on a terminal as a count (no total arrives), redrawn in place, and
// is cleared at the end; -q shows none.
TEST_F(nvfindscripted, BuildIndexProgressOnATerminal) {
  service_.buildsteps = {0, 1024, 1024};
  service_.buildresult = 0;
  std::string terminal;
  ASSERT_EQ(nvfindonterminal(dir_->path.string(), {"--build-index", "C:"}, terminal, true), 0);
  // the first step is drawn at once; the second may fall within the redraw interval
  const std::string first = "\r| 1024 MFT records read\033[K";
  EXPECT_EQ(terminal.substr(0, first.size()), first) << terminal;
  EXPECT_EQ(terminal.substr(terminal.size() - 4), "\r\033[K") << terminal;
  EXPECT_FALSE(has(terminal, "\n")) << terminal;
  ASSERT_EQ(nvfindonterminal(dir_->path.string(), {"-q", "--build-index", "C:"}, terminal, true),
            0);
  EXPECT_EQ(terminal, "");
}

// Ctrl+C during a build cancels it in the service; the service's answer that follows is not
// taken for a finished build.
TEST_F(nvfindscripted, InterruptedBuildSaysNothingBuilt) {
  service_.buildsteps = {0, 1024};
  service_.holdbuild = true;
  fs::path out = dir_->path / "out.txt";
  std::string rundir = dir_->path.string(), program = running::bindir() + "/nvfind",
              target = out.string();
  std::string environment = "NUVREL_RUNDIR=" + rundir;
  char* env[] = {environment.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {  // only what is safe after a fork: the listener thread runs in the parent
    int null = open("/dev/null", O_RDWR);
    int file = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 1);
    dup2(null, 2);
    execle(program.c_str(), program.c_str(), "--build-index", "C:", nullptr, env);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Bounded only so that a broken nvfind fails the test instead of hanging it.
  auto waitfor = [&](auto ready) {
    std::unique_lock hold(service_.mu);
    return service_.cv.wait_for(hold, std::chrono::seconds(60), ready);
  };
  if (!waitfor([&] { return service_.holding; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the build never reached the service";
  }
  kill(pid, SIGINT);
  EXPECT_TRUE(waitfor([&] { return service_.cancels > 0; })) << "no cancel after Ctrl+C";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_EQ(readfile(out), "");
}

// Each answer of recover: its message and exit status, and no output file unless it succeeded,
// also when data had arrived before the failure.
TEST_F(nvfindscripted, RecoverResults) {
  struct {
    int32_t result;
    bool pieces;
    int code;
    std::string err;
  } cases[] = {
      {0, true, 0, ""},
      {1, false, 2, "nvfind: access denied: recovery needs administrator rights\n"},
      {2, false, 2, "nvfind: the service refused to recover record 70 of Q: as malformed\n"},
      {3, false, 2, "nvfind: no drive Q:\n"},
      {4, false, 2,
       "nvfind: cannot read record 70 of Q: (a broken volume or a read error; the service's log "
       "says more)\n"},
      {4, true, 2,
       "nvfind: cannot read record 70 of Q: (a broken volume or a read error; the service's log "
       "says more)\n"},
      {5, false, 2, "nvfind: Q: has no record 70\n"},
      {6, false, 2,
       "nvfind: record 70 of Q: is not a file (a folder, say): only files can be recovered\n"},
      {7, true, 2,
       "nvfind: the service could not complete the recovery of record 70 of Q: (its log says "
       "why)\n"},
      {0, false, 2, "nvfind: the service ended the recovery early\n"},
  };
  fs::path out = dir_->path / "out.bin";
  for (const auto& c : cases) {
    service_.recoveries[70] = {"hello", c.pieces, c.result};
    std::string o, err;
    EXPECT_EQ(run({"--recover", "q:", "70", out.string()}, &o, &err), c.code) << c.result;
    EXPECT_EQ(err, c.err) << c.result;
    EXPECT_EQ(service_.lastdrive, u"Q:");
    EXPECT_EQ(fs::exists(out), c.code == 0) << c.result;
    if (c.code == 0) {
      EXPECT_EQ(readfile(out), "hello");
      // a deleted file's bytes are for the one who recovered them, whatever the umask
      EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::remove(out);
  }
}

// --check: the letter in upper case, and a drive the service does not have is named as such.
TEST_F(nvfindscripted, CheckDrives) {
  struct {
    std::string drive;
    int code;
    std::string out, err;
  } cases[] = {
      {"c:", 0, "ntfs\n", ""},
      {"q:\\", 1, "not ntfs\n", ""},
      {"z:", 2, "", "nvfind: no drive Z:\n"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(run({"--check", c.drive}, &out, &err), c.code) << c.drive;
    EXPECT_EQ(out, c.out) << c.drive;
    EXPECT_EQ(err, c.err) << c.drive;
  }
}

// The results of --recover-to cannot tell a folder from an empty file; the recovery can, and
// folders are skipped and counted. Clashing names are numbered with a trailing dot or a leading
// one taken as part of the name.
TEST_F(nvfindscripted, RecoverToNamesAndFolders) {
  service_.results = {{70, u"Q:\\d\\x.", 1},
                      {71, u"Q:\\d\\a.txt", 1},
                      {72, u"Q:\\d\\.hidden", 1},
                      {73, u"Q:\\d\\folder", 0},
                      {74, u"Q:\\d\\empty", 0}};
  service_.recoveries = {{70, {"x", true, 0}},
                         {71, {"a", true, 0}},
                         {72, {"h", true, 0}},
                         {73, {"", false, searchservice::resultnotfile}},
                         {74, {"", true, 0}}};
  fs::path into = dir_->path / "into";
  fs::create_directories(into);
  for (const char* mine : {"x.", "a.txt", ".hidden", "folder"})
    std::ofstream(into / mine) << "mine";
  std::string out, err;
  ASSERT_EQ(run({"-d", "Q:", "--recover-to", into.string()}, &out, &err), 0) << err;
  std::map<std::string, std::string> got;
  for (const auto& e : fs::directory_iterator(into))
    got[e.path().filename().string()] = readfile(e.path());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{".hidden", "mine"},
                                                     {".hidden (1)", "h"},
                                                     {"a (1).txt", "a"},
                                                     {"a.txt", "mine"},
                                                     {"empty", ""},
                                                     {"folder", "mine"},
                                                     {"x.", "mine"},
                                                     {"x. (1)", "x"}}));
  EXPECT_TRUE(has(err, "skipped Q:\\d\\folder: not a file\n")) << err;
  EXPECT_TRUE(has(err, "nvfind: 4 files recovered, 3 bytes, 1 folder skipped, 0 failed\n")) << err;
}

// Names a terminal or a listing would act on come back tamed, and every recovered file is its
// owner's alone.
TEST_F(nvfindscripted, RecoverToTamesNamesAndKeepsFilesPrivate) {
  service_.results = {{70, std::u16string(u"Q:\\d\\a") + u'\0' + u"/etc/passwd_live", 1},
                      {71, u"Q:\\d\\csi\u009b2J.txt", 1},
                      {72, u"Q:\\d\\cod\u202etxt.exe", 1},
                      {73, u"Q:\\d\\\u2066iso\u2069.txt", 1}};
  service_.recoveries = {
      {70, {"n", true, 0}}, {71, {"c", true, 0}}, {72, {"b", true, 0}}, {73, {"i", true, 0}}};
  fs::path into = dir_->path / "into";
  fs::create_directories(into);
  std::string out, err;
  ASSERT_EQ(run({"-d", "Q:", "--recover-to", into.string()}, &out, &err), 0) << err;
  std::map<std::string, std::string> got;
  for (const auto& e : fs::directory_iterator(into)) {
    got[e.path().filename().string()] = readfile(e.path());
    EXPECT_EQ(e.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << e.path();
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a__etc_passwd_live", "n"},
                                                     {"csi_2J.txt", "c"},
                                                     {"cod_txt.exe", "b"},
                                                     {"_iso_.txt", "i"}}));
  EXPECT_FALSE(fs::exists("/etc/passwd_live"));
}

// nvfind finds the socket where the service's settings file says, and a settings file it
// cannot read whole is said, with what nvfind goes on with; the search still runs when the
// service is found there. With NUVREL_RUNDIR the file is not read.
TEST_F(nvfindscripted, BrokenSettingsFileIsSaid) {
  const std::string rundir = dir_->path.string();
  const std::string good =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
      "\"RuntimeDirectory\"=\"" +
      rundir + "\"\n";
  const fs::path file = dir_->path / "nuvrel.reg", folder = dir_->path / "folder.reg";
  fs::create_directories(folder);
  const std::string hklm = "NUVREL_HKLM=" + file.string();
  const std::string said = "nvfind: settings file " + file.string();
  struct {
    std::string text;
    std::vector<std::string> env;
    int code;         // -1: whatever a service at the default socket, or none, gives
    std::string err;  // standard error; with code -1, its first line
  } cases[] = {
      {good, {"-u", "NUVREL_RUNDIR", hklm}, 0, ""},
      // the value before the bad line is used
      {good + "oops\n",
       {"-u", "NUVREL_RUNDIR", hklm},
       0,
       said + ", line 5: bad value name; looking for the service at " + rundir + "/NVS\n"},
      {good + "oops\n", {"NUVREL_RUNDIR=" + rundir, hklm}, 0, ""},
      // nothing read: the default
      {"",
       {"-u", "NUVREL_RUNDIR", "NUVREL_HKLM=" + folder.string()},
       -1,
       "nvfind: settings file " + folder.string() +
           ": not a regular file; looking for the service at /run/nuvrel/NVS\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::ofstream(file, std::ios::trunc) << c.text;
    std::string out, err;
    int code = nvfindwith(c.env, {"--drives"}, &out, &err);
    if (c.code >= 0) {
      EXPECT_EQ(code, c.code) << err;
      EXPECT_EQ(out, "C:\nQ:\n");
      EXPECT_EQ(err, c.err);
    } else {
      EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.err);
    }
  }
}

// Ctrl+C twice during a recovery leaves at once, and takes the half-written file with it.
TEST_F(nvfindscripted, SecondInterruptRemovesThePartFile) {
  service_.recoveries[70] = {"first piece", true, 0};
  service_.holdentry = 70;
  fs::path out = dir_->path / "part.bin";
  std::string rundir = dir_->path.string(), program = running::bindir() + "/nvfind",
              target = out.string();
  std::string environment = "NUVREL_RUNDIR=" + rundir;
  char* env[] = {environment.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {  // only what is safe after a fork: the listener thread runs in the parent
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execle(program.c_str(), program.c_str(), "--recover", "Q:", "70", target.c_str(), nullptr, env);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Each wait is bounded only so that a broken nvfind fails the test instead of hanging it.
  auto waitfor = [&](auto ready) {
    std::unique_lock hold(service_.mu);
    return service_.cv.wait_for(hold, std::chrono::seconds(60), ready);
  };
  if (!waitfor([&] { return service_.holding; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the recovery never reached the service";
  }
  EXPECT_EQ(readfile(out), "first piece");  // the piece has arrived
  kill(pid, SIGINT);
  EXPECT_TRUE(waitfor([&] { return service_.cancels > 0; })) << "no cancel after Ctrl+C";
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
