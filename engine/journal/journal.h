// The change journal of an NTFS volume, read raw from the volume, and one monitor thread per
// indexed volume that hands each new record, in journal order, to a handler.
//
// The journal is the file $Extend\$UsnJrnl: its resident $Max stream holds the journal's
// identity and sizes, its sparse $J stream the records. A record's USN is its offset in $J;
// the journal drops its oldest records by turning the head of $J into a hole, so the first
// allocated offset is the oldest USN still readable (FirstUsn), and $J's data size is the USN
// the next record will get (NextUsn). Records are 8-byte aligned and never cross a 4096-byte
// page; the rest of a page after its last record is zeros.
//
// The system writes no journal itself, so nothing signals a new record: the monitor polls the
// volume every "JournalPollInterval" milliseconds (default 1000) and a stop request ends the
// wait at once.
//
//   journal::sync(u"C:", serial, storedusn, true, handler);  // index manager, at start
//   journal::startmonitor(serial);
//   ... journal::currentusn(serial) ...                      // stored as the index's maxusn
//   journal::deinit();                                       // at stop
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ntfs/reader.h"
#include "engine/ntfs/volume.h"
#include "platform/status.h"

namespace journal {

// The journal's identity and range, as the volume holds them now.
struct journaldata {
  uint64_t id = 0;             // UsnJournalID: a new one each time the journal is created
  int64_t firstusn = 0;        // the oldest record still in the journal
  int64_t nextusn = 0;         // the USN the next record gets
  int64_t lowestvalidusn = 0;  // as $Max gives it
  int64_t maxusn = 0;          // the largest USN the journal may reach
  uint64_t maximumsize = 0;    // as $Max gives them
  uint64_t allocationdelta = 0;
};

// One journal record (USN_RECORD_V2), decoded and validated.
struct usnrecord {
  uint64_t reference = 0;  // the file's reference: record number and sequence
  uint64_t parent = 0;     // its folder's reference
  int64_t usn = 0;         // its offset in $J
  int64_t timestamp = 0;   // FILETIME, 100 ns since 1601
  uint32_t reason = 0;
  uint32_t attributes = 0;
  std::u16string name;
};

// Reason bits of a record.
namespace reason {
inline constexpr uint32_t dataoverwrite = 0x00000001;
inline constexpr uint32_t dataextend = 0x00000002;
inline constexpr uint32_t datatruncation = 0x00000004;
inline constexpr uint32_t filecreate = 0x00000100;
inline constexpr uint32_t filedelete = 0x00000200;
inline constexpr uint32_t renameoldname = 0x00001000;
inline constexpr uint32_t renamenewname = 0x00002000;
inline constexpr uint32_t basicinfochange = 0x00008000;
inline constexpr uint32_t close = 0x80000000;
}  // namespace reason

// Takes the records of one read of a volume's journal (at most bufferbytes of them), in
// journal order, on its monitor thread; next is the USN the following read starts from, which
// currentusn gives once the handler has returned. A handler that stores next together with
// what the records changed, in one step, resumes exactly after a crash.
// The handler answers whether it took the records: false (it could not, out of memory say)
// leaves the current USN where it was, and the same records come again after the interval.
// Records that name an MFT record beyond the volume's $MFT never reach it (each read that had
// some says so in one log line): no file has that record.
using handler =
    std::function<bool(uint64_t serial, const std::vector<usnrecord>& records, int64_t next)>;
// Told on the monitor thread that its monitor ends because the journal can no longer be
// followed: it was deleted and created again, it dropped records that were not read yet, or
// reading or handling its records failed on an error other than memory running out.
using lostfn = std::function<void(uint64_t serial, const char* why)>;

// The most bytes of records one read hands on: a whole buffer of them is handled before the
// current USN moves.
inline constexpr uint32_t bufferbytes = 32768;

// Reads one volume's journal. Not thread-safe: one thread at a time.
class usnreader {
 public:
  ~usnreader();
  usnreader(const usnreader&) = delete;
  usnreader& operator=(const usnreader&) = delete;

  struct opened {
    std::unique_ptr<usnreader> reader;  // null unless result is fine
    status result;
  };
  // Finds $Extend\$UsnJrnl on the volume in source (by name, in the $Extend folder's index)
  // and reads its $Max and the layout of $J. Without a reader when it cannot, result saying
  // why (nodrive: the source does not open, and why; unreadable: not NTFS or an unreadable record,
  // said which; norecord: no journal; nomemory).
  static opened open(ntfs::openedvolume source, std::u16string drive);

  // Reads the journal file's record again: $Max and $J's layout as the volume holds them now.
  // On failure data() stays as it was.
  status refresh();
  const journaldata& data() const { return data_; }

  // Decodes the records from USN from on, up to NextUsn and at most bufferbytes of records,
  // into out (cleared first), and sets next to where the following read starts. from is
  // raised to FirstUsn and to a multiple of 8. Holes are skipped whole. Where the next bytes
  // are zeros or no sound record (a length under 60, not a multiple of 8, or past its page; a
  // Usn field other than its offset; a major version other than 2; a name past the record),
  // the rest of the page is given up; on the page NextUsn falls in, the read stops there
  // instead, since a record may not yet be written whole. A patient read also stops where
  // everything from there to the end of what it read is zeros: $J may have been grown before
  // its records were written. next equals from (raised) only when nothing more can be read
  // now. unreadable, with next where it stopped, when $J cannot be read.
  status read(int64_t from, std::vector<usnrecord>& out, int64_t& next, bool patient = false);

  uint64_t recordnumber() const { return number_; }
  // The records the $MFT holds, as refresh last read it (bounded by the source's size): no
  // journal record names a file beyond it.
  uint64_t mftrecords() const { return mftrecords_; }

 private:
  usnreader() = default;
  status fill(uint64_t offset, uint8_t* buffer, uint32_t length);
  void refreshmft();

  std::unique_ptr<ntfs::ntfsdrive> drive_;
  ntfs::ntfsvolume* volume_ = nullptr;  // drive_'s
  uint64_t number_ = 0;                 // $UsnJrnl's record
  uint64_t sequence_ = 0;
  journaldata data_;
  ntfs::runmap runs_;  // $J's
  uint64_t initialized_ = 0;
  uint64_t mftrecords_ = 0;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> window_;
};

// The journal of a drive ("C:") as the volume holds it now: for the index manager's check
// that the journal it stored a USN of is still the same and still holds that USN.
status query(std::u16string_view drive, journaldata& out);

// Opens the drive's journal and chooses the first USN to read: FirstUsn when start is below
// it, else start when resume is set, else NextUsn. Stores the volume's state (replacing one
// there, whose monitor is stopped first). nodrive when the drive does not open; else, as
// usnreader::open says, why it holds no readable journal (with a log line either way).
status sync(std::u16string_view drive, uint64_t serial, int64_t start, bool resume, handler fn,
            lostfn lost = {});
// Starts the monitor thread of a volume whose sync succeeded. norecord when there is no state,
// failed when a monitor already ran for it or the thread cannot be started.
status startmonitor(uint64_t serial);
// The USN the volume's next read starts from (0 when there is no state). Any thread.
int64_t currentusn(uint64_t serial);
// The journal data sync read; norecord (out untouched) when there is no state.
status data(uint64_t serial, journaldata& out);
// Stops every monitor at once (also one waiting for its next poll), waits for each, and
// empties the table.
void deinit();

}  // namespace journal
