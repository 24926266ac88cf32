// The libqcow library behind container::handle.
#include <libqcow.h>

#include "engine/ntfs/container.h"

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
  bool open(const std::string& path, std::string& why) {
    libqcow_error_t* e = nullptr;
    size64_t size = 0;
    if (libqcow_file_initialize(&file_, &e) != 1 ||
        libqcow_file_open(file_, path.c_str(), libqcow_get_access_flags_read(), &e) != 1 ||
        libqcow_file_get_media_size(file_, &size, &e) != 1) {
      why = reason(e);
      return false;
    }
    size_ = size;
    return true;
  }
  int64_t read(void* buffer, size_t length, uint64_t offset, std::string& why) override {
    libqcow_error_t* e = nullptr;
    ssize_t n = libqcow_file_read_buffer_at_offset(file_, buffer, length, off64_t(offset), &e);
    if (n < 0) why = reason(e);
    return n;
  }
  uint64_t size() const override { return size_; }

 private:
  libqcow_file_t* file_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace

std::unique_ptr<handle> openqcow(const std::string& path, std::string& why) {
  auto h = std::make_unique<qcowhandle>();
  if (!h->open(path, why)) return nullptr;
  return h;
}

}  // namespace container
