#include "tests/support/disks.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/command.h"

namespace disks {
namespace {

namespace fs = std::filesystem;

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
  // A snapshot of the qcow2 image that changed nothing: every read goes to its backing file,
  // which it names relative to its own folder.
  if (!run({"qemu-img", "create", "-q", "-f", "qcow2", "-b", "qcow2", "-F", "qcow2",
            at("overlay.qcow2")},
           why))
    return {};
  out["overlay.qcow2"] = at("overlay.qcow2");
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
