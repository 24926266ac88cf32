// Disk image formats: which one a file is, and reading the disk it holds.
//
// A source file is raw (its bytes are the disk or volume), or one of the container formats
// read through their own libraries: EWF (E01), qcow2, VHD, VHDX and VMDK. The format is known
// by its signature, never by the file's name. The libraries read synchronously and a library
// handle is not shared between threads, so an open image keeps a small pool of handles and a
// read takes one for its duration: reads from different threads run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ntfs {

namespace container {

enum class format : uint8_t {
  raw,
  ewf,
  qcow,
  vhd,
  vhdx,
  vmdk,
  unsupported,  // a disk image format none of the libraries reads
};

// The format of a file from its first bytes (head, 4 KiB or what there is) and its last 512
// (tail; a fixed VHD has its only signature there). unsupported names the format in *name when
// it is given. Never reads anything itself.
format sniff(std::span<const uint8_t> head, std::span<const uint8_t> tail,
             std::string* name = nullptr);
// "raw", "E01", "qcow2", "VHD", "VHDX", "VMDK", "unsupported".
const char* formatname(format f);

// One library handle on an image; one thread at a time.
class handle {
 public:
  virtual ~handle() = default;
  // Reads length bytes of the disk at offset; the bytes read, or -1 with the library's reason
  // in why.
  virtual int64_t read(void* buffer, size_t length, uint64_t offset, std::string& why) = 0;
  // Bytes in the disk the image holds.
  virtual uint64_t size() const = 0;
};

// The formats' handles are opened by ewf.h, qcow.h, vhdi.h and vmdk.h.

// An open image: the disk's bytes, readable from any thread.
class image {
 public:
  virtual ~image() = default;
  // Reads length bytes at offset; the bytes read (less at the disk's end), 0 on a failure
  // (logged with the library's reason). Any thread, concurrently.
  virtual uint32_t read(void* buffer, uint32_t length, uint64_t offset) = 0;
  virtual uint64_t size() const = 0;
  virtual format kind() const = 0;
};

// Opens the image at path as format f (not raw or unsupported). Null with the reason in why.
// The last few images opened stay open and are shared by the calls that open them again while
// the file and its folder are as they were (size, times, inode): their handles keep what they
// learnt of the image's tables. Any thread.
std::shared_ptr<image> open(const std::string& path, format f, std::string& why);

}  // namespace container

}  // namespace ntfs
