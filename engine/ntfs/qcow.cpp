// The libqcow library behind container::handle.
#include <libqcow.h>

#include <filesystem>

#include "engine/ntfs/qcow.h"

namespace ntfs {

namespace container {
namespace {

std::string reason(libqcow_error_t*& e) {
  char text[512] = {};
  if (e && libqcow_error_sprint(e, text, sizeof text) < 0) text[0] = 0;
  libqcow_error_free(&e);
  // The library's message runs over several lines, the last the most telling.
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

class qcowhandle final : public handle {
 public:
  ~qcowhandle() override {
    libqcow_error_t* e = nullptr;
    if (file_) {
      libqcow_file_close(file_, &e);
      libqcow_error_free(&e);
      libqcow_file_free(&file_, &e);
      libqcow_error_free(&e);
    }
  }
  // depth: backing files already opened below the first image.
  bool open(const std::string& path, std::string& why, int depth = 0) {
    libqcow_error_t* e = nullptr;
    size64_t size = 0;
    if (libqcow_file_initialize(&file_, &e) != 1 ||
        libqcow_file_open(file_, path.c_str(), libqcow_get_access_flags_read(), &e) != 1 ||
        libqcow_file_get_media_size(file_, &size, &e) != 1) {
      why = reason(e);
      return false;
    }
    size_ = size;
    return backing(path, why, depth);
  }
  int64_t read(void* buffer, size_t length, uint64_t offset, std::string& why) override {
    libqcow_error_t* e = nullptr;
    ssize_t n = libqcow_file_read_buffer_at_offset(file_, buffer, length, off64_t(offset), &e);
    if (n < 0) why = reason(e);
    return n;
  }
  uint64_t size() const override { return size_; }

 private:
  // A snapshot (an overlay) holds only what changed: the rest is read from its backing file,
  // named relative to the overlay's folder unless it is absolute, and opened read-only too.
  bool backing(const std::string& path, std::string& why, int depth) {
    libqcow_error_t* e = nullptr;
    size_t length = 0;
    if (libqcow_file_get_utf8_backing_filename_size(file_, &length, &e) != 1 || length <= 1) {
      libqcow_error_free(&e);
      return true;  // none
    }
    if (depth >= maxdepth || length > 4096) {
      why = "a chain of backing files deeper than " + std::to_string(maxdepth) +
            " or a name too long";
      return false;
    }
    std::string name(length, '\0');
    if (libqcow_file_get_utf8_backing_filename(file_, reinterpret_cast<uint8_t*>(name.data()),
                                               length, &e) != 1) {
      why = reason(e);
      return false;
    }
    if (size_t end = name.find('\0'); end != std::string::npos) name.resize(end);
    std::filesystem::path parentpath(name);
    if (parentpath.is_relative())
      parentpath = std::filesystem::path(path).parent_path() / parentpath;
    parent_ = std::make_unique<qcowhandle>();
    std::string parentwhy;
    if (!parent_->open(parentpath.string(), parentwhy, depth + 1)) {
      why = "its backing file " + parentpath.string() + ": " + parentwhy;
      return false;
    }
    if (libqcow_file_set_parent_file(file_, parent_->file_, &e) != 1) {
      why = reason(e);
      return false;
    }
    return true;
  }

  static constexpr int maxdepth = 16;
  libqcow_file_t* file_ = nullptr;
  uint64_t size_ = 0;
  std::unique_ptr<qcowhandle> parent_;  // outlives file_'s reads: destroyed after it is closed
};

}  // namespace

std::unique_ptr<handle> openqcow(const std::string& path, std::string& why) {
  auto h = std::make_unique<qcowhandle>();
  if (!h->open(path, why)) return nullptr;
  return h;
}

}  // namespace container

}  // namespace ntfs
