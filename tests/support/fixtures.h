// The committed NTFS test images (made by tools/mkimage), ready to open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fixtures {

// The source tree: the environment variable NV_SOURCE (set for every registered test), else the
// tree this library was built from.
std::string sourcedir();

// The raw image of tests/data/NAME.ntfs.zst (or sample/NAME.ntfs.zst), decompressed with the
// zstd program once per process into a private temporary folder that is removed at exit. NAME
// is made of lower-case letters, digits and '-'. Returns the image's path, or "" with the reason
// in *why (no such image, zstd missing or failing). Safe from any thread.
std::string image(const std::string& name, std::string* why = nullptr);

// A copy of image(name) cut to its first size bytes, as a truncated image or device reads: the
// boot sector still claims the whole volume. Made once per process, beside the images.
std::string truncated(const std::string& name, uint64_t size, std::string* why = nullptr);
// A file of size zero bytes: a source that opens but holds no NTFS volume.
std::string zeros(uint64_t size, std::string* why = nullptr);

// The content tools/imagetool.py fill writes: blocks of `block` bytes, each the line
// "TAG block NNNNNNNN\n" followed by repeats of "TAG " and ending in '\n', cut at size.
std::string pattern(const std::string& tag, size_t size, size_t block = 4096);

// The whole content of a file; "" when it cannot be read.
std::string readfile(const std::string& path);

// Writes a file at path until its file system is full, then gives spare bytes of it back: a
// disk that refuses a write, made real. False, with the reason in *why, when it cannot.
bool fill(const std::string& path, uint64_t spare, std::string* why = nullptr);

}  // namespace fixtures
