#!/usr/bin/env python3
"""Writes the host tree that bench/run copies into its 1.44 MB FAT12 image:
about 120 files with 8.3 names in a few directories three levels deep,
sizes from a few hundred bytes to 20 KB, filled from a fixed seed so that
every run times the same bytes.

    make_tree.py <directory>
"""
import os
import random
import sys


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = sys.argv[1]
    rng = random.Random(1101)
    words = [b"floppy", b"sector", b"cluster", b"track", b"image", b"volume", b"README", b"\r\n"]

    def write_files(directory: str, count: int, prefix: str) -> None:
        os.makedirs(directory, exist_ok=True)
        for i in range(count):
            size = rng.choice([300, 900, 2500, 4000, 6000, 9000, 20000])
            extension = rng.choice(["TXT", "DAT", "BAS", "COM", "DOC"])
            body = bytearray()
            while len(body) < size:
                body += rng.choice(words) + b" "
            with open(os.path.join(directory, f"{prefix}{i:03d}.{extension}"), "wb") as out:
                out.write(bytes(body[:size]))

    write_files(root, 30, "ROOT")
    for top in ["DOCS", "SRC", "GAMES"]:
        write_files(os.path.join(root, top), 10, top[:3] + "A")
        write_files(os.path.join(root, top, "LEVEL2"), 10, top[:3] + "B")
        write_files(os.path.join(root, top, "LEVEL2", "LEVEL3"), 10, top[:3] + "C")
    return 0


if __name__ == "__main__":
    sys.exit(main())
