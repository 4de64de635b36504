#!/usr/bin/env bash
# The clipped samples of the corpus songs rendered into WAVs at each gain given: for every
# gain, the number of songs with a clipped sample, the clipped samples in all, the song
# with the most, and the loudest sample of any song (dBFS). A sample is clipped when the
# synthesizer's output reached full scale (a 16-bit value of +-32767).
#   bench/gain_clipping.sh BUILD CORPUS GAIN_DB...
set -euo pipefail
build=$1 corpus=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${SMF98_JOBS:-4}
export build work
render_one() { # gain file -> "clipped peak name"
  local out
  out="$work/$(basename "$2").$1.wav"
  SMF98_MIDI_OUT=none "$build/smf98play" --gain "$1" --render "wav:$out" "$2" 2>/dev/null ||
    true
  python3 - "$out" "$2" <<'PY'
import array, math, os, sys, wave
path, name = sys.argv[1], os.path.basename(sys.argv[2])
if not os.path.exists(path):
    print("0 -inf", name, "(not rendered)"); sys.exit()
with wave.open(path) as w:
    data = array.array("h", w.readframes(w.getnframes()))
os.remove(path)
peak = max((abs(v) for v in data), default=0)
clipped = sum(1 for v in data if v >= 32767 or v <= -32767)
print(clipped, "%.2f" % (20 * math.log10(peak / 32767) if peak else -math.inf), name)
PY
}
export -f render_one
for gain in "$@"; do
  find "$corpus" -name '*.mid' -print0 | sort -z |
    xargs -0 -P "$jobs" -I{} bash -c 'render_one "$0" "$1"' "$gain" {} >"$work/result"
  awk -v gain="$gain" '
    { n++; if ($1 > 0) { songs++; total += $1 } if ($1 > most) { most = $1; worst = $3 }
      if ($2 != "-inf" && (peak == "" || $2 > peak)) peak = $2 }
    END { printf "gain %s dB: %d of %d songs clipped, %d samples in all, most %d (%s), peak %s dBFS\n",
          gain, songs, n, total, most, worst == "" ? "-" : worst, peak }' "$work/result"
done
