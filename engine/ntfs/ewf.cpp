// The libewf library behind container::handle.
//
// libewf finds the chunks and reads them; their decoding is done here (zlib.h), straight into
// the caller's buffer where a read covers whole chunks: libewf's own inflate and checksum
// (zlib's) and its copy out of its chunk cache cost four times the raw image's listing. A
// chunk that does not decode or fails its checksum is a failed read, where libewf would give
// its bytes as they came or zeros without a word.
#include <libewf.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/ntfs/container.h"
#include "engine/ntfs/zlib.h"

namespace container {
namespace {

std::string reason(libewf_error_t*& e) {
  char text[512] = {};
  if (e && libewf_error_sprint(e, text, sizeof text) < 0) text[0] = 0;
  libewf_error_free(&e);
  // The library's message runs over several lines, the last the most telling.
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Chunks are 32 KiB as acquisition tools write them; a header that declares more than this
// is read through libewf's own path rather than given buffers of its size.
constexpr uint32_t maxchunk = 4u << 20;

class ewfhandle final : public handle {
 public:
  ~ewfhandle() override {
    libewf_error_t* e = nullptr;
    if (handle_) {
      libewf_handle_close(handle_, &e);
      libewf_error_free(&e);
      libewf_handle_free(&handle_, &e);
      libewf_error_free(&e);
    }
  }
  bool open(const std::string& path, std::string& why) {
    libewf_error_t* e = nullptr;
    // An acquisition is split into segments (.E01, .E02...): the first names the others.
    char** names = nullptr;
    int count = 0;
    if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &e) != 1) {
      why = reason(e);
      return false;
    }
    size64_t size = 0;
    bool opened = libewf_handle_initialize(&handle_, &e) == 1 &&
                  libewf_handle_open(handle_, names, count, LIBEWF_OPEN_READ, &e) == 1 &&
                  libewf_handle_get_media_size(handle_, &size, &e) == 1;
    if (!opened) why = reason(e);
    // A set with a segment missing or cut short opens, and its reads fail later: it is refused
    // here, as what it is.
    if (opened && libewf_handle_segment_files_corrupted(handle_, &e) != 0) {
      libewf_error_free(&e);
      why = "its segment files are incomplete or damaged (" + std::to_string(count) +
            " found: a segment missing or cut short)";
      opened = false;
    }
    libewf_glob_free(names, count, &e);
    libewf_error_free(&e);
    size_ = size;
    size32_t chunk = 0;
    if (opened && libewf_handle_get_chunk_size(handle_, &chunk, &e) == 1 && chunk > 0 &&
        chunk <= maxchunk && decoder_.valid()) {
      chunk_ = chunk;
      // A compressed chunk is smaller than the chunk (else it is stored as it is), an
      // uncompressed one carries its 4-byte checksum; the rest is room for a damaged table.
      stored_.resize(size_t(chunk) * 2 + 4096);
      decoded_.resize(chunk);
    }
    libewf_error_free(&e);
    return opened;
  }

  int64_t read(void* buffer, size_t length, uint64_t offset, std::string& why) override {
    if (chunk_ == 0) {
      libewf_error_t* e = nullptr;
      ssize_t n = libewf_handle_read_random(handle_, buffer, length, off64_t(offset), &e);
      if (n < 0) why = reason(e);
      return n;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length && offset + done < size_) {
      const uint64_t at = offset + done;
      const uint64_t index = at / chunk_;
      const size_t within = size_t(at % chunk_);
      const size_t bytes = size_t(std::min<uint64_t>(chunk_, size_ - index * chunk_));
      const size_t n = std::min(length - done, bytes - within);
      if (index != cached_) {
        // A whole chunk goes straight to the caller; a part of one is kept, for the reads of
        // single records that follow each other through it.
        const bool whole = within == 0 && n == bytes;
        uint8_t* to = whole ? out + done : decoded_.data();
        if (!whole) cached_ = nochunk;
        if (!chunk(index, {to, bytes}, why)) return done > 0 ? int64_t(done) : -1;
        if (whole) {
          done += n;
          continue;
        }
        cached_ = index;
      }
      std::memcpy(out + done, decoded_.data() + within, n);
      done += n;
    }
    return int64_t(done);
  }
  uint64_t size() const override { return size_; }

 private:
  // Chunk index's bytes into out (its size: a chunk, less for the last one).
  bool chunk(uint64_t index, std::span<uint8_t> out, std::string& why) {
    libewf_error_t* e = nullptr;
    int8_t compressed = 0, checksumread = 0;
    uint8_t checksum[4] = {};
    uint32_t sum = 0;  // le32(checksum), unused
    if (libewf_handle_seek_offset(handle_, off64_t(index * chunk_), SEEK_SET, &e) < 0) {
      why = reason(e);
      return false;
    }
    ssize_t n = libewf_handle_read_chunk(handle_, stored_.data(), stored_.size(), &compressed,
                                         checksum, &sum, &checksumread, &e);
    if (n < 0) {
      why = reason(e);
      return false;
    }
    const std::span<const uint8_t> stored(stored_.data(), size_t(n));
    const std::string where = "chunk " + std::to_string(index) + " (the disk's bytes from " +
                              std::to_string(index * chunk_) + ")";
    if (compressed) {
      if (decoder_.decode(stored, out)) return true;
      why = where + " is damaged: it does not decompress to its " + std::to_string(out.size()) +
            " bytes, or they fail its checksum";
      return false;
    }
    if (stored.size() < out.size()) {
      why = where + " is cut short: " + std::to_string(stored.size()) + " of " +
            std::to_string(out.size()) + " bytes";
      return false;
    }
    // An uncompressed chunk's Adler-32 follows it: libewf hands it apart when it read it (the
    // bytes after the chunk are then not it), else it is in the buffer after the chunk.
    const std::span<const uint8_t> data = stored.first(out.size());
    bool checked = true;
    if (checksumread)
      checked = zlib::adler32(data) == le32(checksum);
    else if (stored.size() >= out.size() + 4)
      checked = zlib::adler32(data) == le32(stored.data() + out.size());
    if (!checked) {
      why = where + " is damaged: its bytes fail their checksum";
      return false;
    }
    std::memcpy(out.data(), data.data(), data.size());
    return true;
  }

  static constexpr uint64_t nochunk = ~uint64_t{0};
  libewf_handle_t* handle_ = nullptr;
  uint64_t size_ = 0;
  uint32_t chunk_ = 0;  // 0: libewf reads and decodes
  zlib::decoder decoder_;
  std::vector<uint8_t> stored_, decoded_;
  uint64_t cached_ = nochunk;  // the chunk decoded_ holds
};

}  // namespace

std::unique_ptr<handle> openewf(const std::string& path, std::string& why) {
  auto h = std::make_unique<ewfhandle>();
  if (!h->open(path, why)) return nullptr;
  return h;
}

}  // namespace container
