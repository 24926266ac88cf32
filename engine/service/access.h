// The access check of the guarded operations (deleted files, recovery).
#pragma once

#include <cstdint>

#include "rpc/server.h"

// 1 when the caller may use the guarded operations (deleted files, recovery): root, or an
// account that is a member of the administrators group ("AdministratorsGroup", default sudo).
// Any failure on the way answers 0. Logs the answer.

namespace service {

namespace rights {

int32_t allowed(const rpc::call& c);

}  // namespace rights

}  // namespace service
