// Byte-level fixtures for the decoding tests: records, attribute values and boot sectors built
// field by field, and a capture of the service log.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ntfs/cursor.h"
#include "engine/ntfs/layout.h"
#include "platform/log.h"
#include "platform/registry.h"

namespace ntfs {

namespace fixture {

using bytes = std::vector<uint8_t>;

// The put functions check no bounds: the caller sizes the buffer to hold off plus the width
// written.
inline void put16(bytes& b, size_t off, uint16_t v) {
  le::store(b.data() + off, v);
}
inline void put32(bytes& b, size_t off, uint32_t v) {
  le::store(b.data() + off, v);
}
inline void put64(bytes& b, size_t off, uint64_t v) {
  le::store(b.data() + off, v);
}

inline bytes utf16le(std::u16string_view s) {
  bytes b(2 * s.size());
  for (size_t i = 0; i < s.size(); ++i) put16(b, 2 * i, s[i]);
  return b;
}

// The length byte counts UTF-16 units, not bytes: "ab" stores 2 and takes 4 bytes. It is cut to 8
// bits, so a name should have at most 255 units. Fields not set here stay zero, since the vector
// starts zeroed.
inline bytes filenamevalue(uint64_t parent, std::u16string_view name, uint8_t space,
                           uint64_t datasize = 0, uint64_t modified = 0) {
  namespace f = layout::filename;
  bytes b(f::name + 2 * name.size());
  put64(b, f::parent, parent);
  put64(b, f::modified, modified);
  put64(b, f::datasize, datasize);
  b[f::namelength] = uint8_t(name.size());
  b[f::space] = space;
  bytes n = utf16le(name);
  std::copy(n.begin(), n.end(), b.begin() + f::name);
  return b;
}

inline bytes listentryvalue(uint32_t type, uint64_t reference, uint64_t firstvcn = 0,
                            std::u16string_view name = u"", uint16_t id = 0) {
  namespace l = layout::listentry;
  // Entries follow each other in a list, so each length is rounded up to a multiple of 8: 27
  // becomes 32, and 32 stays. The name offset is set even when the name is empty.
  size_t length = (l::header + 2 * name.size() + 7) & ~size_t{7};
  bytes b(length);
  put32(b, l::type, type);
  put16(b, l::length, uint16_t(length));
  b[l::namelength] = uint8_t(name.size());
  b[l::nameoffset] = uint8_t(l::header);
  put64(b, l::firstvcn, firstvcn);
  put64(b, l::reference, reference);
  put16(b, l::id, id);
  bytes n = utf16le(name);
  std::copy(n.begin(), n.end(), b.begin() + l::header);
  return b;
}

// A FILE record in the 3.1 format, attributes appended in call order.
class record {
 public:
  explicit record(size_t size = 1024, uint16_t flags = layout::record::inuse, uint64_t base = 0)
      : b_(size) {
    namespace r = layout::record;
    size_t blocks = size / r::blocksize;
    put32(b_, r::signature, r::filesignature);
    put16(b_, r::usaoffset, uint16_t(r::header));
    // One slot for the update sequence number and one for the saved tail of each block: a
    // 1,024-byte record with 512-byte blocks has 2 blocks and a count of 3.
    put16(b_, r::usacount, uint16_t(blocks + 1));
    put16(b_, r::sequence, 3);
    put16(b_, r::linkcount, 1);
    // The first attribute goes behind the update sequence array, at the next multiple of 8. From
    // here on next_ is where the next attribute, or the end marker, is written.
    next_ = (r::header + 2 * (blocks + 1) + 7) & ~size_t{7};
    put16(b_, r::attributeoffset, uint16_t(next_));
    put16(b_, r::flags, flags);
    put32(b_, r::bytesallocated, uint32_t(size));
    put64(b_, r::basereference, base);
    put32(b_, r::number, 42);
  }

