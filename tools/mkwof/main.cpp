// mkwof: writes files compacted as Windows' file-system compaction leaves them into an NTFS
// image through libntfs-3g (no mount): a WOF reparse point, an empty sparse unnamed $DATA of
// the file's size, and the chunks in the named stream WofCompressedData, compressed with
// wimlib's XPRESS and LZX compressors. Each file's original bytes go beside it in plain/ (an
// ordinary file), so a reader of the image has the oracle on the image itself.
//
//   mkwof IMAGE      (the image exists, made by mkntfs; the files go into /wof and /plain)
//
// The files, each of six whole chunks and a last partial one, the text in chunks 0-2 and 4-5
// lines "NAME line NNNNN ..." (compressed chunks), chunk 3 random bytes around the marker
// "NAME stored chunk marker" (incompressible, so stored as it is), the last partial chunk text
// holding "NAME last chunk marker" (random around it for xpress16k, so stored too):
//   wof/xpress4k.txt, wof/xpress8k.txt, wof/xpress16k.txt, wof/lzx.txt
// and the files a reader must refuse:
//   wof/unsupported.bin   format 7 (none), its stream the plain text "unsupported raw bytes"
//   wof/corrupt.txt       XPRESS4K whose chunk 1 is 0xFF bytes (no Huffman code), chunk 2
//                         holding "corrupt neighbour marker"
//   wof/wim.bin           provider 1 (the data in a WIM file), no stream
// The output is the same on every run given the same image and a frozen clock.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <wimlib.h>

extern "C" {
#include <ntfs-3g/types.h>
//
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mkwof: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct inodeclose {
  void operator()(ntfs_inode* ni) const { ntfs_inode_close(ni); }
};
using inodeptr = std::unique_ptr<ntfs_inode, inodeclose>;
struct attrclose {
  void operator()(ntfs_attr* na) const { ntfs_attr_close(na); }
};
using attrptr = std::unique_ptr<ntfs_attr, attrclose>;

struct ucsname {
  ntfschar* text = nullptr;
  int length = -1;
  explicit ucsname(const std::string& utf8) { length = ntfs_mbstoucs(utf8.c_str(), &text); }
  ~ucsname() { free(text); }
  ucsname(const ucsname&) = delete;
  ucsname& operator=(const ucsname&) = delete;
};

// A fixed sequence of bytes that no compressor shrinks (xorshift64).
struct noise {
  uint64_t state;
  uint8_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return uint8_t(state >> 24);
  }
};

void text(bytes& out, const std::string& name, size_t n, unsigned& line) {
  std::string s;
  while (s.size() < n) {
    char l[96];
    std::snprintf(l, sizeof l, "%s line %05u of the compacted file, words repeat here\n",
                  name.c_str(), line++);
    s += l;
  }
  out.insert(out.end(), s.begin(), s.begin() + long(n));
}

void randomwith(bytes& out, size_t n, const std::string& marker, noise& r) {
  size_t start = out.size();
  for (size_t i = 0; i < n; ++i) out.push_back(r.next());
  std::memcpy(out.data() + start + n / 3, marker.data(), marker.size());
}

