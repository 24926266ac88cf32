// The libewf library behind container::handle.
#include <libewf.h>

#include <string>

#include "engine/ntfs/container.h"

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
    return opened;
  }
  int64_t read(void* buffer, size_t length, uint64_t offset, std::string& why) override {
    libewf_error_t* e = nullptr;
    ssize_t n = libewf_handle_read_random(handle_, buffer, length, off64_t(offset), &e);
    if (n < 0) why = reason(e);
    return n;
  }
  uint64_t size() const override { return size_; }

 private:
  libewf_handle_t* handle_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace

std::unique_ptr<handle> openewf(const std::string& path, std::string& why) {
  auto h = std::make_unique<ewfhandle>();
  if (!h->open(path, why)) return nullptr;
  return h;
}

}  // namespace container
