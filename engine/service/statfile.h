// The service's side of statfile: one record's properties, read raw from the drive's volume.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/status.h"
#include "rpc/searchservice.h"

namespace service {

namespace statfile {

// Reads record entry of the drive ("X:") into out. The caller has checked that it may have the
// drive read raw; mayseedeleted is asked only when the record is not in use, and a false
// answer denies it (nothing of the record goes out). badargument for a text that is no drive,
// nodrive, unreadable for a drive that is no NTFS volume (a folder: it has no records) or that
// cannot be read, and what ntfs::properties::read answers. out.problem holds the failure's reason.
status read(std::u16string_view drive, int64_t entry, const std::function<bool()>& mayseedeleted,
            searchservice::fileproperties& out);

}  // namespace statfile

}  // namespace service
