// The libvhdi library behind container::handle.
//
// One fault of libvhdi is worked around: in a differencing VHDX, a block whose payload is not
// present belongs to the parent, but where its chunk's sector bitmap is not present either (as
// in every chunk a child never wrote to, which is most of a fresh checkpoint) libvhdi reads the
// bitmap from the start of the file and gives zeros for the sectors whose bits its header's
// bytes happen to set. Such blocks are read from the parent here, by the block table read once
// at open (vhdxblocks).
#include <libvhdi.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "engine/ntfs/vhdi.h"

namespace ntfs {

namespace container {
namespace {

uint64_t le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

// The GUIDs of the VHDX structures used, as they are stored.
constexpr char batguid[] = "\x66\x77\xc2\x2d\x23\xf6\x00\x42\x9d\x64\x11\x5e\x9b\xfd\x4a\x08";
constexpr char metadataguid[] = "\x06\xa2\x7c\x8b\x90\x47\x9a\x4b\xb8\xfe\x57\x5f\x05\x0f\x88\x6e";
constexpr char parametersguid[] =
    "\x37\x67\xa1\xca\x36\xfa\x43\x4d\xb3\xb6\x33\xf0\xaa\x44\xe7\x6b";
constexpr char sectorsizeguid[] =
    "\x1d\xbf\x41\x81\x6f\xa9\x09\x47\xba\x47\xf2\x33\xa8\xfa\xab\x5f";

std::string reason(libvhdi_error_t*& e) {
  char text[512] = {};
  if (e && libvhdi_error_sprint(e, text, sizeof text) < 0) text[0] = 0;
  libvhdi_error_free(&e);
  // The library's message runs over several lines, the last the most telling.
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace

bool vhdxblocks::parents(uint64_t block) const {
  if (ratio == 0) return false;
  const uint64_t index = block / ratio * (ratio + 1) + block % ratio;
  return index < table.size() && (table[index] & 7) == 0;  // PAYLOAD_BLOCK_NOT_PRESENT
}

bool vhdxblocks::load(uint64_t filesize, const std::function<bool(uint64_t, std::string&)>& read) {
  // Bytes of the file, never past its end: nothing is allocated for what it does not hold.
  auto bytes = [&](uint64_t at, uint64_t n) {
    std::string b;
    if (at > filesize || n > filesize - at) return b;
    b.assign(size_t(n), '\0');
    if (!read(at, b)) b.clear();
    return b;
  };
  const std::string h1 = bytes(0x10000, 4096), h2 = bytes(0x20000, 4096);
  if (h1.size() != 4096 || h2.size() != 4096) return false;
  const bool one = h1.compare(0, 4, "head") == 0, two = h2.compare(0, 4, "head") == 0;
  if (!one && !two) return false;
  const std::string& header = one && (!two || le(h1, 8, 8) > le(h2, 8, 8)) ? h1 : h2;
  if (header.compare(48, 16, std::string(16, '\0')) != 0) return false;  // a log to replay
  const std::string regions = bytes(0x30000, 65536);
  if (regions.size() != 65536 || regions.compare(0, 4, "regi") != 0) return false;
  uint64_t batat = 0, batlength = 0, metaat = 0;
  for (uint64_t i = 0, n = std::min<uint64_t>(le(regions, 8, 4), 2047); i < n; ++i) {
    const size_t e = 16 + 32 * size_t(i);
    if (regions.compare(e, 16, batguid, 16) == 0)
      batat = le(regions, e + 16, 8), batlength = le(regions, e + 24, 4);
    if (regions.compare(e, 16, metadataguid, 16) == 0) metaat = le(regions, e + 16, 8);
  }
  if (!batat || !metaat || batlength == 0 || batlength > (256u << 20)) return false;
  const std::string meta = bytes(metaat, 65536);
  if (meta.size() != 65536 || meta.compare(0, 8, "metadata") != 0) return false;
  uint64_t sector = 0;
  for (uint64_t i = 0, n = std::min<uint64_t>(le(meta, 10, 2), 2047); i < n; ++i) {
    const size_t e = 32 + 32 * size_t(i);
    const bool parameters = meta.compare(e, 16, parametersguid, 16) == 0;
    if (!parameters && meta.compare(e, 16, sectorsizeguid, 16) != 0) continue;
    const std::string value = bytes(metaat + le(meta, e + 16, 4), 4);
    if (value.size() != 4) return false;
    (parameters ? blocksize : sector) = le(value, 0, 4);
  }
  // Blocks of 1 to 256 MiB, sectors of 512 or 4096 bytes, as the format allows.
  if (blocksize < (1u << 20) || blocksize > (256u << 20) || (blocksize & (blocksize - 1)) ||
      (sector != 512 && sector != 4096))
    return false;
  ratio = (uint64_t{1} << 23) * sector / blocksize;
  const std::string raw = bytes(batat, batlength);
  if (raw.size() != batlength) return false;
  table.resize(batlength / 8);
  for (size_t i = 0; i < table.size(); ++i) table[i] = le(raw, 8 * i, 8);
  return true;
}

namespace {

class vhdihandle final : public handle {
 public:
  ~vhdihandle() override {
    libvhdi_error_t* e = nullptr;
    if (file_) {
      libvhdi_file_close(file_, &e);
      libvhdi_error_free(&e);
      libvhdi_file_free(&file_, &e);
      libvhdi_error_free(&e);
    }
  }
  // depth: parents already opened below the first image.
  bool open(const std::string& path, std::string& why, int depth = 0) {
    libvhdi_error_t* e = nullptr;
    size64_t size = 0;
    if (libvhdi_file_initialize(&file_, &e) != 1 ||
        libvhdi_file_open(file_, path.c_str(), libvhdi_get_access_flags_read(), &e) != 1 ||
        libvhdi_file_get_media_size(file_, &size, &e) != 1) {
      why = reason(e);
      return false;
    }
    size_ = size;
    return parent(path, why, depth);
  }
  int64_t read(void* buffer, size_t length, uint64_t offset, std::string& why) override {
    if (!map_) return readhere(buffer, length, offset, why);
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length && offset + done < size_) {
      const uint64_t at = offset + done;
      const uint64_t block = at / map_->blocksize;
      const size_t n = size_t(
          std::min<uint64_t>({length - done, (block + 1) * map_->blocksize - at, size_ - at}));
      int64_t got = map_->parents(block) ? parent_->read(out + done, n, at, why)
                                         : readhere(out + done, n, at, why);
      if (got <= 0) return done > 0 ? int64_t(done) : got;
      done += size_t(got);
      if (size_t(got) < n) break;
    }
    return int64_t(done);
  }
  uint64_t size() const override { return size_; }

 private:
  int64_t readhere(void* buffer, size_t length, uint64_t offset, std::string& why) {
    libvhdi_error_t* e = nullptr;
    ssize_t n = libvhdi_file_read_buffer_at_offset(file_, buffer, length, off64_t(offset), &e);
    if (n < 0) why = reason(e);
    return n;
  }

  // A differencing disk holds only what changed since its parent, which it names by a Windows
  // path: the parent is looked for by its file name beside the child, and opened read-only.
  bool parent(const std::string& path, std::string& why, int depth) {
    libvhdi_error_t* e = nullptr;
    uint32_t type = 0;
    if (libvhdi_file_get_disk_type(file_, &type, &e) != 1) {
      why = reason(e);
      return false;
    }
    if (type != LIBVHDI_DISK_TYPE_DIFFERENTIAL) return true;
    size_t length = 0;
    if (libvhdi_file_get_utf8_parent_filename_size(file_, &length, &e) != 1 || length <= 1 ||
        length > 4096) {
      libvhdi_error_free(&e);
      why = "a differencing disk that does not name its parent";
      return false;
    }
    if (depth >= maxdepth) {
      why = "a chain of parents deeper than " + std::to_string(maxdepth);
      return false;
    }
    std::string name(length, '\0');
    if (libvhdi_file_get_utf8_parent_filename(file_, reinterpret_cast<uint8_t*>(name.data()),
                                              length, &e) != 1) {
      why = reason(e);
      return false;
    }
    if (size_t end = name.find('\0'); end != std::string::npos) name.resize(end);
    const size_t slash = name.find_last_of("\\/");
    const std::filesystem::path parentpath =
        std::filesystem::path(path).parent_path() /
        (slash == std::string::npos ? name : name.substr(slash + 1));
    parent_ = std::make_unique<vhdihandle>();
    std::string parentwhy;
    if (!parent_->open(parentpath.string(), parentwhy, depth + 1)) {
      why = "its parent " + parentpath.string() + ": " + parentwhy;
      return false;
    }
    if (libvhdi_file_set_parent_file(file_, parent_->file_, &e) != 1) {
      why = reason(e);
      return false;
    }
    int format = 0;
    if (libvhdi_file_get_file_type(file_, &format, &e) == 1 && format == LIBVHDI_FILE_TYPE_VHDX) {
      auto map = std::make_unique<vhdxblocks>();
      std::ifstream f(path, std::ios::binary | std::ios::ate);
      const auto end = f.tellg();
      auto read = [&f](uint64_t at, std::string& into) {
        f.clear();
        f.seekg(std::streamoff(at));
        return bool(f.read(into.data(), std::streamsize(into.size())));
      };
      if (f && end > 0 && map->load(uint64_t(end), read)) map_ = std::move(map);
    }
    libvhdi_error_free(&e);
    return true;
  }

  static constexpr int maxdepth = 16;
  libvhdi_file_t* file_ = nullptr;
  uint64_t size_ = 0;
  std::unique_ptr<vhdihandle> parent_;  // outlives file_'s reads: destroyed after it is closed
  std::unique_ptr<vhdxblocks> map_;     // a differencing VHDX's blocks that are the parent's
};

}  // namespace

std::unique_ptr<handle> openvhdi(const std::string& path, std::string& why) {
  auto h = std::make_unique<vhdihandle>();
  if (!h->open(path, why)) return nullptr;
  return h;
}

}  // namespace container

}  // namespace ntfs
