// The directory-walk search: answers a search on a drive whose files live in a directory tree
// (a mounted file system that is not NTFS) by listing folders and reading files.
//
// The walk goes depth first in the order the listing returns entries, reports a folder before
// what it holds, and never follows a symbolic link: a link is reported as an entry of its own
// (its own size and time) and its target is neither entered nor read. It stays on the file
// system of the drive's source directory: a mount point below it is reported, not entered. It
// sees no deleted files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/search/stream.h"
#include "platform/identity.h"
#include "platform/status.h"

namespace search {

// Walks the folder tree named by path ("E:", "E:\", "E:\Photos\") on a drive whose files live
// under the directory sourceroot ("/media/usb"), testing each entry's name with the name
// pattern and, for regular files when content is not empty, the file's bytes with the content
// text (both chosen by flags as choosename and choosecontent do). Reports through the stream in
// mode 0: one total of 100, then one result per entry that passed (entry 0, the volume path
// 'E:\Photos\a.jpg', its name offset, last-write time as FILETIME, size; 0 for folders). With
// flagdeleted nothing is walked and nothing is posted. Returns when the forwarding loop has
// ended. A path without a drive, or whose folder part holds a ".." component or a NUL, or names
// a link or a missing folder, walks nothing. The walker thread opens folders and files as who
// (null: with the service's own rights), so a caller sees exactly what it could open itself;
// when that identity cannot be taken on, nothing is walked. The forwarder's cancel flag stops
// the walk. A path refused as above (badargument) or a pattern that cannot be used
// (badpattern) fails before anything is sent; otherwise ran is set and the result says how the
// walk ended.
outcome genericsearch(forwarder& to, std::u16string_view path, const std::string& sourceroot,
                      std::u16string_view name, std::string_view content, int32_t flags,
                      const platform::identity* who);

// The emitters the walk calls, and an extra cancel predicate; the stream's own unless a caller
// (a test) wants to watch them. A null total posts no total; a null predicate never cancels.
struct walkemitters {
  void (*total)(platform::completionport* port, int64_t unused, int64_t total) = posttotal;
  resultfn result = postresult;
  bool (*cancelled)() = nullptr;
};

// The walker thread's work, as genericsearch runs it inside the forwarding loop: posts what the
// walk finds to port, then the end key. Stops when cancel (may be null) is set. Fine, or why
// nothing was walked: a pattern that cannot be used (no total is posted then), a refused path,
// no memory.
status walk(platform::completionport& port, std::u16string_view path, const std::string& sourceroot,
            std::u16string_view name, std::string_view content, int32_t flags,
            const cancelflag* cancel, const walkemitters& emit = {});

// Longest result path, in UTF-16 units; deeper entries are neither reported nor entered.
inline constexpr size_t walkmaxpath = 32767;

}  // namespace search
