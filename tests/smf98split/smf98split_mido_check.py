#!/usr/bin/python3
"""Every mode of smf98split over the shared corpus, checked against mido's reading of
the input and of the output.

    smf98split_mido_check.py SMF98SPLIT CORPUS_DIR

For each file that mido reads and that smf98split converts (formats 0 and 1):
  split (default), --conductor, --omit-empty and both: every output track holds the
  messages of one channel only (with --omit-empty only the channels that have any, in
  order); each channel's messages are the input's, at the same absolute times; every
  meta, sysex and system event of the input is in the output at its time; with
  --conductor the first track holds exactly the tempo map (tempo, time and key
  signatures, SMPTE offset, markers) and no other track holds any of it, but for a format
  1 file's first track's names. A format 1 file's track and instrument names are each on
  the output track of their track's first channel (the first track's on the conductor
  track with --conductor).
  --format 0: one track, equal to mido's merge_tracks of the input by time (the same
  events in the same order at the same times).
  Every mode: the same song length (the latest end-of-track).
Exits 77 (skipped) when mido or the corpus is absent, 1 on the first file that fails.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from mido_corpus import CABLE_ONLY, corpus_songs, mido  # noqa: E402

# smf98split reads system common and real-time messages (CABLE_ONLY) with their length on
# a MIDI cable, as mido does, so the files that hold them are checked too.
NAMES = {'track_name', 'instrument_name'}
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


def first_channel(track):
    for msg in track:
        if hasattr(msg, 'channel'):
            return msg.channel
    return None


def check_names(mid, out, channels, conductor):
    """Each format 1 track's names on the output track of its first channel."""
    problems = []
    if mid.type != 1:
        return problems
    first = 1 if conductor else 0
    for i, track in enumerate(mid.tracks):
        names = [(t, key(m)) for t, m in abs_events(track)[0] if m.type in NAMES]
        if not names:
            continue
        if conductor and i == 0:
            target = 0
        elif first_channel(track) in channels:
            target = first + channels.index(first_channel(track))
        else:
            continue
        got = {(t, key(m)) for t, m in abs_events(out.tracks[target])[0]}
        for n in names:
            if n not in got:
                problems.append('track %d\'s name %s is not on output track %d' % (i, n[1], target))
    return problems


def check_split(name, mid, src_events, src_end, out, conductor, omit):
    problems = []
    channels = sorted(per_channel(src_events)) if omit else list(range(16))
    if omit and not channels:
        channels = [0]
    first = 1 if conductor else 0
    if out.type != 1 or len(out.tracks) != len(channels) + first:
        return ['format %d with %d tracks' % (out.type, len(out.tracks))]
    out_events, out_end = song(out.tracks)
    if out_end != src_end:
        problems.append('song length %d, input %d' % (out_end, src_end))
    for i, track in enumerate(out.tracks[first:]):
        chans = {m.channel for m in track if hasattr(m, 'channel')}
        if chans - {channels[i]}:
            problems.append('track %d holds channels %s' % (i + first, sorted(chans)))
    if per_channel(src_events) != per_channel(out_events):
        problems.append('channel messages differ')
    if others(src_events) != others(out_events):
        problems.append('meta and sysex events differ')
    if conductor:
        tempo = lambda m: m.type in TEMPO_MAP
        # A format 1 file's first track's names go to the conductor track too.
        names0 = [(t, key(m)) for t, m in abs_events(mid.tracks[0])[0]
                  if m.type in NAMES] if mid.type == 1 else []
        track0, _ = abs_events(out.tracks[0])
        if [m for _, m in track0 if not tempo(m) and (_, key(m)) not in names0]:
            problems.append('the conductor track holds more than the tempo map')
        if sorted((t, key(m)) for t, m in track0 if tempo(m)) != others(src_events, tempo):
            problems.append('the tempo map is not all in the conductor track')
    problems += check_names(mid, out, channels, conductor)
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
    files = corpus_songs(corpus)
    checked = {'split': 0, 'conductor': 0, 'omit-empty': 0, 'both': 0, 'merge': 0}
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
            src_events, src_end = song(source(mid))
            for mode, args in (('split', []), ('conductor', ['--conductor']),
                               ('omit-empty', ['--omit-empty']),
                               ('both', ['--omit-empty', '--conductor']),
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
                    problems = check_split(path, mid, src_events, src_end, out,
                                           mode in ('conductor', 'both'),
                                           mode in ('omit-empty', 'both'))
                for p in problems:
                    print('%s %s: %s' % (mode, os.path.basename(path), p))
                failed |= bool(problems)
                checked[mode] += 1
    print('checked: %s; %d of the files with system messages' %
          (', '.join('%s %d' % kv for kv in checked.items()), skipped))
    if min(checked.values()) == 0:
        print('no file of the corpus was checked')
        sys.exit(1)
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
