#!/usr/bin/python3
"""Runs and times the merge benchmark; called by merge_bench.sh.

    merge_measure.py --split SMF98SPLIT --peer PEER --python PYTHON --work WORK

Two jobs over the inputs that merge_make_inputs.py wrote: `smf98split --format 0 -d`
over WORK/in/any (every song merged into one track) and `smf98split -d` over
WORK/in/format1 (format 1 songs merged by time and split by channel), each beside the
peer doing the same job with mido's merge_tracks plus save. Each program runs as a whole
process over all the job's files, into a directory of its own; the time is wall-clock
from spawn to exit, the best of two runs after a warm-up. The peer also says how long
it took after its start-up (interpreter and import left out); the ratio against that
is given too. Exits 0 only when smf98split is at least TARGET times as fast as the peer
in both jobs, whole process against whole process.
"""
import argparse
import os
import subprocess
import sys
import time

TARGET = 100
RUNS = 2


def run(cmd):
    """(seconds, stdout) of one whole-process run; exits on failure."""
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode(errors='replace'))
        sys.exit('%s failed with status %d' % (cmd[0], done.returncode))
    return seconds, done.stdout.decode()


def best(cmd):
    runs = [run(cmd) for _ in range(RUNS)]
    return min(runs, key=lambda r: r[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--split', required=True)
    ap.add_argument('--peer', required=True)
    ap.add_argument('--python', required=True)
    ap.add_argument('--work', required=True)
    a = ap.parse_args()
    jobs = [('--format 0 merge', 'any', ['--format', '0'], '--merge'),
            ('format 1 split', 'format1', [], '--split')]
    rows = []
    met = True
    for title, sub, options, peer_mode in jobs:
        src = os.path.join(a.work, 'in', sub)
        inputs = sorted(os.path.join(src, n) for n in os.listdir(src))
        total = sum(os.path.getsize(p) for p in inputs)
        ours_dir = os.path.join(a.work, 'out-' + sub + '-smf98split')
        peer_dir = os.path.join(a.work, 'out-' + sub + '-peer')
        os.makedirs(ours_dir, exist_ok=True)
        os.makedirs(peer_dir, exist_ok=True)
        ours_cmd = [a.split] + options + ['-d', ours_dir] + inputs
        peer_cmd = [a.python, a.peer, peer_mode, '-d', peer_dir] + inputs
        run(ours_cmd)  # warm-up: inputs in the page cache, targets present
        ours, _ = best(ours_cmd)
        peer, out = best(peer_cmd)
        inner = float(out.split()[-1])
        ratio = peer / ours
        met = met and ratio >= TARGET
        rows.append((title, len(inputs), total, ours, peer, inner, ratio, inner / ours))
    print('| job | files | input bytes | smf98split (s) | mido (s) | mido after start-up (s) '
          '| times faster | times faster than mido after start-up |')
    print('|---|---|---|---|---|---|---|---|')
    for r in rows:
        print('| %s | %d | %d | %.4f | %.3f | %.3f | %.0f | %.0f |' % r)
    print('target: %d times the peer, whole process: %s' % (TARGET, 'met' if met else 'NOT met'))
    return 0 if met else 1


if __name__ == '__main__':
    sys.exit(main())
