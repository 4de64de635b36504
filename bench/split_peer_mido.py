#!/usr/bin/python3
"""The peer of the split benchmark: the same channel split done with mido.

    split_peer_mido.py -d OUTDIR IN...

Each format 0 input becomes a format 1 file of sixteen tracks, one per MIDI channel,
with meta and sysex events on the track of the last channel message, written like
smf98split writes: a temporary file in OUTDIR, flushed to disk, renamed over the target,
and the directory synced once after the last rename.
"""
import os
import sys

import mido


def split(src):
    tracks = [mido.MidiTrack() for _ in range(16)]
    last_time = [0] * 16
    now = 0
    channel = 0
    for i, msg in enumerate(src.tracks[0]):
        # The first event is placed at time 0, as smf98 does.
        now += msg.time if i > 0 else 0
        if msg.type == 'end_of_track':
            break
        if hasattr(msg, 'channel'):
            channel = msg.channel
        tracks[channel].append(msg.copy(time=now - last_time[channel]))
        last_time[channel] = now
    for track in tracks:
        track.append(mido.MetaMessage('end_of_track', time=0))
    out = mido.MidiFile(type=1, ticks_per_beat=src.ticks_per_beat)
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


def sync_directory(directory):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def main(argv):
    if len(argv) < 4 or argv[1] != '-d':
        print('usage: %s -d OUTDIR IN...' % argv[0], file=sys.stderr)
        return 2
    status = 0
    for path in argv[3:]:
        try:
            src = mido.MidiFile(path, clip=True)
            if src.type != 0:
                raise ValueError('format %d, not 0' % src.type)
            write(split(src), os.path.join(argv[2], os.path.basename(path)))
        except (OSError, ValueError, EOFError, KeyError) as e:
            print('%s: %s: %s' % (argv[0], path, e), file=sys.stderr)
            status = 1
    sync_directory(argv[2])
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv))
