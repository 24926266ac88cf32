// Files that Windows' file-system compaction compressed: a reparse point of tag 0x80000017 says
// how, the named $DATA stream "WofCompressedData" holds the chunks, and the unnamed $DATA is an
// empty sparse stream whose data size is the file's size.
//
// The stream: N = ceil(size / chunk) chunks, first a table of N - 1 offsets (4 bytes each when
// the size is below 4 GiB, else 8) that give where chunks 1 .. N-1 start, counted from the end
// of the table (chunk 0 starts there), then the chunks one after the other, the last ending at
// the end of the stream. A chunk holds chunk bytes of the file (the last one the rest); one
// whose stored size is that size is stored as it is, any other is compressed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ntfs {

class ntfsvolume;
struct datastream;
class scanstate;

namespace wof {

inline constexpr uint32_t reparsetag = 0x80000017;
inline constexpr std::u16string_view streamname = u"WofCompressedData";
// The provider whose data lies in the file's own stream; provider 1 keeps it in a WIM file.
inline constexpr uint32_t fileprovider = 2;

// What a WOF reparse point says.
struct point {
  uint32_t provider = 0;
  uint32_t format = 0;  // file provider: 0 XPRESS4K, 1 LZX, 2 XPRESS8K, 3 XPRESS16K
};

// The point of a $REPARSE_POINT value: its tag, data length and reserved word, then
// {version, provider} and {version, format}. Nullopt when the tag is not WOF's or the value
// is too short to hold both.
std::optional<point> parse(std::span<const uint8_t> value);

// The uncompressed chunk size of a format; 0 for a format this decoder does not know.
uint32_t chunksize(uint32_t format);
// "XPRESS4K", "LZX", ...; "format N" for one it does not know.
std::string formatname(uint32_t format);

// Where decode reads the compressed stream and reports what it lost.
class input {
 public:
  virtual ~input() = default;
  // The compressed stream's size.
  virtual uint64_t size() const = 0;
  // Reads n bytes (n <= 64 KiB) at offset, offset + n <= size(). False when they cannot be had.
  virtual bool read(uint64_t offset, uint8_t* out, uint32_t n) = 0;
  // bytes of the file could not be had, for reason.
  virtual void failed(uint64_t bytes, std::string_view reason) = 0;
  virtual bool cancelled() const { return false; }
};

// Takes the next piece of the file; false stops the stream.
using sink = bool (*)(void* context, const uint8_t* bytes, uint32_t count);

// Delivers the size bytes of the file in order, chunk by chunk, decompressed. A chunk that
// cannot be read or does not decode is reported to in.failed and delivered as zeros (what
// follows keeps its place); a table that is not consistent (an offset before the one before it,
// a chunk larger than its bytes uncompressed, past the stream), a format or provider it cannot
// decode, or a stream too small for its table is reported for every byte not yet delivered and
// ends the stream. Raw compressed bytes are never delivered as the file's. Memory: two chunks
// and a window of the table, whatever the sizes claim. Returns false when the sink or the
// input's cancel stopped it.
bool decode(const point& p, uint64_t size, input& in, sink out, void* context);

// decode on a volume: the compressed stream is stream (the record's WofCompressedData, null
// when it has none), failures go to state.failed, and the call's cancel flag stops it.
bool deliver(ntfsvolume& v, ntfs::scanstate& state, const point& p, uint64_t size,
             const ntfs::datastream* stream, sink out, void* context);

}  // namespace wof

}  // namespace ntfs
