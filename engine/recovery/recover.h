// Deleted-file recovery: reads the data of one MFT record and hands it, in the file's order, to
// a sink (the service's sends it to the client).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ntfs/attributes.h"
#include "engine/search/stream.h"
#include "platform/status.h"

namespace recovery {

// What the caller asks of a recovery beyond the record: raw, an encrypted file's clusters as
// they lie on the volume (ciphertext) instead of a refusal.
struct request {
  std::u16string_view drive;
  int64_t entry = 0;
  bool raw = false;
};

// Where a recovery hands the file: its pieces and holes in the file's order, each at the offset
// where the one before ended (the first at 0), then the end. Each returns false when what it
// was given could not be delivered: the recovery then stops and calls nothing more.
class sink {
 public:
  virtual ~sink() = default;
  // bytes (at least one) of the file at offset.
  virtual bool piece(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // count bytes (at least one, however many) at offset that hold no data and read as zeros: a
  // hole of a sparse file, the part past the initialized size, or bytes that could not be read.
  virtual bool hole(uint64_t offset, uint64_t count) = 0;
  // The stream is over: lost of its bytes could not be read (they went as holes) and reason says
  // why; 0 and empty when it is whole. A cancelled recovery ends with what it did not reach as
  // lost and "cancelled", without a hole for it.
  virtual bool end(uint64_t lost, std::string_view reason) = 0;
};

// How a recovery ended: its status, and for one that streamed the file but could not read all
// of it (statuscode::incomplete) the bytes that are missing and why.
struct outcome {
  outcome(status s = status::fine()) : result(std::move(s)) {}  // NOLINT: a status is one
  status result;
  uint64_t lost = 0;
  std::string reason;
  // Bytes read from clusters the volume's $Bitmap now gives to something else: the file may
  // hold another file's data there.
  uint64_t reused = 0;
};

// A recovery for a caller who is an administrator or not (the service checked): reads record
// entry of the drive ("X:", or "X:\" and anything) and hands its unnamed data stream to out in
// pieces, its holes and the part past the initialized size as holes, then the end. Every check
// comes before the first call of out, and a recovery that fails one hands it nothing: denied for a
// caller who is not an administrator, badargument for a malformed drive, nodrive for a letter that
// is no drive, unreadable for a volume that does not open, is not NTFS or whose $MFT or record
// cannot be read, norecord for an entry that is no file record on the volume (past the $MFT, never
// used), notfile for a folder, encrypted for an encrypted file when raw was not asked for.
// Once streaming: fine when every byte of the data size was read; incomplete when some could
// not be (a failed read, a run beyond the volume, data that does not decode, runs or extents
// that end before the data size), the missing bytes then going out as holes so that the file
// keeps its length and what could be read keeps its place; clientgone when out could not take
// something, cancelled when cancel (the call's own flag; may be null) was set. Logs the request
// ("nuvrel::roc::recover:").
outcome recover(sink& out, bool administrator, const request& r, const search::cancelflag* cancel);

// Whether the record whose attributes are map holds encrypted data: its
// $STANDARD_INFORMATION says so (0x4000), its unnamed $DATA carries the encrypted flag, or it
// has the "$EFS" stream that keeps the file's keys.
bool encrypted(const ntfs::attributemap& map);

}  // namespace recovery
