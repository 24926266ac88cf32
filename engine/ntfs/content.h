// The content of a file's data streams: delivered piece by piece to a sink, holes as counts or
// zeros, and where one stream lies on the volume. Also the reading of an $ATTRIBUTE_LIST,
// which the streams and the names share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/cursor.h"
#include "engine/ntfs/runs.h"
#include "engine/ntfs/scanstate.h"
#include "platform/status.h"

namespace ntfs {

class ntfsvolume;
class recordtest;

// Takes one piece of a file's content. Returns false to stop the stream: no further piece is
// read or delivered.
using chunksink = bool (*)(void* context, const uint8_t* bytes, uint32_t count);
// Takes a stretch of a file that holds no data: count bytes (not 0) that read as zeros, a hole
// of a sparse file or the part past the initialized size, however long. Returns false to stop
// the stream.
using holesink = bool (*)(void* context, uint64_t count);

// The bytes of an $ATTRIBUTE_LIST: its value when resident, otherwise its data read whole into
// storage (a list is read whole because entries cross cluster boundaries). unreadable, saying
// why, when its runs do not decode, it claims more than 4 MiB, or its data cannot be read;
// what could not be read also counts in state.
status readlist(ntfsvolume& v, ntfs::scanstate& state, const attributes::attribute& list,
                std::vector<uint8_t>& storage, std::span<const uint8_t>& out);

// Visits the entries of an $ATTRIBUTE_LIST in order until visit(const listentry&) returns
// false. readlist's failure when the list cannot be read.
template <typename F>
status walklist(ntfsvolume& v, ntfs::scanstate& state, const attributes::attribute& list,
                F&& visit) {
  std::vector<uint8_t> storage;
  std::span<const uint8_t> bytes;
  if (status s = readlist(v, state, list, storage, bytes); !s.ok()) return s;
  ntfs::cursor c(bytes);
  listentry e;
  while (attributelist::next(c, e))
    if (!visit(e)) break;
  return status::fine();
}

// The $DATA stream called name (u"": the unnamed one; "$J" for a journal's) of record number, whose
// attributes are map, with its extents gathered through the $ATTRIBUTE_LIST when it has one; an
// extension record stands for its base record, and the unnamed stream of a compacted file is its
// data decompressed. Delivers the stream piece by piece to sink (a resident value in one piece,
// clusters in pieces of at most 4 MiB, an unreadable piece as zeros) until the sink returns false.
// Holes and the part past the initialized size go to hole as counts, consecutive ones as one, so
// that a sparse file costs what its data costs; with a null hole they go to sink as zeros. Data
// pieces and hole counts come in stream order. The stream ends early where its runs end, where a
// run maps clusters an earlier run mapped (the file system never does; a run list that did could
// have the volume read many times over), where a run lies beyond the volume, or where the call's
// cancel flag (state's) says so; what could not be had goes to state.failed, and an encrypted
// stream is one unless state.raw(). number may be ntfs::ownnumber(record). A log line when
// memory runs out. A null sink reads nothing.
void readcontent(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
                 std::span<const uint8_t> record, const attributemap& map, std::u16string_view name,
                 chunksink sink, holesink hole, void* context);

// Whether the unnamed stream of the record (read as readcontent reads it) passes test's content
// test, a test made for this file alone; true when test does not test content. The test sees
// at most 1 MiB of any stretch of zeros and the rest of the stretch is skipped without being
// walked (a hole of a sparse file may be terabytes long). False, with a log line, when memory
// runs out.
bool matchcontent(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
                  std::span<const uint8_t> record, const attributemap& map, const recordtest& test);

// readcontent for one $DATA attribute on its own: a resident unnamed value, or the clusters of
// one non-resident extent bounded by its own sizes (an extension extent, whose sizes are 0,
// gives nothing).
void parseContent(ntfsvolume& v, ntfs::scanstate& state, const attributes::attribute& data,
                  chunksink sink, void* context);

// Where one $DATA stream of a record lies: a resident value, or its runs (every extent merged,
// those past the base record found through its $ATTRIBUTE_LIST) with its sizes as the first
// extent gives them. value points into the record or into held: the struct is not copied.
struct datastream {
  bool resident = false;
  std::span<const uint8_t> value;  // resident
  std::vector<uint8_t> held;       // a resident value copied out of an extension record
  runmap runs;                     // non-resident: every extent, merged
  uint64_t datasize = 0;
  uint64_t initialized = 0;
  // From the extent at VCN 0: stored in compression units of 2^unitshift clusters, or
  // encrypted (its clusters are not the file's bytes).
  bool compressed = false;
  bool encrypted = false;
  uint16_t unitshift = 0;
};

// Fills out with the $DATA stream called name (u"": the unnamed one) of the base record number
// whose attributes are map. The runs end early where an extent cannot be found or read (the
// attribute list's read failures go to state). False when the record has no such stream;
// memory running out throws to the entry of the call or chunk.
bool openstream(ntfsvolume& v, ntfs::scanstate& state, uint64_t number, const attributemap& map,
                std::u16string_view name, datastream& out);

}  // namespace ntfs
