#include "tests/support/disks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/command.h"

namespace disks {
namespace {

namespace fs = std::filesystem;

std::string readall(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool run(const std::vector<std::string>& argv, std::string* why) {
  std::string err;
  int rc = command::run(argv, nullptr, "", &err);
  if (rc != 0 && why) *why = argv[0] + " failed (" + std::to_string(rc) + "): " + err;
  return rc == 0;
}

bool copyat(const std::string& from, const std::string& to, unsigned long long offset,
            std::string* why) {
  return run({"dd", "if=" + from, "of=" + to, "bs=512", "seek=" + std::to_string(offset / 512),
              "conv=notrunc", "status=none"},
             why);
}

bool sized(const std::string& path, unsigned long long bytes, std::string* why) {
  return run({"truncate", "-s", std::to_string(bytes), path}, why);
}

bool sfdisk(const std::string& disk, const std::string& script, std::string* why) {
  // sfdisk reads its script from standard input: a shell feeds it from a file.
  std::string file = disk + ".sfdisk";
  std::ofstream(file) << script;
  std::string err;
  int rc = command::run({"sh", "-c", "sfdisk -q \"$0\" < \"$1\"", disk, file}, nullptr, "", &err);
  if (rc != 0 && why) *why = "sfdisk failed: " + err;
  return rc == 0;
}

uint32_t be32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}
void putbe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
}
// A VHD structure's checksum: the ones' complement of its bytes' sum, the field itself as 0.
void checksum(std::string& b, size_t start, size_t length, size_t field) {
  putbe32(b, field, 0);
  uint32_t sum = 0;
  for (size_t i = start; i < start + length; ++i) sum += uint8_t(b[i]);
  putbe32(b, field, ~sum);
}

// Turns the empty dynamic VHD child into a differencing disk over parent, named by a Windows
// path whose file name is the parent's: what qemu-img cannot make, done as Hyper-V writes it
// (disk type 4, the parent's identifier and name in the dynamic header).
bool differencing(const std::string& child, const std::string& parent, const std::string& name,
                  std::string* why) {
  std::string c = readall(child), p = readall(parent);
  if (c.size() < 2048 || p.size() < 512 || c.compare(c.size() - 512, 8, "conectix") != 0) {
    if (why) *why = "differencing: not a dynamic VHD";
    return false;
  }
  std::string footer = c.substr(c.size() - 512);
  const std::string parentfooter = p.substr(p.size() - 512);
  footer.replace(40, 20, parentfooter, 40, 20);  // sizes and geometry
  putbe32(footer, 60, 4);
  checksum(footer, 0, 512, 64);
  const size_t header = size_t(be32(footer, 20));  // the low half of the data offset
  if (c.compare(header, 8, "cxsparse") != 0) {
    if (why) *why = "differencing: no dynamic header";
    return false;
  }
  c.replace(header + 40, 16, parentfooter, 68, 16);  // the parent's unique id
  std::string utf16;
  for (char ch : name) utf16 += std::string{'\0', ch};
  c.replace(header + 64, utf16.size(), utf16);
  checksum(c, header, 1024, header + 36);
  c.replace(0, 512, footer);
  c.replace(c.size() - 512, 512, footer);
  std::ofstream(child, std::ios::binary | std::ios::trunc)
      .write(c.data(), std::streamsize(c.size()));
  return true;
}

// Little-endian fields of VHDX structures.
uint64_t le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}
void putle(std::string& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = char(v >> (8 * i));
}
// A GUID as VHDX stores it (the first three fields little-endian).
std::string guid(const char* text) {
  std::string hex;
  for (const char* p = text; *p; ++p)
    if (*p != '-') hex += *p;
  std::string b(16, '\0');
  for (int i = 0; i < 16; ++i)
    b[size_t(i)] = char(std::stoi(hex.substr(size_t(2 * i), 2), nullptr, 16));
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char ch : ascii) out += std::string{ch, '\0'};
  return out;
}

