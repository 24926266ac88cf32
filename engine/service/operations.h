// The service's side of the searchservice procedures, the access check and the process-wide
// cancel flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/search/stream.h"
#include "rpc/searchservice.h"


// 1 when the caller may use the guarded operations (deleted files, recovery): root, or an
// account that is a member of the administrators group ("AdministratorsGroup", default sudo).
// Any failure on the way answers 0. Logs the answer.
int32_t allowed(const rpc::call& c);

// The service's routines, one instance for the process.
searchservice::service& operations();
