#!/usr/bin/python3
"""Runs and times the three programs of the split benchmark; called by split_bench.sh.

Each program runs as a whole process over every file of WORK/in, into its own output
directory; the time is wall-clock from spawn to exit. The memory is the peak resident
set that GNU time reports for one more run of each (a separate run: a child spawned
from Python would count the Python process's pages that it shares before exec). smf98split and the floor run REPEAT times each,
alternately, and their median counts; the peer once. The single-file figure is the
median of SINGLE whole-process runs on the largest file. The folder figures are the
median of FOLDER_REPEAT runs of smf98split -d over FOLDER_FILES inputs (the corpus's files
under distinct names), into a fresh empty folder each time and into a folder that already
holds FOLDER_CROWD other files (the outputs removed after each run).
"""
import argparse
import os
import statistics
import sys
import time

REPEAT = 7
SINGLE = 31
FOLDER_FILES = 300
FOLDER_CROWD = 30000
FOLDER_REPEAT = 5


def run(cmd, err_path):
    """(seconds, exit status) of one whole-process run."""
    with open(err_path, 'ab') as err:
        actions = [(os.POSIX_SPAWN_OPEN, 1, '/dev/null', os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_DUP2, err.fileno(), 2)]
        start = time.perf_counter()
        pid = os.posix_spawn(cmd[0], cmd, os.environ, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        seconds = time.perf_counter() - start
    return seconds, os.waitstatus_to_exitcode(status)


def peak_rss(cmd, work, err_path):
    """Peak resident set in KB of one run, from GNU time."""
    out = os.path.join(work, 'rss.txt')
    seconds, status = run(['/usr/bin/time', '-f', '%M', '-o', out] + cmd, err_path)
    check(status, cmd[0], err_path)
    return int(open(out).read().split()[-1])


def check(status, what, err_path):
    if status != 0:
        sys.stderr.write(open(err_path).read())
        sys.exit('%s failed with status %d' % (what, status))


def write_sizes(path, inputs, out_dir):
    with open(path, 'w') as f:
        for p in inputs:
            f.write('%d %s\n' % (os.path.getsize(os.path.join(out_dir, os.path.basename(p))), p))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--split', required=True)
    ap.add_argument('--floor', required=True)
    ap.add_argument('--peer', required=True)
    ap.add_argument('--python', required=True)
    ap.add_argument('--work', required=True)
    a = ap.parse_args()
    w = a.work
    inputs = sorted(os.path.join(w, 'in', n) for n in os.listdir(os.path.join(w, 'in')))
    total = sum(os.path.getsize(p) for p in inputs)
    largest = max(inputs, key=os.path.getsize)
    err = os.path.join(w, 'stderr.txt')
    for d in ('out-split', 'out-floor', 'out-peer', 'single'):
        os.makedirs(os.path.join(w, d), exist_ok=True)

    split_cmd = [a.split, '-d', os.path.join(w, 'out-split')] + inputs
    floor_cmd = [a.floor, '-d', os.path.join(w, 'out-floor'), os.path.join(w, 'sizes.txt')]
    # Warm-up: the page cache holds the inputs, and the outputs exist, for both.
    check(run(split_cmd, err)[1], 'smf98split', err)
    write_sizes(os.path.join(w, 'sizes.txt'), inputs, os.path.join(w, 'out-split'))
    check(run(floor_cmd, err)[1], 'floor', err)

    split_runs, floor_runs = [], []
    for _ in range(REPEAT):
        split_runs.append(run(split_cmd, err))
        floor_runs.append(run(floor_cmd, err))
    for r in split_runs:
        check(r[1], 'smf98split', err)
    for r in floor_runs:
        check(r[1], 'floor', err)
    rss_split = peak_rss(split_cmd, w, err)
    rss_floor = peak_rss(floor_cmd, w, err)

    peer_cmd = [a.python, a.peer, '-d', os.path.join(w, 'out-peer')] + inputs
    peer = run(peer_cmd, err)
    check(peer[1], 'peer', err)
    rss_peer = peak_rss(peer_cmd, w, err)

    one_out = os.path.join(w, 'single', 'out.mid')
    one_sizes = os.path.join(w, 'single-size.txt')
    with open(one_sizes, 'w') as f:
        f.write('%d %s\n' % (os.path.getsize(os.path.join(w, 'out-split',
                                                           os.path.basename(largest))), largest))
    single_split, single_floor = [], []
    for _ in range(SINGLE):
        single_split.append(run([a.split, largest, one_out], err))
        single_floor.append(run([a.floor, '-d', os.path.join(w, 'single'), one_sizes], err))
    for r in single_split + single_floor:
        check(r[1], 'single-file run', err)

    # -d into an empty folder and into a crowded one, with the same inputs.
    many = os.path.join(w, 'many')
    os.makedirs(many, exist_ok=True)
    many_inputs = []
    for i in range(FOLDER_FILES):
        src = inputs[i % len(inputs)]
        dst = os.path.join(many, '%03d-%s' % (i, os.path.basename(src)))
        if not os.path.exists(dst):
            os.link(src, dst)
        many_inputs.append(dst)
    crowd = os.path.join(w, 'crowd')
    os.makedirs(crowd, exist_ok=True)
    for i in range(FOLDER_CROWD):
        open(os.path.join(crowd, 'other-%05d.mid' % i), 'wb').close()
    empty_runs, crowd_runs = [], []
    for i in range(FOLDER_REPEAT):
        fresh = os.path.join(w, 'empty-%d' % i)
        os.makedirs(fresh)
        empty_runs.append(run([a.split, '-d', fresh] + many_inputs, err))
        crowd_runs.append(run([a.split, '-d', crowd] + many_inputs, err))
        for p in many_inputs:
            os.remove(os.path.join(crowd, os.path.basename(p)))
    for r in empty_runs + crowd_runs:
        check(r[1], 'folder run', err)
    t_empty = statistics.median(r[0] for r in empty_runs)
    t_crowd = statistics.median(r[0] for r in crowd_runs)

    t_split = statistics.median(r[0] for r in split_runs)
    t_floor = statistics.median(r[0] for r in floor_runs)
    t_peer = peer[0]
    one_split = statistics.median(r[0] for r in single_split)
    one_floor = statistics.median(r[0] for r in single_floor)
    mb = total / 1e6

    print()
    print('%d files, %.2f MB of input; largest %s, %d bytes'
          % (len(inputs), mb, os.path.basename(largest), os.path.getsize(largest)))
    print()
    print('| program | time (s) | MB/s | peak RSS (KB) |')
    print('|---|---|---|---|')
    print('| smf98split -d | %.4f | %.1f | %d |' % (t_split, mb / t_split, rss_split))
    print('| floor (read, write, fsync, rename) | %.4f | %.1f | %d |'
          % (t_floor, mb / t_floor, rss_floor))
    print('| peer (python3-mido) | %.3f | %.2f | %d |' % (t_peer, mb / t_peer, rss_peer))
    print()
    print('| single %d-byte file, whole process | median time (ms) |'
          % os.path.getsize(largest))
    print('|---|---|')
    print('| smf98split IN OUT | %.2f |' % (one_split * 1000))
    print('| floor | %.2f |' % (one_floor * 1000))
    print()
    print('| smf98split -d, %d files | median time (s) |' % FOLDER_FILES)
    print('|---|---|')
    print('| into an empty folder | %.3f |' % t_empty)
    print('| into a folder of %d files | %.3f |' % (FOLDER_CROWD, t_crowd))
    print()
    checks = [
        ('throughput >= 80%% of the floor: %.0f%%' % (100 * t_floor / t_split),
         t_floor / t_split >= 0.8),
        ('throughput >= 120x the peer: %.0fx' % (t_peer / t_split), t_peer / t_split >= 120),
        ('peak RSS < 8 MB: %.1f MB' % (rss_split / 1024), rss_split < 8 * 1024),
        ('single file < 2x the floor: %.2fx' % (one_split / one_floor), one_split < 2 * one_floor),
        ('crowded folder < 1.5x the empty one: %.2fx' % (t_crowd / t_empty),
         t_crowd < 1.5 * t_empty),
    ]
    for text, ok in checks:
        print('%s  %s' % ('PASS' if ok else 'FAIL', text))
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == '__main__':
    sys.exit(main())
