// FILE records: the header, file references and the update sequence.
#pragma once

#include <cstdint>
#include <span>

#include "engine/ntfs/layout.h"

// The header fields of one FILE record, as stored.

namespace ntfs {

struct recordheader {
  uint32_t signature = 0;
  uint16_t usaoffset = 0;
  uint16_t usacount = 0;
  uint64_t lsn = 0;
  uint16_t sequence = 0;  // reuse count of this record number
  uint16_t linkcount = 0;
  uint16_t attributeoffset = 0;
  uint16_t flags = 0;
  uint32_t bytesinuse = 0;
  uint32_t bytesallocated = 0;
  uint64_t basereference = 0;  // 0 in a base record
  uint16_t nextattributeid = 0;
  bool hasnumber = false;  // format 3.1 header: number below is the record's own number
  uint32_t number = 0;

  bool isfile() const { return signature == layout::record::filesignature; }
  bool inuse() const { return flags & layout::record::inuse; }
  bool isdirectory() const { return flags & layout::record::directory; }
  // An extension record holds attributes of the base record its reference names. The whole
  // reference is tested: an extension of record 0 ($MFT) has number 0 and a non-zero sequence.
  bool isbase() const { return basereference == 0; }
};

// The parts of a 64-bit file reference.
constexpr uint64_t recordnumber(uint64_t reference) {
  return reference & layout::record::numbermask;
}
constexpr uint16_t sequence(uint64_t reference) {
  return uint16_t(reference >> 48);
}
constexpr uint64_t reference(uint64_t number, uint16_t sequence) {
  return (number & layout::record::numbermask) | uint64_t{sequence} << 48;
}

// Decodes the header of record. False only when record is shorter than the 3.0 header (0x2A
// bytes); the signature and the flags are left to the caller to judge.
bool header(std::span<const uint8_t> record, recordheader& out);
// The record's own number as its header holds it (a 3.1 header); ~0 when it holds none.
uint64_t ownnumber(std::span<const uint8_t> record);

// Checks and removes the update sequence of a multi-sector record (FILE or INDX) in place.
// The record is taken as record.size() / 512 blocks of 512 bytes whatever the sector size; the
// array's count field is not trusted. For each block in order, the last word must hold the update
// sequence number and is given back its saved value; a word that already holds the saved value
// counts as fixed, so a second call on a fixed record is harmless.
// Returns false, touching nothing, when the size is not a whole number of blocks or the array
// does not lie inside the record's first block behind the 3.0 header (an all-zero record lands
// here, silently). Returns false after logging "a particular record could not be patched\n" when
// a block's last word holds neither value: the blocks before it are fixed, it and those after
// stay as read. Safe from any thread on distinct records.
bool applyfixups(std::span<uint8_t> record);

}  // namespace ntfs
