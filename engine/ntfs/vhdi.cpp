// The libvhdi library behind container::handle.
#include <libvhdi.h>

#include <filesystem>

#include "engine/ntfs/container.h"

namespace container {
namespace {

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
    libvhdi_error_t* e = nullptr;
    ssize_t n = libvhdi_file_read_buffer_at_offset(file_, buffer, length, off64_t(offset), &e);
    if (n < 0) why = reason(e);
    return n;
  }
  uint64_t size() const override { return size_; }

 private:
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
    return true;
  }

  static constexpr int maxdepth = 16;
  libvhdi_file_t* file_ = nullptr;
  uint64_t size_ = 0;
  std::unique_ptr<vhdihandle> parent_;  // outlives file_'s reads: destroyed after it is closed
};

}  // namespace

std::unique_ptr<handle> openvhdi(const std::string& path, std::string& why) {
  auto h = std::make_unique<vhdihandle>();
  if (!h->open(path, why)) return nullptr;
  return h;
}

}  // namespace container
