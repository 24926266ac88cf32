// mkmft: writes a synthetic NTFS volume of a given number of MFT records straight to an image
// file, for scale measurements: formatting a volume and creating millions of files through a
// file system driver takes hours, writing the records takes seconds.
//
// The volume: 4 KiB clusters, 1 KiB records, the system files 0-11 (enough of them for The
// Sleuth Kit to open the volume), records 12-23 free, then folders and files from record 24 in
// depth-first order: folders nest FANOUT to a folder down to leaf folders of about PER files
// each. Every folder carries a real $I30 index (a B-tree in $INDEX_ROOT and 4 KiB INDX blocks),
// so a reader that walks directories lists the same tree as one that scans the $MFT. Files are
// sparse: their sizes vary, but no data cluster is written. The image is sparse too: only the
// boot sector, the $MFT, the indexes and the bitmaps are written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* usage =
    "usage: mkmft IMAGE RECORDS [--per N] [--fanout N] [--list]\n"
    "Writes a new NTFS volume whose $MFT holds RECORDS records (at least 26) to IMAGE, replacing\n"
    "it: leaf folders of about N files (--per, default 500) under folders of at most N\n"
    "subfolders (--fanout, default 32). --list prints the path of every folder and file, '/'\n"
    "between names, one a line. The image is sparse.\n";

constexpr uint32_t clustersize = 4096;
constexpr uint32_t recordsize = 1024;
constexpr uint32_t blocksize = 4096;  // INDX block: one cluster
constexpr uint64_t mirrlcn = 2;
constexpr uint64_t mftlcn = 4;
constexpr uint64_t firstuser = 24;
constexpr uint64_t rootrecord = 5;
constexpr uint64_t basetime = 0x01D5000000000000ull;  // a FILETIME in 2019

// On-disk codes and offsets.
constexpr uint32_t tstandard = 0x10, tfilename = 0x30, tvolumename = 0x60, tvolumeinfo = 0x70,
                   tdata = 0x80, tindexroot = 0x90, tindexalloc = 0xA0, tbitmap = 0xB0;
constexpr uint16_t inuse = 1, isdirectory = 2;
constexpr uint32_t faarchive = 0x20, fasparse = 0x200, fahidden = 0x2, fasystem = 0x4,
                   fadirectory = 0x10000000;  // in $FILE_NAME: the record has a $I30 index
constexpr uint16_t entrysubnode = 1, entrylast = 2;
const std::u16string i30 = u"$I30";

uint64_t align8(uint64_t n) {
  return (n + 7) & ~uint64_t(7);
}

template <typename T>
void put(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

uint64_t ref(uint64_t record) {
  return record | (uint64_t(1) << 48);  // every record is in its first use: sequence 1
}

// Replaces the last word of every 512-byte block by the update sequence number and keeps the
// words in the array at usa, as the file system does before a record or block goes to disk.
void protect(uint8_t* p, uint32_t size, uint16_t usa) {
  const uint16_t usn = 1, count = uint16_t(1 + size / 512);
  put<uint16_t>(p + 4, usa);
  put<uint16_t>(p + 6, count);
  put<uint16_t>(p + usa, usn);
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* tail = p + i * 512 - 2;
    std::memcpy(p + usa + 2 * i, tail, 2);
    put<uint16_t>(tail, usn);
  }
}

// A run list of one run: count clusters at lcn, or a hole when lcn is ~0.
std::vector<uint8_t> runlist(uint64_t lcn, uint64_t count) {
  auto bytesof = [](uint64_t v, bool sign) {
    int n = 1;
    while (n < 8) {
      const int64_t lo = -(int64_t(1) << (8 * n - 1)), hi = (int64_t(1) << (8 * n - 1)) - 1;
      if (sign ? int64_t(v) >= lo && int64_t(v) <= hi : v < (uint64_t(1) << (8 * n))) break;
      ++n;
    }
    return n;
  };
  std::vector<uint8_t> r;
  if (count == 0) return {0};
  const int l = bytesof(count, true), o = lcn == ~uint64_t(0) ? 0 : bytesof(lcn, true);
  r.push_back(uint8_t(l | (o << 4)));
  for (int i = 0; i < l; ++i) r.push_back(uint8_t(count >> (8 * i)));
  for (int i = 0; i < o; ++i) r.push_back(uint8_t(lcn >> (8 * i)));
  r.push_back(0);
  return r;
}

