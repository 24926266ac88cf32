// The Sleuth Kit as an independent NTFS reader: what fls lists and what icat reads, for tests
// to compare the engine with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

// One line of `fls -r -p`.
struct entry {
  uint64_t record = 0;     // MFT record number: the inode field before its first '-'
  std::string address;     // the whole inode field as icat takes it ("147-128-5")
  bool directory = false;  // a folder (meta type 'd', or name type 'd' when the meta type is
                           // unknown, or the virtual $OrphanFiles)
  bool deleted = false;    // marked '*': the name or its record is not in use
  bool realloc = false;    // marked "(realloc)": the record now belongs to another file
  bool stream = false;     // a named stream or other named attribute: "path:name"
  std::string path;        // as fls prints it: '/' between names, no leading '/', control
                           // characters shown as '^'
};

// Whether fls and icat are installed; tests that need them skip otherwise.
bool available();

// Parses one output line of fls -p; false for a line that is not an entry.
bool parseline(const std::string& line, entry& out);

// Runs fls -r -p on the image (every entry, deleted ones marked) or, with deleted, fls -r -p -d
// (deleted entries only). Returns false, with fls's message in *why, when fls fails.
bool fls(const std::string& image, bool deleted, std::vector<entry>& out,
         std::string* why = nullptr);

// The bytes of the record's unnamed $DATA stream (icat IMAGE RECORD).
bool icat(const std::string& image, uint64_t record, std::string& out, std::string* why = nullptr);
// The bytes of one attribute, addressed as fls prints it ("147-128-5" for a named stream).
bool icat(const std::string& image, const std::string& address, std::string& out,
          std::string* why = nullptr);

}  // namespace oracle
