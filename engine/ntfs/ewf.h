// Disk images read through libewf: a container::handle on one.
#pragma once

#include <memory>
#include <string>

#include "engine/ntfs/container.h"

namespace ntfs {

namespace container {

// Opens a handle on path read-only through libewf; null with the library's reason in why (a
// truncated or damaged file, a missing segment, parent or extent).
std::unique_ptr<handle> openewf(const std::string& path, std::string& why);

}  // namespace container

}  // namespace ntfs