// The $FILE_NAME value of a name (ASCII) in parent.
std::vector<uint8_t> filename(uint64_t parent, const std::string& name, uint64_t time,
                              uint64_t allocated, uint64_t size, uint32_t attributes) {
  std::vector<uint8_t> v(0x42 + 2 * name.size(), 0);
  put<uint64_t>(&v[0x00], ref(parent));
  for (size_t at : {0x08, 0x10, 0x18, 0x20}) put<uint64_t>(&v[at], time);
  put<uint64_t>(&v[0x28], allocated);
  put<uint64_t>(&v[0x30], size);
  put<uint32_t>(&v[0x38], attributes);
  v[0x40] = uint8_t(name.size());
  v[0x41] = 1;  // Win32 name space
  for (size_t i = 0; i < name.size(); ++i) put<uint16_t>(&v[0x42 + 2 * i], uint8_t(name[i]));
  return v;
}

// One FILE record being filled in.
class record {
 public:
  record(uint8_t* p, uint64_t number, uint16_t flags) : p_(p) {
    std::memset(p, 0, recordsize);
    put<uint32_t>(p, 0x454C4946);  // "FILE"
    put<uint16_t>(p + 0x10, 1);    // sequence
    put<uint16_t>(p + 0x12, 1);    // links
    put<uint16_t>(p + 0x14, 0x38);
    put<uint16_t>(p + 0x16, flags);
    put<uint32_t>(p + 0x1C, recordsize);
    put<uint32_t>(p + 0x2C, uint32_t(number));
    at_ = 0x38;
  }

  void resident(uint32_t type, const std::u16string& name, const uint8_t* value, size_t size,
                bool indexed = false) {
    const uint32_t valueat = uint32_t(align8(0x18 + 2 * name.size()));
    const uint32_t length = uint32_t(align8(valueat + size));
    uint8_t* a = head(type, length, name, 0x18);
    put<uint32_t>(a + 0x10, uint32_t(size));
    put<uint16_t>(a + 0x14, uint16_t(valueat));
    a[0x16] = indexed ? 1 : 0;
    if (size) std::memcpy(a + valueat, value, size);
  }
  void resident(uint32_t type, const std::u16string& name, const std::vector<uint8_t>& value,
                bool indexed = false) {
    resident(type, name, value.data(), value.size(), indexed);
  }

  // A non-resident attribute of one run; sparse: the run is a hole.
  void nonresident(uint32_t type, const std::u16string& name, uint64_t lcn, uint64_t clusters,
                   uint64_t size, bool sparse = false) {
    const uint32_t header = sparse ? 0x48 : 0x40;
    const uint32_t runat = uint32_t(align8(header + 2 * name.size()));
    const std::vector<uint8_t> runs = runlist(sparse ? ~uint64_t(0) : lcn, clusters);
    const uint32_t length = uint32_t(align8(runat + runs.size()));
    uint8_t* a = head(type, length, name, header);
    a[0x08] = 1;
    if (sparse) put<uint16_t>(a + 0x0C, 0x8000);
    put<uint64_t>(a + 0x10, 0);
    put<uint64_t>(a + 0x18, clusters ? clusters - 1 : 0);
    put<uint16_t>(a + 0x20, uint16_t(runat));
    put<uint64_t>(a + 0x28, clusters * clustersize);
    put<uint64_t>(a + 0x30, size);
    put<uint64_t>(a + 0x38, size);
    if (sparse) put<uint64_t>(a + 0x40, 0);  // clusters really allocated
    std::memcpy(a + runat, runs.data(), runs.size());
  }

