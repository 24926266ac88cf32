// What a volume looks like from a few places that any writer changes, cheap to read: taken
// with an index and taken again later, a difference says the volume was written since, also
// by a writer that keeps no change journal (Linux's NTFS drivers).
//
// The marks: the $MFT's data size (records made), a hash of the $MFT's $BITMAP (records taken
// or freed), a hash of the $LogFile's restart area (reset by a driver that mounts the volume
// for writing), and the write mark of the source (platform::writemark: the file's modification
// time, the device's write counts). The last is what sees a rename or a write in place: those
// change none of the volume's own marks. A volume that another machine writes through a device
// that this one does not see written (a disk shared over the network) shows only what its own
// marks show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace ntfs {

class ntfsvolume;

namespace fingerprint {

// The marks as one text, "mft=N bitmap=H logfile=H source=M" (each part without spaces): the
// form stored with an index and compared as a whole.
struct marks {
  std::string text;
  bool operator==(const marks&) const = default;
};

// Takes the marks of a loaded volume whose source is sourcepath (a file or device; empty: none
// known). unreadable, with the reason, when record 0 or 2 cannot be read or the $BITMAP is
// larger than the $MFT's records need.
status take(ntfsvolume& v, const std::string& sourcepath, marks& out);

// The names of the parts that differ between two texts ("bitmap source"); every part when
// either is not of the form.
std::string differences(std::string_view a, std::string_view b);

}  // namespace fingerprint

}  // namespace ntfs
