#include "tools/mkjournal/image.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// libntfs-3g's headers are C without linkage guards.
extern "C" {
#include <ntfs-3g/types.h>
//
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

namespace ntfsimage {

namespace {

struct inodeclose {
  void operator()(ntfs_inode* ni) const { ntfs_inode_close(ni); }
};
using inodeptr = std::unique_ptr<ntfs_inode, inodeclose>;

struct attrclose {
  void operator()(ntfs_attr* na) const { ntfs_attr_close(na); }
};
using attrptr = std::unique_ptr<ntfs_attr, attrclose>;

// A name in NTFS's UTF-16, as ntfs_mbstoucs allocates it.
struct ucsname {
  ntfschar* text = nullptr;
  int length = -1;
  explicit ucsname(const std::string& utf8) { length = ntfs_mbstoucs(utf8.c_str(), &text); }
  ~ucsname() { free(text); }
  ucsname(const ucsname&) = delete;
  ucsname& operator=(const ucsname&) = delete;
  bool valid() const { return length > 0 && length <= 255; }
};

// The stream names, mutable because libntfs-3g takes them so.
ntfschar jname[] = {const_cpu_to_le16('$'), const_cpu_to_le16('J')};
ntfschar maxname[] = {const_cpu_to_le16('$'), const_cpu_to_le16('M'), const_cpu_to_le16('a'),
                      const_cpu_to_le16('x')};
constexpr const char* journalpath = "/$Extend/$UsnJrnl";

std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

uint64_t referenceof(ntfs_inode* ni) {
  return (uint64_t(ni->mft_no) & 0xFFFFFFFFFFFFull) |
         (uint64_t(le16_to_cpu(ni->mrec->sequence_number)) << 48);
}

// "a/b/c" -> "/a/b" and "c"; the parent of a name at the top is the root "/".
bool split(const std::string& path, std::string& parent, std::string& name) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  name = slash == std::string::npos ? p : p.substr(slash + 1);
  parent = slash == std::string::npos ? "/" : "/" + p.substr(0, slash);
  return !name.empty();
}

// Opens by path from the root. The lookup opens and closes the folders on the way; closed
// inodes stay in libntfs-3g's cache by number, so a folder must never be open twice at once (a
// copy closed after the other was changed would come back stale on the next open): open the
// file before its folder, never the other way round.
inodeptr openpath(ntfs_volume* vol, const std::string& path) {
  std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
  return inodeptr(ntfs_pathname_to_inode(vol, nullptr, p.c_str()));
}

}  // namespace

struct volume::state {
  ntfs_volume* vol = nullptr;
};

std::unique_ptr<volume> open(const std::string& path, std::string& why) {
  ntfs_log_set_handler(ntfs_log_handler_stderr);
  ntfs_volume* vol = ntfs_mount(path.c_str(), NTFS_MNT_NONE);
  if (!vol) {
    why = failed("cannot open " + path + " as NTFS");
    return nullptr;
  }
  auto s = std::make_unique<volume::state>();
  s->vol = vol;
  return std::unique_ptr<volume>(new volume(std::move(s)));
}

volume::volume(std::unique_ptr<state> s) : s_(std::move(s)) {}

volume::~volume() {
  if (s_->vol) ntfs_umount(s_->vol, FALSE);
}

bool volume::close(std::string& why) {
  ntfs_volume* vol = s_->vol;
  s_->vol = nullptr;
  if (vol && ntfs_umount(vol, FALSE) != 0) {
    why = failed("cannot close the image");
    return false;
  }
  return true;
}

int64_t volume::clustersize() const {
  return s_->vol->cluster_size;
}

bool volume::createjournal(const journalmax& max, bool replace, std::string& why) {
  ntfs_volume* vol = s_->vol;
  inodeptr extend = openpath(vol, "/$Extend");
  if (!extend) {
    // Volumes of NTFS 3.0 and later have it; make it for those that lack it.
    inodeptr root(ntfs_inode_open(vol, FILE_root));
    ucsname name("$Extend");
    if (!root || !name.valid()) return why = failed("cannot open the root folder"), false;
    extend.reset(ntfs_create(root.get(), const_cpu_to_le32(0), name.text, name.length, S_IFDIR));
    if (!extend) return why = failed("cannot create $Extend"), false;
    extend->flags = FILE_ATTR_FLAGS(extend->flags | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM);
    ntfs_inode_mark_dirty(extend.get());
  }
  ucsname name("$UsnJrnl");
  if (inodeptr old{ntfs_pathname_to_inode(vol, extend.get(), "$UsnJrnl")}) {
    if (!replace) return why = "the image has a journal already ($Extend\\$UsnJrnl)", false;
    // ntfs_delete closes both inodes whatever happens. No path: the journal was found from
    // $Extend, so libntfs-3g's path cache holds nothing to forget.
    int rc =
        ntfs_delete(vol, nullptr, old.release(), extend.release(), name.text, uint8_t(name.length));
    if (rc != 0) return why = failed("cannot delete the old journal"), false;
    extend = openpath(vol, "/$Extend");
    if (!extend) return why = failed("cannot open $Extend"), false;
  }
  inodeptr ni(ntfs_create(extend.get(), const_cpu_to_le32(0), name.text, name.length, S_IFREG));
  if (!ni) return why = failed("cannot create $UsnJrnl"), false;
  // The journal has no unnamed stream, only $J and $Max; $J goes first so that its attribute
  // instance is the lower one, which readers that take "the file's data" pick.
  if (ntfs_attr_remove(ni.get(), AT_DATA, AT_UNNAMED, 0) != 0)
    return why = failed("cannot remove the unnamed stream of $UsnJrnl"), false;
  if (ntfs_non_resident_attr_record_add(ni.get(), AT_DATA, jname, 2, 0, 8, ATTR_IS_SPARSE) < 0)
    return why = failed("cannot add $J"), false;
  unsigned char value[32];
  for (int i = 0; i < 8; ++i) {
    value[i] = uint8_t(max.maximumsize >> (8 * i));
    value[8 + i] = uint8_t(max.allocationdelta >> (8 * i));
    value[16 + i] = uint8_t(max.id >> (8 * i));
    value[24 + i] = uint8_t(uint64_t(max.lowestvalid) >> (8 * i));
  }
  if (ntfs_attr_add(ni.get(), AT_DATA, maxname, 4, value, sizeof value) != 0)
    return why = failed("cannot add $Max"), false;
  ni->flags = FILE_ATTR_FLAGS(ni->flags | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM | FILE_ATTR_ARCHIVE |
                              FILE_ATTR_SPARSE_FILE);
  ntfs_inode_mark_dirty(ni.get());
  return true;
}

bool volume::readjournal(journalinfo& out, std::string& why) {
  ntfs_volume* vol = s_->vol;
  inodeptr ni = openpath(vol, journalpath);
  if (!ni) return why = "the image has no journal ($Extend\\$UsnJrnl)", false;
  out = {};
  out.record = ni->mft_no;
  attrptr mx(ntfs_attr_open(ni.get(), AT_DATA, maxname, 4));
  unsigned char value[32];
  if (!mx || ntfs_attr_pread(mx.get(), 0, sizeof value, value) != sizeof value)
    return why = failed("cannot read $Max"), false;
  auto at = [&](int i) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | value[i + k];
    return v;
  };
  out.max = {at(0), at(8), at(16), int64_t(at(24))};
  attrptr j(ntfs_attr_open(ni.get(), AT_DATA, jname, 2));
  if (!j) return why = failed("cannot open $J"), false;
  out.nextusn = j->data_size;
  out.firstusn = j->data_size;
  if (NAttrNonResident(j.get())) {
    if (ntfs_attr_map_whole_runlist(j.get()) != 0) return why = failed("cannot map $J"), false;
    for (runlist_element* rl = j->rl; rl && rl->length; ++rl)
      if (rl->lcn >= 0) {
        out.firstusn = std::min<int64_t>(rl->vcn << vol->cluster_size_bits, j->data_size);
        break;
      }
  } else if (j->data_size > 0) {
    out.firstusn = 0;
  }
  return true;
}

