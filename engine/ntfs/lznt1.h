// LZNT1, the compression of NTFS compression units, behind one call (libfwnt underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lznt1 {

// The most one chunk decompresses to.
inline constexpr size_t chunkmax = 4096;

// Decompresses the stored bytes of one compression unit into out and sets produced to the bytes
// written. Decoding stops at the end of in or at a chunk header of zero (the unit's allocated
// clusters are often padded with zeros). out must hold limit + chunkmax bytes: that room is what
// tells a unit that would grow past limit from one that fills it exactly. False, with produced
// 0, when the data is malformed or decompresses to more than limit bytes: such a unit is not
// the file's data. Nothing is written past out.
bool decompress(std::span<const uint8_t> in, std::span<uint8_t> out, size_t limit,
                size_t& produced);

}  // namespace lznt1
