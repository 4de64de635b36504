#!/usr/bin/python3
"""Every mode of smf98split over the shared corpus, checked against mido's reading of
the input and of the output.

    smf98split_mido_check.py SMF98SPLIT CORPUS_DIR

For each file that mido reads and that smf98split converts (formats 0 and 1):
  split (default) and --conductor: every output track holds the messages of one channel
  only; each channel's messages are the input's, at the same absolute times; every meta
  and sysex event of the input is in the output at its time; with --conductor the first track holds exactly
  the tempo map (tempo, time and key signatures, SMPTE offset, markers) and no other
  track holds any of it.
  --format 0: one track, equal to mido's merge_tracks of the input by time (the same
  events in the same order at the same times).
  Every mode: the same song length (the latest end-of-track).
Exits 77 (skipped) when mido or the corpus is absent, 1 on the first file that fails.
"""
import os
import subprocess
import sys
import tempfile

try:
    import mido
except ImportError:
    print('mido is not installed: skipped')
    sys.exit(77)

# System common and real-time messages have no place in a file: the system measures each
# such status with two data bytes, mido with the length it has on a MIDI cable, so the
# two readings of those files part.
CABLE_ONLY = {'quarter_frame', 'songpos', 'song_select', 'tune_request', 'clock', 'start',
              'continue', 'stop', 'active_sensing', 'reset'}
TEMPO_MAP = {'set_tempo', 'time_signature', 'key_signature', 'smpte_offset', 'marker'}


def abs_events(track):
    """(time, message) of each message but end_of_track, and the track's end time."""
    now = 0
    out = []
    for msg in track:
        now += msg.time
        if msg.type != 'end_of_track':
            out.append((now, msg))
    return out, now


def key(msg):
    """What a message says, its delta time left out."""
    if msg.is_meta:
        return 'meta %s %s' % (msg.type, sorted((k, str(v)) for k, v in vars(msg).items()
                                               if k not in ('time', 'type')))
    return bytes(msg.bytes()).hex()


def source(mid):
    """The tracks a conversion reads: a format 0 file's first, a format 1 file's all."""
    return mid.tracks[:1] if mid.type == 0 else list(mid.tracks)


def song(tracks):
    """Events of all tracks (time, track index, message) and the latest end."""
    events = []
    end = 0
    for i, track in enumerate(tracks):
        evs, t_end = abs_events(track)
        events += [(t, i, m) for t, m in evs]
        end = max(end, t_end)
    return events, end


def per_channel(events):
    channels = {}
    for t, _, m in sorted(events, key=lambda e: e[0]):
        if not m.is_meta and hasattr(m, 'channel'):
            channels.setdefault(m.channel, []).append((t, key(m)))
    return channels


def others(events, keep=lambda m: True):
    """Meta and sysex events (no channel), as a sorted list of (time, what)."""
    return sorted((t, key(m)) for t, _, m in events if not hasattr(m, 'channel') and keep(m))


def check_split(name, src_events, src_end, out, conductor):
    problems = []
    if out.type != 1 or len(out.tracks) != (17 if conductor else 16):
        return ['format %d with %d tracks' % (out.type, len(out.tracks))]
    out_events, out_end = song(out.tracks)
    if out_end != src_end:
        problems.append('song length %d, input %d' % (out_end, src_end))
    first = 1 if conductor else 0
    for i, track in enumerate(out.tracks[first:]):
        chans = {m.channel for m in track if hasattr(m, 'channel')}
        if chans - {i}:
            problems.append('track %d holds channels %s' % (i + first, sorted(chans)))
    if per_channel(src_events) != per_channel(out_events):
        problems.append('channel messages differ')
    if others(src_events) != others(out_events):
        problems.append('meta and sysex events differ')
    if conductor:
        tempo = lambda m: m.type in TEMPO_MAP
        track0, _ = abs_events(out.tracks[0])
        if [m for _, m in track0 if not tempo(m)]:
            problems.append('the conductor track holds more than the tempo map')
        if sorted((t, key(m)) for t, m in track0) != others(src_events, tempo):
            problems.append('the tempo map is not all in the conductor track')
    return problems


def check_merge(name, mid, src_end, out):
    if out.type != 0 or len(out.tracks) != 1:
        return ['format %d with %d tracks' % (out.type, len(out.tracks))]
    problems = []
    peer, _ = abs_events(mido.merge_tracks(source(mid)))
    got, out_end = abs_events(out.tracks[0])
    if [(t, key(m)) for t, m in peer] != [(t, key(m)) for t, m in got]:
        problems.append('the merge differs from mido.merge_tracks')
    if out_end != src_end:
        problems.append('song length %d, input %d' % (out_end, src_end))
    return problems


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, corpus = sys.argv[1], sys.argv[2]
    if not os.path.isdir(corpus):
        print('no corpus at %s: skipped' % corpus)
        sys.exit(77)
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(corpus) for f in fs
                   if f.endswith('.mid'))
    checked = {'split': 0, 'conductor': 0, 'merge': 0}
    failed = False
    skipped = 0
    with tempfile.TemporaryDirectory() as work:
        for path in files:
            try:
                mid = mido.MidiFile(path)
            except Exception:
                continue  # mido cannot read it: nothing to compare with
            if mid.type not in (0, 1):
                continue
            if any(m.type in CABLE_ONLY for t in mid.tracks for m in t):
                skipped += 1
                continue
            src_events, src_end = song(source(mid))
            for mode, args in (('split', []), ('conductor', ['--conductor']),
                               ('merge', ['--format', '0'])):
                out_path = os.path.join(work, mode + '.mid')
                run = subprocess.run([binary] + args + [path, out_path], capture_output=True)
                if run.returncode != 0:
                    print('%s %s: exit %d: %s' % (mode, path, run.returncode,
                                                  run.stderr.decode(errors='replace')))
                    failed = True
                    continue
                out = mido.MidiFile(out_path)
                if mode == 'merge':
                    problems = check_merge(path, mid, src_end, out)
                else:
                    problems = check_split(path, src_events, src_end, out, mode == 'conductor')
                for p in problems:
                    print('%s %s: %s' % (mode, os.path.basename(path), p))
                failed |= bool(problems)
                checked[mode] += 1
    print('checked: %s; %d files with system messages left out' %
          (', '.join('%s %d' % kv for kv in checked.items()), skipped))
    if min(checked.values()) == 0:
        print('no file of the corpus was checked')
        sys.exit(1)
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