bool volume::writej(int64_t at, const std::string& bytes, std::string& why) {
  inodeptr ni = openpath(s_->vol, journalpath);
  if (!ni) return why = "the image has no journal ($Extend\\$UsnJrnl)", false;
  attrptr j(ntfs_attr_open(ni.get(), AT_DATA, jname, 2));
  if (!j) return why = failed("cannot open $J"), false;
  if (ntfs_attr_pwrite(j.get(), at, int64_t(bytes.size()), bytes.data()) != int64_t(bytes.size()))
    return why = failed("cannot write $J"), false;
  return true;
}

bool volume::growj(int64_t size, std::string& why) {
  inodeptr ni = openpath(s_->vol, journalpath);
  if (!ni) return why = "the image has no journal ($Extend\\$UsnJrnl)", false;
  attrptr j(ntfs_attr_open(ni.get(), AT_DATA, jname, 2));
  if (!j) return why = failed("cannot open $J"), false;
  if (size < j->data_size) return why = "$J cannot shrink", false;
  // Growing a non-resident $DATA stream adds a sparse run (no clusters) on NTFS 3 and later.
  if (ntfs_attr_truncate(j.get(), size) != 0) return why = failed("cannot grow $J"), false;
  return true;
}

bool volume::reference(uint64_t n, uint64_t& out, std::string& why) {
  MFT_RECORD* m = nullptr;
  if (ntfs_file_record_read(s_->vol, MK_MREF(n, 0), &m, nullptr) != 0) {
    why = failed("cannot read MFT record " + std::to_string(n));
    return false;
  }
  out = (n & 0xFFFFFFFFFFFFull) | (uint64_t(le16_to_cpu(m->sequence_number)) << 48);
  free(m);
  return true;
}

