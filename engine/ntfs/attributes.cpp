/*
 * Decodes attribute headers lazily while a map is iterated, and turns the values of a few
 * attribute types into plain structs. A map remembers only where the walk began and ended, so the
 * iterator repeats the decoding at each step and the lookups and name choices are built on that
 * iteration. The value decoders check sizes first and write their result only on success.
 */
#include "engine/ntfs/attributes.h"

#include "platform/log.h"

namespace ntfs {

void attributes::logstop(stop why, uint32_t offset) {
  switch (why) {
    case stop::zerofirst:
      logprintf("attributes::get: unexpected typecode (0).\n");
      break;
    case stop::zerolater:
      logprintf("attributes::get: unxpected typecode (0)#2.\n");
      break;
    case stop::badfirst:
    case stop::bad:
      logprintf("attributes::get: bad attribute at 0x%x.\n", unsigned(offset));
      break;
  }
}

attributemap attributes::get(std::span<const uint8_t> record) {
  return walk(record, [](const attribute&) {});
}

attributemap::iterator::iterator(std::span<const uint8_t> record, uint32_t offset, uint32_t end)
    : record_(record), offset_(offset), end_(end) {
  // Equality compares offsets alone, so a failed decode has to move offset_ to end_ to compare
  // equal to end(). An iterator made at end_ decodes nothing.
  if (offset_ < end_ && !attributes::decode(record_.subspan(offset_), a_)) offset_ = end_;
}

attributemap::iterator& attributemap::iterator::operator++() {
  // a_ still holds the attribute being left, and its length leads to the next header. The bound is
  // tested before subspan, which must not start past the record.
  offset_ += a_.length;
  if (offset_ >= end_ || !attributes::decode(record_.subspan(offset_), a_)) offset_ = end_;
  return *this;
}

std::optional<attributes::attribute> attributemap::find(uint32_t type) const {
  // The returned copy outlives the iterator, but its spans still point into the record.
  for (const attributes::attribute& a : *this)
    if (a.type == type) return a;
  return std::nullopt;
}

std::optional<attributes::attribute> attributemap::find(uint32_t type,
                                                        std::u16string_view name) const {
  for (const attributes::attribute& a : *this)
    if (a.type == type && utf16::equals(a.name, name)) return a;
  return std::nullopt;
}

bool standard::decode(std::span<const uint8_t> value, standardinfo& out) {
  ntfs::cursor c(value);
  standardinfo s;
  // The reads follow the on-disk order, four 8-byte times and then 4 bytes, so reordering them
  // would swap fields. They go to a local, which leaves out unchanged when value is short.
  if (!c.u64(s.created) || !c.u64(s.modified) || !c.u64(s.mftchanged) || !c.u64(s.accessed) ||
      !c.u32(s.fileattributes))
    return false;
  out = s;
  return true;
}

bool names::decode(std::span<const uint8_t> value, names::filename& out) {
  namespace l = layout::filename;
  // Every record's names are decoded: one check of the fixed part, one of the name.
  if (value.size() < l::name) return false;
  const uint8_t* p = value.data();
  const size_t units = p[l::namelength];
  // The check above keeps this subtraction from wrapping. A 10-unit name needs 20 bytes after the
  // fixed part.
  if (value.size() - l::name < units * 2) return false;
  out.parent = le::load<uint64_t>(p + l::parent);
  out.created = le::load<uint64_t>(p + l::created);
  out.modified = le::load<uint64_t>(p + l::modified);
  out.mftchanged = le::load<uint64_t>(p + l::mftchanged);
  out.accessed = le::load<uint64_t>(p + l::accessed);
  out.allocatedsize = le::load<uint64_t>(p + l::allocatedsize);
  out.datasize = le::load<uint64_t>(p + l::datasize);
  out.fileattributes = le::load<uint32_t>(p + l::fileattributes);
  out.space = p[l::space];
  out.name = value.subspan(l::name, units * 2);
  return true;
}

namespace {

// Calls take(f) for each resident $FILE_NAME of map that decodes.
template <typename F>
void eachname(const attributemap& map, F take) {
  for (const attributes::attribute& a : map) {
    names::filename f;
    if (a.type == typecode::filename && !a.nonresident && names::decode(a.value, f)) take(f);
  }
}

}  // namespace

bool names::choose(const attributemap& map, names::filename& out) {
  bool have = false;
  eachname(map, [&](const names::filename& f) {
    // With a DOS name first and a Win32 name second the second replaces it; in the reverse order
    // the DOS name does not, as the choice is no longer empty.
    if (!have || prefer(out, f)) out = f;
    have = true;
  });
  return have;
}

bool names::longest(const attributemap& map, names::filename& out) {
  bool have = false;
  eachname(map, [&](const names::filename& f) {
    // Strictly greater, so the first of two equally long names stays.
    if (!have || f.length() > out.length()) out = f;
    have = true;
  });
  return have;
}

bool attributelist::next(ntfs::cursor& c, listentry& out) {
  namespace l = layout::listentry;
  std::span<const uint8_t> rest = c.rest(), bytes;
  // Fields are read through a second cursor, so c stays on the entry if a later check fails.
  ntfs::cursor t(rest);
  listentry e;
  uint8_t namelength, nameoffset;
  if (!t.u32(e.type) || !t.u16(e.length) || e.type == 0) return false;
  if (e.length < l::header || !le::slice(rest, 0, e.length, bytes)) return false;
  if (!t.u8(namelength) || !t.u8(nameoffset) || !t.u64(e.firstvcn) || !t.u64(e.reference) ||
      !t.u16(e.id))
    return false;
  // The name offset counts from the entry's start and is ignored when the length is 0.
  if (namelength && !le::slice(bytes, nameoffset, size_t{namelength} * 2, e.name)) return false;
  c.skip(e.length);
  out = e;
  return true;
}

}  // namespace ntfs
