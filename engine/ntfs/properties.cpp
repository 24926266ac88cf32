#include "engine/ntfs/properties.h"

#include <algorithm>
#include <new>
#include <set>

#include "engine/ntfs/bitmap.h"
#include "engine/ntfs/bytes.h"
#include "engine/ntfs/content.h"
#include "engine/ntfs/paths.h"
#include "engine/ntfs/volume.h"

namespace ntfs {

namespace properties {
namespace {

// Gathers the attributes of the base record and its extensions, one record at a time: every
// span of a record is used while its buffer holds it.
class gatherer {
 public:
  gatherer(ntfsvolume& v, file& out) : v_(v), out_(out) {}

  void take(std::span<const uint8_t> record, uint64_t holder) {
    for (const attributes::attribute& a : attributes::get(record)) {
      if (a.type == typecode::standardinformation) {
        standardinfo s;
        if (!out_.standard && !a.nonresident && standard::decode(a.value, s)) out_.standard = s;
      } else if (a.type == typecode::filename) {
        names::filename f;
        if (!a.nonresident && names::decode(a.value, f)) addname(f, holder);
      } else if (a.type == typecode::data) {
        // Only the extent at VCN 0 carries the stream's sizes; later ones are its runs.
        if (a.nonresident && a.firstvcn != 0) continue;
        addstream(a);
      } else if (a.type == typecode::attributelist && !list_ && holder == out_.number) {
        list_ = a;
      }
    }
  }

  const std::optional<attributes::attribute>& list() const { return list_; }

 private:
  void addname(const names::filename& f, uint64_t holder) {
    const size_t units = f.length();
    if (out_.names.size() >= maxnames || text_ + units > maxtextunits) {
      ++out_.namesmore;
      return;
    }
    name n;
    n.info = f;
    n.info.name = {};
    n.text = f.text();
    n.record = holder;
    uint64_t parent = 0;
    ntfs::construct(v_, f, n.path, parent);
    if (text_ + units + n.path.size() > maxtextunits) {
      ++out_.namesmore;
      return;
    }
    text_ += units + n.path.size();
    out_.names.push_back(std::move(n));
  }

  void addstream(const attributes::attribute& a) {
    if (out_.streams.size() >= maxstreams) {
      ++out_.streamsmore;
      return;
    }
    stream s;
    s.name = utf16::text(a.name);
    s.resident = !a.nonresident;
    s.compressed = a.compressed();
    s.encrypted = a.encrypted();
    s.sparse = a.sparse();
    s.datasize = a.nonresident ? a.datasize : a.value.size();
    s.allocated = a.allocatedsize;
    s.initialized = a.nonresident ? a.initializedsize : a.value.size();
    out_.streams.push_back(std::move(s));
  }

  ntfsvolume& v_;
  file& out_;
  std::optional<attributes::attribute> list_;
  size_t text_ = 0;
};

// The records the list names beyond the base, each once, in list order; at most maxextensions,
// the rest counted in skipped. readlist's failure when the list cannot be read.
status extensions(ntfsvolume& v, uint64_t number, const attributes::attribute& list,
                  std::vector<uint64_t>& out, uint64_t& skipped) {
  std::set<uint64_t> seen;
  ntfs::scanstate state;  // a list that cannot be read whole names the records it holds
  return walklist(v, state, list, [&](const listentry& e) {
    const uint64_t r = e.recordnumber();
    if (r == number || seen.count(r)) return true;
    if (out.size() >= maxextensions) {
      ++skipped;
      return true;
    }
    seen.insert(r);
    out.push_back(r);
    return true;
  });
}

std::string recordname(uint64_t n) {
  return "record " + std::to_string(n);
}

}  // namespace

status read(ntfsvolume& v, uint64_t number, file& out) {
  out = {};
  out.number = number;
  const std::string which = recordname(number);
  if (number >= v.records() + v.lost())
    return {statuscode::norecord, which + " is past the end of the $MFT"};
  if (number >= v.records())
    return {statuscode::unreadable, which + " lies past the end of the source"};
  try {
    std::vector<uint8_t> record(v.recordsize());
    if (status s = readrecord(v, number, record); !s.ok()) return s;
    if (!ntfs::header(record, out.header) || !out.header.isfile())
      return {statuscode::norecord, which + " is not a file record"};
    if (!out.header.isbase())
      return {statuscode::norecord, which + " is an extension of " +
                                        recordname(ntfs::recordnumber(out.header.basereference))};

    gatherer g(v, out);
    g.take(record, number);
    if (g.list()) {
      std::vector<uint64_t> more;
      uint64_t skipped = 0;
      if (status s = extensions(v, number, *g.list(), more, skipped); !s.ok())
        out.problems.push_back(which + ": " + s.message());
      if (skipped)
        out.problems.push_back(std::to_string(skipped) + " further extension records are not read");
      std::vector<uint8_t> extension(v.recordsize());
      for (uint64_t r : more) {
        if (status s = readrecord(v, r, extension); !s.ok()) {
          out.problems.push_back("extension " + s.message());
          continue;
        }
        recordheader h;
        if (!ntfs::header(extension, h) || !h.isfile()) {
          out.problems.push_back("extension " + recordname(r) + " is not a file record");
          continue;
        }
        // A list that names a record now holding another file's attributes is not believed
        // for that record.
        if (ntfs::recordnumber(h.basereference) != number || h.isbase()) {
          out.problems.push_back("extension " + recordname(r) + " belongs to another file");
          continue;
        }
        g.take(extension, r);
      }
    }

    // The unnamed stream's clusters, every extent merged.
    attributemap map = attributes::get(record);
    ntfs::datastream data;
    ntfs::scanstate state;
    if (ntfs::openstream(v, state, number, map, u"", data)) {
      out.hasdata = true;
      out.size = data.resident ? data.value.size() : data.datasize;
      if (!data.resident) {
        out.runs = std::move(data.runs);
        // Runs past the first that maps clusters mapped before are not believed (the file
        // system never gives a cluster twice), so the sum stays below 2^63 clusters.
        const uint64_t distinct = ntfs::distinctend(out.runs);
        uint64_t clusters = 0;
        for (const ntfs::run& r : out.runs)
          if (r.vcn < distinct && !r.sparse()) clusters += std::min(r.length, distinct - r.vcn);
        const uint64_t cs = v.clustersize();
        out.ondisk = ntfs::bytesof(clusters, cs);
      }
    }

    if (!out.header.inuse()) {
      bitmap::clustermap clusters;
      status bits = bitmap::load(v, clusters);
      if (bits.ok()) {
        const bitmap::tally t = bitmap::count(clusters, out.runs);
        out.mapped = t.mapped;
        out.used = t.used;
        out.reused = bitmap::reused(clusters, out.runs);
      } else {
        out.problems.push_back(bits.message() + ": the clusters now in use are not told");
      }
    }
    return status::fine();
  } catch (const std::bad_alloc&) {
    out = {};
    return {statuscode::nomemory, "no memory for the properties of " + which};
  }
}

}  // namespace properties

}  // namespace ntfs
