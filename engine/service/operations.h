// The service's side of the searchservice procedures and the access check.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "engine/search/stream.h"
#include "engine/service/access.h"
#include "rpc/searchservice.h"

namespace operations {

// The service's routines, one instance for the process.
searchservice::service& routines();
// Asks every call in progress to stop (the service stops): work that sends nothing for a
// while ends as well as work that does.
void cancelall();

// Builds the index of a drive ("C:", or "C:\\Users" for a folder's subtree) from its MFT,
// the enumeration's progress going to `to`. False when nothing was built; noindex is set when
// the service keeps no usable index for the drive (the log says why).
bool buildvolume(search::forwarder& to, std::u16string_view drive, bool* noindex = nullptr);
// The same for no client: how an index that no longer matches its volume is built again.
void rebuild(std::u16string_view drive);

}  // namespace operations
