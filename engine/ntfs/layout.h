// NTFS on-disk layouts read by the service.
//
// These are the volume's formats, written by the file system, not by us: every offset, width and
// code below is fixed on disk and never changes. All integers are little-endian. Nothing here is
// read directly; decoders walk these fields through a bounded cursor (cursor.h) so that no field
// is ever taken from outside its sector, record, attribute, value or run list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ntfs {

namespace layout {

// Boot sector, the volume's first sector.
//
// The OEM field starts with "NTFS". Sectors per cluster is a plain count up to 0x80; above that
// (large clusters) the byte is negative and the count is 2^-value. The two record-size bytes are
// signed too: positive is a count of clusters, negative v means 2^-v bytes (records smaller than
// a cluster). The total is the volume's sector count; the MFT and its mirror are given by LCN.
namespace boot {
inline constexpr size_t oem = 0x03;                    // 8 bytes, "NTFS    "
inline constexpr size_t bytespersector = 0x0B;         // u16
inline constexpr size_t sectorspercluster = 0x0D;      // u8, count or negative power of two
inline constexpr size_t totalsectors = 0x28;           // u64
inline constexpr size_t mftlcn = 0x30;                 // u64
inline constexpr size_t mftmirrlcn = 0x38;             // u64
inline constexpr size_t clusterspermftrecord = 0x40;   // s8
inline constexpr size_t clustersperindexblock = 0x44;  // s8
inline constexpr size_t serial = 0x48;                 // u64
inline constexpr size_t end = 0x50;                    // first byte after the fields above
inline constexpr uint32_t ntfsoem = 0x5346544E;        // "NTFS" read as u32
}  // namespace boot

// FILE record: one entry of the MFT, 1024 bytes on most volumes (the boot sector gives the size).
//
// The record is protected by an update sequence: the last u16 of every 512-byte block (always
// 512, whatever the sector size) is replaced on disk by the update sequence number, and the words
// it replaced are kept in the array after that number. The record number field exists from
// format 3.1 on, where the array starts at 0x30. A file reference is 64 bits: record number in
// the low 48, the record's sequence number (reuse count) in the high 16. The base reference is 0
// in a base record and names the base record in an extension record.
namespace record {
inline constexpr size_t signature = 0x00;              // u32, "FILE"
inline constexpr size_t usaoffset = 0x04;              // u16
inline constexpr size_t usacount = 0x06;               // u16, 1 + number of blocks
inline constexpr size_t lsn = 0x08;                    // u64
inline constexpr size_t sequence = 0x10;               // u16
inline constexpr size_t linkcount = 0x12;              // u16
inline constexpr size_t attributeoffset = 0x14;        // u16
inline constexpr size_t flags = 0x16;                  // u16
inline constexpr size_t bytesinuse = 0x18;             // u32
inline constexpr size_t bytesallocated = 0x1C;         // u32
inline constexpr size_t basereference = 0x20;          // u64
inline constexpr size_t nextattributeid = 0x28;        // u16
inline constexpr size_t number = 0x2C;                 // u32, format 3.1
inline constexpr size_t header = 0x30;                 // size of the 3.1 header
inline constexpr size_t blocksize = 512;               // update sequence stride
inline constexpr uint32_t filesignature = 0x454C4946;  // "FILE"
inline constexpr uint16_t inuse = 0x0001;
inline constexpr uint16_t directory = 0x0002;
inline constexpr uint64_t numbermask = 0x0000FFFFFFFFFFFFull;
}  // namespace record

// Attribute header, at the record's attribute offset and then one after another, each `length`
// bytes long, until the type 0xFFFFFFFF. A resident attribute carries its value inside the
// record; a non-resident one carries the VCN range it maps, the sizes and a run list.
namespace attribute {
inline constexpr size_t type = 0x00;         // u32
inline constexpr size_t length = 0x04;       // u32
inline constexpr size_t nonresident = 0x08;  // u8, 0 or 1
inline constexpr size_t namelength = 0x09;   // u8, UTF-16 units
inline constexpr size_t nameoffset = 0x0A;   // u16
inline constexpr size_t flags = 0x0C;        // u16
inline constexpr size_t id = 0x0E;           // u16
// resident
inline constexpr size_t valuelength = 0x10;  // u32
inline constexpr size_t valueoffset = 0x14;  // u16
inline constexpr size_t residentheader = 0x18;
// non-resident
inline constexpr size_t firstvcn = 0x10;         // u64
inline constexpr size_t lastvcn = 0x18;          // u64
inline constexpr size_t runoffset = 0x20;        // u16
inline constexpr size_t compressionunit = 0x22;  // u16, log2 of clusters
inline constexpr size_t allocatedsize = 0x28;    // u64
inline constexpr size_t datasize = 0x30;         // u64
inline constexpr size_t initializedsize = 0x38;  // u64
inline constexpr size_t nonresidentheader = 0x40;
// flags
inline constexpr uint16_t compressed = 0x0001;
inline constexpr uint16_t encrypted = 0x4000;
inline constexpr uint16_t sparse = 0x8000;
}  // namespace attribute

// Attribute type codes.
namespace typecode {
inline constexpr uint32_t standardinformation = 0x10;
inline constexpr uint32_t attributelist = 0x20;
inline constexpr uint32_t filename = 0x30;
inline constexpr uint32_t data = 0x80;
inline constexpr uint32_t indexroot = 0x90;
inline constexpr uint32_t indexallocation = 0xA0;
inline constexpr uint32_t bitmap = 0xB0;
inline constexpr uint32_t reparsepoint = 0xC0;
inline constexpr uint32_t end = 0xFFFFFFFF;
}  // namespace typecode

// $STANDARD_INFORMATION value: the file's four times (FILETIME, 100 ns since 1601) and its
// attribute flags. Later format versions append fields we do not read.
namespace standard {
inline constexpr size_t created = 0x00;         // u64
inline constexpr size_t modified = 0x08;        // u64
inline constexpr size_t mftchanged = 0x10;      // u64
inline constexpr size_t accessed = 0x18;        // u64
inline constexpr size_t fileattributes = 0x20;  // u32
inline constexpr size_t size = 0x24;            // bytes read

// In fileattributes: the file has a reparse point.
inline constexpr uint32_t reparsepointflag = 0x400;
}  // namespace standard

// $FILE_NAME value: the parent directory, times and sizes as last written with the name, and the
// name itself (UTF-16, not terminated). One record holds one $FILE_NAME per link and name space:
// POSIX (0), Win32 (1), DOS 8.3 (2), or one name valid as both Win32 and DOS (3).
namespace filename {
inline constexpr size_t parent = 0x00;          // u64 file reference
inline constexpr size_t created = 0x08;         // u64
inline constexpr size_t modified = 0x10;        // u64
inline constexpr size_t mftchanged = 0x18;      // u64
inline constexpr size_t accessed = 0x20;        // u64
inline constexpr size_t allocatedsize = 0x28;   // u64
inline constexpr size_t datasize = 0x30;        // u64
inline constexpr size_t fileattributes = 0x38;  // u32
inline constexpr size_t namelength = 0x40;      // u8, UTF-16 units
inline constexpr size_t space = 0x41;           // u8, name space
inline constexpr size_t name = 0x42;
inline constexpr uint8_t posix = 0;
inline constexpr uint8_t win32 = 1;
inline constexpr uint8_t dos = 2;
inline constexpr uint8_t win32dos = 3;
}  // namespace filename

// $ATTRIBUTE_LIST entry: where one attribute (or one VCN extent of it) of a file lives when the
// file's attributes do not fit in its base record. Entries follow one another, each `length`
// bytes long, through the list's value (resident) or data (non-resident).
namespace listentry {
inline constexpr size_t type = 0x00;        // u32
inline constexpr size_t length = 0x04;      // u16
inline constexpr size_t namelength = 0x06;  // u8, UTF-16 units
inline constexpr size_t nameoffset = 0x07;  // u8
inline constexpr size_t firstvcn = 0x08;    // u64
inline constexpr size_t reference = 0x10;   // u64 file reference of the holding record
inline constexpr size_t id = 0x18;          // u16
inline constexpr size_t header = 0x1A;
}  // namespace listentry

// Run list of a non-resident attribute: runs one after another, ended by a 0x00 byte. A run is a
// header byte (low nibble L, high nibble O), an unsigned L-byte length in clusters and a signed
// O-byte LCN delta from the previous run's LCN (the first from 0). L is 1..8; O is 0..8, and
// O = 0 is a sparse run: a hole of `length` clusters with no clusters on disk, which leaves the
// previous LCN as it was for the next delta.
namespace runlist {
inline constexpr uint8_t terminator = 0x00;
}  // namespace runlist

}  // namespace layout

}  // namespace ntfs
