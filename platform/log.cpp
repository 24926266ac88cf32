#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/config.h"
#include "platform/registry.h"

namespace {

// Written only by loginit and logclose, when no other thread logs.
std::atomic<uint32_t> flags{0};
FILE* file = nullptr;

int formatprefix(char* out, size_t size, int pid, int tid, const struct tm& t, int ms) {
  return snprintf(out, size, "[%d.%d] %d-%d-%d %.2d:%.2d:%.2d.%.4d ", pid, tid, t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
}

// The log holds callers' paths and search texts: a file made here is for its owner alone,
// and one of ours that others could read (made by an older version) is closed to them.
FILE* openlogfile(const std::string& name) {
  const int fd = open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) != 0)
    fchmod(fd, st.st_mode & 07700);
  FILE* f = fdopen(fd, "a+");
  if (!f) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return f;
}

}  // namespace

std::string logescape(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  auto bytehex = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            bytehex(c);
          else
            out += char(c);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the lead byte, shortest form, no surrogates, at most
    // U+10FFFF; anything else is written byte by byte.
    size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                 : c >= 0xe0 && c <= 0xef ? 3
                 : c >= 0xf0 && c <= 0xf4 ? 4
                                          : 0;
    bool valid = len != 0 && i + len <= s.size();
    uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (t & 0x3f);
    }
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10ffff))))
      valid = false;
    if (!valid) {
      bytehex(c);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) {
      // C1 controls: a terminal takes U+009B as the start of an escape sequence
      out += "\\u00";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool logisyes(const char* name) {
  auto v = registry::getstring(registry::hive::localmachine, config::parameterskey, name);
  if (!v || registry::utf16length(*v) + 1 > 4) return false;
  return strcasecmp(v->c_str(), "yes") == 0;
}

std::string logprefix(int pid, int tid, const struct tm& local, int ms) {
  char buf[96];
  formatprefix(buf, sizeof buf, pid, tid, local, ms);
  return buf;
}

void loginit() {
  uint32_t f = 0;
  std::string filefailure;  // why "log to file" logs to no file
  if (logisyes("log to file")) {
    auto name = registry::getstring(registry::hive::localmachine, config::parameterskey, "logfile");
    // the name must fit the 260-unit buffer, terminator included
    if (!name || name->empty()) {
      filefailure = "no \"logfile\" names the file";
    } else if (registry::utf16length(*name) + 1 > 260) {
      filefailure = "the \"logfile\" name is longer than 259 characters";
    } else {
      file = openlogfile(*name);
      if (file)
        f |= logfile;
      else
        filefailure = logescape(*name) + ": " + strerror(errno);
    }
  }
  if (logisyes("log to console")) f |= logconsole;
  if (logisyes("log to debug")) f |= logdebug;
  if (logisyes("log to msg")) f |= logmsgbox;
  if (f & (logdebug | logmsgbox)) openlog("nvengine", LOG_PID, LOG_DAEMON);
  flags.store(f, std::memory_order_release);
  if (!filefailure.empty()) {
    // Said where it is seen even when no other sink is on.
    fprintf(stderr, "%s: cannot log to a file: %s\n", program_invocation_short_name,
            filefailure.c_str());
    logprintf("loginit: cannot log to a file: %s\n", filefailure.c_str());
  }
}

void logclose() {
  flags.store(0, std::memory_order_release);
  if (file) {
    fclose(file);
    file = nullptr;
  }
}

uint32_t logflags() {
  return flags.load(std::memory_order_acquire);
}

void logprintf(const char* format, ...) {
  uint32_t f = flags.load(std::memory_order_acquire);
  if (f == 0) return;
  // The moment and the caller are taken first, before any formatting work.
  int tid = int(syscall(SYS_gettid));
  int pid = int(getpid());
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  int ms = int(now.tv_nsec / 1000000);

  // prefix and message share one buffer so the file gets the line in one write
  char line[96 + 4096];
  int plen = formatprefix(line, 96, pid, tid, local, ms);
  char* message = line + plen;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(message, 4096, format, args);
  va_end(args);
  if (n < 0) return;
  size_t mlen = n > 4095 ? 4095 : size_t(n);

  if (f & logdebug) syslog(LOG_DEBUG, "%s", message);
  if ((f & logfile) && file) {
    fwrite(line, 1, size_t(plen) + mlen, file);
    fflush(file);
  }
  if (f & logconsole) {
    fwrite(message, 1, mlen, stdout);
    fflush(stdout);
  }
  if (f & logmsgbox) syslog(LOG_NOTICE, "%s", message);
}
