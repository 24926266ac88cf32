// The MFT search: a search (or an index build) on an NTFS volume by enumerating its MFT.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/ntfs/boot.h"
#include "engine/search/stream.h"

class ntfsvolume;
class reader;

namespace search {

// Runs the forwarding loop with one worker that enumerates the loaded volume with the given
// patterns and flags and reports each record through result; mode 0 forwards every message as
// onresult, mode 1 (the index build) each one as onprogress(step, 0).
void ntfssearch(forwarder& to, ntfsvolume& v, uint32_t mode, std::u16string_view name,
                std::string_view content, int32_t flags, resultfn result);

// runsearch's NTFS path: builds and loads the volume object on the reader with the request's
// path as its scope and runs ntfssearch in mode 0 with postresult.
void mftsearch(forwarder& to, reader& source, const ntfsgeometry& geometry,
               std::u16string_view scope, std::u16string_view name, std::string_view content,
               int32_t flags);

}  // namespace search
