/*
 * Keeps two hives of settings in registry text files and serves reads and writes from them. A read
 * takes the one mutex, loads the hive's store on first use and looks up the key, with the hive's
 * root name in front, and the value. load checks the file and hands its text to parse, which stops
 * at the first error and records it. A write reads the file again, refuses if that found problems,
 * changes the store and replaces the file through a temporary one. reload drops both stores, so
 * the next read goes back to the files.
 */
#include "platform/registry.h"

#include "platform/file.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace registry {
namespace {

// Folds ASCII letters only, so names that differ in the case of other letters are different names.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// UTF-16LE bytes (after the byte-order mark) to UTF-8.
std::string fromutf16le(std::string_view bytes) {
  // The division drops an odd last byte; parse reports that case itself.
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
  return text::toutf8(units);
}

// Reads a quoted string starting at s[pos] == '"'; handles \\ and \" escapes.
// On success pos is just past the closing quote.
bool readquoted(std::string_view s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  out.clear();
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    // The character after a backslash is copied whatever it is, so \n in a file reads as the
    // letter n. A backslash at the very end leaves the string open and fails.
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      out += s[++i];
    } else if (c == '"') {
      pos = i + 1;
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return goes too, so files with CRLF line ends parse like those with LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

int hexdigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty list is valid and gives no bytes. After a comma another byte must follow, with exactly
// two digits: "01,02" gives two bytes, while "01," and "1,2" fail.
bool parsehexbytes(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  s = trim(s);
  if (s.empty()) return true;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i + 2 > s.size()) return false;
    int hi = hexdigit(s[i]), lo = hexdigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi * 16 + lo));
    i += 2;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

// The data part of a value line: "text", dword:..., hex:..., hex(N):...
bool parsedata(std::string_view data, value& v, std::string& why) {
  data = trim(data);
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    if (!readquoted(data, pos, v.text)) {
      why = "unterminated string";
      return false;
    }
    if (!trim(data.substr(pos)).empty()) {
      why = "text after the string";
      return false;
    }
    v.type = regsz;
    return true;
  }
  if (data.size() > 6 && iequal(data.substr(0, 6), "dword:")) {
    std::string_view digits = data.substr(6);
    if (digits.empty() || digits.size() > 8) {
      why = "a dword takes 1 to 8 hex digits";
      return false;
    }
    // At most eight digits reach the loop, so 32 bits always hold the result: "1f" gives 1 * 16 +
    // 15 = 31.
    uint32_t n = 0;
    for (char c : digits) {
      int d = hexdigit(c);
      if (d < 0) {
        why = "a dword takes 1 to 8 hex digits";
        return false;
      }
      n = n * 16 + uint32_t(d);
    }
    v.type = regdword;
    v.number = n;
    return true;
  }
  if (data.size() >= 4 && iequal(data.substr(0, 3), "hex")) {
    uint32_t type = regbinary;
    size_t colon = data.find(':');
    if (colon == std::string_view::npos) {
      why = "hex value without ':'";
      return false;
    }
    // What stands between "hex" and the colon: nothing for plain binary, or a type number in
    // brackets such as (2), itself in hex.
    std::string_view head = data.substr(3, colon - 3);
    if (!head.empty()) {
      if (head.size() < 3 || head.front() != '(' || head.back() != ')') {
        why = "bad hex type";
        return false;
      }
      type = 0;
      for (char c : head.substr(1, head.size() - 2)) {
        int d = hexdigit(c);
        // Above 0x0FFFFFFF the next multiplication by 16 would push the top digit out of 32 bits,
        // so the type is refused before that.
        if (d < 0 || type > 0x0FFFFFFF) {
          why = "bad hex type";
          return false;
        }
        type = type * 16 + uint32_t(d);
      }
    }
    std::vector<uint8_t> bytes;
    if (!parsehexbytes(data.substr(colon + 1), bytes)) {
      why = "bad hex bytes";
      return false;
    }
    v.type = type;
    if (type == regsz || type == regexpandsz) {
      // Stored as UTF-16LE with its terminator; keep the text as far as the first zero unit.
      std::string raw(bytes.begin(), bytes.end());
      std::string text = fromutf16le(raw);
      // With no zero unit in the data, find gives npos and the whole text is kept.
      v.text = text.substr(0, text.find('\0'));
    } else if (type == regdword && bytes.size() == 4) {
      // Low byte first: 01,02,00,00 gives 1 + 2 * 256 = 513. The top byte is made unsigned before
      // the shift because as an int it could run into the sign bit.
      v.number = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t(bytes[3]) << 24);
    } else {
      if (type == regdword) v.type = regbinary;  // a dword of the wrong size is just bytes
      v.bytes = std::move(bytes);
    }
    return true;
  }
  why = "unknown value data";
  return false;
}

