// A real nvengine for end-to-end tests: started in console mode on a settings file of the
// test's own, with its own runtime folder, and stopped again by Ctrl+C (SIGINT).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace running {

class engine {
 public:
  engine() = default;
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;
  ~engine() { stop(); }

  // Starts nvengine (from $NV_BIN) with drives ("C:" -> source) and extra value lines for the
  // parameters key, and waits until it serves. False, with the reason in *why, otherwise.
  bool start(const std::map<std::string, std::string>& drives, const std::string& extra = "",
             std::string* why = nullptr);
  // Stops it with SIGINT and returns its exit code (-1 when it had to be killed).
  int stop() { return stop(SIGINT, std::chrono::seconds(30)); }
  // The same with another signal, killing it when it has not ended within limit.
  int stop(int signal, std::chrono::milliseconds limit);

  const std::string& rundir() const { return rundir_; }
  // The service's process id while it runs (for /proc/PID/...), else -1.
  pid_t pid() const { return pid_; }
  // The bytes the service has had read from storage for it (read_bytes of /proc/PID/io): a
  // read answered from the page cache adds nothing. 0 when it is not running.
  uint64_t readbytes() const;
  std::string endpoint() const { return rundir_ + "/NVS"; }
  // The settings file it was started with (a client of the test reads the drive map there).
  std::string settingsfile() const { return dir_ + "/nuvrel.reg"; }
  // Everything the service logged so far.
  std::string log() const;

  // Runs nvfind with args against this service; prefix comes first (for example setpriv and
  // its options, to run as another user). Returns its exit status.
  int nvfind(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr,
             const std::vector<std::string>& prefix = {}) const;

 private:
  pid_t pid_ = -1;
  std::string dir_;     // the test's temporary folder
  std::string rundir_;  // socket and lock, readable by everyone
};

// The folder of the built programs ($NV_BIN).
std::string bindir();

}  // namespace running
