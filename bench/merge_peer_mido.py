#!/usr/bin/python3
"""The peer of the merge benchmark: mido's merge_tracks plus save.

    merge_peer_mido.py --merge -d OUTDIR IN...   each input merged into a format 0 file
    merge_peer_mido.py --split -d OUTDIR IN...   each input merged, then split by channel
                                                 into a format 1 file of sixteen tracks

Written as smf98split writes: a temporary file in OUTDIR, flushed to disk, renamed over
the target, and the directory synced once after the last rename. Prints the seconds
spent after start-up (interpreter and import left out) on standard output.
"""
import os
import sys
import time

import mido


def split(merged, ticks):
    """The merged track split as smf98split splits: channel messages by channel, the
    other events to the track of the latest channel message, the end where it falls."""
    tracks = [mido.MidiTrack() for _ in range(16)]
    last = [0] * 16
    now = 0
    channel = 0
    for i, msg in enumerate(merged):
        now += msg.time if i > 0 else 0
        if msg.type == 'end_of_track':
            tracks[channel].append(msg.copy(time=now - last[channel]))
            last[channel] = None
            break
        if hasattr(msg, 'channel'):
            channel = msg.channel
        tracks[channel].append(msg.copy(time=now - last[channel]))
        last[channel] = now
    for k, track in enumerate(tracks):
        if last[k] is not None:
            track.append(mido.MetaMessage('end_of_track', time=0))
    out = mido.MidiFile(type=1, ticks_per_beat=ticks)
    out.tracks.extend(tracks)
    return out


def write(out, path):
    directory = os.path.dirname(path) or '.'
    temp = os.path.join(directory, '.peer-%d.tmp' % os.getpid())
    with open(temp, 'wb') as f:
        out.save(file=f)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temp, path)


def main(argv):
    if len(argv) < 5 or argv[1] not in ('--merge', '--split') or argv[2] != '-d':
        print(__doc__, file=sys.stderr)
        return 2
    start = time.perf_counter()
    status = 0
    for path in argv[4:]:
        try:
            src = mido.MidiFile(path, clip=True)
            tracks = src.tracks[:1] if src.type == 0 else src.tracks
            merged = mido.merge_tracks(tracks)
            if argv[1] == '--merge':
                out = mido.MidiFile(type=0, ticks_per_beat=src.ticks_per_beat)
                out.tracks.append(merged)
            else:
                out = split(merged, src.ticks_per_beat)
            write(out, os.path.join(argv[3], os.path.basename(path)))
        except (OSError, ValueError, EOFError, KeyError, IndexError) as e:
            print('%s: %s: %s' % (argv[0], path, e), file=sys.stderr)
            status = 1
    fd = os.open(argv[3], os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
    print('%.6f' % (time.perf_counter() - start))
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv))