// Escapes the two characters that readquoted treats specially, so a\b is written as "a\\b" and
// reads back as a\b.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

size_t utf16length(std::string_view s) {
  // Measured by the conversion itself: an ill-formed byte counts as the one U+FFFD it becomes,
  // where counting lead bytes gave 0 for a stray continuation byte and 2 for 0xF8..0xFF.
  return text::toutf16(s).size();
}

// The result points into keys_, so adding or erasing a key can make it stale. Look the key up
// again after such a change, as parse does.
store::keyentry* store::findkey(std::string_view key) {
  for (auto& k : keys_)
    if (iequal(k.name, key)) return &k;
  return nullptr;
}

const store::keyentry* store::findkey(std::string_view key) const {
  return const_cast<store*>(this)->findkey(key);
}

// Null stands for a missing key as well as a missing value. The pointer leads into the store,
// which is why get copies the value while it still holds the lock.
const value* store::find(std::string_view key, std::string_view name) const {
  const keyentry* k = findkey(key);
  if (!k) return nullptr;
  for (const auto& e : k->values)
    if (iequal(e.name, name)) return &e.v;
  return nullptr;
}

// Names come in stored order, with an empty string for the unnamed value; a missing key gives an
// empty list.
std::vector<std::string> store::names(std::string_view key) const {
  std::vector<std::string> out;
  if (const keyentry* k = findkey(key))
    for (const auto& e : k->values) out.push_back(e.name);
  return out;
}

// A value that exists is replaced in place and keeps its position and the spelling of its name, so
// a rewrite of the file does not reorder it.
void store::set(std::string_view key, std::string_view name, value v) {
  keyentry* k = findkey(key);
  if (!k) {
    keys_.push_back({std::string(key), {}});
    k = &keys_.back();
  }
  for (auto& e : k->values) {
    if (iequal(e.name, name)) {
      e.v = std::move(v);
      return;
    }
  }
  k->values.push_back({std::string(name), std::move(v)});
}

// Removes the value only; its key stays, even with no values left, and is still written by
// serialize.
bool store::erase(std::string_view key, std::string_view name) {
  keyentry* k = findkey(key);
  if (!k) return false;
  for (auto it = k->values.begin(); it != k->values.end(); ++it) {
    if (iequal(it->name, name)) {
      k->values.erase(it);
      return true;
    }
  }
  return false;
}

// After a problem the keys read so far stay in the store, so reads still find them, while
// registry::set sees the problem and does not rewrite the file.
void store::parse(std::string_view raw) {
  keys_.clear();
  problems_.clear();
  auto fail = [&](int line, std::string what) { problems_.push_back({line, std::move(what)}); };
  // Declared out here because raw, and through it the views in lines, point into this text when
  // the file was UTF-16.
  std::string converted;
  if (raw.size() >= 2 && uint8_t(raw[0]) == 0xFF && uint8_t(raw[1]) == 0xFE) {
    converted = fromutf16le(raw.substr(2));
    if (raw.size() % 2 != 0) {
      // on the line where the cut falls
      int line = int(std::count(converted.begin(), converted.end(), '\n')) + 1;
      fail(line, "UTF-16 text cut inside a character: the file is cut short");
      return;
    }
    raw = converted;
  } else if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
    raw.remove_prefix(3);
  }

  std::vector<std::string_view> lines;
  // The "<=" gives a last empty line after a final newline: "a\n" has size 2, and the round with
  // start at 2 adds "". Parsing skips such lines.
  for (size_t start = 0; start <= raw.size();) {
    size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    lines.push_back(raw.substr(start, end - start));
    start = end + 1;
  }

  keyentry* current = nullptr;
  bool header = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    int lineno = int(i + 1);
    std::string_view line = trim(lines[i]);
    // Text never holds NUL; the registry's own text form stops there, and so would a path.
    if (line.find('\0') != std::string_view::npos) {
      fail(lineno, "a NUL byte: binary data, or UTF-16 without its byte-order mark");
      return;
    }
    if (!header) {
      // Blank lines may stand before the header, so an empty or blank file gives an empty store
      // and no problem.
      if (line.empty()) continue;
      if (line != "Windows Registry Editor Version 5.00" && line != "REGEDIT4") {
        fail(lineno,
             "not a registry file: the first line must be "
             "\"Windows Registry Editor Version 5.00\"");
        return;
      }
      header = true;
      continue;
    }
    // Comment lines are not kept in the store, so a later save writes the file without them.
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // The length test refuses "[]", so the name below has at least one character to look at.
      if (line.back() != ']' || line.size() < 3) {
        fail(lineno, "unterminated key name");
        return;
      }
      std::string_view name = line.substr(1, line.size() - 2);
      if (name[0] == '-') {  // key deletion
        name.remove_prefix(1);
        for (auto it = keys_.begin(); it != keys_.end(); ++it) {
          if (iequal(it->name, name)) {
            keys_.erase(it);
            break;
          }
        }
        // Erasing can move the entries behind the key, so an old pointer is of no use. Until the
        // next key line, a value line now counts as outside a key.
        current = nullptr;
        continue;
      }
      // A key that appears twice goes on filling its first entry, and a later value replaces an
      // earlier one of the same name.
      current = findkey(name);
      if (!current) {
        keys_.push_back({std::string(name), {}});
        current = &keys_.back();
      }
      continue;
    }
    if (!current) {
      fail(lineno, "value outside a key");
      return;
    }
    std::string name;
    size_t pos = 0;
    // "@" stands for the key's unnamed value, so name stays empty.
    if (line[0] == '@') {
      pos = 1;
    } else if (!readquoted(line, pos, name)) {
      fail(lineno, "bad value name");
      return;
    }
    std::string_view rest = trim(line.substr(pos));
    if (rest.empty() || rest[0] != '=') {
      fail(lineno, "'=' expected after the value name");
      return;
    }
    std::string data(trim(rest.substr(1)));
    // hex data continues on the next line after a trailing backslash
    while (!data.empty() && data.back() == '\\' && data.rfind("hex", 0) == 0 &&
           i + 1 < lines.size()) {
      // The backslash goes and the next line is joined on: "hex:01,\" and "02" become "hex:01,02".
      // i moves along, so the outer loop skips the joined lines, while lineno still names the
      // first one in an error.
      data.pop_back();
      data += trim(lines[++i]);
    }
    if (data == "-") {
      // A lone "-" as data deletes the value; if there is none, nothing happens.
      erase(current->name, name);
      continue;
    }
    value v;
    std::string why;
    if (!parsedata(data, v, why)) {
      fail(lineno, why);
      return;
    }
    set(current->name, name, std::move(v));
    current = findkey(current->name);  // set() may have grown keys_
  }
}

