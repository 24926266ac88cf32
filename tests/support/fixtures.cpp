/*
 * Supplies tests with files: volume images unpacked from .ntfs.zst, shortened copies of them and
 * files of zeros, beside helpers for patterned text and for filling a file system. The first two
 * kinds and the zeros go through one process-wide store, which creates its temporary folder on
 * first need and remembers the path made for each key. Later requests get the same file back, so a
 * test that changes it changes it for the rest of the process.
 */
#include "tests/support/fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "tests/support/command.h"

#ifndef NV_SOURCE_DIR
#define NV_SOURCE_DIR "."
#endif

namespace fixtures {

namespace {

// The temporary folder of this process and the images already in it. The folder goes when the
// process ends normally; a test killed midway leaves it behind in the temporary directory.
class store {
 public:
  ~store() {
    if (!dir_.empty()) {
      // With an error code remove_all reports failure without throwing, as a destructor needs.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string get(const std::string& name, std::string* why) {
    std::lock_guard<std::mutex> hold(lock_);
    return getlocked(name, why);
  }

  // The file "key" in the folder, written by fill(path) once; "" with *why when that fails.
  std::string derived(const std::string& key, const std::function<bool(const std::string&)>& fill,
                      std::string* why) {
    // Held while fill runs, so a second caller for the same key waits and then finds the file. The
    // mutex is not recursive: fill must not call back into the store.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = made_.find(key);
    if (it != made_.end()) return it->second;
    if (!folder(why)) return "";
    std::string path = dir_ + "/" + key;
    if (!fill(path)) {
      // A partial file is removed and the key stays unrecorded, so the next call tries again.
      unlink(path.c_str());
      if (why) *why = "cannot write " + path;
      return "";
    }
    made_[key] = path;
    return path;
  }

  // The caller must hold lock_. A failure is not remembered, so a later call tries again.
  std::string getlocked(const std::string& name, std::string* why) {
    auto it = made_.find(name);
    if (it != made_.end()) return it->second;
    std::string path = make(name, why);
    if (!path.empty()) made_[name] = path;
    return path;
  }

 private:
  bool folder(std::string* why) {
    if (!dir_.empty()) return true;
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvfixtures.XXXXXX";
    // mkdtemp replaces the X's in place, so templ then holds the real folder name.
    if (!mkdtemp(templ.data())) {
      if (why) *why = "cannot create a temporary folder";
      return false;
    }
    dir_ = templ;
    return true;
  }

  std::string make(const std::string& name, std::string* why) {
    auto fail = [why](std::string reason) {
      if (why) *why = std::move(reason);
      return std::string();
    };
    // Without slashes or dots a name cannot lead out of the image folders or the temporary one.
    if (name.empty() ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
      return fail("bad image name '" + name + "'");
    std::string source;
    // The first readable match wins, so tests/data takes precedence over sample.
    for (const char* folder : {"/tests/data/", "/sample/"}) {
      std::string candidate = sourcedir() + folder + name + ".ntfs.zst";
      if (access(candidate.c_str(), R_OK) == 0) {
        source = candidate;
        break;
      }
    }
    if (source.empty()) return fail("no image " + name + ".ntfs.zst under " + sourcedir());
    if (!command::exists("zstd")) return fail("zstd is not installed");
    if (!folder(why)) return "";
    std::string target = dir_ + "/" + name + ".ntfs";
    std::string err;
    int rc = command::run({"zstd", "-d", "-q", "-f", source, "-o", target}, nullptr, "", &err);
    if (rc != 0) {
      // zstd may have left part of the output behind.
      unlink(target.c_str());
      return fail("zstd -d " + source + " failed (" + std::to_string(rc) + "): " + err);
    }
    return target;
  }

  std::mutex lock_;
  std::string dir_;                          // guarded by lock_
  std::map<std::string, std::string> made_;  // guarded by lock_
};

// Built on first use, even with several threads calling, and destroyed at normal process exit,
// which removes the folder.
store& thestore() {
  static store s;
  return s;
}

}  // namespace

std::string sourcedir() {
  // NV_SOURCE overrides the path compiled in; an empty value counts as unset.
  const char* env = getenv("NV_SOURCE");
  return env && *env ? env : NV_SOURCE_DIR;
}

std::string image(const std::string& name, std::string* why) {
  return thestore().get(name, why);
}

std::string truncated(const std::string& name, uint64_t size, std::string* why) {
  // Fetched before derived takes the store's lock, because image takes the same one.
  std::string whole = image(name, why);
  if (whole.empty()) return "";
  return thestore().derived(
      name + ".cut" + std::to_string(size),
      [&](const std::string& path) {
        std::error_code ec;
        // The cut is made on a copy, so the shared image keeps its length. A size beyond the
        // image's extends the copy with zeros.
        return std::filesystem::copy_file(whole, path, ec) && !ec &&
               truncate(path.c_str(), off_t(size)) == 0;
      },
      why);
}

std::string zeros(uint64_t size, std::string* why) {
  return thestore().derived(
      "zeros" + std::to_string(size),
      [&](const std::string& path) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return false;
        // Extending the empty file makes a hole that reads as zeros, so even a large size needs no
        // data written.
        bool ok = fclose(f) == 0 && truncate(path.c_str(), off_t(size)) == 0;
        return ok;
      },
      why);
}

// Numbered blocks make it visible which part of a file some text came from. With tag "ab" and
// block 24, each block is "ab block 00000000", a newline, "ab ab" and a final newline; size 30
// adds the first 6 bytes of the next block. block must be at least 1.
std::string pattern(const std::string& tag, size_t size, size_t block) {
  std::string out;
  out.reserve(size);
  std::string pad = tag + " ";
  for (size_t n = 0; out.size() < size; ++n) {
    char head[32];
    snprintf(head, sizeof head, " block %08zu\n", n);
    std::string b = tag + head;
    while (b.size() < block) b += pad;
    // Cuts surplus padding, or the heading itself when block is shorter than it.
    b.resize(block);
    b.back() = '\n';
    out += b.substr(0, size - out.size());
  }
  return out;
}

std::string readfile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, just as an empty one does.
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool fill(const std::string& path, uint64_t spare, std::string* why) {
  const auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path + ": " + strerror(errno));
  const std::string block(4096, 'b');
  uint64_t size = 0;
  while (write(fd, block.data(), block.size()) == ssize_t(block.size())) size += block.size();
  // Saved at once, since ftruncate and close may overwrite errno.
  const int stopped = errno;
  // Gives back the last spare bytes: 1048576 written with 4096 to spare leaves 1045504 - 1024 =
  // 1044480. A spare of at least the written size empties the file.
  const bool cut = ftruncate(fd, off_t(size > spare ? size - spare : 0)) == 0;
  close(fd);
  // Only a full file system counts as success; another error would leave the space unfilled.
  if (stopped != ENOSPC) return fail(path + ": the writes stopped on " + strerror(stopped));
  if (!cut) return fail(path + ": cannot be cut back");
  return true;
}

}  // namespace fixtures
