// The service's side of the searchservice procedures and the access check.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/search/stream.h"
#include "engine/service/access.h"
#include "rpc/searchservice.h"

namespace operations {

// The service's routines, one instance for the process.
searchservice::service& routines();

}  // namespace operations
