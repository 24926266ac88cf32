#include "engine/ntfs/volume.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "engine/ntfs/bytes.h"
#include "engine/ntfs/content.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/paths.h"
#include "engine/runtime/pool.h"
#include "platform/log.h"

namespace ntfs {

namespace {

// Reads of file data and of long $MFT extents go in pieces no larger than this.
constexpr uint64_t piecemax = 16u << 20;

bool powerof2(uint32_t x) {
  return x && !(x & (x - 1));
}

}  // namespace

ntfsvolume::ntfsvolume(const ntfsgeometry& geometry, ntfs::reader* source, std::u16string scope)
    : geometry_(geometry),
      source_(source),
      scope_(std::move(scope)),
      drive_(scope_.substr(0, 2)),
      paths_(std::make_unique<ntfs::pathcache>()) {}

ntfsvolume::~ntfsvolume() = default;

status ntfsvolume::load() {
  try {
    return loadmft();
  } catch (const std::bad_alloc&) {
    logprintf("ntfsvolume::load: bad alloc\n");
    mftruns_.clear();
    records_ = lost_ = 0;
    return {statuscode::nomemory, "out of memory"};
  }
}

status ntfsvolume::loadmft() {
  mftruns_.clear();
  records_ = lost_ = 0;
  const uint32_t cs = geometry_.clustersize, rs = geometry_.recordsize;
  // A cluster and a record must each fit one pool chunk. A record larger than a cluster (1 KiB
  // records on 512-byte clusters) spans whole clusters, which readrecord and the enumeration
  // put together; anything else is a volume this reader does not handle, not a reason to stop
  // the service.
  if (cs < 512 || cs > runtime::pool::chunksize || !powerof2(cs) || !powerof2(rs) ||
      rs > runtime::pool::chunksize) {
    logprintf("ntfsvolume::load: cluster size %u with record size %u not supported\n", cs, rs);
    return {statuscode::unreadable, "cluster size " + std::to_string(cs) + " with record size " +
                                        std::to_string(rs) + " not supported"};
  }
  if (!source_) return {statuscode::unreadable, "no source"};
  // The boot sector may claim more than the source holds; every later bound (runs beyond the
  // volume, reads of clusters) is taken against what is really there.
  const uint64_t held = source_->size() / cs;
  if (geometry_.totalclusters > held) {
    logprintf("ntfsvolume::load: the boot sector claims %llu clusters, the source holds %llu\n",
              static_cast<unsigned long long>(geometry_.totalclusters),
              static_cast<unsigned long long>(held));
    geometry_.totalclusters = held;
    geometry_.totalsectors = held * geometry_.sectorspercluster;
  }
  if (geometry_.mftlcn >= geometry_.totalclusters)
    return {statuscode::unreadable, "the $MFT lies past the end of the source"};
  std::vector<uint8_t> zero(rs);
  errno = 0;
  if (source_->read(zero.data(), rs, geometry_.mftoffset) != rs) {
    const int error = errno;
    logprintf("ntfsvolume::load: $MFT record 0 unreadable, le=%d\n", error);
    return {statuscode::unreadable, "$MFT record 0 cannot be read"};
  }
  applyfixups(zero);
  recordheader h;
  if (!ntfs::header(zero, h) || !h.isfile())
    return {statuscode::unreadable, "$MFT record 0 is not a file record"};
  attributemap map = attributes::get(zero);
  std::optional<attributes::attribute> data = map.find(typecode::data, u"");
  runmap runs;
  if (!data || !data->nonresident || data->firstvcn != 0 || !ntfs::dataruns(*data, runs) ||
      runs.empty())
    return {statuscode::unreadable, "the $MFT's data does not decode"};
  const uint64_t datasize = data->datasize;

  // A fragmented $MFT continues in extension records named by record 0's attribute list. They
  // lie in the part already mapped (the file system places them there), so the map grows
  // extent by extent as they are read.
  auto bound = [&] { records_ = std::min(ntfs::bytesof(runs.endvcn(), cs), datasize) / rs; };
  mftruns_ = runs;
  bound();
  if (std::optional<attributes::attribute> list = map.find(typecode::attributelist)) {
    std::vector<uint8_t> buffer(rs);
    // What the list loses ends the $MFT's runs there.
    ntfs::scanstate state;
    walklist(*this, state, *list, [&](const listentry& e) {
      if (e.type != typecode::data || !e.name.empty() || e.firstvcn != runs.endvcn() ||
          e.recordnumber() == 0)
        return true;
      if (!readrecord(*this, e.recordnumber(), buffer).ok()) return true;
      for (const attributes::attribute& a : attributes::get(buffer))
        if (a.type == typecode::data && !a.named() && a.nonresident && a.firstvcn == e.firstvcn) {
          if (ntfs::appendruns(a, runs)) {
            mftruns_ = runs;
            bound();
          }
          break;
        }
      return true;
    });
  }

  // Records are read only where the $MFT lies on the volume.
  for (const ntfs::run& r : mftruns_) {
    if (r.sparse()) continue;
    if (r.lcn >= geometry_.totalclusters || r.length > geometry_.totalclusters - r.lcn) {
      uint64_t inside = r.lcn < geometry_.totalclusters ? geometry_.totalclusters - r.lcn : 0;
      uint64_t end = ntfs::bytesof(r.vcn + inside, cs);
      logprintf("ntfsvolume::load: $MFT run at vcn %llu lies beyond the volume\n",
                static_cast<unsigned long long>(r.vcn));
      const uint64_t kept = std::min<uint64_t>(records_, end / rs);
      lost_ = records_ - kept;
      records_ = kept;
      break;
    }
  }
  // Extents that map the same clusters again would make every record there appear again under
  // other numbers: the $MFT ends where the first of them begins.
  const uint64_t distinct = ntfs::distinctend(mftruns_);
  if (distinct < mftruns_.endvcn() && ntfs::bytesof(distinct, cs) / rs < records_) {
    logprintf("ntfsvolume::load: $MFT run at vcn %llu maps clusters mapped before\n",
              static_cast<unsigned long long>(distinct));
    records_ = ntfs::bytesof(distinct, cs) / rs;
  }
  if (records_ == 0) {
    mftruns_.clear();
    return {statuscode::unreadable, "the $MFT holds no records inside the source"};
  }
  return status::fine();
}

status readrawrecord(ntfsvolume& v, uint64_t number, std::span<uint8_t> buffer) {
  const uint32_t rs = v.recordsize(), cs = v.clustersize();
  // Worded only on a failure: record reads are the scan's and the path climb's inner loop.
  auto which = [number] { return "record " + std::to_string(number); };
  if (number >= v.records()) {
    if (number < v.records() + v.lost())
      return {statuscode::unreadable, which() + " lies past the end of the source"};
    return {statuscode::norecord, which() + " is past the end of the $MFT"};
  }
  if (buffer.size() < rs || cs == 0)
    return {statuscode::badargument, which() + ": the buffer is smaller than a record"};
  const uint64_t offset = number * rs;
  // A record inside one cluster is one read; a larger one is read a cluster at a time, since
  // its clusters may lie in two runs of the $MFT.
  const uint32_t piece = std::min(rs, cs);
  for (uint32_t done = 0; done < rs; done += piece) {
    const uint64_t at = offset + done;
    const uint64_t lcn = lcnof(v.mftruns(), at / cs);
    if (lcn == ntfs::run::hole)
      return {statuscode::unreadable, which() + " lies in a hole of the $MFT"};
    const uint64_t where = lcn * cs + at % cs;
    errno = 0;
    const uint32_t got = v.source().read(buffer.data() + done, piece, where);
    if (got == piece) continue;
    const int error = errno;
    std::string what = which() + " cannot be read: " + std::to_string(got) + " of " +
                       std::to_string(piece) + " bytes at byte " + std::to_string(where) +
                       (where + piece > v.source().size() ? " (past the end of the source)" : "");
    if (error != 0) return errnostatus(statuscode::unreadable, std::move(what), error);
    return {statuscode::unreadable, std::move(what)};
  }
  return status::fine();
}

status readrecord(ntfsvolume& v, uint64_t number, std::span<uint8_t> buffer) {
  if (status s = readrawrecord(v, number, buffer); !s.ok()) return s;
  applyfixups(buffer.first(v.recordsize()));
  return status::fine();
}

std::vector<uint8_t> readcluster(ntfsvolume& v, uint64_t lcn) {
  const ntfsgeometry& g = v.geometry();
  if (lcn >= g.totalclusters || g.clustersize == 0) return {};
  std::vector<uint8_t> cluster(g.clustersize);
  if (v.source().read(cluster.data(), g.clustersize, lcn * g.clustersize) != g.clustersize)
    return {};
  return cluster;
}

status get(ntfsvolume& v, uint64_t lcn, int64_t amount, uint8_t* buffer) {
  const ntfsgeometry& g = v.geometry();
  if (amount < 0 || g.clustersize == 0)
    return {statuscode::badargument, "a read of " + std::to_string(amount) + " bytes"};
  uint64_t left = uint64_t(amount);
  auto where = [lcn] { return "cluster " + std::to_string(lcn); };
  if (lcn >= g.totalclusters || (left + g.clustersize - 1) / g.clustersize > g.totalclusters - lcn)
    return {statuscode::unreadable,
            std::to_string(left) + " bytes from " + where() + " lie beyond the volume"};
  uint64_t at = lcn * g.clustersize;
  while (left > 0) {
    uint32_t n = uint32_t(std::min(left, piecemax));
    errno = 0;
    if (const uint32_t got = v.source().read(buffer, n, at); got != n) {
      const int error = errno;
      std::string what = "the read from " + where() + " cannot be had: " + std::to_string(got) +
                         " of " + std::to_string(n) + " bytes at byte " + std::to_string(at);
      if (error != 0) return errnostatus(statuscode::unreadable, std::move(what), error);
      return {statuscode::unreadable, std::move(what)};
    }
    buffer += n;
    at += n;
    left -= n;
  }
  return status::fine();
}

ntfsdrive::ntfsdrive(volumeptr reader, const ntfsgeometry& geometry, std::u16string scope)
    : reader_(std::move(reader)), volume_(geometry, reader_.get(), std::move(scope)) {}

ntfsdrive::~ntfsdrive() = default;

opened openntfs(openedvolume source, std::u16string scope, const openoptions& how) {
  opened out;
  volumeptr reader = std::move(source.reader);
  if (!reader) {
    out.why = refusal::noopen;
    out.result = source.result.ok() ? status(statuscode::unreadable, "the source does not open")
                                    : std::move(source.result);
    return out;
  }
  std::vector<uint8_t> boot = readbootsector(reader.get());
  out.bootread = !boot.empty();
  if (out.bootread) out.geometry = parsebootsector(boot);
  const std::optional<ntfsgeometry>& geometry = out.geometry;
  if (!geometry) {
    out.why = refusal::notntfs;
    out.result = status(statuscode::unreadable, "not an NTFS volume");
    return out;
  }
  try {
    out.drive = std::make_unique<ntfsdrive>(std::move(reader), *geometry, std::move(scope));
  } catch (const std::bad_alloc&) {
    out.why = refusal::noload;
    out.result = status(statuscode::nomemory, "out of memory");
    return out;
  }
  ntfsvolume& v = out.drive->volume();
  if (!how.load) return out;
  if (status loaded = v.load(); !loaded.ok()) {
    out.drive.reset();
    out.why = refusal::noload;
    out.result = loaded;
  }
  return out;
}

opened openntfs(std::u16string_view drivename, std::u16string scope, const openoptions& how) {
  std::optional<drives::drive> d = drives::find(drivename);
  if (!d) {
    opened out;
    out.why = refusal::nodrive;
    out.result = status(statuscode::nodrive, "no such drive");
    return out;
  }
  return openntfs(openreading(d->source), std::move(scope), how);
}

}  // namespace ntfs
