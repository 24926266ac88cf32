// The libewf library behind container::handle.
//
// libewf finds the chunks and reads them; their decoding is done here (zlib.h), straight into
// the caller's buffer where a read covers whole chunks: libewf's own inflate and checksum
// (zlib's) and its copy out of its chunk cache cost four times the raw image's listing. A
// chunk that does not decode or fails its checksum is a failed read, where libewf would give
// its bytes as they came or zeros without a word.
//
// libewf reads a segment file with a seek and a read per chunk, 70,000 system calls for a GiB
// of a well-compressed image: its files are given to it here through read-ahead handles
// (segmentfile) that read 256 KiB at a time.
// libewf.h declares its functions that take libbfio handles only when told libbfio is there.
#define HAVE_LIBBFIO 1
#include <dlfcn.h>
#include <fcntl.h>
#include <libbfio.h>
#include <libewf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "engine/ntfs/ewf.h"
#include "engine/ntfs/zlib.h"

namespace ntfs {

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

// The bytes read ahead for the segment files of one handle, which one thread uses at a time:
// one window for all its files, so that a set of hundreds of segments costs one.
struct readahead {
  std::vector<uint8_t> bytes;
  const void* file = nullptr;  // whose bytes they are
  uint64_t at = 0;
  size_t length = 0;
};

// One segment file of an open set, read ahead: libewf's reads of a chunk's bytes are served
// from the 256 KiB after the last place read.
struct segmentfile {
  std::string path;
  int fd = -1;
  uint64_t position = 0, size = 0;
  std::shared_ptr<readahead> ahead;

  static constexpr size_t window = 256 << 10;

