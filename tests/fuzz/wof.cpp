// Compacted files: ntfs::wof::decode on a chunk table and chunks from the input, with a bounded
// output. Every read stays inside the stream and within the size the decoder promises; the
// bytes delivered never exceed the file's size, and when fewer come, the last failure
// reported accounts for the rest.
//
// Input: u8 format (0-3 known, any other refused), u8 provider (2 unless bit 0 is
// set), u32 size (bounded to 1 MiB), then the WofCompressedData stream.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/ntfs/wof.h"
#include "tests/fuzz/check.h"

namespace {

struct input : ntfs::wof::input {
  std::vector<uint8_t> stream;  // a block of its own size, so a read past it is caught
  std::vector<std::pair<uint64_t, std::string>> failures;
  uint64_t size() const override { return stream.size(); }
  bool read(uint64_t offset, uint8_t* out, uint32_t n) override {
    FUZZCHECK(n <= 65536);
    FUZZCHECK(offset <= stream.size() && n <= stream.size() - offset);
    if (n) std::memcpy(out, stream.data() + offset, n);
    return true;
  }
  void failed(uint64_t bytes, std::string_view reason) override {
    FUZZCHECK(!reason.empty());
    failures.emplace_back(bytes, std::string(reason));
  }
};

struct output {
  uint64_t delivered = 0;
  uint64_t limit = 0;
};

bool take(void* context, const uint8_t* bytes, uint32_t count) {
  auto* o = static_cast<output*>(context);
  FUZZCHECK(count > 0 && count <= 32768);
  // touch every byte, so that a sanitizer sees a read of any that is not there
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum = uint8_t(sum + bytes[i]);
  o->delivered += count;
  FUZZCHECK(o->delivered <= o->limit);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  ntfs::wof::point p;
  p.format = data[0];
  p.provider = (data[1] & 1) ? data[1] >> 1 : ntfs::wof::fileprovider;
  uint32_t filesize = 0;
  std::memcpy(&filesize, data + 2, 4);
  filesize &= (1u << 20) - 1;
  input in;
  in.stream.assign(data + 6, data + size);
  output out;
  out.limit = filesize;
  FUZZCHECK(ntfs::wof::decode(p, filesize, in, take, &out));
  if (out.delivered < filesize) {
    FUZZCHECK(!in.failures.empty());
    FUZZCHECK(in.failures.back().first == filesize - out.delivered);
  }
  if (in.failures.empty()) FUZZCHECK(out.delivered == filesize);
  return 0;
}
