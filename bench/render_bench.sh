#!/bin/sh
# Rendering speed: `smf98play --render wav:` and `--render log:` of real songs of the
# shared corpus against the wall clock, beside timidity -Ow and fluidsynth -F on the same
# songs and the same soundfont, every program held to one core (taskset). Each figure is
# the best of RUNS runs (the machine is shared). Prints a Markdown table; the exit status
# is 0 only when every song's WAV renders at least 20 times and its log at least 200 times
# faster than real time.
#
#   bench/render_bench.sh [BUILD_DIR] [CORE]
#
# timidity and fluidsynth are installed with apt-get when missing (peers for this
# benchmark only, no build dependency).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
core=${2:-0}
runs=${RUNS:-3}
corpus=$root/../shared/corpus/jazz-soft
songs="test-rpn-00-00-pitch-bend-range.mid test-all-gm-sounds.mid"
soundfont=${SMF98_SOUNDFONT:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
player=$build/smf98play

[ -x "$player" ] || { echo "no $player: build first" >&2; exit 1; }
[ -d "$corpus" ] || { echo "no corpus at $corpus" >&2; exit 1; }
[ -f "$soundfont" ] || { echo "no soundfont at $soundfont (fluid-soundfont-gm)" >&2; exit 1; }

missing=""
command -v timidity >/dev/null 2>&1 || missing="$missing timidity"
command -v fluidsynth >/dev/null 2>&1 || missing="$missing fluidsynth"
if [ -n "$missing" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y --no-install-recommends $missing >&2
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/smf98-render-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT INT TERM

# Best wall time in seconds of RUNS runs of the command, on one core.
best() {
    python3 - "$runs" "$core" "$@" <<'EOF'
import subprocess, sys, time
runs, core, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
best = None
for _ in range(runs):
    start = time.monotonic()
    subprocess.run(["taskset", "-c", core] + cmd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.monotonic() - start
    best = t if best is None else min(best, t)
print("%.3f" % best)
EOF
}

# Seconds of audio in a WAV file.
wav_seconds() {
    python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print("%.3f" % (w.getnframes() / w.getframerate()))' "$1"
}

# Beside them, denser than any song of the corpus: sixteen channels, a three-note chord on
# each every 120 ticks and a pitch bend between, division 480 at the default tempo, 30 s.
# Shown for comparison; the targets hold for the corpus's songs.
python3 - "$out/dense-16-channels.mid" <<'EOF'
import struct, sys
def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(out))
tracks = b""
for ch in range(16):
    events = []
    for tick in range(0, 480 * 60, 120):
        for key in (60, 64, 67):
            events.append((tick + 7 * ch, bytes([0x90 | ch, key + ch % 5, 0x60])))
            events.append((tick + 7 * ch + 100, bytes([0x80 | ch, key + ch % 5, 0])))
        events.append((tick + 7 * ch + 50, bytes([0xE0 | ch, 0, 0x40])))
    events.sort(key=lambda e: e[0])
    data, last = b"", 0
    for tick, message in events:
        data += vlq(tick - last) + message
        last = tick
    data += b"\x00\xff\x2f\x00"
    tracks += b"MTrk" + struct.pack(">I", len(data)) + data
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 1, 16, 480) + tracks)
EOF

status=0
echo "| song | song length | program | wall time | speed |"
echo "|---|---|---|---|---|"
for name in $songs dense-16-channels.mid; do
    song=$corpus/$name
    [ "$name" = dense-16-channels.mid ] && song=$out/$name
    wav_t=$(best "$player" --render "wav:$out/smf98.wav" "$song")
    log_t=$(best "$player" --render "log:$out/smf98.log" "$song")
    tim_t=$(best timidity -x "soundfont $soundfont" -Ow -o "$out/timidity.wav" "$song")
    flu_t=$(best fluidsynth -ni -F "$out/fluidsynth.wav" -r 44100 "$soundfont" "$song")
    # The song's length: from its first byte to its last, as the log gives it.
    length=$(awk 'NR == 1 { first = $1 } { last = $1 } END { printf "%.1f", (last - first) / 1e6 }' "$out/smf98.log")
    for row in "smf98play --render wav:|$wav_t|$(wav_seconds "$out/smf98.wav")" \
               "smf98play --render log:|$log_t|$length" \
               "timidity -Ow|$tim_t|$(wav_seconds "$out/timidity.wav")" \
               "fluidsynth -F|$flu_t|$(wav_seconds "$out/fluidsynth.wav")"; do
        program=${row%%|*}
        rest=${row#*|}
        t=${rest%%|*}
        audio=${rest#*|}
        speed=$(python3 -c "print('%.0f' % ($length / max($t, 1e-6)))")
        echo "| $name | $length s | $program ($audio s out) | $t s | ${speed}x |"
        [ "$name" = dense-16-channels.mid ] && continue
        case $program in
        *wav:) [ "$speed" -ge 20 ] || status=1 ;;
        *log:) [ "$speed" -ge 200 ] || status=1 ;;
        esac
    done
done
exit $status
