#include "engine/ntfs/zlib.h"

#include <libdeflate.h>

namespace ntfs {

namespace zlib {

decoder::decoder() : state_(libdeflate_alloc_decompressor()) {}

decoder::~decoder() {
  if (state_) libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(state_));
}

bool decoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (!state_) return false;
  size_t produced = 0;
  // A stream that ends short of out is a damaged chunk, not a short one.
  const libdeflate_result r =
      libdeflate_zlib_decompress(static_cast<libdeflate_decompressor*>(state_), in.data(),
                                 in.size(), out.data(), out.size(), &produced);
  return r == LIBDEFLATE_SUCCESS && produced == out.size();
}

uint32_t adler32(std::span<const uint8_t> bytes) {
  return libdeflate_adler32(1, bytes.data(), bytes.size());
}

}  // namespace zlib

}  // namespace ntfs
