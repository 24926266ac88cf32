// Chunk decompressors for the formats Windows' file-system compaction writes (XPRESS with
// Huffman codes, LZX), behind one small interface over wimlib's compression API.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace ntfs {

namespace codec {

enum class kind { xpress, lzx };

class decompressor {
 public:
  // A decompressor for chunks of at most blocksize bytes (XPRESS: up to 64 KiB; LZX: the
  // window, 32 KiB for these files). Null when the library refuses the size or has no memory.
  static std::unique_ptr<decompressor> make(kind k, uint32_t blocksize);
  ~decompressor();
  decompressor(const decompressor&) = delete;
  decompressor& operator=(const decompressor&) = delete;

  // Decodes in into exactly out.size() bytes (at most blocksize). False when the bytes do not
  // decode to that size; out is then undefined. Never reads past in nor writes past out.
  bool decompress(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  struct state;
  explicit decompressor(state* s) : s_(s) {}
  state* s_;
  uint32_t blocksize_ = 0;
};

}  // namespace codec

}  // namespace ntfs
