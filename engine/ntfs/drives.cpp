#include "engine/ntfs/drives.h"

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>

#include "engine/ntfs/boot.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/source.h"
#include "platform/config.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ntfs {

namespace drives {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing attribute and an empty one look
// alike to the code above it.
std::string readtext(const fs::path& p) {
  std::ifstream f(p);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// First line of a sysfs attribute, without its newline.
std::string attr(const fs::path& p) {
  std::string s = readtext(p);
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

// The trailing %c catches leftovers: "8:1" converts two fields and passes, "8:1x" converts three
// and is refused. The outputs are written only on success.
bool parsedev(std::string_view s, uint32_t& major, uint32_t& minor) {
  unsigned a, b;
  char tail;
  std::string t(s);
  if (sscanf(t.c_str(), "%u:%u%c", &a, &b, &tail) != 2) return false;
  major = a;
  minor = b;
  return true;
}

const char* kindname(sourcekind k) {
  switch (k) {
    case sourcekind::image:
      return "image";
    case sourcekind::device:
      return "device";
    case sourcekind::directory:
      return "directory";
    case sourcekind::missing:
      break;
  }
  return "missing";
}

// The published table, swapped whole, and the lock that runs syncs one at a time (readers never
// take it). The table's own lock is held only to copy or swap the pointer, never across a walk;
// a plain mutex rather than std::atomic<std::shared_ptr>, whose lock the race detector cannot see.
struct state {
  platform::mutex syncing;

  std::shared_ptr<const drivetable> load() {
    platform::lockguard lock(guard);
    return current;
  }
  void store(std::shared_ptr<const drivetable> t) {
    platform::lockguard lock(guard);
    current.swap(t);  // the old table is freed outside the lock, as t goes
  }

 private:
  platform::mutex guard;
  std::shared_ptr<const drivetable> current NV_GUARDED_BY(guard);
};

state& published() {
  static state s;
  return s;
}

std::string mountinfotext() {
  return readtext("/proc/self/mountinfo");
}

}  // namespace

std::u16string drivename(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return {};
  return {char16_t(letter), u':'};
}

// Stricter than parseletter(), which also takes "C:\dir": here the name must be exactly two units,
// and anything else gives 0.
char driveletter(std::u16string_view name) {
  if (name.size() != 2) return 0;
  std::optional<char16_t> l = parseletter(name);
  return l ? char(*l) : 0;
}

// "c:" and "c:\dir" both give 'C'; "c:dir" is refused because a third unit must be a backslash.
std::optional<char16_t> parseletter(std::u16string_view text) {
  if (text.size() < 2 || text[1] != u':' || (text.size() > 2 && text[2] != u'\\'))
    return std::nullopt;
  char16_t c = text[0];
  if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  if (c < u'A' || c > u'Z') return std::nullopt;
  return c;
}

// A bad entry is left out by itself and the others still count. Kind and type are not set here;
// walk() fills them in.
std::vector<drive> fromsettings() {
  std::vector<drive> out;
  const auto hklm = registry::hive::localmachine;
  // Names compare without case, so "c:" and "C:" are one value.
  for (const std::string& name : registry::names(hklm, config::driveskey)) {
    char l = driveletter(text::toutf16(name));
    if (!l) {
      logprintf("drives::settings: \"%s\" is not a drive name (A: to Z:); left out\n",
                logescape(name).c_str());
      continue;
    }
    auto source = registry::getstring(hklm, config::driveskey, name);
    if (!source) {
      logprintf("drives::settings: %c: is not a string value; left out\n", l);
      continue;
    }
    if (source->empty()) continue;  // an empty value names no drive
    drive d;
    d.name = drivename(l);
    d.source = *source;
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const drive& a, const drive& b) { return a.name < b.name; });
  applymounts(out);
  return out;
}

// Replaces a mount root only with a non-empty configured one, so a root that discover() found
// stays when nothing is configured.
void applymounts(std::vector<drive>& list) {
  for (drive& d : list) {
    const char name[3] = {driveletter(d.name), ':', 0};
    auto root = registry::getstring(registry::hive::localmachine, config::mountskey, name);
    if (root && !root->empty()) d.mountroot = *root;
  }
}

uint32_t blocktype(const std::string& sysdir) {
  std::error_code ec;
  // Links must be resolved first: the parent of the link /sys/class/block/sda1 is the class
  // directory, while the parent of its target is the directory of sda.
  fs::path dir = fs::canonical(sysdir, ec);
  if (ec) return typefixed;
  // A partition's directory sits inside its disk's; the disk carries the flags.
  fs::path disk = fs::exists(dir / "partition", ec) ? dir.parent_path() : dir;
  // Tested before the removable flag, since an optical drive usually sets that flag too and would
  // otherwise be typed as removable.
  if (attr(disk / "device" / "type") == "5" || disk.filename().string().starts_with("sr"))
    return typecdrom;
  if (attr(disk / "removable") == "1") return typeremovable;
  return typefixed;
}

// stat() follows links, so a link to a device is classified as the device. On failure the errno
// value goes into error, and kind and type keep their defaults.
sourceinfo classify(const std::string& source, const std::string& sysfsdev) {
  sourceinfo info;
  struct stat st;
  if (source.empty()) {
    info.error = ENOENT;
    return info;
  }
  if (stat(source.c_str(), &st) != 0) {
    info.error = errno;
    return info;
  }
  if (S_ISBLK(st.st_mode)) {
    info.kind = sourcekind::device;
    info.type = blocktype(sysfsdev + "/" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev)));
  } else if (S_ISREG(st.st_mode)) {
    info.kind = sourcekind::image;
    info.type = typefixed;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = sourcekind::directory;
    info.type = typefixed;
  } else {
    info.error = ENODEV;  // a FIFO, a socket, a character device: never read as a volume
  }
  return info;
}

