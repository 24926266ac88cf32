/*
 * Decodes FILE record headers and undoes the update sequence in place; the two steps are
 * independent, and neither checks the signature.
 */
#include "engine/ntfs/record.h"

#include "engine/ntfs/cursor.h"
#include "platform/log.h"

namespace ntfs {

bool header(std::span<const uint8_t> record, recordheader& out) {
  ntfs::cursor c(record);
  recordheader h;
  // Reads run in on-disk order, each advancing the cursor, so the order of this chain is the
  // layout.
  if (!c.u32(h.signature) || !c.u16(h.usaoffset) || !c.u16(h.usacount) || !c.u64(h.lsn) ||
      !c.u16(h.sequence) || !c.u16(h.linkcount) || !c.u16(h.attributeoffset) || !c.u16(h.flags) ||
      !c.u32(h.bytesinuse) || !c.u32(h.bytesallocated) || !c.u64(h.basereference) ||
      !c.u16(h.nextattributeid))
    return false;
  // A smaller array offset means the array itself may occupy these bytes, so they are not taken as
  // a number.
  h.hasnumber =
      h.usaoffset >= layout::record::header && le::at(record, layout::record::number, h.number);
  // Assigned only here, so a short record leaves the caller's out unchanged.
  out = h;
  return true;
}

uint64_t ownnumber(std::span<const uint8_t> record) {
  recordheader h;
  return header(record, h) && h.hasnumber ? h.number : ~uint64_t{0};
}

bool applyfixups(std::span<uint8_t> record) {
  constexpr size_t block = layout::record::blocksize;
  if (record.empty() || record.size() % block != 0) return false;
  size_t blocks = record.size() / block;
  std::span<const uint8_t> bytes = record;
  uint16_t u;
  if (!le::at(bytes, layout::record::usaoffset, u)) return false;
  // The array (number + one word per block) must sit behind the header and end before the first
  // block's last word, or patching one block would rewrite the array being read.
  if (u < layout::record::nextattributeid + 2 || u % 2 != 0 || u + 2 * (blocks + 1) > block - 2)
    return false;
  // The bound above keeps this load and those below inside block 0: a 4096-byte record needs 9
  // words, 18 bytes, so u is at most 492.
  uint16_t usn = le::load<uint16_t>(record.data() + u);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* tail = record.data() + block * i + block - 2;
    // Entry 0 is the sequence number, hence i + 1: with u = 0x30, block 1 pairs the word at 0x34
    // with the tail at 1022.
    uint16_t saved = le::load<uint16_t>(record.data() + u + 2 * (i + 1));
    uint16_t word = le::load<uint16_t>(tail);
    if (word == usn) {
      le::store(tail, saved);
    } else if (word != saved) {
      logprintf("a particular record could not be patched\n");
      return false;
    }
  }
  return true;
}

}  // namespace ntfs
