"""What the checks of the shared corpus against mido share: mido itself (the check is
skipped, status 77, without it), the message types that belong on a MIDI cable and not
in a file, and the corpus's songs (skipped, 77, when the corpus is absent).

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..',
                                    'support'))
    from mido_corpus import CABLE_ONLY, corpus_songs, mido
"""
import os
import sys

try:
    import mido  # noqa: F401 (for the checks that import it from here)
except ImportError:
    print('mido is not installed: skipped')
    sys.exit(77)

# System common and real-time messages: a status a file should not hold, which mido
# reads with its length on a MIDI cable.
CABLE_ONLY = {'quarter_frame', 'songpos', 'song_select', 'tune_request', 'clock', 'start',
              'continue', 'stop', 'active_sensing', 'reset'}


def corpus_songs(corpus):
    """The *.mid files below the corpus folder, in order of their paths; exits 77 (skipped)
    when there is no corpus."""
    if not os.path.isdir(corpus):
        print('no corpus at %s: skipped' % corpus)
        sys.exit(77)
    return sorted(os.path.join(d, f) for d, _, names in os.walk(corpus) for f in names
                  if f.endswith('.mid'))
