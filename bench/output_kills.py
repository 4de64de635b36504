#!/usr/bin/env python3
"""SIGKILL at random points of smf98split replacing an existing output.

    output_kills.py SMF98SPLIT [KILLS [SEED]]

Each round writes a fresh folder with a format 0 song and an old output beside it, starts
smf98split on them, kills it with SIGKILL after a random delay within the run's length
(measured first, unkilled), and looks at the folder: the output must be the old bytes or the
whole new conversion, and anything else there is counted as a leftover. Every other round
the SIGKILL goes to the program's whole process group instead of the program alone."""
import ctypes
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def song(events):
    track = bytearray()
    for i in range(events):
        track += bytes([0x00, 0x90 | (i % 16), 0x3C, 0x40, 0x01, 0x80 | (i % 16), 0x3C, 0x00])
    track += bytes([0x01, 0xFF, 0x2F, 0x00])
    head = b"MThd" + (6).to_bytes(4, "big") + bytes([0, 0, 0, 1, 0, 96])
    return head + b"MTrk" + len(track).to_bytes(4, "big") + bytes(track)


def main():
    split = os.path.abspath(sys.argv[1])
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    rng = random.Random(seed)
    # Processes the killed program leaves are given to this script, which waits for them.
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    base = tempfile.mkdtemp(prefix="smf98-kills-")
    data = song(20000)
    old = b"the old output, byte for byte\n"
    # The run's length, unkilled, and the whole conversion to compare with.
    with open(os.path.join(base, "in.mid"), "wb") as f:
        f.write(data)
    t0 = time.monotonic()
    subprocess.run([split, "in.mid", "out.mid"], cwd=base, check=True)
    length = time.monotonic() - t0
    with open(os.path.join(base, "out.mid"), "rb") as f:
        new = f.read()
    counts = {"old": 0, "new": 0, "leftover": 0, "bad": 0}
    for k in range(kills):
        d = os.path.join(base, "k%d" % k)
        os.mkdir(d)
        with open(os.path.join(d, "in.mid"), "wb") as f:
            f.write(data)
        with open(os.path.join(d, "out.mid"), "wb") as f:
            f.write(old)
        group = k % 2 == 1
        p = subprocess.Popen([split, "in.mid", "out.mid"], cwd=d, start_new_session=group)
        time.sleep(rng.uniform(0, length * 1.2))
        if group:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        else:
            p.send_signal(signal.SIGKILL)
        p.wait()
        # A helper the program left finishing its rename is this script's to wait for.
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                break
        with open(os.path.join(d, "out.mid"), "rb") as f:
            got = f.read()
        names = sorted(os.listdir(d))
        if got == old:
            counts["old"] += 1
        elif got == new:
            counts["new"] += 1
        else:
            counts["bad"] += 1
        if names != ["in.mid", "out.mid"]:
            counts["leftover"] += 1
            print("round %d leaves %s" % (k, names))
        shutil.rmtree(d)
    shutil.rmtree(base)
    print("seed %d, uid %d, run %.1f ms, %d kills (half of them of the group): old kept %d, "
          "new in place %d, neither %d, folders with anything else %d"
          % (seed, os.getuid(), length * 1000, kills, counts["old"], counts["new"],
             counts["bad"], counts["leftover"]))
    return 1 if counts["bad"] else 0


if __name__ == "__main__":
    sys.exit(main())
