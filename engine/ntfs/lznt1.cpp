#include "engine/ntfs/lznt1.h"

#include <libfwnt.h>

namespace lznt1 {

bool decompress(std::span<const uint8_t> in, std::span<uint8_t> out, size_t limit,
                size_t& produced) {
  produced = 0;
  if (in.empty()) return true;
  if (limit > out.size() || out.size() - limit < chunkmax) return false;
  // The library stops without a word once its output is full, so it is given a chunk more than
  // limit: whatever lands there is a unit that grows too large.
  size_t size = limit + chunkmax;
  libfwnt_error_t* error = nullptr;
  const int result = libfwnt_lznt1_decompress(in.data(), in.size(), out.data(), &size, &error);
  if (error) libfwnt_error_free(&error);
  if (result != 1 || size > limit) return false;
  produced = size;
  return true;
}

}  // namespace lznt1
