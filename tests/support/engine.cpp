/*
 * Runs a real nvengine as a child process in a temporary folder of its own and queries it with
 * nvfind. A start writes the settings file, hands its path and the runtime folder over in
 * environment variables, spawns the program and polls until its endpoint appears. Stopping signals
 * and reaps the child and then deletes the folder, so the log has to be read before that.
 */
#include "tests/support/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/command.h"

extern char** environ;

namespace running {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bindir() {
  const char* b = getenv("NV_BIN");
  return b ? b : "";
}

namespace {

// A registry file string literal: backslashes and quotes escaped.
std::string quoted(const std::string& s) {
  // For example C:\a becomes "C:\\a", with the surrounding quotes included.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool engine::start(const std::map<std::string, std::string>& drives, const std::string& extra,
                   std::string* why) {
  // The caller has built the reason, log text included, before stop() deletes the folder. A failed
  // start thus leaves neither a child nor a folder behind.
  auto failed = [&](const std::string& w) {
    if (why) *why = w;
    stop();
    return false;
  };
  if (bindir().empty()) return failed("NV_BIN is not set");
  char tmpl[] = "/tmp/nvengine-test.XXXXXX";
  if (!mkdtemp(tmpl)) return failed("mkdtemp failed");
  dir_ = tmpl;
  rundir_ = dir_ + "/run";
  fs::create_directories(rundir_);
  // other users (the unprivileged-caller tests) must reach the socket
  chmod(dir_.c_str(), 0755);
  // mkdtemp makes its folder with mode 0700 and create_directories obeys the umask, so both modes
  // are set explicitly.
  chmod(rundir_.c_str(), 0755);

  std::ofstream reg(dir_ + "/nuvrel.reg");
  reg << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
         "\"log to file\"=\"yes\"\n"
         "\"logfile\"="
      << quoted(dir_ + "/engine.log") << "\n\"min\"=dword:00000002\n"
      << extra << "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n";
  for (const auto& [name, source] : drives) reg << quoted(name) << "=" << quoted(source) << "\n";
  // Closing flushes the settings to disk before the child can open them.
  reg.close();

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // Inherited NUVREL_ values must not compete with the two added below, and the child must not
    // notify a service manager that is waiting for the test's own process.
    if (s.rfind("NOTIFY_SOCKET=", 0) == 0 || s.rfind("NUVREL_", 0) == 0) continue;
    env.push_back(s);
  }
  env.push_back("NUVREL_HKLM=" + dir_ + "/nuvrel.reg");
  env.push_back("NUVREL_RUNDIR=" + rundir_);
  std::vector<char*> envp;
  // These point into the strings of env, which must stay unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = bindir() + "/nvengine";
  char* argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int r = posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    // Keeps stop() from signalling a process that was never started.
    pid_ = -1;
    return failed("cannot start " + prog);
  }
  // 1000 rounds of 10 ms: about ten seconds to begin serving.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(endpoint())) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped and its id may be reused, so stop() must not signal it.
      pid_ = -1;
      return failed("nvengine ended at start:\n" + log());
    }
    std::this_thread::sleep_for(10ms);
  }
  return failed("nvengine did not start serving:\n" + log());
}

int engine::stop(int signal, std::chrono::milliseconds limit) {
  int code = -1;
  if (pid_ > 0) {
    kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // An end by signal follows the shell's convention: SIGTERM, 15, gives 143.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Exit codes are never negative, so -1 still means the limit passed. The blocking wait after
    // SIGKILL leaves no zombie.
    if (code == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // Makes a second stop(), such as the destructor's, do nothing.
    dir_.clear();
  }
  return code;
}

std::string engine::log() const {
  std::ifstream f(dir_ + "/engine.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int engine::nvfind(const std::vector<std::string>& args, std::string* out, std::string* err,
                   const std::vector<std::string>& prefix) const {
  std::vector<std::string> argv = prefix;
  // env runs after the prefix, so the variable reaches nvfind even if the prefix program resets
  // the environment.
  argv.push_back("env");
  argv.push_back("NUVREL_RUNDIR=" + rundir_);
  argv.push_back(bindir() + "/nvfind");
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, out, "", err);
}

uint64_t engine::readbytes() const {
  if (pid_ <= 0) return 0;
  std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "read_bytes:") return value;
  return 0;
}

}  // namespace running
