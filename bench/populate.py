#!/usr/bin/env python3
"""Helper of bench/mkbench: fills a mounted NTFS image with a large, plausible tree.

  populate.py MOUNT MANIFEST [options]

Folders of a home computer (photos, documents, source trees, music, programs, caches), about
--per files each, --files in all. Files are made in-process (mknod and utime, no process per
file) by --workers forked processes, each over its own folders, so that the single-threaded
ntfs-3g always has a request waiting. --text-pct of the files get a few KiB of text; a handful
of them contain --rare, and a handful more carry it in their name. A large file of --large-mib
is written and deleted again with --deleted-pct of the other files (none of the rare ones).
Writes what a benchmark needs to know about the tree to MANIFEST as KEY=VALUE lines.
"""

import argparse
import hashlib
import multiprocessing
import os
import random
import stat
import sys
import time

WORDS = ("quarterly review plan budget travel garden kitchen window river mountain letter "
         "meeting schedule invoice summary project design draft notes weekend family concert "
         "library museum harbour bicycle lantern orchard contract report minutes agenda "
         "proposal estimate receipt statement backup archive export import release build "
         "config settings profile account holiday birthday wedding school lecture homework "
         "thesis chapter appendix figure table chart slides poster flyer brochure menu "
         "recipe shopping inventory payroll tax insurance mortgage lease warranty manual "
         "guide tutorial readme changelog license roadmap sprint retro onboarding").split()
FIRST = ("Anna Ben Clara David Emma Felix Greta Hugo Ida Jonas Karla Leo Mia Noah Olga Paul "
         "Rosa Sven Tara Ugo Vera Walt Yara Zoe").split()
ARTISTS = ("The Lanterns|Blue Harbour|Orchard Road|Night Bicycle|Paper Moons|Kite Runner Trio|"
           "Silver Ferns|Mount Echo|Velvet Tide|Grey Gardens").split("|")
VENDORS = ("Acmesoft|Brightline|Cobalt Works|Delta Tools|Evergreen Labs|Foxglove|Granite|"
           "Helix Media|Iris Systems|Juniper").split("|")
MODULES = ("core util net io parser render audio video storage cache index query model view "
           "controller service client server auth crypto codec image font layout widget "
           "config logging test bench tools").split()
SRC_EXT = (".cpp", ".h", ".c", ".hpp", ".py", ".js", ".ts", ".go", ".rs", ".java", ".json",
           ".yml", ".md", ".cmake", ".o", ".d")
DOC_EXT = (".docx", ".pdf", ".xlsx", ".pptx", ".odt", ".txt", ".md", ".csv", ".rtf", ".pdf")
SYS_EXT = (".dll", ".exe", ".mui", ".dat", ".cat", ".manifest", ".sys", ".pak", ".bin", ".ini")
TEXT_EXT = (".txt", ".md", ".log", ".csv")


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def date(rng):
    return f"{rng.randint(2012, 2024)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"


# Each kind of folder: how its path looks and how its files are named.
def photo_folder(rng, i):
    return f"Photos/{rng.randint(2012, 2024)}/{date(rng)} {words(rng, 2)} {i}"


def photo_name(rng, j):
    style = rng.randrange(4)
    if style == 0:
        return f"IMG_{rng.randint(1, 9999):04d}.JPG"
    if style == 1:
        return f"DSC{rng.randint(1, 99999):05d}.JPG"
    if style == 2:
        return (f"PXL_{date(rng).replace('-', '')}_{rng.randint(0, 235959):06d}"
                f"{rng.choice(['.jpg', '.mp4', '.dng'])}")
    return f"IMG_{date(rng).replace('-', '')}_{j:04d}{rng.choice(['.HEIC', '.MOV', '.jpg'])}"


def doc_folder(rng, i):
    return (f"Users/{rng.choice(FIRST)}/Documents/{words(rng, 1).title()}/"
            f"{words(rng, 2)} {i}")


def doc_name(rng, j):
    style = rng.randrange(4)
    if style == 0:
        return f"{words(rng, rng.randint(1, 4)).capitalize()} {date(rng)}{rng.choice(DOC_EXT)}"
    if style == 1:
        return f"invoice-{rng.randint(2012, 2024)}-{rng.randint(1, 9999):04d}.pdf"
    if style == 2:
        return f"{words(rng, 2).title()} v{rng.randint(1, 12)}{rng.choice(DOC_EXT)}"
    return f"Scan {date(rng)} {rng.randint(1, 999)}.pdf"


def src_folder(rng, i):
    depth = rng.randint(1, 3)
    sub = "/".join(rng.choice(MODULES) for _ in range(depth))
    return f"Projects/{rng.choice(MODULES)}-{rng.choice(MODULES)}-{i}/src/{sub}"


def src_name(rng, j):
    base = "_".join(rng.choice(MODULES) for _ in range(rng.randint(1, 3)))
    return f"{base}{rng.choice(SRC_EXT)}"