  static segmentfile* of(intptr_t* io) { return reinterpret_cast<segmentfile*>(io); }
  static int free(intptr_t** io, libbfio_error_t**) {
    if (io && *io) {
      segmentfile* f = of(*io);
      if (f->fd >= 0) ::close(f->fd);
      delete f;
      *io = nullptr;
    }
    return 1;
  }
  static int clone(intptr_t** to, intptr_t* from, libbfio_error_t**) {
    if (!to) return -1;
    if (!from) {
      *to = nullptr;
      return 1;
    }
    try {  // nothing thrown may cross into the library
      auto copy = std::make_unique<segmentfile>();
      copy->path = of(from)->path;
      copy->ahead = std::make_shared<readahead>();  // a clone may be read by another thread
      *to = reinterpret_cast<intptr_t*>(copy.release());
      return 1;
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  static int open(intptr_t* io, int flags, libbfio_error_t**) {
    segmentfile* f = of(io);
    if ((flags & LIBBFIO_ACCESS_FLAG_WRITE) != 0 || f->fd >= 0) return -1;  // never written
    f->fd = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (f->fd < 0 || fstat(f->fd, &st) != 0) return -1;
    f->size = uint64_t(st.st_size);
    f->position = 0;
    return 1;
  }
  static int close(intptr_t* io, libbfio_error_t**) {
    segmentfile* f = of(io);
    if (f->fd >= 0) ::close(f->fd);
    f->fd = -1;
    if (f->ahead->file == f) f->ahead->file = nullptr;
    return 0;
  }
  static ssize_t read(intptr_t* io, uint8_t* buffer, size_t length, libbfio_error_t**) {
    segmentfile* f = of(io);
    if (f->fd < 0) return -1;
    size_t done = 0;
    while (done < length) {
      const uint64_t at = f->position;
      readahead& a = *f->ahead;
      if (a.file == f && at >= a.at && at < a.at + a.length) {
        const size_t n = std::min<size_t>(length - done, a.at + a.length - at);
        std::memcpy(buffer + done, a.bytes.data() + (at - a.at), n);
        done += n;
        f->position += n;
        continue;
      }
      if (length - done >= window) {  // large reads go straight to the caller
        ssize_t n = pread(f->fd, buffer + done, length - done, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
        f->position += uint64_t(n);
        continue;
      }
      if (a.bytes.empty()) {
        try {
          a.bytes.resize(window);
        } catch (const std::bad_alloc&) {
          return -1;
        }
      }
      a.file = nullptr;
      ssize_t n = pread(f->fd, a.bytes.data(), window, off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      a = {std::move(a.bytes), f, at, size_t(n)};
      if (n == 0) break;
    }
    return ssize_t(done);
  }
  static ssize_t write(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) { return -1; }
  static off64_t seek(intptr_t* io, off64_t offset, int whence, libbfio_error_t**) {
    segmentfile* f = of(io);
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? int64_t(f->position)
                   : whence == SEEK_END ? int64_t(f->size)
                                        : -1;
    if (base < 0 || (offset < 0 && -offset > base)) return -1;
    f->position = uint64_t(base + offset);
    return off64_t(f->position);
  }
  static int exists(intptr_t* io, libbfio_error_t**) {
    struct stat st;
    return stat(of(io)->path.c_str(), &st) == 0 ? 1 : 0;
  }
  static int isopen(intptr_t* io, libbfio_error_t**) { return of(io)->fd >= 0 ? 1 : 0; }
  static int getsize(intptr_t* io, size64_t* size, libbfio_error_t**) {
    segmentfile* f = of(io);
    struct stat st;
    if (f->fd >= 0 ? fstat(f->fd, &st) != 0 : stat(f->path.c_str(), &st) != 0) return -1;
    *size = size64_t(st.st_size);
    return 1;
  }
};

// libewf carries its own copy of libbfio, as libqcow and libvhdi do theirs, each exporting the
// same names: the pool libewf is given must be made by libewf's copy, taken from it by name.
struct bfio {
  decltype(&libbfio_handle_initialize) handleinit = nullptr;
  decltype(&libbfio_pool_initialize) poolinit = nullptr;
  decltype(&libbfio_pool_append_handle) append = nullptr;
  decltype(&libbfio_pool_free) poolfree = nullptr;
  decltype(&libbfio_handle_free) handlefree = nullptr;
  bool valid() const { return handleinit && poolinit && append && poolfree && handlefree; }
};

const bfio& ewfbfio() {
  static const bfio b = [] {
    bfio out;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&libewf_handle_open), &info) == 0 || !info.dli_fname)
      return out;
    void* lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return out;
    out.handleinit =
        reinterpret_cast<decltype(out.handleinit)>(dlsym(lib, "libbfio_handle_initialize"));
    out.poolinit = reinterpret_cast<decltype(out.poolinit)>(dlsym(lib, "libbfio_pool_initialize"));
    out.append = reinterpret_cast<decltype(out.append)>(dlsym(lib, "libbfio_pool_append_handle"));
    out.poolfree = reinterpret_cast<decltype(out.poolfree)>(dlsym(lib, "libbfio_pool_free"));
    out.handlefree = reinterpret_cast<decltype(out.handlefree)>(dlsym(lib, "libbfio_handle_free"));
    dlclose(lib);  // libewf stays loaded: the program links it
    return out;
  }();
  return b;
}

// A pool of read-ahead handles on the segment files, or null (libewf then opens them itself).
libbfio_pool_t* segmentpool(char** names, int count) {
  const bfio& b = ewfbfio();
  if (!b.valid() || count <= 0) return nullptr;
  libbfio_pool_t* pool = nullptr;
  // Every segment stays open, as libewf keeps them when it opens them itself: its pool reads
  // a file it closed to stay within a limit from the wrong place once it opens it again.
  if (b.poolinit(&pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, nullptr) != 1)
    return nullptr;
  std::shared_ptr<readahead> ahead = std::make_shared<readahead>();
  for (int i = 0; i < count; ++i) {
    auto* f = new (std::nothrow) segmentfile;
    libbfio_handle_t* h = nullptr;
    int entry = 0;
    if (f) f->path = names[i], f->ahead = ahead;
    if (!f ||
        b.handleinit(&h, reinterpret_cast<intptr_t*>(f), segmentfile::free, segmentfile::clone,
                     segmentfile::open, segmentfile::close, segmentfile::read, segmentfile::write,
                     segmentfile::seek, segmentfile::exists, segmentfile::isopen,
                     segmentfile::getsize, LIBBFIO_FLAG_IO_HANDLE_MANAGED, nullptr) != 1) {
      delete f;
      b.poolfree(&pool, nullptr);
      return nullptr;
    }
    if (b.append(pool, &entry, h, LIBBFIO_OPEN_READ, nullptr) != 1) {
      b.handlefree(&h, nullptr);
      b.poolfree(&pool, nullptr);
      return nullptr;
    }
  }
  return pool;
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
    // The pool outlives the handle that reads through it, and frees its handles and files.
    if (pool_) ewfbfio().poolfree(&pool_, nullptr);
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
    pool_ = segmentpool(names, count);
    bool opened = libewf_handle_initialize(&handle_, &e) == 1 &&
                  (pool_ ? libewf_handle_open_file_io_pool(handle_, pool_, LIBEWF_OPEN_READ, &e)
                         : libewf_handle_open(handle_, names, count, LIBEWF_OPEN_READ, &e)) == 1 &&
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
  libbfio_pool_t* pool_ = nullptr;  // the segment files, when they are read ahead here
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

}  // namespace ntfs