// Turns the empty VHDX child into a differencing disk over parent, named by a Windows path
// whose file name is the parent's: what qemu-img cannot make, done as Hyper-V writes it. The
// file parameters say it has a parent, a parent locator metadata item gives the parent's data
// write identifier (lower case: libvhdi reads no other) and its paths, and every payload block
// is not present (the parent's). The chunks' sector bitmaps are not present either, as in a
// fresh checkpoint, or with bitmaps, present and clear, as where the child wrote to a chunk.
bool vhdxdifferencing(const std::string& child, const std::string& parent, const std::string& name,
                      bool bitmaps, std::string* why) {
  std::string c = readall(child);
  const std::string p = readall(parent);
  auto fail = [why](const char* what) {
    if (why) *why = std::string("vhdx differencing: ") + what;
    return false;
  };
  if (c.size() < 0x40000 || p.size() < 0x40000 || c.compare(0, 8, "vhdxfile") != 0)
    return fail("not a VHDX");
  // The parent's current header: the one of the greater sequence number.
  const size_t header = le(p, 0x10008, 8) > le(p, 0x20008, 8) ? 0x10000 : 0x20000;
  const std::string dw = p.substr(header + 32, 16);
  char link[64];
  std::snprintf(link, sizeof link, "{%08llx-%04llx-%04llx-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                (unsigned long long)le(dw, 0, 4), (unsigned long long)le(dw, 4, 2),
                (unsigned long long)le(dw, 6, 2), uint8_t(dw[8]), uint8_t(dw[9]), uint8_t(dw[10]),
                uint8_t(dw[11]), uint8_t(dw[12]), uint8_t(dw[13]), uint8_t(dw[14]),
                uint8_t(dw[15]));
  size_t bat = 0, batlength = 0, meta = 0;
  for (uint64_t i = 0, n = le(c, 0x30008, 4); i < n && i < 16; ++i) {
    const size_t e = 0x30010 + 32 * i;
    if (c.compare(e, 16, guid("2DC27766-F623-4200-9D64-115E9BFD4A08")) == 0)
      bat = le(c, e + 16, 8), batlength = le(c, e + 24, 4);
    if (c.compare(e, 16, guid("8B7CA206-4790-4B9A-B8FE-575F050F886E")) == 0)
      meta = le(c, e + 16, 8);
  }
  if (!bat || !meta || c.compare(meta, 8, "metadata") != 0) return fail("no BAT or metadata");
  const uint64_t count = le(c, meta + 10, 2);
  uint64_t blocksize = 0, disksize = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t e = meta + 32 + 32 * i, at = meta + le(c, e + 16, 4);
    if (c.compare(e, 16, guid("CAA16737-FA36-4D43-B3B6-33F0AA44E76B")) == 0) {
      blocksize = le(c, at, 4);
      putle(c, at + 4, le(c, at + 4, 4) | 2, 4);  // HasParent
    }
    if (c.compare(e, 16, guid("2FA54224-CD1B-4876-B211-5DBED83BF4B8")) == 0)
      disksize = le(c, at, 8);
  }
  if (!blocksize || !disksize) return fail("no file parameters or disk size");
  // The locator: its type, a count of keys, then each key's and value's offset and length.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"parent_linkage", link},
      {"relative_path", ".\\" + name.substr(name.find_last_of('\\') + 1)},
      {"absolute_win32_path", name}};
  std::string locator = guid("B04AEFB7-D19E-4A81-B789-25B8E9445913") + std::string(4, '\0');
  putle(locator, 18, keys.size(), 2);
  std::string entries, text;
  const size_t base = 20 + 12 * keys.size();
  for (const auto& [k, v] : keys) {
    std::string entry(12, '\0');
    putle(entry, 0, base + text.size(), 4);
    text += utf16(k);
    putle(entry, 4, base + text.size(), 4);
    text += utf16(v);
    putle(entry, 8, 2 * k.size(), 2);
    putle(entry, 10, 2 * v.size(), 2);
    entries += entry;
  }
  locator += entries + text;
  const size_t locatorat = 0x10100;  // after the items qemu-img writes from 0x10000
  c.replace(meta + locatorat, locator.size(), locator);
  std::string item = guid("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C") + std::string(16, '\0');
  putle(item, 16, locatorat, 4);
  putle(item, 20, locator.size(), 4);
  putle(item, 24, 4, 4);  // IsRequired
  c.replace(meta + 32 + 32 * count, 32, item);
  putle(c, meta + 10, count + 1, 2);
  // Payload blocks not present; after each chunk's payload entries, its sector bitmap's.
  c.replace(bat, batlength, std::string(batlength, '\0'));
  const uint64_t ratio = (uint64_t{1} << 23) * 512 / blocksize;
  const uint64_t chunks = ((disksize + blocksize - 1) / blocksize + ratio - 1) / ratio;
  c.resize((c.size() + (1 << 20) - 1) / (1 << 20) * (1 << 20), '\0');
  for (uint64_t k = 0; bitmaps && k < chunks; ++k) {
    if (bat + 8 * (k * (ratio + 1) + ratio) + 8 > bat + batlength) return fail("BAT too small");
    putle(c, bat + 8 * (k * (ratio + 1) + ratio), c.size() | 6, 8);  // SB_BLOCK_PRESENT
    c.resize(c.size() + (1 << 20), '\0');
  }
  std::ofstream(child, std::ios::binary | std::ios::trunc)
      .write(c.data(), std::streamsize(c.size()));
  return true;
}
}  // namespace

