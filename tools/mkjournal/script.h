// The text mkjournal append reads: one change a line.
//
//   REASONS PARENT FILE NAME [OPTION=VALUE...] [straddle]
//       a record. REASONS: words joined by '|' or a number (usn::parsereasons). PARENT and
//       FILE: a record number (its sequence number is read from the image), RECORD-SEQUENCE,
//       or a whole reference in hex (0x...). NAME: one token; quote it ("a b.txt") when it
//       holds spaces, with \" and \\ inside quotes. Options: attr, time (FILETIME), source,
//       security, and for damage length (the RecordLength field), usn (the Usn field), major,
//       minor. straddle lets the record cross a page.
//   hole N        grows $J by a sparse run of N bytes (after zeros to the next page or
//                 cluster, whichever is larger; N is rounded up to that unit)
//   zeros N       N zero bytes, allocated
//   raw HEX       bytes as they are
//   align N       zeros to the next multiple of N (a power of two)
//   clock T       the time of the following records, a FILETIME
//   op create PATH | op mkdir PATH | op delete PATH | op rename FROM TO | op write PATH N
//       changes the volume through libntfs-3g and writes the records the change makes:
//       create: FILE_CREATE, then FILE_CREATE|CLOSE; delete: FILE_DELETE|CLOSE; rename (a
//       move when the folder differs): RENAME_OLD_NAME, RENAME_NEW_NAME,
//       RENAME_NEW_NAME|CLOSE; write (N bytes appended): DATA_EXTEND, DATA_EXTEND|CLOSE.
//       PATH: '/' between names, from the root.
//
// Blank lines and lines beginning with '#' are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mkjournal/usn.h"

namespace script {

enum class kind { record, hole, zeros, raw, align, clock, create, mkdir, remove, rename, write };

// A file reference, or a record number whose current sequence number the image gives.
struct ref {
  uint64_t value = 0;
  bool lookup = false;
};

struct step {
  kind what = kind::record;
  usn::record rec;
  ref file, parent;
  bool timeset = false;  // time= given
  bool straddle = false;
  int64_t number = 0;    // hole, zeros, align, clock, write
  std::string bytes;     // raw
  std::string path, to;  // op
};

// Splits a line into tokens: runs of non-blanks, or "quoted" with \" and \\ escapes.
bool tokens(std::string_view line, std::vector<std::string>& out, std::string& why);

// A number: decimal or 0x hex, with an optional K, M or G (binary multiples).
std::optional<int64_t> number(std::string_view text);

// Parses one line. out stays empty for a blank line or a comment.
bool parse(std::string_view line, std::optional<step>& out, std::string& why);

}  // namespace script
