#!/usr/bin/env python3
"""Helper of tools/mkimage: patterned file contents and the post-unmount pass over an image.

  imagetool.py fill PATH TAG SIZE [BLOCK]
      Writes SIZE bytes to PATH: blocks of BLOCK bytes (default 4096), each starting with a line
      naming TAG and the block number, padded with a repeat of TAG. Every block differs, so a
      reader that puts clusters in the wrong order is caught, yet the image compresses well.

  imagetool.py scatter PATH TAG COUNT BLOCK
      Writes COUNT patterned blocks of BLOCK bytes to PATH, block i at offset 2 * i * BLOCK, so
      that data and holes alternate: a sparse file whose run list is long enough to spill into
      extension records.

  imagetool.py text PATH TAG SIZE [NEEDLE OFFSET]
      Writes SIZE bytes of numbered text lines naming TAG (compresses well), with NEEDLE written
      over the bytes from OFFSET when given (a text placed across a compression-unit boundary).

  imagetool.py noise PATH SEED SIZE
      Writes SIZE bytes that look random (SHA-256 of SEED and a counter): data that does not
      compress, the same on every run.

  imagetool.py sample DIR
      Writes the demo volume's tree into DIR (the mounted image): a few hundred files of a
      plausible home computer, then deletes a few dozen of them. The word "nebula" occurs in a
      handful of text files; the deleted Users/alice/Documents/Secret recipe.txt keeps its
      content for a recovery demonstration.

  imagetool.py beyond IMAGE RECORD
      Moves the second half of the clusters of RECORD's unnamed $DATA beyond the end of the
      volume (a run list a damaged or hostile volume may hold); the first half stays readable.

  imagetool.py encrypt IMAGE RECORD standard|data
      Marks RECORD encrypted, its bytes unchanged: the file attribute 0x4000 of its
      $STANDARD_INFORMATION, or the encrypted flag of its unnamed $DATA header.

  imagetool.py finish IMAGE SERIAL [OLD=NEW ...]
      Works on the unmounted image, in place:
      - sets the volume serial (boot sector and its backup) to SERIAL (hex);
      - makes every time stamp depend only on what the maker set with touch: each record's
        $STANDARD_INFORMATION modification time is copied into its other times, into its
        $FILE_NAME attributes and into the index entries naming it; system records get the
        fixed time mkntfs -T uses. The same commands then give the same image byte for byte;
      - renames: every $FILE_NAME (in records and in index entries) whose name is OLD becomes
        NEW. NEW must have the same length in UTF-16 units. This gives names Linux cannot create
        ("..", ".", names with "/", names longer than 255 bytes in UTF-8).
      The unused tail of every record and index block is zeroed (stale copies of old times and
      names lie there), and so are index blocks a folder's $I30 bitmap marks free. Update-sequence fixups are undone before and redone after each change, so every patched
      record stays valid. The first records of the MFT are copied to $MFTMirr again at the end.

  imagetool.py hole IMAGE RECORD CLUSTERS
      Makes the unnamed non-resident $DATA of RECORD one hole of CLUSTERS clusters, with data,
      initialized and allocated sizes to match: a sparse file of any size, for tests of what a
      reader does with one (the terminator is left out when the run fills the run list's room;
      the last VCN ends the list then).
"""

import hashlib
import os
import random
import struct
import sys
import zlib
from datetime import datetime, timezone

EPOCH_1970 = 116444736000000000  # the time mkntfs -T writes, as a FILETIME
FIRST_USER_RECORD = 64

SI, ATTRIBUTE_LIST, FILE_NAME, DATA, INDEX_ROOT = 0x10, 0x20, 0x30, 0x80, 0x90
INDEX_ALLOCATION, BITMAP = 0xA0, 0xB0


