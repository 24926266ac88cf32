#include "engine/service/statfile.h"

#include <optional>
#include <string>
#include <vector>

#include "engine/ntfs/drives.h"
#include "engine/ntfs/properties.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/volume.h"
#include "platform/log.h"
#include "platform/text.h"

namespace service {

namespace statfile {
namespace {

using props = searchservice::fileproperties;

props::times timesof(uint64_t created, uint64_t modified, uint64_t mftchanged, uint64_t accessed) {
  return {int64_t(created), int64_t(modified), int64_t(mftchanged), int64_t(accessed)};
}

int32_t flagsof(const ntfs::properties::stream& s) {
  return (s.resident ? props::streamresident : 0) | (s.compressed ? props::streamcompressed : 0) |
         (s.encrypted ? props::streamencrypted : 0) | (s.sparse ? props::streamsparse : 0);
}

// The count of a list as the interface carries it.
int32_t count(uint64_t n) {
  return n > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(n);
}

void convert(const ntfs::properties::file& f, uint32_t clustersize, props& out) {
  out.entry = int64_t(f.number);
  out.sequence = f.header.sequence;
  out.flags = (f.header.inuse() ? props::recordinuse : 0) |
              (f.header.isdirectory() ? props::recordfolder : 0);
  out.links = f.header.linkcount;
  out.clustersize = int32_t(clustersize);
  if (f.standard) {
    out.hasstandard = true;
    const ntfs::standardinfo& s = *f.standard;
    out.standard = timesof(s.created, s.modified, s.mftchanged, s.accessed);
    out.attributes = int32_t(s.fileattributes);
  }
  out.size = int64_t(f.size);
  out.ondisk = int64_t(std::min<uint64_t>(f.ondisk, INT64_MAX));
  for (const ntfs::properties::name& n : f.names) {
    if (out.names.size() == props::maxnames) break;
    props::name m;
    m.text = n.text;
    m.path = n.path;
    m.parent = int64_t(n.info.parent);
    m.space = int8_t(n.info.space & 3);
    m.time = timesof(n.info.created, n.info.modified, n.info.mftchanged, n.info.accessed);
    m.allocated = int64_t(n.info.allocatedsize);
    m.size = int64_t(n.info.datasize);
    m.attributes = int32_t(n.info.fileattributes);
    out.names.push_back(std::move(m));
  }
  out.namesmore = count(f.namesmore + (f.names.size() - out.names.size()));
  for (const ntfs::properties::stream& s : f.streams) {
    if (out.streams.size() == props::maxstreams) break;
    out.streams.push_back(
        {s.name, int64_t(s.datasize), int64_t(s.allocated), int64_t(s.initialized), flagsof(s)});
  }
  out.streamsmore = count(f.streamsmore + (f.streams.size() - out.streams.size()));
  for (const ntfs::run& r : f.runs) {
    if (out.runs.size() == props::maxruns) break;
    out.runs.push_back({int64_t(r.vcn), int64_t(r.length), r.sparse() ? -1 : int64_t(r.lcn)});
  }
  out.runsmore = count(f.runs.size() - out.runs.size());
  out.reused = f.reused;
  out.mapped = int64_t(f.mapped);
  out.used = int64_t(f.used);
  std::string problems;
  for (const std::string& p : f.problems) problems += (problems.empty() ? "" : "\n") + p;
  out.problem = text::toutf16(problems);
}

status failed(status s, props& out) {
  out = {};
  out.problem = text::toutf16(s.message());
  return s;
}

}  // namespace

status read(std::u16string_view drive, int64_t entry, const std::function<bool()>& mayseedeleted,
            props& out) {
  out = {};
  std::optional<char16_t> letter = ntfs::drives::parseletter(drive);
  if (!letter || drive.size() != 2) return failed({statuscode::badargument, "not a drive"}, out);
  const std::u16string name{*letter, u':'};
  std::optional<ntfs::drives::drive> d = ntfs::drives::find(name);
  if (!d) return failed({statuscode::nodrive, "no such drive"}, out);
  if (d->kind == ntfs::drives::sourcekind::directory)
    return failed({statuscode::unreadable,
                   text::toutf8(name) + " is a folder, not an NTFS volume: its files have no "
                                        "MFT records"},
                  out);
  ntfs::opened o = ntfs::openntfs(ntfs::openreading(d->source), name);
  if (o.why == ntfs::refusal::notntfs)
    return failed({statuscode::unreadable,
                   text::toutf8(name) + " is not an NTFS volume: its files have no MFT records"},
                  out);
  if (!o.result.ok()) return failed(o.result, out);
  ntfs::ntfsvolume& v = o.drive->volume();
  if (entry < 0)
    return failed({statuscode::norecord, "record " + std::to_string(entry) + " does not exist"},
                  out);
  ntfs::properties::file f;
  status s = ntfs::properties::read(v, uint64_t(entry), f);
  if (!s.ok()) return failed(s, out);
  if (!f.header.inuse() && !mayseedeleted())
    return failed({statuscode::denied, "record " + std::to_string(entry) +
                                           " is not in use: only an administrator may see it"},
                  out);
  convert(f, v.clustersize(), out);
  return status::fine();
}

}  // namespace statfile

}  // namespace service
