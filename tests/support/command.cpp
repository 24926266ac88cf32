/*
 * Runs a child program to completion, capturing its output on request, and looks programs up on
 * the PATH. A run opens a pipe for each stream the caller wants, spawns the child, closes its own
 * write ends, drains the pipes to end of file and only then reaps the child. A result of 127 also
 * stands for a child that could not be started or waited for.
 */
#include "tests/support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace command {

namespace {

// Both ends of a pipe, closed on destruction.
struct pipepair {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the original ends out of the child; the dup2 copies on 1 and 2 lack the
  // flag and survive the exec.
  bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
  // The -1 makes a repeated close harmless and tells drain that this stream is finished.
  void closeend(int i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
  ~pipepair() {
    closeend(0);
    closeend(1);
  }
};

// Reads the read ends of both pipes until each reaches end of file. Reading them together keeps
// a child that fills one pipe from blocking while we wait on the other.
void drain(pipepair& o, std::string* out, pipepair& e, std::string* err) {
  char buf[65536];
  while (o.fds[0] >= 0 || e.fds[0] >= 0) {
    pollfd p[2];
    int n = 0;
    if (o.fds[0] >= 0) p[n++] = {o.fds[0], POLLIN, 0};
    if (e.fds[0] >= 0) p[n++] = {e.fds[0], POLLIN, 0};
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool isout = p[i].fd == o.fds[0];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file or a hard error ends this stream alone; the loop goes on until the other ends
      // too.
      if (got <= 0) {
        (isout ? o : e).closeend(0);
        continue;
      }
      (isout ? out : err)->append(buf, size_t(got));
    }
  }
}

}  // namespace

int run(const std::vector<std::string>& argv, std::string* out, const std::string& outfile,
        std::string* err) {
  if (argv.empty()) return 127;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pipepair o, e;
  if ((out && !o.open()) || (err && !e.open())) return 127;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // A non-null out wins: outfile is then ignored.
  if (out)
    posix_spawn_file_actions_adddup2(&fa, o.fds[1], 1);
  else if (!outfile.empty())
    posix_spawn_file_actions_addopen(&fa, 1, outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err)
    posix_spawn_file_actions_adddup2(&fa, e.fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end, drain would never see end of file.
  o.closeend(1);
  e.closeend(1);
  if (rc != 0) return 127;
  if (out) out->clear();
  if (err) err->clear();
  drain(o, out, e, err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

bool exists(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= admits an empty last entry: with "/bin:" start reaches 5, the size, and one more round
  // tries the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry means the current folder.
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace command
