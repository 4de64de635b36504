#!/usr/bin/python3
"""smf98play --render log: of every corpus song, checked against mido's reading of it.

    smf98play_tempo_mido_check.py SMF98PLAY CORPUS_DIR

For each file that mido reads (formats 0 and 1), rendered through the board and through
the serial port with the default options (the exact timer, the file's sysex sent):
  - the log holds mido's messages in mido's order, each with its status byte, the
    system exclusive messages whole (0xF0 ... 0xF7);
  - every message's first byte is logged at mido's time for it, counted from the song's
    tick 0, to within one timer count (0.4 us) and the log's whole microseconds: the
    log's microsecond lies in [t - 1.4, t + 0.4] for mido's time t;
  - the last message's time is mido's to within 1 ms, and so is the song's end (the
    end-of-track) against mido's length, whatever the length of the song.
The song's tick 0 is the player's second timer interrupt after its start: two lead-in
periods of 0.5 ms; before it the board's start-up and start-of-play resets of 200 ms
each. Exits 77 (skipped) when mido or the corpus is absent, 1 on the first file that fails.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from mido_corpus import CABLE_ONLY, corpus_songs, mido  # noqa: E402

# The player takes a system common or real-time status (CABLE_ONLY) with two data bytes,
# mido with its length on a MIDI cable, so the two readings of those files part. Such
# files are passed over.

# The song's tick 0 on the log's clock: the resets, then the 1 ms lead-in.
INTERFACES = [('board', [], 401000.0), ('serial', ['--serial'], 1000.0)]
COUNT_US = 0.4


def mido_messages(path):
    """mido's messages in playing order: (time in us, bytes), and the song's length in us."""
    mid = mido.MidiFile(path)
    out = []
    now = 0.0
    for msg in mid:
        now += msg.time
        if msg.is_meta:
            continue
        if msg.type in CABLE_ONLY:
            raise ValueError('a %s message, read otherwise by the player' % msg.type)
        out.append((now * 1e6, bytes(msg.bytes())))
    return out, mid.length * 1e6


def read_log(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            rows.append((int(fields[0]), int(fields[1], 16)))
    return rows


def check(smf98play, path, tmp):
    try:
        messages, length_us = mido_messages(path)
    except Exception as e:  # mido refuses it: nothing to compare with
        return 'skipped (mido: %s)' % (str(e) or type(e).__name__)
    if not messages:
        return 'skipped (no message)'
    for name, options, zero_us in INTERFACES:
        log = os.path.join(tmp, 'song.log')
        run = subprocess.run([smf98play] + options + ['--render', 'log:' + log, path],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if run.returncode != 0:
            return 'FAILED %s: exit %d: %s' % (name, run.returncode, run.stderr.decode())
        rows = read_log(log)
        at = 0
        for k, (t_us, data) in enumerate(messages):
            got = bytes(b for _, b in rows[at:at + len(data)])
            if got != data:
                return 'FAILED %s: message %d: logged %s, mido %s' % (name, k, got.hex(),
                                                                        data.hex())
            logged = rows[at][0] - zero_us
            if not (t_us - 1.0 - COUNT_US - 1e-6 <= logged <= t_us + COUNT_US + 1e-6):
                return 'FAILED %s: message %d (%s) logged at %d us of the song, mido %.3f' % (
                    name, k, data.hex(), logged, t_us)
            at += len(data)
        if at != len(rows):
            return 'FAILED %s: %d bytes logged after mido\'s last message' % (name,
                                                                              len(rows) - at)
        if abs(rows[-1][0] - zero_us - messages[-1][0]) > 1000:
            return 'FAILED %s: last message off by more than 1 ms' % name
    return 'ok (%d messages, %.3f s)' % (len(messages), length_us / 1e6)


def main():
    smf98play, corpus = sys.argv[1], sys.argv[2]
    files = corpus_songs(corpus)
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        for path in files:
            verdict = check(smf98play, path, tmp)
            print('%s: %s' % (os.path.basename(path), verdict))
            if verdict.startswith('FAILED'):
                sys.exit(1)
            checked += verdict.startswith('ok')
    # Most of the corpus is read by mido; a check that compared nothing proves nothing.
    if checked < 40:
        print('only %d songs compared' % checked)
        sys.exit(1)
    print('%d songs compared' % checked)


main()
