// The access check of the guarded operations (deleted files, recovery).
#pragma once

#include <cstdint>

#include "platform/status.h"
#include "rpc/server.h"

// Whether the caller may use the guarded operations (deleted files, recovery): root, or an
// account that is a member of the administrators group ("AdministratorsGroup", default sudo).
// Fails denied when it may not, and failed when the group cannot be found (either way the
// caller is refused); logs the answer.

namespace service {

namespace rights {

status allowed(const rpc::call& c);

}  // namespace rights

}  // namespace service
