// Writing recovered files: new files only, with names that cannot leave their folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace nvfind {

// A file name taken from a volume made safe to create inside one folder: path separators,
// control characters and NUL become '_', "." and ".." and the empty name get a '_' in front,
// and the result is cut to 255 bytes without splitting a UTF-8 sequence.
std::string safename(std::string_view name);

// Creates name (made safe) in the folder dirfd, never overwriting: on a clash tries
// "stem (1).ext", "stem (2).ext", ... where ext runs from the last dot, unless the dot begins or
// ends the name (".hidden (1)", "x. (1)"). Symbolic links are never followed. Returns 0 and the
// open file and the name it got, or an errno value.
int createunique(int dirfd, std::string_view name, platform::fd& out, std::string& created);

}  // namespace nvfind
