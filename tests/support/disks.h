// Disks and images as users hold them, made at test time from a raw fixture volume with the
// tools of the field: partition tables (sfdisk, sgdisk), other file systems (mkfs.exfat) and
// image formats (qemu-img, ewfacquire).
#pragma once

#include <map>
#include <string>

namespace disks {

// Makes, in dir, from the raw NTFS volume image `volume` (a whole number of MiB):
//   mbr        MBR: 1 an exFAT volume (4 MiB), 2 extended, 5 (logical) the volume
//   gpt        GPT: 1 empty (1 MiB), 2 the volume
//   mbr63      MBR: 1 the volume, at sector 63 (not page-aligned)
//   noNTFS     MBR: 1 an exFAT volume only
//   exfat      an exFAT volume, no table
//   bitlocker  the volume with the BitLocker signature in its boot sector
//   qcow2, vhdx, vhd (fixed), vmdk, e01: the volume in that format
//   mbr.e01, gpt.qcow2: the partitioned disks in a format
//   overlay.qcow2  a qcow2 snapshot over qcow2 (its backing file), with nothing changed
//   compressed.qcow2, stream.vmdk (streamOptimized), dynamic.vhd, fixed.vhdx: other forms of
//              the formats
//   child.vhd  a differencing VHD over dynamic.vhd, with nothing changed
//   child.vhdx a differencing VHDX over vhdx, with nothing changed, as a fresh checkpoint is
//   bitmaps.vhdx  the same with each chunk's sector bitmap present (and clear)
//   e01.split  the volume in E01 segments of 1 MiB (split.E01, split.E02...)
//   vdi        the volume as a VirtualBox image (a format no library here reads)
//   flat2.vmdk, sparse2.vmdk  the volume in two VMDK extents, flat (half1.raw, half2.raw)
//              and sparse (half1-s001.vmdk, half2-s001.vmdk), each set named by a descriptor
//   ex01       the head of an Ex01 image (EWF version 2, which no library here reads)
// Returns the paths by those names; empty, with the reason in *why, when a tool is missing or
// fails.
std::map<std::string, std::string> make(const std::string& volume, const std::string& dir,
                                        std::string* why = nullptr);

// Byte offsets of the volume in mbr and gpt.
inline constexpr unsigned long long mbroffset = 12288ull * 512;
inline constexpr unsigned long long gptoffset = 4096ull * 512;

// A file attached read-only to a free loop device (losetup), detached again on destruction.
class loop {
 public:
  loop() = default;
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;
  ~loop();
  // False, with the reason in *why, without root, losetup or a free device.
  bool attach(const std::string& file, std::string* why = nullptr);
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// The SHA-256 of a file's bytes (sha256sum); empty when it cannot be read.
std::string sha256(const std::string& path);

}  // namespace disks
