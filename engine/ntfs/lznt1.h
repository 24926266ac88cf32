// LZNT1, the compression of NTFS compression units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ntfs {

namespace lznt1 {

// What one chunk decompresses to at most: each chunk holds its own 4 KiB of the unit.
inline constexpr size_t chunksize = 4096;

// Decompresses the stored bytes of one compression unit into out and sets produced to the bytes
// written. The unit is a row of chunks, each a 16-bit header (the stored length, whether it is
// compressed) and its data; decoding stops at the end of in or at a header of zero (allocated
// clusters are padded with zeros after the last chunk). A chunk that decompresses short is
// padded with zeros to its 4 KiB when another chunk follows, as the file system reads it.
// False, with produced 0, when the data is malformed (a chunk that runs past in, a
// back-reference before the chunk's start, a chunk that grows past 4 KiB) or would decompress
// to more than out holds: such a unit is not the file's data. Nothing outside in or out is read
// or written.
bool decompress(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

}  // namespace lznt1

}  // namespace ntfs
