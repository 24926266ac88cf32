// zlib streams (RFC 1950) decoded whole, behind one small interface over libdeflate: an E01
// image's compressed chunks are such streams, and libdeflate decodes them and checks their
// Adler-32 several times faster than zlib itself, which is most of an image listing's cost.
#pragma once

#include <cstdint>
#include <span>

namespace ntfs {

namespace zlib {

class decoder {
 public:
  decoder();
  ~decoder();
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;
  // False when the library had no memory for its state; decode then refuses everything.
  bool valid() const { return state_ != nullptr; }

  // Decodes the zlib stream in into exactly out.size() bytes, its Adler-32 checked. False when
  // the bytes are not such a stream, decode to another size or fail their checksum; out is
  // then undefined. Never reads past in nor writes past out. One thread at a time.
  bool decode(std::span<const uint8_t> in, std::span<uint8_t> out);

 private:
  void* state_;
};

// The Adler-32 of bytes, as EWF stores it after an uncompressed chunk.
uint32_t adler32(std::span<const uint8_t> bytes);

}  // namespace zlib

}  // namespace ntfs
