// The rows of one open index held in memory, for searching: every name in one byte arena that
// a search scans from end to end, and per MFT record number its parent, time, size and where
// its name lies.
//
// A search cannot afford SQLite per row (a million names scan in about 4 ms from memory, in
// over 100 ms through a statement), so the table mirrors the database: the build and the
// journal change both, under the table's lock.
//
// Arena layout, one name after the other: the name in WTF-8 (UTF-8 that also carries unpaired
// surrogates; a U+0000 unit is written C0 80, so no name holds a zero byte), a zero byte, then
// six header bytes 0x80-0xBF carrying the record number, 6 bits each, lowest first. A valid
// UTF-8 text never begins with a byte of 0x80-0xBF, so a text searched for can only be found
// starting inside a name, and never across the zero byte. A renamed or deleted record leaves
// its old name behind as garbage (its record no longer points at it), swept out once it makes
// up half the arena.
//
// A folder's row holds no size but foldermark (indexentry::foldersize given and read back), so
// that the mark costs no byte.
//
// Memory: 20 bytes per record number up to the highest one held, plus the name bytes and 7. A
// name's length is not held: it begins after the zero byte and header before it (the first
// right after the zero byte at offset 0), at most maxnamebytes before its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/index/db.h"
#include "platform/lock.h"

namespace indexes {

class nametable {
 public:
  // One MFT record number's row, or none (end == 0). 20 bytes, the time in two halves: a
  // million records take 4 MB less than with the time aligned.
  struct entry {
    uint32_t end = 0;     // arena offset of the zero byte after the name
    uint32_t parent = 0;  // the folder's record number
    uint32_t size = 0;    // bytes; bigsize: the size held in the table's map; foldermark
    uint32_t timelow = 0, timehigh = 0;

    bool used() const { return end != 0; }
    int64_t time() const { return int64_t((uint64_t(timehigh) << 32) | timelow); }
    void settime(int64_t t) {
      timelow = uint32_t(uint64_t(t));
      timehigh = uint32_t(uint64_t(t) >> 32);
    }
  };
  // Sizes from foldermark up are held in the map.
  static constexpr uint32_t bigsize = UINT32_MAX;
  static constexpr uint32_t foldermark = UINT32_MAX - 1;
  static constexpr size_t headerbytes = 6;
  // The longest name the arena holds: 255 units of 3 bytes.
  static constexpr size_t maxnamebytes = 765;
  // Where the name whose zero byte is at end begins.
  static uint32_t beginof(std::string_view arena, uint32_t end) {
    const size_t from =
        end > maxnamebytes + 1 + headerbytes ? end - maxnamebytes - 1 - headerbytes : 0;
    const auto* zero = static_cast<const char*>(memrchr(arena.data() + from, 0, end - from));
    const size_t at = size_t(zero - arena.data());
    return uint32_t(at == 0 ? 1 : at + 1 + headerbytes);
  }
  // Record numbers held: parents are 32-bit. A volume has never more than this many records
  // (a $MFT of 4 TiB).
  static constexpr uint64_t maxrecord = 0xFFFFFFFEu;

  // Lets record numbers up to records (the volume's $MFT, or the highest a database holds) be
  // held however the rows arrive. Beyond that a record is held only below twice the rows held
  // plus 2^20: a damaged journal cannot make the table grow faster than the rows it adds.
  void reserve(uint64_t records);
  // Adds a row unless the record has one (the first row stays, as in the database). False when
  // not held: it had one, or the record number is out of bounds.
  // size: bytes, or indexentry::foldersize for a folder.
  bool add(uint64_t record, uint64_t parent, int64_t time, uint64_t size, std::u16string_view name);
  void remove(uint64_t record);
  // Gives the record a new name and, when parent is set, a new folder. Its aliases go: which
  // of its names the journal renamed is not known.
  void rename(uint64_t record, std::u16string_view name, const uint64_t* parent = nullptr);
  // A record's time and size as its file now has them; nothing when it has no row.
  void restate(uint64_t record, int64_t time, uint64_t size);
  bool has(uint64_t record) const;
  // Another name of a record that has a row (a DOS short name, another hard link's name): a
  // search finds the record by it as by its name. Dropped with the record's row and on a rename.
  void alias(uint64_t record, std::u16string_view name);
  // Empties the table.
  void clear();