  // Each returns the attribute's offset in the record.
  size_t resident(uint32_t type, const bytes& value, std::u16string_view name = u"") {
    namespace a = layout::attribute;
    size_t nameat = a::residentheader;
    // The name comes first and the value at the next multiple of 8. With the name at 24, "ads"
    // ends at 30, the value starts at 32, and 3 bytes of value give a length of 40. Rounding the
    // whole attribute keeps next_ aligned for the one after it.
    size_t valueat = (nameat + 2 * name.size() + 7) & ~size_t{7};
    bytes x((valueat + value.size() + 7) & ~size_t{7});
    put32(x, a::type, type);
    put32(x, a::length, uint32_t(x.size()));
    header(x, name, nameat);
    put32(x, a::valuelength, uint32_t(value.size()));
    put16(x, a::valueoffset, uint16_t(valueat));
    std::copy(value.begin(), value.end(), x.begin() + valueat);
    return raw(x);
  }
  // Takes the VCN range, the runs and the size as given and does not compare them, so a test can
  // build an extent that contradicts itself. The run list's end byte is the caller's to supply.
  size_t nonresident(uint32_t type, uint64_t firstvcn, uint64_t lastvcn, const bytes& runs,
                     uint64_t datasize, std::u16string_view name = u"") {
    namespace a = layout::attribute;
    size_t nameat = a::nonresidentheader;
    size_t runsat = (nameat + 2 * name.size() + 7) & ~size_t{7};
    bytes x((runsat + runs.size() + 7) & ~size_t{7});
    put32(x, a::type, type);
    put32(x, a::length, uint32_t(x.size()));
    x[a::nonresident] = 1;
    header(x, name, nameat);
    put64(x, a::firstvcn, firstvcn);
    put64(x, a::lastvcn, lastvcn);
    put16(x, a::runoffset, uint16_t(runsat));
    // Rounded up to 4,096 whatever cluster size the test has in mind: 5,000 gives 8,192.
    put64(x, a::allocatedsize, (datasize + 4095) & ~uint64_t{4095});
    put64(x, a::datasize, datasize);
    put64(x, a::initializedsize, datasize);
    std::copy(runs.begin(), runs.end(), x.begin() + runsat);
    return raw(x);
  }
  // Appends bytes as they are (for hostile attributes).
  size_t raw(const bytes& x) {
    // Neither room nor alignment is checked: the record must be large enough for what is appended,
    // and for the end marker if finish is to follow.
    size_t at = next_;
    std::copy(x.begin(), x.end(), b_.begin() + at);
    next_ += x.size();
    return at;
  }

  // Writes the end marker and the bytes in use, then protects the blocks with the update
  // sequence as the file system writes them.
  bytes finish(uint16_t usn = 0x0102) {
    namespace r = layout::record;
    put32(b_, next_, layout::typecode::end);
    // Counts 8 bytes from the end marker's start, though only its 4-byte type is written; the rest
    // stays as the record was.
    put32(b_, r::bytesinuse, uint32_t(next_ + 8));
    protect(b_, usn);
    return b_;
  }
  // The same without the end marker (attributes run to the record's end or stop on their own).
  bytes finishraw(uint16_t usn = 0x0102) {
    protect(b_, usn);
    return b_;
  }
  // For edits before finish. A change made here afterwards does not reach the copy that finish
  // returned.
  bytes& data() { return b_; }

  // Moves the last two bytes of each block into the array and puts the number in their place: with
  // 512-byte blocks, those at 510 and 1,022 go to u + 2 and u + 4. Run it once per record: a
  // second pass would save the number itself over the real tail bytes.
  static void protect(bytes& b, uint16_t usn) {
    namespace r = layout::record;
    size_t u = le::load<uint16_t>(b.data() + r::usaoffset);
    put16(b, u, usn);
    for (size_t i = 0; i < b.size() / r::blocksize; ++i) {
      size_t tail = r::blocksize * i + r::blocksize - 2;
      put16(b, u + 2 * (i + 1), le::load<uint16_t>(b.data() + tail));
      put16(b, tail, usn);
    }
  }