  void finish() {
    put<uint32_t>(p_ + at_, 0xFFFFFFFF);
    at_ += 8;
    put<uint32_t>(p_ + 0x18, at_);
    put<uint16_t>(p_ + 0x28, id_);
    protect(p_, recordsize, 0x30);
  }

 private:
  uint8_t* head(uint32_t type, uint32_t length, const std::u16string& name, uint32_t nameat) {
    uint8_t* a = p_ + at_;
    put<uint32_t>(a, type);
    put<uint32_t>(a + 4, length);
    a[0x09] = uint8_t(name.size());
    put<uint16_t>(a + 0x0A, uint16_t(name.empty() ? 0 : nameat));
    put<uint16_t>(a + 0x0E, id_++);
    for (size_t i = 0; i < name.size(); ++i) put<uint16_t>(a + nameat + 2 * i, name[i]);
    at_ += length;
    return a;
  }

  uint8_t* p_;
  uint32_t at_;
  uint16_t id_ = 0;
};

std::vector<uint8_t> standard(uint64_t time, uint32_t attributes) {
  std::vector<uint8_t> v(0x48, 0);
  for (size_t at : {0x00, 0x08, 0x10, 0x18}) put<uint64_t>(&v[at], time);
  put<uint32_t>(&v[0x20], attributes);
  return v;
}

// Buffered sequential writes from a start offset.
class writer {
 public:
  writer(int fd, uint64_t at) : fd_(fd), at_(at) { buffer_.reserve(capacity); }
  uint8_t* grow(size_t n) {
    if (buffer_.size() + n > capacity && !flush()) return nullptr;
    buffer_.resize(buffer_.size() + n);
    return buffer_.data() + buffer_.size() - n;
  }
  bool flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = pwrite(fd_, buffer_.data() + done, buffer_.size() - done, off_t(at_));
      if (n <= 0) return false;
      done += size_t(n);
      at_ += uint64_t(n);
    }
    buffer_.clear();
    return true;
  }

 private:
  static constexpr size_t capacity = 64u << 20;
  int fd_;
  uint64_t at_;
  std::vector<uint8_t> buffer_;
};

// --- directory indexes ---------------------------------------------------------------------

struct indexitem {
  uint64_t record;
  std::vector<uint8_t> key;  // the child's $FILE_NAME value
  int64_t child = -1;        // VCN of the block of the keys before this one, in a tree
};

uint32_t entrysize(const indexitem& e) {
  return uint32_t(align8(0x10 + e.key.size()) + (e.child >= 0 ? 8 : 0));
}
uint32_t endsize(int64_t child) {
  return child >= 0 ? 0x18 : 0x10;
}

// Appends the entries and the end entry of one node.
void writenode(std::vector<uint8_t>& out, const indexitem* items, size_t count, int64_t last) {
  auto one = [&](const indexitem* e, int64_t child) {
    const size_t at = out.size();
    const uint32_t size = e ? entrysize(*e) : endsize(child);
    out.resize(at + size, 0);
    uint8_t* p = &out[at];
    put<uint16_t>(p + 0x08, uint16_t(size));
    uint16_t flags = child >= 0 ? entrysubnode : 0;
    if (e) {
      put<uint64_t>(p, ref(e->record));
      put<uint16_t>(p + 0x0A, uint16_t(e->key.size()));
      std::memcpy(p + 0x10, e->key.data(), e->key.size());
    } else {
      flags |= entrylast;
    }
    put<uint16_t>(p + 0x0C, flags);
    if (child >= 0) put<uint64_t>(p + size - 8, uint64_t(child));
  };
  for (size_t i = 0; i < count; ++i) one(&items[i], items[i].child);
  one(nullptr, last);
}

struct folderindex {
  std::vector<uint8_t> root;    // $INDEX_ROOT's entries
  bool large = false;           // the root points into INDX blocks
  std::vector<uint8_t> blocks;  // whole INDX blocks, VCN 0 on
};