std::map<std::string, std::string> make(const std::string& volume, const std::string& dir,
                                        std::string* why) {
  std::map<std::string, std::string> out;
  for (const char* tool : {"sfdisk", "sgdisk", "mkfs.exfat", "qemu-img", "ewfacquire", "dd"}) {
    if (!command::exists(tool)) {
      if (why) *why = std::string(tool) + " is not installed";
      return {};
    }
  }
  std::error_code ec;
  const unsigned long long size = fs::file_size(volume, ec);
  if (ec) {
    if (why) *why = volume + ": " + ec.message();
    return {};
  }
  const std::string sectors = std::to_string(size / 512);
  auto at = [&](const std::string& name) { return (fs::path(dir) / name).string(); };

  const std::string exfat = at("exfat");
  if (!sized(exfat, 4 << 20, why) || !run({"mkfs.exfat", "-L", "OTHER", exfat}, why)) return {};
  out["exfat"] = exfat;

  const std::string mbr = at("mbr");
  if (!sized(mbr, mbroffset + size + (4 << 20), why) ||
      !sfdisk(mbr,
              "label: dos\nstart=2048, size=8192, type=7\nstart=10240, type=5\nstart=12288, "
              "size=" +
                  sectors + ", type=7\n",
              why) ||
      !copyat(exfat, mbr, 2048 * 512, why) || !copyat(volume, mbr, mbroffset, why))
    return {};
  out["mbr"] = mbr;

  // An old disk's layout: the partition at sector 63, not on a page boundary.
  const std::string old = at("mbr63");
  if (!sized(old, 63 * 512 + size + (1 << 20), why) ||
      !sfdisk(old, "label: dos\nstart=63, size=" + sectors + ", type=7\n", why) ||
      !copyat(volume, old, 63 * 512, why))
    return {};
  out["mbr63"] = old;

  const std::string none = at("noNTFS");
  if (!sized(none, 8 << 20, why) ||
      !sfdisk(none, "label: dos\nstart=2048, size=8192, type=7\n", why) ||
      !copyat(exfat, none, 2048 * 512, why))
    return {};
  out["noNTFS"] = none;

  const std::string gpt = at("gpt");
  if (!sized(gpt, gptoffset + size + (1 << 20), why) ||
      !run({"sgdisk", "-n", "1:2048:+1M", "-t", "1:8300", "-n",
            "2:4096:+" + std::to_string(size / 1024) + "K", "-t", "2:0700", gpt},
           why) ||
      !copyat(volume, gpt, gptoffset, why))
    return {};
  out["gpt"] = gpt;

  const std::string locked = at("bitlocker");
  if (!run({"cp", volume, locked}, why)) return {};
  {
    std::fstream f(locked, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.write("-FVE-FS-", 8);
  }
  out["bitlocker"] = locked;

  struct conversion {
    const char* name;
    std::vector<std::string> options;
    std::string from;
  };
  const std::vector<conversion> conversions = {
      {"qcow2", {"-O", "qcow2"}, volume},
      {"vhdx", {"-O", "vhdx"}, volume},
      {"fixed.vhdx", {"-O", "vhdx", "-o", "subformat=fixed"}, volume},
      {"vhd", {"-O", "vpc", "-o", "subformat=fixed"}, volume},
      {"vmdk", {"-O", "vmdk"}, volume},
      {"vdi", {"-O", "vdi"}, volume},
      {"gpt.qcow2", {"-O", "qcow2"}, gpt},
      {"compressed.qcow2", {"-c", "-O", "qcow2"}, volume},
      {"stream.vmdk", {"-O", "vmdk", "-o", "subformat=streamOptimized"}, volume},
      {"dynamic.vhd", {"-O", "vpc", "-o", "subformat=dynamic"}, volume},
  };
  for (const conversion& c : conversions) {
    std::vector<std::string> argv = {"qemu-img", "convert"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(c.from);
    argv.push_back(at(c.name));
    if (!run(argv, why)) return {};
    out[c.name] = at(c.name);
  }
  // A differencing VHD over the dynamic one that changed nothing: every read goes to the parent.
  if (!run({"qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=dynamic", at("child.vhd"),
            std::to_string(size)},
           why) ||
      !differencing(at("child.vhd"), at("dynamic.vhd"), "C:\\VMs\\dynamic.vhd", why))
    return {};
  out["child.vhd"] = at("child.vhd");
  // The same for VHDX, over the dynamic VHDX.
  for (const char* name : {"child.vhdx", "bitmaps.vhdx"}) {
    if (!run({"qemu-img", "create", "-q", "-f", "vhdx", at(name), std::to_string(size)}, why) ||
        !vhdxdifferencing(at(name), at("vhdx"), "C:\\VMs\\vhdx", name[0] == 'b', why))
      return {};
    out[name] = at(name);
  }
  // A snapshot of the qcow2 image that changed nothing: every read goes to its backing file,
  // which it names relative to its own folder.
  if (!run({"qemu-img", "create", "-q", "-f", "qcow2", "-b", "qcow2", "-F", "qcow2",
            at("overlay.qcow2")},
           why))
    return {};
  out["overlay.qcow2"] = at("overlay.qcow2");
  // VMDKs of several extents, as VMware splits a disk into pieces of 2 GiB: the volume's two
  // halves as flat extents (raw files) and as sparse ones, each set named by a descriptor.
  {
    const unsigned long long half = size / 2 / (1 << 20) * (1 << 20);
    const std::string first = at("half1.raw"), second = at("half2.raw");
    if (!run({"dd", "if=" + volume, "of=" + first, "bs=1M", "count=" + std::to_string(half >> 20),
              "status=none"},
             why) ||
        !run({"dd", "if=" + volume, "of=" + second, "bs=1M", "skip=" + std::to_string(half >> 20),
              "status=none"},
             why))
      return {};
    auto descriptor = [&](const std::string& name, const std::string& type, const std::string& kind,
                          const std::string& a, const std::string& b) {
      std::ofstream(at(name)) << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                                 "parentCID=ffffffff\ncreateType=\""
                              << type << "\"\n\n# Extent description\nRW " << half / 512 << " "
                              << kind << " \"" << a << "\"" << (kind == "FLAT" ? " 0" : "")
                              << "\nRW " << (size - half) / 512 << " " << kind << " \"" << b << "\""
                              << (kind == "FLAT" ? " 0" : "")
                              << "\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n";
    };
    descriptor("flat2.vmdk", "twoGbMaxExtentFlat", "FLAT", "half1.raw", "half2.raw");
    out["flat2.vmdk"] = at("flat2.vmdk");
    // qemu-img writes each half as a descriptor and its sparse extent, HALF-s001.vmdk.
    for (const char* name : {"half1", "half2"})
      if (!run({"qemu-img", "convert", "-O", "vmdk", "-o", "subformat=twoGbMaxExtentSparse",
                at(std::string(name) + ".raw"), at(std::string(name) + ".vmdk")},
               why))
        return {};
    descriptor("sparse2.vmdk", "twoGbMaxExtentSparse", "SPARSE", "half1-s001.vmdk",
               "half2-s001.vmdk");
    out["sparse2.vmdk"] = at("sparse2.vmdk");
  }
  // The head of an Ex01 image (EWF version 2), which ewfacquire here cannot write.
  {
    std::string head(65536, '\0');
    head.replace(0, 10, std::string("EVF2\r\n\x81\0\x02\x01", 10));
    std::ofstream(at("image.Ex01"), std::ios::binary)
        .write(head.data(), std::streamsize(head.size()));
    out["ex01"] = at("image.Ex01");
  }
  // ewfacquire names the first segment TARGET.E01.
  for (const auto& [name, from] :
       {std::pair<std::string, std::string>{"e01", volume}, {"mbr.e01", mbr}}) {
    const std::string target = at(name == "e01" ? "volume" : "mbrdisk");
    if (!run({"ewfacquire", "-u", "-q", "-c", "fast", "-t", target, from}, why)) return {};
    out[name] = target + ".E01";
  }
  // An acquisition split into segments of 1 MiB (.E01, .E02...), uncompressed so that there
  // are many.
  if (!run({"ewfacquire", "-u", "-q", "-c", "none", "-S", "1MiB", "-t", at("split"), volume}, why))
    return {};
  out["e01.split"] = at("split") + ".E01";
  return out;
}

std::string sha256(const std::string& path) {
  std::string out;
  if (command::run({"sha256sum", path}, &out) != 0) return {};
  return out.substr(0, out.find(' '));
}

loop::~loop() {
  std::string out;
  if (!device_.empty()) command::run({"losetup", "-d", device_}, &out);
}

bool loop::attach(const std::string& file, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (!device_.empty()) return fail("already attached");
  if (geteuid() != 0 || !command::exists("losetup")) return fail("needs root and losetup");
  std::string dev;
  if (command::run({"losetup", "--find", "--show", "--read-only", file}, &dev) != 0 || dev.empty())
    return fail("no loop device could be attached");
  dev.erase(dev.find_last_not_of('\n') + 1);
  device_ = dev;
  return true;
}

}  // namespace disks
