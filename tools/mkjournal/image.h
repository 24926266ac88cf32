// An NTFS image opened read-write through libntfs-3g (no mount): its change journal
// ($Extend\$UsnJrnl with the $Max and $J streams) and the few file operations whose journal
// records the tool writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ntfsimage {

// $Max: the journal's sizes and identity.
struct journalmax {
  uint64_t maximumsize = 32ull << 20;
  uint64_t allocationdelta = 8ull << 20;
  uint64_t id = 0;  // UsnJournalID
  int64_t lowestvalid = 0;
};

// What a reader of the journal sees.
struct journalinfo {
  journalmax max;
  int64_t firstusn = 0;  // the first allocated offset in $J ($J's size when none is)
  int64_t nextusn = 0;   // $J's size
  uint64_t record = 0;   // the MFT record of $UsnJrnl
};

// One change made to the volume: the references its journal records carry.
struct change {
  uint64_t file = 0;    // file reference (record | sequence << 48)
  uint64_t parent = 0;  // parent folder's reference
  std::string name;     // UTF-8
  bool directory = false;
  uint64_t newparent = 0;  // rename: the new parent and name
  std::string newname;
};

class volume;

// Opens the image read-write. Returns null with the reason in why.
std::unique_ptr<volume> open(const std::string& path, std::string& why);

class volume {
 public:
  ~volume();  // closes the image if close was not called
  volume(const volume&) = delete;
  volume& operator=(const volume&) = delete;

  // Writes everything back and closes the image; nothing else may be called after it.
  bool close(std::string& why);

  int64_t clustersize() const;

  // Gives the volume an empty journal: $Extend (made when missing), $UsnJrnl with $Max and an
  // empty sparse $J. An existing journal is an error unless replace, which deletes it first.
  bool createjournal(const journalmax& max, bool replace, std::string& why);
  bool readjournal(journalinfo& out, std::string& why);
  // Writes bytes to $J at offset at (growing it as needed).
  bool writej(int64_t at, const std::string& bytes, std::string& why);
  // Grows $J to size with a sparse run: no clusters are allocated for the new part.
  bool growj(int64_t size, std::string& why);

  // The reference of MFT record n as it stands (its current sequence number).
  bool reference(uint64_t n, uint64_t& out, std::string& why);

  // File operations by '/'-separated path from the root. Each fills c with the references
  // its journal records name.
  bool createfile(const std::string& path, bool directory, change& c, std::string& why);
  bool remove(const std::string& path, change& c, std::string& why);
  bool rename(const std::string& from, const std::string& to, change& c, std::string& why);
  bool append(const std::string& path, int64_t bytes, change& c, std::string& why);

 private:
  friend std::unique_ptr<volume> open(const std::string& path, std::string& why);
  struct state;
  explicit volume(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace ntfsimage
