#include "engine/ntfs/reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/bytes.h"
#include "engine/ntfs/cursor.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/source.h"
#include "platform/config.h"
#include "platform/lock.h"
#include "platform/log.h"

namespace ntfs {

namespace {

// Whether the file lives in memory (tmpfs, ramfs), where even a direct read is a copy.
bool inmemory(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Direct reads cover whole aligned windows of this size at most when a request is unaligned.
constexpr uint32_t bouncewindow = 1 << 20;

// Reads len bytes at offset from a descriptor, retrying EINTR and short reads. A direct read
// ends early only at the end of the source, which need not be aligned: a short count that
// leaves the position unaligned is that end, and asking again there would fail. Returns the
// bytes read, or -1 on a failure.
int64_t readfull(int f, uint8_t* out, size_t len, uint64_t offset, uint32_t align) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(f, out + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
    if (done % align != 0) break;
  }
  return int64_t(done);
}

}  // namespace

volumereader::~volumereader() {
  if (overlapped_) overlapped_->close();
  overlapped_.reset();
  sync_.reset();
}

uint32_t volumereader::read(void* buffer, uint32_t length, uint64_t offset) {
  if (!buffer || length == 0 || directory_) return 0;
  if (offset > uint64_t(INT64_MAX) - length - align_) return 0;
  // A partition ends before its disk does: what lies past it is another volume's.
  if (offset >= size_) return 0;
  length = uint32_t(std::min<uint64_t>(length, size_ - offset));
  if (image_) return image_->read(buffer, length, base_ + offset);
  offset += base_;
  auto* out = static_cast<uint8_t*>(buffer);
  if (direct_ && (offset % align_ != 0 || length % align_ != 0 ||
                  reinterpret_cast<uintptr_t>(out) % align_ != 0))
    return bounced(out, length, offset);
  int64_t got = readfull(sync_.get(), out, length, offset, direct_ ? align_ : 1);
  return got < 0 ? 0 : uint32_t(got);
}

// An unaligned request under O_DIRECT: read the aligned windows that cover it into an aligned
// buffer and copy out the part asked for.
uint32_t volumereader::bounced(uint8_t* out, uint32_t length, uint64_t offset) {
  uint64_t end = offset + length;
  uint64_t span = ((end + align_ - 1) / align_ * align_) - offset / align_ * align_;
  size_t window = size_t(std::min<uint64_t>(span, bouncewindow));
  std::unique_ptr<uint8_t, ntfs::freer> bounce(
      static_cast<uint8_t*>(std::aligned_alloc(align_, window)));
  if (!bounce) return 0;
  uint32_t done = 0;
  while (done < length) {
    uint64_t pos = offset + done;
    uint64_t start = pos / align_ * align_;
    uint64_t stop = std::min<uint64_t>((end + align_ - 1) / align_ * align_, start + window);
    size_t want = size_t(stop - start);
    int64_t got = readfull(sync_.get(), bounce.get(), want, start, align_);
    if (got < 0) return 0;
    size_t skip = size_t(pos - start);
    if (size_t(got) <= skip) break;
    size_t n = std::min<uint64_t>(size_t(got) - skip, end - pos);
    std::memcpy(out + done, bounce.get() + skip, n);
    done += uint32_t(n);
    if (size_t(got) < want) break;  // the end of the source
  }
  return done;
}

namespace {

// A read of an image format, handed to a pool worker, which does it and then calls the
// issuer's routine as a completed read would.
struct imageread : runtime::threadpool::completioncontext {
  runtime::threadpool::completioncontext* issued = nullptr;
  void* buffer = nullptr;
  uint32_t length = 0;
  std::shared_ptr<container::image> image;  // kept open until the read is done
  uint64_t base = 0, size = 0;
};

}  // namespace

void volumereader::imagedone(uint32_t, uintptr_t key,
                             runtime::threadpool::completioncontext* context, uint32_t) {
  std::unique_ptr<imageread> r(static_cast<imageread*>(context));
  runtime::threadpool::completioncontext* issued = r->issued;
  const uint64_t at = issued->ov.offset;
  const uint32_t want = at >= r->size ? 0 : uint32_t(std::min<uint64_t>(r->length, r->size - at));
  const uint32_t got = want ? r->image->read(r->buffer, want, r->base + at) : 0;
  issued->threadid = r->threadid;
  const bool failed = got == 0 && r->length > 0;
  issued->error = failed ? EIO : 0;
  r.reset();
  issued->fn(failed ? 0 : got, key, issued, failed ? 1 : 0);
}

status volumereader::readasync(void* buffer, uint32_t length,
                               runtime::threadpool::completioncontext* context) {
  if (!context || !buffer) return {statuscode::badargument, "a read without its buffer or context"};
  if (image_) {
    auto* r = new (std::nothrow) imageread;
    if (!r) return {statuscode::nomemory, "no memory for the read"};
    r->fn = imagedone;
    r->caller = context->caller;
    r->issued = context;
    r->buffer = buffer;
    r->length = length;
    r->image = image_;
    r->base = base_;
    r->size = size_;
    status s = runtime::threadpool::post(r);
    if (!s.ok()) delete r;
    return s;
  }
  if (!overlapped_) return {statuscode::failed, "the reader has no overlapped descriptor"};
  return runtime::threadpool::read(*overlapped_, buffer, length, context);
}

caching choosecaching(std::optional<uint32_t> setting, uint64_t mftbytes, uint64_t memory) {
  if (setting == 0u) return caching::direct;
  if (setting == 1u) return caching::cached;
  return mftbytes > 0 && mftbytes <= memory / 4 ? caching::cached : caching::direct;
}

uint64_t mftbytes(ntfs::reader* r) {
  std::optional<ntfsgeometry> g = parsebootsector(readbootsector(r));
  if (!g) return 0;
  std::vector<uint8_t> zero(g->recordsize);
  if (r->read(zero.data(), g->recordsize, g->mftoffset) != g->recordsize) return 0;
  applyfixups(zero);
  recordheader h;
  if (!ntfs::header(zero, h) || !h.isfile()) return 0;
  std::optional<attributes::attribute> data = attributes::get(zero).find(typecode::data, u"");
  // The first extent's header holds the whole stream's size.
  if (!data || !data->nonresident || data->firstvcn != 0) return 0;
  return data->datasize;
}

uint64_t machinememory() {
  if (const char* seam = getenv("NUVREL_MEMORY")) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(seam, &end, 10);
    if (errno == 0 && end != seam && *end == '\0' && n > 0) return n;
  }
  const long pages = sysconf(_SC_PHYS_PAGES), pagesize = sysconf(_SC_PAGESIZE);
  return pages > 0 && pagesize > 0 ? uint64_t(pages) * uint64_t(pagesize) : 0;
}

