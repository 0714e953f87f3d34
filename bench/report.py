#!/usr/bin/env python3
"""Reads the hyperfine exports and the checks of bench/run and prints the
markdown table: each velmar figure beside its peer's, the ratio and the
goal, and whether the goal is met.

    report.py <json directory> <checks file>
"""
import json
import os
import sys


def median_ms(directory: str, key: str):
    path = os.path.join(directory, f"{key}.json")
    if not os.path.exists(path):
        return None
    with open(path) as source:
        return json.load(source)["results"][0]["median"] * 1000.0


def ratio_text(ratio: float, goal: float) -> str:
    if ratio < 0.1:
        return f"{ratio:.3f}× ({1 / ratio:.0f}× faster)"
    # Near the goal two decimals could show a miss as a hit.
    return f"{ratio:.3f}×" if abs(ratio - goal) < 0.01 else f"{ratio:.2f}×"


def main() -> int:
    directory, checks_path = sys.argv[1], sys.argv[2]
    checks = {}
    with open(checks_path) as source:
        for line in source:
            key, state = line.split()
            checks[key] = state

    floor = "`cp img /dev/null`"
    copy = "`cp img img2`"
    # key, what velmar does, peer key, peer, goal as the largest ratio
    # velmar / peer, and how the goal reads.
    rows = [
        ("d", "`velmar -d` (dump, checksum)", "floor", floor, 1.0, "≤ 1× (no slower)"),
        ("r", "`velmar -r` (IBM to native)", "cpcopy", copy, 1.3, "≤ 1.3×"),
        ("w", "`velmar -w` (native to IBM)", "cpcopy", copy, 1.3, "≤ 1.3×"),
        ("disk", "`velmar A: img` (virtual floppy)", "cpcopy", copy, 1.3, "≤ 1.3×"),
        ("diskfresh", "`velmar A: img` (virtual floppy, new file)", "cpfresh", "`cp img img2` (new file)", 1.3,
         "≤ 1.3×"),
        ("diskdmf", "`velmar A: img` (DMF virtual floppy)", "cpdmf", "`cp img img2` (DMF)", 1.3, "≤ 1.3×"),
        ("disked", "`velmar A: img` (2.88 MB virtual floppy)", "cped", "`cp img img2` (2.88 MB)", 1.3, "≤ 1.3×"),
        ("rescuepair", "`velmar -e map A: img` (rescue, virtual floppy)", "plainpair",
         "`velmar A: img` (new file, timed in turns on one processor)", 1.05, "≤ 1.05×"),
        ("fluxrescue", "`velmar -e map A: img` (rescue, clean capture)", "fluxplain", "`velmar A: img` (capture)",
         1.05, "≤ 1.05×"),
        ("fluxrescuebad", "`velmar -e map A: img` (rescue, 20 bad sectors)", "fluxplain",
         "`velmar A: img` (clean capture)", 1.5, "≤ 1.5×"),
        ("c", "`velmar -c` (contents)", "floor", floor, 1.5, "≤ 1.5×"),
        ("y", "`velmar -y` (boot sector out)", "floor", floor, 1.5, "≤ 1.5×"),
        ("a", "`velmar -a` (salvage scan)", "floor", floor, 1.5, "≤ 1.5×"),
        ("c", "`velmar -c` (contents)", "mdir", "`mdir -/`", 1.0, "≤ 1× (no slower)"),
        ("x", "`velmar -x` (extract)", "mcopy", "`mcopy -s` into empty dir", 1.0, "< 1× (faster)"),
        ("x", "`velmar -x` (extract)", "cpr", "`cp -r` of the extracted tree", 1.3, "≤ 1.3×"),
        ("cused", "`velmar -c` (contents, used floppy)", "mdirused", "`mdir -/`", 0.6, "≤ 0.6×"),
        ("xused", "`velmar -x` (extract, used floppy)", "mcopyused", "`mcopy -s -m` into empty dir", 0.8, "≤ 0.8×"),
        ("cusedn", "`velmar -n -c` (long names, used floppy)", "mdirused", "`mdir -/`", 0.6, "≤ 0.6×"),
        ("xusedn", "`velmar -n -x` (long names, used floppy)", "mcopyused", "`mcopy -s -m` into empty dir", 0.8,
         "≤ 0.8×"),
        ("m", "`velmar -m` over 1,000 images", "mdirloop", "shell loop of `mdir -/`", 0.02, "≥ 50× faster"),
        ("l", "`velmar -l` over 1,000 images", "headloop", "shell loop of `head -c 84`", 0.05, "≥ 20× faster"),
        ("cj", "`velmar -j -c` (JSON Lines with hashes, used floppy)", "cused", "`velmar -c` (same run)", 1.5,
         "≤ 1.5×"),
        ("mj", "`velmar -j -m` over 1,000 images", "m", "`velmar -m` (same run)", 1.5, "≤ 1.5×"),
        ("m10k8", "`velmar -m` over 10,000 images, 8 processors", "m10k1", "the same on 1 processor", 0.25,
         "≥ 4× faster"),
    ]
    # Beside the goals: the writers against reading the image alone, the
    # salvage scan against the floor of creating its files.
    context = [
        ("r", "`velmar -r` (IBM to native)", "floor", floor, "(no goal: it writes the image too)"),
        ("w", "`velmar -w` (native to IBM)", "floor", floor, "(no goal: it writes the image too)"),
        ("disk", "`velmar A: img` (virtual floppy)", "floor", floor, "(no goal: it writes the image too)"),
        ("disk", "`velmar A: img` (virtual floppy)", "diskfresh", "`velmar A: img` (new file)",
         "(no goal: what replacing a file whole or not at all costs)"),
        ("diskfresh", "`velmar A: img` (virtual floppy, new file)", "cpdense",
         "`cp --sparse=never img img2` (new file)", "(no goal: every sector written, as from a drive)"),
        ("diskedfresh", "`velmar A: img` (2.88 MB virtual floppy, new file)", "cpeddense",
         "`cp --sparse=never img img2` (2.88 MB, new file)", "(no goal: every sector written, as from a drive)"),
        ("a", "`velmar -a` (salvage scan)", "cpr", "`cp -r` of the extracted tree", "(no goal: the floor of its writes)"),
        ("rescue", "`velmar -e map A: img` (rescue, virtual floppy)", "diskfresh",
         "`velmar A: img` (new file, timed apart)", "(no goal: the two timed one after the other)"),
        ("cj", "`velmar -j -c` (JSON Lines with hashes, used floppy)", "md5used",
         "`md5sum` of the used floppy (same run)", "(no goal: the floor, the image's MD5 in one process)"),
        ("m10k8", "`velmar -m` over 10,000 images, 8 processors", "m10kshards",
         "8 one-processor runs side by side, an eighth of the tree each",
         "(no goal: what the machine gives 8 processors at best)"),
    ]

    print("| velmar | median | peer | median | ratio velmar/peer | goal | met |")
    print("|---|---:|---|---:|---:|---|---|")
    short = []
    for key, what, peer_key, peer, goal, goal_text in rows:
        mine = median_ms(directory, key)
        theirs = median_ms(directory, peer_key)
        if mine is None or theirs is None:
            print(f"| {what} | – | {peer} | – | – | {goal_text} | not measured |")
            short.append(what)
            continue
        ratio = mine / theirs
        shown = ratio_text(ratio, goal)
        if checks.get(key) != "ok":
            verdict = "no (the command did not do its work)"
            short.append(what)
        elif (ratio < goal) if goal == 1.0 and "faster" in goal_text else (ratio <= goal):
            verdict = "yes"
        else:
            verdict = "no"
            short.append(what)
        print(f"| {what} | {mine:.2f} ms | {peer} | {theirs:.2f} ms | {shown} | {goal_text} | {verdict} |")

    for key, what, peer_key, peer, note in context:
        mine = median_ms(directory, key)
        theirs = median_ms(directory, peer_key)
        if mine is not None and theirs is not None:
            print(f"| {what} | {mine:.2f} ms | {peer} | {theirs:.2f} ms | {mine / theirs:.2f}× | {note} | – |")

    checksum_path = os.path.join(directory, "checksum.json")
    if os.path.exists(checksum_path):
        with open(checksum_path) as source:
            benchmarks = json.load(source)["benchmarks"]
        medians = [b for b in benchmarks if b.get("aggregate_name") == "median"] or benchmarks
        rate = medians[0]["bytes_per_second"] / 1e9
        verdict = "yes" if rate >= 1.0 else "no"
        if verdict == "no":
            short.append("image_checksum")
        print(f"| `image_checksum` (checksum_bench) | {rate:.2f} GB/s | – | – | – | ≥ 1 GB/s | {verdict} |")
    else:
        print("| `image_checksum` (checksum_bench) | – | – | – | – | ≥ 1 GB/s | not measured |")
        short.append("image_checksum")

    print()
    print("Medians of hyperfine runs (after warm-up) on the same generated inputs: a 1.44 MB FAT12 image")
    print("with 120 files in directories three levels deep (mkfs.fat -C, mcopy -s), 1,000 such images")
    print("in 10 directories, a virtual floppy, and a used floppy of the same files whose files and")
    print("directories lie in pieces (mformat, mcopy, mdel, mmd). Reproduce with `bench/run`.")
    if short:
        print()
        print("Short of the goal: " + "; ".join(short) + ".")
    return 0


if __name__ == "__main__":
    sys.exit(main())