def music_folder(rng, i):
    return f"Music/{rng.choice(ARTISTS)}/{words(rng, 2).title()} ({rng.randint(1970, 2024)}) {i}"


def music_name(rng, j):
    ext = rng.choice([".mp3", ".flac", ".m4a"])
    return f"{j % 99 + 1:02d} - {words(rng, rng.randint(1, 4)).title()}{ext}"


def sys_folder(rng, i):
    if rng.randrange(2):
        return (f"Windows/WinSxS/amd64_{rng.choice(MODULES)}-{rng.choice(MODULES)}_"
                f"31bf3856ad364e35_10.0.{rng.randint(10000, 22999)}.{rng.randint(1, 3000)}_none_"
                f"{rng.getrandbits(64):016x}")
    return f"Program Files/{rng.choice(VENDORS)}/{rng.choice(MODULES).title()} {i}"


def sys_name(rng, j):
    base = rng.choice(MODULES) + rng.choice(["", "32", "64", "svc", "host", "res", "_x64"])
    if rng.randrange(3) == 0:
        return f"{base}.{rng.choice(['en-US', 'de-DE', 'fr-FR'])}{rng.choice(SYS_EXT)}"
    return f"{base}{rng.randint(0, 999)}{rng.choice(SYS_EXT)}"


def cache_folder(rng, i):
    app = rng.choice(VENDORS).replace(" ", "")
    return f"Users/{rng.choice(FIRST)}/AppData/Local/{app}/Cache/Cache_Data {i}"


def cache_name(rng, j):
    style = rng.randrange(3)
    if style == 0:
        return f"f_{rng.getrandbits(24):06x}"
    if style == 1:
        return f"{rng.getrandbits(128):032x}.tmp"
    return f"data_{j}"


KINDS = [(photo_folder, photo_name, 3), (doc_folder, doc_name, 3), (src_folder, src_name, 4),
         (music_folder, music_name, 1), (sys_folder, sys_name, 3), (cache_folder, cache_name, 2)]


