#include "engine/ntfs/lznt1.h"

#include <libfwnt.h>

namespace lznt1 {

bool decompress(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  produced = 0;
  if (in.empty() || out.empty()) return in.empty();
  size_t size = out.size();
  libfwnt_error_t* error = nullptr;
  const int result = libfwnt_lznt1_decompress(in.data(), in.size(), out.data(), &size, &error);
  if (error) libfwnt_error_free(&error);
  // The library reports the room it was given, not what it used, on some failures.
  if (result != 1 || size > out.size()) return false;
  produced = size;
  return true;
}

}  // namespace lznt1
