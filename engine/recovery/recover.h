// Deleted-file recovery: streams the data of one MFT record back to the client.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/search/stream.h"
#include "rpc/server.h"

namespace recovery {

// The service's side of the recover call: checks the caller, reads record entry of the drive
// (its first two characters name it) and sends its unnamed data stream in pieces through
// onrecovered, its holes and the part past the initialized size as counts through
// onrecoveredhole, then the end marker. Returns 0 when carried out (whatever was found), 1 when the
// caller is not allowed, 2 for an empty drive. Stops as soon as a piece cannot be delivered or
// cancel (the call's own flag; may be null) is set.
int32_t recover(rpc::call& c, std::u16string_view drive, int64_t entry, uint64_t context,
                const search::cancelflag* cancel);

}  // namespace recovery
