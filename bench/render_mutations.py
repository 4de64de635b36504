#!/usr/bin/env python3
"""Renders mutated corpus songs to logs, each under a time limit, and reports how long the
renders took: the campaign that shows a render's time follows a song's events, not its
silence.

    bench/render_mutations.py SMF98PLAY CORPUS [COUNT [SEED [LIMIT_S [JOBS]]]]

Each mutation takes one corpus song and changes it in one of these ways: random bytes
overwritten, a delta time made long (up to four bytes of 0xFF/0x7F, the longest the
handler reads), a tempo event's value changed (down to 1 us a quarter note), bytes cut
from the end, or bytes inserted. Every file is rendered with `--render log:` (the default
exact timer, then every fourth one with `--timer pc98` too) under `timeout LIMIT_S`.
Prints the counts by exit status, the renders that hit the limit, the files of any other
exit status than 0 and 1 (kept), the five slowest (kept with KEEP_SLOWEST=1) and the wall
times.
"""
import os
import random
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor


def corpus_files(root):
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.join(d, n) for n in names if n.lower().endswith(".mid")]
    return sorted(out)


def mutate(data, r):
    b = bytearray(data)
    kind = r.randrange(5)
    if len(b) <= 22:
        kind = 4
    if kind == 0:  # bytes overwritten
        for _ in range(r.randint(1, 8)):
            b[r.randrange(14, len(b))] = r.randrange(256)
    elif kind == 1:  # a long delta time where a delta is likely: after an event's end
        at = r.randrange(22, len(b))
        long_delta = bytes([0xFF, 0xFF, 0xFF, 0x7F]) if r.random() < 0.5 else bytes(
            [r.randrange(0x80, 0x100), r.randrange(0x80, 0x100), r.randrange(0x80, 0x100),
             r.randrange(0x80)])
        b[at:at + 4] = long_delta
    elif kind == 2:  # a tempo event's value
        at = b.find(b"\xff\x51\x03")
        if at >= 0 and at + 6 <= len(b):
            v = r.choice([0, 1, 2, 0xFFFFFF, r.randrange(1 << 24)])
            b[at + 3:at + 6] = v.to_bytes(3, "big")
        else:
            b[r.randrange(14, len(b))] = r.randrange(256)
    elif kind == 3:  # cut
        del b[r.randrange(14, len(b)):]
    else:  # inserted bytes
        at = r.randrange(min(14, len(b)), len(b) + 1)
        b[at:at] = bytes(r.randrange(256) for _ in range(r.randint(1, 16)))
    return bytes(b)


def render(program, path, options, limit):
    log = path + "".join(options) + ".log"  # the two renders of a file may run at once
    start = time.monotonic()
    p = subprocess.run(["timeout", str(limit), program] + options +
                       ["--render", "log:" + log, path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    try:
        os.unlink(log)
    except FileNotFoundError:
        pass
    return p.returncode, wall


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    program, corpus = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    limit = float(sys.argv[5]) if len(sys.argv) > 5 else 6
    jobs = int(sys.argv[6]) if len(sys.argv) > 6 else 4
    songs = corpus_files(corpus)
    if not songs:
        print("no corpus at", corpus)
        return 77
    r = random.Random(seed)
    work = tempfile.mkdtemp(prefix="smf98-mutations-")
    runs = []
    for i in range(count):
        song = r.choice(songs)
        with open(song, "rb") as f:
            data = mutate(f.read(), r)
        path = os.path.join(work, "m%05d.mid" % i)
        with open(path, "wb") as f:
            f.write(data)
        runs.append((path, []))
        if i % 4 == 0:
            runs.append((path, ["--timer", "pc98"]))
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda a: (a, render(program, a[0], a[1], limit)), runs))
    statuses = {}
    walls = []
    over = []
    for (path, options), (status, wall) in results:
        statuses[status] = statuses.get(status, 0) + 1
        walls.append(wall)
        if status == 124 or wall >= limit:
            over.append((path, options, wall))
    walls.sort()
    print("files %d, renders %d, jobs %d, limit %.0f s" % (count, len(results), jobs, limit))
    print("exit statuses:", ", ".join("%d: %d" % kv for kv in sorted(statuses.items())))
    print("over the limit: %d" % len(over))
    for path, options, wall in over:
        print("  %s %s %.2f s" % (path, " ".join(options), wall))
    others = [(a, st) for a, (st, _) in results if st not in (0, 1, 124)]
    for (path, options), status in others:
        print("  exit %d: %s %s" % (status, path, " ".join(options)))
    slowest = sorted(results, key=lambda x: -x[1][1])[:5]
    print("slowest:", ", ".join("%s %s%.2f s" % (os.path.basename(a[0]), " ".join(a[1]) + " " if
                                                a[1] else "", w) for a, (_, w) in slowest))
    keep = {a[0] for a, _ in slowest} if os.environ.get("KEEP_SLOWEST") else set()
    keep |= {a[0] for a, _ in others}
    print("wall p50 %.3f s, p99 %.3f s, max %.3f s" %
          (walls[len(walls) // 2], walls[min(len(walls) - 1, len(walls) * 99 // 100)],
           walls[-1]))
    for path, _ in runs:
        if os.path.exists(path) and path not in keep:
            os.unlink(path)
    if keep:
        print("kept in", work)
    else:
        os.rmdir(work)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
