// The drive tables.
//
// Two process-wide tables say which drives exist (alldrives, lock A) and which are fixed NTFS
// volumes with their serial numbers (ntfsdrives and driveserials, lock B). They are rebuilt by
// ntfs::initvolumes and ntfs::init at start-up and by the drive resynchronisation, and read by
// copying under the same lock, so a rebuild never runs under a reader. They live until the
// process ends.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ntfs/drives.h"
#include "platform/status.h"

namespace ntfs {

// Rebuilds alldrives from the drive list (drives::walk): every drive whose source opens as a
// volume. A list in which nothing opens leaves the table as it was. Start-up thread or the
// resynchronisation's RPC thread; builds without a lock and holds lock A only to publish.
// When memory runs out the table stays as it was and nomemory is returned, with a log line.
status initvolumes();
// The same over a given list; for tests and for callers that already walked.
status initvolumes(const std::vector<drives::drive>& list);

// A copy of alldrives, taken under lock A. Any thread; throws std::bad_alloc when memory runs
// out.
std::set<std::u16string> copyalldrives();

// Rebuilds ntfsdrives and driveserials from the fixed drives of the list whose first sector is
// an NTFS boot sector. A list with no such drive leaves both tables as they were. Threads and
// failure as ntfs::initvolumes; holds lock B only to publish.
status init();
status init(const std::vector<drives::drive>& list);

// A copy of ntfsdrives, taken under lock B. Any thread; throws std::bad_alloc when memory runs
// out.
std::set<std::u16string> copyntfsdrives();
// The serial recorded for the drive name ("C:"), or 0 when it is not in driveserials. Any
// thread.
uint64_t driveserial(std::u16string_view name);

}  // namespace ntfs
