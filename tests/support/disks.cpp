#include "tests/support/disks.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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

}  // namespace disks
