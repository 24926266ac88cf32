#include "engine/ntfs/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <new>
#include <string_view>
#include <vector>

#include "engine/ntfs/ewf.h"
#include "engine/ntfs/qcow.h"
#include "engine/ntfs/vhdi.h"
#include "engine/ntfs/vmdk.h"
#include "platform/lock.h"
#include "platform/log.h"

namespace ntfs {

namespace container {
namespace {

bool at(std::span<const uint8_t> bytes, size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() &&
         std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// Handles an image keeps open at most: about one per pool worker reading at once. A read that
// finds them all busy waits for one.
constexpr size_t maxhandles = 8;

class pooled final : public image {
 public:
  pooled(const std::string& path, format f, std::unique_ptr<handle> first)
      : path_(path), format_(f), size_(first->size()) {
    idle_.push_back(std::move(first));
    opened_ = 1;
  }

  uint32_t read(void* buffer, uint32_t length, uint64_t offset) override {
    if (!buffer || length == 0 || offset >= size_) return 0;
    const uint32_t want = uint32_t(std::min<uint64_t>(length, size_ - offset));
    std::unique_ptr<handle> h = take();
    if (!h) return 0;
    std::string why;
    uint32_t done = 0;
    while (done < want) {
      int64_t n = h->read(static_cast<uint8_t*>(buffer) + done, want - done, offset + done, why);
      if (n <= 0) break;
      done += uint32_t(n);
    }
    give(std::move(h));
    if (done < want)
      logprintf("container::read: %s at %llu: %s\n", logescape(path_).c_str(),
                static_cast<unsigned long long>(offset + done),
                why.empty() ? "short read" : why.c_str());
    return done;
  }
  uint64_t size() const override { return size_; }
  format kind() const override { return format_; }

 private:
  std::unique_ptr<handle> take() {
    {
      platform::uniquelock lock(mu_);
      while (idle_.empty() && opened_ >= maxhandles) freed_.wait(lock);
      if (!idle_.empty()) {
        std::unique_ptr<handle> h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
      ++opened_;
    }
    std::string why;
    std::unique_ptr<handle> h = opened(why);
    if (!h) {
      logprintf("container::read: %s: another handle does not open: %s\n", logescape(path_).c_str(),
                why.c_str());
      {
        platform::lockguard lock(mu_);
        --opened_;
      }
      freed_.notifyone();
    }
    return h;
  }
  void give(std::unique_ptr<handle> h) {
    {
      platform::lockguard lock(mu_);
      idle_.push_back(std::move(h));
    }
    freed_.notifyone();
  }
  std::unique_ptr<handle> opened(std::string& why) {
    try {
      switch (format_) {
        case format::ewf:
          return openewf(path_, why);
        case format::qcow:
          return openqcow(path_, why);
        case format::vhd:
        case format::vhdx:
          return openvhdi(path_, why);
        case format::vmdk:
          return openvmdk(path_, why);
        case format::raw:
        case format::unsupported:
          break;
      }
    } catch (const std::bad_alloc&) {
      why = "out of memory";
    }
    return nullptr;
  }

  const std::string path_;
  const format format_;
  const uint64_t size_;
  platform::mutex mu_;
  platform::condvar freed_;
  std::vector<std::unique_ptr<handle>> idle_ NV_GUARDED_BY(mu_);
  size_t opened_ NV_GUARDED_BY(mu_) = 0;
};

}  // namespace

format sniff(std::span<const uint8_t> head, std::span<const uint8_t> tail, std::string* name) {
  auto unsupported = [name](const char* what) {
    if (name) *name = what;
    return format::unsupported;
  };
  if (at(head, 0, "EVF\x09\x0d\x0a\xff\x00")) return format::ewf;
  // Version 2 of the format (Ex01) is known to Debian's libewf neither by its signature nor by
  // its file name: it is refused by name rather than as damaged.
  if (at(head, 0, "EVF2\x0d\x0a\x81\x00"))
    return unsupported("an Ex01 image (EWF version 2), which the installed libewf cannot read");
  if (at(head, 0, "QFI\xfb")) return format::qcow;
  if (at(head, 0, "vhdxfile")) return format::vhdx;
  if (at(head, 0, "conectix") || at(tail, tail.size() >= 512 ? tail.size() - 512 : 0, "conectix"))
    return format::vhd;
  if (at(head, 0, "KDMV") || at(head, 0, "COWD") || at(head, 0, "# Disk DescriptorFile"))
    return format::vmdk;
  // Formats recognised only to be named in the refusal.
  if (at(head, 0x40, "\x7f\x10\xda\xbe")) return unsupported("a VirtualBox VDI image");
  if (at(head, 0, "LVF\x09\x0d\x0a\xff\x00") || at(head, 0, "LEF2\x0d\x0a\x81\x00"))
    return unsupported("a logical evidence file (L01), which holds files, not a disk");
  if (tail.size() >= 512 && at(tail, tail.size() - 512, "koly"))
    return unsupported("an Apple disk image (DMG)");
  if (at(head, 0, "AFF10\r\n")) return unsupported("an AFF image");
  if (at(head, 0, "\x28\xb5\x2f\xfd")) return unsupported("a zstd-compressed file");
  if (at(head, 0, "\x1f\x8b")) return unsupported("a gzip-compressed file");
  if (at(head, 0,
         "\xfd"
         "7zXZ"))
    return unsupported("an xz-compressed file");
  return format::raw;
}

const char* formatname(format f) {
  switch (f) {
    case format::raw:
      return "raw";
    case format::ewf:
      return "E01";
    case format::qcow:
      return "qcow2";
    case format::vhd:
      return "VHD";
    case format::vhdx:
      return "VHDX";
    case format::vmdk:
      return "VMDK";
    case format::unsupported:
      break;
  }
  return "unsupported";
}

namespace {

std::shared_ptr<image> opennew(const std::string& path, format f, std::string& why) {
  std::unique_ptr<handle> first;
  switch (f) {
    case format::ewf:
      first = openewf(path, why);
      break;
    case format::qcow:
      first = openqcow(path, why);
      break;
    case format::vhd:
    case format::vhdx:
      first = openvhdi(path, why);
      break;
    case format::vmdk:
      first = openvmdk(path, why);
      break;
    case format::raw:
    case format::unsupported:
      why = "not a container format";
      return nullptr;
  }
  if (!first) return nullptr;
  if (first->size() == 0) {
    why = "the image holds a disk of 0 bytes";
    return nullptr;
  }
  return std::make_shared<pooled>(path, f, std::move(first));
}

// Which file a path is now: a file replaced, written or touched is another one. Its folder's
// time changes when a segment, parent or extent beside it comes or goes.
struct identity {
  std::string path;
  format kind = format::raw;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime = 0, foldertime = 0;
  bool operator==(const identity&) const = default;
};

bool identify(const std::string& path, format f, identity& out) {
  struct stat st, folder;
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (stat(path.c_str(), &st) != 0 || stat(parent.empty() ? "." : parent.c_str(), &folder) != 0)
    return false;
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  out = {path, f, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(folder.st_mtim)};
  return true;
}

// Images stay open between calls: a search, a listing and a recovery each open their drive's
// source, and an image's handles learn its tables (an E01's chunk offsets, a qcow2's L2
// tables) as they read, which cost a first listing as much again as the reading itself. The
// last few images used are kept, each with the handles its readers opened.
constexpr size_t keptimages = 4;

struct openimages {
  platform::mutex mu;
  std::list<std::pair<identity, std::shared_ptr<image>>> kept NV_GUARDED_BY(mu);  // latest first
};

openimages& kept() {
  static openimages* o = new openimages;  // never destroyed: readers may outlive exit's order
  return *o;
}

}  // namespace

std::shared_ptr<image> open(const std::string& path, format f, std::string& why) {
  try {
    identity id;
    const bool known = identify(path, f, id);
    openimages& o = kept();
    if (known) {
      platform::lockguard lock(o.mu);
      for (auto it = o.kept.begin(); it != o.kept.end(); ++it) {
        if (!(it->first == id)) continue;
        o.kept.splice(o.kept.begin(), o.kept, it);
        return o.kept.front().second;
      }
    }
    std::shared_ptr<image> fresh = opennew(path, f, why);
    if (!fresh || !known) return fresh;
    platform::lockguard lock(o.mu);
    // The same path as it was before is not opened again.
    o.kept.remove_if([&](const auto& e) { return e.first.path == path && e.first.kind == f; });
    o.kept.emplace_front(id, fresh);
    while (o.kept.size() > keptimages) o.kept.pop_back();
    return fresh;
  } catch (const std::bad_alloc&) {
    why = "out of memory";
    return nullptr;
  }
}

}  // namespace container

}  // namespace ntfs
