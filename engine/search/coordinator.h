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
// anything else that opens by walking its folders as who (null: with the service's rights). The
// caller has checked that who may read the volume. Fails before anything is sent (ran false)
// with badargument for a path that does not begin with a drive ("X:") or one the walk refuses,
// badpattern for a pattern that cannot be used, nodrive for a letter that is no drive,
// unreadable for a volume that does not open, is not NTFS and cannot be walked, or whose $MFT
// cannot be read; once it ran, unreadable says that part of the $MFT could not be read (what
// was found went out).
outcome runsearch(forwarder& to, std::u16string_view file, std::u16string_view content,
                  std::u16string_view path, int32_t flags, const platform::identity* who);

}  // namespace search
