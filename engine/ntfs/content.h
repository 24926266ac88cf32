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

class ntfsvolume;

// Takes one piece of a file's content. Returns false to stop the stream: no further piece is
// read or delivered.
using chunksink = bool (*)(void* context, const uint8_t* bytes, uint32_t count);
// Takes a stretch of a file that holds no data: count bytes (not 0) that read as zeros, a hole
// of a sparse file or the part past the initialized size, however long. Returns false to stop
// the stream.
using holesink = bool (*)(void* context, uint64_t count);

// The bytes of an $ATTRIBUTE_LIST: its value when resident, otherwise its data read whole into
// storage (a list is read whole because entries cross cluster boundaries). False when the data
// cannot be read or claims more than 4 MiB.
bool readlist(ntfsvolume& v, const attributes::attribute& list, std::vector<uint8_t>& storage,
              std::span<const uint8_t>& out);

// Visits the entries of an $ATTRIBUTE_LIST in order until visit(const listentry&) returns
// false. False when the list cannot be read.
template <typename F>
bool walklist(ntfsvolume& v, const attributes::attribute& list, F&& visit) {
  std::vector<uint8_t> storage;
  std::span<const uint8_t> bytes;
  if (!readlist(v, list, storage, bytes)) return false;
  ntfs::cursor c(bytes);
  listentry e;
  while (attributelist::next(c, e))
    if (!visit(e)) break;
  return true;
}

// The record's unnamed $DATA stream, with its extents gathered through the $ATTRIBUTE_LIST when
// it has one. With a sink: delivers the stream piece by piece (a resident value in one piece,
// clusters in pieces of at most 4 MiB, holes and the part past the initialized size as zeros,
// an unreadable piece as zeros) until the sink returns false, and returns false. The stream ends
// early where its runs end, where a run maps clusters an earlier run mapped (the file system
// never does; a run list that did could have the volume read many times over), where a run lies
// beyond the volume, or where the volume's cancel predicate says so. Without a sink: true when
// the volume's content matcher matches the stream, and true when there is no content matcher;
// the matcher sees at most 1 MiB of any stretch of zeros and the rest of the stretch is skipped
// without being walked (a hole of a sparse file may be terabytes long). False, with a log line,
// when memory runs out.
bool readcontent(ntfsvolume& v, std::span<const uint8_t> record, const attributemap& map,
                 chunksink sink, void* context);

namespace mft {

// The same for one $DATA attribute on its own: a resident unnamed value, or the clusters of
// one non-resident extent bounded by its own sizes (an extension extent, whose sizes are 0,
// gives nothing).
bool parseContent(ntfsvolume& v, const attributes::attribute& data, chunksink sink, void* context);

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
// whose attributes are map. The runs end early where an extent cannot be found or read. False
// when the record has no such stream, or, with a log line, when memory runs out.
bool openstream(ntfsvolume& v, uint64_t number, const attributemap& map, std::u16string_view name,
                datastream& out);

// The content stream of a record whose number is known (no need to take it from the header).
bool readcontent(ntfsvolume& v, uint64_t number, std::span<const uint8_t> record,
                 const attributemap& map, chunksink sink, void* context);
// The same with holes and the part past the initialized size handed to hole as counts instead
// of zeros to sink (null: as zeros), consecutive ones as one, so that a sparse file costs what
// its data costs. Data pieces and hole counts come in stream order.
bool readcontent(ntfsvolume& v, uint64_t number, std::span<const uint8_t> record,
                 const attributemap& map, chunksink sink, holesink hole, void* context);
// The same for the $DATA stream called name (u"": the unnamed one), such as a journal's "$J".
bool readcontent(ntfsvolume& v, uint64_t number, std::span<const uint8_t> record,
                 const attributemap& map, std::u16string_view name, chunksink sink, holesink hole,
                 void* context);

}  // namespace mft
