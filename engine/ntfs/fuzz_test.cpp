// Seeded random and mutated inputs through every decoder. Run under ASan/UBSan: each input sits
// in a heap block of exactly its size, so a read one byte past it is caught, and every span a
// decoder hands out is checked to lie inside the part it came from.
#include <gtest/gtest.h>

#include <random>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/fixture_test.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/runs.h"

namespace ntfs {

namespace {

using fixture::bytes;

// An empty part passes wherever it points, null included, because nothing can be read through it.
// A part that ends exactly at the end of whole is inside.
bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The LCN of vcn by walking every run: the reference for lcnof's binary search.
uint64_t slowlcn(const runmap& m, uint64_t vcn) {
  for (const ntfs::run& r : m)
    if (vcn >= r.vcn && vcn - r.vcn < r.length) {
      // A run at VCN 10 with length 4 and LCN 100 maps VCN 12 to 102; VCN 14 is already past it. A
      // VCN that no run covers gives hole, the same as a sparse one.
      return r.sparse() ? ntfs::run::hole : r.lcn + vcn - r.vcn;
    }
  return ntfs::run::hole;
}

// The rules of a decoded map: runs follow each other without gaps or overlaps, none is empty, and
// neither VCNs nor LCNs end beyond 2^63, so adding a length cannot wrap.
void checkruns(const runmap& m, std::mt19937_64& rng) {
  uint64_t vcn = m.firstvcn();
  for (const ntfs::run& r : m) {
    ASSERT_EQ(r.vcn, vcn);
    ASSERT_GT(r.length, 0u);
    ASSERT_LE(r.length, (uint64_t{1} << 63) - r.vcn);
    if (!r.sparse()) {
      ASSERT_LE(r.lcn, (uint64_t{1} << 63) - r.length);
    }
    vcn += r.length;
  }
  ASSERT_EQ(m.endvcn(), vcn);
  for (int i = 0; i < 8; ++i) {
    // The + 2 lets probes reach the end and one past it: a map over VCNs 0 to 31 is probed from 0
    // to 33. It also keeps the divisor above zero for an empty map.
    uint64_t probe = m.firstvcn() + rng() % (m.endvcn() - m.firstvcn() + 2);
    if (i == 0 && !m.empty()) probe = m.begin()->vcn;
    ASSERT_EQ(lcnof(m, probe), slowlcn(m, probe)) << probe;
  }
}

// How far inputs got, so that a fuzz run that only ever meets refusals shows up.
struct reach {
  int attributes = 0;
  int runs = 0;
  int names = 0;
};

// Runs every decoder over one record and checks what they hand out.
void exercise(std::span<uint8_t> record, std::mt19937_64& rng, reach& seen) {
  recordheader h;
  // The outcomes of header and applyfixups are not looked at: the attribute walk has to cope with
  // records they refuse as well. The fixups change the record in place, so they come before the
  // map, whose spans point into it.
  ntfs::header(record, h);
  applyfixups(record);
  std::span<const uint8_t> r = record;
  attributemap m = attributes::get(r);
  size_t n = 0;
  // Declared outside the loop so that its storage is used again from one attribute to the next.
  runmap runs;
  for (const attributes::attribute& a : m) {
    ++n;
    ASSERT_TRUE(inside(a.bytes, r));
    ASSERT_EQ(a.bytes.size(), a.length);
    ASSERT_TRUE(inside(a.name, a.bytes));
    ASSERT_TRUE(inside(a.value, a.bytes));
    ASSERT_TRUE(inside(a.runlist, a.bytes));
    if (a.nonresident) {
      if (ntfs::dataruns(a, runs)) {
        checkruns(runs, rng);
        ++seen.runs;
      }
      // After a successful decode this offers the same extent a second time, as a continuation
      // that does not follow on. Whether it is taken is not asserted; it only has to be handled
      // without a bad access.
      if (!runs.empty()) ntfs::appendruns(a, runs);
    } else if (a.type == typecode::filename) {
      names::filename f;
      if (names::decode(a.value, f)) {
        ASSERT_TRUE(inside(f.name, a.value));
        std::u16string t = f.text();
        // The text must have as many UTF-16 units as the name claims, whatever units a mutation
        // left in it.
        ASSERT_EQ(t.size(), f.length());
      }
    } else if (a.type == typecode::standardinformation) {
      standardinfo s;
      standard::decode(a.value, s);
    } else if (a.type == typecode::attributelist) {
      ntfs::cursor c(a.value);
      listentry e;
      while (attributelist::next(c, e)) ASSERT_TRUE(inside(e.name, a.value));
    }
  }
  // Walking the map and asking for its size must agree, even when the record is cut or its lengths
  // are damaged.
  ASSERT_EQ(n, m.size());
  seen.attributes += int(n);
  names::filename f;
  if (names::choose(m, f)) {
    ASSERT_TRUE(inside(f.name, r));
    ++seen.names;
  }
  if (names::longest(m, f)) {
    ASSERT_TRUE(inside(f.name, r));
  }
  // Only run for their memory accesses; mutated records give no expected answer.
  m.find(typecode::data, u"");
  m.find(typecode::data, u"$Bad");
}

// Whole records for mutate to damage, each leading to other decoders: names with resident and
// non-resident data, attribute lists in both forms, a larger directory record with a named stream,
// and a zeroed block with no signature.
std::vector<bytes> seeds() {
  std::vector<bytes> out;
  {
    fixture::record r;
    bytes si(0x48, 0x11);
    r.resident(typecode::standardinformation, si);
    r.resident(typecode::filename, fixture::filenamevalue(5, u"PROGRA~1", 2, 100));
    r.resident(typecode::filename, fixture::filenamevalue(5, u"Program Files", 1, 100));
    r.nonresident(typecode::data, 0, 0x2F,
                  {0x21, 0x10, 0x00, 0x01, 0x01, 0x10, 0x11, 0x10, 0xF0, 0x00}, 0x30000);
    r.resident(typecode::data, bytes{1, 2, 3}, u"ads");
    out.push_back(r.finish());
  }
  {
    fixture::record r;
    bytes list;
    for (uint32_t t : {0x10u, 0x30u, 0x80u, 0x80u}) {
      bytes e = fixture::listentryvalue(t, ntfs::reference(100 + t, 1), 0, t == 0x80 ? u"s" : u"");
      list.insert(list.end(), e.begin(), e.end());
    }
    r.resident(typecode::attributelist, list);
    r.resident(typecode::filename, fixture::filenamevalue(5, u"many-links", 3));
    r.nonresident(typecode::attributelist, 0, 0, {0x11, 0x01, 0x40, 0x00}, 0x400);
    out.push_back(r.finish(0xBEEF));
  }
  {
    fixture::record r(4096, layout::record::inuse | layout::record::directory);
    r.resident(typecode::filename, fixture::filenamevalue(5, u".", 3));
    r.nonresident(typecode::data, 0, 0xFFFF, {0x03, 0x00, 0x00, 0x01, 0x00}, 0x10000000, u"$Bad");
    out.push_back(r.finish(7));
  }
  out.push_back(bytes(1024, 0));
  return out;
}

// Makes one to six edits and keeps the size. A 2- or 4-byte write that would cross the end is
// skipped, so the fixture itself never writes outside the buffer.
void mutate(bytes& b, std::mt19937_64& rng) {
  static const uint32_t interesting[] = {0,    1,    2,      7,          8,          0x18,
                                         0x40, 0x48, 0x1FE,  0x200,      0x3FF,      0x400,
                                         0x7F, 0x80, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  int edits = 1 + int(rng() % 6);
  for (int i = 0; i < edits && !b.empty(); ++i) {
    size_t at = rng() % b.size();
    switch (rng() % 5) {
      case 0:
        b[at] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        b[at] = uint8_t(rng());
        break;
      case 2:
        // The 18 here and below, and the 9 for fields, are the tables' element counts and must
        // change with them.
        if (at + 2 <= b.size()) fixture::put16(b, at, uint16_t(interesting[rng() % 18]));
        break;
      case 3:
        if (at + 4 <= b.size()) fixture::put32(b, at, interesting[rng() % 18]);
        break;
      case 4: {  // lengths and offsets of headers are the likeliest targets
        static const size_t fields[] = {0x04, 0x14, 0x3C, 0x40, 0x48, 0x4C, 0x50, 0x54, 0x58};
        size_t f = fields[rng() % 9];
        if (f + 2 <= b.size()) fixture::put16(b, f, uint16_t(interesting[rng() % 18]));
        break;
      }
    }
  }
}

TEST(fuzz, MutatedRecords) {
  // The fixed seed makes each run the same, so the iteration number printed on failure is enough
  // to get the input back.
  std::mt19937_64 rng(20240601);
  std::vector<bytes> base = seeds();
  reach seen;
  for (int i = 0; i < 30000; ++i) {
    bytes b = base[rng() % base.size()];
    mutate(b, rng);
    // now and then a record cut short, in a block of exactly its size
    if (rng() % 8 == 0) b.resize(rng() % (b.size() + 1));
    // resize down leaves the old capacity allocated, where an overread could go unseen; a fresh
    // copy gets a block of just the bytes it holds.
    bytes exact(b.begin(), b.end());
    exercise(exact, rng, seen);
    // A failed ASSERT inside exercise or checkruns only leaves that function, so the loop has to
    // ask and stop by itself.
    if (HasFatalFailure()) {
      ADD_FAILURE() << "iteration " << i;
      return;
    }
  }
  // Floors, not exact counts: more than one attribute per input on average, with enough run lists
  // and names decoded to show that the mutations do not stop everything at the header.
  EXPECT_GT(seen.attributes, 30000);
  EXPECT_GT(seen.runs, 5000);
  EXPECT_GT(seen.names, 10000);
}

TEST(fuzz, RandomRecords) {
  std::mt19937_64 rng(77);
  reach seen;
  for (int i = 0; i < 5000; ++i) {
    // About half are 1,024 bytes, the others 0 to 1,099. The size is set once and never cut, so no
    // second copy is needed here.
    bytes b(rng() % 2 ? 1024 : rng() % 1100);
    for (auto& x : b) x = uint8_t(rng());
    // a valid-looking start so the walk gets going
    if (b.size() >= 0x40 && rng() % 2) {
      fixture::put16(b, layout::record::attributeoffset, 0x38);
      fixture::put16(b, layout::record::usaoffset, 0x30);
    }
    exercise(b, rng, seen);
    if (HasFatalFailure()) return;
  }
}

// Runs encoded by a plain encoder (smallest field widths) decode back to themselves.
TEST(fuzz, RunListsRoundTrip) {
  std::mt19937_64 rng(5);
  // Fewest bytes that hold the value. Unsigned, 255 takes 1 and 256 takes 2; signed, -128 and 127
  // take 1 but 128 takes 2, since the top bit is the sign. Stopping at 8 keeps the shifts below
  // 64.
  auto width = [](uint64_t v, bool sign) {
    unsigned n = 1;
    if (sign) {
      while (n < 8 && (int64_t(v) < -(int64_t(1) << (8 * n - 1)) ||
                       int64_t(v) >= (int64_t(1) << (8 * n - 1))))
        ++n;
    } else {
      while (n < 8 && v >> (8 * n)) ++n;
    }
    return n;
  };
  for (int i = 0; i < 20000; ++i) {
    std::vector<ntfs::run> want;
    bytes list;
    uint64_t vcn = rng() % 4 ? 0 : rng() % 100000, first = vcn;
    int64_t lcn = 0;
    int count = int(rng() % 12);
    for (int k = 0; k < count; ++k) {
      // Two lengths in three are 1 to 300; the others spread over magnitudes up to 2^39, so that
      // wide length fields occur too.
      uint64_t length = 1 + (rng() % 3 ? rng() % 300 : rng() % (uint64_t{1} << (rng() % 40)));
      unsigned lw = width(length, false);
      if (rng() % 5 == 0) {
        // A sparse run has no offset field, so the header's high half is zero. lcn stays as it
        // was: the next delta counts from the last run that has clusters.
        list.push_back(uint8_t(lw));
        for (unsigned j = 0; j < lw; ++j) list.push_back(uint8_t(length >> (8 * j)));
        want.push_back({vcn, length, ntfs::run::hole});
      } else {
        int64_t next = int64_t(rng() % (uint64_t{1} << (rng() % 44)));
        // Offsets are relative to the previous allocated run: going from LCN 100 to 60 stores -40,
        // which fits one signed byte. With a one-byte length the header is then 0x11.
        int64_t delta = next - lcn;
        unsigned ow = width(uint64_t(delta), true);
        list.push_back(uint8_t(lw | ow << 4));
        for (unsigned j = 0; j < lw; ++j) list.push_back(uint8_t(length >> (8 * j)));
        for (unsigned j = 0; j < ow; ++j) list.push_back(uint8_t(uint64_t(delta) >> (8 * j)));
        want.push_back({vcn, length, uint64_t(next)});
        lcn = next;
      }
      vcn += length;
    }
    bool terminate = rng() % 2;
    // A list may also stop at the end of its bytes, so the end byte is left out about half the
    // time. An empty list always gets one.
    if (terminate || want.empty()) list.push_back(0);
    bytes exact(list.begin(), list.end());
    runmap m;
    // The third argument is the last VCN, inclusive. With no runs and a start of 0, vcn - 1 wraps
    // to all ones, and the decoder has to accept that as an empty extent.
    ASSERT_TRUE(ntfs::decoderuns(exact, first, vcn - 1, m)) << i;
    ASSERT_EQ(std::vector<ntfs::run>(m.begin(), m.end()), want) << i;
    checkruns(m, rng);
    // the same list with any byte changed or cut never crashes and keeps the invariants
    if (!exact.empty()) {
      bytes bent = exact;
      bent[rng() % bent.size()] = uint8_t(rng());
      bent.resize(rng() % (bent.size() + 1));
      bytes fit(bent.begin(), bent.end());
      // A refusal is fine here; only a map the decoder accepts must keep the rules. The last VCN
      // is random about half the time, so it often disagrees with the runs.
      if (ntfs::decoderuns(fit, first, rng() % 2 ? vcn - 1 : rng(), m)) checkruns(m, rng);
    }
    if (HasFatalFailure()) return;
  }
}

TEST(fuzz, BootSectors) {
  std::mt19937_64 rng(99);
  bytes base = fixture::bootsector(fixture::bootfields{});
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    bytes b = base;
    // Three writes between 0x0B and 0x4F, where the geometry fields lie; the same byte may be hit
    // twice.
    for (int k = 0; k < 3; ++k) b[0x0B + rng() % (0x50 - 0x0B)] = uint8_t(rng());
    if (rng() % 8 == 0) b.resize(rng() % 0x60);
    bytes exact(b.begin(), b.end());
    auto g = parsebootsector(exact);
    if (!g) continue;
    ++accepted;
    ASSERT_TRUE(std::has_single_bit(g->bytespersector));
    ASSERT_TRUE(std::has_single_bit(g->clustersize));
    ASSERT_LE(g->clustersize, ntfsmaxcluster);
    ASSERT_EQ(g->clustersize, g->bytespersector * g->sectorspercluster);
    ASSERT_EQ(g->recordsize % g->bytespersector, 0u);
    ASSERT_EQ(g->recordsize % 512, 0u);
    ASSERT_LT(g->mftlcn, g->totalclusters);
    ASSERT_EQ(g->mftoffset, g->mftlcn * g->clustersize);
    // Checked in sectors as well as in clusters, so that the $MFT's start also lies within the
    // sector count the boot sector gives.
    ASSERT_LT(g->mftoffset / g->bytespersector, g->totalsectors);
  }
  // Without at least one accepted sector, none of the checks above would have run.
  EXPECT_GT(accepted, 0);
}

}  // namespace

}  // namespace ntfs