  // Rows held, and bytes of memory the table takes (its vectors' capacity).
  size_t count() const;
  size_t bytes() const;

  // What a reader sees: valid while the read lock of read() is held.
  struct aliasplace {
    uint32_t record;
    uint32_t begin;  // arena offset of its first byte
  };
  struct snapshot {
    std::string_view arena;
    const entry* entries = nullptr;
    size_t records = 0;                                                 // entries
    const std::unordered_map<uint32_t, aliasplace>* aliases = nullptr;  // by end
    const std::unordered_map<uint32_t, uint64_t>* bigsizes = nullptr;   // by record
    const entry* find(uint64_t record) const {
      return record < records && entries[record].used() ? &entries[record] : nullptr;
    }
    std::string_view name(const entry& e) const {
      const uint32_t begin = beginof(arena, e.end);
      return arena.substr(begin, e.end - begin);
    }
    // The size of a row from find: indexentry::foldersize for a folder.
    uint64_t size(const entry& e) const {
      if (e.size == foldermark) return indexentry::foldersize;
      return e.size != bigsize ? e.size : bigsizes->at(uint32_t(&e - entries));
    }
    static bool folder(const entry& e) { return e.size == foldermark; }
    // The record whose current name or alias ends with the zero byte at end, or -1 when that
    // name is garbage.
    int64_t owner(size_t end) const;
    // The text of the name or alias of record that ends at end (owner(end) == record).
    std::string_view nameat(size_t end, uint64_t record) const {
      const entry& e = entries[record];
      if (e.end == end) return name(e);
      const uint32_t begin = aliases->at(uint32_t(end)).begin;
      return arena.substr(begin, end - begin);
    }
  };
  // Runs f(const snapshot&) under the read lock: searches run side by side; a change waits.
  template <class F>
  void read(F&& f) const {
    platform::readlock l(mu_);
    const snapshot s{std::string_view(arena_.data(), arena_.size()), entries_.data(),
                     entries_.size(), &aliases_, &bigsizes_};
    f(s);
  }

 private:
  bool fits(uint64_t record) const NV_REQUIRES(mu_);
  // Writes a name and its header; returns the offset of its zero byte, bytes its length.
  uint32_t write(uint64_t record, std::u16string_view name, uint32_t& bytes) NV_REQUIRES(mu_);
  void append(uint64_t record, std::u16string_view name, entry& e) NV_REQUIRES(mu_);
  void setsize(uint64_t record, uint64_t size) NV_REQUIRES(mu_);
  // The arena's bytes of a row's name, its zero byte and header.
  size_t heldbytes(const entry& e) const NV_REQUIRES(mu_);
  void dropaliases(uint64_t record) NV_REQUIRES(mu_);
  void sweep() NV_REQUIRES(mu_);

  mutable platform::sharedmutex mu_;
  std::vector<char> arena_ NV_GUARDED_BY(mu_);
  std::vector<entry> entries_ NV_GUARDED_BY(mu_);
  uint64_t reserved_ NV_GUARDED_BY(mu_) = 0;
  size_t count_ NV_GUARDED_BY(mu_) = 0;
  size_t garbage_ NV_GUARDED_BY(mu_) = 0;
  // Aliases by the offset of their zero byte, and the ends of each record's aliases.
  std::unordered_map<uint32_t, aliasplace> aliases_ NV_GUARDED_BY(mu_);
  std::unordered_multimap<uint32_t, uint32_t> aliasesof_ NV_GUARDED_BY(mu_);
  // Sizes of 4 GiB and more, by record: rare enough that a map costs less than 4 bytes a row.
  std::unordered_map<uint32_t, uint64_t> bigsizes_ NV_GUARDED_BY(mu_);
};
static_assert(sizeof(nametable::entry) == 20);

// WTF-8, as the arena holds names: every unit sequence converts and converts back whole.
void towtf8(std::u16string_view in, std::string& out);
void fromwtf8(std::string_view in, std::u16string& out);

}  // namespace indexes
