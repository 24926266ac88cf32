// Runs the nvengine program in both modes and checks its start-up, stop and teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readfile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for a child to exit within the limit; returns its exit code, or -1 (killed) on time-out.
int waitexit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

class lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = getenv("NV_BIN");
    ASSERT_NE(bin, nullptr) << "NV_BIN names the folder of the built programs";
    program_ = fs::path(bin) / "nvengine";
    dir_ = fs::temp_directory_path() / ("nvlife." + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void settings(const std::string& values) {
    std::ofstream f(dir_ / "nuvrel.reg");
    f << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
      << values << "\"min\"=dword:00000002\n";
  }

  // Starts nvengine with stdout to a file, stderr to the same name with ".err", and the given
  // extra environment (which wins over the test's own NUVREL_ values).
  pid_t start(const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.rfind("NOTIFY_SOCKET=", 0) == 0 || s.rfind("NUVREL_", 0) == 0) continue;
      env.push_back(s);
    }
    for (auto& e : extra) env.push_back(e);
    auto given = [&](const std::string& name) {
      for (auto& e : extra)
        if (e.rfind(name + "=", 0) == 0) return true;
      return false;
    };
    if (!given("NUVREL_HKLM")) env.push_back("NUVREL_HKLM=" + (dir_ / "nuvrel.reg").string());
    if (!given("NUVREL_RUNDIR")) env.push_back("NUVREL_RUNDIR=" + (dir_ / "run").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / out).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / (out + ".err")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string prog = program_.string();
    char* argv[] = {prog.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits until the file holds the text.
  bool waitfor(const std::string& file, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (readfile(dir_ / file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until the service pid serves at its socket (in the default runtime folder); false
  // when it ended or did not within the limit.
  bool waitserving(pid_t pid) {
    for (int i = 0; i < 1500; ++i) {
      if (fs::exists(dir_ / "run" / "NVS")) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path program_;
  fs::path dir_;
};

// The lines of the log that came from the start-up and teardown sequences, in order.
std::vector<std::string> sequence(const std::string& text) {
  static const char* lines[] = {
      "memory::pool::init: sz=1048576, min=2, max=40",
      "threadpool::init: initializing",
      "volumes::init: complete",
      "ntfs::init: complete",
      "ntfs::journal::init... complete",
      "index::init... complete",
      "index::deinit: complete",
      "ntfs::journal::deinit... complete",
      "threadpool::deinit... complete",
      "volumes::deinit: complete",
      "ntfs::deinit: complete",
      "memory::pool::deinit: complete",
  };
  std::vector<std::string> found;
  size_t at = 0;
  for (const char* l : lines) {
    size_t p = text.find(l, at);
    if (p == std::string::npos) continue;
    found.push_back(l);
    at = p;
  }
  return found;
}

TEST_F(lifecycle, ConsoleModeStopsOnInterruptAndTearsDownInOrder) {
  auto log = dir_ / "engine.log";
  settings("\"log to console\"=\"yes\"\n\"log to file\"=\"yes\"\n\"logfile\"=\"" + log.string() +
           "\"\n");
  pid_t first = start("first.out");
  ASSERT_TRUE(waitfor("first.out", "index::init... complete"));

  // A second instance finds the lock taken and leaves at once, touching nothing.
  pid_t second = start("second.out");
  EXPECT_EQ(waitexit(second, 5000ms), 0);
  EXPECT_EQ(readfile(dir_ / "second.out").find("memory::pool::init"), std::string::npos);

  kill(first, SIGINT);
  EXPECT_EQ(waitexit(first, 15000ms), 0);
  std::string out = readfile(dir_ / "first.out");
  EXPECT_EQ(sequence(out).size(), 12u) << out;
  EXPECT_EQ(out.rfind("Console mode", 0), std::string::npos);  // banner comes after line one
  EXPECT_NE(out.find("Nuvrel search service"), std::string::npos);

  // The file has the same lines, each with its prefix.
  std::string file = readfile(log);
  EXPECT_EQ(sequence(file).size(), 12u) << file;
  EXPECT_EQ(file.find("\n["), file.find('\n'));
}

// A drive table that cannot be built is said as such, never as complete, and the service still
// starts, serves and stops.
TEST_F(lifecycle, AStartUpStepThatFailsIsSaidAndNotCalledComplete) {
  settings("\"log to console\"=\"yes\"\n");
  for (std::string step : {"volumes::init", "ntfs::init"}) {
    std::string other = step == "ntfs::init" ? "volumes::init" : "ntfs::init";
    pid_t pid = start("failstep.out", {"NUVREL_FAILSTEP=" + step});
    ASSERT_TRUE(waitfor("failstep.out", "index::init... complete"))
        << readfile(dir_ / "failstep.out") << readfile(dir_ / "failstep.out.err");
    kill(pid, SIGINT);
    EXPECT_EQ(waitexit(pid, 15000ms), 0);
    std::string out = readfile(dir_ / "failstep.out");
    EXPECT_NE(out.find(step + ": failed: out of memory\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(step + ": complete"), std::string::npos) << out;
    EXPECT_NE(out.find(other + ": complete\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ntfs::journal::init... complete\n"), std::string::npos) << out;
  }
}

TEST_F(lifecycle, NothingIsWrittenWithLoggingOff) {
  settings("\"log to console\"=\"yes \"\n");  // not the yes test: off
  pid_t pid = start("quiet.out");
  // The socket appears once start-up has run: every line it could have logged is behind it.
  ASSERT_TRUE(waitserving(pid)) << readfile(dir_ / "quiet.out.err");
  kill(pid, SIGTERM);
  EXPECT_EQ(waitexit(pid, 15000ms), 0);
  EXPECT_EQ(readfile(dir_ / "quiet.out"), "");
}

const std::string regheader =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n";
const std::string driveskey =
    "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n";

// A start that cannot go right ends at once, non-zero, with the reason on standard error,
// having served nothing: settings not read whole (which would lose the log settings and the
// Drives key, and so discover every mounted file system), a runtime folder or socket path
// that cannot be used.
TEST_F(lifecycle, StartThatCannotGoRightSaysWhyAndFails) {
  auto utf16 = [](const std::string& s) {
    std::string out;
    for (char c : s) out += std::string{c, '\0'};
    return out;
  };
  const std::string reg = (dir_ / "nuvrel.reg").string();
  const std::string params = regheader + "\"log to console\"=\"yes\"\n";
  struct testcase {
    const char* name;
    std::string settings;  // the settings file's bytes
    std::vector<std::string> env;
    std::string made;  // a path the case makes first: "fifo", "dir" or "file" then its path
    int code;
    std::vector<std::string> said;  // on standard error, each
  } cases[] = {
      {"junk",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0\x90\n",
                   12),
       {},
       "",
       78,
       {"settings file " + reg + ", line 1: a NUL byte"}},
      {"utf16 without mark",
       utf16(params + driveskey),
       {},
       "",
       78,
       {"settings file " + reg + ", line 1: a NUL byte", "byte-order mark"}},
      {"cut short",
       params + "\"logfile\"=\"/var/lo",
       {},
       "",
       78,
       {"settings file " + reg + ", line 5: unterminated string"}},
      {"bad line before drives",
       params + "\"max\"=dword:zz\n" + driveskey + "\"C:\"=\"/x\"\n",
       {},
       "",
       78,
       {"settings file " + reg + ", line 5: a dword takes 1 to 8 hex digits"}},
      {"fifo settings",
       "",
       {"NUVREL_HKLM=" + (dir_ / "fifo").string()},
       "fifo " + (dir_ / "fifo").string(),
       78,
       {"settings file " + (dir_ / "fifo").string() + ": not a regular file"}},
      {"endless settings",
       "",
       {"NUVREL_HKLM=/dev/zero"},
       "",
       78,
       {"settings file /dev/zero: not a regular file"}},
      {"runtime folder is a file",
       params,
       {"NUVREL_RUNDIR=" + (dir_ / "plain").string()},
       "file " + (dir_ / "plain").string(),
       1,
       {"runtime folder " + (dir_ / "plain").string() + " cannot be used: Not a directory"}},
      {"runtime folder under a file",
       params,
       {"NUVREL_RUNDIR=" + (dir_ / "plain" / "run").string()},
       "file " + (dir_ / "plain").string(),
       1,
       {"runtime folder " + (dir_ / "plain" / "run").string() + " cannot be used"}},
      {"socket path is a folder",
       params,
       {},
       "dir " + (dir_ / "run" / "NVS").string(),
       1,
       {"cannot serve at " + (dir_ / "run" / "NVS").string() + ": File exists"}},
      {"socket path is a file",
       params,
       {},
       "file " + (dir_ / "run" / "NVS").string(),
       1,
       {"cannot serve at " + (dir_ / "run" / "NVS").string() + ": File exists"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(reg, std::ios::binary) << c.settings;
    if (!c.made.empty()) {
      std::string kind = c.made.substr(0, c.made.find(' '));
      fs::path path = c.made.substr(kind.size() + 1);
      fs::create_directories(path.parent_path());
      if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else if (kind == "dir") {
        fs::create_directories(path);
      } else {
        std::ofstream(path) << "x";
      }
    }
    pid_t pid = start("failed.out", c.env);
    int code = waitexit(pid, 15000ms);
    if (code == -1) {  // still running: it must not, but stop it for the next case
      ADD_FAILURE() << "still running";
      continue;
    }
    EXPECT_EQ(code, c.code);
    std::string err = readfile(dir_ / "failed.out.err");
    for (const std::string& s : c.said)
      EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
    EXPECT_NE(err.find("not started"), std::string::npos) << err;
    // Settings not read whole: stopped before the log, so before anything else starts.
    if (c.code == 78) {
      EXPECT_EQ(readfile(dir_ / "failed.out"), "");
    }
  }
}

// Sources that are no volume (a FIFO would wait for a writer for ever) and a log file that
// cannot be opened are said, and the service serves all the same.
TEST_F(lifecycle, UnusableDriveSourcesAndLogFileAreSaidAndTheServiceStarts) {
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string logfile = (dir_ / "missing" / "engine.log").string();
  std::ofstream(dir_ / "nuvrel.reg")
      << regheader << "\"log to console\"=\"yes\"\n"
      << "\"log to file\"=\"yes\"\n\"logfile\"=\"" << logfile << "\"\n"
      << driveskey << "\"C:\"=\"" << fifo << "\"\n"
      << "\"D:\"=\"" << (dir_ / "gone").string() << "\"\n";
  pid_t pid = start("drives.out");
  ASSERT_TRUE(waitfor("drives.out", "index::init... complete"))
      << readfile(dir_ / "drives.out") << readfile(dir_ / "drives.out.err");
  kill(pid, SIGINT);
  EXPECT_EQ(waitexit(pid, 15000ms), 0);
  std::string out = readfile(dir_ / "drives.out");
  EXPECT_NE(out.find("drives::walk: C: " + fifo + ": No such device"), std::string::npos) << out;
  EXPECT_NE(
      out.find("drives::walk: D: " + (dir_ / "gone").string() + ": No such file or directory"),
      std::string::npos)
      << out;
  std::string err = readfile(dir_ / "drives.out.err");
  EXPECT_NE(err.find("cannot log to a file: " + logfile + ": No such file or directory"),
            std::string::npos)
      << err;
}

// Under systemd: READY=1 at once, STOPPING=1 on SIGTERM, then a clean exit.
TEST_F(lifecycle, ServiceModeNotifiesTheServiceManager) {
  settings("\"log to console\"=\"yes\"\n");
  std::string sock = (dir_ / "notify").string();
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  pid_t pid = start("service.out", {"NOTIFY_SOCKET=" + sock});
  std::string got;
  auto receive = [&](const std::string& want) {
    for (int i = 0; i < 100 && got.find(want) == std::string::npos; ++i) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, size_t(n)).append("|");
    }
    return got.find(want) != std::string::npos;
  };
  EXPECT_TRUE(receive("READY=1")) << got;
  ASSERT_TRUE(waitfor("service.out", "index::init... complete"));
  EXPECT_EQ(readfile(dir_ / "service.out").find("Console mode"), std::string::npos);
  kill(pid, SIGTERM);
  EXPECT_TRUE(receive("STOPPING=1")) << got;
  EXPECT_TRUE(receive("STATUS=stopped")) << got;
  EXPECT_EQ(waitexit(pid, 15000ms), 0);
  EXPECT_EQ(sequence(readfile(dir_ / "service.out")).size(), 12u);
  close(s);
}

// Under systemd a start that fails is never reported ready: the manager gets the reason and the
// errno, and the exit status tells it to restart (or not, for a configuration error).
TEST_F(lifecycle, ServiceModeReportsAFailedStartAndNeverReady) {
  settings("\"log to console\"=\"yes\"\n");
  fs::create_directories(dir_ / "run" / "NVS");
  std::string sock = (dir_ / "notify").string();
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  pid_t pid = start("service.out", {"NOTIFY_SOCKET=" + sock});
  EXPECT_EQ(waitexit(pid, 15000ms), 1);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    got.append(buf, size_t(n)).append("|");
  close(s);
  EXPECT_EQ(got.find("READY=1"), std::string::npos) << got;
  EXPECT_NE(got.find("STATUS=cannot serve at " + (dir_ / "run" / "NVS").string() +
                     ": File exists\nERRNO=" + std::to_string(EEXIST)),
            std::string::npos)
      << got;
  EXPECT_NE(readfile(dir_ / "service.out.err").find("cannot serve at"), std::string::npos);
}

}  // namespace
