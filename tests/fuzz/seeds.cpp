// Writes the seed corpora of the fuzz targets: boot sectors, records, run lists, attribute lists,
// compression units, record sets and the streams of compacted files taken from raw NTFS images,
// frames and bodies marshalled by the RPC writer, and settings files.
//
//   fuzzseeds OUTDIR IMAGE...     (one folder per target under OUTDIR)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/runs.h"
#include "rpc/channel.h"
#include "rpc/searchservice.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

fs::path outdir;
std::set<std::pair<std::string, bytes>> written;  // the same seed once per target

void seed(const std::string& target, const std::string& name, const bytes& b) {
  if (!written.insert({target, b}).second) return;
  fs::create_directories(outdir / target);
  std::ofstream(outdir / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void put64(bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

class image {
 public:
  explicit image(const std::string& path) : in_(path, std::ios::binary) {}
  bool read(uint64_t offset, uint8_t* out, size_t n) {
    in_.clear();
    in_.seekg(std::streamoff(offset));
    return in_.read(reinterpret_cast<char*>(out), std::streamsize(n)) && size_t(in_.gcount()) == n;
  }
  explicit operator bool() const { return bool(in_); }

 private:
  std::ifstream in_;
};

// The bytes of a non-resident value, at most limit of them.
bytes readdata(image& img, const ntfs::ntfsgeometry& g, const ntfs::attributes::attribute& a,
               uint64_t limit) {
  ntfs::runmap runs;
  bytes out;
  if (!ntfs::dataruns(a, runs)) return out;
  uint64_t want = std::min(a.datasize, limit);
  for (const ntfs::run& r : runs) {
    for (uint64_t i = 0; i < r.length && out.size() < want; ++i) {
      bytes cluster(g.clustersize, 0);
      if (!r.sparse() && !img.read((r.lcn + i) * g.clustersize, cluster.data(), cluster.size()))
        return {};
      out.insert(out.end(), cluster.begin(), cluster.end());
    }
  }
  if (out.size() > want) out.resize(want);
  return out;
}

// The stored bytes of each compression unit of a that holds LZNT1 data (allocated clusters,
// then a hole), behind the lznt1 target's mode for a unit of 16 clusters of 4 KiB.
void units(image& img, const ntfs::ntfsgeometry& g, const ntfs::attributes::attribute& a,
           const std::string& name) {
  ntfs::runmap runs;
  if (a.compressionunit == 0 || a.compressionunit > 8 || !ntfs::dataruns(a, runs)) return;
  const uint64_t per = uint64_t{1} << a.compressionunit;
  for (uint64_t vcn = 0, k = 0; vcn < runs.endvcn() && k < 8; vcn += per) {
    bytes stored = {7};
    bool hole = false;
    for (uint64_t c = vcn; c < std::min(vcn + per, runs.endvcn()); ++c) {
      const uint64_t lcn = ntfs::lcnof(runs, c);
      if (lcn == ntfs::run::hole) {
        hole = true;
        continue;
      }
      bytes cluster(g.clustersize);
      if (!img.read(lcn * g.clustersize, cluster.data(), cluster.size())) return;
      stored.insert(stored.end(), cluster.begin(), cluster.end());
    }
    if (hole && stored.size() > 1) seed("lznt1", name + "-" + std::to_string(k++), stored);
  }
}

void fromimage(const std::string& path) {
  std::string tag = fs::path(path).stem().stem().string();
  image img(path);
  bytes boot(512);
  if (!img || !img.read(0, boot.data(), boot.size())) {
    std::fprintf(stderr, "fuzzseeds: cannot read %s\n", path.c_str());
    return;
  }
  seed("boot", tag, boot);
  seed("disk", tag, boot);
  std::optional<ntfs::ntfsgeometry> g = ntfs::parsebootsector(boot);
  if (!g) return;
  const uint32_t rs = g->recordsize, cs = g->clustersize;

  // The $MFT's runs from record 0; records are read where they map (a record that spans
  // clusters is taken to span consecutive ones, as on these images).
  bytes zero(rs);
  if (!img.read(g->mftoffset, zero.data(), rs)) return;
  ntfs::applyfixups(zero);
  std::optional<ntfs::attributes::attribute> data =
      ntfs::attributes::get(zero).find(ntfs::typecode::data, u"");
  ntfs::runmap mftruns;
  if (!data || !ntfs::dataruns(*data, mftruns)) return;

  constexpr uint64_t records = 256;  // the paths target's record numbers are one byte
  bytes everything;
  bytes window;
  auto chunk = [](bytes& to, uint64_t n, const bytes& fixed) {
    size_t used = fixed.size();
    while (used > 0 && fixed[used - 1] == 0) --used;
    to.push_back(uint8_t(n));
    to.push_back(uint8_t(used));
    to.push_back(uint8_t(used >> 8));
    to.insert(to.end(), fixed.begin(), fixed.begin() + long(used));
  };
  bytes root;
  for (uint64_t n = 0; n < records; ++n) {
    uint64_t at = n * rs, lcn = ntfs::lcnof(mftruns, at / cs);
    if (lcn == ntfs::run::hole) break;
    bytes raw(rs);
    if (!img.read(lcn * cs + at % cs, raw.data(), rs)) break;
    ntfs::recordheader h;
    if (!ntfs::header(raw, h) || !h.isfile()) continue;
    char name[64];
    std::snprintf(name, sizeof name, "%s-%03u", tag.c_str(), unsigned(n));
    seed("record", name, raw);

    bytes fixed = raw;
    if (!ntfs::applyfixups(fixed)) continue;
    ntfs::attributemap map = ntfs::attributes::get(fixed);
    int k = 0;
    for (const ntfs::attributes::attribute& a : map) {
      std::string each = std::string(name) + "-" + std::to_string(k++);
      if (a.nonresident) {
        for (uint8_t mode : {0, 1}) {
          bytes r;
          put64(r, a.firstvcn);
          put64(r, a.lastvcn);
          r.push_back(mode);
          r.insert(r.end(), a.runlist.begin(), a.runlist.end());
          seed("runs", each + "-" + std::to_string(mode), r);
        }
        // The same list over a bitmap of every other cluster in use.
        bytes b(1, 32);
        for (int i = 0; i < 32; ++i) b.push_back(0x55);
        b.insert(b.end(), a.runlist.begin(), a.runlist.end());
        seed("bitmap", each, b);
      }
      if (a.type == ntfs::typecode::data && a.nonresident && a.compressed() && a.firstvcn == 0)
        units(img, *g, a, each);
      if (a.type == ntfs::typecode::attributelist)
        seed("attrlist", each,
             a.nonresident ? readdata(img, *g, a, 1 << 16) : bytes(a.value.begin(), a.value.end()));
    }
    // a compacted file: its point and size before its stream, as the wof target takes them
    if (std::optional<ntfs::attributes::attribute> rp = map.find(ntfs::typecode::reparsepoint);
        rp && !rp->nonresident && rp->value.size() >= 24 &&
        ntfs::le::load<uint32_t>(rp->value.data()) == 0x80000017) {
      std::optional<ntfs::attributes::attribute> plain = map.find(ntfs::typecode::data, u"");
      std::optional<ntfs::attributes::attribute> packed =
          map.find(ntfs::typecode::data, u"WofCompressedData");
      if (plain && plain->nonresident && packed && packed->nonresident) {
        const uint32_t provider = ntfs::le::load<uint32_t>(rp->value.data() + 12);
        bytes w{uint8_t(ntfs::le::load<uint32_t>(rp->value.data() + 20)),
                uint8_t(provider == 2 ? 0 : provider << 1 | 1)};
        for (int i = 0; i < 4; ++i) w.push_back(uint8_t(plain->datasize >> (8 * i)));
        bytes stream = readdata(img, *g, *packed, 1 << 20);
        w.insert(w.end(), stream.begin(), stream.end());
        seed("wof", name, w);
      }
    }
    if (n == 0) continue;
    chunk(everything, n, fixed);
    if (n == 5) chunk(root, n, fixed);
    // small sets: the root and sixteen records in a row (their parents, when outside, are lost)
    if (n >= 16) {
      chunk(window, n, fixed);
      if (n % 16 == 15) {
        bytes s = root;
        s.insert(s.end(), window.begin(), window.end());
        seed("paths", tag + "-" + std::to_string(n - 15), s);
        window.clear();
      }
    }
  }
  if (!window.empty()) {
    bytes s = root;
    s.insert(s.end(), window.begin(), window.end());
    seed("paths", tag + "-last", s);
  }
  seed("paths", tag + "-all", everything);
}

// --- RPC -----------------------------------------------------------------------------------------

bytes frame(uint8_t type, uint32_t number, uint32_t sequence, const bytes& body) {
  bytes f(rpc::headersize, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, uint32_t(body.size()));
  f[4] = type;
  put32(8, number);
  put32(12, sequence);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

struct request {
  std::string name;
  uint32_t procedure;
  bytes body;
  bytes codes;  // the reads of the ndr target that decode the body
};

std::vector<request> requests() {
  using namespace searchservice;
  std::vector<request> out;
  ndr::writer w;
  const uint8_t str = 6, uni = 7, l32 = 3, hyp = 5, u32 = 2;
  auto take = [&](std::string name, uint32_t proc, bytes codes) {
    out.push_back(
        {std::move(name), proc, {w.buffer().begin(), w.buffer().end()}, std::move(codes)});
    w.clear();
  };
  w.long32(1);
  take("drives", procdrives, {l32});
  take("syncdrives", procsyncdrives, {});
  w.string(u"C:");
  w.long32(0);
  take("buildindex", procbuildindex, {str, l32});
  w.string(u"C:");
  take("checkdrive", proccheckdrive, {str});
  w.string(u"C:\\Users");
  w.string(u"*.txt");
  w.string(u"nebula");
  w.long32(4);
  take("search", procsearch, {str, str, str, l32});
  w.string(u"C:");
  w.string(u"");
  w.string(u"");
  take("noop4", procnoop4, {str, str, str});
  w.string(u"a");
  w.string(u"b");
  take("noop5", procnoop5, {str, str});
  w.string(u"x");
  w.long32(9);
  take("noop9", procnoop9, {str, l32});
  take("cancel", proccancel, {});
  w.string(u"C:");
  w.hyper(318);
  w.u32(7);
  take("recover", procrecover, {str, hyp, u32});
  w.string(u"C:");
  w.hyper(77);
  take("statfile", procstatfile, {str, hyp});
  {
    // a statfile reply, which the stub target reads under procedure 15
    fileproperties p;
    p.entry = 155;
    p.flags = fileproperties::recordfolder;
    p.names.emplace_back();
    p.names[0].text = u"gone.bin";
    p.names[0].path = u"C:\\deleted\\gone.bin";
    p.names[0].parent = 152 | int64_t(1) << 48;
    p.names[0].space = 1;
    p.streams.emplace_back();
    p.streams[0].size = p.streams[0].allocated = p.streams[0].initialized = 65536;
    p.runs.push_back({0, 16, 11856});
    p.runs.push_back({16, 4, -1});
    p.reused = 250;
    p.problem = u"extension record 148 cannot be read";
    writeproperties(w, p);
    take("statfile-reply", 15, {});
  }
  // bodies that only the ndr target reads: a unique string and the byte arrays of recovery
  w.uniquestring(std::u16string(u"CDE"));
  w.long32(0);
  take("uniquestring", 0, {uni, l32});
  w.uniquestring(std::nullopt);
  take("nullstring", 0, {uni});
  uint8_t piece[] = {'p', 'i', 'e', 'c', 'e'};
  w.conformantvarying(16, piece);
  w.long32(1);
  w.u64(7);
  take("varying", 0, {9, l32, 4});
  w.conformant(piece);
  take("conformant", 0, {8});
  return out;
}

void rpcseeds() {
  bytes bind(searchservice::id.uuid.begin(), searchservice::id.uuid.end());
  bind.push_back(uint8_t(searchservice::id.major));
  bind.push_back(0);
  bind.push_back(uint8_t(searchservice::id.minor));
  bind.push_back(0);
  bytes call = frame(rpc::framebind, 0, 0, bind);
  for (const request& r : requests()) {
    if (r.procedure == 15) {
      bytes stub{15};
      stub.insert(stub.end(), r.body.begin(), r.body.end());
      seed("stub", r.name, stub);
      continue;
    }
    if (r.procedure != 0 || r.name == "drives") {
      bytes f = frame(rpc::framerequest, r.procedure, 0, r.body);
      seed("frame", r.name, f);
      bytes stub{uint8_t(r.procedure)};
      stub.insert(stub.end(), r.body.begin(), r.body.end());
      seed("stub", r.name, stub);
      call.insert(call.end(), f.begin(), f.end());
    }
    bytes n{uint8_t(r.codes.size())};
    n.insert(n.end(), r.codes.begin(), r.codes.end());
    n.insert(n.end(), r.body.begin(), r.body.end());
    seed("ndr", r.name, n);
  }
  bytes ack = frame(rpc::frameack, 0, 512, {});
  call.insert(call.end(), ack.begin(), ack.end());
  seed("frame", "session", call);
  seed("frame", "bind", frame(rpc::framebind, 0, 0, bind));
}

// --- settings ------------------------------------------------------------------------------------

void registryseeds() {
  const char* params =
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n";
  std::vector<std::pair<std::string, std::string>> files = {
      {"service", std::string("Windows Registry Editor Version 5.00\n\n") + params +
                      "\"min\"=dword:00000014\n\"max\"=dword:00000028\n"
                      "\"IndexLocation\"=\"/var/lib/nuvrel/index\"\n\"log to file\"=\"yes\"\n"
                      "\"logfile\"=\"/var/log/nuvrel.log\"\n; Linux only:\n"
                      "\"RuntimeDirectory\"=\"/run/nuvrel\"\n\n"
                      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
                      "\"C:\"=\"/var/lib/nuvrel/sample.ntfs\"\r\n\"E:\"=\"/dev/sdb1\"\r\n"},
      {"types",
       "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\Software\\Nuvrel]\r\n"
       "@=\"default\"\r\n\"esc\"=\"C:\\\\log\\\\a \\\"q\\\".txt\"\r\n"
       "\"bin\"=hex:01,02,ff\r\n\"exp\"=hex(2):79,00,65,00,73,00,00,00\r\n"
       "\"multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
       "\"q\"=hex(b):01,00,00,00,\\\n  00,00,00,00\r\n\"d4\"=hex(4):2a,00,00,00\r\n"},
      {"edits", "REGEDIT4\n\n[K]\n\"a\"=dword:1\n\"a\"=-\n[-K]\n[K2]\n\"b\"=\"x\"\n"},
      {"malformed", "Windows Registry Editor Version 5.00\n[K]\n\"a\"=dword:1\n\"b\"=dword:xyz\n"},
  };
  for (const auto& [name, text] : files) seed("registry", name, bytes(text.begin(), text.end()));
  // the first one again as UTF-16LE with its byte-order mark
  const std::string& t = files[0].second;
  bytes wide{0xFF, 0xFE};
  for (char c : t) {
    wide.push_back(uint8_t(c));
    wide.push_back(0);
  }
  seed("registry", "service-utf16", wide);
}

// --- names as clients show them ------------------------------------------------------------------

void escapedseeds() {
  const std::pair<const char*, std::string> names[] = {
      {"plain", "C:\\Users\\a b.txt"},
      {"newline", "line\nbreak.txt"},
      {"c1",
       "a\xC2\x9B"
       "2Jb"},
      {"bidi", "cod\xE2\x80\xAEtxt.exe"},
      {"quote", "it's\x01"},
      // UTF-16 units: "a", a lone high surrogate, U+202E
      {"utf16", std::string("a\0\x00\xD8\x2E\x20", 6)},
  };
  for (const auto& [name, text] : names) seed("escaped", name, bytes(text.begin(), text.end()));
}

}  // namespace

// Disks: MBR tables with a primary, an extended and a chain of logical partitions (their
// records where partitioning tools put them), a BitLocker boot sector and the heads of the
// image formats. GPT seeds come from the fuzzer's own mutations of these (its CRCs mostly
// refuse them; libblkid is fuzzed by its own project).
void diskseeds() {
  auto entry = [](bytes& b, size_t at, uint8_t type, uint32_t start, uint32_t count) {
    b[at + 4] = type;
    for (int i = 0; i < 4; ++i) {
      b[at + 8 + i] = uint8_t(start >> (8 * i));
      b[at + 12 + i] = uint8_t(count >> (8 * i));
    }
  };
  bytes mbr(64 * 512, 0);
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  entry(mbr, 446, 0x07, 2, 8);
  entry(mbr, 462, 0x05, 16, 40);
  // The extended partition's records: a logical partition, then a link to the next record.
  for (uint32_t ebr : {16u, 32u}) {
    size_t at = size_t(ebr) * 512;
    mbr[at + 510] = 0x55;
    mbr[at + 511] = 0xaa;
    entry(mbr, at + 446, 0x07, 2, 8);
    if (ebr == 16) entry(mbr, at + 462, 0x05, 16, 16);
  }
  seed("disk", "mbr-logical", mbr);
  bytes bitlocker(512, 0);
  std::memcpy(bitlocker.data() + 3, "-FVE-FS-", 8);
  seed("disk", "bitlocker", bitlocker);
  for (const char* head :
       {"QFI\xfb\0\0\0\3", "vhdxfile", "conectix", "KDMV", "EVF\x09\x0d\x0a\xff"}) {
    bytes b(1024, 0);
    std::memcpy(b.data(), head, std::strlen(head));
    seed("disk", std::string("format-") + std::to_string(b[0]), b);
  }
}

// zlib: a chunk as an E01 image holds it (512 bytes of record-like text, zlib level 6, behind
// mode 0: a limit of 512), and text for the stored-block round trip.
void zlibseeds() {
  seed("zlib", "chunk", {0x00, 0x78, 0x9c, 0x73, 0xf3, 0xf4, 0x71, 0x35, 0x60, 0x60, 0x66, 0x50,
                         0x28, 0x4a, 0x4d, 0xce, 0x2f, 0x4a, 0x51, 0x28, 0x49, 0xad, 0x28, 0x51,
                         0x70, 0x1b, 0x15, 0x1c, 0x29, 0x82, 0x00, 0x01, 0x09, 0x90, 0x7c});
  bytes text = {0x80};
  for (const char* t = "FILE0 record text "; *t; ++t) text.push_back(uint8_t(*t));
  seed("zlib", "text", text);
}

// vhdx: the structures of a differencing VHDX as the vhdx target lays them out: a header, a
// region table pointing the block table at 0x200000 and the metadata after it, whose file
// parameters (blocks of 32 MiB) and sector size (512) lie after its table.
void vhdxseeds() {
  auto put = [](bytes& b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  auto guid = [](bytes& b, size_t at, const char* g) { std::memcpy(b.data() + at, g, 16); };
  bytes b(4096 + 512 + 4096 + 65536 + 64, 0);
  std::memcpy(b.data(), "head", 4);
  put(b, 8, 1, 8);
  const size_t r = 4096;
  std::memcpy(b.data() + r, "regi", 4);
  put(b, r + 8, 2, 4);
  guid(b, r + 16, "\x66\x77\xc2\x2d\x23\xf6\x00\x42\x9d\x64\x11\x5e\x9b\xfd\x4a\x08");
  put(b, r + 32, 0x200000, 8);
  put(b, r + 40, 4096, 4);
  guid(b, r + 48, "\x06\xa2\x7c\x8b\x90\x47\x9a\x4b\xb8\xfe\x57\x5f\x05\x0f\x88\x6e");
  put(b, r + 64, 0x201000, 8);
  put(b, r + 72, 65536, 4);
  const size_t m = r + 512 + 4096;  // the metadata, at 0x201000 of the file
  std::memcpy(b.data() + m, "metadata", 8);
  put(b, m + 10, 2, 2);
  guid(b, m + 32, "\x37\x67\xa1\xca\x36\xfa\x43\x4d\xb3\xb6\x33\xf0\xaa\x44\xe7\x6b");
  put(b, m + 48, 65536, 4);
  put(b, m + 52, 8, 4);
  guid(b, m + 64, "\x1d\xbf\x41\x81\x6f\xa9\x09\x47\xba\x47\xf2\x33\xa8\xfa\xab\x5f");
  put(b, m + 80, 65544, 4);
  put(b, m + 84, 4, 4);
  put(b, m + 65536, 32u << 20, 4);
  put(b, m + 65536 + 4, 2, 4);  // HasParent
  put(b, m + 65544, 512, 4);
  put(b, r + 512, 0, 8);  // block 0 not present
  put(b, r + 512 + 8, (3u << 20) | 6, 8);
  seed("vhdx", "differencing", b);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzzseeds OUTDIR IMAGE...\n");
    return 2;
  }
  outdir = argv[1];
  for (int i = 2; i < argc; ++i) fromimage(argv[i]);
  rpcseeds();
  registryseeds();
  escapedseeds();
  diskseeds();
  zlibseeds();
  vhdxseeds();
  return 0;
}