 private:
  void header(bytes& x, std::u16string_view name, size_t nameat) {
    namespace a = layout::attribute;
    x[a::namelength] = uint8_t(name.size());
    put16(x, a::nameoffset, uint16_t(name.empty() ? 0 : nameat));
    // Attributes built by resident and nonresident get rising ids from 0; raw on its own takes
    // none.
    put16(x, a::id, id_++);
    bytes n = utf16le(name);
    std::copy(n.begin(), n.end(), x.begin() + nameat);
  }

  bytes b_;
  size_t next_;
  uint16_t id_ = 0;
};

// The defaults agree with each other: 512 * 8 gives 4,096-byte clusters, 0x20000 sectors make
// 0x4000 clusters, and the $MFT at cluster 0x1000 lies inside them. A negative recordbyte is a
// power of two, so -10 means 1,024-byte records.
struct bootfields {
  uint16_t bytespersector = 512;
  uint8_t sectorspercluster = 8;
  int8_t recordbyte = -10;
  uint64_t totalsectors = 0x20000;
  uint64_t mftlcn = 0x1000;
  uint64_t mftmirrlcn = 2;
  uint64_t serial = 0x1122334455667788;
};

inline bytes bootsector(const bootfields& f, size_t size = 512) {
  namespace b = layout::boot;
  bytes s(size);
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  const char* oem = "NTFS    ";
  std::copy(oem, oem + 8, s.begin() + b::oem);
  put16(s, b::bytespersector, f.bytespersector);
  s[b::sectorspercluster] = f.sectorspercluster;
  put64(s, b::totalsectors, f.totalsectors);
  put64(s, b::mftlcn, f.mftlcn);
  put64(s, b::mftmirrlcn, f.mftmirrlcn);
  s[b::clusterspermftrecord] = uint8_t(f.recordbyte);
  s[b::clustersperindexblock] = 1;
  put64(s, b::serial, f.serial);
  // A shorter sector goes without the end signature. The fields above are written without a check,
  // so size must still cover them.
  if (size >= 512) put16(s, 510, 0xAA55);
  return s;
}

// Sends the service log to a file for the life of the object.
class logcapture {
 public:
  logcapture() {
    // The process id and a counter keep captures of parallel test processes, and successive ones
    // in the same process, out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("nvntfslog." + std::to_string(getpid()) + "." + std::to_string(serial_++));
    std::filesystem::create_directories(dir_);
    std::ofstream reg(dir_ / "hklm.reg");
    reg << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
           "\"log to file\"=\"yes\"\n\"logfile\"=\""
        << (dir_ / "nv.log").string() << "\"\n";
    // Closed before the reload so that the whole text is on disk when it is read; the variable
    // must also be set before the reload, and the reload come before loginit.
    reg.close();
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    loginit();
  }
  ~logcapture() {
    // The log is closed before its directory is removed. The variable belongs to the whole
    // process, so only one capture should live at a time.
    logclose();
    unsetenv("NUVREL_HKLM");
    registry::reload();
    std::filesystem::remove_all(dir_);
  }
  std::string text() const {
    std::ifstream f(dir_ / "nv.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Occurrences of message in the log.
  size_t count(std::string_view message) const {
    std::string t = text();
    size_t n = 0;
    // Steps past each match, so overlapping occurrences are not counted twice: "aa" is found twice
    // in "aaaa".
    for (size_t at = 0; (at = t.find(message, at)) != std::string::npos; at += message.size()) ++n;
    return n;
  }
  size_t lines() const {
    std::string t = text();
    // Counts newlines, so a last line without one is left out.
    return size_t(std::count(t.begin(), t.end(), '\n'));
  }

 private:
  static inline int serial_ = 0;
  std::filesystem::path dir_;
};

}  // namespace fixture

}  // namespace ntfs