void store::load(const std::string& file) {
  keys_.clear();
  problems_.clear();
  auto fail = [&](std::string what) { problems_.push_back({0, std::move(what)}); };
  // Non-blocking, so that a FIFO is seen for what it is instead of waiting for a writer.
  int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f < 0) {
    if (errno != ENOENT) fail(std::string("cannot open: ") + strerror(errno));
    return;
  }
  platform::fd owned(f);
  struct stat st;
  // Asked of the open descriptor, so the type and size belong to the very file that is read below,
  // even if the name is given to another one meanwhile.
  if (fstat(f, &st) != 0) {
    fail(std::string("cannot read: ") + strerror(errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    fail("not a regular file");
    return;
  }
  if (uint64_t(st.st_size) > maxfilesize) {
    fail("larger than " + std::to_string(maxfilesize) + " bytes");
    return;
  }
  fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
  // One byte past the bound tells a file that grew since fstat.
  std::string text(maxfilesize + 1, '\0');
  size_t got = 0;
  if (int e = platform::preadfull(f, text.data(), text.size(), 0, &got)) {
    fail(std::string("cannot read: ") + strerror(e));
    return;
  }
  if (got > maxfilesize) {
    fail("larger than " + std::to_string(maxfilesize) + " bytes");
    return;
  }
  text.resize(got);
  parse(text);
}

std::string store::serialize() const {
  std::string out = "Windows Registry Editor Version 5.00\n";
  char buf[32];
  for (const auto& k : keys_) {
    out += "\n[" + k.name + "]\n";
    for (const auto& e : k.values) {
      out += e.name.empty() ? "@" : quote(e.name);
      out += '=';
      if (e.v.type == regsz) {
        out += quote(e.v.text);
      } else if (e.v.type == regdword) {
        snprintf(buf, sizeof buf, "dword:%08x", e.v.number);
        out += buf;
      } else {
        std::vector<uint8_t> bytes = e.v.bytes;
        // Expandable text lives in text, not in bytes, so its UTF-16LE form is rebuilt here: "A"
        // becomes 41,00 and the terminator adds 00,00.
        if (e.v.type == regexpandsz) {
          bytes.clear();
          for (char c : e.v.text) {  // ASCII only; wider text is kept as REG_SZ by callers
            bytes.push_back(uint8_t(c));
            bytes.push_back(0);
          }
          bytes.push_back(0);
          bytes.push_back(0);
        }
        // Plain binary is "hex:"; other types carry their number in hex, the base in which
        // parsedata reads it back.
        snprintf(buf, sizeof buf, e.v.type == regbinary ? "hex:" : "hex(%x):", e.v.type);
        out += buf;
        for (size_t i = 0; i < bytes.size(); ++i) {
          snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", bytes[i]);
          out += buf;
        }
      }
      out += '\n';
    }
  }
  return out;
}

int store::save(const std::string& file) const {
  // "a/b.reg" gives "a". A bare name and a file directly under the root both give an empty string,
  // and then there is no folder to make.
  std::string dir = file.substr(0, file.rfind('/') == std::string::npos ? 0 : file.rfind('/'));
  // create the folders on the way, as the per-user store may be the first file there
  if (!dir.empty())
    if (int e = platform::makedirs(dir)) return e;
  // In the target's own folder, since rename cannot cross file systems. The process id keeps two
  // processes that save at once from writing to the same temporary file.
  std::string tmp = file + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::string text = serialize();
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from done. A result of 0 sets no
  // errno and is reported as EIO.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename swaps the file in one step, so a reader opens either the old text or the new one,
  // not a half-written mix.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  return 0;
}

// An empty variable counts as unset. The per-user file is looked for through NUVREL_HKCU, then
// XDG_CONFIG_HOME, then HOME: /home/u gives /home/u/.config/nuvrel/nvdesk.reg.
std::string path(hive h) {
  if (h == hive::localmachine) {
    const char* env = getenv("NUVREL_HKLM");
    return env && *env ? env : "/etc/nuvrel/nuvrel.reg";
  }
  const char* env = getenv("NUVREL_HKCU");
  if (env && *env) return env;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    base = std::string(home && *home ? home : "/") + "/.config";
  }
  return base + "/nuvrel/nvdesk.reg";
}

