#!/usr/bin/python3
"""The format 1 inputs of the merge benchmark.

    merge_make_inputs.py SOURCE_DIR FORMAT0_DIR OUT_DIR

Writes into OUT_DIR every format 1 file of SOURCE_DIR (the shared corpus) that mido
reads, and each format 0 song of FORMAT0_DIR (split_make_corpus.py's songs made of the
corpus's music) rewritten by mido as a format 1 file: its metas and sysex in a first
track, then one track per channel it uses, each with its end-of-track at the song's end.
"""
import os
import shutil
import sys

import mido

CABLE_ONLY = {'quarter_frame', 'songpos', 'song_select', 'tune_request', 'clock', 'start',
              'continue', 'stop', 'active_sensing', 'reset'}


def as_format1(mid):
    tracks = {}
    now = 0
    for msg in mid.tracks[0]:
        now += msg.time
        if msg.type == 'end_of_track':
            continue
        key = msg.channel + 1 if hasattr(msg, 'channel') else 0
        tracks.setdefault(key, []).append((now, msg))
    out = mido.MidiFile(type=1, ticks_per_beat=mid.ticks_per_beat)
    for key in sorted(set(tracks) | {0}):
        track = mido.MidiTrack()
        last = 0
        for t, msg in tracks.get(key, []):
            track.append(msg.copy(time=t - last))
            last = t
        track.append(mido.MetaMessage('end_of_track', time=now - last))
        out.tracks.append(track)
    return out


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, format0, out = argv[1:]
    os.makedirs(out, exist_ok=True)
    for d, _, names in os.walk(source):
        for n in sorted(names):
            path = os.path.join(d, n)
            if not n.endswith('.mid'):
                continue
            try:
                mid = mido.MidiFile(path)
            except Exception:
                continue
            if mid.type == 1 and not any(m.type in CABLE_ONLY for t in mid.tracks for m in t):
                shutil.copyfile(path, os.path.join(out, 'corpus-' + n))
    for n in sorted(os.listdir(format0)):
        as_format1(mido.MidiFile(os.path.join(format0, n))).save(os.path.join(out, n))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
