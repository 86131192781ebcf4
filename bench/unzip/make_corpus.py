#!/usr/bin/env python3
"""Writes the benchmark corpus: about 200 MB in about 2000 files in nested
folders, a mix of text, program binaries and incompressible data.

usage: make_corpus.py DIR [TOTAL_MB]
The same seed gives the same text and random files; the binaries are taken
from the host's /usr/lib and /usr/bin, so they differ between machines."""
import os
import random
import sys

out = sys.argv[1]
total_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 200
scale = total_mb / 200.0
rnd = random.Random(20240501)

WORDS = ("the of and to in is was that for on with as by at from this be are or an it which his had not but "
         "have were they one all their there been has more when will would who so if out no what up into can "
         "archive entry header volume password stored deflate window folder install release disk setup data "
         "offset length record central local signature version method table block code literal distance").split()


def folder(i):
    # Up to four levels: d0/d3/d7/d11
    depth = 1 + i % 4
    parts = ["d%d" % ((i * (k + 7)) % (5 + 3 * k)) for k in range(depth)]
    return os.path.join(out, *parts)


def text_block(n):
    lines, size = [], 0
    while size < n:
        words = [rnd.choice(WORDS) for _ in range(rnd.randint(6, 16))]
        line = " ".join(words).capitalize() + "."
        if rnd.random() < 0.1:
            line += " %d %08x" % (rnd.randint(0, 10 ** 6), rnd.getrandbits(32))
        lines.append(line)
        size += len(line) + 1
    return ("\n".join(lines) + "\n").encode()[:n]


def binaries():
    found = []
    for top in ("/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib"):
        for root, dirs, files in os.walk(top):
            dirs.sort()
            for f in sorted(files):
                p = os.path.join(root, f)
                try:
                    if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > 4096:
                        found.append(p)
                except OSError:
                    pass
            if len(found) > 4000:
                return found
    return found


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


os.makedirs(out, exist_ok=True)
idx = 0
# Text: 800 files, 70 MB
text_budget = int(70e6 * scale)
for i in range(800):
    n = max(200, int(text_budget / 800 * rnd.uniform(0.05, 1.95)))
    write(os.path.join(folder(idx), "text%04d.txt" % i), text_block(n))
    idx += 1
# Small files: 600 files of 0 to 4 KB, empty ones included
for i in range(600):
    n = 0 if i % 50 == 0 else rnd.randint(1, 4096)
    write(os.path.join(folder(idx), "small%04d.cfg" % i), text_block(n) if n else b"")
    idx += 1
# Binaries: 400 files, 70 MB
bins = binaries()
bin_budget, written = int(70e6 * scale), 0
for i in range(400):
    want = int(bin_budget / 400 * rnd.uniform(0.1, 1.9))
    data = b""
    while len(data) < want and bins:
        try:
            with open(bins[rnd.randrange(len(bins))], "rb") as f:
                data += f.read(want - len(data))
        except OSError:
            pass
    write(os.path.join(folder(idx), "prog%04d.bin" % i), data)
    written += len(data)
    idx += 1
# Incompressible: 200 files, 60 MB
rand_budget = int(60e6 * scale)
for i in range(200):
    n = int(rand_budget / 200 * rnd.uniform(0.1, 1.9))
    write(os.path.join(folder(idx), "noise%04d.dat" % i), rnd.randbytes(n))
    idx += 1
