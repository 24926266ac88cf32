// runsearch: answers one accepted search request along the path that fits its volume.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/search/stream.h"
#include "platform/identity.h"

namespace search {

// The volume name of a search path: its first two characters when the second is ':' ("C:"),
// otherwise the whole path.
std::u16string_view volumename(std::u16string_view path);

// Runs the search on the calling thread (the one that serves the call) and returns when it is
// complete or cancelled (to.cancel), every message having gone through `to`. Index search when
// flags ask for it; otherwise the volume is opened raw: NTFS is searched through its MFT,
// anything else that opens by walking its folders as who (null: with the service's rights). A
// volume that does not open finds nothing. The caller has checked that who may read the volume.
void runsearch(forwarder& to, std::u16string_view file, std::u16string_view content,
               std::u16string_view path, int32_t flags, const platform::identity* who);

}  // namespace search
