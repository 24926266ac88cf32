#include "engine/ntfs/codec.h"

#include <wimlib.h>

#include <new>

namespace codec {
namespace {

wimlib_compression_type ctypeof(kind k) {
  return k == kind::xpress ? WIMLIB_COMPRESSION_TYPE_XPRESS : WIMLIB_COMPRESSION_TYPE_LZX;
}

}  // namespace

// wimlib's handles are opaque; these structs only name them for the pimpl.
struct decompressor::state {
  wimlib_decompressor* d;
};
struct compressor::state {
  wimlib_compressor* c;
};

std::unique_ptr<decompressor> decompressor::make(kind k, uint32_t blocksize) {
  wimlib_decompressor* d = nullptr;
  if (blocksize == 0 || wimlib_create_decompressor(ctypeof(k), blocksize, &d) != 0 || !d)
    return nullptr;
  auto* s = new (std::nothrow) state{d};
  if (!s) {
    wimlib_free_decompressor(d);
    return nullptr;
  }
  std::unique_ptr<decompressor> out(new (std::nothrow) decompressor(s));
  if (!out) {
    wimlib_free_decompressor(d);
    delete s;
    return nullptr;
  }
  out->blocksize_ = blocksize;
  return out;
}

decompressor::~decompressor() {
  wimlib_free_decompressor(s_->d);
  delete s_;
}

bool decompressor::decompress(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.empty() || out.size() > blocksize_ || in.empty()) return false;
  return wimlib_decompress(in.data(), in.size(), out.data(), out.size(), s_->d) == 0;
}

std::unique_ptr<compressor> compressor::make(kind k, uint32_t blocksize) {
  wimlib_compressor* c = nullptr;
  if (blocksize == 0 || wimlib_create_compressor(ctypeof(k), blocksize, 0, &c) != 0 || !c)
    return nullptr;
  auto* s = new (std::nothrow) state{c};
  std::unique_ptr<compressor> out(s ? new (std::nothrow) compressor(s) : nullptr);
  if (!out) {
    wimlib_free_compressor(c);
    delete s;
  }
  return out;
}

compressor::~compressor() {
  wimlib_free_compressor(s_->c);
  delete s_;
}

size_t compressor::compress(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.empty() || out.empty()) return 0;
  return wimlib_compress(in.data(), in.size(), out.data(), out.size(), s_->c);
}

}  // namespace codec
