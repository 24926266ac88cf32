// The libvmdk library behind container::handle.
#include <libvmdk.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/ntfs/vmdk.h"

namespace ntfs {

namespace container {
namespace {

// Takes the error by reference because libvmdk_error_free sets it to null, which leaves the
// caller's e ready for the next call. A null e, or a message that cannot be printed, gives an
// empty string.
std::string reason(libvmdk_error_t*& e) {
  char text[512] = {};
  if (e && libvmdk_error_sprint(e, text, sizeof text) < 0) text[0] = 0;
  libvmdk_error_free(&e);
  // The library's message runs over several lines, the last the most telling.
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // "open failed\nno such file\n" has lost its final newline by now, so this finds the one after
  // "failed" and "no such file" is returned.
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// Owns one libvmdk handle: open must succeed before read or size mean anything, and a failed open
// leaves its cleanup to the destructor.
class vmdkhandle final : public handle {
 public:
  ~vmdkhandle() override {
    libvmdk_error_t* e = nullptr;
    // Also set when open failed after the initialize step, so a half-opened handle is released
    // here too. Errors are dropped, but still freed after each call.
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
        libvmdk_handle_open(file_, path.c_str(), libvmdk_get_access_flags_read(), &e) != 1) {
      why = reason(e);
      return false;
    }
    // Opening the handle does not open the extents that hold the sectors; without this step there
    // is no data to read.
    if (libvmdk_handle_open_extent_data_files(file_, &e) != 1) {
      why = reason(e);
      // Runs after reason, since it replaces why only when it finds an extent that stat fails on;
      // otherwise the library's message stands.
      missingextent(path, why);
      return false;
    }
    if (libvmdk_handle_get_media_size(file_, &size, &e) != 1) {
      why = reason(e);
      return false;
    }
    size_ = size;
    return true;
  }
  int64_t read(void* buffer, size_t length, uint64_t offset, std::string& why) override {
    libvmdk_error_t* e = nullptr;
    ssize_t n = libvmdk_handle_read_buffer_at_offset(file_, buffer, length, off64_t(offset), &e);
    // A count shorter than length is passed on as it is, with why untouched.
    if (n < 0) why = reason(e);
    return n;
  }
  uint64_t size() const override { return size_; }

 private:
  // A disk of several extents (VMware's pieces of 2 GiB, or a descriptor and its flat file)
  // names them in its descriptor, beside it: the first that cannot be opened is named in why.
  void missingextent(const std::string& path, std::string& why) {
    libvmdk_error_t* e = nullptr;
    int count = 0;
    if (libvmdk_handle_get_number_of_extents(file_, &count, &e) != 1) {
      libvmdk_error_free(&e);
      return;
    }
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // The count comes from the image, so the cap bounds the work a damaged one can cause.
    for (int i = 0; i < count && i < 4096; ++i) {
      libvmdk_extent_descriptor_t* d = nullptr;
      size_t length = 0;
      std::string name;
      // The size includes the terminating NUL: "a.vmdk" gives 7, and 1 is an empty name.
      if (libvmdk_handle_get_extent_descriptor(file_, i, &d, &e) == 1 &&
          libvmdk_extent_descriptor_get_utf8_filename_size(d, &length, &e) == 1 && length > 1 &&
          length <= 4096) {
        name.resize(length);
        if (libvmdk_extent_descriptor_get_utf8_filename(d, reinterpret_cast<uint8_t*>(name.data()),
                                                        length, &e) != 1)
          name.clear();
        if (size_t end = name.find('\0'); end != std::string::npos) name.resize(end);
      }
      libvmdk_error_free(&e);
      // Freed even when the name could not be had, as each pass gets its own descriptor.
      if (d) libvmdk_extent_descriptor_free(&d, &e);
      libvmdk_error_free(&e);
      if (name.empty()) continue;
      // Only the last component counts: "sub/b.vmdk" named by /img/a.vmdk is looked for as
      // /img/b.vmdk.
      const std::string extent = (folder / std::filesystem::path(name).filename()).string();
      struct stat st;
      if (stat(extent.c_str(), &st) != 0) {
        why = "its extent " + extent + " " +
              (errno == ENOENT ? std::string("is missing") : std::strerror(errno));
        return;
      }
    }
  }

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

}  // namespace ntfs
