// The attributes of a FILE record and the decoding of the values the service reads:
// $STANDARD_INFORMATION, $FILE_NAME and $ATTRIBUTE_LIST entries.
//
// Everything here is a view into the caller's record buffer, which must outlive it; nothing
// allocates. Every span handed out lies inside the attribute it came from, and every attribute
// inside the record, whatever the bytes say.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/ntfs/cursor.h"
#include "engine/ntfs/layout.h"

namespace ntfs {

namespace typecode = layout::typecode;

class attributemap;
namespace attributes {
attributemap get(std::span<const uint8_t> record);
template <typename F>
attributemap walk(std::span<const uint8_t> record, F&& visit);

// One attribute header, decoded. Fields of the other residency are 0 and empty.
struct attribute {
  uint32_t type = 0;
  uint32_t length = 0;
  bool nonresident = false;
  uint16_t flags = 0;
  uint16_t id = 0;
  std::span<const uint8_t> bytes;  // the whole attribute, length bytes
  std::span<const uint8_t> name;   // UTF-16LE; empty for the unnamed stream
  // resident
  std::span<const uint8_t> value;
  // non-resident
  uint64_t firstvcn = 0;
  uint64_t lastvcn = 0;  // 0xFFFF...FFFF (-1) when the attribute maps no cluster
  uint16_t compressionunit = 0;
  uint64_t allocatedsize = 0;
  uint64_t datasize = 0;
  uint64_t initializedsize = 0;
  std::span<const uint8_t> runlist;  // from the run-list offset to the attribute's end

  bool named() const { return !name.empty(); }
  bool compressed() const { return flags & layout::attribute::compressed; }
  bool encrypted() const { return flags & layout::attribute::encrypted; }
  bool sparse() const { return flags & layout::attribute::sparse; }
};

}  // namespace attributes

// The attributes of one record in record order, up to the end marker or the first attribute
// that cannot be trusted. Built by attributes::get; iterating decodes each header again, which
// costs less than storing them for records that hold a handful of attributes.
class attributemap {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = attributes::attribute;
    using difference_type = std::ptrdiff_t;
    using pointer = const attributes::attribute*;
    using reference = const attributes::attribute&;

    iterator() = default;
    const attributes::attribute& operator*() const { return a_; }
    const attributes::attribute* operator->() const { return &a_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return offset_ == o.offset_; }

   private:
    friend class attributemap;
    iterator(std::span<const uint8_t> record, uint32_t offset, uint32_t end);
    std::span<const uint8_t> record_;
    uint32_t offset_ = 0;
    uint32_t end_ = 0;
    attributes::attribute a_;
  };

  attributemap() = default;

  iterator begin() const { return iterator(record_, first_, end_); }
  iterator end() const { return iterator(record_, end_, end_); }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // The first attributes::attribute of the type, in record order.
  std::optional<attributes::attribute> find(uint32_t type) const;
  // The first attributes::attribute of the type with exactly this name (unit by unit; u"" is the
  // unnamed attribute).
  std::optional<attributes::attribute> find(uint32_t type, std::u16string_view name) const;

 private:
  template <typename F>
  friend attributemap attributes::walk(std::span<const uint8_t> record, F&& visit);
  std::span<const uint8_t> record_;
  uint32_t first_ = 0;
  uint32_t end_ = 0;
  uint32_t count_ = 0;
};

