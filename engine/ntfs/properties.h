// What one file record says about its file: the header, $STANDARD_INFORMATION, every
// $FILE_NAME, the $DATA streams and the clusters of the unnamed one, gathered from the base
// record and the extension records its $ATTRIBUTE_LIST names. For a record not in use, how much
// of its clusters the volume has given to something else since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/runs.h"
#include "platform/status.h"

namespace ntfs {

class ntfsvolume;

namespace properties {

// Bounds on what one record may make this read keep, whatever its list claims: a file has at
// most 1,024 hard links, and a record that names more names or streams is not believed further.
inline constexpr size_t maxnames = 1024;
inline constexpr size_t maxstreams = 256;
inline constexpr size_t maxextensions = 1024;
// UTF-16 units of names and paths kept together: names past it are counted, not kept, so that
// a thousand links in deep folders stay a reply of a few MiB.
inline constexpr size_t maxtextunits = size_t{1} << 20;

// One $FILE_NAME: its fields as stored (info.name is cleared: the name is in text), the record
// that holds it, and the full path it gives.
struct name {
  names::filename info;
  std::u16string text;
  std::u16string path;
  uint64_t record = 0;
};

// One $DATA stream, from its first extent (VCN 0) or its resident value.
struct stream {
  std::u16string name;  // empty for the unnamed stream
  bool resident = false;
  bool compressed = false;
  bool encrypted = false;
  bool sparse = false;
  uint64_t datasize = 0;
  uint64_t allocated = 0;  // a resident value: 0, it lives in the record
  uint64_t initialized = 0;
};

struct file {
  uint64_t number = 0;
  recordheader header;
  std::optional<standardinfo> standard;
  std::vector<name> names;
  uint64_t namesmore = 0;  // names past maxnames or maxtextunits
  std::vector<stream> streams;
  uint64_t streamsmore = 0;
  // The unnamed $DATA: its size, the bytes its clusters take on the volume (holes and a
  // resident value take none), and its runs with every extent merged.
  bool hasdata = false;
  uint64_t size = 0;
  uint64_t ondisk = 0;
  runmap runs;
  // A record not in use: the share of its clusters now in use, in thousandths rounded up
  // (bitmap::reused), and the clusters counted; -1 when in use or when the $Bitmap cannot be
  // read (problems says so).
  int32_t reused = -1;
  uint64_t mapped = 0;
  uint64_t used = 0;
  // What could not be read, one sentence each: an extension record, the $Bitmap. Empty when
  // everything was read.
  std::vector<std::string> problems;
};

// Reads record number of the loaded volume into out. norecord when it lies past the $MFT, is no
// FILE record (never used, or overwritten) or is an extension record (the message names its
// base); unreadable when it lies past the source's end or cannot be read; nomemory when memory
// runs out. Any thread.
status read(ntfsvolume& v, uint64_t number, file& out);

}  // namespace properties

}  // namespace ntfs