namespace {

// The kernel drops a block device's page cache when its last descriptor closes, so a device read
// through the cache is kept open between calls: the last few devices so read, each by one
// descriptor, until the process ends. A device replaced under the same name is opened afresh.
class helddevices {
 public:
  // Out of memory, the device is not held: only its cache is at stake.
  void hold(const std::string& path) NV_EXCLUDES(lock_) {
    try {
      holdorthrow(path);
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  void holdorthrow(const std::string& path) NV_EXCLUDES(lock_) {
    std::error_code ec;
    std::string real = std::filesystem::canonical(source::parse(path).path, ec).string();
    struct stat st;
    if (ec || stat(real.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
    platform::lockguard guard(lock_);
    auto same = std::find_if(held_.begin(), held_.end(), [&](const entry& e) {
      return e.path == real && e.device == st.st_rdev && e.node == st.st_ino;
    });
    if (same != held_.end()) {
      std::rotate(held_.begin(), same, same + 1);  // the most recent first
      return;
    }
    platform::fd f(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) return;
    std::erase_if(held_, [&](const entry& e) { return e.path == real; });
    if (held_.size() >= limit) held_.pop_back();
    held_.insert(held_.begin(), entry{real, st.st_rdev, st.st_ino, std::move(f)});
  }

  static constexpr size_t limit = 4;
  struct entry {
    std::string path;
    dev_t device;
    ino_t node;  // a device node made again (a disk plugged in again) is another device
    platform::fd f;
  };
  platform::mutex lock_;
  std::vector<entry> held_ NV_GUARDED_BY(lock_);
};

helddevices& held() {
  static helddevices* h = new helddevices;  // never destroyed: the descriptors last to the end
  return *h;
}

}  // namespace

openedvolume openreading(const std::string& path) {
  const std::optional<uint32_t> setting = config::dword("ReadCache");
  if (setting == 0u) return opensource(path, caching::direct);
  openedvolume o = opensource(path, caching::cached);
  if (o.reader && setting == 1u) held().hold(path);
  if (!o.reader || setting == 1u) return o;
  volumereader* r = o.reader.get();
  // An image format and a directory read the same either way.
  if (r->isdirectory() || r->format() != container::format::raw) return o;
  if (choosecaching(setting, mftbytes(r), machinememory()) == caching::cached) {
    held().hold(path);
    return o;
  }
  o.reader.reset();
  return opensource(path, caching::direct);
}

namespace {

openedvolume refused(statuscode code, std::string why) {
  return {nullptr, status(code, std::move(why))};
}

openedvolume refusederrno(std::string what, int error) {
  return {nullptr, errnostatus(statuscode::unreadable, std::move(what), error)};
}

}  // namespace

openedvolume opensource(const std::string& path, caching how) {
  // The descriptors refuse a final symbolic link; names like /dev/disk/by-label/x are links.
  const source::setting pick = source::parse(path);
  if (pick.path.empty()) return refused(statuscode::unreadable, "no source is named");
  std::error_code ec;
  std::string real = std::filesystem::canonical(pick.path, ec).string();
  if (ec) return refusederrno("the source does not exist", ec.value());
  struct stat st;
  if (stat(real.c_str(), &st) != 0) return refusederrno("the source does not exist", errno);
  bool directory = S_ISDIR(st.st_mode);

  // Where the volume lies. A region is chosen even when it holds no NTFS (a partition named
  // that holds exFAT, a whole disk with no NTFS partition): what is there can still be told, or
  // walked where it is mounted. A partition or offset that is not there opens nothing.
  source::layout where;
  if (!directory) {
    status located;
    try {
      located = source::locate(path, where);
    } catch (const std::bad_alloc&) {
      return refused(statuscode::nomemory, "out of memory");
    }
    if (where.length == 0 && pick.how != source::setting::pick::first)
      return located.ok() ? refused(statuscode::unreadable, "the source holds no such volume")
                          : refused(located.code(), "the source " + located.message());
  }
  const bool region = where.length > 0;
  if (where.image) {
    volumeptr r(new volumereader);
    r->image_ = where.image;
    r->base_ = region ? where.offset : 0;
    r->size_ = region ? where.length : where.disksize;
    r->align_ = 1;
    return {std::move(r), status::fine()};
  }
  const uint64_t base = region ? where.offset : 0;

  platform::fd ov, sync;
  bool ovdirect = false, syncdirect = false;
  // A partition that does not begin on a page boundary (an old disk's sector 63) cannot be read
  // direct at its own aligned offsets: it is read through the cache.
  const bool direct = !directory && how == caching::direct && base % 4096 == 0;
  if (int e = platform::openread(real, direct, ov, &ovdirect); e != 0)
    return refusederrno("the source cannot be opened", e);
  // The second descriptor is the first one's duplicate, not the path opened again: a source
  // replaced meanwhile (an image renamed over, a device node made again) must not give one
  // reader two volumes. Every read names its offset, so the two share nothing else.
  sync = platform::fd(fcntl(ov.get(), F_DUPFD_CLOEXEC, 0));
  if (!sync.valid()) return refusederrno("the source's descriptor cannot be duplicated", errno);
  syncdirect = ovdirect;

  volumeptr r(new volumereader);
  r->directory_ = directory;
  r->direct_ = syncdirect;
  r->asyncdirect_ = ovdirect;
  if (!directory) {
    int64_t size = platform::sourcesize(sync.get());
    if (size < 0) return refusederrno("the source's size cannot be read", int(-size));
    if (size == 0) return refused(statuscode::unreadable, "the source is empty");
    r->size_ = uint64_t(size);
    if (region) {
      if (base >= r->size_)
        return refused(statuscode::unreadable, "the source ends before its volume's offset");
      r->base_ = base;
      r->size_ = std::min(where.length, r->size_ - base);
    }
    int sector = 0;
    if (S_ISBLK(st.st_mode) && ioctl(sync.get(), BLKSSZGET, &sector) == 0 && sector > 4096 &&
        (sector & (sector - 1)) == 0)
      r->align_ = uint32_t(sector);
  }
  r->sync_ = std::move(sync);
  const bool frommemory = !ovdirect || inmemory(ov.get());
  r->overlapped_ = std::make_unique<aio::handle>(std::move(ov));
  r->overlapped_->setbase(r->base_);
  r->attached_ = runtime::threadpool::atach(*r->overlapped_, frommemory).ok();
  return {std::move(r), status::fine()};
}

openedvolume openvolume(std::u16string_view drivename) {
  std::optional<drives::drive> d = drives::find(drivename);
  if (!d) return refused(statuscode::nodrive, "no such drive");
  return openreading(d->source);
}

void closevolume(volumereader* r) {
  delete r;
}

std::vector<uint8_t> readbootsector(ntfs::reader* r) {
  if (!r) return {};
  std::vector<uint8_t> sector(512, 0);
  if (r->read(sector.data(), 512, /*offset=*/0) != 512) return {};
  uint16_t n = le::load<uint16_t>(sector.data() + layout::boot::bytespersector);
  if (n <= 512) return sector;
  sector.assign(n, 0);
  if (r->read(sector.data(), n, /*offset=*/0) != n) return {};
  return sector;
}

}  // namespace ntfs