// Builds a B-tree of items (in collation order) whose root entries take at most budget bytes
// when the index has blocks, smallbudget when it has none.
folderindex buildindex(std::vector<indexitem> level, uint32_t smallbudget, uint32_t budget) {
  folderindex x;
  auto bytes = [](const std::vector<indexitem>& l, int64_t last) {
    uint64_t n = endsize(last);
    for (const indexitem& e : l) n += entrysize(e);
    return n;
  };
  if (bytes(level, -1) <= smallbudget) {
    writenode(x.root, level.data(), level.size(), -1);
    return x;
  }
  x.large = true;
  int64_t last = -1;  // the rightmost child of the level
  constexpr uint32_t entriesat = 0x40, capacity = blocksize - entriesat;
  while (bytes(level, last) > budget) {
    std::vector<indexitem> up;
    int64_t uplast = -1;
    size_t i = 0;
    const bool inner = last >= 0;
    while (i < level.size()) {
      size_t j = i;
      uint64_t used = endsize(inner ? 0 : -1);
      while (j < level.size() && used + entrysize(level[j]) <= capacity)
        used += entrysize(level[j++]);
      if (j + 1 == level.size() && j > i + 1) --j;  // a separator is never the last key
      const int64_t vcn = int64_t(x.blocks.size() / blocksize);
      const int64_t right = j < level.size() ? level[j].child : last;
      std::vector<uint8_t> node;
      writenode(node, level.data() + i, j - i, right);
      const size_t at = x.blocks.size();
      x.blocks.resize(at + blocksize, 0);
      uint8_t* b = &x.blocks[at];
      put<uint32_t>(b, 0x58444E49);  // "INDX"
      put<uint64_t>(b + 0x10, uint64_t(vcn));
      put<uint32_t>(b + 0x18, entriesat - 0x18);
      put<uint32_t>(b + 0x1C, uint32_t(entriesat - 0x18 + node.size()));
      put<uint32_t>(b + 0x20, blocksize - 0x18);
      b[0x24] = inner ? 1 : 0;
      std::memcpy(b + entriesat, node.data(), node.size());
      protect(b, blocksize, 0x28);
      if (j < level.size()) {
        indexitem sep = std::move(level[j]);
        sep.child = vcn;
        up.push_back(std::move(sep));
        i = j + 1;
      } else {
        uplast = vcn;
        i = j;
      }
    }
    level = std::move(up);
    last = uplast;
  }
  writenode(x.root, level.data(), level.size(), last);
  return x;
}

// The $INDEX_ROOT value around the root's entries.
std::vector<uint8_t> indexroot(const folderindex& x) {
  std::vector<uint8_t> v(0x20 + x.root.size(), 0);
  put<uint32_t>(&v[0x00], tfilename);
  put<uint32_t>(&v[0x04], 1);  // collation by file name
  put<uint32_t>(&v[0x08], blocksize);
  v[0x0C] = 1;  // clusters per block
  put<uint32_t>(&v[0x10], 0x10);
  put<uint32_t>(&v[0x14], uint32_t(0x10 + x.root.size()));
  put<uint32_t>(&v[0x18], uint32_t(0x10 + x.root.size()));
  v[0x1C] = x.large ? 1 : 0;
  std::memcpy(&v[0x20], x.root.data(), x.root.size());
  return v;
}

// --- the tree ------------------------------------------------------------------------------

struct folder {
  std::string name;
  uint64_t parent = rootrecord;
  uint64_t record = 0;
  std::vector<size_t> subfolders;  // indices into the folder table
  uint64_t files = 0;              // a leaf's files
  uint64_t firstfile = 0;          // global number of its first file
};

std::string numbered(char prefix, uint64_t n, int width, const char* suffix) {
  char b[40];
  std::snprintf(b, sizeof b, "%c%0*llu%s", prefix, width, static_cast<unsigned long long>(n),
                suffix);
  return b;
}

std::string filenameof(uint64_t n) {
  return numbered('f', n, 8, ".dat");
}

constexpr uint64_t maxsize = 64u << 20;

