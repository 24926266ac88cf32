#include "client/recovered.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace client::recovered {

namespace {

// The length of the character at name[i] that a name must not keep, or 0: a separator, a C0
// control or DEL, a C1 control (U+0080-U+009F: a terminal acts on U+009B as on ESC [), or a bidi
// override or isolate (U+202A-U+202E, U+2066-U+2069), which makes a listing show the name's
// characters in another order than they are, ".txt" as the middle of "cod.exe", say.
size_t unsafeat(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : 0; };
  const uint8_t c = at(0);
  if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return 1;
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
  if (c == 0xE2 && at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;
  return 0;
}

// Recovered files hold what deleted files held: for their owner alone, whatever the umask.
constexpr mode_t recoveredmode = 0600;

}  // namespace

std::string safename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (size_t n = unsafeat(name, i)) {
      out += '_';
      i += n;
    } else {
      out += name[i++];
    }
  }
  if (out.empty() || out == "." || out == "..") out.insert(0, "_");
  if (out.size() > 255) {
    size_t cut = 255;
    while (cut > 0 && (uint8_t(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a sequence
    out.resize(cut);
  }
  return out;
}

int createunique(int dirfd, std::string_view name, platform::fd& out, std::string& created) {
  std::string base = safename(name);
  // The extension: from the last dot, unless that dot begins the name (".hidden") or ends it
  // ("x.", which has none), or what follows is too long to be one.
  size_t dot = base.rfind('.');
  if (dot == 0 || dot == std::string::npos || dot + 1 == base.size() || base.size() - dot > 32)
    dot = base.size();
  std::string stem = base.substr(0, dot), ext = base.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = base;
    if (n > 0) {
      std::string suffix = " (" + std::to_string(n) + ")";
      std::string s = stem;
      size_t room = 255 - suffix.size() - ext.size();
      if (s.size() > room) {
        s.resize(room);
        while (!s.empty() && (uint8_t(s.back()) & 0xC0) == 0x80) s.pop_back();
        if (!s.empty() && uint8_t(s.back()) >= 0xC0) s.pop_back();  // a lead byte cut short
      }
      candidate = s + suffix + ext;
    }
    int f = openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   recoveredmode);
    if (f >= 0) {
      out.reset(f);
      created = candidate;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int createnew(int dirfd, std::string_view name, platform::fd& out, std::string& created) {
  std::string safe = safename(name);
  int f = openat(dirfd, safe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 recoveredmode);
  if (f < 0) return errno;
  out.reset(f);
  created = std::move(safe);
  return 0;
}

bool filewriter::onrecovered(std::span<const uint8_t> data, int32_t more, uint64_t) {
  size_t done = 0;
  if (data.size() > uint64_t(INT64_MAX) - at_) return failed(EFBIG);
  while (done < data.size()) {
    ssize_t n = pwrite(f_, data.data() + done, data.size() - done, off_t(at_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n < 0 ? errno : EIO);  // stops the recovery in the service too
    done += size_t(n);
  }
  at_ += data.size();
  if (!more) complete = true;
  return true;
}

bool filewriter::onrecoveredhole(uint64_t bytes, uint64_t) {
  if (bytes > uint64_t(INT64_MAX) - at_) return failed(EFBIG);
  at_ += bytes;
  return true;
}

bool filewriter::finish() {
  while (ftruncate(f_, off_t(at_)) != 0) {
    if (errno != EINTR) return failed(errno);
  }
  return true;
}

}  // namespace client::recovered