bool volume::createfile(const std::string& path, bool directory, change& c, std::string& why) {
  std::string parent, leaf;
  if (!split(path, parent, leaf)) return why = "no name in " + path, false;
  inodeptr dir = openpath(s_->vol, parent);
  if (!dir) return why = failed("cannot open " + parent), false;
  ucsname name(leaf);
  if (!name.valid()) return why = "bad name " + leaf, false;
  ntfs_inode* ni = ntfs_create(dir.get(), const_cpu_to_le32(0), name.text, uint8_t(name.length),
                               directory ? S_IFDIR : S_IFREG);
  if (!ni) return why = failed("cannot create " + path), false;
  c = {};
  c.file = referenceof(ni);
  c.parent = referenceof(dir.get());
  c.name = leaf;
  c.directory = directory;
  // The new file's names are written through the folder that is still open.
  if (ntfs_inode_close_in_dir(ni, dir.get()) != 0 || ntfs_inode_close(dir.release()) != 0)
    return why = failed("cannot write " + path), false;
  return true;
}

bool volume::remove(const std::string& path, change& c, std::string& why) {
  std::string parent, leaf;
  if (!split(path, parent, leaf)) return why = "no name in " + path, false;
  // The file first: its lookup opens and closes the folder, which then comes back from
  // libntfs-3g's cache as the one copy (see openpath).
  inodeptr ni = openpath(s_->vol, path);
  if (!ni) return why = failed("cannot open " + path), false;
  inodeptr dir = openpath(s_->vol, parent);
  if (!dir) return why = failed("cannot open " + parent), false;
  ucsname name(leaf);
  if (!name.valid()) return why = "bad name " + leaf, false;
  c = {};
  c.file = referenceof(ni.get());
  c.parent = referenceof(dir.get());
  c.name = leaf;
  c.directory = (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
  std::string full = "/" + path;
  if (ntfs_delete(s_->vol, full.c_str(), ni.release(), dir.release(), name.text,
                  uint8_t(name.length)) != 0)
    return why = failed("cannot delete " + path), false;
  return true;
}

bool volume::rename(const std::string& from, const std::string& to, change& c, std::string& why) {
  std::string oldparent, oldleaf, newparent, newleaf;
  if (!split(from, oldparent, oldleaf) || !split(to, newparent, newleaf))
    return why = "no name in " + from + " or " + to, false;
  ucsname oldname(oldleaf), newname(newleaf);
  if (!oldname.valid() || !newname.valid()) return why = "bad name", false;
  // Never two open copies of one folder (see openpath).
  inodeptr ni = openpath(s_->vol, from);
  if (!ni) return why = failed("cannot open " + from), false;
  c = {};
  c.file = referenceof(ni.get());
  c.name = oldleaf;
  c.directory = (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
  c.newname = newleaf;
  inodeptr olddir = openpath(s_->vol, oldparent);
  if (!olddir) return why = failed("cannot open " + oldparent), false;
  c.parent = referenceof(olddir.get());
  olddir.reset();
  inodeptr newdir = openpath(s_->vol, newparent);
  if (!newdir) return why = failed("cannot open " + newparent), false;
  c.newparent = referenceof(newdir.get());
  // A rename is a new link and the old one removed, as the driver does it. The folder is
  // closed before the file, whose close updates its names in the folder's index on disk.
  if (ntfs_link(ni.get(), newdir.get(), newname.text, uint8_t(newname.length)) != 0)
    return why = failed("cannot link " + to), false;
  if (ntfs_inode_close(newdir.release()) != 0 || ntfs_inode_close(ni.release()) != 0)
    return why = failed("cannot write the new name " + to), false;
  ni = openpath(s_->vol, from);
  olddir = openpath(s_->vol, oldparent);
  if (!ni || !olddir) return why = failed("cannot open " + from), false;
  std::string full = "/" + from;
  if (ntfs_delete(s_->vol, full.c_str(), ni.release(), olddir.release(), oldname.text,
                  uint8_t(oldname.length)) != 0)
    return why = failed("cannot remove the old name " + from), false;
  return true;
}

bool volume::append(const std::string& path, int64_t bytes, change& c, std::string& why) {
  std::string parent, leaf;
  if (!split(path, parent, leaf)) return why = "no name in " + path, false;
  // The file first: its lookup opens and closes the folder, which then comes back from
  // libntfs-3g's cache as the one copy (see openpath).
  inodeptr ni = openpath(s_->vol, path);
  if (!ni) return why = failed("cannot open " + path), false;
  inodeptr dir = openpath(s_->vol, parent);
  if (!dir) return why = failed("cannot open " + parent), false;
  c = {};
  c.file = referenceof(ni.get());
  c.parent = referenceof(dir.get());
  c.name = leaf;
  dir.reset();
  attrptr data(ntfs_attr_open(ni.get(), AT_DATA, AT_UNNAMED, 0));
  if (!data) return why = failed("cannot open the data of " + path), false;
  std::string text;
  while (int64_t(text.size()) < bytes) text += "journal test data\n";
  text.resize(size_t(bytes));
  if (ntfs_attr_pwrite(data.get(), data->data_size, bytes, text.data()) != bytes)
    return why = failed("cannot write " + path), false;
  return true;
}

}  // namespace ntfsimage