uint64_t filesize(uint64_t n) {
  return (n * 2654435761u) % maxsize;  // spread over 0 to 64 MiB
}

class volume {
 public:
  volume(uint64_t records, uint64_t per, uint64_t fanout, bool list)
      : records_(records), list_(list) {
    // Leaves of about per files, then levels of at most fanout folders up to the root.
    const uint64_t user = records - firstuser;
    uint64_t leaves = std::max<uint64_t>(1, (user + per) / (per + 1));
    std::vector<std::vector<size_t>> levels(1);
    for (uint64_t i = 0; i < leaves; ++i) levels[0].push_back(add());
    while (levels.back().size() > fanout) {
      const std::vector<size_t>& below = levels.back();
      std::vector<size_t> up;
      for (size_t i = 0; i < below.size(); i += fanout) {
        const size_t f = add();
        for (size_t j = i; j < std::min<size_t>(i + fanout, below.size()); ++j)
          folders_[f].subfolders.push_back(below[j]);
        up.push_back(f);
      }
      levels.push_back(std::move(up));
    }
    top_ = levels.back();
    const uint64_t files = user - folders_.size();
    uint64_t next = 0;
    for (size_t i = 0; i < levels[0].size(); ++i) {
      folder& f = folders_[levels[0][i]];
      f.files = files / leaves + (i < files % leaves ? 1 : 0);
      f.firstfile = next;
      next += f.files;
    }
    // Depth-first record numbers: a folder, then what it holds.
    uint64_t number = firstuser;
    std::vector<size_t> stack(top_.rbegin(), top_.rend());
    while (!stack.empty()) {
      folder& f = folders_[stack.back()];
      stack.pop_back();
      f.record = number++;
      number += f.files;
      for (auto it = f.subfolders.rbegin(); it != f.subfolders.rend(); ++it) {
        folders_[*it].parent = f.record;
        stack.push_back(*it);
      }
    }
    mftclusters_ = (records * recordsize + clustersize - 1) / clustersize;
    mftbitmapbytes_ = align8((records + 7) / 8);
    mftbitmaplcn_ = mftlcn + mftclusters_;
    indexlcn_ = mftbitmaplcn_ + (mftbitmapbytes_ + clustersize - 1) / clustersize;
    nextlcn_ = indexlcn_;
  }