std::vector<mountentry> parsemountinfo(std::string_view text) {
  std::vector<mountentry> out;
  if (text.empty()) return out;
  // The stream reads the caller's text in place. Mode "r" does not write to it, which is what
  // makes the const_cast acceptable.
  std::unique_ptr<FILE, int (*)(FILE*)> stream(
      fmemopen(const_cast<char*>(text.data()), text.size(), "r"), fclose);
  std::unique_ptr<libmnt_table, void (*)(libmnt_table*)> table(mnt_new_table(), mnt_unref_table);
  std::unique_ptr<libmnt_iter, void (*)(libmnt_iter*)> iter(mnt_new_iter(MNT_ITER_FORWARD),
                                                            mnt_free_iter);
  if (!stream || !table || !iter) {
    logprintf("drives::mountinfo: cannot set up the parser, le=%d\n", errno);
    return out;
  }
  // A malformed line is skipped (libmount's default); the rest is still read.
  if (int rc = mnt_table_parse_stream(table.get(), stream.get(), "mountinfo"); rc != 0)
    logprintf("drives::mountinfo: parse failed, rc=%d\n", rc);
  // libmount returns null for an absent field, and building a std::string from null is undefined.
  auto str = [](const char* s) { return std::string(s ? s : ""); };
  libmnt_fs* f = nullptr;
  // f is borrowed from the table, so its strings are copied before the table is released on
  // return. A non-zero result, end or error, stops the loop.
  while (mnt_table_next_fs(table.get(), iter.get(), &f) == 0) {
    mountentry m;
    dev_t dev = mnt_fs_get_devno(f);
    m.major = major(dev);
    m.minor = minor(dev);
    m.root = str(mnt_fs_get_root(f));
    m.mountpoint = str(mnt_fs_get_target(f));
    m.fstype = str(mnt_fs_get_fstype(f));
    m.source = str(mnt_fs_get_source(f));
    if (m.mountpoint.empty()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

bool ispseudo(std::string_view fstype) {
  static constexpr std::array<std::string_view, 30> pseudo = {
      "autofs",     "binfmt_misc", "bpf",      "cgroup",      "cgroup2",    "configfs",
      "debugfs",    "devpts",      "devtmpfs", "efivarfs",    "fusectl",    "hugetlbfs",
      "mqueue",     "nsfs",        "proc",     "pstore",      "ramfs",      "rpc_pipefs",
      "securityfs", "selinuxfs",   "sysfs",    "tmpfs",       "tracefs",    "nfsd",
      "rootfs",     "devfs",       "usbfs",    "fuse.portal", "fuse.lxcfs", "fuse.gvfsd-fuse",
  };
  return std::find(pseudo.begin(), pseudo.end(), fstype) != pseudo.end();
}

std::vector<blockentry> scanblock(const std::string& classdir, const std::string& devdir) {
  std::vector<blockentry> out;
  std::error_code ec;
  // With the error code overload, a class directory that cannot be opened gives an empty loop and
  // so an empty list, not an exception.
  for (const auto& e : fs::directory_iterator(classdir, ec)) {
    blockentry b;
    b.name = e.path().filename().string();
    if (!parsedev(attr(e.path() / "dev"), b.major, b.minor)) continue;
    std::string size = attr(e.path() / "size");
    b.sectors = size.empty() ? 0 : strtoull(size.c_str(), nullptr, 10);
    if (b.sectors == 0) continue;  // empty slots, loop devices with nothing attached
    std::string node = b.name;
    // sysfs writes '!' where the device name has '/': "cciss!c0d0" becomes "cciss/c0d0" under
    // devdir. The name field keeps the sysfs form.
    std::replace(node.begin(), node.end(), '!', '/');
    b.devpath = devdir + "/" + node;
    b.type = blocktype(e.path().string());
    b.partition = fs::exists(e.path() / "partition", ec);
    for (const auto& sub : fs::directory_iterator(e.path(), ec))
      if (sub.is_directory(ec) && fs::exists(sub.path() / "partition", ec)) b.haspartitions = true;
    out.push_back(std::move(b));
  }
  // Directory order is unspecified; sorting makes the order in which new letters are given
  // repeatable. It is plain text order, so "sda10" comes before "sda2".
  std::sort(out.begin(), out.end(),
            [](const blockentry& a, const blockentry& b) { return a.name < b.name; });
  return out;
}

// Running out of memory counts as no NTFS; other exceptions pass through to the caller.
bool holdsntfs(const std::string& path) {
  source::layout where;
  try {
    return source::locate(path, where).ok();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Looks at the first 512 bytes only. A device that cannot be opened, fails to read or is shorter
// than that counts as not NTFS.
bool startsntfs(const std::string& path) {
  platform::fd f;
  if (platform::openread(path, /*direct=*/false, f) != 0) return false;
  uint8_t sector[512];
  size_t got = 0;
  if (platform::preadfull(f.get(), sector, sizeof sector, /*offset=*/0, &got) != 0 ||
      got != sizeof sector)
    return false;
  return parsebootsector(sector).has_value();
}

// Devices are gathered first, then mounts that no device accounts for, and letters are given last,
// when everything found is known.
std::vector<drive> discover(const discoverinput& in, const std::vector<drive>& previous) {
  std::vector<drive> found;  // letters not given yet
  std::vector<mountentry> mounts = parsemountinfo(in.mountinfo);
  std::vector<std::pair<uint32_t, uint32_t>> taken;  // devices already a drive

  for (const blockentry& b : scanblock(in.classdir, in.devdir)) {
    // The NTFS volume of the device itself; else, for a whole disk whose partitions the
    // system shows no devices for (a loop device attached without partition scanning), each
    // NTFS partition of its table. A disk with partition devices is found through those.
    std::vector<std::string> sources;
    if (startsntfs(b.devpath)) {
      sources.push_back(b.devpath);
    } else if (!b.partition && !b.haspartitions) {
      for (uint32_t n : source::ntfspartitions(b.devpath))
        sources.push_back(b.devpath + "#" + std::to_string(n));
    }
    for (const std::string& from : sources) {
      drive d;
      d.source = from;
      d.kind = sourcekind::device;
      d.type = b.type;
      for (const mountentry& m : mounts) {
        // The source name is compared as well because a file system may report a device number
        // other than that of its block device. The first mount of the whole file system wins.
        if ((m.major == b.major && m.minor == b.minor) || m.source == b.devpath) {
          if (m.root == "/") {
            d.mountroot = m.mountpoint;
            break;
          }
        }
      }
      found.push_back(std::move(d));
    }
    // Only a device that gave a source is marked, so one holding another file system can still
    // become a directory drive through its mount below.
    if (!sources.empty()) taken.emplace_back(b.major, b.minor);
  }
  for (const mountentry& m : mounts) {
    // A bind mount of part of a file system (root other than "/") shows nothing new.
    if (m.root != "/" || ispseudo(m.fstype)) continue;
    bool seen = std::any_of(found.begin(), found.end(), [&](const drive& d) {
      return d.source == m.mountpoint || (d.kind == sourcekind::device && d.source == m.source);
    });
    auto dev = std::make_pair(m.major, m.minor);
    if (seen || std::find(taken.begin(), taken.end(), dev) != taken.end()) continue;
    // Marking the device here means a file system mounted at two places gives one drive, for the
    // first mount listed.
    taken.push_back(dev);
    drive d;
    d.source = m.mountpoint;
    d.mountroot = m.mountpoint;
    d.kind = sourcekind::directory;
    d.type = typefixed;
    found.push_back(std::move(d));
  }

  std::vector<drive> out;
  std::array<bool, 26> used{};
  std::vector<drive> fresh;
  // Known sources reclaim their letters before new ones get any. If D: was /dev/sdb1 and /dev/sda5
  // appears ahead of it, /dev/sda5 waits in fresh and D: stays put.
  for (drive& d : found) {
    auto old = std::find_if(previous.begin(), previous.end(),
                            [&](const drive& p) { return p.source == d.source; });
    char l = old == previous.end() ? 0 : driveletter(old->name);
    if (l && !used[l - 'A']) {
      used[l - 'A'] = true;
      d.name = drivename(l);
      out.push_back(std::move(d));
    } else {
      fresh.push_back(std::move(d));
    }
  }
  for (drive& d : fresh) {
    // New letters start at C; A and B can only be carried over from the previous list. With C and
    // E in use the next is D. The bound is tested before the index, so used is not read past its
    // 26 entries.
    char l = 'C';
    while (l <= 'Z' && used[l - 'A']) ++l;
    if (l > 'Z') {
      logprintf("drives::discover: no letter left for %s\n", logescape(d.source).c_str());
      continue;
    }
    used[l - 'A'] = true;
    d.name = drivename(l);
    logprintf("drives::discover: %s %s (%s)\n", text::toutf8(d.name).c_str(),
              logescape(d.source).c_str(), kindname(d.kind));
    out.push_back(std::move(d));
  }
  if (out.empty()) logprintf("drives::discover: no drives found\n");
  std::sort(out.begin(), out.end(), [](const drive& a, const drive& b) { return a.name < b.name; });
  return out;
}

std::vector<drive> walk(const discoverinput& in, const std::vector<drive>& previous) {
  std::vector<drive> list = fromsettings();
  if (list.empty()) {
    list = discover(in, previous);
    applymounts(list);
  }
  for (drive& d : list) {
    const std::string path = source::parse(d.source).path;
    sourceinfo info = classify(path);
    d.kind = info.kind;
    d.type = info.type;
    if (d.mountroot.empty() && d.kind == sourcekind::directory) d.mountroot = d.source;
    // Opened as a search would open it, so that what makes the drive unusable shows now.
    int error = info.error;
    if (!error && d.kind != sourcekind::directory) {
      platform::fd f;
      error = platform::openread(path, /*direct=*/false, f);
    }
    if (error)
      logprintf("drives::walk: %s %s: %s; the drive has no volume\n", text::toutf8(d.name).c_str(),
                logescape(d.source).c_str(), strerror(error));
  }
  return list;
}

drivetable build(const std::vector<drive>& list) {
  std::vector<driveentry> entries;
  entries.reserve(list.size());
  for (const drive& d : list) {
    driveentry e{d};
    if (volumeptr r = opensource(d.source).reader) {
      e.opens = true;
      // Only fixed drives are searched as NTFS: a removable or optical one is walked.
      if (d.type == typefixed) {
        if (std::optional<ntfsgeometry> g = parsebootsector(readbootsector(r.get()))) {
          e.ntfs = true;
          e.serial = g->serial;
        }
      }
    }
    entries.push_back(std::move(e));
  }
  return drivetable(std::move(entries));
}

drivetable::drivetable(std::vector<driveentry> entries) : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(),
            [](const driveentry& a, const driveentry& b) { return a.d.name < b.d.name; });
}

const driveentry* drivetable::find(std::u16string_view name) const {
  char l = driveletter(name);
  if (!l) return nullptr;
  for (const driveentry& e : entries_)
    if (driveletter(e.d.name) == l) return &e;
  return nullptr;
}

std::vector<std::u16string> drivetable::opening() const {
  std::vector<std::u16string> out;
  for (const driveentry& e : entries_)
    if (e.opens) out.push_back(e.d.name);
  return out;
}

std::vector<std::u16string> drivetable::ntfsdrives() const {
  std::vector<std::u16string> out;
  for (const driveentry& e : entries_)
    if (e.ntfs) out.push_back(e.d.name);
  return out;
}

uint64_t drivetable::serial(std::u16string_view name) const {
  for (const driveentry& e : entries_)
    if (e.ntfs && e.d.name == name) return e.serial;
  return 0;
}

bool drivetable::anyopens() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const driveentry& e) { return e.opens; });
}

