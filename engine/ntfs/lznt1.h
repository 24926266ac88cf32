// LZNT1, the compression of NTFS compression units, behind one call (libfwnt underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lznt1 {

// Decompresses the stored bytes of one compression unit into out, never writing past its end,
// and sets produced to the bytes written. Decoding stops at the end of in or at a chunk header
// of zero (the unit's allocated clusters are often padded with zeros). False when the data is
// malformed or would decompress to more than out holds: such a unit is not the file's data.
bool decompress(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

}  // namespace lznt1
