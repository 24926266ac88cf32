#include "engine/recovery/recover.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/ntfs/bitmap.h"
#include "engine/ntfs/content.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/filenames.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/volume.h"
#include "platform/log.h"
#include "platform/text.h"

namespace recovery {

namespace {

// The $LOGGED_UTILITY_STREAM attribute: an encrypted file keeps its keys in one named "$EFS".
constexpr uint32_t loggedutilitystream = 0x100;
// The file attribute and the attribute header flag that mark encrypted data.
constexpr uint32_t fileencrypted = 0x4000;

struct delivery {
  const ntfs::scanstate* state;  // the recovery's
  sink* out;
  uint64_t delivered = 0;  // bytes of the stream handed on, holes included
  uint64_t lostseen = 0;   // the recovery's lost bytes when the last piece came
  bool failed = false;     // the sink could not take something
};

bool hole(delivery& d, uint64_t count) {
  if (!d.out->hole(d.delivered, count)) d.failed = true;
  d.delivered += count;
  return !d.failed;
}

// One piece of the file, one call of the sink; one it cannot take ends the stream. The zeros
// that stand for bytes the volume lost just before this piece (a failed read fills the rest of
// its piece with them) go as a hole: a file kept in part then shows what is missing as missing.
bool send(void* context, const uint8_t* bytes, uint32_t count) {
  auto* d = static_cast<delivery*>(context);
  const uint64_t lost = d->state->lost();
  const uint64_t fresh = std::min<uint64_t>(lost - d->lostseen, count);
  d->lostseen = lost;
  // Only zeros become a hole, so that no byte of the file changes whatever the loss's place.
  uint32_t missing = 0;
  while (missing < fresh && bytes[count - 1 - missing] == 0) ++missing;
  const uint32_t data = count - missing;
  if (data > 0) {
    if (!d->out->piece(d->delivered, {bytes, data})) d->failed = true;
    d->delivered += data;
  }
  if (!d->failed && missing > 0) hole(*d, missing);
  return !d->failed;
}

// A hole goes as its length, never as zeros: a file that claims exabytes costs neither side
// more than its data.
bool sendhole(void* context, uint64_t count) {
  auto* d = static_cast<delivery*>(context);
  d->lostseen = d->state->lost();
  return hole(*d, count);
}

// The bytes the unnamed $DATA claims: a resident value's length, or the data size of its first
// extent. An attribute list whose extents could not be found gives none; the size the file's
// names carry then stands for it.
uint64_t datasize(ntfs::ntfsvolume& v, uint64_t entry, const ntfs::attributemap& map) {
  ntfs::datastream s;
  ntfs::scanstate state;  // the recovery's own read reads the list again and counts its losses
  if (!ntfs::openstream(v, state, entry, map, u"", s)) return 0;
  if (s.resident) return s.value.size();
  if (s.datasize || !map.find(ntfs::typecode::attributelist)) return s.datasize;
  ntfs::namelist names;
  if (!ntfs::filenames(v, entry, map, names)) return 0;
  for (const ntfs::names::filename& f : names.names)
    if (f.datasize) return f.datasize;
  return 0;
}

// Of a deleted file's data, the bytes that lie in clusters the volume's $Bitmap now gives to
// something else (at most its data size): what may be another file's by now. 0 for a file in
// use (its clusters are its own), for resident data, and when the $Bitmap cannot be read (a
// log line) or cancel stopped its read.
uint64_t reusedof(ntfs::ntfsvolume& v, uint64_t entry, std::span<const uint8_t> record,
                  const ntfs::attributemap& map, uint64_t size, const search::cancelflag* cancel) {
  ntfs::recordheader h;
  if (!ntfs::header(record, h) || h.inuse()) return 0;
  ntfs::datastream s;
  ntfs::scanstate state;
  if (!ntfs::openstream(v, state, entry, map, u"", s) || s.resident || s.runs.empty()) return 0;
  ntfs::bitmap::clustermap clusters;
  status bits = ntfs::bitmap::load(v, clusters, cancel);
  if (!bits.ok()) {
    logprintf("recover: %s; clusters now in use are not told\n", bits.message().c_str());
    return 0;
  }
  const uint64_t used = ntfs::bitmap::count(clusters, s.runs).used;
  return used > size / v.clustersize() ? size : used * v.clustersize();
}

// The record entry of the loaded volume into record, checked to be a file: fine, or why it is
// none.
status fileat(ntfs::ntfsvolume& v, int64_t entry, std::vector<uint8_t>& record) {
  const std::string which = "record " + std::to_string(entry);
  if (entry < 0 || uint64_t(entry) >= v.records() + v.lost())
    return {statuscode::norecord, which + " is past the end of the $MFT"};
  if (uint64_t(entry) >= v.records())
    return {statuscode::unreadable, which + " lies past the end of the source"};
  if (status s = ntfs::readrecord(v, uint64_t(entry), record); !s.ok()) return s;
  ntfs::recordheader h;
  if (!ntfs::header(record, h) || !h.isfile())
    return {statuscode::norecord, which + " is not a file record"};
  if (h.isdirectory()) return {statuscode::notfile, which + " is a folder"};
  return status::fine();
}

}  // namespace

bool encrypted(const ntfs::attributemap& map) {
  std::optional<ntfs::attributes::attribute> standard =
      map.find(ntfs::typecode::standardinformation);
  if (standard && !standard->nonresident &&
      standard->value.size() >= ntfs::layout::standard::fileattributes + 4 &&
      (ntfs::le::load<uint32_t>(standard->value.data() + ntfs::layout::standard::fileattributes) &
       fileencrypted))
    return true;
  std::optional<ntfs::attributes::attribute> data = map.find(ntfs::typecode::data, u"");
  if (data && data->encrypted()) return true;
  return map.find(loggedutilitystream, u"$EFS").has_value();
}

outcome recover(sink& out, bool administrator, const request& r, const search::cancelflag* cancel) {
  const std::u16string_view drive = r.drive;
  const int64_t entry = r.entry;
  logprintf("nuvrel::roc::recover:\n  drive: %s\n  entry: %llx\n",
            logescape(text::toutf8(drive)).c_str(), (unsigned long long)entry);
  if (!administrator) return {{statuscode::denied, "not an administrator"}};
  std::optional<char16_t> letter = ntfs::drives::parseletter(drive.substr(0, 2));
  if (!letter || (drive.size() > 2 && drive[2] != u'\\'))
    return {{statuscode::badargument, "not a drive"}};
  const std::u16string name{*letter, u':'};
  std::optional<ntfs::drives::drive> d = ntfs::drives::find(name);
  if (!d) return {{statuscode::nodrive, "no such drive"}};
  // Read as a search of the drive is: a file recovered twice, or after the search that found
  // it, comes from memory.
  ntfs::opened opening = ntfs::openntfs(ntfs::openreading(d->source), name);
  if (!opening.result.ok()) return {opening.result};
  ntfs::ntfsvolume& v = opening.drive->volume();
  std::vector<uint8_t> record(v.recordsize(), 0);
  status file = fileat(v, entry, record);
  if (!file.ok()) return {file};
  ntfs::attributemap map = ntfs::attributes::get(record);
  if (!r.raw && encrypted(map))
    return {
        {statuscode::encrypted,
         "record " + std::to_string(entry) +
             " is encrypted: its clusters hold ciphertext (raw recovery gives them as stored)"}};
  const uint64_t expected = datasize(v, uint64_t(entry), map);
  const uint64_t reusedbytes = reusedof(v, uint64_t(entry), record, map, expected, cancel);
  // The file's own read: what the $Bitmap's read or the size's lost is not counted here.
  ntfs::scanstate state(cancel, r.raw);
  delivery stream{&state, &out};
  ntfs::readcontent(v, state, uint64_t(entry), record, map, u"", send, sendhole, &stream);
  if (stream.failed) return {{statuscode::clientgone, "the client went away"}};
  if (cancel && cancel->isset()) {
    out.end(expected > stream.delivered ? expected - stream.delivered : 0, "cancelled");
    return {{statuscode::cancelled, "cancelled"}};
  }
  // What the stream never reached (it ended where its runs, an extent or the readable volume
  // did) is lost too: it goes as a hole, so that the file keeps its length.
  const uint64_t tail = expected > stream.delivered ? expected - stream.delivered : 0;
  const uint64_t lost = stream.lostseen + tail;
  if (tail > 0 && !hole(stream, tail)) return {{statuscode::clientgone, "the client went away"}};
  if (lost == 0 && state.failures() == 0) {
    if (!out.end(0, {})) return {{statuscode::clientgone, "the client went away"}};
    outcome whole;
    whole.reused = reusedbytes;
    return whole;
  }
  std::string reason = state.reason();
  if (reason.empty()) reason = "the file's data runs end before its data size";
  if (!out.end(lost, reason)) return {{statuscode::clientgone, "the client went away"}};
  outcome o({statuscode::incomplete, std::to_string(lost) + " of " + std::to_string(expected) +
                                         " bytes of record " + std::to_string(entry) +
                                         " could not be read: " + reason});
  o.lost = lost;
  o.reason = std::move(reason);
  o.reused = reusedbytes;
  return o;
}

}  // namespace recovery
