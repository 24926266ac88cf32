// Settings store: a text file in the registry export format, read in place of the registry.
//
// The file holds keys ("[HKEY_LOCAL_MACHINE\SYSTEM\...]") and their values
// ("name"="text", "name"=dword:0000002a, "name"=hex(N):..). Key and value names compare
// without regard to ASCII case, as the registry does. Each hive lives in its own file:
//   HKEY_LOCAL_MACHINE  $NUVREL_HKLM, else /etc/nuvrel/nuvrel.reg
//   HKEY_CURRENT_USER   $NUVREL_HKCU, else $XDG_CONFIG_HOME/nuvrel/nvdesk.reg
//                       ($XDG_CONFIG_HOME defaults to ~/.config)
// A file that is malformed is read up to the first bad line; the problem is kept (with its
// line number) for the caller to report, since the store is read before logging starts. A file
// that is not a regular file, is larger than maxfilesize, holds a NUL byte (binary data, or
// UTF-16 without its byte-order mark) or cannot be read is a problem too (line 0).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

enum class hive { localmachine, currentuser };

// Value types, numbered as the registry numbers them.
enum valuetype : uint32_t {
  regnone = 0,
  regsz = 1,
  regexpandsz = 2,
  regbinary = 3,
  regdword = 4,
  regmultisz = 7,
  regqword = 11,
};

struct value {
  uint32_t type = regnone;
  std::string text;            // regsz, regexpandsz: UTF-8
  uint32_t number = 0;         // regdword
  std::vector<uint8_t> bytes;  // every other type: the raw data
};

struct problem {
  int line = 0;  // 1-based; 0 only from load, when the problem is the file as a whole
  std::string what;
};

// The largest store file read; settings are a few kilobytes.
inline constexpr size_t maxfilesize = 1 << 20;

// One parsed store file. Not thread-safe; the process-wide hives below guard theirs.
class store {
 public:
  // Parses text (UTF-8, or UTF-16LE with its byte-order mark). Never fails: on a bad line it
  // keeps what came before and records the problem.
  void parse(std::string_view text);
  // Reads the file at path without waiting on it (a FIFO is refused, not opened for good). A
  // missing file is an empty store and no problem.
  void load(const std::string& path);
  // Writes the whole store to path atomically (temporary file, fsync, rename).
  // Returns 0 or an errno value.
  int save(const std::string& path) const;
  std::string serialize() const;

  const value* find(std::string_view key, std::string_view name) const;
  std::vector<std::string> names(std::string_view key) const;
  void set(std::string_view key, std::string_view name, value v);
  bool erase(std::string_view key, std::string_view name);
  const std::vector<problem>& problems() const { return problems_; }

 private:
  struct entry {
    std::string name;  // as written
    value v;
  };
  struct keyentry {
    std::string name;           // as written
    std::vector<entry> values;  // in file order
  };
  keyentry* findkey(std::string_view key);
  const keyentry* findkey(std::string_view key) const;

  std::vector<keyentry> keys_;  // in file order, so a rewrite keeps the user's layout
  std::vector<problem> problems_;
};

// Path of a hive's store file, from the environment as described above.
std::string path(hive h);

// Process-wide access. Keys are named without their hive ("SYSTEM\CurrentControlSet\...");
// the file names them with it ("[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\...]").
// Process-wide reads. The hive's file is loaded on first use and kept; reload() drops the
// cached copies so the next read loads the files again (tests change the environment).
std::optional<value> get(hive h, std::string_view key, std::string_view name);
// A 32-bit number: exists tells whether the value is there, isdword whether it is REG_DWORD.
struct dwordread {
  bool exists = false;
  bool isdword = false;
  uint32_t number = 0;
};
dwordread getdword(hive h, std::string_view key, std::string_view name);
// A string value of type REG_SZ or REG_EXPAND_SZ; nullopt when absent or of another type.
std::optional<std::string> getstring(hive h, std::string_view key, std::string_view name);
// Sets a value and rewrites the hive's file atomically. Returns 0 or an errno value;
// EBADMSG when the file has a problem, since rewriting it would drop its unread part.
int set(hive h, std::string_view key, std::string_view name, value v);
std::vector<problem> problems(hive h);
// The names of the values of a key, as written, in file order.
std::vector<std::string> names(hive h, std::string_view key);
void reload();

// Number of UTF-16 code units the UTF-8 text takes (the registry measures strings so).
size_t utf16length(std::string_view utf8);

}  // namespace registry
