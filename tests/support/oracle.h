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

// Whether fls, icat and istat are installed; tests that need them skip otherwise.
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

// What istat prints of one record, parsed. Times are as istat prints them ("2023-03-14
// 09:26:53.000000000 (UTC)"); flags as its words ("Archive, Hidden").
struct istattimes {
  std::string created, modified, mftmodified, accessed;
  bool operator==(const istattimes&) const = default;
};
struct istatname {
  std::string flags;
  std::string name;
  uint64_t parent = 0;
  uint64_t parentsequence = 0;
  uint64_t allocated = 0;
  uint64_t actual = 0;
  istattimes times;
};
struct istatattribute {
  uint32_t type = 0;
  uint32_t id = 0;
  std::string name;  // "N/A" for an unnamed one
  bool resident = false;
  uint64_t size = 0;
  std::vector<uint64_t> clusters;  // non-resident: each cluster's address, 0 in a hole
};
struct istatrecord {
  uint64_t sequence = 0;
  bool allocated = false;
  uint64_t links = 0;
  std::string flags;  // of $STANDARD_INFORMATION
  istattimes standard;
  std::vector<istatname> names;
  std::vector<istatattribute> attributes;
};

// Runs istat on one record of the image (times in UTC) and parses it.
bool istat(const std::string& image, uint64_t record, istatrecord& out, std::string* why = nullptr);

}  // namespace oracle