namespace attributes {

// The attributes of a (fixed-up) record. The walk starts at the header's attribute offset and
// ends at the type 0xFFFFFFFF, at the record's end, or at the first attribute that is not sound;
// the attributes before that are kept. Logs one line when it stops early:
//   "attributes::get: unexpected typecode (0).\n" when the first type is 0 (an all-zero record),
//   "attributes::get: unxpected typecode (0)#2.\n" when a later type is 0,
//   "attributes::get: bad attribute at 0x%x.\n" when a header does not fit its length or its
//   length the record (0, 0xFFFFFFFF, past the end), or its name, value or run list falls
//   outside it.
// A record too short to hold the attribute offset, or whose offset points into the header or
// past the end, gives an empty map.
attributemap get(std::span<const uint8_t> record);

// Decodes the attribute at the start of bytes (which end where the record ends). False when its
// length is below its header, beyond bytes, its residency byte is neither 0 nor 1, or its name,
// value or run list does not lie inside it; out is then left in no particular state.
// Inline: the walk of every record decodes each of its attributes.
inline bool decode(std::span<const uint8_t> bytes, attribute& out) {
  namespace l = layout::attribute;
  // One check of the length against the header covers every fixed field, so they are loaded
  // directly; only the name, value and run list, placed by offsets from disk, need their own.
  if (bytes.size() < l::residentheader) return false;
  const uint8_t* p = bytes.data();
  uint32_t length = le::load<uint32_t>(p + l::length);
  uint8_t nonresident = p[l::nonresident];
  if (length < l::residentheader || length > bytes.size() || nonresident > 1) return false;
  if (nonresident && length < l::nonresidentheader) return false;
  std::span<const uint8_t> whole = bytes.first(length);
  out.type = le::load<uint32_t>(p + l::type);
  out.length = length;
  out.nonresident = nonresident;
  out.flags = le::load<uint16_t>(p + l::flags);
  out.id = le::load<uint16_t>(p + l::id);
  out.bytes = whole;
  out.name = {};
  if (uint8_t n = p[l::namelength];
      n && !le::slice(whole, le::load<uint16_t>(p + l::nameoffset), size_t{n} * 2, out.name))
    return false;
  if (!nonresident) {
    if (!le::slice(whole, le::load<uint16_t>(p + l::valueoffset),
                   le::load<uint32_t>(p + l::valuelength), out.value))
      return false;
    out.firstvcn = out.lastvcn = out.allocatedsize = out.datasize = out.initializedsize = 0;
    out.compressionunit = 0;
    out.runlist = {};
  } else {
    // a run list inside the header would decode header fields as runs
    uint16_t runoffset = le::load<uint16_t>(p + l::runoffset);
    if (runoffset < l::nonresidentheader || runoffset > length) return false;
    out.value = {};
    out.firstvcn = le::load<uint64_t>(p + l::firstvcn);
    out.lastvcn = le::load<uint64_t>(p + l::lastvcn);
    out.compressionunit = le::load<uint16_t>(p + l::compressionunit);
    out.allocatedsize = le::load<uint64_t>(p + l::allocatedsize);
    out.datasize = le::load<uint64_t>(p + l::datasize);
    out.initializedsize = le::load<uint64_t>(p + l::initializedsize);
    out.runlist = whole.subspan(runoffset);
  }
  return true;
}

// What ended a walk early, logged as get says.
enum class stop : uint8_t { badfirst, zerofirst, zerolater, bad };
void logstop(stop why, uint32_t offset);

// get, calling visit(const attribute&) for each attribute of the map on the way: a record
// that is to be read once is decoded once, not once to build the map and again to use it.
template <typename F>
attributemap walk(std::span<const uint8_t> record, F&& visit) {
  attributemap m;
  m.record_ = record;
  uint16_t first;
  uint32_t type;
  if (!le::at(record, layout::record::attributeoffset, first)) return m;
  if (!le::at(record, first, type)) {
    logstop(stop::badfirst, first);
    return m;
  }
  if (type == 0) {
    logstop(stop::zerofirst, first);
    return m;
  }
  if (first < layout::record::nextattributeid + 2) {
    logstop(stop::badfirst, first);
    return m;
  }
  // Each step moves by a length of at least a resident header, so the walk ends.
  uint32_t p = first;
  uint32_t count = 0;
  attribute a;  // reused: clearing it each time costs more than the decoding
  for (;;) {
    if (!le::at(record, p, type) || type == typecode::end) break;
    if (type == 0) {
      logstop(stop::zerolater, p);
      break;
    }
    if (!decode(record.subspan(p), a)) {
      logstop(stop::bad, p);
      break;
    }
    ++count;
    p += a.length;
    visit(static_cast<const attribute&>(a));
  }
  m.first_ = first;
  m.end_ = p;
  m.count_ = count;
  return m;
}

}  // namespace attributes

// $STANDARD_INFORMATION.
struct standardinfo {
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t mftchanged = 0;
  uint64_t accessed = 0;
  uint32_t fileattributes = 0;
};

namespace standard {
// False when value is shorter than the fields read.
bool decode(std::span<const uint8_t> value, standardinfo& out);
}  // namespace standard

namespace names {

// One $FILE_NAME value.
struct filename {
  uint64_t parent = 0;  // file reference of the directory holding the name
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t mftchanged = 0;
  uint64_t accessed = 0;
  uint64_t allocatedsize = 0;
  uint64_t datasize = 0;
  uint32_t fileattributes = 0;
  uint8_t space = 0;              // layout::filename::posix, win32, dos or win32dos
  std::span<const uint8_t> name;  // UTF-16LE, namelength units

  size_t length() const { return name.size() / 2; }
  bool win32() const { return space & 1; }  // Win32 or Win32-and-DOS
  uint64_t parentnumber() const { return parent & layout::record::numbermask; }
  char16_t unit(size_t i) const { return utf16::unit(name, i); }
  std::u16string text() const { return utf16::text(name); }
};

// False when value is too short for the fixed fields or for the name length it gives.
bool decode(std::span<const uint8_t> value, filename& out);

// The name rule for a file's own name: the first $FILE_NAME is chosen, and each later one
// replaces the choice when it is a Win32 name (name space 1 or 3) or when the chosen name is
// empty. prefer says whether next replaces chosen.
inline bool prefer(const filename& chosen, const filename& next) {
  return next.win32() || chosen.length() == 0;
}
// The chosen name among the record's resident, sound $FILE_NAME attributes; false when there is
// none.
bool choose(const attributemap& map, filename& out);
// The rule for a directory on a path: the longest name, the first in record order among equals.
bool longest(const attributemap& map, filename& out);

}  // namespace names

// One $ATTRIBUTE_LIST entry.
struct listentry {
  uint32_t type = 0;
  uint16_t length = 0;
  uint64_t firstvcn = 0;
  uint64_t reference = 0;  // file reference of the record holding the attribute
  uint16_t id = 0;
  std::span<const uint8_t> name;  // UTF-16LE

  uint64_t recordnumber() const { return reference & layout::record::numbermask; }
};

namespace attributelist {

// Decodes the entry at c and moves c past it. False, with c unmoved, at the end of the list:
// fewer bytes left than an entry header, type 0 (padding), a length below the header or beyond
// the bytes left, or a name outside the entry. Walk a list with
//   cursor c(value); listentry e; while (attributelist::next(c, e)) ...
// A non-resident list must be read whole into one buffer first: entries may cross clusters.
bool next(ntfs::cursor& c, listentry& out);

}  // namespace attributelist

}  // namespace ntfs
