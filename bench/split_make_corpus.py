#!/usr/bin/python3
"""Writes the corpus of the split benchmark: format 0 files of real music, 10 to 120 KB.

    split_make_corpus.py SOURCE_DIR OUT_DIR COUNT

Every format 0 and format 1 file under SOURCE_DIR of up to 24 KB is merged into one
time-ordered track; each output file strings such pieces together, one after the other
in time, each piece moved to other MIDI channels (rotated by three per piece, so that
the channels share the file as in a piece for a band), and is cut to its size. The sizes step evenly from 10 KB to just under 120 KB (122,880 bytes, the
most smf98 loads), so the last file is the largest.
"""
import io
import os
import sys

import mido

LOW = 10 * 1024
HIGH = 120 * 1024 - 256
TICKS = 480
PIECE_MAX = 24 * 1024


def pieces(source_dir):
    out = []
    paths = sorted(os.path.join(d, n) for d, _, names in os.walk(source_dir) for n in names
                   if n.endswith('.mid'))
    for path in paths:
        try:
            mid = mido.MidiFile(path, clip=True)
        except (OSError, ValueError, EOFError, KeyError, IndexError):
            continue
        if mid.type == 2 or mid.ticks_per_beat <= 0 or os.path.getsize(path) > PIECE_MAX:
            continue
        # Channel messages, metas and sysex; real-time bytes have no place in a file.
        merged = [m for m in mido.merge_tracks(mid.tracks)
                  if m.type != 'end_of_track' and (m.is_meta or m.type == 'sysex'
                                                   or hasattr(m, 'channel'))]
        if any(hasattr(m, 'channel') for m in merged):
            scale = TICKS / mid.ticks_per_beat
            out.append([m.copy(time=240 if n == 0 else int(round(m.time * scale)))
                        for n, m in enumerate(merged)])
    return out


def saved(msgs):
    track = mido.MidiTrack(msgs)
    track.append(mido.MetaMessage('end_of_track', time=0))
    f = mido.MidiFile(type=0, ticks_per_beat=TICKS)
    f.tracks.append(track)
    buf = io.BytesIO()
    f.save(file=buf)
    return buf.getvalue()


def build(all_pieces, target, start):
    msgs = []
    i = start
    while len(saved(msgs)) < target:
        shift = 3 * i
        msgs.extend(m.copy(channel=(m.channel + shift) % 16) if hasattr(m, 'channel') else m
                    for m in all_pieces[i % len(all_pieces)])
        i += 1
    # The longest run of events whose file still fits.
    low, high = 0, len(msgs)
    while low < high:
        mid = (low + high + 1) // 2
        if len(saved(msgs[:mid])) <= target:
            low = mid
        else:
            high = mid - 1
    return saved(msgs[:low])


def main(argv):
    if len(argv) != 4:
        print('usage: %s SOURCE_DIR OUT_DIR COUNT' % argv[0], file=sys.stderr)
        return 2
    all_pieces = pieces(argv[1])
    if not all_pieces:
        print('%s: no usable MIDI files in %s' % (argv[0], argv[1]), file=sys.stderr)
        return 1
    count = int(argv[3])
    os.makedirs(argv[2], exist_ok=True)
    for k in range(count):
        target = LOW + (HIGH - LOW) * k // max(1, count - 1)
        with open(os.path.join(argv[2], 'piece%03d.mid' % k), 'wb') as f:
            f.write(build(all_pieces, target, k * 7))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