  bool write(const std::string& image, std::string& why) {
    fd_ = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) return fail(why, "cannot create " + image);
    writer mft(fd_, mftlcn * clustersize + firstuser * recordsize);
    writer index(fd_, indexlcn_ * clustersize);
    std::vector<size_t> stack(top_.rbegin(), top_.rend());
    std::vector<std::string> paths;  // of the folders on the way down, for --list
    std::vector<uint64_t> records;
    while (!stack.empty()) {
      const folder& f = folders_[stack.back()];
      stack.pop_back();
      std::string path;
      if (list_) {
        while (!records.empty() && records.back() != f.parent) {
          records.pop_back();
          paths.pop_back();
        }
        path = (paths.empty() ? "" : paths.back() + "/") + f.name;
        paths.push_back(path);
        records.push_back(f.record);
        std::printf("%s\n", path.c_str());
      }
      if (!writefolder(f, mft, index)) return fail(why, "write failed");
      for (uint64_t i = 0; i < f.files; ++i) {
        const uint64_t n = f.firstfile + i;
        uint8_t* p = mft.grow(recordsize);
        if (!p) return fail(why, "write failed");
        writefile(p, f.record + 1 + i, f.record, n);
        if (list_) std::printf("%s/%s\n", path.c_str(), filenameof(n).c_str());
      }
      for (auto it = f.subfolders.rbegin(); it != f.subfolders.rend(); ++it) stack.push_back(*it);
    }
    if (!mft.flush() || !index.flush()) return fail(why, "write failed");
    if (!writesystem()) return fail(why, "write failed");
    if (close(fd_) != 0) return fail(why, "close failed");
    return true;
  }

 private:
  size_t add() {
    folders_.push_back({});
    folders_.back().name = numbered('d', folders_.size() - 1, 6, "");
    return folders_.size() - 1;
  }

  bool fail(std::string& why, const std::string& what) {
    why = what + ": " + std::strerror(errno);
    return false;
  }

  static void writefile(uint8_t* p, uint64_t number, uint64_t parent, uint64_t n) {
    const uint64_t size = filesize(n), clusters = (size + clustersize - 1) / clustersize;
    const uint64_t time = basetime + n * 10000000ull;
    record r(p, number, inuse);
    r.resident(tstandard, u"", standard(time, faarchive | fasparse));
    r.resident(
        tfilename, u"",
        filename(parent, filenameof(n), time, clusters * clustersize, size, faarchive | fasparse),
        true);
    r.nonresident(tdata, u"", 0, clusters, size, true);
    r.finish();
  }

  // The index items of a folder's entries.
  std::vector<indexitem> itemsof(const folder& f) const {
    std::vector<indexitem> items;
    for (size_t s : f.subfolders) {
      const folder& c = folders_[s];
      items.push_back({c.record, filename(f.record, c.name, basetime, 0, 0, fadirectory)});
    }
    for (uint64_t i = 0; i < f.files; ++i) {
      const uint64_t n = f.firstfile + i, size = filesize(n);
      const uint64_t allocated = (size + clustersize - 1) / clustersize * clustersize;
      items.push_back(
          {f.record + 1 + i, filename(f.record, filenameof(n), basetime + n * 10000000ull,
                                      allocated, size, faarchive | fasparse)});
    }
    return items;
  }

  // Writes a folder's record with its index, whose blocks go to index at the next clusters.
  bool writefolder(const folder& f, writer& mft, writer& index) {
    uint8_t* p = mft.grow(recordsize);
    if (!p) return false;
    return writedirectory(p, f.record, f.parent, f.name, itemsof(f), &index);
  }

  // A directory record: name in parent, entries items; its INDX blocks go to index (null:
  // straight to the file).
  bool writedirectory(uint8_t* p, uint64_t number, uint64_t parent, const std::string& name,
                      std::vector<indexitem> items, writer* index, uint32_t extra = 0) {
    std::sort(items.begin(), items.end(), [](const indexitem& a, const indexitem& b) {
      return collate(a.key) < collate(b.key);
    });
    const std::vector<uint8_t> fn = filename(parent, name, basetime, 0, 0, fadirectory | extra);
    // What the record holds besides the root's entries: header, $STANDARD_INFORMATION,
    // $FILE_NAME, $INDEX_ROOT's header and value header, end marker; with blocks also the
    // $INDEX_ALLOCATION (a run list of up to 16 bytes) and $BITMAP (up to 64 blocks a byte).
    const uint32_t fixed = 0x38 + 0x60 + uint32_t(align8(0x18 + fn.size())) + 0x20 + 0x20 + 8;
    const uint32_t small = recordsize - fixed, large = small - (0x48 + 16) - (0x20 + 16);
    folderindex x = buildindex(std::move(items), small, large);
    const uint64_t blocks = x.blocks.size() / blocksize;
    const uint64_t lcn = nextlcn_;
    if (blocks) {
      if (index) {
        uint8_t* b = index->grow(x.blocks.size());
        if (!b) return false;
        std::memcpy(b, x.blocks.data(), x.blocks.size());
      } else if (pwrite(fd_, x.blocks.data(), x.blocks.size(), off_t(lcn * clustersize)) !=
                 ssize_t(x.blocks.size())) {
        return false;
      }
      nextlcn_ += blocks;
    }
    record r(p, number, inuse | isdirectory);
    r.resident(tstandard, u"", standard(basetime, extra));
    r.resident(tfilename, u"", fn, true);
    r.resident(tindexroot, i30, indexroot(x));
    if (blocks) {
      r.nonresident(tindexalloc, i30, lcn, blocks, blocks * blocksize);
      std::vector<uint8_t> bits(align8((blocks + 7) / 8), 0);
      for (uint64_t i = 0; i < blocks; ++i) bits[i / 8] |= uint8_t(1 << (i % 8));
      r.resident(tbitmap, i30, bits);
    }
    r.finish();
    return true;
  }

  // The key the index sorts by: the name in upper case (names here are ASCII).
  static std::string collate(const std::vector<uint8_t>& key) {
    std::string s;
    for (size_t i = 0; i < key[0x40]; ++i) {
      char c = char(key[0x42 + 2 * i]);
      s += c >= 'a' && c <= 'z' ? char(c - 32) : c;
    }
    return s;
  }

  // Records 0-23, the mirror, the cluster bitmap and the boot sectors, once the indexes have
  // taken their clusters.
  bool writesystem() {
    std::vector<uint8_t> sys(firstuser * recordsize);
    const char* sysnames[] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "",
                              "$Bitmap", "$Boot",    "$BadClus", "$Secure", "$UpCase",  "$Extend"};
    // The root holds the system files and the top folders; $Extend is an empty folder.
    std::vector<indexitem> rootitems;
    for (uint64_t n = 0; n < 12; ++n) {
      if (n == rootrecord) continue;
      rootitems.push_back({n, filename(rootrecord, sysnames[n], basetime, 0, 0,
                                       fahidden | fasystem | (n == 11 ? fadirectory : 0))});
    }
    for (size_t s : top_)
      rootitems.push_back({folders_[s].record,
                           filename(rootrecord, folders_[s].name, basetime, 0, 0, fadirectory)});
    if (!writedirectory(&sys[rootrecord * recordsize], rootrecord, rootrecord, ".", rootitems,
                        nullptr, fahidden | fasystem) ||
        !writedirectory(&sys[11 * recordsize], 11, rootrecord, "$Extend", {}, nullptr,
                        fahidden | fasystem))
      return false;
    // The cluster bitmap lies after the indexes and covers itself and one spare cluster; the
    // volume is at least as large as its largest file, whose runs readers bound by it.
    const uint64_t bitmaplcn = nextlcn_, least = 2 * (maxsize / clustersize);
    uint64_t total = std::max(bitmaplcn + 2, least), bitmapbytes = 0, bitmapclusters = 0;
    for (int i = 0; i < 3; ++i) {
      bitmapbytes = align8((total + 7) / 8);
      bitmapclusters = (bitmapbytes + clustersize - 1) / clustersize;
      total = std::max(bitmaplcn + bitmapclusters + 1, least);
    }
    std::vector<uint8_t> bitmap(bitmapclusters * clustersize, 0);
    for (uint64_t c = 0; c < bitmaplcn + bitmapclusters; ++c)
      if (c != 3) bitmap[c / 8] |= uint8_t(1 << (c % 8));
    if (!at(bitmap.data(), bitmap.size(), bitmaplcn * clustersize)) return false;

    std::vector<uint8_t> mftbitmap(mftbitmapbytes_, 0);
    for (uint64_t n = 0; n < records_; ++n)
      if (n < 12 || n >= firstuser) mftbitmap[n / 8] |= uint8_t(1 << (n % 8));
    if (!at(mftbitmap.data(), mftbitmap.size(), mftbitmaplcn_ * clustersize)) return false;

    auto simple = [&](uint64_t n, const std::string& name, auto&& more) {
      record r(&sys[n * recordsize], n, inuse);
      r.resident(tstandard, u"", standard(basetime, fahidden | fasystem));
      r.resident(tfilename, u"", filename(rootrecord, name, basetime, 0, 0, fahidden | fasystem),
                 true);
      more(r);
      r.finish();
    };
    auto empty = [](record& r) { r.resident(tdata, u"", nullptr, 0); };
    simple(0, "$MFT", [&](record& r) {
      r.nonresident(tdata, u"", mftlcn, mftclusters_, records_ * recordsize);
      r.nonresident(tbitmap, u"", mftbitmaplcn_, (mftbitmapbytes_ + clustersize - 1) / clustersize,
                    mftbitmapbytes_);
    });
    simple(1, "$MFTMirr",
           [&](record& r) { r.nonresident(tdata, u"", mirrlcn, 1, 4 * recordsize); });
    simple(2, "$LogFile", empty);
    simple(3, "$Volume", [&](record& r) {
      const std::u16string label = u"SYNTH";
      std::vector<uint8_t> name(2 * label.size());
      for (size_t i = 0; i < label.size(); ++i) put<uint16_t>(&name[2 * i], label[i]);
      r.resident(tvolumename, u"", name);
      std::vector<uint8_t> info(16, 0);
      info[8] = 3;  // version 3.1
      info[9] = 1;
      r.resident(tvolumeinfo, u"", info);
      empty(r);
    });
    simple(4, "$AttrDef", empty);
    simple(6, "$Bitmap",
           [&](record& r) { r.nonresident(tdata, u"", bitmaplcn, bitmapclusters, bitmapbytes); });
    simple(7, "$Boot", [&](record& r) { r.nonresident(tdata, u"", 0, 2, 2 * clustersize); });
    simple(8, "$BadClus", empty);
    simple(9, "$Secure", empty);
    simple(10, "$UpCase", empty);
    for (uint64_t n = 12; n < firstuser; ++n) {
      record r(&sys[n * recordsize], n, 0);
      r.finish();
    }
    if (!at(sys.data(), sys.size(), mftlcn * clustersize) ||
        !at(sys.data(), 4 * recordsize, mirrlcn * clustersize))
      return false;

    std::vector<uint8_t> boot(512, 0);
    const uint8_t jump[] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    std::memcpy(boot.data(), jump, sizeof jump);
    put<uint16_t>(&boot[0x0B], 512);
    boot[0x0D] = clustersize / 512;
    boot[0x15] = 0xF8;
    put<uint16_t>(&boot[0x18], 63);
    put<uint16_t>(&boot[0x1A], 255);
    put<uint32_t>(&boot[0x24], 0x00800080);
    const uint64_t sectors = total * (clustersize / 512);
    put<uint64_t>(&boot[0x28], sectors - 1);  // the last sector holds the backup
    put<uint64_t>(&boot[0x30], mftlcn);
    put<uint64_t>(&boot[0x38], mirrlcn);
    boot[0x40] = 0xF6;  // records of 2^10 bytes
    boot[0x44] = 1;     // one cluster per index block
    put<uint64_t>(&boot[0x48], 0x5EED5EED00000000ull | records_);
    boot[0x1FE] = 0x55;
    boot[0x1FF] = 0xAA;
    return at(boot.data(), 512, 0) && at(boot.data(), 512, sectors * 512 - 512);
  }

  bool at(const uint8_t* p, size_t n, uint64_t offset) {
    return pwrite(fd_, p, n, off_t(offset)) == ssize_t(n);
  }

  uint64_t records_;
  bool list_;
  std::vector<folder> folders_;
  std::vector<size_t> top_;
  uint64_t mftclusters_ = 0, mftbitmapbytes_ = 0, mftbitmaplcn_ = 0, indexlcn_ = 0, nextlcn_ = 0;
  int fd_ = -1;
};

bool number(const char* s, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(s, &end, 10);
  return errno == 0 && end != s && *end == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  uint64_t records = 0, per = 500, fanout = 32;
  bool list = false;
  if (!number(argv[2], records) || records < firstuser + 2 || records > (uint64_t(1) << 32)) {
    std::fprintf(stderr, "mkmft: bad record count %s\n%s", argv[2], usage);
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list") {
      list = true;
    } else if ((a == "--per" || a == "--fanout") && i + 1 < argc &&
               number(argv[i + 1], a == "--per" ? per : fanout) && per >= 1 && fanout >= 2) {
      ++i;
    } else {
      std::fprintf(stderr, "mkmft: bad option %s\n%s", a.c_str(), usage);
      return 2;
    }
  }
  volume v(records, per, fanout, list);
  std::string why;
  if (!v.write(argv[1], why)) {
    std::fprintf(stderr, "mkmft: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