def plan(args):
    """Folders with their files' names, plus the chosen text, rare and deleted files."""
    rng = random.Random(args.seed)
    nfolders = max(1, (args.files + args.per - 1) // args.per)
    weights = [k[2] for k in KINDS]
    folders = []
    for i in range(nfolders):
        fmake, nmake, _ = rng.choices(KINDS, weights)[0]
        count = args.files // nfolders + (1 if i < args.files % nfolders else 0)
        names, seen = [], set()
        for j in range(count):
            n = nmake(rng, j)
            if n.lower() in seen:  # NTFS names are case-insensitive in the Win32 space
                stem, dot, ext = n.rpartition(".")
                n = f"{stem} ({j}).{ext}" if dot and stem else f"{n} ({j})"
            seen.add(n.lower())
            names.append(n)
        folders.append((fmake(rng, i), names))

    files = [(f, k) for f, (_, names) in enumerate(folders) for k in range(len(names))]
    picked = rng.sample(files, min(len(files), max(10, len(files) * args.text_pct // 100)))
    text = set(picked)
    rare_text = set(picked[:5])
    rare_names = set()
    for f, k in rng.sample(files, min(len(files), 5)):
        d, names = folders[f]
        names[k] = f"{args.rare} {words(rng, 2)} {k}{rng.choice(DOC_EXT)}"
        rare_names.add((f, k))
    keep = rare_text | rare_names
    candidates = [x for x in files if x not in keep]
    ndel = min(len(candidates), len(files) * args.deleted_pct // 100)
    deleted = set(rng.sample(candidates, ndel))
    return folders, text, rare_text, rare_names, deleted


def text_for(rng, rare):
    lines = []
    for _ in range(rng.randint(30, 90)):  # about 2 to 6 KiB
        lines.append(words(rng, rng.randint(6, 12)).capitalize() + ".")
    if rare:
        lines.insert(rng.randrange(len(lines)), f"Remember the {rare} of it all.")
    return ("\n".join(lines) + "\n").encode()


def worker(mount, folders, idx, text, rare_text, rare, seed, times, counter):
    rng = random.Random(seed * 7919 + idx[0] if idx else seed)
    done = 0
    mode = stat.S_IFREG | 0o644
    for f in idx:
        d, names = folders[f]
        base = os.path.join(mount, d)
        for k, n in enumerate(names):
            p = os.path.join(base, n)
            if (f, k) in text:
                with open(p, "wb") as out:
                    out.write(text_for(rng, rare if (f, k) in rare_text else ""))
            else:
                os.mknod(p, mode)
            if times:
                t = rng.randint(1325376000, 1735603200)  # 2012 to 2024
                os.utime(p, (t, t))
            done += 1
            if done % 500 == 0:
                with counter.get_lock():
                    counter.value += 500
    with counter.get_lock():
        counter.value += done % 500


def unlinker(paths, counter):
    for i, p in enumerate(paths):
        os.unlink(p)
        if (i + 1) % 500 == 0:
            with counter.get_lock():
                counter.value += 500
    with counter.get_lock():
        counter.value += len(paths) % 500


def run_parallel(target, jobs, counter, total, what):
    procs = [multiprocessing.Process(target=target, args=j) for j in jobs]
    start = time.monotonic()
    for p in procs:
        p.start()
    last = start
    while any(p.is_alive() for p in procs):
        time.sleep(0.2)
        now = time.monotonic()
        if now - last >= 5:
            last = now
            n = counter.value
            print(f"mkbench: {what} {n}/{total} ({n / (now - start):.0f}/s)", file=sys.stderr,
                  flush=True)
    for p in procs:
        p.join()
        if p.exitcode != 0:
            sys.exit(f"mkbench: a {what} process failed")
    return time.monotonic() - start


def write_large(path, mib):
    """Patterned data, each MiB different, so a reader that shuffles or drops runs is caught."""
    h = hashlib.sha256()
    with open(path, "wb") as out:
        for i in range(mib):
            block = (f"large block {i:08d}\n".encode() * 65536)[:1 << 20]
            h.update(block)
            out.write(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mount")
    ap.add_argument("manifest")
    ap.add_argument("--files", type=int, default=1000000)
    ap.add_argument("--per", type=int, default=500)
    ap.add_argument("--text-pct", type=int, default=1)
    ap.add_argument("--deleted-pct", type=int, default=5)
    ap.add_argument("--large-mib", type=int, default=256)
    ap.add_argument("--rare", default="quixotry")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--no-times", action="store_true")
    args = ap.parse_args()

    t0 = time.monotonic()
    folders, text, rare_text, rare_names, deleted = plan(args)
    made = set()
    for d, _ in folders:
        os.makedirs(os.path.join(args.mount, d), exist_ok=True)
        while d and d not in made:
            made.add(d)
            d = os.path.dirname(d)
    tplan = time.monotonic() - t0
    print(f"mkbench: {len(made)} folders ({len(folders)} with files) made in {tplan:.1f}s",
          file=sys.stderr, flush=True)

    counter = multiprocessing.Value("q", 0)
    w = max(1, args.workers)
    jobs = [(args.mount, folders, list(range(i, len(folders), w)), text, rare_text, args.rare,
             args.seed, not args.no_times, counter) for i in range(w)]
    tcreate = run_parallel(worker, jobs, counter, args.files, "created")
    rate = args.files / tcreate if tcreate > 0 else 0
    print(f"mkbench: {args.files} files in {tcreate:.1f}s ({rate:.0f} files/s)", file=sys.stderr,
          flush=True)

    large = os.path.join(args.mount, "Backups", "recovery test.bin")
    os.makedirs(os.path.dirname(large), exist_ok=True)
    t1 = time.monotonic()
    digest = write_large(large, args.large_mib) if args.large_mib > 0 else ""
    large_entry = os.stat(large).st_ino if args.large_mib > 0 else -1
    # Two more large files that stay.
    for name, mib in (("Videos/holiday 2023.mp4", 64), ("Backups/mailbox.pst", 32)):
        if args.large_mib > 0:
            os.makedirs(os.path.join(args.mount, os.path.dirname(name)), exist_ok=True)
            write_large(os.path.join(args.mount, name), mib)
    twrite = time.monotonic() - t1
    print(f"mkbench: large files written in {twrite:.1f}s", file=sys.stderr, flush=True)

    paths = [os.path.join(args.mount, folders[f][0], folders[f][1][k])
             for f, k in sorted(deleted)]
    counter.value = 0
    chunks = [(paths[i::w], counter) for i in range(w)]
    tdel = run_parallel(unlinker, chunks, counter, len(paths), "deleted")
    if args.large_mib > 0:
        os.unlink(large)

    with open(args.manifest, "w") as m:
        def put(k, v):
            m.write(f"{k}={v}\n")
        put("files", args.files)
        put("folders", len(made))
        put("leaf_folders", len(folders))
        put("per", args.per)
        put("deleted", len(deleted) + (1 if args.large_mib > 0 else 0))
        put("textfiles", len(text))
        put("rareword", args.rare)
        put("rarenames", len(rare_names))
        put("raretext", len(rare_text))
        put("large_entry", large_entry)
        put("large_bytes", args.large_mib << 20)
        put("large_sha256", digest)
        put("large_path", "Backups/recovery test.bin")
        put("workers", w)
        put("create_seconds", f"{tcreate:.1f}")
        put("create_rate", f"{rate:.0f}")
        put("delete_seconds", f"{tdel:.1f}")
        put("large_seconds", f"{twrite:.1f}")


if __name__ == "__main__":
    main()