// Six whole chunks and a partial one, as the header says.
bytes content(const std::string& name, uint32_t chunk, bool randomtail) {
  bytes out;
  unsigned line = 0;
  noise r{0x9E3779B97F4A7C15ull ^ chunk};
  for (int i = 0; i < 6; ++i) {
    if (i == 3) {
      randomwith(out, chunk, name + " stored chunk marker", r);
    } else {
      text(out, name, chunk, line);
    }
  }
  const size_t tail = 1234;
  if (randomtail) {
    randomwith(out, tail, name + " last chunk marker", r);
  } else {
    bytes t;
    text(t, name, tail, line);
    std::string m = name + " last chunk marker";
    std::memcpy(t.data() + 600, m.data(), m.size());
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

// The WofCompressedData stream of data: the offset table, then each chunk compressed, or as
// it is when compression does not make it smaller. corrupt: that chunk's bytes become 0xFF.
bytes pack(const bytes& data, wimlib_compression_type k, uint32_t chunk, long corrupt = -1) {
  wimlib_compressor* c = nullptr;
  wimlib_decompressor* d = nullptr;
  if (wimlib_create_compressor(k, chunk, 0, &c) != 0 ||
      wimlib_create_decompressor(k, chunk, &d) != 0)
    die("no compressor");
  const size_t chunks = (data.size() + chunk - 1) / chunk;
  const size_t width = data.size() > UINT32_MAX ? 8 : 4;
  bytes table, body;
  for (size_t i = 0; i < chunks; ++i) {
    if (i > 0)
      for (size_t b = 0; b < width; ++b) table.push_back(uint8_t(uint64_t(body.size()) >> (8 * b)));
    std::span<const uint8_t> in(data.data() + i * chunk,
                                std::min<size_t>(chunk, data.size() - i * chunk));
    bytes out(in.size() - 1);
    size_t n = out.empty() ? 0 : wimlib_compress(in.data(), in.size(), out.data(), out.size(), c);
    if (n == 0) {
      body.insert(body.end(), in.begin(), in.end());
      continue;
    }
    out.resize(n);
    if (long(i) == corrupt) {
      std::fill(out.begin(), out.end(), 0xFF);
      bytes back(in.size());
      if (wimlib_decompress(out.data(), out.size(), back.data(), back.size(), d) == 0)
        die("the corrupt chunk still decodes");
    }
    body.insert(body.end(), out.begin(), out.end());
  }
  wimlib_free_compressor(c);
  wimlib_free_decompressor(d);
  table.insert(table.end(), body.begin(), body.end());
  return table;
}

bytes reparse(uint32_t provider, uint32_t format) {
  bytes v;
  auto put32 = [&](uint32_t x) {
    for (int b = 0; b < 4; ++b) v.push_back(uint8_t(x >> (8 * b)));
  };
  put32(0x80000017);  // tag
  put32(16);          // data length 16, reserved 0
  put32(1);           // WOF_EXTERNAL_INFO version
  put32(provider);
  put32(1);  // provider's version
  put32(format);
  return v;
}

ntfs_volume* vol;

inodeptr open(const std::string& path) {
  return inodeptr(ntfs_pathname_to_inode(vol, nullptr, path.c_str()));
}

void mkdir(const std::string& leaf) {
  inodeptr root(ntfs_inode_open(vol, FILE_root));
  ucsname name(leaf);
  ntfs_inode* ni =
      ntfs_create(root.get(), const_cpu_to_le32(0), name.text, uint8_t(name.length), S_IFDIR);
  if (!ni) die("cannot create /" + leaf);
  if (ntfs_inode_close_in_dir(ni, root.get()) != 0) die("cannot write /" + leaf);
}

// Creates folder/leaf and hands it to fill before closing it in its folder.
template <typename F>
void create(const std::string& folder, const std::string& leaf, F&& fill) {
  inodeptr dir = open("/" + folder);
  if (!dir) die("cannot open /" + folder);
  ucsname name(leaf);
  ntfs_inode* ni =
      ntfs_create(dir.get(), const_cpu_to_le32(0), name.text, uint8_t(name.length), S_IFREG);
  if (!ni) die("cannot create " + leaf);
  fill(ni);
  if (ntfs_inode_close_in_dir(ni, dir.get()) != 0) die("cannot write " + leaf);
}

void write(ntfs_inode* ni, ntfschar* name, int length, const bytes& b) {
  attrptr na(ntfs_attr_open(ni, AT_DATA, name, uint32_t(length)));
  if (!na) die("cannot open a stream");
  if (!b.empty() && ntfs_attr_pwrite(na.get(), 0, s64(b.size()), b.data()) != s64(b.size()))
    die("cannot write a stream");
}

void plain(const std::string& leaf, const bytes& data) {
  create("plain", leaf, [&](ntfs_inode* ni) { write(ni, AT_UNNAMED, 0, data); });
}

// A compacted file: the reparse point, the sparse unnamed stream of size bytes, the packed
// stream (none when stream is null).
void compacted(const std::string& leaf, uint64_t size, const bytes& point, const bytes* stream) {
  create("wof", leaf, [&](ntfs_inode* ni) {
    // libntfs-3g opens a sparse attribute only in a file marked sparse.
    ni->flags = FILE_ATTR_FLAGS(ni->flags | FILE_ATTR_SPARSE_FILE);
    if (ntfs_attr_remove(ni, AT_DATA, AT_UNNAMED, 0) != 0) die("cannot remove the unnamed stream");
    if (ntfs_non_resident_attr_record_add(ni, AT_DATA, AT_UNNAMED, 0, 0, 8, ATTR_IS_SPARSE) < 0)
      die("cannot add a sparse unnamed stream");
    {
      attrptr na(ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0));
      if (!na || ntfs_attr_truncate(na.get(), s64(size)) != 0) die("cannot size " + leaf);
    }
    if (stream) {
      ucsname name("WofCompressedData");
      if (ntfs_attr_add(ni, AT_DATA, name.text, uint8_t(name.length), nullptr, 0) != 0)
        die("cannot add WofCompressedData");
      write(ni, name.text, name.length, *stream);
    }
    if (ntfs_attr_add(ni, AT_REPARSE_POINT, AT_UNNAMED, 0, point.data(), s64(point.size())) != 0)
      die("cannot add the reparse point");
    ni->flags = FILE_ATTR_FLAGS(ni->flags | FILE_ATTR_REPARSE_POINT | FILE_ATTR_SPARSE_FILE |
                                FILE_ATTR_ARCHIVE);
    ntfs_inode_mark_dirty(ni);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkwof IMAGE\n");
    return 2;
  }
  ntfs_log_set_handler(ntfs_log_handler_stderr);
  vol = ntfs_mount(argv[1], NTFS_MNT_NONE);
  if (!vol) die(std::string("cannot open ") + argv[1] + " as NTFS");
  mkdir("wof");
  mkdir("plain");

  struct kind {
    const char* name;
    uint32_t format;
    wimlib_compression_type k;
    uint32_t chunk;
    bool randomtail;
  };
  const kind kinds[] = {
      {"xpress4k", 0, WIMLIB_COMPRESSION_TYPE_XPRESS, 4096, false},
      {"xpress8k", 2, WIMLIB_COMPRESSION_TYPE_XPRESS, 8192, false},
      {"xpress16k", 3, WIMLIB_COMPRESSION_TYPE_XPRESS, 16384, true},
      {"lzx", 1, WIMLIB_COMPRESSION_TYPE_LZX, 32768, false},
  };
  for (const kind& k : kinds) {
    const std::string leaf = std::string(k.name) + ".txt";
    bytes data = content(k.name, k.chunk, k.randomtail);
    bytes packed = pack(data, k.k, k.chunk);
    compacted(leaf, data.size(), reparse(2, k.format), &packed);
    plain(leaf, data);
  }

  const std::string raw = "unsupported raw bytes\n";
  bytes unsupported(raw.begin(), raw.end());
  compacted("unsupported.bin", 5000, reparse(2, 7), &unsupported);

  bytes corrupt = content("corrupt", 4096, false);
  const std::string marker = "corrupt neighbour marker";
  std::memcpy(corrupt.data() + 2 * 4096 + 100, marker.data(), marker.size());
  bytes broken = pack(corrupt, WIMLIB_COMPRESSION_TYPE_XPRESS, 4096, 1);
  compacted("corrupt.txt", corrupt.size(), reparse(2, 0), &broken);
  plain("corrupt.txt", corrupt);

  compacted("wim.bin", 3000, reparse(1, 0), nullptr);

  if (ntfs_umount(vol, FALSE) != 0) die("cannot close the image");
  return 0;
}
