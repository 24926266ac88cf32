// Deleted-file recovery: streams the data of one MFT record back to the client.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/search/stream.h"
#include "platform/status.h"
#include "rpc/server.h"

namespace recovery {

// The service's side of the recover call, for a caller who is an administrator or not (the
// service checked): reads record entry of the drive ("X:", or "X:\" and anything) and sends its
// unnamed data stream in pieces through onrecovered, its holes and the part past the
// initialized size as counts through onrecoveredhole, then the end marker. Every check comes
// before the first callback, and a call that fails one sends nothing: denied for a caller who
// is not an administrator, badargument for a malformed drive, nodrive for a letter that is no
// drive, unreadable for a volume that does not open, is not NTFS or whose $MFT or record cannot
// be read, norecord for an entry that is no file record on the volume (past the $MFT, never
// used), notfile for a folder. Once streaming: fine, clientgone when a piece could not be
// delivered, cancelled when cancel (the call's own flag; may be null) was set. Logs the request
// ("nuvrel::roc::recover:").
status recover(rpc::call& c, bool administrator, std::u16string_view drive, int64_t entry,
               uint64_t context, const search::cancelflag* cancel);

}  // namespace recovery
