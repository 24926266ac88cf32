// Writing recovered files: new files only, with names that cannot leave their folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "rpc/searchservice.h"

namespace client::recovered {

// A file name taken from a volume made safe to create inside one folder: path separators,
// control characters (C0, DEL, C1) and NUL, and bidi overrides and isolates (U+202A-U+202E,
// U+2066-U+2069) become '_', one for each character, "." and ".." and the empty name get a '_' in
// front, and the result is cut to 255 bytes without splitting a UTF-8 sequence.
std::string safename(std::string_view name);

// Files are created 0600 (their owner alone may read them): a deleted file was not
// necessarily for everyone who can list the folder.
//
// Creates name (made safe) in the folder dirfd, never overwriting: on a clash tries
// "stem (1).ext", "stem (2).ext", ... where ext runs from the last dot, unless the dot begins or
// ends the name (".hidden (1)", "x. (1)"). Symbolic links are never followed. Returns 0 and the
// open file and the name it got, or an errno value.
int createunique(int dirfd, std::string_view name, platform::fd& out, std::string& created);

// Creates name (made safe) in the folder dirfd as a new file: an existing one is never
// overwritten (EEXIST) and a symbolic link is never followed. Returns 0 or an errno value; on
// success the name it got is in created.
int createnew(int dirfd, std::string_view name, platform::fd& out, std::string& created);

// Writes recovered pieces to one file, at the place each belongs: a hole only moves the place,
// so the file is as sparse as the original, and its size is set once, by finish. A failed write
// ends the recovery (in the service too) with error set.
class filewriter : public searchservice::routines {
 public:
  explicit filewriter(int f) : f_(f) {}
  bool onrecovered(std::span<const uint8_t> data, int32_t more, uint64_t context) override;
  bool onrecoveredhole(uint64_t bytes, uint64_t context) override;
  // Gives the file its whole length (a final hole has no bytes written). False, with error
  // set, when the file system cannot hold a file that long.
  bool finish();
  // The bytes placed so far, holes included.
  uint64_t size() const { return at_; }
  int error = 0;          // errno of the failure that ended the recovery
  bool complete = false;  // the last piece arrived

 private:
  bool failed(int e) {
    error = e;
    return false;
  }
  int f_;
  uint64_t at_ = 0;  // where the next piece goes
};

}  // namespace client::recovered
