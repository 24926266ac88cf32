/*
 * Builds a one-line text from the $MFT's data size, a hash of its $BITMAP, a hash of the start of
 * the $LogFile and the source's write mark, and compares two such texts part by part. take reads
 * record 0, hands its attributes to bitmaphash, then streams record 2's content through
 * takerestart, and writes the text only after the volume reads have succeeded. differences needs
 * no volume: it splits both texts with parts, so the form take writes and the one parts reads must
 * stay in step.
 */
#include "engine/ntfs/fingerprint.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/content.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/runs.h"
#include "engine/ntfs/volume.h"
#include "platform/file.h"

namespace ntfs {

namespace fingerprint {
namespace {

constexpr uint64_t mftrecord = 0;
constexpr uint64_t logfilerecord = 2;
// The two restart pages at the start of the $LogFile.
constexpr size_t restartbytes = 8192;

// FNV-1a: a difference is all that is looked for, not resistance to a writer that wants to
// hide one (a writer of the volume can change the rows' truth without touching any mark).
struct hash {
  uint64_t h = 0xcbf29ce484222325ull;
  // The state carries over between calls, so the hash depends on the bytes and their order, not on
  // how they were cut into pieces.
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  std::string hex() const {
    // Sixteen digits and the terminator; the zero padding keeps each hash the same width.
    char t[17];
    snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(h));
    return t;
  }
};

struct restart {
  hash h;
  size_t taken = 0;
};

bool takerestart(void* context, const uint8_t* bytes, uint32_t count) {
  auto* r = static_cast<restart*>(context);
  // Clips the piece that crosses the limit: a first piece of 65,536 bytes adds 8,192 and returns
  // false. One more call would add nothing and leave the hash as it is.
  const size_t n = std::min<size_t>(count, restartbytes - r->taken);
  r->h.add(bytes, n);
  r->taken += n;
  return r->taken < restartbytes;
}

// The $MFT's $BITMAP: one bit per record, so never more than the records need (with a cluster
// of slack, as the file system allocates whole clusters) is read.
status bitmaphash(ntfsvolume& v, const attributemap& map, std::string& out) {
  std::optional<attributes::attribute> a = map.find(typecode::bitmap, u"");
  if (!a) {
    // In an extension record of a very fragmented $MFT: the other marks still count.
    out = "none";
    return status::fine();
  }
  hash h;
  if (!a->nonresident) {
    h.add(a->value.data(), a->value.size());
    out = h.hex();
    return status::fine();
  }
  // Checked before any run is read, so a damaged size cannot drive the loop below. With 80,000
  // records and 4,096-byte clusters the bound is 90,000 / 8 + 8,192 + 8 = 19,450 bytes.
  const uint64_t bound = (v.records() + v.records() / 8) / 8 + 2 * uint64_t(v.clustersize()) + 8;
  if (a->datasize > bound)
    return {statuscode::unreadable, "the $MFT's $BITMAP is larger than its records need"};
  runmap runs;
  if (!ntfs::dataruns(*a, runs))
    return {statuscode::unreadable, "the $MFT's $BITMAP does not decode"};
  uint64_t left = a->datasize;
  std::vector<uint8_t> buffer;
  for (const ntfs::run& r : runs) {
    if (left == 0) break;
    const uint64_t n = std::min<uint64_t>(left, r.length * v.clustersize());
    // The zero fill matters for a sparse run: nothing is read for it, and its zeros are hashed
    // like stored ones.
    buffer.assign(size_t(n), 0);
    if (status s = r.sparse() ? status::fine() : ntfs::get(v, r.lcn, int64_t(n), buffer.data());
        !s.ok())
      return {statuscode::unreadable, "the $MFT's $BITMAP cannot be read: " + s.message()};
    h.add(buffer.data(), buffer.size());
    left -= n;
  }
  if (left) return {statuscode::unreadable, "the $MFT's $BITMAP ends before its size"};
  out = h.hex();
  return status::fine();
}

// Cuts at spaces, then at the first '=' of each piece, so a value may itself hold '='. A piece
// without '=' is dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> parts(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos)
      out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

}  // namespace

status take(ntfsvolume& v, const std::string& sourcepath, marks& out) {
  out = {};
  std::vector<uint8_t> record(v.recordsize());
  if (status s = readrecord(v, mftrecord, record); !s.ok())
    return {statuscode::unreadable, "the $MFT's " + s.message()};
  attributemap map = attributes::get(record);
  std::optional<attributes::attribute> data = map.find(0x80, u"");
  if (!data || !data->nonresident) return {statuscode::unreadable, "the $MFT's record has no data"};
  std::string bitmap;
  if (status s = bitmaphash(v, map, bitmap); !s.ok()) return s;

  std::vector<uint8_t> log(v.recordsize());
  if (status s = readrecord(v, logfilerecord, log); !s.ok())
    return {statuscode::unreadable, "the $LogFile's " + s.message()};
  restart r;
  ntfs::scanstate state;
  ntfs::readcontent(v, state, logfilerecord, log, attributes::get(log), u"", takerestart, nullptr,
                    &r);
  if (state.failures() > 0)
    return {statuscode::unreadable, "the $LogFile's restart area cannot be read"};

  std::string source = sourcepath.empty() ? "" : platform::writemark(sourcepath);
  // A space inside the mark would end the part early when parts splits the text.
  std::replace(source.begin(), source.end(), ' ', '_');
  out.text = "mft=" + std::to_string(data->datasize) + " bitmap=" + bitmap +
             " logfile=" + r.h.hex() + ":" + std::to_string(r.taken) +
             " source=" + (source.empty() ? "none" : source);
  return status::fine();
}

std::string differences(std::string_view a, std::string_view b) {
  const std::map<std::string, std::string> x = parts(a), y = parts(b);
  std::string out;
  for (const char* name : {"mft", "bitmap", "logfile", "source"}) {
    auto i = x.find(name), j = y.find(name);
    // A name missing on either side counts as a difference, so two empty texts differ in all four
    // parts.
    if (i == x.end() || j == y.end() || i->second != j->second) {
      if (!out.empty()) out += ' ';
      out += name;
    }
  }
  return out;
}

}  // namespace fingerprint

}  // namespace ntfs
