// Deleted-file recovery: streams the data of one MFT record back to the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ntfs/attributes.h"
#include "engine/search/stream.h"
#include "platform/status.h"
#include "rpc/server.h"

namespace recovery {

// What the caller asks of a recovery beyond the record: raw, an encrypted file's clusters as
// they lie on the volume (ciphertext) instead of a refusal.
struct request {
  std::u16string_view drive;
  int64_t entry = 0;
  uint64_t context = 0;
  bool raw = false;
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

// The service's side of the recover call, for a caller who is an administrator or not (the
// service checked): reads record entry of the drive ("X:", or "X:\" and anything) and sends its
// unnamed data stream in pieces through onrecovered, its holes and the part past the
// initialized size as counts through onrecoveredhole, then the end marker. Every check comes
// before the first callback, and a call that fails one sends nothing: denied for a caller who
// is not an administrator, badargument for a malformed drive, nodrive for a letter that is no
// drive, unreadable for a volume that does not open, is not NTFS or whose $MFT or record cannot
// be read, norecord for an entry that is no file record on the volume (past the $MFT, never
// used), notfile for a folder, encrypted for an encrypted file when raw was not asked for.
// Once streaming: fine when every byte of the data size was read; incomplete when some could
// not be (a failed read, a run beyond the volume, data that does not decode, runs or extents
// that end before the data size), the missing bytes then going out as holes so that the file
// keeps its length and what could be read keeps its place; clientgone when a piece could not
// be delivered, cancelled when cancel (the call's own flag; may be null) was set. Logs the
// request ("nuvrel::roc::recover:").
outcome recover(rpc::call& c, bool administrator, const request& r,
                const search::cancelflag* cancel);

// Whether the record whose attributes are map holds encrypted data: its
// $STANDARD_INFORMATION says so (0x4000), its unnamed $DATA carries the encrypted flag, or it
// has the "$EFS" stream that keeps the file's keys.
bool encrypted(const attributemap& map);

}  // namespace recovery