def fill(path, tag, size, block=4096):
    pad = (tag + " ").encode()
    with open(path, "wb") as f:
        written, n = 0, 0
        while written < size:
            head = f"{tag} block {n:08d}\n".encode()
            body = head + pad * ((block - len(head)) // len(pad) + 1)
            body = body[:block - 1] + b"\n"
            body = body[: size - written]
            f.write(body)
            written += len(body)
            n += 1


def scatter(path, tag, count, block):
    with open(path, "wb") as f:
        for i in range(count):
            head = f"{tag} piece {i:06d}\n".encode()
            body = (head + (tag + " ").encode() * (block // (len(tag) + 1) + 1))[:block - 1]
            f.seek(2 * i * block)
            f.write(body + b"\n")


def text(path, tag, size, needle="", at=0):
    words = "the quick brown fox jumps over the lazy dog while compressed units go by".split()
    out, n = bytearray(), 0
    while len(out) < size:
        out += f"{tag} line {n:07d}: {' '.join(words[n % 7:n % 7 + 6])}\n".encode()
        n += 1
    del out[size:]
    if needle:
        out[at:at + len(needle)] = needle.encode()
    with open(path, "wb") as f:
        f.write(out)


def noise(path, seed, size):
    out, n = bytearray(), 0
    while len(out) < size:
        out += hashlib.sha256(f"{seed} {n}".encode()).digest()
        n += 1
    with open(path, "wb") as f:
        f.write(out[:size])


class volume:
    def __init__(self, path):
        self.f = open(path, "r+b")
        boot = self.read(0, 512)
        if boot[3:11] != b"NTFS    ":
            sys.exit(f"imagetool: {path} is not an NTFS image")
        self.sector = struct.unpack_from("<H", boot, 0x0B)[0]
        spc = boot[0x0D]
        spc = 1 << (256 - spc) if spc > 0x80 else spc
        self.cluster = self.sector * spc
        self.total_sectors = struct.unpack_from("<Q", boot, 0x28)[0]
        self.mft_lcn = struct.unpack_from("<Q", boot, 0x30)[0]
        self.mirr_lcn = struct.unpack_from("<Q", boot, 0x38)[0]
        self.record_size = self.unit_size(struct.unpack_from("<b", boot, 0x40)[0])
        self.index_size = self.unit_size(struct.unpack_from("<b", boot, 0x44)[0])
        first = self.read(self.mft_lcn * self.cluster, self.record_size)
        rec = self.unfix(first)
        if rec is None:
            sys.exit("imagetool: record 0 of the MFT is damaged")
        self.mft_runs = None
        for a in attributes(rec):
            if a["type"] == DATA and a["nonresident"] and a["name"] == "":
                self.mft_runs = a["runs"]
        if not self.mft_runs:
            sys.exit("imagetool: no $DATA runs in record 0")

    def unit_size(self, v):
        return 1 << -v if v < 0 else v * self.cluster

    def read(self, off, n):
        self.f.seek(off)
        return self.f.read(n)

    def write(self, off, data):
        self.f.seek(off)
        self.f.write(data)

    def record_offsets(self):
        """(record number, byte offset) of every record the MFT's runs hold."""
        number = 0
        for lcn, count in self.mft_runs:
            if lcn is None:
                continue
            start = lcn * self.cluster
            length = count * self.cluster
            for off in range(0, length - self.record_size + 1, self.record_size):
                yield number, start + off
                number += 1

    def unfix(self, data):
        """The block with its update-sequence fixups undone, or None if they do not check out."""
        usa_ofs, usa_count = struct.unpack_from("<HH", data, 4)
        if usa_count == 0 or usa_ofs + 2 * usa_count > len(data):
            return None
        if (usa_count - 1) * self.sector > len(data):
            return None
        b = bytearray(data)
        usn = b[usa_ofs:usa_ofs + 2]
        for i in range(1, usa_count):
            end = i * self.sector
            if b[end - 2:end] != usn:
                return None
            b[end - 2:end] = b[usa_ofs + 2 * i:usa_ofs + 2 * i + 2]
        return b

    def refix(self, b):
        """Redoes the fixups of a block undone by unfix, keeping its update sequence number."""
        usa_ofs, usa_count = struct.unpack_from("<HH", b, 4)
        usn = b[usa_ofs:usa_ofs + 2]
        for i in range(1, usa_count):
            end = i * self.sector
            b[usa_ofs + 2 * i:usa_ofs + 2 * i + 2] = b[end - 2:end]
            b[end - 2:end] = usn
        return bytes(b)


def runlist(b, off, end):
    runs, lcn = [], 0
    while off < end and b[off] != 0:
        h = b[off]
        nl, no = h & 0x0F, h >> 4
        count = int.from_bytes(b[off + 1:off + 1 + nl], "little")
        if no:
            lcn += int.from_bytes(b[off + 1 + nl:off + 1 + nl + no], "little", signed=True)
            runs.append((lcn, count))
        else:
            runs.append((None, count))
        off += 1 + nl + no
    return runs


def attributes(b):
    off = struct.unpack_from("<H", b, 0x14)[0]
    used = min(struct.unpack_from("<I", b, 0x18)[0], len(b))
    while off + 16 <= used:
        atype, alen = struct.unpack_from("<II", b, off)
        if atype == 0xFFFFFFFF or alen < 16 or off + alen > used:
            return
        nonres, nlen, noff = b[off + 8], b[off + 9], struct.unpack_from("<H", b, off + 10)[0]
        name = b[off + noff:off + noff + 2 * nlen].decode("utf-16-le", "replace")
        a = {"type": atype, "offset": off, "nonresident": nonres, "name": name}
        if nonres:
            roff = struct.unpack_from("<H", b, off + 0x20)[0]
            a["runs"] = runlist(b, off + roff, off + alen)
            a["size"] = struct.unpack_from("<Q", b, off + 0x30)[0]
            a["vcn"] = struct.unpack_from("<Q", b, off + 0x10)[0]
        else:
            vlen, voff = struct.unpack_from("<IH", b, off + 0x10)
            if voff + vlen > alen:
                return
            a["value"] = off + voff
            a["value_length"] = vlen
        yield a
        off += alen


def clear_slack(b, used):
    """Zeroes a block past its bytes in use: what lies there is stale and differs between runs
    (old times, and old names a rename would otherwise leave behind)."""
    if used < len(b):
        b[used:] = bytes(len(b) - used)


def wipe_free_index_blocks(v, records):
    """Zeroes the index blocks of folders in use that their $I30 bitmap marks free. ntfs-3g
    leaves the last entries in a block it frees, and fls lists names found there as in use."""
    folders = {}  # base record -> {"runs": [(vcn, runs)], "bitmap": bytes, "inuse": bool}
    for number, off, b in records:
        base = struct.unpack_from("<Q", b, 0x20)[0] & 0xFFFFFFFFFFFF
        inuse = bool(struct.unpack_from("<H", b, 0x16)[0] & 1)
        if base and not inuse:
            continue
        f = folders.setdefault(base if base else number,
                               {"runs": [], "bitmap": None, "inuse": False})
        if not base:
            f["inuse"] = inuse
        for a in attributes(b):
            if a["name"] != "$I30":
                continue
            if a["type"] == INDEX_ALLOCATION and a["nonresident"]:
                f["runs"].append((a["vcn"], a["runs"]))
            elif a["type"] == BITMAP and not a["nonresident"]:
                f["bitmap"] = bytes(b[a["value"]:a["value"] + a["value_length"]])
            elif a["type"] == BITMAP and a["vcn"] == 0:
                data = b"".join(v.read(lcn * v.cluster, n * v.cluster)
                                for lcn, n in a["runs"] if lcn is not None)
                f["bitmap"] = data[:a["size"]]
    for f in folders.values():
        if not f["inuse"] or not f["runs"] or f["bitmap"] is None:
            continue
        clusters = []  # the allocation's clusters in VCN order (None for a hole)
        for _, runs in sorted(f["runs"]):
            for lcn, n in runs:
                clusters += [None] * n if lcn is None else list(range(lcn, lcn + n))
        blocks = len(clusters) * v.cluster // v.index_size
        for k in range(blocks):
            if f["bitmap"][k // 8:k // 8 + 1] and f["bitmap"][k // 8] >> (k % 8) & 1:
                continue
            start = k * v.index_size
            for pos in range(start, start + v.index_size, min(v.cluster, v.index_size)):
                lcn = clusters[pos // v.cluster]
                if lcn is not None:
                    piece = min(v.cluster, v.index_size)
                    v.write(lcn * v.cluster + pos % v.cluster, bytes(piece))


def set_times(b, at, times):
    for i, t in enumerate(times):
        struct.pack_into("<Q", b, at + 8 * i, t)


def filename_rename(b, value, renames):
    """Applies the renames to the $FILE_NAME value at offset value; the old name or None."""
    nlen = b[value + 0x40]
    name = b[value + 0x42:value + 0x42 + 2 * nlen].decode("utf-16-le", "surrogatepass")
    new = renames.get(name)
    if new is None:
        return None
    enc = new.encode("utf-16-le", "surrogatepass")
    b[value + 0x42:value + 0x42 + len(enc)] = enc
    return name


def walk_index_entries(b, header, limit, visit):
    """Calls visit(entry offset, file reference, key offset) for each entry of an index node."""
    first, used = struct.unpack_from("<II", b, header)
    off, end = header + first, min(header + used, limit)
    while off + 16 <= end:
        ref, elen, klen, flags = struct.unpack_from("<QHHH", b, off)
        if elen < 16 or off + elen > end:
            return
        if flags & 2:
            return
        if klen >= 0x42:
            visit(off, ref & 0xFFFFFFFFFFFF, off + 16)
        off += elen


def finish(image, serial, renames):
    v = volume(image)

    # Serial: the boot sector and the backup mkntfs puts at the volume's end.
    boot = v.read(0, v.sector)
    backup_off = v.total_sectors * v.sector
    backup = v.read(backup_off, v.sector)
    sbytes = struct.pack("<Q", serial)
    v.write(0x48, sbytes)
    if backup == boot:
        v.write(backup_off + 0x48, sbytes)

    # Pass 1: each record's modification time.
    mtimes = {}
    records = []
    for number, off in v.record_offsets():
        raw = v.read(off, v.record_size)
        if raw[:4] != b"FILE":
            continue
        b = v.unfix(raw)
        if b is None:
            continue
        records.append((number, off, b))
        base = struct.unpack_from("<Q", b, 0x20)[0] & 0xFFFFFFFFFFFF
        if base:
            continue
        if number < FIRST_USER_RECORD and number != 5:
            mtimes[number] = EPOCH_1970
            continue
        for a in attributes(b):
            if a["type"] == SI and not a["nonresident"] and a["value_length"] >= 0x20:
                mtimes[number] = struct.unpack_from("<Q", b, a["value"] + 8)[0]

    def index_visit(b, renamed):
        def visit(entry, ref, key):
            t = mtimes.get(ref)
            if t is not None:
                set_times(b, key + 8, [t] * 4)
            old = filename_rename(b, key, renames)
            if old is not None:
                renamed.add(old)
        return visit

    # Pass 2: records (extension records take their base record's time).
    renamed = set()
    for number, off, b in records:
        base = struct.unpack_from("<Q", b, 0x20)[0] & 0xFFFFFFFFFFFF
        t = mtimes.get(base if base else number)
        for a in attributes(b):
            if a["nonresident"]:
                continue
            val = a["value"]
            if t is not None and a["type"] == SI and a["value_length"] >= 0x20:
                set_times(b, val, [t] * 4)
            elif a["type"] == FILE_NAME and a["value_length"] >= 0x42:
                if t is not None:
                    set_times(b, val + 8, [t] * 4)
                old = filename_rename(b, val, renames)
                if old is not None:
                    renamed.add(old)
            elif a["type"] == INDEX_ROOT and a["value_length"] >= 0x20:
                walk_index_entries(b, val + 0x10, val + a["value_length"],
                                   index_visit(b, renamed))
        clear_slack(b, struct.unpack_from("<I", b, 0x18)[0])
        v.write(off, v.refix(b))

    wipe_free_index_blocks(v, records)

    # Pass 3: index blocks, found by their signature on every cluster boundary (freed ones too).
    size = v.f.seek(0, 2)
    step = v.sector
    v.f.seek(0)
    data = v.f.read(size)
    pos = data.find(b"INDX")
    while pos != -1:
        if pos % step == 0 and pos + v.index_size <= size:
            b = v.unfix(data[pos:pos + v.index_size])
            if b is not None:
                walk_index_entries(b, 0x18, len(b), index_visit(b, renamed))
                clear_slack(b, 0x18 + struct.unpack_from("<I", b, 0x1C)[0])
                v.write(pos, v.refix(b))
        pos = data.find(b"INDX", pos + 4)

    # $MFTMirr holds copies of the first records: as many as its $DATA size says.
    mirror_size = 0
    for number, off, b in records:
        if number == 1:
            for a in attributes(b):
                if a["type"] == DATA and a["nonresident"] and a["name"] == "":
                    mirror_size = a["size"]
    first = v.mft_runs[0]
    if first[0] is not None and 0 < mirror_size <= first[1] * v.cluster:
        v.write(v.mirr_lcn * v.cluster, v.read(first[0] * v.cluster, mirror_size))
    v.f.close()

    missing = [old for old in renames if old not in renamed]
    if missing:
        sys.exit(f"imagetool: no name to rename: {missing!r}")


SAMPLE_WORDS = ("quarterly review plan budget travel garden kitchen window river mountain "
                "letter meeting schedule invoice summary project design draft notes weekend "
                "family concert library museum harbour bicycle lantern orchard").split()


def sample_text(rng, lines, words=(8, 14)):
    out = []
    for _ in range(lines):
        n = rng.randint(*words)
        line = " ".join(rng.choice(SAMPLE_WORDS) for _ in range(n))
        out.append(line[0].upper() + line[1:] + ".")
    return "\n".join(out) + "\n"


def sample_png(width, height, seed):
    """A small valid PNG: a diagonal gradient in colours taken from seed."""
    r0, g0, b0 = (seed * 53) % 256, (seed * 97) % 256, (seed * 151) % 256
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw += bytes(((r0 + x) % 256, (g0 + y) % 256, (b0 + x + y) % 256))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def sample_jpeg(rng, size):
    """JPEG-looking bytes: the markers of a JFIF file around pseudo-random scan data."""
    head = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00"
    body = bytes(rng.getrandbits(8) for _ in range(size - len(head) - 2))
    return head + body + b"\xff\xd9"


def sample_mp3(title, size):
    """MP3-looking bytes: an ID3 tag naming the title, then repeated silent frames."""
    tag = title.encode()[:120]
    frame = b"\xff\xfb\x90\x64" + bytes(413)
    data = b"ID3\x03\x00\x00\x00\x00\x00\x7f" + b"TIT2" + struct.pack(">I", len(tag) + 1)
    data += b"\x00\x00\x00" + tag
    data += frame * ((size - len(data)) // len(frame) + 1)
    return data[:size]


NEBULA_NOTES = {
    "Projects/stargazer/README.md":
        "# stargazer\n\nA small sky catalogue viewer. It renders stars, galaxies and the Crab "
        "nebula from the bundled catalogue.\n\nBuild with cmake and run `stargazer --catalog "
        "data/messier.csv`.\n",
    "Projects/stargazer/docs/design.md":
        "# Design\n\nObjects are points (stars) or extents (galaxies, any nebula). The renderer "
        "sorts extents by apparent size before drawing.\n",
    "Users/alice/Desktop/Project ideas.txt":
        "- a planetarium app for the kids\n- photograph the Orion nebula in January\n"
        "- repaint the garden shed\n",
    "Documents/Notes/meeting notes week 07.md":
        "# Week 07\n\nBob showed the nebula rendering; it needs a gamma fix.\nNext: catalogue "
        "import, release notes.\n",
    "Users/bob/Documents/thesis/chapter-3.md":
        "# Chapter 3: Emission spectra\n\nThe planetary nebula sample holds 41 objects. "
        "Hydrogen-alpha dominates every spectrum.\n",
}

SECRET_RECIPE = """Grandma Rosa's secret lemon cake
================================

Do not share this one!

Ingredients
- 250 g flour, 200 g sugar, 4 eggs
- 200 g butter, soft
- the zest of 3 unwaxed lemons and the juice of 2
- 1 teaspoon baking powder, a pinch of salt
- the secret: 2 tablespoons of lavender honey in the syrup

Method
1. Beat butter and sugar until pale, add the eggs one by one.
2. Fold in flour, baking powder, salt and the zest.
3. Bake at 175 degrees for 45 minutes in a loaf tin.
4. Warm the lemon juice with the honey and pour it over the hot cake.
5. Leave overnight. It is better on the second day.
"""


def sample(root):
    rng = random.Random(20240101)
    files = {}  # relative path -> (bytes, modification time)

    def when(year_from=2021, year_to=2024):
        year = rng.randint(year_from, year_to)
        return datetime(year, rng.randint(1, 12), rng.randint(1, 28), rng.randint(7, 22),
                        rng.randint(0, 59), rng.randint(0, 59), tzinfo=timezone.utc).timestamp()

    def add(path, data, t=None):
        if isinstance(data, str):
            data = data.encode()
        files[path] = (data, when() if t is None else t)

    people = ["Anna", "Ben", "Carla", "David", "Elena", "Frank", "Grace", "Hugo"]
    for i in range(12):
        name = people[i % len(people)]
        add(f"Documents/Letters/letter to {name} {2022 + i // 6}-{i % 6 * 2 + 1:02d}.txt",
            f"Dear {name},\n\n" + sample_text(rng, rng.randint(4, 9)) + "\nBest wishes,\nAlice\n")
    add("Documents/Reports/Annual Report 2022.txt", sample_text(rng, 60))
    for q in range(1, 5):
        add(f"Documents/Reports/Quarterly Q{q} 2023.txt", sample_text(rng, 25))
    add("Documents/Reports/budget-2024.csv", "month,income,expenses\n" + "".join(
        f"{m:02d},{rng.randint(3000, 4000)},{rng.randint(2000, 3500)}\n" for m in range(1, 13)))
    for dish in ["pancakes", "tomato soup", "risotto", "apple pie", "curry", "lasagne",
                 "banana bread", "gazpacho", "paella", "dumplings"]:
        add(f"Documents/Recipes/{dish}.txt", f"{dish.title()}\n\n" + sample_text(rng, 8))
    for i in range(1, 41):
        add(f"Documents/Receipts/receipt 2021-{i:03d}.txt",
            f"Receipt {i}\nShop: {rng.choice(['Bakery', 'Hardware', 'Books', 'Pharmacy'])}\n"
            f"Total: {rng.randint(2, 90)}.{rng.randint(0, 99):02d} EUR\n", when(2021, 2021))
    for w in range(1, 31):
        path = f"Documents/Notes/meeting notes week {w:02d}.md"
        add(path, NEBULA_NOTES.get(path, f"# Week {w:02d}\n\n" + sample_text(rng, 6)))

    modules = ["catalog", "render", "camera", "projection", "coords", "ui", "config", "io",
               "starfield", "labels", "search", "timeutil", "color", "math", "main"]
    for m in modules:
        add(f"Projects/stargazer/src/{m}.cpp",
            f'#include "stargazer/{m}.h"\n\nnamespace stargazer::{m} {{\n\n'
            f"// {sample_text(rng, 1).strip()}\nint version() {{ return {rng.randint(1, 9)}; }}"
            f"\n\n}}  // namespace stargazer::{m}\n")
        if m != "main":
            add(f"Projects/stargazer/include/stargazer/{m}.h",
                f"#pragma once\n\nnamespace stargazer::{m} {{\nint version();\n}}\n")
    for t in ["catalog", "coords", "projection", "search", "color"]:
        add(f"Projects/stargazer/tests/{t}_test.cpp",
            f'#include "stargazer/{t}.h"\n\nint main() {{ return stargazer::{t}::version() > 0 '
            f"? 0 : 1; }}\n")
    add("Projects/stargazer/CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.20)\nproject(stargazer CXX)\n"
        "file(GLOB sources src/*.cpp)\nadd_executable(stargazer ${sources})\n"
        "target_include_directories(stargazer PRIVATE include)\n")
    add("Projects/stargazer/data/messier.csv", "id,name,type,ra,dec\n" + "".join(
        f"M{i},object {i},{rng.choice(['galaxy', 'cluster', 'nebula'])},"
        f"{rng.uniform(0, 24):.3f},{rng.uniform(-90, 90):.3f}\n" for i in range(1, 111)))
    for path, text in NEBULA_NOTES.items():
        if path.startswith("Projects/"):
            add(path, text)
    add("Projects/website/index.html",
        "<!doctype html>\n<html><head><title>Alice's garden</title>"
        '<link rel="stylesheet" href="css/site.css"></head>\n<body><h1>Welcome</h1>\n<p>'
        + sample_text(rng, 3).replace("\n", " ") + "</p></body></html>\n")
    add("Projects/website/about.html",
        "<!doctype html>\n<html><body><h1>About</h1><p>"
        + sample_text(rng, 2).replace("\n", " ") + "</p></body></html>\n")
    add("Projects/website/css/site.css", "body { font-family: sans-serif; margin: 2em; }\n"
        "h1 { color: #2a6f3b; }\n")
    add("Projects/website/js/app.js", "document.addEventListener('DOMContentLoaded', () => {\n"
        "  console.log('ready');\n});\n")
    add("Projects/website/img/logo.png", sample_png(32, 32, 7))
    add("Projects/scripts/backup.sh", "#!/bin/sh\nrsync -a --delete ~/Documents /mnt/backup/\n")
    add("Projects/scripts/cleanup.py", "import pathlib\n\nfor p in pathlib.Path('Temp')"
        ".glob('*.tmp'):\n    p.unlink()\n")
    add("Projects/scripts/report.py", "import csv\n\nwith open('budget-2024.csv') as f:\n"
        "    print(sum(int(r['income']) for r in csv.DictReader(f)))\n")

    for i in range(30):
        add(f"Photos/2022/Holiday in Lisbon/IMG_{2041 + i}.jpg",
            sample_jpeg(rng, rng.randint(1200, 2400)), when(2022, 2022))
    for i in range(15):
        add(f"Photos/2023/Birthday/IMG_{3001 + i}.jpg", sample_jpeg(rng, rng.randint(1200, 2400)),
            when(2023, 2023))
    for i in range(8):
        add(f"Photos/Screenshots/Screenshot 2024-0{i + 1}-1{i} 10.2{i}.png",
            sample_png(64, 40, i + 11), when(2024, 2024))

    albums = {"The Night Owls/Midnight Train": ["Departure", "Platform Nine", "Lanterns",
                                                "Slow Curve", "Tunnel", "Arrival"],
              "Marta Lindqvist/Northern Lights": ["Aurora", "Snowfield", "Harbour Song",
                                                  "Candle", "Long Night"],
              "Brass Avenue/Live at the Orchard": ["Intro", "Sunday Parade", "Blue Bicycle",
                                                   "Encore"]}
    for album, tracks in albums.items():
        for n, title in enumerate(tracks, 1):
            add(f"Music/{album}/{n:02d} - {title}.mp3", sample_mp3(title, 8192 + 1024 * n))
    add("Music/Playlists/road trip.m3u", "#EXTM3U\n" + "".join(
        f"../{album}/01 - {tracks[0]}.mp3\n" for album, tracks in albums.items()))

    add("Users/alice/Desktop/todo.txt", "- call the plumber\n- renew passport\n- book Lisbon"
        " flights\n")
    add("Users/alice/Desktop/shopping list.txt", "milk\neggs\nlemons\nflour\nlavender honey\n")
    add("Users/alice/Desktop/Project ideas.txt", NEBULA_NOTES["Users/alice/Desktop/Project ideas.txt"])
    add("Users/alice/Documents/diary 2023.txt", sample_text(rng, 80))
    add("Users/alice/Documents/Secret recipe.txt", SECRET_RECIPE, when(2023, 2023))
    add("Users/alice/Documents/passwords hint.txt", "The hint is the name of the first cat.\n")
    for i in range(6):
        add(f"Users/alice/Downloads/invoice-{1040 + i}.pdf",
            b"%PDF-1.4\n% invoice\n" + sample_text(rng, 10).encode() + b"%%EOF\n")
    for c in range(1, 7):
        path = f"Users/bob/Documents/thesis/chapter-{c}.md"
        add(path, NEBULA_NOTES.get(path, f"# Chapter {c}\n\n" + sample_text(rng, 40)))
    add("Users/bob/Documents/thesis/references.bib", "".join(
        f"@article{{ref{i},\n  title={{{sample_text(rng, 1, (4, 7)).strip()}}},\n"
        f"  year={{{rng.randint(1990, 2023)}}}\n}}\n" for i in range(30)))
    add("Users/bob/Desktop/readme first.txt", "Thesis deadline: June 30.\n")
    for i in range(6):
        add(f"Users/bob/Downloads/old-installers/setup-{i + 1}.exe",
            b"MZ" + bytes(58) + b"\x80\x00\x00\x00" + bytes(64) + b"PE\x00\x00" +
            bytes(rng.randint(2000, 4000)))
    add("Users/bob/Downloads/holiday-map.png", sample_png(48, 48, 3))

    add("Program Files/Demo Viewer/viewer.exe",
        b"MZ" + bytes(58) + b"\x80\x00\x00\x00" + bytes(64) + b"PE\x00\x00" + bytes(20000))
    add("Program Files/Demo Viewer/readme.txt", "Demo Viewer 2.1\n\n" + sample_text(rng, 5))
    add("Program Files/Demo Viewer/license.txt", "Permission is granted to use this viewer.\n")
    for i in range(20):
        add(f"Temp/~tmp{0x3a00 + i * 7:04X}.tmp", sample_text(rng, rng.randint(1, 30)))
    for o in ["catalog", "render", "camera", "projection", "main"]:
        add(f"Projects/stargazer/build/{o}.o", b"\x7fELF" + bytes(rng.randint(1500, 3000)))

    deleted = ([p for p in files if p.startswith("Temp/")] +
               [p for p in files if p.startswith("Users/bob/Downloads/old-installers/")] +
               [p for p in files if p.startswith("Projects/stargazer/build/")] +
               ["Users/alice/Documents/Secret recipe.txt",
                "Users/alice/Documents/passwords hint.txt",
                "Photos/2023/Birthday/IMG_3007.jpg", "Photos/2023/Birthday/IMG_3008.jpg",
                "Photos/2023/Birthday/IMG_3009.jpg",
                next(p for p in files if p.startswith("Documents/Letters/letter to Hugo"))])

    for path, (data, t) in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.utime(full, (t, t))
    settled = datetime(2024, 6, 1, 12, 0, 0, tzinfo=timezone.utc).timestamp()
    for path in deleted:
        full = os.path.join(root, path)
        os.utime(full, (settled, settled))
        os.remove(full)
    for folder in ["Users/bob/Downloads/old-installers", "Projects/stargazer/build"]:
        full = os.path.join(root, folder)
        os.utime(full, (settled, settled))
        os.rmdir(full)
    for folder, _, _ in sorted(os.walk(root), key=lambda w: -w[0].count(os.sep)):
        os.utime(folder, (settled, settled))


def hole(image, number, clusters):
    v = volume(image)
    for n, off in v.record_offsets():
        if n != number:
            continue
        b = v.unfix(v.read(off, v.record_size))
        if b is None:
            sys.exit(f"imagetool: record {number} is damaged")
        for a in attributes(b):
            if a["type"] != DATA or not a["nonresident"] or a["name"] != "" or a["vcn"] != 0:
                continue
            at = a["offset"]
            length = struct.unpack_from("<I", b, at + 4)[0]
            runs = at + struct.unpack_from("<H", b, at + 0x20)[0]
            width = (clusters.bit_length() + 8) // 8
            run = bytes([width]) + clusters.to_bytes(width, "little") + b"\0"
            room = at + length - runs
            if len(run) - 1 > room:
                sys.exit(f"imagetool: {len(run)} bytes of runs do not fit in {room}")
            run = run[:room]
            b[runs:runs + room] = run + bytes(room - len(run))
            size = clusters * v.cluster
            struct.pack_into("<QQ", b, at + 0x10, 0, clusters - 1)  # first and last VCN
            struct.pack_into("<QQQ", b, at + 0x28, size, size, size)
            v.write(off, v.refix(b))
            return
        sys.exit(f"imagetool: record {number} has no non-resident $DATA")
    sys.exit(f"imagetool: no record {number}")


def patch_record(image, number, change):
    """Runs change(volume, record bytes) on record number of the image and writes it back."""
    v = volume(image)
    for n, off in v.record_offsets():
        if n != number:
            continue
        b = v.unfix(v.read(off, v.record_size))
        if b is None:
            sys.exit(f"imagetool: record {number} is damaged")
        change(v, b)
        v.write(off, v.refix(b))
        return
    sys.exit(f"imagetool: no record {number}")


def beyond(image, number):
    """Moves the second half of the clusters of a record's unnamed $DATA (its first extent) to
    clusters beyond the end of the volume: the first half stays readable."""
    def change(v, b):
        for a in attributes(b):
            if a["type"] != DATA or not a["nonresident"] or a["name"] != "" or a["vcn"] != 0:
                continue
            mapped = [(lcn, count) for lcn, count in a["runs"] if lcn is not None]
            total = sum(count for _, count in a["runs"])
            if not mapped or total < 2:
                sys.exit(f"imagetool: record {number} has too few clusters")
            first = mapped[0][0]
            keep = total // 2
            far = v.total_sectors * v.sector // v.cluster + 1000 - first

            def run(count, delta):
                cb = count.to_bytes((count.bit_length() + 8) // 8, "little")
                db = delta.to_bytes((delta.bit_length() + 8) // 8, "little", signed=True)
                return bytes([len(db) << 4 | len(cb)]) + cb + db
            runs = run(keep, first) + run(total - keep, far) + b"\0"
            at = a["offset"]
            length = struct.unpack_from("<I", b, at + 4)[0]
            start = at + struct.unpack_from("<H", b, at + 0x20)[0]
            room = at + length - start
            if len(runs) - 1 == room:
                runs = runs[:-1]  # the last VCN ends the list, as for hole
            if len(runs) > room:
                sys.exit(f"imagetool: {len(runs)} bytes of runs do not fit in {room}")
            b[start:start + room] = runs + bytes(room - len(runs))
            return
        sys.exit(f"imagetool: record {number} has no non-resident $DATA")
    patch_record(image, number, change)


def encrypt(image, number, where):
    """Marks a record's data encrypted without touching its bytes: where is "standard" (the file
    attribute 0x4000 in $STANDARD_INFORMATION) or "data" (the unnamed $DATA header's flag)."""
    def change(v, b):
        for a in attributes(b):
            if where == "standard" and a["type"] == 0x10 and not a["nonresident"]:
                at = a["value"] + 0x20
                struct.pack_into("<I", b, at, struct.unpack_from("<I", b, at)[0] | 0x4000)
                return
            if where == "data" and a["type"] == DATA and a["name"] == "":
                at = a["offset"] + 0x0C
                struct.pack_into("<H", b, at, struct.unpack_from("<H", b, at)[0] | 0x4000)
                return
        sys.exit(f"imagetool: record {number} has no attribute to mark")
    patch_record(image, number, change)


def main(argv):
    if len(argv) == 3 and argv[0] == "beyond":
        beyond(argv[1], int(argv[2]))
        return
    if len(argv) == 4 and argv[0] == "encrypt" and argv[3] in ("standard", "data"):
        encrypt(argv[1], int(argv[2]), argv[3])
        return
    if len(argv) == 4 and argv[0] == "hole":
        hole(argv[1], int(argv[2]), int(argv[3]))
        return
    if len(argv) >= 4 and argv[0] == "fill":
        fill(argv[1], argv[2], int(argv[3]), int(argv[4]) if len(argv) > 4 else 4096)
        return
    if len(argv) in (4, 6) and argv[0] == "text":
        text(argv[1], argv[2], int(argv[3]), *(argv[4:5] + [int(a) for a in argv[5:]]))
        return
    if len(argv) == 4 and argv[0] == "noise":
        noise(argv[1], argv[2], int(argv[3]))
        return
    if len(argv) == 5 and argv[0] == "scatter":
        scatter(argv[1], argv[2], int(argv[3]), int(argv[4]))
        return
    if len(argv) == 2 and argv[0] == "sample":
        sample(argv[1])
        return
    if len(argv) >= 3 and argv[0] == "finish":
        renames = {}
        for pair in argv[3:]:
            old, sep, new = pair.partition("=")
            if not sep or len(old.encode("utf-16-le", "surrogatepass")) != len(
                    new.encode("utf-16-le", "surrogatepass")):
                sys.exit(f"imagetool: bad rename {pair!r} (same UTF-16 length needed)")
            renames[old] = new
        finish(argv[1], int(argv[2], 16), renames)
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
