#include "engine/recovery/recover.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/ntfs/drives.h"
#include "engine/ntfs/mft.h"
#include "platform/log.h"
#include "platform/text.h"
#include "rpc/searchservice.h"

namespace recovery {
namespace {

struct delivery {
  rpc::call* call;
  uint64_t context;
  bool failed = false;  // a callback could not be delivered
};

// One piece of the file, one callback; a failed delivery ends the stream.
bool send(void* context, const uint8_t* bytes, uint32_t count) {
  auto* d = static_cast<delivery*>(context);
  if (!searchservice::onrecovered(*d->call, {bytes, count}, /*more=*/1, d->context))
    d->failed = true;
  return !d->failed;
}

// A hole goes as its length, never as zeros: the client seeks over it, and a file that claims
// exabytes costs neither side more than its data.
bool sendhole(void* context, uint64_t count) {
  auto* d = static_cast<delivery*>(context);
  while (count > 0) {
    const uint64_t n = std::min(count, searchservice::maxhole);
    if (!searchservice::onrecoveredhole(*d->call, n, d->context)) {
      d->failed = true;
      return false;
    }
    count -= n;
  }
  return true;
}

// The record entry of the loaded volume into record, checked to be a file: fine, or why it is
// none.
status fileat(ntfsvolume& v, int64_t entry, std::vector<uint8_t>& record) {
  const std::string which = "record " + std::to_string(entry);
  if (entry < 0 || uint64_t(entry) >= v.records() + v.lost())
    return {statuscode::norecord, which + " is past the end of the $MFT"};
  if (uint64_t(entry) >= v.records())
    return {statuscode::unreadable, which + " lies past the end of the source"};
  if (!readrecord(v, uint64_t(entry), record))
    return {statuscode::unreadable, which + " cannot be read"};
  recordheader h;
  if (!mft::header(record, h) || !h.isfile())
    return {statuscode::norecord, which + " is not a file record"};
  if (h.isdirectory()) return {statuscode::notfile, which + " is a folder"};
  return status::fine();
}

}  // namespace

status recover(rpc::call& c, bool administrator, std::u16string_view drive, int64_t entry,
               uint64_t context, const search::cancelflag* cancel) {
  logprintf("nuvrel::roc::recover:\n  drive: %s\n  entry: %llx\n",
            logescape(text::toutf8(drive)).c_str(), (unsigned long long)entry);
  if (!administrator) return {statuscode::denied, "not an administrator"};
  std::optional<char16_t> letter = drives::parseletter(drive.substr(0, 2));
  if (!letter || (drive.size() > 2 && drive[2] != u'\\'))
    return {statuscode::badargument, "not a drive"};
  const std::u16string name{*letter, u':'};
  std::optional<drives::drive> d = drives::find(name);
  if (!d) return {statuscode::nodrive, "no such drive"};
  volumeptr reader = opensource(d->source);
  if (!reader) return {statuscode::unreadable, "the drive's source does not open"};
  std::vector<uint8_t> boot = readbootsector(reader.get());
  std::optional<ntfsgeometry> geometry;
  if (!boot.empty()) geometry = parsebootsector(boot);
  if (!geometry) return {statuscode::unreadable, "not an NTFS volume"};

  ntfsvolume v(*geometry, reader.get(), name);
  v.setcancel(cancel);
  status loaded = v.load();
  if (!loaded.ok()) return loaded;
  std::vector<uint8_t> record(v.recordsize(), 0);
  status file = fileat(v, entry, record);
  if (!file.ok()) return file;
  attributemap map = attributes::get(record);
  delivery out{&c, context};
  mft::readcontent(v, uint64_t(entry), record, map, send, sendhole, &out);
  v.release();
  if (out.failed || !searchservice::onrecovered(c, {}, /*more=*/0, context))
    return {statuscode::clientgone, "the client went away"};
  if (cancel && cancel->isset()) return {statuscode::cancelled, "cancelled"};
  return status::fine();
}

}  // namespace recovery