namespace {

discoverinput systemview() {
  discoverinput in;
  in.mountinfo = mountinfotext();
  return in;
}

// Walks (over in, or the system as it is now: read once this sync runs, so that a sync never
// publishes a view older than the one before it), or takes the list given, builds its table and
// publishes it, unless that would put a table in which nothing opens over one in which something
// does (a device briefly gone takes no drive away). Runs with s.syncing held, so the published
// table's letters are the ones to keep.
status syncwith(state& s, const discoverinput* in, const std::vector<drive>* given)
    NV_REQUIRES(s.syncing) {
  try {
    std::shared_ptr<const drivetable> old = s.load();
    std::vector<drive> list;
    if (given) {
      list = *given;
    } else {
      std::vector<drive> previous;
      if (old)
        for (const driveentry& e : old->entries()) previous.push_back(e.d);
      list = walk(in ? *in : systemview(), previous);
    }
    auto fresh = std::make_shared<const drivetable>(build(list));
    if (!fresh->anyopens() && old && old->anyopens()) {
      logprintf("drives::sync: no drive opens; the table stays as it was\n");
      return status::fine();
    }
    s.store(std::move(fresh));
    return status::fine();
  } catch (const std::bad_alloc&) {
    logprintf("drives::sync: bad alloc; the table stays as it was\n");
    return {statuscode::nomemory, "out of memory"};
  }
}

}  // namespace

status sync() {
  state& s = published();
  platform::lockguard lock(s.syncing);
  return syncwith(s, nullptr, nullptr);
}

status sync(const discoverinput& in) {
  state& s = published();
  platform::lockguard lock(s.syncing);
  return syncwith(s, &in, nullptr);
}

status sync(const std::vector<drive>& list) {
  state& s = published();
  platform::lockguard lock(s.syncing);
  return syncwith(s, nullptr, &list);
}

std::shared_ptr<const drivetable> snapshot() {
  state& s = published();
  if (std::shared_ptr<const drivetable> t = s.load()) return t;
  platform::lockguard lock(s.syncing);
  // Another thread's first walk may have published while this one waited.
  if (!s.load()) syncwith(s, nullptr, nullptr);
  // A first walk that failed leaves an empty table, so that readers do not walk again each time:
  // the next sync builds it.
  if (!s.load()) s.store(std::make_shared<const drivetable>());
  return s.load();
}

std::optional<drive> find(std::u16string_view name) {
  std::shared_ptr<const drivetable> t = snapshot();
  const driveentry* e = t->find(name);
  if (!e) return std::nullopt;
  return e->d;
}

}  // namespace drives

}  // namespace ntfs
