// Fixtures for the drive and volume tests: temporary folders, a settings file that also sends
// the log to a file, and NTFS images made on the fly with mkntfs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/registry.h"

namespace ntfs {

namespace volfix {

namespace fs = std::filesystem;

// A folder removed with everything in it when the object goes.
class tempdir {
 public:
  explicit tempdir(const fs::path& base = fs::temp_directory_path()) {
    static std::atomic<int> serial{0};
    path_ = base / ("nvvol." + std::to_string(getpid()) + "." + std::to_string(serial++));
    fs::create_directories(path_);
  }
  ~tempdir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Standard output of a shell command; empty when it fails.
inline std::string output(const std::string& command) {
  std::string out;
  FILE* f = popen((command + " 2>/dev/null").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) out.clear();
  return out;
}

inline std::string readfile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writefile(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Formats a new image of size bytes with mkntfs. False when mkntfs is missing or fails.
inline bool mkntfs(const fs::path& image, uint64_t size, uint32_t sector, uint32_t cluster) {
  std::string m = tool("mkntfs");
  if (m.empty()) return false;
  { std::ofstream f(image, std::ios::binary | std::ios::trunc); }
  fs::resize_file(image, size);
  std::string cmd = m + " -F -Q -q -s " + std::to_string(sector) + " -c " +
                    std::to_string(cluster) + " " + image.string() + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Writes v little-endian at offset of the file (to give an image a known serial).
inline void patch64(const fs::path& file, uint64_t offset, uint64_t v) {
  int f = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  if (f >= 0) {
    (void)!pwrite(f, b, 8, off_t(offset));
    close(f);
  }
}

// A settings file with the log sent to a file, plus the lines given (keys and values). Points
// the store at it for the life of the object.
class settings {
 public:
  explicit settings(const std::string& body = "") {
    write(body);
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    loginit();
  }
  ~settings() {
    logclose();
    unsetenv("NUVREL_HKLM");
    registry::reload();
  }
  // Replaces the file's body (the log settings stay) and makes the store read it again.
  void write(const std::string& body) {
    std::ofstream reg(dir_ / "hklm.reg", std::ios::trunc);
    reg << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
           "\"log to file\"=\"yes\"\n\"logfile\"=\""
        << escape((dir_ / "nv.log").string()) << "\"\n\n"
        << body;
    reg.close();
    registry::reload();
  }
  std::string log() const { return readfile(dir_ / "nv.log"); }
  size_t count(std::string_view message) const {
    std::string t = log();
    size_t n = 0;
    for (size_t at = 0; (at = t.find(message, at)) != std::string::npos; at += message.size()) ++n;
    return n;
  }
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

 private:
  tempdir dir_;
};

// The Drives and Mounts keys for (letter, path) pairs.
inline std::string driveskey(const std::vector<std::pair<std::string, std::string>>& drives,
                             const std::vector<std::pair<std::string, std::string>>& mounts = {}) {
  std::string s = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n";
  for (const auto& [name, path] : drives)
    s += "\"" + name + "\"=\"" + settings::escape(path) + "\"\n";
  s += "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Mounts]\n";
  for (const auto& [name, path] : mounts)
    s += "\"" + name + "\"=\"" + settings::escape(path) + "\"\n";
  return s;
}

}  // namespace volfix

}  // namespace ntfs