namespace {

// Slot 0 is the local machine and slot 1 the current user; a null slot has not been loaded yet.
struct hives {
  platform::mutex mu;
  std::unique_ptr<store> loaded[2] NV_GUARDED_BY(mu);
};

// A local static is built on the first call, so use during another file's static initialization
// works too.
hives& state() {
  static hives h;
  return h;
}

// The reference holds only while the caller keeps the mutex, because set and reload replace or
// drop the store behind it.
store& loadedlocked(hives& s, hive h) NV_REQUIRES(s.mu) {
  auto& slot = s.loaded[h == hive::localmachine ? 0 : 1];
  if (!slot) {
    slot = std::make_unique<store>();
    slot->load(path(h));
  }
  return *slot;
}

// The files hold full key names while callers pass them without the root: "A\B" becomes
// "HKEY_LOCAL_MACHINE\A\B".
std::string fullkey(hive h, std::string_view key) {
  std::string k = h == hive::localmachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\";
  return k.append(key);
}

}  // namespace

std::optional<value> get(hive h, std::string_view key, std::string_view name) {
  hives& s = state();
  platform::lockguard lock(s.mu);
  const value* v = loadedlocked(s, h).find(fullkey(h, key), name);
  if (!v) return std::nullopt;
  return *v;
}

// A missing value returns the defaults. A value of another type has exists true and isdword false,
// so check isdword before using number.
dwordread getdword(hive h, std::string_view key, std::string_view name) {
  dwordread r;
  auto v = get(h, key, name);
  if (!v) return r;
  r.exists = true;
  r.isdword = v->type == regdword;
  r.number = v->number;
  return r;
}

std::optional<std::string> getstring(hive h, std::string_view key, std::string_view name) {
  auto v = get(h, key, name);
  if (!v || (v->type != regsz && v->type != regexpandsz)) return std::nullopt;
  // v is this call's own copy, so moving its text out leaves the store untouched. Expandable text
  // is returned as stored, with nothing expanded.
  return std::move(v->text);
}

int set(hive h, std::string_view key, std::string_view name, value v) {
  hives& s = state();
  // Held from the re-read to the save, so writes from two threads follow each other and neither
  // loses the other's value.
  platform::lockguard lock(s.mu);
  // Re-read first so a write never drops what another process saved meanwhile.
  auto& slot = s.loaded[h == hive::localmachine ? 0 : 1];
  slot = std::make_unique<store>();
  slot->load(path(h));
  // A file we could not read whole would lose its unread part on rewrite: leave it alone.
  if (!slot->problems().empty()) return EBADMSG;
  slot->set(fullkey(h, key), name, std::move(v));
  return slot->save(path(h));
}

std::vector<problem> problems(hive h) {
  hives& s = state();
  platform::lockguard lock(s.mu);
  return loadedlocked(s, h).problems();
}

std::vector<std::string> names(hive h, std::string_view key) {
  hives& s = state();
  platform::lockguard lock(s.mu);
  return loadedlocked(s, h).names(fullkey(h, key));
}

// Reads nothing itself: each hive is loaded again on its next use, from the path the environment
// gives then.
void reload() {
  hives& s = state();
  platform::lockguard lock(s.mu);
  s.loaded[0].reset();
  s.loaded[1].reset();
}

}  // namespace registry
