// The libvmdk library behind container::handle.
#include <libvmdk.h>

#include "engine/ntfs/container.h"

namespace container {
namespace {

std::string reason(libvmdk_error_t*& e) {
  char text[512] = {};
  if (e && libvmdk_error_sprint(e, text, sizeof text) < 0) text[0] = 0;
  libvmdk_error_free(&e);
  // The library's message runs over several lines, the last the most telling.
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

class vmdkhandle final : public handle {
 public:
  ~vmdkhandle() override {
    libvmdk_error_t* e = nullptr;
    if (file_) {
      libvmdk_handle_close(file_, &e);
      libvmdk_error_free(&e);
      libvmdk_handle_free(&file_, &e);
      libvmdk_error_free(&e);
    }
  }
  bool open(const std::string& path, std::string& why) {
    libvmdk_error_t* e = nullptr;
    size64_t size = 0;
    if (libvmdk_handle_initialize(&file_, &e) != 1 ||
        libvmdk_handle_open(file_, path.c_str(), libvmdk_get_access_flags_read(), &e) != 1 ||
        libvmdk_handle_open_extent_data_files(file_, &e) != 1 ||
        libvmdk_handle_get_media_size(file_, &size, &e) != 1) {
      why = reason(e);
      return false;
    }
    size_ = size;
    return true;
  }
  int64_t read(void* buffer, size_t length, uint64_t offset, std::string& why) override {
    libvmdk_error_t* e = nullptr;
    ssize_t n = libvmdk_handle_read_buffer_at_offset(file_, buffer, length, off64_t(offset), &e);
    if (n < 0) why = reason(e);
    return n;
  }
  uint64_t size() const override { return size_; }

 private:
  libvmdk_handle_t* file_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace

std::unique_ptr<handle> openvmdk(const std::string& path, std::string& why) {
  auto h = std::make_unique<vmdkhandle>();
  if (!h->open(path, why)) return nullptr;
  return h;
}

}  // namespace container
