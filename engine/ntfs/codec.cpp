/*
 * Wraps a wimlib decompressor handle in an object that frees it. make either returns a complete
 * decompressor or releases what it had acquired, and decompress then checks sizes before each
 * library call.
 */
#include "engine/ntfs/codec.h"

#include <wimlib.h>

#include <new>

namespace ntfs {

namespace codec {
namespace {

wimlib_compression_type ctypeof(kind k) {
  return k == kind::xpress ? WIMLIB_COMPRESSION_TYPE_XPRESS : WIMLIB_COMPRESSION_TYPE_LZX;
}

}  // namespace

// wimlib's handle, named for the pimpl.
struct decompressor::state {
  wimlib_decompressor* d;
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
  // The destructor frees the handle and the state only once this object exists; until then each
  // failure must free them by hand.
  std::unique_ptr<decompressor> out(new (std::nothrow) decompressor(s));
  if (!out) {
    wimlib_free_decompressor(d);
    delete s;
    return nullptr;
  }
  out->blocksize_ = blocksize;
  return out;
}

// Uses s_ unchecked: make never builds an object without a state.
decompressor::~decompressor() {
  wimlib_free_decompressor(s_->d);
  delete s_;
}

bool decompressor::decompress(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.empty() || out.size() > blocksize_ || in.empty()) return false;
  return wimlib_decompress(in.data(), in.size(), out.data(), out.size(), s_->d) == 0;
}

}  // namespace codec

}  // namespace ntfs
